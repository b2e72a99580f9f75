#include "discord/rest.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/number.h"
#include "base/text.h"
#include "discord/endpoint.h"
#include "games/palworld/rest.h"

namespace vesk::discord {
namespace {

using std::chrono::steady_clock;

// Discord's answers are small; a larger body is refused rather than held.
constexpr size_t kMaxAnswerBytes = 8u << 20;
// How much of an error body goes into the error text.
constexpr size_t kMaxBodyInText = 4096;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle transfer handles kept per client.
constexpr size_t kMaxIdleHandles = 4;
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  std::string body;
  bool too_large = false;
  ContextPtr ctx;
  std::string reason;                                        // the status line's reason phrase
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > kMaxAnswerBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  line = TrimRightSpace(line);
  if (HasPrefix(line, "HTTP/")) {
    // A new answer (after an interim one): start over.
    t->headers.clear();
    t->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t->reason = std::string(TrimSpace(line.substr(sp2 + 1)));
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(AsciiToLower(TrimSpace(line.substr(0, colon))),
                            std::string(TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx && t->ctx->Done() ? 1 : 0;
}

std::string HeaderValue(const Transfer& t, std::string_view name) {
  for (const auto& [k, v] : t.headers) {
    if (k == name) return v;
  }
  return "";
}

std::optional<int64_t> HeaderInt(const Transfer& t, std::string_view name) {
  std::string v = HeaderValue(t, name);
  if (v.empty()) return std::nullopt;
  auto n = ParseInt(v);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<double> HeaderFloat(const Transfer& t, std::string_view name) {
  std::string v = HeaderValue(t, name);
  if (v.empty()) return std::nullopt;
  auto n = ParseFloat(v);
  if (!n || !(*n >= 0)) return std::nullopt;
  return *n;
}

RateLimitHeaders ReadRateLimit(const Transfer& t, long status) {
  RateLimitHeaders h;
  h.bucket = HeaderValue(t, "x-ratelimit-bucket");
  h.limit = HeaderInt(t, "x-ratelimit-limit");
  h.remaining = HeaderInt(t, "x-ratelimit-remaining");
  h.reset_after = HeaderFloat(t, "x-ratelimit-reset-after");
  h.global = AsciiEqualFold(HeaderValue(t, "x-ratelimit-global"), "true") ||
             AsciiEqualFold(HeaderValue(t, "x-ratelimit-scope"), "global");
  if (status == 429) {
    h.retry_after = HeaderFloat(t, "retry-after");
    if (auto doc = ParseJSON(t.body); doc && doc->is_object()) {
      double retry = -1;
      bool global = false;
      if (JSONGet(*doc, "retry_after", &retry) && retry >= 0) h.retry_after = retry;
      if (JSONGet(*doc, "global", &global) && global) h.global = true;
    }
  }
  return h;
}

// "host:port" of the address, for the dial error's text.
std::string DialAddress(const std::string& url) {
  auto e = APIEndpoint(url);
  if (!e) return url;
  std::string host = e->host.find(':') != std::string::npos ? "[" + e->host + "]" : e->host;
  return host + ":" + e->port;
}

}  // namespace

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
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
    std::string value = arg < route.args.size() ? route.args[arg] : std::string();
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

std::string RouteKey(const Route& route) { return route.method + " " + FillRoute(route, true); }

RestClient::RestClient(std::string authorization, RestOptions options)
    : authorization_(std::move(authorization)),
      options_(std::move(options)),
      limiter_(options_.max_rate_limit_wait) {}

RestClient::~RestClient() {
  for (void* h : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* RestClient::TakeHandle() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_handles_.empty()) {
      void* h = idle_handles_.back();
      idle_handles_.pop_back();
      // Options go back to their defaults; the handle's open connections stay.
      curl_easy_reset(static_cast<CURL*>(h));
      return h;
    }
  }
  GlobalInit();
  return curl_easy_init();
}

void RestClient::ReturnHandle(void* handle) {
  if (handle == nullptr) return;
  {
    std::lock_guard lock(pool_mu_);
    if (idle_handles_.size() < kMaxIdleHandles) {
      idle_handles_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<std::string> RestClient::Request(const ContextPtr& ctx, const Route& route,
                                        const std::string* json_body) {
  // Transport failures read as the platform words them, without the address: the ids in it
  // would otherwise be searched for status codes by the callers' translation.
  auto failed = [&](std::string_view cause) { return Fail(Error(std::string(cause))); };
  VESK_ASSIGN_OR_RETURN(Endpoint base, APIEndpoint(options_.api_url));
  const std::string url = base.url + RoutePath(route);
  const std::string key = RouteKey(route);
  if (ctx) {
    if (auto err = ctx->Err()) return Fail(*err);
  }
  VESK_RETURN_IF_ERROR(limiter_.Acquire(ctx, key));

  struct HandleReturn {
    RestClient* client;
    void* handle;
    ~HandleReturn() { client->ReturnHandle(handle); }
  } held{this, TakeHandle()};
  if (held.handle == nullptr) return failed("cannot create an HTTP request");
  Transfer transfer;
  transfer.ctx = ctx;
  char errbuf[CURL_ERROR_SIZE] = {};

  const CallBudget budget = BudgetFor(ctx, options_.timeout);
  const bool ctx_deadline_first = budget.context_first;
  const long budget_ms = static_cast<long>(budget.time.count());

  const std::string auth_header = "Authorization: " + authorization_;
  curl_slist* list = nullptr;
  list = curl_slist_append(list, auth_header.c_str());
  if (json_body != nullptr) {
    list = curl_slist_append(list, "Content-Type: application/json");
  } else {
    // A request without a body (PUT of a reaction or pin) names no form type either.
    list = curl_slist_append(list, "Content-Type:");
  }
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  const std::string user_agent(kUserAgent);

  CURL* c = static_cast<CURL*>(held.handle);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, budget_ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (IsLoopbackHost(base.host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_blob ca{};
  if (!options_.ca_pem.empty()) {
    ca.data = const_cast<char*>(options_.ca_pem.data());
    ca.len = options_.ca_pem.size();
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (json_body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
  }
  if (route.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (json_body == nullptr && route.method != "DELETE") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, route.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (transfer.too_large) {
      return failed(fmt::format("answer body exceeds {} bytes", kMaxAnswerBytes));
    }
    if (ctx && ctx->Done()) return failed(ctx->Err()->message());
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (ctx_deadline_first) return failed("context deadline exceeded");
      return failed("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    if (rc == CURLE_COULDNT_CONNECT && os_errno != 0) {
      return failed(fmt::format("dial tcp {}: connect: {}", DialAddress(base.url),
                                ErrnoText(static_cast<int>(os_errno))));
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      return failed(fmt::format("dial tcp: lookup {}: no such host", base.host));
    }
    if (rc == CURLE_GOT_NOTHING) return failed("EOF");
    if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) return failed("unexpected EOF");
    if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE) {
      return failed(fmt::format("tls: failed to verify certificate: {}",
                                errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    }
    std::string cause = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return failed(AsciiToLower(cause));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  limiter_.Update(key, status, ReadRateLimit(transfer, status));
  if (status >= 200 && status <= 299) return std::move(transfer.body);

  RestError payload;
  payload.status = status;
  payload.status_text = transfer.reason.empty() ? palworld::HttpStatusText(status)
                                                : fmt::format("{} {}", status, transfer.reason);
  payload.body = transfer.body;
  if (auto doc = ParseJSON(transfer.body); doc && doc->is_object()) {
    (void)JSONGet(*doc, "code", &payload.code);
    (void)JSONGet(*doc, "message", &payload.message);
  }
  std::string_view shown = transfer.body;
  if (shown.size() > kMaxBodyInText) shown = shown.substr(0, kMaxBodyInText);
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
  route.args.emplace_back(emoji);
  VESK_RETURN_IF_ERROR(Request(ctx, route));
  return {};
}

Status RestClient::PinMessage(const ContextPtr& ctx, std::string_view channel_id,
                              std::string_view message_id) {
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
  return DecodeID(answer, "thread");
}

}  // namespace vesk::discord
