// Client of the game's HTTP API against the fake game server (a real process on 127.0.0.1).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/json.h"
#include "games/palworld/rest.h"
#include "games/palworld/settings_values.h"
#include "support/fake_game_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace vesk::palworld {
namespace {

using std::chrono::milliseconds;
using testing::FakeGameOptions;
using testing::FakeGameProcess;
using testing::TempDir;

// Goes to the fake as its expected password and is also the default of Client(), so requests are
// accepted unless a test passes another one. kBasicAuth below encodes this same text, so the two
// must change together.
constexpr char kRESTPassword[] = "rest secret";
// base64("admin:rest secret")
constexpr char kBasicAuth[] = "Basic YWRtaW46cmVzdCBzZWNyZXQ=";

// Takes any type with a WriteJSON(JSONWriter&) member. The tests compare the resulting text
// exactly, so they pin the order of members and which ones are left out, not only the values.
std::string ToJSON(const auto& v) {
  JSONWriter w;
  v.WriteJSON(w);
  return w.Take();
}

// Shared steps of the tests that talk to a running fake: start it with flags that choose its
// behaviour, make client calls against its port, then read back from the request log what was
// really sent. gtest builds a new fixture for each test, so a log never carries over between
// tests, but fakes started in one test share the same log path.
class RestTest : public ::testing::Test {
 protected:
  // Adds the password, log and RCON flags after the caller's own. A failed start is recorded with
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. The
  // result is then null, so callers must check it with ASSERT_TRUE before using it. The process
  // belongs to the returned pointer.
  std::unique_ptr<FakeGameProcess> StartFake(std::vector<std::string> args = {}) {
    args.push_back(std::string("--fake-password=") + kRESTPassword);
    args.push_back("--fake-request-log=" + request_log());
    args.push_back("--fake-rcon=0");
    auto started = FakeGameProcess::Start(FakeGameOptions{.args = std::move(args)});
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }
  std::string request_log() const { return dir_.path() + "/requests.log"; }
  // Every request the fake saw, as parsed JSON lines.
  std::vector<JSONValue> Requests() const {
    std::vector<JSONValue> out;
    // A log that cannot be opened yields no lines, so it reads as an empty list, the same as a
    // fake that was sent nothing.
    std::ifstream in(request_log());
    for (std::string line; std::getline(in, line);) {
      out.push_back(JSONValue::parse(line));
    }
    return out;
  }
  // Sets no time limit of its own. Tests that need a particular limit construct RESTClient
  // directly and pass it as the third argument.
  static RESTClient Client(const FakeGameProcess& fake, std::string password = kRESTPassword) {
    return RESTClient::ForLocalPort(fake.rest_port(), std::move(password));
  }

  TempDir dir_;
  ContextPtr ctx_ = Context::Background();
};

TEST(RestSettings, ReadinessDecidesTheClient) {
  // Port, password and auth flag are filled in from the start, so RESTAPIEnabled alone decides
  // between the error here and the working client further down.
  ManagedSettingsValues v;
  v.RESTAPIEnabled = false;
  v.RESTAPIPort = 8212;
  v.AdminPassword = "pw";
  v.BUseAuth = true;
  auto client = RESTClientFromSettings(v);
  ASSERT_FALSE(client);
  // The kind is what callers branch on; the message is that kind's text followed by the reason the
  // settings are not ready.
  EXPECT_TRUE(IsError(client.error(), kRestUnavailable));
  EXPECT_EQ(client.error().message(),
            "palworld rest api unavailable: The managed settings file still has REST API access "
            "disabled.");

  v.RESTAPIEnabled = true;
  client = RESTClientFromSettings(v);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->base_url(), "http://127.0.0.1:8212");
  EXPECT_EQ(client->admin_password(), "pw");
}

