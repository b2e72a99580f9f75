// The push channel over a real HTTPS server on 127.0.0.1: tickets, the greeting, the
// permission rule, revocation and a client that stops reading.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/api_fixture.h"
#include "api/response.h"
#include "base/time.h"
#include "http/server.h"
#include "support/fake_clock.h"
#include "support/https_client.h"
#include "support/time_scale.h"
#include "tlsutil/certificate.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

class WsEventsTest : public ApiFixture {
 protected:
  void Serve(db::StoreOptions store_options = {}, TestServerOptions server_options = {}) {
    Start(true, std::move(store_options), server_options);
    auto identity = tlsutil::EnsureServerCertificate(dir_.Sub("cert.pem"), dir_.Sub("key.pem"));
    ASSERT_TRUE(identity.has_value()) << identity.error().message();
    http::ServerOptions options;
    options.listen_address = "127.0.0.1:0";
    options.tls = identity->tls;
    // Beside the route table, one route of the test's own that publishes, as the handlers of
    // an action do through RecordAudit (without the audit row: the disk's commit time is not
    // what the tests measure).
    options.handler = [this](http::Request& req) {
      if (req.path != "/test/publish") return handler_(req);
      server_->context().Publish("audit.created",
                                 R"({"event":{"action":"server.save"},"type":"audit.created"})");
      return api::JSONResponse(200, "{}");
    };
    https_ = std::make_unique<http::Server>(std::move(options));
    ASSERT_TRUE(https_->Listen().has_value());
    serving_ = std::thread([this] { (void)https_->Serve(); });
  }

  void TearDown() override {
    if (https_) {
      (void)https_->Shutdown(std::chrono::steady_clock::now() + 2s);
      if (serving_.joinable()) serving_.join();
      https_.reset();
    }
    ApiFixture::TearDown();
  }

  std::string Ticket(const std::string& access) {
    auto resp = Call("POST", "/api/auth/ws-ticket", "", access);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return Parse(resp)["ticket"];
  }

  std::unique_ptr<WsClient> Open(const std::string& access) {
    auto ws = WsClient::Connect(https_->port(), "/ws/events?ticket=" + Ticket(access));
    EXPECT_TRUE(ws.has_value()) << ws.error().message();
    if (!ws) return nullptr;
    auto hello = (*ws)->Read();
    EXPECT_TRUE(hello.has_value());
    return std::move(*ws);
  }

  // Registrations appear after the greeting; wait until the broker holds `n`.
  void WaitForRegistrations(size_t n, std::chrono::milliseconds within = 2s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (broker_->Size() != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(broker_->Size(), n);
  }

  std::unique_ptr<http::Server> https_;
  std::thread serving_;
};

TEST_F(WsEventsTest, TicketRefusals) {
  Serve();
  HttpsClient client(https_->port());
  struct Case {
    std::string target;
    const char* code;
  };
  const Case cases[] = {
      {"/ws/events", "ws_ticket_required"},
      {"/ws/events?ticket=%20%20", "ws_ticket_required"},
      {"/ws/events?ticket=0123456789abcdef0123456789abcdef", "ws_ticket_invalid"},
  };
  for (const auto& c : cases) {
    auto resp = client.Do("GET", c.target);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 401) << c.target;
    EXPECT_NE(resp->body.find(c.code), std::string::npos) << resp->body;
  }

  // A ticket works once, also when its first use was no WebSocket handshake.
  const std::string access = AccessToken("viewer");
  const std::string spent = Ticket(access);
  // (On a connection of its own: the server does not serve that connection further.)
  auto plain = HttpsClient(https_->port()).Do("GET", "/ws/events?ticket=" + spent);
  ASSERT_TRUE(plain.has_value());
  EXPECT_GE(plain->status, 400);
  EXPECT_EQ(plain->body.find("ws_ticket"), std::string::npos) << plain->body;
  auto reuse = client.Do("GET", "/ws/events?ticket=" + spent);
  ASSERT_TRUE(reuse.has_value());
  EXPECT_EQ(reuse->status, 401);
  EXPECT_NE(reuse->body.find("ws_ticket_invalid"), std::string::npos) << reuse->body;

  const std::string once = Ticket(access);
  ASSERT_TRUE(WsClient::Connect(https_->port(), "/ws/events?ticket=" + once));
  EXPECT_FALSE(WsClient::Connect(https_->port(), "/ws/events?ticket=" + once));
  auto third = client.Do("GET", "/ws/events?ticket=" + once);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->body.find("ws_ticket_invalid"), std::string::npos) << third->body;
}

