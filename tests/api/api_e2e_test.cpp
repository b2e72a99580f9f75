// The real binary, end to end over HTTPS and WebSocket: owner setup with the console's
// bootstrap token, login, refresh, password change, logout and the push channel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/fake_game_process.h"
#include "support/https_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace owner_e2e {

// A body that does not parse fails the test but does not stop it; the caller goes on with an empty
// value.
JSONValue JSON(const HttpAnswer& a) {
  auto v = ParseJSON(a.body);
  EXPECT_TRUE(v.has_value()) << a.body;
  return v ? *v : JSONValue();
}

// A missing key and a value that is not a string both give "", so a comparison with the expected
// text fails cleanly. The contains test must come first, because v[key] may only be read for a key
// that exists.
std::string Text(const JSONValue& v, const char* key) {
  return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : "";
}

// One account passes through setup, refresh, password change and logout, and after each step the
// old access token is tried again to show that it is dead. The second half repeats logout and
// password change with push channels open.
TEST(ApiEndToEndTest, OwnerSetupSessionsAndPushChannel) {
  TempDir home;
  // Chosen before the start and written to the config, so the client knows the port without
  // reading it from the output.
  const uint16_t port = static_cast<uint16_t>(UnusedLoopbackPort());
  home.Write("VESK/server/config.json",
             "{\n  \"listenAddress\": \"127.0.0.1:" + std::to_string(port) + "\"\n}");
  ASSERT_FALSE(ServerBinaryPath().empty()) << "VESK_BUILD_DIR is not set";
  ServerProcess server(home.path());

  // Gives the captured group, the 12 hex digits alone; the size check catches a line that never
  // came.
  std::string token = server.WaitForLine("owner bootstrap token: ([0-9A-F]{12})");
  ASSERT_EQ(token.size(), 12u) << server.Output();
  ASSERT_FALSE(server.WaitForLine("enter this token in vesk-client").empty());

  HttpsClient client(port);
  Result<HttpAnswer> health;
  // The token may be printed before the port accepts connections, so failed requests are retried:
  // 100 tries with 50 ms pauses, about 5 seconds plus the time of the requests.
  for (int i = 0; i < 100; ++i) {
    health = client.Do("GET", "/api/health");
    if (health) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(health.has_value()) << health.error().message() << server.Output();
  ASSERT_EQ(health->status, 200);
  EXPECT_EQ(health->Header("Content-Type"), "application/json");
  auto health_json = JSON(*health);
  EXPECT_EQ(Text(health_json, "name"), "vesk-server");
  EXPECT_EQ(Text(health_json, "listenAddress"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Text(health_json, "certificateFingerprint").size(), 64u);

  // Owner setup with the console's token in another letter case.
  std::string lower_token = token;
  for (char& c : lower_token) c = static_cast<char>(std::tolower(c));
  // The token also has a space on each side, so setup must ignore both letter case and surrounding
  // blanks.
  auto init = client.Do(
      "POST", "/api/setup/initialize",
      R"({"token":" )" + lower_token + R"( ","username":"Owner1","password":"FirstPass123"})");
  ASSERT_TRUE(init.has_value());
  ASSERT_EQ(init->status, 200) << init->body;
  EXPECT_EQ(init->body, "{\"initialized\":true}\n");

  // Logs in as "owner1" although setup used "Owner1": the lookup ignores case, while the account
  // keeps its first spelling, as the checks on "Owner1" below show.
  auto login = [&](const std::string& password) {
    auto r = client.Do("POST", "/api/auth/login",
                       R"({"username":"owner1","password":")" + password + "\"}");
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    return JSON(*r);
  };
  auto session = login("FirstPass123");
  std::string access = Text(session, "accessToken");
  std::string refresh = Text(session, "refreshToken");
  ASSERT_EQ(access.size(), 32u);

  auto me = client.Do("GET", "/api/auth/me", "", access);
  ASSERT_TRUE(me.has_value());
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(Text(JSON(*me)["user"], "username"), "Owner1");
  EXPECT_TRUE(me->body.starts_with(R"({"permissions":{)")) << me->body;

  // Only the refresh token is sent, without a bearer. The refresh replaces the access token, so
  // the old one gets 401 at once while the new one works.
  auto refreshed = client.Do("POST", "/api/auth/refresh", R"({"refreshToken":")" + refresh + "\"}");
  ASSERT_TRUE(refreshed.has_value());
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  std::string access2 = Text(JSON(*refreshed), "accessToken");
  EXPECT_EQ(client.Do("GET", "/api/auth/me", "", access)->status, 401);
  EXPECT_EQ(client.Do("GET", "/api/auth/me", "", access2)->status, 200);

  // The session that asks for the change is ended too, so access2 gets 401 and a new login is
  // needed.
  auto changed =
      client.Do("POST", "/api/auth/change-password",
                R"({"currentPassword":"FirstPass123","newPassword":"SecondPass456"})", access2);
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->status, 200) << changed->body;
  EXPECT_EQ(client.Do("GET", "/api/auth/me", "", access2)->status, 401);

  auto second = login("SecondPass456");
  std::string access3 = Text(second, "accessToken");
  // The session is named by its refresh token in the body, yet its access token stops working as
  // well.
  auto logout = client.Do("POST", "/api/auth/logout",
                          R"({"refreshToken":")" + Text(second, "refreshToken") + "\"}");
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->status, 200);
  EXPECT_EQ(client.Do("GET", "/api/auth/me", "", access3)->status, 401);

  // Two live sessions, each with a push connection.
  auto open_channel = [&](const std::string& bearer) {
    auto ticket = client.Do("POST", "/api/auth/ws-ticket", "", bearer);
    EXPECT_EQ(ticket->status, 200) << ticket->body;
    auto ws = WsClient::Connect(port, "/ws/events?ticket=" + Text(JSON(*ticket), "ticket"));
    EXPECT_TRUE(ws.has_value()) << ws.error().message();
    return std::move(*ws);
  };
  // Two logins of the same account give separate sessions, so one can be ended while the other
  // lives.
  auto keep = login("SecondPass456");
  auto drop = login("SecondPass456");
  // A handshake whose key is not the base64 form of 16 bytes is refused before the ticket is
  // spent: the same ticket then opens the channel.
  {
    auto ticket = client.Do("POST", "/api/auth/ws-ticket", "", Text(keep, "accessToken"));
    ASSERT_EQ(ticket->status, 200) << ticket->body;
    const std::string target = "/ws/events?ticket=" + Text(JSON(*ticket), "ticket");
    // Sent as a plain GET with handwritten upgrade headers, since the test needs a malformed key.
    auto bad = client.Do("GET", target, "", "",
                         {{"Connection", "Upgrade"},
                          {"Upgrade", "websocket"},
                          {"Sec-WebSocket-Version", "13"},
                          {"Sec-WebSocket-Key", "abc"}});
    ASSERT_TRUE(bad.has_value()) << bad.error().message();
    EXPECT_EQ(bad->status, 400) << bad->body;
    // The hello on this second attempt proves that the refused handshake left the ticket usable.
    auto ws = WsClient::Connect(port, target);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    auto hello = (*ws)->Read();
    ASSERT_TRUE(hello.has_value()) << hello.error().message();
  }
  auto keep_ws = open_channel(Text(keep, "accessToken"));
  auto drop_ws = open_channel(Text(drop, "accessToken"));
  // Both greetings are taken off here; otherwise the reads below would return a hello instead of
  // the revocation.
  for (auto* ws : {keep_ws.get(), drop_ws.get()}) {
    auto hello = ws->Read();
    ASSERT_TRUE(hello.has_value()) << hello.error().message();
    auto hello_json = ParseJSON(*hello);
    ASSERT_TRUE(hello_json.has_value());
    EXPECT_EQ(Text(*hello_json, "type"), "server.hello");
    EXPECT_EQ(Text(*hello_json, "username"), "Owner1");
  }

  // Logging one session out closes its channel only.
  ASSERT_EQ(client
                .Do("POST", "/api/auth/logout",
                    R"({"refreshToken":")" + Text(drop, "refreshToken") + "\"}")
                ->status,
            200);
  // A single read without skipping: the revocation must be the very next message after the hello.
  auto revoked = drop_ws->Read();
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(*revoked, "{\"reason\":\"session_revoked\",\"type\":\"auth.session_revoked\"}\n");
  EXPECT_TRUE(drop_ws->WaitClosed(Scaled(std::chrono::seconds(5))));

  // A password change revokes the other session and closes its channel too.
  ASSERT_EQ(client
                .Do("POST", "/api/auth/change-password",
                    R"({"currentPassword":"SecondPass456","newPassword":"ThirdPass789"})",
                    Text(keep, "accessToken"))
                ->status,
            200);
  // This is the first message on the channel since its hello, so it also proves that the other
  // session's logout sent nothing here.
  auto password_changed = keep_ws->Read();
  ASSERT_TRUE(password_changed.has_value()) << password_changed.error().message();
  EXPECT_EQ(*password_changed,
            "{\"reason\":\"password_changed\",\"type\":\"auth.session_revoked\"}\n");
  EXPECT_TRUE(keep_ws->WaitClosed(Scaled(std::chrono::seconds(5))));

  // SIGTERM must lead to an orderly exit: status 0 within 15 seconds.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(15)), 0) << server.Output();
}

}  // namespace owner_e2e
}  // namespace vesk::testing