TEST(RestClientShape, BaseAddressIsTrimmedOfSlashes) {
  // Outer spaces and the whole run of trailing slashes go, so that a path starting with "/" can be
  // appended without doubling it. The password is kept byte for byte, since spaces may belong to
  // it.
  EXPECT_EQ(RESTClient("  http://127.0.0.1:8212///  ", "pw").base_url(), "http://127.0.0.1:8212");
  EXPECT_EQ(RESTClient(" pw ", " pw ").admin_password(), " pw ");
  // Here the slash is followed by a space: trimming slashes before whitespace would leave it in
  // place. The leading tab counts as whitespace too.
  RESTClient built = NewRESTClient("\thttp://127.0.0.1:1/ ", " pw");
  EXPECT_EQ(built.base_url(), "http://127.0.0.1:1");
  EXPECT_EQ(built.admin_password(), " pw");
}

TEST(RestClientShape, JSONForms) {
  // The empty ip is left out of the JSON, while location_y is written although it is 0: a number
  // is dropped for being unset, not for being zero.
  LivePlayer p{.name = "Bob",
               .player_id = "0000BEEF",
               .user_id = "steam_2",
               .ip = "",
               .ping = 40.5,
               .level = 3,
               .location_x = -1,
               .location_y = 0,
               .is_online = true};
  EXPECT_EQ(ToJSON(p),
            R"({"name":"Bob","playerId":"0000BEEF","userId":"steam_2","ping":40.5,"level":3,)"
            R"("locationX":-1,"locationY":0,"isOnline":true})");
  // Ping, level and both coordinates were never set, so they are absent. isOnline is written even
  // when false.
  LivePlayer bare{.name = "A", .player_id = "1", .user_id = "2", .ip = "10.0.0.1"};
  EXPECT_EQ(ToJSON(bare),
            R"({"name":"A","playerId":"1","userId":"2","ip":"10.0.0.1","isOnline":false})");
  // A default status still writes its empty texts and zero counts; only the frame time is missing
  // until it is set, even if it is set to 0 as below.
  ServerStatusResponse s;
  EXPECT_EQ(ToJSON(s),
            R"({"version":"","serverName":"","description":"","dashboard":{"uptimeSeconds":0,)"
            R"("playersOnline":0,"maxPlayers":0,"fps":0}})");
  s.dashboard.frame_time_ms = 0;
  EXPECT_EQ(ToJSON(s.dashboard),
            R"({"uptimeSeconds":0,"playersOnline":0,"maxPlayers":0,"fps":0,"frameTimeMs":0})");
}

TEST_F(RestTest, ServerStatusReadsInformationThenMetrics) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // Trailing slashes are dropped and the path appended once.
  RESTClient client("http://127.0.0.1:" + std::to_string(fake->rest_port()) + "//", kRESTPassword);
  ServerStatusResponse status;
  ASSERT_TRUE(client.ServerStatus(ctx_, &status));
  EXPECT_EQ(status.version, "v0.3.4.56710");
  EXPECT_EQ(status.server_name, "Fake Palworld Server");
  EXPECT_EQ(status.description, "A fake server for tests");
  EXPECT_EQ(status.dashboard.fps, 59);
  EXPECT_EQ(status.dashboard.players_online, 2);
  EXPECT_EQ(status.dashboard.max_players, 32);
  EXPECT_EQ(status.dashboard.frame_time_ms, 16.9492);

  auto requests = Requests();
  // Exactly two requests, in this order. The size check is fatal because the lines below index
  // into the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/api/info");
  EXPECT_EQ(requests[1]["path"], "/v1/api/metrics");
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["authorization"], kBasicAuth);
    EXPECT_EQ(r["userAgent"], "VESK-Server/0.2.0");
    EXPECT_EQ(r["contentType"], "application/json");  // on GETs too
  }
}

