#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "http/router.h"
#include "http/server_fixture.h"
#include "support/https_client.h"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using vesk::testing::RunningServer;
using vesk::testing::WsClient;
using vesk::testing::WsEnd;

// A client of the echo route; null (the failure recorded) when it cannot connect.
std::unique_ptr<WsClient> Open(uint16_t port) {
  auto client = WsClient::Connect(port, "/ws");
  EXPECT_TRUE(client) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// The threads of this process.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The next message, or the failure's text.
std::string Next(WsClient& client) {
  auto m = client.Read();
  return m ? *m : "<" + m.error().message() + ">";
}

// Collects the server sides of upgraded connections and how their read loops ended.
struct Sessions {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WebSocket>> open;
  std::vector<std::string> ended;

  Handler EchoHandler() {
    return [this](Request& req) {
      Response r;
      if (req.path != "/ws") return Response::NotFound();
      r.headers = {{"X-Session", "yes"}};
      r.upgrade = [this](std::shared_ptr<WebSocket> ws) {
        {
          std::lock_guard l(mu);
          open.push_back(ws);
          cv.notify_all();
        }
        Result<std::string> msg;
        while ((msg = ws->ReadText())) (void)ws->SendText("echo:" + *msg, 1s);
        std::lock_guard l(mu);
        ended.push_back(msg.error().message());
        cv.notify_all();
      };
      return r;
    };
  }
  std::shared_ptr<WebSocket> WaitOpen(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return open.size() >= n; });
    return open.size() >= n ? open[n - 1] : nullptr;
  }
  std::string WaitEnded(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return ended.size() >= n; });
    return ended.size() >= n ? ended[n - 1] : "<not ended>";
  }
};

// The echo route's server and its sessions, and clients of it with the server side of each
// connection.
class WebSocketTest : public ::testing::Test {
 protected:
  struct Connection {
    std::unique_ptr<WsClient> client;
    std::shared_ptr<WebSocket> side;
  };

  // Starts the echo server with `opts` (its handler the echo route), after ending the one
  // started before, with fresh sessions.
  void StartEcho(ServerOptions opts = {}) {
    srv_.reset();
    sessions_ = std::make_unique<Sessions>();
    opened_ = 0;
    opts.handler = sessions_->EchoHandler();
    srv_ = std::make_unique<RunningServer>(std::move(opts));
  }
  // A new client of the echo route and the server side of its connection; either is null (the
  // failure recorded) when it does not come.
  Connection Connect() {
    Connection c{Open(srv_->port()), nullptr};
    if (c.client) {
      c.side = sessions_->WaitOpen(++opened_);
      EXPECT_TRUE(c.side) << "the server side of connection " << opened_ << " did not open";
    }
    return c;
  }

  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<RunningServer> srv_;
  size_t opened_ = 0;
};

TEST_F(WebSocketTest, EchoPushAndClientClose) {
  StartEcho();
  auto [client, server_side] = Connect();
  ASSERT_TRUE(client && server_side);
  ASSERT_TRUE(client->Write("hi"));
  EXPECT_EQ(Next(*client), "echo:hi");
  // Another thread writes while the reader loop waits.
  std::thread pusher([&] { EXPECT_TRUE(server_side->SendText("pushed", 1s)); });
  pusher.join();
  EXPECT_EQ(Next(*client), "pushed");

  ASSERT_TRUE(client->Close());
  EXPECT_EQ(sessions_->WaitEnded(1), "websocket: close 1000");
  // The connection is over for writers too.
  EXPECT_FALSE(server_side->SendText("late", 200ms));
}

TEST_F(WebSocketTest, ServerCloseEndsClientAndReader) {
  StartEcho();
  auto [client, server_side] = Connect();
  ASSERT_TRUE(client && server_side);
  server_side->Close();
  EXPECT_EQ(client->ReadUntilEnd(), WsEnd::kCloseFrame);
  EXPECT_NE(sessions_->WaitEnded(1), "<not ended>");
}

