// The one outbound HTTP(S) client: libcurl easy handles with the house's transport rules in one
// place (http and https only, the peer's certificate and name checked, TLS 1.2 or newer, never
// a proxy for a loopback host, no "Expect: 100-continue" wait), a time limit bounded by the
// caller's context, cancellation through the context, and the answer's status line, headers
// and body. Transport failures carry an HttpFailure payload, so that each caller words them
// the way its readers expect.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vesk {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra header lines ("Name: value"); "Name:" removes a header libcurl would add itself.
  std::vector<std::string> headers;
  // The body, sent as given. POST, PUT and PATCH without one send an empty body.
  const std::string* body = nullptr;
  std::string user_agent;
  // Basic authentication when `basic_user` is set; never written anywhere but the request.
  std::string basic_user;
  std::string basic_password;
  // Trust anchors (PEM) used instead of the system's store; empty: the system's.
  std::string ca_pem;
  // Redirects: followed (http and https only, at most `max_redirects`) or handed back in
  // HttpResponse::redirect_url.
  bool follow_redirects = false;
  long max_redirects = 10;
  // Never through a proxy (a loopback host never is, whatever this says).
  bool no_proxy = false;
  // The whole request, or what is left of the context's deadline when that comes first;
  // zero: no limit of its own.
  std::chrono::nanoseconds timeout{0};
  // Zero: libcurl's defaults.
  std::chrono::milliseconds connect_timeout{0};
  long low_speed_limit = 0;  // bytes per second, over `low_speed_time`
  std::chrono::seconds low_speed_time{0};
  // A context that is done ends the transfer at once (HttpFailure::kCanceled).
  ContextPtr ctx;
  // The longest body kept in the response; a larger one fails the request (kTooLarge).
  size_t max_body_bytes = 8u << 20;
  // When set, the body is handed here piece by piece (with the answer's status) instead of
  // kept; answering false ends the transfer (kBodyRefused).
  std::function<bool(long status, std::string_view data)> on_body;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;                                          // unless on_body took it
  std::string redirect_url;  // where a 3xx points when redirects are not followed

  // The first value of the header `name` (lower case), "" when there is none.
  std::string Header(std::string_view name) const;
};

// Why a request got no complete answer, for the caller to word.
struct HttpFailure {
  enum class Kind {
    kSetup,        // no transfer could be made
    kBodyRefused,  // on_body answered false
    kTooLarge,     // the body passed max_body_bytes
    kCanceled,     // the context was done
    kTimedOut,     // the time limit (or a low-speed limit) passed
    kConnect,      // the connection failed (os_errno tells why, when known)
    kResolve,      // the host name did not resolve
    kEmptyReply,   // the peer closed without a byte of answer
    kPartialBody,  // the body ended before its announced length
    kReceive,      // reading from the connection failed
    kTlsVerify,    // the peer's certificate was not accepted
    kOther,
  };
  Kind kind = Kind::kOther;
  // kTimedOut: the context's deadline, not the request's own limit, was the nearer one.
  bool context_deadline_first = false;
  // The answer's status when its head had arrived before the failure, else 0.
  long head_status = 0;
  int os_errno = 0;
  // libcurl's own text: its error buffer, else the text of its code.
  std::string detail;
};

// Go's url.Error form, `Get "https://...": <cause>`: the method with only its first letter in
// upper case, the address quoted.
std::string HttpErrorText(std::string_view method, std::string_view url, std::string_view cause);

// "404 Not Found": the code and its standard reason phrase ("<code> status code <code>" for
// a code without one).
std::string HttpStatusText(long code);

class HttpClient {
 public:
  // Keeps up to `max_idle_handles` transfer handles between requests, so that their
  // connections are reused; 0: every request opens its own.
  explicit HttpClient(size_t max_idle_handles = 0);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and answers whatever status came back. A transport failure's text is
  // HttpErrorText(method, url, detail) and it carries an HttpFailure payload.
  Result<HttpResponse> Do(const HttpRequest& request);

 private:
  void* takeHandle();
  void returnHandle(void* handle);

  const size_t max_idle_;
  std::mutex mu_;
  std::vector<void*> idle_;  // guarded by mu_; CURL* easy handles
};

// One request on a transfer handle of its own.
Result<HttpResponse> HttpDo(const HttpRequest& request);

}  // namespace vesk