TEST_F(WsEventsTest, ExpiredTicketIsRefused) {
  auto clock = std::make_shared<FakeClock>(Now());
  db::StoreOptions options;
  options.clock = clock;
  Serve(options);
  const std::string ticket = Ticket(AccessToken("viewer"));
  clock->Advance(121s);
  HttpsClient client(https_->port());
  auto resp = client.Do("GET", "/ws/events?ticket=" + ticket);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 401);
  EXPECT_NE(resp->body.find("ws_ticket_invalid"), std::string::npos) << resp->body;
}

TEST_F(WsEventsTest, GreetingTimeIsTheServerClockToTheWholeSecond) {
  auto start = ParseRFC3339("2026-03-04T05:06:07.891Z");
  ASSERT_TRUE(start.has_value());
  auto clock = std::make_shared<FakeClock>(*start);
  db::StoreOptions options;
  options.clock = clock;
  Serve(options);
  const std::string ticket = Ticket(AccessToken("viewer"));
  clock->Advance(61s);
  auto ws = WsClient::Connect(https_->port(), "/ws/events?ticket=" + ticket);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  auto hello = (*ws)->Read();
  ASSERT_TRUE(hello.has_value());
  auto json = ParseJSON(*hello);
  ASSERT_TRUE(json.has_value()) << *hello;
  EXPECT_EQ((*json)["timestamp"], "2026-03-04T05:07:08Z");
}

TEST_F(WsEventsTest, GreetingThenOnlyPermittedMessages) {
  Serve();
  auto owner_session = Login("owner");
  auto ws = WsClient::Connect(https_->port(),
                              "/ws/events?ticket=" + Ticket(owner_session["accessToken"]));
  ASSERT_TRUE(ws.has_value());
  auto hello = (*ws)->Read();
  ASSERT_TRUE(hello.has_value());
  auto hello_json = ParseJSON(*hello);
  ASSERT_TRUE(hello_json.has_value());
  EXPECT_EQ((*hello_json)["type"], "server.hello");
  EXPECT_EQ((*hello_json)["message"], "vesk-server websocket connected");
  EXPECT_EQ((*hello_json)["username"], "owner");
  EXPECT_EQ((*hello_json)["sessionId"].get<std::string>().size(), 32u);
  EXPECT_EQ((*hello_json)["timestamp"].get<std::string>().size(), 20u);
  EXPECT_EQ(hello->back(), '\n');
  // A map-built message: keys in byte order.
  EXPECT_TRUE(hello->starts_with(R"({"message":"vesk-server websocket connected","sessionId":")"))
      << *hello;
  EXPECT_TRUE(hello->ends_with(R"(","type":"server.hello","username":"owner"})"
                               "\n"))
      << *hello;
  auto owner_ws = std::move(*ws);
  auto viewer_ws = Open(AccessToken("viewer"));
  ASSERT_TRUE(viewer_ws);
  WaitForRegistrations(2);

  // What the client sends changes nothing.
  ASSERT_TRUE(viewer_ws->Write("{\"type\":\"please\"}").has_value());

  broker_->Broadcast(R"({"content":"x","logId":"l","nextCursor":"1","type":"logs.tail_chunk"})");
  broker_->Broadcast(
      R"({"player":{"playerId":"p","latestPlatformId":"steam_9"},"type":"players.history_updated"})");
  auto owner_first = owner_ws->Read();
  ASSERT_TRUE(owner_first.has_value());
  EXPECT_NE(owner_first->find("logs.tail_chunk"), std::string::npos);
  auto owner_second = owner_ws->Read();
  ASSERT_TRUE(owner_second.has_value());
  EXPECT_NE(owner_second->find("steam_9"), std::string::npos);
  // The viewer holds neither "logs.view" nor "players.view_sensitive".
  auto viewer_first = viewer_ws->Read();
  ASSERT_TRUE(viewer_first.has_value());
  EXPECT_EQ(*viewer_first,
            "{\"player\":{\"playerId\":\"p\"},\"type\":\"players.history_updated\"}\n");
}

