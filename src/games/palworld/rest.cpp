#include "games/palworld/rest.h"

#include <curl/curl.h>

#include "base/directory.h"
#include "base/http_client.h"
#include "base/intake.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/log.h"
#include "base/text.h"
#include "games/palworld/settings_values.h"

namespace vesk::palworld {
namespace {

// An answer body larger than this is refused rather than held in memory; the game's answers
// are a few kilobytes even with a full server.
constexpr uint64_t kMaxAnswerBytes = 32u << 20;

// "host:port" of the request, for Go's dial error form.
std::string HostPort(const std::string& url) {
  std::string out = url;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = fmt::format("{}:{}", host, port);
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

Status DecodeFailure() { return Fail(WithDetail(kRestRequestFailed, "invalid response body")); }

// Go's json.Unmarshal into a struct: only an object (or null) fits.
// Invalid UTF-8 inside strings reads as U+FFFD, as encoding/json does (outside strings
// it stays a syntax error either way).
Result<std::optional<JSONValue>> ParseObject(const std::string& body) {
  auto doc = ValidUTF8(body) ? ParseJSON(body) : ParseJSON(ToValidUTF8(body));
  if (!doc) return Fail(WithDetail(kRestRequestFailed, "invalid response body"));
  if (doc->is_null()) return std::optional<JSONValue>();
  if (!doc->is_object()) return Fail(WithDetail(kRestRequestFailed, "invalid response body"));
  return std::optional<JSONValue>(std::move(*doc));
}

struct RestServerInfo {
  std::string version, server_name, description;
};
struct RestServerMetrics {
  int64_t server_fps = 0, current_player_num = 0, max_player_num = 0, uptime = 0;
  double server_frame_time = 0;
};
struct RestPlayer {
  std::string name, player_id, user_id, ip;
  double ping = 0, location_x = 0, location_y = 0;
  int64_t level = 0;
};

Status DecodeInfo(const JSONValue& v, RestServerInfo* out) {
  if (!JSONGet(v, "Version", &out->version) || !JSONGet(v, "ServerName", &out->server_name) ||
      !JSONGet(v, "Description", &out->description)) {
    return DecodeFailure();
  }
  return {};
}

Status DecodeMetrics(const JSONValue& v, RestServerMetrics* out) {
  if (!JSONGet(v, "ServerFPS", &out->server_fps) ||
      !JSONGet(v, "CurrentPlayerNum", &out->current_player_num) ||
      !JSONGet(v, "MaxPlayerNum", &out->max_player_num) ||
      !JSONGet(v, "ServerFrameTime", &out->server_frame_time) ||
      !JSONGet(v, "Uptime", &out->uptime)) {
    return DecodeFailure();
  }
  return {};
}

// JSON white space, as the scanner skips it.
size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

// A member's key as its text writes it, with escapes read (a key without one is used as it is).
std::string MemberKey(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  auto key = ParseJSON(ToValidUTF8("\"" + std::string(raw) + "\""));
  return key && key->is_string() ? key->get<std::string>() : std::string();
}

// Decodes one small value (a player's field) as encoding/json does; invalid UTF-8 in a string
// reads as U+FFFD.
template <class T>
Status DecodeField(std::string_view text, T* out) {
  auto v = ValidUTF8(text) ? ParseJSON(text) : ParseJSON(ToValidUTF8(text));
  if (!v) return DecodeFailure();
  if (v->is_null()) return {};
  if (!JSONDecode(*v, "player", out)) return DecodeFailure();
  return {};
}

// One element of the list: null is a zero player, an object has its known members decoded in
// document order (unknown ones are only passed over), anything else fails.
Status DecodePlayer(std::string_view text, JSONKind kind, RestPlayer* p) {
  if (kind == JSONKind::kNull) return {};
  if (kind != JSONKind::kObject) return DecodeFailure();
  JSONMemberReader members(text);
  while (auto m = members.Next()) {
    const std::string key = MemberKey(m->key);
    Status st;
    if (EqualFold(key, "Name")) {
      st = DecodeField(m->value, &p->name);
    } else if (EqualFold(key, "PlayerId")) {
      st = DecodeField(m->value, &p->player_id);
    } else if (EqualFold(key, "UserId")) {
      st = DecodeField(m->value, &p->user_id);
    } else if (EqualFold(key, "IP")) {
      st = DecodeField(m->value, &p->ip);
    } else if (EqualFold(key, "Ping")) {
      st = DecodeField(m->value, &p->ping);
    } else if (EqualFold(key, "Location_X")) {
      st = DecodeField(m->value, &p->location_x);
    } else if (EqualFold(key, "Location_Y")) {
      st = DecodeField(m->value, &p->location_y);
    } else if (EqualFold(key, "Level")) {
      st = DecodeField(m->value, &p->level);
    }
    VESK_RETURN_IF_ERROR(st);
  }
  if (members.failed()) return DecodeFailure();
  return {};
}

// The players of the answer, read from its text without building a document of it: the text's
// syntax is checked in one pass, then the list is walked element by element, each element
// decoded on its own. At most kMaxListedPlayers are kept; the rest are counted in `left_out`
// (their kind is still checked, their members are not read). Every key naming the list is
// applied in turn, as encoding/json does: an array replaces it, null empties it. The stop of
// `ctx` is heard between elements.
Status DecodePlayers(const ContextPtr& ctx, std::string_view body, std::vector<RestPlayer>* out,
                     uint64_t* left_out) {
  if (JSONValueScanner::CheckDocument(body)) return DecodeFailure();
  const size_t first = SkipBlanks(body, 0);
  if (body.substr(first, 4) == "null") return {};
  if (first >= body.size() || body[first] != '{') return DecodeFailure();
  JSONMemberReader members(body);
  while (auto m = members.Next()) {
    if (!EqualFold(MemberKey(m->key), "players")) continue;
    if (m->kind == JSONKind::kNull) {
      out->clear();
      *left_out = 0;
      continue;
    }
    if (m->kind != JSONKind::kArray) return DecodeFailure();
    std::vector<RestPlayer> players;
    uint64_t past_bound = 0;
    const std::string_view list = m->value;
    size_t pos = SkipBlanks(list, 1);
    if (pos < list.size() && list[pos] == ']') pos = list.size();
    while (pos < list.size()) {
      if ((players.size() + past_bound) % 256 == 0 && ctx) {
        if (auto err = ctx->Err()) return Fail(WithDetail(kRestRequestFailed, err->message()));
      }
      JSONValueScanner element;
      if (element.Feed(list.substr(pos)) == JSONValueScanner::Outcome::kMore) element.Finish();
      if (element.kind() == JSONKind::kNone || element.end() == 0) return DecodeFailure();
      const std::string_view text =
          list.substr(pos + element.start(), element.end() - element.start());
      if (players.size() < kMaxListedPlayers) {
        RestPlayer p;
        VESK_RETURN_IF_ERROR(DecodePlayer(text, element.kind(), &p));
        players.push_back(std::move(p));
      } else {
        if (element.kind() != JSONKind::kNull && element.kind() != JSONKind::kObject) {
          return DecodeFailure();
        }
        ++past_bound;
      }
      pos = SkipBlanks(list, pos + element.end());
      if (pos >= list.size()) return DecodeFailure();
      if (list[pos] == ']') break;
      if (list[pos] != ',') return DecodeFailure();
      pos = SkipBlanks(list, pos + 1);
    }
    *out = std::move(players);
    *left_out = past_bound;
  }
  if (members.failed()) return DecodeFailure();
  return {};
}

std::string UserIdBody(std::string_view user_id, const std::optional<std::string_view>& message) {
  JSONWriter w;
  w.BeginObject().Field("userId", user_id);
  if (message) w.Field("message", *message);
  w.EndObject();
  return w.Take();
}

}  // namespace

void LivePlayer::WriteJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Field("name", name).Field("playerId", player_id).Field("userId", user_id);
  if (!ip.empty()) w.Field("ip", ip);
  if (ping) w.Field("ping", *ping);
  if (level) w.Field("level", *level);
  if (location_x) w.Field("locationX", *location_x);
  if (location_y) w.Field("locationY", *location_y);
  w.Field("isOnline", is_online);
  w.EndObject();
}

void DashboardStatus::WriteJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Field("uptimeSeconds", uptime_seconds)
      .Field("playersOnline", players_online)
      .Field("maxPlayers", max_players)
      .Field("fps", fps);
  if (frame_time_ms) w.Field("frameTimeMs", *frame_time_ms);
  w.EndObject();
}

