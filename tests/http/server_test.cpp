#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "http/router.h"
#include "http/server_fixture.h"
#include "support/fake_clock.h"
#include "support/https_client.h"
#include "support/wait_until.h"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using vesk::testing::HttpsClient;
using vesk::testing::RunningServer;
using vesk::testing::Scaled;
using vesk::testing::TlsClientOptions;

Response Text(std::string body, int status = 200) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A latch-like gate that handlers wait on.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ServerTest, RouterAnswersNotFoundForUnknownPathOrMethod) {
  Router router;
  router.Handle("GET", "/known", [](Request&) { return Text("known"); });
  ServerOptions opts;
  opts.handler = router.AsHandler();
  RunningServer srv(std::move(opts));

  auto client = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(client) << client.error().message();
  struct Case {
    std::string method, target;
    int want_status;
    std::string want_body;
  };
  const Case cases[] = {
      {"GET", "/known", 200, "known"},
      {"GET", "/known?x=1", 200, "known"},
      {"POST", "/known", 404, "404 page not found\n"},
      {"GET", "/x", 404, "404 page not found\n"},
      {"GET", "/known/", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto a = (*client)->Request(c.method, c.target);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, c.want_status);
    EXPECT_EQ(a->body, c.want_body);
    if (c.want_status == 404) {
      EXPECT_EQ(a->status_line, "HTTP/1.1 404 Not Found");
      EXPECT_EQ(a->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a->Header("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_FALSE(a->Header("Date").empty());
  }
}

TEST(ServerTest, ProtocolVersionsAndAlpn) {
  ServerOptions opts;
  RunningServer srv(std::move(opts));
  struct Case {
    const char* name;
    int min, max;
    bool want_ok;
    const char* want_version;
  };
  const Case cases[] = {
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, false, ""},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, false, ""},
      {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true, "TLSv1.2"},
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, true, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions o;
    o.min_version = c.min;
    o.max_version = c.max;
    auto client = HttpsClient::ConnectTcp(srv.port(), o);
    ASSERT_TRUE(client);
    Status hs = (*client)->Handshake();
    EXPECT_EQ(hs.has_value(), c.want_ok);
    if (c.want_ok) {
      EXPECT_EQ((*client)->Version(), c.want_version);
      auto a = (*client)->Request("GET", "/");
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 404);
    } else {
      // Refused by the server, not by the client's own settings.
      EXPECT_EQ((*client)->handshake_error(), "tlsv1 alert protocol version");
    }
  }

  TlsClientOptions both;
  both.alpn = {"h2", "http/1.1"};
  auto c1 = HttpsClient::Connect(srv.port(), both);
  ASSERT_TRUE(c1);
  EXPECT_EQ((*c1)->Alpn(), "http/1.1");
  TlsClientOptions h2_only;
  h2_only.alpn = {"h2"};
  auto c2 = HttpsClient::Connect(srv.port(), h2_only);
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)->Alpn(), "");
}