// The tests above rely on the client telling a quiet connection from an ended one, and on its
// waits ending at their limit.
TEST_F(WebSocketTest, ClientWaitsEndAtTheirLimitOnAQuietConnection) {
  StartEcho();
  struct Case {
    const char* name;
    std::function<bool(WsClient&)> quiet;  // true when the call reports a quiet connection
  };
  const Case cases[] = {
      {"read", [](WsClient& c) { return !c.Read(300ms); }},
      {"wait closed", [](WsClient& c) { return !c.WaitClosed(300ms); }},
      {"read until end", [](WsClient& c) { return c.ReadUntilEnd(300ms) == WsEnd::kTimedOut; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Open(srv_->port());
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.quiet(*client));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

TEST_F(WebSocketTest, AbortDropsTheConnectionWithoutACloseFrame) {
  StartEcho();
  auto [client, server_side] = Connect();
  ASSERT_TRUE(client && server_side);
  server_side->Abort();
  EXPECT_EQ(client->ReadUntilEnd(), WsEnd::kDropped) << "no close handshake";
  EXPECT_NE(sessions_->WaitEnded(1), "<not ended>");
  EXPECT_FALSE(server_side->SendText("late", std::chrono::seconds(1)));
  server_side->Abort();  // a second call is harmless
}

TEST_F(WebSocketTest, ShutdownDoesNotWaitForUpgradedConnections) {
  StartEcho();
  auto client = Connect().client;  // the server side is not held, so the server's end ends it
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv_->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Still usable until the server goes away.
  ASSERT_TRUE(client->Write("after"));
  EXPECT_EQ(Next(*client), "echo:after");
  srv_.reset();
  EXPECT_NE(client->ReadUntilEnd(), WsEnd::kTimedOut);
  EXPECT_NE(sessions_->WaitEnded(1), "<not ended>");
}

TEST_F(WebSocketTest, SlowClientGetsDeadlineErrorWithoutStallingOthers) {
  StartEcho();
  auto [slow, slow_side] = Connect();  // never reads
  ASSERT_TRUE(slow);
  auto [fast, fast_side] = Connect();
  ASSERT_TRUE(fast);
  ASSERT_TRUE(slow_side && fast_side);

  const std::string big(1 << 20, 'x');
  Status st;
  int sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while ((st = slow_side->SendText(big, 200ms)) && sent < 200) ++sent;
  ASSERT_FALSE(st) << "a client that never reads should not take 200 MiB";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A second writer on the broken connection fails at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow_side->SendText("x", 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);

  // The other client is served as before.
  EXPECT_TRUE(fast_side->SendText("still here", 1s));
  EXPECT_EQ(Next(*fast), "still here");
}

TEST_F(WebSocketTest, WritersTakeTurns) {
  StartEcho();
  auto [client, side] = Connect();
  ASSERT_TRUE(client && side);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(side->SendText(std::to_string(t) + ":" + std::string(1000, 'a' + t), 2s));
      }
    });
  }
  int received = 0;
  for (; received < kThreads * kEach; ++received) {
    std::string m = Next(*client);
    ASSERT_EQ(m.size(), 1002u);  // whole messages, never interleaved
    EXPECT_EQ(m[2], 'a' + (m[0] - '0'));
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(received, kThreads * kEach);
}