void ServerStatusResponse::WriteJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Field("version", version).Field("serverName", server_name).Field("description", description);
  w.Key("dashboard");
  dashboard.WriteJSON(w);
  w.EndObject();
}

RESTClient::RESTClient(std::string_view base_url, std::string admin_password, Duration timeout)
    : admin_password_(std::move(admin_password)), timeout_(timeout) {
  std::string_view base = TrimSpace(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_url_ = std::string(base);
}

RESTClient RESTClient::ForLocalPort(int64_t port, std::string admin_password, Duration timeout) {
  return RESTClient(fmt::format("http://127.0.0.1:{}", port), std::move(admin_password), timeout);
}

Result<RESTClient> RESTClientFromSettings(const ManagedSettingsValues& settings) {
  ReadinessResult r = EvaluateRESTReadiness(settings);
  if (!r.ready) return Fail(WithDetail(kRestUnavailable, r.reason));
  return RESTClient::ForLocalPort(settings.RESTAPIPort, settings.AdminPassword);
}

Status RESTClient::Do(const ContextPtr& ctx, std::string_view method, std::string_view path,
                      const std::string* body, std::string* result) const {
  if (TrimSpace(base_url_).empty() || TrimSpace(admin_password_).empty()) {
    return Fail(kRestUnavailable);
  }
  const std::string url = base_url_ + std::string(path);
  auto failed = [&](std::string_view cause) {
    return Fail(WithDetail(kRestRequestFailed, HttpErrorText(method, url, cause)));
  };
  if (ctx) {
    if (auto err = ctx->Err()) return failed(err->message());
  }

  HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.headers.push_back("Content-Type: application/json");
  req.body = body;
  req.user_agent = std::string(kRestUserAgent);
  req.basic_user = "admin";
  req.basic_password = admin_password_;
  req.follow_redirects = true;
  req.no_proxy = true;  // the game is local; never through a proxy
  // The limit is the client's 5 seconds or the caller's deadline, whichever comes first.
  req.timeout = timeout_;
  req.ctx = ctx;
  // The answer is taken in through an intake: counted against its budget as it arrives, the
  // caller's stop heard between pieces, and cut (the request failed) past the budget.
  Intake intake(ctx, {.max_bytes = kMaxAnswerBytes}, "the game's HTTP API answer");
  std::optional<Error> refused;
  std::string answer_body;
  req.on_body = [&](long, std::string_view data) {
    if (auto st = intake.TakeBytes(data.size()); !st) {
      refused = st.error();
      return false;
    }
    answer_body.append(data);
    return true;
  };

  Result<HttpResponse> answer = HttpDo(req);
  if (answer) answer->body = std::move(answer_body);
  if (!answer) {
    const HttpFailure* f = answer.error().As<HttpFailure>();
    if (f == nullptr) return failed(answer.error().message());
    if (f->kind == HttpFailure::Kind::kBodyRefused && refused) {
      return Fail(WithDetail(kRestRequestFailed, refused->message()));
    }
    // Once the answer's head has arrived, a failure is one of reading the body, which the
    // platform reports without the request line.
    const bool reading_body = f->head_status != 0;
    auto read_failed = [&](std::string_view cause) {
      return Fail(WithDetail(kRestRequestFailed, cause));
    };
    using K = HttpFailure::Kind;
    switch (f->kind) {
      case K::kCanceled:
        if (reading_body) return read_failed(f->detail);
        return failed(f->detail);
      case K::kTimedOut:
        if (f->context_deadline_first) {
          if (reading_body) return read_failed("context deadline exceeded");
          return failed("context deadline exceeded");
        }
        if (reading_body) {
          return read_failed(
              "context deadline exceeded (Client.Timeout or context cancellation while reading "
              "body)");
        }
        return failed("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      case K::kEmptyReply:
        return failed("EOF");
      case K::kPartialBody:
        return read_failed("unexpected EOF");
      case K::kConnect:
        if (f->os_errno == 0) break;
        return failed(
            fmt::format("dial tcp {}: connect: {}", HostPort(url), ErrnoText(f->os_errno)));
      default:
        break;
    }
    return failed(f->detail);
  }

  if (answer->status == 401) return Fail(kRestAuthorizationFailed);
  if (answer->status >= 200 && answer->status <= 299) {
    if (result != nullptr && !answer->body.empty()) *result = std::move(answer->body);
    return {};
  }
  std::string_view detail = TrimSpace(answer->body);
  if (detail.empty()) return Fail(WithDetail(kRestRequestFailed, HttpStatusText(answer->status)));
  return Fail(WithDetail(kRestRequestFailed, detail));
}

Status RESTClient::ServerStatus(const ContextPtr& ctx, ServerStatusResponse* out) const {
  auto run = [&]() -> Status {
    RestServerInfo info;
    RestServerMetrics metrics;
    std::string body;
    VESK_RETURN_IF_ERROR(Do(ctx, "GET", "/v1/api/info", nullptr, &body));
    if (!body.empty()) {
      VESK_ASSIGN_OR_RETURN(auto doc, ParseObject(body));
      if (doc) VESK_RETURN_IF_ERROR(DecodeInfo(*doc, &info));
    }
    body.clear();
    VESK_RETURN_IF_ERROR(Do(ctx, "GET", "/v1/api/metrics", nullptr, &body));
    if (!body.empty()) {
      VESK_ASSIGN_OR_RETURN(auto doc, ParseObject(body));
      if (doc) VESK_RETURN_IF_ERROR(DecodeMetrics(*doc, &metrics));
    }
    out->version = info.version;
    out->server_name = info.server_name;
    out->description = info.description;
    out->dashboard.uptime_seconds = metrics.uptime;
    out->dashboard.players_online = metrics.current_player_num;
    out->dashboard.max_players = metrics.max_player_num;
    out->dashboard.fps = metrics.server_fps;
    out->dashboard.frame_time_ms = metrics.server_frame_time;
    return {};
  };
  Status st = run();
  if (!st) *out = ServerStatusResponse{};
  return st;
}

Result<std::vector<LivePlayer>> RESTClient::ListPlayers(const ContextPtr& ctx,
                                                        uint64_t* left_out) const {
  std::string body;
  VESK_RETURN_IF_ERROR(Do(ctx, "GET", "/v1/api/players", nullptr, &body));
  std::vector<RestPlayer> players;
  uint64_t past_bound = 0;
  if (!body.empty()) VESK_RETURN_IF_ERROR(DecodePlayers(ctx, body, &players, &past_bound));
  body = std::string();  // the answer's bytes are let go before the list is built
  if (left_out != nullptr) *left_out = past_bound;
  if (past_bound > 0) {
    Logf(
        "palworld rest api: the player list holds {} players; the first {} are kept and {} left "
        "out",
        kMaxListedPlayers + past_bound, kMaxListedPlayers, past_bound);
  }
  std::vector<LivePlayer> live;
  live.reserve(players.size());
  for (RestPlayer& p : players) {
    LivePlayer lp;
    lp.name = std::move(p.name);
    lp.player_id = std::move(p.player_id);
    lp.user_id = std::move(p.user_id);
    lp.ip = std::move(p.ip);
    lp.ping = p.ping;
    lp.level = p.level;
    lp.location_x = p.location_x;
    lp.location_y = p.location_y;
    lp.is_online = true;
    live.push_back(std::move(lp));
  }
  return live;
}

Status RESTClient::KickPlayer(const ContextPtr& ctx, std::string_view player_id,
                              std::string_view message) const {
  VESK_ASSIGN_OR_RETURN(std::vector<LivePlayer> players, ListPlayers(ctx));
  std::string_view wanted = TrimSpace(player_id);
  std::string user_id;
  for (const LivePlayer& p : players) {
    if (TrimSpace(p.player_id) == wanted) {
      user_id = std::string(TrimSpace(p.user_id));
      break;
    }
  }
  if (user_id.empty()) return Fail(kLivePlayerNotFound);
  std::string body = UserIdBody(user_id, TrimSpace(message));
  return Do(ctx, "POST", "/v1/api/kick", &body, nullptr);
}

Status RESTClient::BanPlayer(const ContextPtr& ctx, std::string_view user_id,
                             std::string_view message) const {
  std::string body = UserIdBody(TrimSpace(user_id), TrimSpace(message));
  return Do(ctx, "POST", "/v1/api/ban", &body, nullptr);
}

Status RESTClient::UnbanPlayer(const ContextPtr& ctx, std::string_view user_id) const {
  std::string body = UserIdBody(TrimSpace(user_id), std::nullopt);
  return Do(ctx, "POST", "/v1/api/unban", &body, nullptr);
}

Status RESTClient::SaveWorld(const ContextPtr& ctx) const {
  const std::string body = "{}";
  return Do(ctx, "POST", "/v1/api/save", &body, nullptr);
}

}  // namespace vesk::palworld
