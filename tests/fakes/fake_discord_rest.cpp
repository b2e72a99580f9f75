// The fake Discord's REST answers: queued and fixed answers, then the built-in routes.
#include <fmt/format.h>

#include "base/json_writer.h"
#include "fakes/fake_discord_impl.h"

namespace vesk::testing {

using Impl = FakeDiscord::Impl;
using fake_discord::ErrorJSON;

// Answers one request while holding `mu` throughout, so the helpers below touch the guild list,
// the id counter and the send windows without locking themselves. The token is checked first, so a
// refused request uses up no queued answer. A queued answer is handed out once, a fixed one
// repeatedly; both are looked up by method and path without the query and bypass the send limit.
// After them come the message, member and role routes, then plain guild and channel lookups, and
// finally a general 404.
RestAnswer Impl::Answer(const RestRequest& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  std::string key = req.method + " " + path;
  std::lock_guard lock(mu);
  if (req.authorization != "Bot " + opts.token) {
    return {401, ErrorJSON("401: Unauthorized", 0), {}};
  }
  if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
    RestAnswer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  if (auto it = fixed.find(key); it != fixed.end()) return it->second;
  if (auto a = MessageRoutes(req, path)) return *a;
  const std::string guilds_prefix = "/api/v10/guilds/";
  const std::string channels_prefix = "/api/v10/channels/";
  // Any other GET under this prefix ends here, because the whole remainder is taken as the id:
  // "guilds/5/channels" looks for a guild "5/channels" and answers Unknown Guild.
  if (req.method == "GET" && path.rfind(guilds_prefix, 0) == 0) {
    std::string id = path.substr(guilds_prefix.size());
    for (const FakeGuild& g : guilds) {
      if (g.id == id) {
        JSONWriter w;
        w.BeginObject().Field("id", g.id).Field("name", g.name).EndObject();
        return {200, w.Take(), {}};
      }
    }
    return {404, ErrorJSON("Unknown Guild", 10004), {}};
  }
  if (req.method == "GET" && path.rfind(channels_prefix, 0) == 0) {
    std::string id = path.substr(channels_prefix.size());
    for (const FakeGuild& g : guilds) {
      for (const FakeChannel& c : g.channels) {
        if (c.id == id) {
          JSONWriter w;
          w.BeginObject().Field("id", c.id).Field("type", 0).Field("name", c.name);
          w.Field("guild_id", g.id).EndObject();
          return {200, w.Take(), {}};
        }
      }
    }
    return {404, ErrorJSON("Unknown Channel", 10003), {}};
  }
  return {404, ErrorJSON("404: Not Found", 0), {}};
}

// Splits what follows the API prefix at each slash; a path without the prefix gives an empty list.
// "/api/v10/channels/7/messages" becomes channels, 7, messages.
std::vector<std::string> Impl::Segments(const std::string& path) {
  std::vector<std::string> out;
  const std::string prefix = "/api/v10/";
  if (path.rfind(prefix, 0) != 0) return out;
  size_t at = prefix.size();
  // `<=` keeps the empty segment after a trailing slash, so "channels/7/" has three segments and
  // doesn't match a two-segment shape.
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    out.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

// The result points into `guilds` and is no copy; nullptr means no guild has this id.
const FakeGuild* Impl::GuildOf(const std::string& guild_id) const {
  for (const FakeGuild& g : guilds) {
    if (g.id == guild_id) return &g;
  }
  return nullptr;
}

bool Impl::KnownChannel(const std::string& channel_id) const {
  for (const FakeGuild& g : guilds) {
    for (const FakeChannel& c : g.channels) {
      if (c.id == channel_id) return true;
    }
  }
  return false;
}

// Seconds with exactly three decimals: 1234000001 ns rounds up to 1235 ms and gives "1.235", 5 ms
// gives "0.005".
std::string Impl::SecondsText(std::chrono::nanoseconds d) {
  // Rounded up to the millisecond, so a client never comes back before the reset.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return fmt::format("{}.{:03d}", ms / 1000, ms % 1000);
}

// Counts one send against the channel's fixed window. nullopt means the send may go ahead, with
// `*h` filled; otherwise the result is the finished 429. A limit of zero or less turns counting
// off and leaves `*h` untouched.
std::optional<RestAnswer> Impl::TakeSendSlot(const std::string& channel_id,
                                             std::vector<std::pair<std::string, std::string>>* h) {
  if (send_limit <= 0) return std::nullopt;
  const auto now = SteadyClock::now();
  SendWindow& w = send_windows[channel_id];
  // A window opens with the first send after the previous one ended, not on a regular clock.
  // Renewing it before `reset` is computed keeps the time left from being stale.
  if (w.end <= now) {
    w.end = now + send_window;
    w.used = 0;
  }
  const std::string reset = SecondsText(w.end - now);
  // Refused sends raise `bucket_overruns` but not `used`, and don't extend the window.
  if (w.used >= send_limit) {
    ++bucket_overruns;
    JSONWriter b;
    b.BeginObject().Field("message", "You are being rate limited.");
    b.Key("retry_after").Raw(reset).Field("global", false).EndObject();
    // Retry-After is in whole seconds, cut down and then raised by one, so 1.2 s left gives 2 and
    // exactly 2 s gives 3.
    return RestAnswer{
        429,
        b.Take(),
        {{"X-RateLimit-Limit", std::to_string(send_limit)},
         {"X-RateLimit-Remaining", "0"},
         {"X-RateLimit-Reset-After", reset},
         {"X-RateLimit-Bucket", "fake-send-bucket"},
         {"X-RateLimit-Scope", "user"},
         {"Retry-After", std::to_string((w.end - now) / std::chrono::seconds(1) + 1)}}};
  }
  // Counted before the headers are built, so with a limit of 5 the first send reports 4 remaining.
  ++w.used;
  *h = {{"X-RateLimit-Limit", std::to_string(send_limit)},
        {"X-RateLimit-Remaining", std::to_string(send_limit - w.used)},
        {"X-RateLimit-Reset-After", reset},
        {"X-RateLimit-Bucket", "fake-send-bucket"}};
  return std::nullopt;
}

// Matches on segment count, fixed words and method; nullopt lets `Answer` go on to its own
// lookups. Messages aren't stored, so any message id is accepted in a known channel.
std::optional<RestAnswer> Impl::MessageRoutes(const RestRequest& req, const std::string& path) {
  const std::vector<std::string> seg = Segments(path);
  const std::string& m = req.method;
  auto unknown_channel = [] { return RestAnswer{404, ErrorJSON("Unknown Channel", 10003), {}}; };
  if (seg.size() >= 3 && seg[0] == "channels" && seg[2] == "messages") {
    const std::string& channel = seg[1];
    if (!KnownChannel(channel)) return unknown_channel();
    if (seg.size() == 3 && m == "POST") {
      std::vector<std::pair<std::string, std::string>> headers;
      // Taken after the channel check, so sends to unknown channels use no slot, and a refused
      // send uses no message id.
      if (auto limited = TakeSendSlot(channel, &headers)) return *limited;
      JSONWriter w;
      w.BeginObject().Field("id", std::to_string(++next_id)).Field("channel_id", channel);
      w.Field("type", 0).EndObject();
      return RestAnswer{200, w.Take(), std::move(headers)};
    }
    if (seg.size() == 5 && seg[3] == "pins" && (m == "PUT" || m == "DELETE")) {
      return RestAnswer{204, "", {}};
    }
    if (seg.size() == 4 && m == "PATCH") {
      JSONWriter w;
      w.BeginObject().Field("id", seg[3]).Field("channel_id", channel).EndObject();
      return RestAnswer{200, w.Take(), {}};
    }
    if (seg.size() == 4 && m == "DELETE") return RestAnswer{204, "", {}};
    if (seg.size() == 7 && seg[4] == "reactions" && seg[6] == "@me" && m == "PUT") {
      return RestAnswer{204, "", {}};
    }
    // Threads draw ids from the same counter as messages. The new thread isn't added to `guilds`,
    // so its id isn't a known channel afterwards.
    if (seg.size() == 5 && seg[4] == "threads" && m == "POST") {
      JSONWriter w;
      w.BeginObject().Field("id", std::to_string(++next_id)).Field("type", 11);
      w.Field("parent_id", channel).EndObject();
      return RestAnswer{201, w.Take(), {}};
    }
    return std::nullopt;
  }
  if (seg.size() >= 3 && seg[0] == "guilds" && m == "GET") {
    const FakeGuild* g = GuildOf(seg[1]);
    if (seg.size() == 4 && seg[2] == "members") {
      // Checked inside each route rather than once above, so that other guild paths still return
      // nullopt.
      if (g == nullptr) return RestAnswer{404, ErrorJSON("Unknown Guild", 10004), {}};
      for (const FakeMember& mem : g->members) {
        if (mem.user_id != seg[3]) continue;
        JSONWriter w;
        w.BeginObject().Key("user").BeginObject().Field("id", mem.user_id).EndObject();
        w.FieldStrings("roles", mem.roles).EndObject();
        return RestAnswer{200, w.Take(), {}};
      }
      return RestAnswer{404, ErrorJSON("Unknown Member", 10007), {}};
    }
    if (seg.size() == 3 && seg[2] == "roles") {
      if (g == nullptr) return RestAnswer{404, ErrorJSON("Unknown Guild", 10004), {}};
      JSONWriter w;
      w.BeginArray();
      for (const FakeRole& r : g->roles) {
        w.BeginObject().Field("id", r.id).Field("name", r.name).EndObject();
      }
      w.EndArray();
      return RestAnswer{200, w.Take(), {}};
    }
  }
  return std::nullopt;
}

}  // namespace vesk::testing
