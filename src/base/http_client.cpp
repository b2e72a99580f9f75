/*
 * Performs blocking HTTP requests through libcurl and turns each outcome into either a response or
 * an error carrying a structured failure. HttpClient::Do borrows an easy handle from a
 * mutex-guarded idle pool, Perform sets its options and runs the transfer, and the handle goes
 * back to the pool so its open connections can serve a later request. While the transfer runs,
 * libcurl calls back into a Transfer on Perform's stack, which collects the headers and body and
 * records why it stopped early. Perform reads those notes before libcurl's own result code when it
 * classifies a failure.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <memory>

#include "base/loopback.h"
#include "base/text.h"

namespace vesk {
namespace {

// Runs from takeHandle just before a handle is created; a pooled handle implies it has already
// run. The once_flag keeps concurrent first requests from initialising libcurl twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  // Borrowed from Perform's caller, so the request must stay unchanged until the transfer ends.
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  // This flag and `refused` are needed because libcurl reports both stops as the same write error;
  // Perform tells them apart by them.
  bool too_large = false;
  bool refused = false;

  // libcurl takes a return value other than the bytes offered as an order to abort. With on_body
  // set, the chunks go to it and response.body stays empty, so max_body_bytes is not applied to
  // them.
  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->request->on_body) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (!t->request->on_body(status, std::string_view(data, n))) {
        t->refused = true;
        return 0;  // ends the transfer
      }
      return n;
    }
    // The limit is inclusive and checked before appending: with a limit of 10 and 8 bytes held, a
    // chunk of 2 is kept, while a chunk of 3 (11 in all) is dropped whole and ends the transfer.
    if (t->response.body.size() + n > t->request->max_body_bytes) {
      t->too_large = true;
      return 0;
    }
    t->response.body.append(data, n);
    return n;
  }

  // libcurl hands over one header line per call, status lines and the closing blank line included;
  // a line with no colon is skipped.
  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line = TrimRightSpace(std::string_view(data, n));
    if (HasPrefix(line, "HTTP/")) {
      // A new answer (after an interim one or a followed redirect): start over.
      t->response.headers.clear();
      t->response.reason.clear();
      // The reason follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found". "HTTP/2
      // 200" has a single space, so the reason stays empty.
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        size_t sp2 = line.find(' ', sp + 1);
        if (sp2 != std::string_view::npos) {
          t->response.reason = std::string(TrimSpace(line.substr(sp2 + 1)));
        }
      }
      return n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Split at the first colon, so a value such as a URL keeps its own colons. Repeated headers
      // are kept as separate entries in arrival order.
      t->response.headers.emplace_back(AsciiToLower(TrimSpace(line.substr(0, colon))),
                                       std::string(TrimSpace(line.substr(colon + 1))));
    }
    return n;
  }

  // Lets a done context end the transfer at once.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return aborts the transfer; Perform then finds the context done and reports
    // kCanceled.
    return t->request->ctx && t->request->ctx->Done() ? 1 : 0;
  }
};

// The host of `url` as libcurl will use it; "" when it does not parse.
std::string HostOf(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  std::string out;
  // The string belongs to libcurl's allocator, so it is copied before curl_free releases it.
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr) out = host;
  curl_free(host);
  return out;
}

// Consulted only after Perform has ruled out a stop of our own making, since such stops would
// otherwise end up as kOther.
HttpFailure::Kind FailureKindOf(CURLcode rc) {
  using K = HttpFailure::Kind;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return K::kTimedOut;
    case CURLE_COULDNT_CONNECT:
      return K::kConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
      return K::kResolve;
    case CURLE_GOT_NOTHING:
      return K::kEmptyReply;
    case CURLE_PARTIAL_FILE:
      return K::kPartialBody;
    case CURLE_RECV_ERROR:
      return K::kReceive;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return K::kTlsVerify;
    default:
      return K::kOther;
  }
}

Error FailureError(const HttpRequest& req, HttpFailure failure) {
  // The text is built before the failure is moved into the payload; the other way round, `detail`
  // would already be moved from.
  Error err(HttpErrorText(req.method, req.url, failure.detail));
  return err.WithPayload(std::move(failure));
}

// One request on `c`, a handle with default options.
Result<HttpResponse> Perform(CURL* c, const HttpRequest& req) {
  // libcurl gets the addresses of this object, the error buffer and the header list, so all of
  // them must outlive curl_easy_perform.
  Transfer t;
  t.request = &req;
  t.easy = c;
  char errbuf[CURL_ERROR_SIZE] = {};

  CallBudget budget{};
  // With no positive timeout no total limit is set, and the context ends the transfer only through
  // OnProgress.
  if (req.timeout > std::chrono::nanoseconds::zero()) budget = BudgetFor(req.ctx, req.timeout);

  curl_slist* list = nullptr;
  for (const std::string& h : req.headers) list = curl_slist_append(list, h.c_str());
  // libcurl would wait for "100 Continue" before a larger body; no peer of ours needs that.
  list = curl_slist_append(list, "Expect:");
  // Taken into ownership once complete, because the list's head is not known until the first
  // append. libcurl does not copy the list.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // Keeps a redirect from leading to a scheme other than the two allowed for the first URL.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, req.max_redirects);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // A request meant for this machine must not travel through a proxy elsewhere.
  if (req.no_proxy || IsLoopbackHost(HostOf(req.url))) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Without this libcurl may use signals to time out name lookups, which does not suit a program
  // with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req.timeout > std::chrono::nanoseconds::zero()) {
    // curl_easy_setopt is variadic, so a number must have exactly the type the option reads: long
    // here, curl_off_t for the _LARGE options.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.time.count()));
  }
  if (req.connect_timeout > std::chrono::milliseconds::zero()) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  }
  // Both values are needed: the transfer is given up when its speed stays below the limit for that
  // long, which libcurl reports as a timeout too.
  if (req.low_speed_limit > 0 && req.low_speed_time > std::chrono::seconds::zero()) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_limit);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!req.basic_user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.basic_user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.basic_password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host being contacted.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_blob ca{};
  if (!req.ca_pem.empty()) {
    ca.data = const_cast<char*>(req.ca_pem.data());
    ca.len = req.ca_pem.size();
    // libcurl makes its own copy, so `ca` and the PEM text need not outlive this call.
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; without this OnProgress would not run and a done context
  // would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  if (req.body != nullptr) {
    // The explicit size lets a body with zero bytes inside go out whole. The body itself is not
    // copied by libcurl and must live until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->c_str());
  }
  // Without fields libcurl would read a POST, PUT or PATCH body from standard input.
  auto empty_body = [&] {
    if (req.body != nullptr) return;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  };
  // The method is set after the body because setting POSTFIELDS switches the handle to POST.
  // HTTPGET switches it back, so a body given with GET is not sent.
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    empty_body();
  } else {
    if (req.method == "PUT" || req.method == "PATCH") empty_body();
    // CUSTOMREQUEST changes only the verb sent; without NOBODY libcurl would wait for the body
    // that a HEAD answer's Content-Length announces.
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    using K = HttpFailure::Kind;
    HttpFailure f;
    // Stays 0 when the transfer failed before a status line arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.head_status);
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    f.os_errno = static_cast<int>(os_errno);
    f.detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // The order decides the kind: a refusal by our callbacks wins over a context that finishes
    // meanwhile, and a done context wins over libcurl's code, so a timeout seen after the context
    // is done counts as kCanceled.
    if (t.refused) {
      f.kind = K::kBodyRefused;
    } else if (t.too_large) {
      f.kind = K::kTooLarge;
      f.detail = fmt::format("answer body exceeds {} bytes", req.max_body_bytes);
    } else if (req.ctx && req.ctx->Done()) {
      f.kind = K::kCanceled;
      f.detail = req.ctx->Err()->message();
    } else {
      f.kind = FailureKindOf(rc);
      // Covers libcurl's timer firing before the context itself reports done, when the context's
      // deadline was what set the budget.
      f.context_deadline_first = f.kind == K::kTimedOut && budget.context_first;
    }
    return Fail(FailureError(req, std::move(f)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (!req.follow_redirects) {
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // The pointer belongs to the handle, so the text is copied before the handle is reused. It is
    // null when the answer is no redirect.
    if (location != nullptr) t.response.redirect_url = location;
  }
  return std::move(t.response);
}

Result<HttpResponse> SetupFailure(const HttpRequest& req) {
  return Fail(FailureError(req, HttpFailure{.kind = HttpFailure::Kind::kSetup,
                                            .detail = "cannot create an HTTP request"}));
}

}  // namespace

// Compares exactly against names OnHeader stored in lower case, so ask for "content-type", not
// "Content-Type". The first of repeated headers wins, and a missing one looks the same as an empty
// one.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

std::string HttpErrorText(std::string_view method, std::string_view url, std::string_view cause) {
  // Only the first letter ends up in upper case: "DELETE" becomes "Delete".
  std::string op = AsciiToLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return fmt::format("{} {}: {}", op, GoQuote(url), cause);
}

// The limit bounds the handles kept idle, not the requests running at once; with 0 each handle is
// closed after use.
HttpClient::HttpClient(size_t max_idle_handles) : max_idle_(max_idle_handles) {}

// Frees idle handles only, so the client must outlive every running Do, which returns its handle
// here.
HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connections are the likeliest to be still open.
      void* h = idle_.back();
      idle_.pop_back();
      // Options go back to their defaults; the handle's open connections stay.
      curl_easy_reset(static_cast<CURL*>(h));
      return h;
    }
  }
  GlobalInit();
  return curl_easy_init();
}

void HttpClient::returnHandle(void* handle) {
  if (handle == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(handle);
      return;
    }
  }
  // Done outside the lock, since closing connections may take a while and would hold up other
  // requests.
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  // Gives the handle back on every way out of Do, after the result is built. A null handle is
  // passed along too, which returnHandle ignores.
  struct Held {
    HttpClient* client;
    void* handle;
    ~Held() { client->returnHandle(handle); }
  } held{this, takeHandle()};
  if (held.handle == nullptr) return SetupFailure(request);
  return Perform(static_cast<CURL*>(held.handle), request);
}

Result<HttpResponse> HttpDo(const HttpRequest& request) {
  // The client lives for this one call, so no connection is reused between calls.
  HttpClient client;
  return client.Do(request);
}

// A listed code gives "404 Not Found"; an unlisted one such as 299 gives "299 status code 299".
std::string HttpStatusText(long code) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return fmt::format("{} {}", code, phrase);
  }
  return fmt::format("{} status code {}", code, code);
}

}  // namespace vesk