TEST_F(RestTest, MetricsFailureResetsTheStatus) {
  // The failure is limited to the metrics path, so the information request succeeds first and the
  // call fails only at its second step.
  auto fake = StartFake({"--fake-rest-mode=500", "--fake-rest-mode-path=/v1/api/metrics"});
  ASSERT_TRUE(fake);
  ServerStatusResponse status;
  // Old values are planted in both the outer record and the dashboard, so the final comparison can
  // tell a real reset from a status that was merely left alone.
  status.version = "stale";
  status.dashboard.frame_time_ms = 3;
  auto st = Client(*fake).ServerStatus(ctx_, &status);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "palworld rest api request failed: 500 Internal Server Error");
  // Neither the planted values nor what the information request returned may remain: a caller sees
  // a full status or a default one, never a mix.
  EXPECT_EQ(status, ServerStatusResponse{});
}

TEST_F(RestTest, ZeroFrameTimeIsStillPresent) {
  auto fake = StartFake({R"(--fake-metrics-json={"serverfps":0,"serverframetime":0,"uptime":7})"});
  ASSERT_TRUE(fake);
  ServerStatusResponse status;
  ASSERT_TRUE(Client(*fake).ServerStatus(ctx_, &status));
  EXPECT_EQ(status.dashboard.uptime_seconds, 7);
  EXPECT_EQ(status.dashboard.frame_time_ms, 0.0);
  // An unset frame time would not be written at all, so finding the member shows that 0 was kept
  // as a reading.
  EXPECT_NE(ToJSON(status).find(R"("frameTimeMs":0)"), std::string::npos);
}

TEST_F(RestTest, ListPlayersMatchesKeysWithoutRegardToCase) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  auto players = Client(*fake).ListPlayers(ctx_);
  ASSERT_TRUE(players) << players.error().message();
  ASSERT_EQ(players->size(), 2u);
  const LivePlayer& alice = (*players)[0];
  EXPECT_EQ(alice.name, "Alice");
  EXPECT_EQ(alice.player_id, "A1B2C3D4");
  EXPECT_EQ(alice.user_id, "steam_76561190000000001");
  EXPECT_EQ(alice.ip, "127.0.0.1");
  EXPECT_EQ(alice.ping, 12.5);
  EXPECT_EQ(alice.level, 12);
  EXPECT_EQ(alice.location_x, 100.5);
  EXPECT_EQ(alice.location_y, -200.25);
  EXPECT_TRUE(alice.is_online);
  // Bob has an empty address: no "ip" member.
  EXPECT_EQ(ToJSON((*players)[1]),
            R"({"name":"Bob","playerId":"0000BEEF","userId":"steam_76561190000000002",)"
            R"("ping":40,"level":1,"locationX":-1,"locationY":2,"isOnline":true})");
}

TEST_F(RestTest, MissingPlayerMembersReadAsZero) {
  // Also: an invalid UTF-8 byte inside a string reads as U+FFFD instead of failing the list.
  auto fake = StartFake({"--fake-players-json={\"players\":[{\"Name\":\" Eve\xFF \"}]}"});
  ASSERT_TRUE(fake);
  auto players = Client(*fake).ListPlayers(ctx_);
  ASSERT_TRUE(players) << players.error().message();
  ASSERT_EQ(players->size(), 1u);
  EXPECT_EQ((*players)[0].name, " Eve\xEF\xBF\xBD ");  // not trimmed
  // The answer carries only a name. Absent numbers come out as 0 and the player is still listed.
  EXPECT_EQ((*players)[0].ping, 0.0);
  EXPECT_EQ((*players)[0].level, 0);
}

// Both spellings of a key reach the same field, one after the other, and a null leaves the field
// as it is. So "Name":"a" followed by "name":null ends as "a", and level stays 1 in the same way.
TEST_F(RestTest, RepeatedKeysInOtherLetterCaseApplyInOrder) {
  auto fake = StartFake(
      {R"(--fake-players-json={"players":[{"Name":"a","name":null,"Level":1,"level":null}]})"});
  ASSERT_TRUE(fake);
  auto players = Client(*fake).ListPlayers(ctx_);
  ASSERT_TRUE(players) << players.error().message();
  ASSERT_EQ(players->size(), 1u);
  EXPECT_EQ((*players)[0].name, "a");
  EXPECT_EQ((*players)[0].level, 1);
}