TEST_F(WsEventsTest, RevocationClosesOnlyThatSessionsConnections) {
  Serve();
  auto revoked = Login("viewer");
  auto kept_ws = Open(AccessToken("viewer"));
  auto revoked_ws = Open(revoked["accessToken"]);
  auto revoked_ws2 = Open(revoked["accessToken"]);
  ASSERT_TRUE(kept_ws && revoked_ws && revoked_ws2);
  WaitForRegistrations(3);

  // A refresh keeps the session and its connections.
  auto refreshed =
      Call("POST", "/api/auth/refresh",
           R"({"refreshToken":")" + revoked["refreshToken"].get<std::string>() + "\"}");
  ASSERT_EQ(refreshed.status, 200);
  auto logout =
      Call("POST", "/api/auth/logout",
           R"({"refreshToken":")" + Parse(refreshed)["refreshToken"].get<std::string>() + "\"}");
  ASSERT_EQ(logout.status, 200);
  for (auto* ws : {revoked_ws.get(), revoked_ws2.get()}) {
    auto last = ws->Read();
    ASSERT_TRUE(last.has_value()) << last.error().message();
    EXPECT_EQ(*last, "{\"reason\":\"session_revoked\",\"type\":\"auth.session_revoked\"}\n");
    EXPECT_TRUE(ws->WaitClosed(2s));
  }
  WaitForRegistrations(1);
  broker_->Broadcast(R"({"type":"server.pending_changes_changed","pendingChanges":[]})");
  auto still = kept_ws->Read();
  ASSERT_TRUE(still.has_value());
  EXPECT_NE(still->find("pending_changes"), std::string::npos);
}

TEST_F(WsEventsTest, ClientThatStopsReadingDoesNotStallBroadcasts) {
  TestServerOptions server_options;
  // The deadline is one write's: the reading client must take a whole 256 KiB message within
  // it, also when its thread is starved on a loaded machine, as in an instrumented build where
  // one message alone costs tens of milliseconds. It only bounds how long the stalled client
  // holds out.
  server_options.api.ws_send_deadline = Scaled(1s);
  Serve({}, server_options);
  auto stalled = Open(AccessToken("owner"));
  auto reading = Open(AccessToken("owner"));
  ASSERT_TRUE(stalled && reading);
  WaitForRegistrations(2);

  constexpr int kMessages = 200;  // 50 MiB: far more than the socket buffers hold
  std::atomic<int> received = 0;
  std::thread reader([&] {
    while (received < kMessages && reading->Read(Scaled(5s))) ++received;
  });
  const std::string payload(256 * 1024, 'x');
  const std::string message = R"({"line":")" + payload + R"(","type":"console.output"})";
  auto slowest = 0ms;
  for (int i = 0; i < kMessages; ++i) {
    auto start = std::chrono::steady_clock::now();
    broker_->Broadcast(message);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
  }
  // One broadcast waits at most one deadline for the stalled client, which is then dropped.
  EXPECT_LT(slowest, Scaled(2s));
  WaitForRegistrations(1, Scaled(3s));  // the deadline and room to notice the drop
  reader.join();
  EXPECT_EQ(received, kMessages);
}

TEST_F(WsEventsTest, PublishingRequestIsNotHeldUpByAClientThatStopsReading) {
  TestServerOptions server_options;
  server_options.api.ws_send_deadline = Scaled(3s);
  Serve({}, server_options);
  const std::string owner = AccessToken("owner");
  auto stalled = Open(owner);
  auto reading = Open(owner);
  ASSERT_TRUE(stalled && reading);
  WaitForRegistrations(2);

  // 32 MiB, more than the stalled client's socket buffers hold: once the reading client has
  // it all, the stalled connection is stuck in a write, short of its deadline.
  constexpr int kFill = 128;
  std::atomic<int> received = 0;
  std::string last;
  std::jthread reader([&] {  // joined at the end of the test, whatever fails
    for (int i = 0; i <= kFill; ++i) {
      auto m = reading->Read(Scaled(10s));
      if (!m) return;
      if (i == kFill) last = std::move(*m);
      ++received;
    }
  });
  const std::string message =
      R"({"line":")" + std::string(256 * 1024, 'x') + R"(","type":"console.output"})";
  for (int i = 0; i < kFill; ++i) broker_->Broadcast(message);
  const auto fill_until = std::chrono::steady_clock::now() + Scaled(20s);
  while (received < kFill && std::chrono::steady_clock::now() < fill_until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(received, kFill);

  HttpsClient client(https_->port());
  ASSERT_TRUE(client.Do("GET", "/api/health").has_value());  // the TLS handshake, not timed
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Do("POST", "/test/publish", "", owner);
  const auto took = std::chrono::steady_clock::now() - start;
  reader.join();
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_LT(took, Scaled(100ms));

  // The other client got everything, the audit entry last.
  ASSERT_EQ(received, kFill + 1);
  EXPECT_NE(last.find(R"("type":"audit.created")"), std::string::npos) << last;
  // The stalled client is dropped once its write outlasts the deadline.
  WaitForRegistrations(1, Scaled(10s));
}

}  // namespace
}  // namespace vesk::testing