TEST(ServerTest, RequestFieldsReachTheHandler) {
  std::promise<Request> seen;
  std::string body;
  ServerOptions opts;
  opts.handler = [&](Request& req) {
    body = req.ReadWholeBody().value_or("<failed>");
    seen.set_value(req);
    return Text("ok");
  };
  RunningServer srv(std::move(opts));
  auto client = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(client);
  auto a = (*client)->Request("PUT", "/a%20b/c?x=1&y=two+words&y=3&z=%41", "the body",
                              {{"X-Custom", "v1"}, {"x-custom", "v2"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  Request req = seen.get_future().get();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/a%20b/c?x=1&y=two+words&y=3&z=%41");
  EXPECT_EQ(req.path, "/a b/c");
  EXPECT_EQ(req.raw_query, "x=1&y=two+words&y=3&z=%41");
  EXPECT_EQ(req.Query("y"), "two words");
  EXPECT_EQ(req.Query("z"), "A");
  EXPECT_TRUE(req.HasQuery("x"));
  EXPECT_FALSE(req.HasQuery("w"));
  EXPECT_EQ(req.Header("x-CUSTOM"), "v1");
  EXPECT_EQ(req.HeaderValues("X-Custom"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(req.Header("Host"), "localhost");
  EXPECT_EQ(body, "the body");
  EXPECT_EQ(req.version, 11);
  EXPECT_EQ(req.remote_ip, "127.0.0.1");
  EXPECT_EQ(req.remote_port, (*client)->local_port());
  EXPECT_EQ(req.RemoteAddr(), "127.0.0.1:" + std::to_string((*client)->local_port()));
  ASSERT_TRUE(req.ctx);
  EXPECT_TRUE(req.ctx->Done());  // cancelled once the handler returned
}

TEST(ServerTest, MalformedRequestsGetBadRequest) {
  ServerOptions opts;
  opts.handler = [](Request&) { return Text("ok"); };
  RunningServer srv(std::move(opts));
  const std::string cases[] = {
      "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "NOT A REQUEST\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw);
    auto client = HttpsClient::Connect(srv.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Write(raw));
    auto a = (*client)->ReadAnswer();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 400);
    EXPECT_TRUE((*client)->WaitClosed(2s));
  }
}

TEST(ServerTest, KeepAliveAndPipelining) {
  std::atomic<int> n{0};
  ServerOptions opts;
  opts.handler = [&](Request& req) { return Text(req.path + "#" + std::to_string(++n)); };
  RunningServer srv(std::move(opts));
  auto client = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(client);
  auto a1 = (*client)->Request("GET", "/one");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->body, "/one#1");
  EXPECT_EQ(a1->Header("Connection"), "");
  // Two requests in one write.
  ASSERT_TRUE((*client)->Write(
      "GET /two HTTP/1.1\r\nHost: x\r\n\r\nGET /three HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a2 = (*client)->ReadAnswer();
  auto a3 = (*client)->ReadAnswer();
  ASSERT_TRUE(a2 && a3);
  EXPECT_EQ(a2->body, "/two#2");
  EXPECT_EQ(a3->body, "/three#3");
  // A HEAD answer carries the length but no body, so the next answer follows directly.
  ASSERT_TRUE((*client)->Write(
      "HEAD /head HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = (*client)->ReadAnswer(/*head=*/true);
  auto after = (*client)->ReadAnswer();
  ASSERT_TRUE(head && after);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "7");  // "/head#4"
  EXPECT_EQ(after->body, "/after#5");
  // A client that asks for it gets the connection closed after the answer.
  auto a4 = (*client)->Request("GET", "/four", "", {{"Connection", "close"}});
  EXPECT_EQ(a4->body, "/four#6");
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->Header("Connection"), "close");
  EXPECT_TRUE((*client)->WaitClosed(2s));
}

// The first answer on a new TLS 1.3 connection follows the session tickets the server sent
// after the handshake. Held back by Nagle's algorithm until the client acknowledged them, it
// came about 40 ms late (the client's delayed acknowledgement), on every new connection.
TEST(ServerTest, FirstAnswerOnANewConnectionIsNotHeldBack) {
  ServerOptions opts;
  opts.handler = [](Request&) { return Text("ok"); };
  RunningServer srv(std::move(opts));
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    auto client = HttpsClient::Connect(srv.port());
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    auto answer = (*client)->Request("GET", "/first");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "ok");
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(fastest, 30ms);
}

TEST(ServerTest, ExpectContinueIsAnswered) {
  ServerOptions opts;
  opts.handler = [](Request& req) { return Text("got " + req.ReadWholeBody().value_or("?")); };
  RunningServer srv(std::move(opts));
  auto client = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Write(
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = (*client)->ReadAnswer();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE((*client)->Write("hello"));
  auto a = (*client)->ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "got hello");
}

TEST(ServerTest, BodyAndHeaderLimits) {
  ServerOptions opts;
  opts.max_body_bytes = 16;
  opts.max_header_bytes = 2048;
  opts.handler = [](Request& req) {
    auto body = req.ReadWholeBody();
    return Text(body ? "len " + std::to_string(body->size()) : body.error().message());
  };
  RunningServer srv(std::move(opts));
  {
    auto client = HttpsClient::Connect(srv.port());
    ASSERT_TRUE(client);
    auto ok = (*client)->Request("POST", "/", std::string(16, 'a'));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "len 16");
    auto big = (*client)->Request("POST", "/", std::string(17, 'a'));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
  }
  {
    auto client = HttpsClient::Connect(srv.port());
    ASSERT_TRUE(client);
    auto a = (*client)->Request("GET", "/", "", {{"X-Big", std::string(4096, 'b')}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 431);
  }
}

// A client may wait for the answer before it sends its body: an answer that does not rest on
// the body goes out at once, and so does the refusal of a body announced over the limit.
TEST(ServerTest, AnswersThatNeedNoBodyBytesDoNotWaitForThem) {
  ServerOptions opts;
  opts.max_body_bytes = 1024;
  opts.handler = [](Request& req) {
    if (req.path != "/read") return Text("ignored");
    auto body = req.ReadWholeBody();
    return Text(body ? "read" : body.error().message());
  };
  RunningServer srv(std::move(opts));
  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : {Case{"/ignore", 200}, Case{"/read", 413}}) {
    SCOPED_TRACE(c.path);
    TlsClientOptions o;
    o.timeout = 2s;  // far below the body limit the server would wait for
    auto client = HttpsClient::Connect(srv.port(), o);
    ASSERT_TRUE(client);
    // Longer than the server discards to keep a connection.
    ASSERT_TRUE((*client)->Write("POST " + c.path +
                                 " HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n"));
    auto a = (*client)->ReadAnswer();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE((*client)->WaitClosed(2s));
  }
}

// A client that has said all it will (end of stream, with or without TLS close_notify) in the
// middle of a chunked body: the answer that needs no body goes out at once and the connection
// ends, rather than the body's read waiting out its limit and holding the slot meanwhile.
TEST(ServerTest, ClientThatStopsSendingMidBodyIsAnsweredAtOnce) {
  ServerOptions opts;
  opts.handler = [](Request& req) { return req.path == "/" ? Response::NotFound() : Text("next"); };
  RunningServer srv(std::move(opts));
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;  // what arrives of the body
    bool close_notify;
  };
  const Case cases[] = {
      {"after a complete chunk, bare FIN", "1\r\na\r\n", false},
      {"after a complete chunk, close_notify", "1\r\na\r\n", true},
      {"inside a chunk header, bare FIN", "1\r\na\r\n1", false},
      {"inside a chunk header, close_notify", "1\r\na\r\n1", true},
      {"inside a chunk's data, bare FIN", "5\r\nab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = HttpsClient::Connect(srv.port());
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*client)->Write(head + c.body));
    ASSERT_TRUE((*client)->CloseWrite(c.close_notify));
    auto a = (*client)->ReadAnswer();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 404);
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE((*client)->WaitClosed(Scaled(1s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, Scaled(1s));
    // The slot is free: the next client is served at once.
    TlsClientOptions quick;
    quick.timeout = Scaled(1s);
    auto next = HttpsClient::Connect(srv.port(), quick);
    ASSERT_TRUE(next) << next.error().message();
    auto b = (*next)->Request("GET", "/next", "", {{"Connection", "close"}});
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->body, "next");
  }
}