// A connection that fails part-way: before the head, the failure names the request; while the
// body is read, it stands alone.
TEST_F(RestTest, BrokenAnswers) {
  // One way for the connection to break, with the exact wording expected for it.
  struct Case {
    std::string mode;
    std::string detail;  // after "palworld rest api request failed: "
    bool names_request;
  };
  const Case cases[] = {
      {"close", "EOF", true},
      {"truncated", "unexpected EOF", false},
      {"slow-body",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode is a start argument, so each case needs its own fake; the previous one is released
    // at the end of its loop pass.
    auto fake = StartFake({"--fake-rest-mode=" + c.mode, "--fake-hang-ms=3000"});
    ASSERT_TRUE(fake);
    // Long enough for the fake's head to arrive on a loaded machine, well short of its hang.
    RESTClient client("http://127.0.0.1:" + std::to_string(fake->rest_port()), kRESTPassword,
                      milliseconds(1500));
    auto players = client.ListPlayers(ctx_);
    ASSERT_FALSE(players);
    EXPECT_TRUE(IsError(players.error(), kRestRequestFailed));
    // The port is only known at run time, so the prefix is built here. For "close" the message
    // ends in the quoted players address, then ": EOF"; for "truncated" it is just "palworld rest
    // api request failed: unexpected EOF".
    const std::string request =
        c.names_request
            ? "Get \"http://127.0.0.1:" + std::to_string(fake->rest_port()) + "/v1/api/players\": "
            : "";
    EXPECT_EQ(players.error().message(), "palworld rest api request failed: " + request + c.detail);
  }
}

// Answers of the game that are not usable, against the error the caller gets.
TEST_F(RestTest, AnswerErrors) {
  struct Case {
    std::string mode;
    std::string password = kRESTPassword;
    // Null marks a case that must succeed; text is then unused.
    const ErrorKind* kind;
    std::string text;
  };
  const std::string failed = "palworld rest api request failed";
  // A wrong password and a 401 share the authorization kind, while a 403 is an ordinary failed
  // request with its own detail. A code without a standard phrase repeats its number, as 599 does.
  std::vector<Case> cases = {
      {"normal", "wrong", &kRestAuthorizationFailed, "palworld rest api authorization failed"},
      {"401", kRESTPassword, &kRestAuthorizationFailed, "palworld rest api authorization failed"},
      {"403", kRESTPassword, &kRestRequestFailed, failed + ": Forbidden: admin access denied"},
      {"500", kRESTPassword, &kRestRequestFailed, failed + ": 500 Internal Server Error"},
      // The standard phrase, not the one the server sent.
      {"status-507", kRESTPassword, &kRestRequestFailed, failed + ": 507 Insufficient Storage"},
      {"status-416", kRESTPassword, &kRestRequestFailed,
       failed + ": 416 Requested Range Not Satisfiable"},
      {"status-599", kRESTPassword, &kRestRequestFailed, failed + ": 599 status code 599"},
      {"invalid", kRESTPassword, &kRestRequestFailed, failed + ": invalid response body"},
      {"wrong-type", kRESTPassword, &kRestRequestFailed, failed + ": invalid response body"},
      {"empty", kRESTPassword, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto fake = StartFake({"--fake-rest-mode=" + c.mode});
    ASSERT_TRUE(fake);
    auto players = Client(*fake, c.password).ListPlayers(ctx_);
    // Must leave the pass here: a successful result has no error for the checks below to read.
    if (c.kind == nullptr) {
      ASSERT_TRUE(players) << players.error().message();
      EXPECT_TRUE(players->empty());
      continue;
    }
    ASSERT_FALSE(players);
    EXPECT_TRUE(IsError(players.error(), *c.kind));
    EXPECT_EQ(players.error().message(), c.text);
  }
}

TEST_F(RestTest, KickTranslatesThePlayerIdToTheUserId) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // The caller gives a player id, but the kick request needs a user id, so the client first
  // fetches the player list. " 0000BEEF " is trimmed, matches Bob and becomes his steam id; the
  // message loses its outer spaces and keeps the inner one.
  ASSERT_TRUE(Client(*fake).KickPlayer(ctx_, " 0000BEEF ", "  see you  "));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/v1/api/players");
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["path"], "/v1/api/kick");
  EXPECT_EQ(requests[1]["contentType"], "application/json");
  EXPECT_EQ(requests[1]["body"], R"({"userId":"steam_76561190000000002","message":"see you"})");
}

