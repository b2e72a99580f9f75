// base's HTTP client against a canned peer on 127.0.0.1: what it hands back of an answer, and
// how a transfer that goes wrong is described for the callers to word.
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace vesk {
namespace {

// Answers every connection with `answer` (read the request head first), then, when `hold`,
// keeps the connection open until the peer goes away. `on_request` runs once a head arrived.
class CannedPeer {
 public:
  explicit CannedPeer(std::string answer, bool hold = false,
                      std::function<void()> on_request = nullptr)
      : answer_(std::move(answer)), hold_(hold), on_request_(std::move(on_request)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one at bind; getsockname then reads it
    // back for `URL`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so a client that connects at once waits in the
    // backlog until `serve` accepts it.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  // The order matters: `stop_` is set, then the shutdown wakes a blocked accept4, which fails and
  // ends `serve`. The descriptor is closed after the join, so its number can't be reused under the
  // running thread. With `hold_`, the join also waits until the client has closed its connection.
  ~CannedPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A head may come in several reads, so they are gathered until the blank line that ends it.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (on_request_) on_request_();
      (void)!::write(c, answer_.data(), answer_.size());
      // Connections are served one at a time, so while one is held a further client sits in the
      // backlog, connected but unanswered.
      if (hold_) {
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    }
  }

  const std::string answer_;
  const bool hold_;
  const std::function<void()> on_request_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

TEST(HttpClientTest, StatusReasonHeadersAndBody) {
  CannedPeer peer("HTTP/1.1 404 Nope\r\nX-RateLimit-Bucket: abc\r\nContent-Length: 4\r\n\r\ngone");
  HttpClient client(2);
  for (int i = 0; i < 2; ++i) {  // the second request runs on a kept handle
    auto r = client.Do(HttpRequest{.url = peer.URL("/x")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->reason, "Nope");
    // Sent as `X-RateLimit-Bucket` and asked for in lower case: the lookup ignores case, and a
    // missing header gives an empty string.
    EXPECT_EQ(r->Header("x-ratelimit-bucket"), "abc");
    EXPECT_EQ(r->Header("missing"), "");
    EXPECT_EQ(r->body, "gone");
  }
}

TEST(HttpClientTest, FailuresAreDescribedForTheCaller) {
  using K = HttpFailure::Kind;
  // Gives a default HttpFailure when there is none to take, so a wrong result shows up as failed
  // expectations and not as a null dereference.
  auto failure = [](const Result<HttpResponse>& r) {
    EXPECT_FALSE(r);
    const HttpFailure* f = r ? nullptr : r.error().As<HttpFailure>();
    EXPECT_NE(f, nullptr);
    return f != nullptr ? *f : HttpFailure{};
  };

  CannedPeer big("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  HttpFailure f = failure(HttpDo(HttpRequest{.url = big.URL("/"), .max_body_bytes = 5}));
  EXPECT_EQ(f.kind, K::kTooLarge);
  EXPECT_EQ(f.detail, "answer body exceeds 5 bytes");
  EXPECT_EQ(f.head_status, 200);

  // Nothing is written before the close, which must be told apart from a body that breaks off:
  // below, 5 of 10 promised bytes arrive.
  CannedPeer empty("");
  auto r = HttpDo(HttpRequest{.method = "POST", .url = empty.URL("/save")});
  EXPECT_EQ(failure(r).kind, K::kEmptyReply);
  EXPECT_TRUE(r.error().message().starts_with("Post \"" + empty.URL("/save") + "\": "))
      << r.error().message();

  CannedPeer truncated("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
  f = failure(HttpDo(HttpRequest{.url = truncated.URL("/")}));
  EXPECT_EQ(f.kind, K::kPartialBody);
  EXPECT_EQ(f.head_status, 200) << "the head had arrived";

  CannedPeer silent("", /*hold=*/true);
  f = failure(
      HttpDo(HttpRequest{.url = silent.URL("/"), .timeout = std::chrono::milliseconds(100)}));
  EXPECT_EQ(f.kind, K::kTimedOut);
  EXPECT_FALSE(f.context_deadline_first);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  f = failure(
      HttpDo(HttpRequest{.url = silent.URL("/"), .timeout = std::chrono::seconds(30), .ctx = ctx}));
  // Either report passes as long as the context is the cause: its 100 ms run out long before the
  // request's own 30 s, so a plain timeout would be wrong.
  EXPECT_TRUE(f.kind == K::kCanceled || (f.kind == K::kTimedOut && f.context_deadline_first))
      << static_cast<int>(f.kind);
  cancel();

  // A cancelled context ends a transfer that has no limit of its own.
  auto [cancelled, cancel_now] = Context::WithCancel(Context::Background());
  // The peer cancels from its own thread once the request head has been read, so the transfer is
  // under way when the stop comes.
  CannedPeer cancelling("", /*hold=*/true, cancel_now);
  f = failure(HttpDo(HttpRequest{.url = cancelling.URL("/"), .ctx = cancelled}));
  EXPECT_EQ(f.kind, K::kCanceled);
  EXPECT_EQ(f.detail, "context canceled");
}

TEST(HttpClientTest, Texts) {
  EXPECT_EQ(HttpErrorText("GET", "http://a/b", "EOF"), "Get \"http://a/b\": EOF");
  EXPECT_EQ(HttpErrorText("delete", "http://a", "x"), "Delete \"http://a\": x");
  EXPECT_EQ(HttpStatusText(404), "404 Not Found");
  EXPECT_EQ(HttpStatusText(599), "599 status code 599");
}

}  // namespace
}  // namespace vesk
