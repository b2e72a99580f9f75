/*
 * Turns each typed operation into a Route and sends it through Request, the one path to the
 * network. Request builds the address and the limiter key from the same Route, takes a slot from
 * limiter_, makes the HTTP call, and then tells the limiter how the call ended, by Update after an
 * answer or by Unanswered after none. A 2xx body goes back to the operation, which decodes it or
 * drops it; other outcomes become errors. The two members shared between requests are the limiter
 * and the HTTP client, so one route's answer can delay later requests of its bucket.
 */
#include "discord/rest.h"

#include <memory>

#include "base/directory.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/number.h"
#include "base/text.h"
#include "discord/endpoint.h"

namespace vesk::discord {
namespace {

// Discord's answers are small; a larger body is refused rather than held.
constexpr size_t kMaxAnswerBytes = 8u << 20;
// How much of an error body goes into the error text.
constexpr size_t kMaxBodyInText = 4096;
// Idle transfer handles kept per client.
constexpr size_t kMaxIdleHandles = 4;

std::optional<int64_t> HeaderInt(const HttpResponse& r, std::string_view name) {
  std::string v = r.Header(name);
  if (v.empty()) return std::nullopt;
  auto n = ParseInt(v);
  if (!n) return std::nullopt;
  return *n;
}

// Refuses negative numbers, and NaN too, since the test is written as !(n >= 0). A header that is
// refused counts as absent, so the limiter falls back as if it had not been sent.
std::optional<double> HeaderFloat(const HttpResponse& r, std::string_view name) {
  std::string v = r.Header(name);
  if (v.empty()) return std::nullopt;
  auto n = ParseFloat(v);
  if (!n || !(*n >= 0)) return std::nullopt;
  return *n;
}

RateLimitHeaders ReadRateLimit(const HttpResponse& r) {
  RateLimitHeaders h;
  h.bucket = r.Header("x-ratelimit-bucket");
  h.limit = HeaderInt(r, "x-ratelimit-limit");
  h.remaining = HeaderInt(r, "x-ratelimit-remaining");
  h.reset_after = HeaderFloat(r, "x-ratelimit-reset-after");
  h.global = AsciiEqualFold(r.Header("x-ratelimit-global"), "true") ||
             AsciiEqualFold(r.Header("x-ratelimit-scope"), "global");
  // A wait is read only from a 429. The header is taken first and a valid number in the body
  // replaces it: Retry-After 2 with a body "retry_after" of 1.337 gives 1.337. A body that is not
  // a JSON object leaves the header's value standing.
  if (r.status == 429) {
    h.retry_after = HeaderFloat(r, "retry-after");
    if (auto doc = ParseJSON(r.body); doc && doc->is_object()) {
      // Starts below zero so that a missing or negative value in the body cannot replace the
      // header's.
      double retry = -1;
      bool global = false;
      if (JSONGet(*doc, "retry_after", &retry) && retry >= 0) h.retry_after = retry;
      if (JSONGet(*doc, "global", &global) && global) h.global = true;
    }
  }
  return h;
}

// "host:port" of the address, for the dial error's text.
std::string DialAddress(const Endpoint& e) {
  // A colon in the host marks an IPv6 address, which needs brackets to stay apart from the port:
  // "::1" and "443" give "[::1]:443".
  std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
  return host + ":" + e.port;
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Bytes are taken as unsigned: a negative char would make c >> 4 an index before kHex. UTF-8 is
  // escaped byte by byte, so "é" (C3 A9) becomes "%C3%A9", and "/" becomes "%2F" so that a value
  // cannot add a path segment.
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// The names include their braces, as FillRoute cuts them out. They match the three prefixes
// MajorID looks for, so the id filled into a key is the one the limiter finds there.
bool IsMajorPlaceholder(std::string_view name) {
  return name == "{channel.id}" || name == "{guild.id}" || name == "{webhook.id}";
}

// Fills the template: `escape` decides how a value is written, `major_only` keeps minor
// placeholders as they are.
std::string FillRoute(const Route& route, bool for_key) {
  std::string out;
  size_t arg = 0;
  std::string_view t = route.tmpl;
  while (!t.empty()) {
    size_t open = t.find('{');
    if (open == std::string_view::npos) {
      out += t;
      break;
    }
    size_t close = t.find('}', open);
    if (close == std::string_view::npos) {
      out += t;
      break;
    }
    out += t.substr(0, open);
    std::string_view name = t.substr(open, close - open + 1);
    // A placeholder without an argument is filled with an empty text rather than failing, so a
    // Route must carry as many args as its template has placeholders.
    std::string value = arg < route.args.size() ? route.args[arg] : std::string();
    // Counts a placeholder even when the key keeps its name, so later ones still meet their own
    // argument. With args "1" and "2", "/channels/{channel.id}/messages/{message.id}" gives the
    // path "/channels/1/messages/2" and the key part "/channels/1/messages/{message.id}".
    ++arg;
    if (for_key && !IsMajorPlaceholder(name)) {
      out += name;
    } else {
      out += EscapePathSegment(value);
    }
    t.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace

std::string RoutePath(const Route& route) { return FillRoute(route, false); }

// Requests for different messages of one channel share a key, so the limiter's maps do not grow
// with each message. The method is part of it: a DELETE and a PATCH of the same message have
// separate keys until Discord names one bucket for both.
std::string RouteKey(const Route& route) { return route.method + " " + FillRoute(route, true); }

// The limiter is built from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before limiter_ in the class.
RestClient::RestClient(std::string authorization, RestOptions options)
    : authorization_(std::move(authorization)),
      options_(std::move(options)),
      limiter_(options_.max_rate_limit_wait, options_.clock),
      http_(std::make_unique<HttpClient>(kMaxIdleHandles)) {}

// Defined here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
RestClient::~RestClient() = default;

Result<std::string> RestClient::Request(const ContextPtr& ctx, const Route& route,
                                        const std::string* json_body) {
  // Transport failures read as the platform words them, without the address: the ids in it
  // would otherwise be searched for status codes by the callers' translation.
  auto failed = [&](std::string_view cause) { return Fail(Error(std::string(cause))); };
  VESK_ASSIGN_OR_RETURN(Endpoint base, APIEndpoint(options_.api_url));
  const std::string key = RouteKey(route);
  if (ctx) {
    // The address and the context are checked before the limiter is asked, so a request that
    // cannot go out takes no slot.
    if (auto err = ctx->Err()) return Fail(*err);
  }
  // Once this succeeds a slot is held, and each way out below must report to the limiter under the
  // same key. Otherwise an awaiting window would go on counting the request as in flight.
  VESK_RETURN_IF_ERROR(limiter_.Acquire(ctx, key));

  HttpRequest req;
  req.method = route.method;
  req.url = base.url + RoutePath(route);
  req.headers.push_back("Authorization: " + authorization_);
  // A request without a body (PUT of a reaction or pin) names no form type either.
  req.headers.push_back(json_body != nullptr ? "Content-Type: application/json" : "Content-Type:");
  req.body = json_body;
  req.user_agent = std::string(kUserAgent);
  req.ca_pem = options_.ca_pem;
  req.timeout = options_.timeout;
  req.ctx = ctx;
  req.max_body_bytes = kMaxAnswerBytes;

  Result<HttpResponse> answer = http_->Do(req);
  if (!answer) {
    // Reported before the failure is sorted by kind, so every return below is covered, whichever
    // kind it is.
    limiter_.Unanswered(key);
    const HttpFailure* f = answer.error().As<HttpFailure>();
    if (f == nullptr) return Fail(answer.error());
    using K = HttpFailure::Kind;
    switch (f->kind) {
      case K::kSetup:
      case K::kTooLarge:
      case K::kCanceled:
        return failed(f->detail);
      case K::kTimedOut:
        // Both texts begin alike, so a caller can match "context deadline exceeded" for either;
        // the longer one tells that the request's own time limit ran out first.
        if (f->context_deadline_first) return failed("context deadline exceeded");
        return failed("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      case K::kConnect:
        // Without a system error number there is nothing to put after "connect:", so the client's
        // own detail is used, in lower case, below the switch.
        if (f->os_errno == 0) break;
        return failed(
            fmt::format("dial tcp {}: connect: {}", DialAddress(base), ErrnoText(f->os_errno)));
      case K::kResolve:
        return failed(fmt::format("dial tcp: lookup {}: no such host", base.host));
      case K::kEmptyReply:
        return failed("EOF");
      case K::kPartialBody:
      case K::kReceive:
        return failed("unexpected EOF");
      case K::kTlsVerify:
        return failed(fmt::format("tls: failed to verify certificate: {}", f->detail));
      default:
        break;
    }
    return failed(AsciiToLower(f->detail));
  }
  // Comes before the status is judged, because error answers carry rate-limit state too. A 429 is
  // not retried here: it fails this request, and the hold recorded now applies to the next ones.
  limiter_.Update(key, answer->status, ReadRateLimit(*answer));
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);

  RestError payload;
  payload.status = answer->status;
  // An answer may come without a reason phrase, as over HTTP/2, and then the standard text for the
  // status is used.
  payload.status_text = answer->reason.empty()
                            ? HttpStatusText(answer->status)
                            : fmt::format("{} {}", answer->status, answer->reason);
  payload.body = answer->body;
  // A body that is not a JSON object, such as a proxy's HTML page, leaves code at 0 and message
  // empty; the error still carries the status and the body.
  if (auto doc = ParseJSON(answer->body); doc && doc->is_object()) {
    (void)JSONGet(*doc, "code", &payload.code);
    (void)JSONGet(*doc, "message", &payload.message);
  }
  std::string_view shown = answer->body;
  // Only the text is shortened; the payload keeps the whole body. The cut may fall inside a UTF-8
  // character, which is why the piece passes through ToValidUTF8.
  if (shown.size() > kMaxBodyInText) shown = shown.substr(0, kMaxBodyInText);
  // The text is built before the payload is moved, since it reads status_text from it.
  Error err = Errorf("HTTP {}, {}", payload.status_text, ToValidUTF8(shown));
  return Fail(err.WithPayload(std::move(payload)));
}

Result<Guild> RestClient::GetGuild(const ContextPtr& ctx, std::string_view guild_id) {
  VESK_ASSIGN_OR_RETURN(std::string body,
                        Request(ctx, Route{"GET", "/guilds/{guild.id}", {std::string(guild_id)}}));
  auto doc = ParseJSON(body);
  if (!doc) return Fail(Wrap(doc.error(), "decode guild"));
  return DecodeGuild(*doc);
}

Result<Channel> RestClient::GetChannel(const ContextPtr& ctx, std::string_view channel_id) {
  VESK_ASSIGN_OR_RETURN(
      std::string body,
      Request(ctx, Route{"GET", "/channels/{channel.id}", {std::string(channel_id)}}));
  auto doc = ParseJSON(body);
  if (!doc) return Fail(Wrap(doc.error(), "decode channel"));
  return DecodeChannel(*doc);
}

namespace {

// The "id" of an answered object (a new message or thread).
Result<std::string> DecodeID(const std::string& body, std::string_view what) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(Wrap(doc.error(), fmt::format("decode {}", what)));
  if (!doc->is_object()) return Failf("decode {}: not a JSON object", what);
  std::string id;
  VESK_RETURN_IF_ERROR(JSONGet(*doc, "id", &id));
  if (id.empty()) return Failf("decode {}: no id", what);
  return id;
}

// Placeholders in `suffix` come after the channel and message ids, so the caller must append their
// values to args in that order.
Route MessageRoute(std::string method, std::string_view channel_id, std::string_view message_id,
                   std::string_view suffix = "") {
  return Route{std::move(method),
               "/channels/{channel.id}/messages/{message.id}" + std::string(suffix),
               {std::string(channel_id), std::string(message_id)}};
}

}  // namespace

Result<Member> RestClient::GetGuildMember(const ContextPtr& ctx, std::string_view guild_id,
                                          std::string_view user_id) {
  VESK_ASSIGN_OR_RETURN(std::string body,
                        Request(ctx, Route{"GET",
                                           "/guilds/{guild.id}/members/{user.id}",
                                           {std::string(guild_id), std::string(user_id)}}));
  auto doc = ParseJSON(body);
  if (!doc) return Fail(Wrap(doc.error(), "decode member"));
  return DecodeMember(*doc);
}

Result<std::vector<Role>> RestClient::GetGuildRoles(const ContextPtr& ctx,
                                                    std::string_view guild_id) {
  VESK_ASSIGN_OR_RETURN(
      std::string body,
      Request(ctx, Route{"GET", "/guilds/{guild.id}/roles", {std::string(guild_id)}}));
  auto doc = ParseJSON(body);
  if (!doc) return Fail(Wrap(doc.error(), "decode roles"));
  if (!doc->is_array()) return Failf("decode roles: not a JSON array");
  std::vector<Role> roles;
  for (const JSONValue& v : *doc) {
    // One role that cannot be decoded fails the whole call; callers never get a partial list.
    VESK_ASSIGN_OR_RETURN(Role r, DecodeRole(v));
    roles.push_back(std::move(r));
  }
  return roles;
}

Result<std::string> RestClient::SendMessage(const ContextPtr& ctx, std::string_view channel_id,
                                            const MessageSend& message) {
  const std::string body = EncodeMessageSend(message);
  VESK_ASSIGN_OR_RETURN(
      std::string answer,
      Request(ctx, Route{"POST", "/channels/{channel.id}/messages", {std::string(channel_id)}},
              &body));
  return DecodeID(answer, "message");
}

Status RestClient::EditMessage(const ContextPtr& ctx, std::string_view channel_id,
                               std::string_view message_id, const MessageEdit& edit) {
  // Kept in a local because Request takes a pointer to the text, which has to live until the call
  // returns.
  const std::string body = EncodeMessageEdit(edit);
  VESK_RETURN_IF_ERROR(Request(ctx, MessageRoute("PATCH", channel_id, message_id), &body));
  return {};
}

Status RestClient::DeleteMessage(const ContextPtr& ctx, std::string_view channel_id,
                                 std::string_view message_id) {
  VESK_RETURN_IF_ERROR(Request(ctx, MessageRoute("DELETE", channel_id, message_id)));
  return {};
}

Status RestClient::AddReaction(const ContextPtr& ctx, std::string_view channel_id,
                               std::string_view message_id, std::string_view emoji) {
  Route route = MessageRoute("PUT", channel_id, message_id, "/reactions/{emoji}/@me");
  // Becomes the third argument, for {emoji}; a custom "name:id" is sent as "name%3Aid". "@me" is
  // part of the template and is therefore not escaped.
  route.args.emplace_back(emoji);
  VESK_RETURN_IF_ERROR(Request(ctx, route));
  return {};
}

Status RestClient::PinMessage(const ContextPtr& ctx, std::string_view channel_id,
                              std::string_view message_id) {
  // Here the message id follows "pins", an order MessageRoute cannot produce, so the route is
  // written out. PinMessage and UnpinMessage differ only in the method.
  VESK_RETURN_IF_ERROR(Request(ctx, Route{"PUT",
                                          "/channels/{channel.id}/messages/pins/{message.id}",
                                          {std::string(channel_id), std::string(message_id)}}));
  return {};
}

Status RestClient::UnpinMessage(const ContextPtr& ctx, std::string_view channel_id,
                                std::string_view message_id) {
  VESK_RETURN_IF_ERROR(Request(ctx, Route{"DELETE",
                                          "/channels/{channel.id}/messages/pins/{message.id}",
                                          {std::string(channel_id), std::string(message_id)}}));
  return {};
}

Result<std::string> RestClient::StartThread(const ContextPtr& ctx, std::string_view channel_id,
                                            std::string_view message_id, std::string_view name,
                                            int auto_archive_minutes) {
  const std::string body = EncodeThreadStart(name, auto_archive_minutes);
  VESK_ASSIGN_OR_RETURN(
      std::string answer,
      Request(ctx, MessageRoute("POST", channel_id, message_id, "/threads"), &body));
  // The id returned is read from the answer, not copied from `message_id`.
  return DecodeID(answer, "thread");
}

}  // namespace vesk::discord