TEST_F(RestTest, KickOfAnUnknownOrBlankPlayerSendsNothing) {
  auto fake = StartFake(
      {R"(--fake-players-json={"players":[{"name":"X","playerId":"P1","userId":"  "}]})"});
  ASSERT_TRUE(fake);
  // Three ways to find nobody, with one error for them: P1 is listed but its user id is blank, p1
  // differs in letter case, and P2 is not in the list.
  for (std::string id : {"P1", "p1", "P2"}) {  // letter case counts
    auto st = Client(*fake).KickPlayer(ctx_, id, "bye");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "live player not found");
    EXPECT_TRUE(IsError(st.error(), kLivePlayerNotFound));
  }
  // The lookup itself does reach the fake, so the log is not empty; what must not appear in it is
  // a kick.
  for (const auto& r : Requests()) EXPECT_EQ(r["path"], "/v1/api/players");
}

TEST_F(RestTest, BanUnbanAndSaveBodies) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  RESTClient client = Client(*fake);
  // Ban and unban take the user id directly, so unlike a kick they need no lookup: four calls make
  // exactly four requests.
  ASSERT_TRUE(client.BanPlayer(ctx_, " steam_9 ", " cheating "));
  // Blank arguments are not refused. Both members are still sent, as empty strings.
  ASSERT_TRUE(client.BanPlayer(ctx_, "", ""));
  ASSERT_TRUE(client.UnbanPlayer(ctx_, " steam_9 "));
  ASSERT_TRUE(client.SaveWorld(ctx_));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["path"], "/v1/api/ban");
  EXPECT_EQ(requests[0]["body"], R"({"userId":"steam_9","message":"cheating"})");
  EXPECT_EQ(requests[1]["body"], R"({"userId":"","message":""})");
  EXPECT_EQ(requests[2]["path"], "/v1/api/unban");
  EXPECT_EQ(requests[2]["body"], R"({"userId":"steam_9"})");
  EXPECT_EQ(requests[3]["path"], "/v1/api/save");
  // Saving has no arguments, yet the body is an empty JSON object rather than nothing.
  EXPECT_EQ(requests[3]["body"], "{}");
}