TEST(ServerTest, HandlerFaultsGiveInternalServerError) {
  ServerOptions opts;
  opts.handler = [](Request& req) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    Response r;
    r.status = req.path == "/low" ? 42 : 1000;
    r.headers = {{"X-Bad", "a\r\nInjected: yes"}, {"Bad Name", "x"}};
    return r;
  };
  RunningServer srv(std::move(opts));
  for (const char* path : {"/throw", "/low", "/high"}) {
    SCOPED_TRACE(path);
    auto client = HttpsClient::Connect(srv.port());
    ASSERT_TRUE(client);
    auto a = (*client)->Request("GET", path);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->Header("Injected"), "");
  }
}

TEST(ServerTest, HeaderTimeoutCutsStalledClientsOnly) {
  ServerOptions opts;
  opts.header_timeout = 300ms;
  opts.handler = [](Request&) { return Text("ok"); };
  RunningServer srv(std::move(opts));

  // A client that sends half a header, and one that never starts its TLS handshake.
  auto stalled = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(stalled);
  ASSERT_TRUE((*stalled)->Write("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto silent = HttpsClient::ConnectTcp(srv.port());
  ASSERT_TRUE(silent);
  const auto start = std::chrono::steady_clock::now();

  // Meanwhile another client is served, and may stay idle longer than the limit.
  auto other = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(other);
  auto a1 = (*other)->Request("GET", "/");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->status, 200);

  EXPECT_TRUE((*stalled)->WaitClosed(3s));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE((*silent)->WaitClosed(3s));

  std::this_thread::sleep_for(400ms);  // idle past the header limit
  auto a2 = (*other)->Request("GET", "/");
  ASSERT_TRUE(a2) << a2.error().message();
  EXPECT_EQ(a2->status, 200);

  // The limit covers the headers of a further request too, counted from its first byte.
  ASSERT_TRUE((*other)->Write("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE((*other)->WaitClosed(3s));
}

TEST(ServerTest, ContextCancelledWhenClientGoesAway) {
  std::promise<bool> cancelled;
  std::latch entered(1);
  ServerOptions opts;
  opts.handler = [&](Request& req) {
    entered.count_down();
    cancelled.set_value(!req.ctx->SleepFor(5s));
    return Text("late");
  };
  RunningServer srv(std::move(opts));
  auto client = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();
  const auto start = std::chrono::steady_clock::now();
  client->reset();  // the client hangs up
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The hang-up watch lasts for the connection: every request on it runs with a live context,
// and the one running when the client goes away is cancelled.
TEST(ServerTest, EveryRequestOnAConnectionIsWatchedForTheHangUp) {
  std::promise<bool> cancelled;
  std::latch entered(1);
  ServerOptions opts;
  opts.handler = [&](Request& req) {
    if (req.path != "/wait") return Text(req.ctx->Done() ? "done" : "live");
    entered.count_down();
    cancelled.set_value(!req.ctx->SleepFor(5s));
    return Text("late");
  };
  RunningServer srv(std::move(opts));
  auto client = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    auto a = (*client)->Request("GET", "/");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->body, "live");
  }
  ASSERT_TRUE((*client)->Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();
  client->reset();  // the client hangs up
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, GracefulShutdownWaitsForRunningRequest) {
  Gate release;
  std::latch entered(1);
  ServerOptions opts;
  opts.handler = [&](Request& req) {
    if (req.path == "/slow") {
      entered.count_down();
      release.Wait();
    }
    return Text("finished " + req.path);
  };
  RunningServer srv(std::move(opts));
  auto busy = HttpsClient::Connect(srv.port());
  auto idle = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(busy && idle);
  ASSERT_TRUE((*idle)->Request("GET", "/idle"));  // now idle on a kept-alive connection
  ASSERT_TRUE((*busy)->Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();

  auto shutdown = std::async(std::launch::async, [&] { return srv.Shutdown(5s); });
  // The idle connection is closed at once, the running request is waited for.
  EXPECT_TRUE((*idle)->WaitClosed(2s));
  EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(HttpsClient::Connect(srv.port()));  // no longer accepting
  release.Open();
  auto a = (*busy)->ReadAnswer();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, "finished /slow");
  EXPECT_EQ(a->Header("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(3s), std::future_status::ready);
  Status st = shutdown.get();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(srv.serve_status());
}

TEST(ServerTest, ShutdownDeadlineReportsRunningRequests) {
  Gate release;
  std::latch entered(1);
  ServerOptions opts;
  opts.handler = [&](Request&) {
    entered.count_down();
    release.Wait();
    return Text("finished");
  };
  RunningServer srv(std::move(opts));
  auto busy = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE((*busy)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();
  const auto start = std::chrono::steady_clock::now();
  Status st = srv.Shutdown(200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kDeadlineExceeded));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The request still finishes.
  release.Open();
  auto a = (*busy)->ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "finished");
}

// A handler that waits on its request's context (a peer that does not answer, a large answer
// read piece by piece) hears a shutdown once its grace has passed on the server's clock, not at
// the deadline. A request that finishes within the grace is answered as usual, and one that
// begins later starts cancelled.
TEST(ServerTest, ShutdownCancelsRequestsStillRunningAfterTheGrace) {
  const auto grace = 1s;
  auto clock = std::make_shared<vesk::testing::FakeClock>();
  Gate release;
  std::latch entered(2);
  std::atomic<bool> waiting_ended{false};
  ServerOptions opts;
  opts.shutdown_grace = std::chrono::duration_cast<std::chrono::milliseconds>(grace);
  opts.clock = clock;
  opts.handler = [&](Request& req) {
    if (req.path == "/late") return Text(req.ctx->Done() ? "cancelled at start" : "live");
    entered.count_down();
    if (req.path == "/quick") {
      release.Wait();
      return Text(req.ctx->Done() ? "stopped" : "finished");
    }
    const bool slept = req.ctx->SleepFor(Scaled(60s));
    waiting_ended = true;
    return Text(slept ? "never heard the stop" : "stopped");
  };
  RunningServer srv(std::move(opts));
  auto waiting = HttpsClient::Connect(srv.port());
  auto quick = HttpsClient::Connect(srv.port());
  auto late = HttpsClient::Connect(srv.port());  // handshaken, its request sent after the grace
  ASSERT_TRUE(waiting && quick && late);
  ASSERT_TRUE((*waiting)->Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE((*quick)->Write("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();

  auto shutdown = std::async(std::launch::async, [&] { return srv.Shutdown(Scaled(30s)); });
  ASSERT_TRUE(vesk::testing::WaitUntil([&] { return !HttpsClient::Connect(srv.port()); },
                                       Scaled(5s), 10ms));
  release.Open();
  auto q = (*quick)->ReadAnswer();
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->body, "finished");
  // The grace has not passed on the server's clock, however long the above took.
  EXPECT_FALSE(waiting_ended.load());
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready);

  clock->Advance(grace);
  auto w = (*waiting)->ReadAnswer();
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->body, "stopped");

  auto l = (*late)->Request("GET", "/late");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->body, "cancelled at start");

  ASSERT_EQ(shutdown.wait_for(Scaled(5s)), std::future_status::ready);
  Status st = shutdown.get();
  EXPECT_TRUE(st) << st.error().message();
}

// With no grace, a shutdown cancels the running request as it begins.
TEST(ServerTest, ShutdownWithoutGraceCancelsRunningRequestAtOnce) {
  std::latch entered(1);
  ServerOptions opts;
  opts.shutdown_grace = 0ms;
  opts.handler = [&](Request& req) {
    entered.count_down();
    return Text(req.ctx->SleepFor(Scaled(60s)) ? "never heard the stop" : "stopped");
  };
  RunningServer srv(std::move(opts));
  auto busy = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE((*busy)->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.wait();
  const auto began = std::chrono::steady_clock::now();
  Status st = srv.Shutdown(Scaled(30s));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, Scaled(3s));
  auto a = (*busy)->ReadAnswer();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, "stopped");
}

// Handlers that block take threads of their own: with twice as many blocked as there are cores
// (more than the threads the server starts with), a further client is still served at once.
TEST(ServerTest, BlockedHandlersDoNotHoldUpOtherClients) {
  const int blocked = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  Gate release;
  std::latch entered(blocked);
  ServerOptions opts;
  opts.handler = [&](Request& req) {
    if (req.path == "/block") {
      entered.count_down();
      release.Wait();
    }
    return Text(req.path);
  };
  RunningServer srv(std::move(opts));
  std::vector<std::unique_ptr<HttpsClient>> busy;
  for (int i = 0; i < blocked; ++i) {
    auto c = HttpsClient::Connect(srv.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    busy.push_back(std::move(*c));
  }
  entered.wait();
  auto other = HttpsClient::Connect(srv.port());
  ASSERT_TRUE(other);
  auto a = (*other)->Request("GET", "/free");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, "/free");
  release.Open();
  for (auto& c : busy) {
    auto b = c->ReadAnswer();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->body, "/block");
  }
}

TEST(ServerTest, ManyConcurrentConnections) {
  ServerOptions opts;
  opts.handler = [](Request& req) { return Text(req.path); };
  RunningServer srv(std::move(opts));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      auto c = HttpsClient::Connect(srv.port());
      if (!c) return;
      auto a = (*c)->Request("GET", "/" + std::to_string(i), "", {{"Connection", "close"}});
      if (a && a->body == "/" + std::to_string(i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
}

TEST(ListenTest, ErrorsReadLikeThePlatform) {
  ServerOptions first_opts;
  first_opts.listen_address = "127.0.0.1:0";
  first_opts.tls = vesk::testing::TestTlsConfig();
  Server first(std::move(first_opts));
  ASSERT_TRUE(first.Listen());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());

  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ServerOptions opts;
    opts.listen_address = c.address;
    opts.tls = vesk::testing::TestTlsConfig();
    Server s(std::move(opts));
    Status st = s.Listen();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // Serve reports the same failure.
    Status served = s.Serve();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message(), c.want);
  }
  ASSERT_TRUE(first.Shutdown(std::chrono::steady_clock::now() + 1s));
}