TEST_F(WebSocketTest, QueuedSendsReturnAtOnceAndKeepEachWritersOrder) {
  StartEcho();
  auto [client, side] = Connect();
  ASSERT_TRUE(client && side);
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        // One writer mixes waiting sends in: they queue behind its earlier messages.
        if (t == 0 && i % 2 == 1) {
          EXPECT_TRUE(side->SendText(text, 2s));
        } else {
          EXPECT_TRUE(side->Enqueue(std::make_shared<const std::string>(text), 2s));
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::string m = Next(*client);
    int t = m[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << m;
    EXPECT_EQ(m.substr(2), std::to_string(next[t])) << "out of order for writer " << t;
    ++next[t];
  }
  for (auto& w : writers) w.join();
}

TEST_F(WebSocketTest, QueueOverflowDropsTheConnection) {
  struct Case {
    const char* name;
    size_t max_messages;
    size_t max_bytes;
  };
  const Case cases[] = {
      {"by count", 8, size_t{1} << 30},
      {"by bytes", 100000, size_t{1} << 20},
  };
  const auto text = std::make_shared<const std::string>(256 * 1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.max_websocket_queue_messages = c.max_messages;
    opts.max_websocket_queue_bytes = c.max_bytes;
    StartEcho(std::move(opts));
    auto [client, side] = Connect();  // does not read until the end
    ASSERT_TRUE(client && side);

    Status st;
    int queued = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    while (queued < 2000) {
      const auto start = std::chrono::steady_clock::now();
      st = side->Enqueue(text, 30s);  // far beyond the test: only the bound can end this
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      if (!st) break;
      ++queued;
    }
    ASSERT_FALSE(st) << "the bound never stopped the queue";
    EXPECT_EQ(st.error().message(), "websocket: send queue full");
    EXPECT_LT(slowest, 100ms);
    auto late = side->Enqueue(text, 30s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "websocket: close sent");
    // Dropped without a close frame; the reader loop ends.
    EXPECT_EQ(client->ReadUntilEnd(), WsEnd::kDropped);
    EXPECT_NE(sessions_->WaitEnded(1), "<not ended>");
  }
}

TEST_F(WebSocketTest, SlowWriteDropsTheConnectionWithoutHoldingTheSender) {
  StartEcho();
  auto [stalled, side] = Connect();  // never reads
  ASSERT_TRUE(stalled && side);
  // 40 MiB: far more than the socket buffers take, well inside the queue's bound.
  const auto text = std::make_shared<const std::string>(1 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(side->Enqueue(text, 200ms)) << i;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // The I/O thread gives up on its own once one write outlasts the deadline.
  EXPECT_NE(sessions_->WaitEnded(1), "<not ended>");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(side->Enqueue(text, 200ms));
}

TEST_F(WebSocketTest, AbortAfterQueuedWritesWhatWasQueuedThenDrops) {
  StartEcho();
  auto [client, side] = Connect();
  ASSERT_TRUE(client);
  auto [idle, idle_side] = Connect();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(side && idle_side);

  for (const char* m : {"one", "two", "three"}) {
    ASSERT_TRUE(side->Enqueue(std::make_shared<const std::string>(m), 2s));
  }
  side->AbortAfterQueued();
  EXPECT_FALSE(side->Enqueue(std::make_shared<const std::string>("late"), 2s));
  EXPECT_EQ(Next(*client), "one");
  EXPECT_EQ(Next(*client), "two");
  EXPECT_EQ(Next(*client), "three");
  EXPECT_EQ(client->ReadUntilEnd(), WsEnd::kDropped);

  // With nothing queued, the connection is dropped at once.
  idle_side->AbortAfterQueued();
  idle_side->AbortAfterQueued();  // harmless
  EXPECT_EQ(idle->ReadUntilEnd(), WsEnd::kDropped);
}

}  // namespace
}  // namespace vesk::http

namespace vesk::http {
namespace {

using vesk::testing::Scaled;

// Connections read on the server's I/O threads (ReadAsync) hold no thread while they wait:
// clients that stop reading add none, and a client that reads gets every message.
TEST_F(WebSocketTest, StalledClientsHoldNoThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WebSocket>> open;
  ServerOptions opts;
  opts.handler = [&](Request&) {
    Response r;
    r.upgrade = [&](std::shared_ptr<WebSocket> ws) {
      ws->ReadAsync([](std::string) {}, [] {});
      std::lock_guard l(mu);
      open.push_back(std::move(ws));
      cv.notify_all();
    };
    return r;
  };
  RunningServer srv(std::move(opts));
  auto reading = Open(srv.port());
  ASSERT_TRUE(reading);
  const int before = ThreadCount();
  constexpr int kStalled = 100;
  std::vector<std::unique_ptr<WsClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(Open(srv.port()));
    ASSERT_TRUE(stalled.back());
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, Scaled(10s), [&] { return open.size() == kStalled + 1; }));
  }
  constexpr int kMessages = 20;
  const auto text = std::make_shared<const std::string>(16 * 1024, 'x');
  for (int i = 0; i < kMessages; ++i) {
    for (auto& ws : open) EXPECT_TRUE(ws->Enqueue(text, Scaled(5s)));
  }
  for (int i = 0; i < kMessages; ++i) {
    auto m = reading->Read();
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    EXPECT_EQ(m->size(), text->size());
  }
  // None is held for a connection: at most one more per lane of I/O threads (one per core),
  // started while an upgrade ran on it, which ends once idle.
  const int lanes = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  EXPECT_LE(ThreadCount(), before + lanes);
}

}  // namespace
}  // namespace vesk::http