TEST_F(RestTest, BlankPasswordSendsNothing) {
  auto fake = StartFake();
  ASSERT_TRUE(fake);
  // A password of spaces counts as missing, although the client stores it untrimmed. The call
  // fails before anything is sent, which the empty log confirms.
  auto st = Client(*fake, "   ").SaveWorld(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "palworld rest api unavailable");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(RestTest, NoAnswerWithinTheLimit) {
  auto fake = StartFake({"--fake-rest-mode=hang", "--fake-hang-ms=3000"});
  ASSERT_TRUE(fake);
  RESTClient client("http://127.0.0.1:" + std::to_string(fake->rest_port()), kRESTPassword,
                    milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto st = client.SaveWorld(ctx_);
  // The bound lies between the client's 300 ms limit and the fake's 3000 ms hang, so passing it
  // shows that the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kRestRequestFailed));
  EXPECT_TRUE(st.error().message().starts_with(
      "palworld rest api request failed: Post \"http://127.0.0.1:"))
      << st.error().message();
  EXPECT_EQ(st.error().message(),
            "palworld rest api request failed: Post \"http://127.0.0.1:" +
                std::to_string(fake->rest_port()) +
                "/v1/api/save\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                "headers)");

  // The caller's deadline bounds the request as well.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(200));
  // This client has its default limit, so the 200 ms context is what ends the call. The message
  // then stops at "context deadline exceeded", without the Client.Timeout note of the case above.
  st = Client(*fake).SaveWorld(ctx);
  // Called only after the request has returned, so the error comes from the deadline and not from
  // a cancellation.
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with(": context deadline exceeded"))
      << st.error().message();
}

// An answer that never ends is cut at the client's budget (32 MiB) with a message, never held
// whole, and well within the client's time.
TEST_F(RestTest, AnAnswerPastItsBudgetIsCut) {
  auto fake = StartFake({"--fake-rest-mode=endless-body"});
  ASSERT_TRUE(fake);
  // The limit is generous, and scaled, so that the size budget is reached first; a shorter one
  // could end the call with a timeout message instead.
  RESTClient client("http://127.0.0.1:" + std::to_string(fake->rest_port()), kRESTPassword,
                    testing::Scaled(milliseconds(20000)));
  auto players = client.ListPlayers(ctx_);
  // Going over the budget fails the whole call; no partial player list is handed back.
  ASSERT_FALSE(players);
  EXPECT_TRUE(IsError(players.error(), kRestRequestFailed));
  EXPECT_EQ(players.error().message(),
            "palworld rest api request failed: the game's HTTP API answer: more than 32 MiB; the "
            "rest was left out");
}

TEST_F(RestTest, CancelledContextEndsTheRequest) {
  auto fake = StartFake({"--fake-rest-mode=hang", "--fake-hang-ms=4000"});
  ASSERT_TRUE(fake);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // SaveWorld blocks this thread, so the cancellation has to come from another one. The jthread
  // joins when the test's scope ends, also when an ASSERT returns early, and being declared after
  // ctx it finishes before ctx is destroyed.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = Client(*fake).SaveWorld(ctx);
  // Well under the 4000 ms hang, so the cancellation at about 100 ms must have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kRestRequestFailed));
  // A cancelled call says "context canceled", which keeps it apart from the "deadline exceeded"
  // wording of a timeout.
  EXPECT_EQ(st.error().message(), "palworld rest api request failed: Post \"http://127.0.0.1:" +
                                      std::to_string(fake->rest_port()) +
                                      "/v1/api/save\": context canceled");
}

TEST_F(RestTest, RefusedConnection) {
  // Nothing listens on this port, so the connection is refused at once and no fake is needed.
  const int port = testing::UnusedLoopbackPort();
  auto st = RESTClient::ForLocalPort(port, "pw").SaveWorld(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kRestRequestFailed));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/api/save";
  // The message names the target twice: the full request address in quotes, then the host and port
  // that were dialled.
  EXPECT_EQ(st.error().message(), "palworld rest api request failed: Post \"" + url +
                                      "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                      ": connect: connection refused");

  // The address is quoted Go's way: "&" stays as it is.
  RESTClient odd("http://127.0.0.1:" + std::to_string(port) + "/a&b", "pw");
  // The base address may have a path of its own; the API path is appended after it, giving
  // "/a&b/v1/api/players".
  auto players = odd.ListPlayers(ctx_);
  ASSERT_FALSE(players);
  EXPECT_EQ(players.error().message(),
            "palworld rest api request failed: Get \"http://127.0.0.1:" + std::to_string(port) +
                "/a&b/v1/api/players\": dial tcp " + "127.0.0.1:" + std::to_string(port) +
                ": connect: connection refused");
}

}  // namespace
}  // namespace vesk::palworld