TEST(ListenTest, ShutdownBeforeServeReturnsAtOnce) {
  ServerOptions opts;
  opts.listen_address = "127.0.0.1:0";
  opts.tls = vesk::testing::TestTlsConfig();
  Server s(std::move(opts));
  ASSERT_TRUE(s.Listen());
  ASSERT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 1s));
  EXPECT_TRUE(s.Serve());
}

TEST(ListenTest, ShutdownRacingTheStartIsNotAServingFailure) {
  // The entry serves on a thread of its own and may be told to shut down at once; whichever
  // comes first, serving ends without an error and no socket stays open.
  for (int i = 0; i < 200; ++i) {
    ServerOptions opts;
    opts.listen_address = "127.0.0.1:0";
    opts.tls = vesk::testing::TestTlsConfig();
    Server s(std::move(opts));
    Status served;
    std::thread serving([&] { served = s.Serve(); });
    if (i % 2 == 1) std::this_thread::yield();
    ASSERT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 1s));
    serving.join();
    ASSERT_TRUE(served) << served.error().message();
  }
}

// True when a TCP connection to `ip` (a numeric address of `family`) on `port` is accepted.
bool TcpConnects(int family, const char* ip, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenTest, UnspecifiedAddressesListenOnBothFamilies) {
  // Whether this machine has IPv6 loopback at all.
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loop6{};
  loop6.sin6_family = AF_INET6;
  loop6.sin6_addr = in6addr_loopback;
  const bool have_v6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loop6), sizeof loop6) == 0;
  if (probe >= 0) ::close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here";

  for (const char* address : {":0", "0.0.0.0:0", "[::]:0"}) {
    SCOPED_TRACE(address);
    ServerOptions opts;
    opts.listen_address = address;
    opts.tls = vesk::testing::TestTlsConfig();
    Server s(std::move(opts));
    ASSERT_TRUE(s.Listen());
    EXPECT_TRUE(TcpConnects(AF_INET, "127.0.0.1", s.port()));
    EXPECT_TRUE(TcpConnects(AF_INET6, "::1", s.port()));
    ASSERT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 1s));
  }

  // A taken port is reported with the address as written.
  ServerOptions first_opts;
  first_opts.listen_address = "0.0.0.0:0";
  first_opts.tls = vesk::testing::TestTlsConfig();
  Server first(std::move(first_opts));
  ASSERT_TRUE(first.Listen());
  const std::string taken = "0.0.0.0:" + std::to_string(first.port());
  ServerOptions second_opts;
  second_opts.listen_address = taken;
  second_opts.tls = vesk::testing::TestTlsConfig();
  Server second(std::move(second_opts));
  Status st = second.Listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + taken + ": bind: address already in use");
  ASSERT_TRUE(first.Shutdown(std::chrono::steady_clock::now() + 1s));
}

}  // namespace
}  // namespace vesk::http
