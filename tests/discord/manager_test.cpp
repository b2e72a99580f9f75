// The manager on the TLS fake with a short tick: the state table, its texts and status JSON,
// the reconnect paths, the READY ordering, stop and the token file.
#include "discord/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "manager_fixture.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"

namespace vesk::discord::testing {
namespace {

using vesk::testing::RestAnswer;

class ManagerTest : public ManagerTestBase {
 protected:
  // Starts a manager whose 30-second tick runs on a fake clock, once that tick is waited for.
  std::shared_ptr<vesk::testing::FakeClock> StartOnFakeClock() {
    auto clock = std::make_shared<vesk::testing::FakeClock>();
    ManagerOptions o = Options(30s);
    o.clock = clock;
    Make(std::move(o));
    EXPECT_TRUE(manager_->Start(Context::Background()).has_value());
    EXPECT_TRUE(clock->AwaitSleepers(1));
    return clock;
  }
};

constexpr char kConnectedJSON[] =
    R"({"state":"connected","enabled":true,"connected":true,"guildName":"Guild One",)"
    R"("guildId":"111111111111111111","channelStatuses":[)"
    R"({"key":"general","channelId":"222222222222222222","channelName":"general","enabled":true,"healthy":true},)"
    R"({"key":"other","channelId":"333333333333333333","channelName":"other","enabled":true,"healthy":true}]})";

TEST_F(ManagerTest, NothingHappensBeforeTheFirstTick) {
  // The tick runs on the manager's clock: nothing before it has moved a whole interval.
  auto clock = StartOnFakeClock();
  clock->Advance(30s - 1ms);
  EXPECT_EQ(clock->Sleepers(), 1u);
  EXPECT_EQ(StatusJSON(),
            R"({"state":"disabled","enabled":false,"connected":false,"channelStatuses":[]})");
  EXPECT_EQ(fake_->Connections(), 0);
  EXPECT_EQ(settings_->reads(), 0);
  clock->Advance(1ms);
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_EQ(StatusJSON(), kConnectedJSON);
  ASSERT_TRUE(status_->WaitSeen(R"("state":"connected")"));
  // IDENTIFY carried the token without the file's CR LF, and the three intents.
  JSONValue d = FrameJSON(fake_->FramesWithOp(2).at(0))["d"];
  EXPECT_EQ(d["token"], kToken);
  EXPECT_EQ(d["intents"], 33281);
}

TEST_F(ManagerTest, StateTable) {
  struct Case {
    std::string name;
    std::function<void(ManagerTest&)> arrange;
    std::string want_json;
  };
  const std::string unknown_guild =
      R"(guild not found: HTTP 404 Not Found, {\"message\":\"Unknown Guild\",\"code\":10004})";
  const std::vector<Case> cases = {
      {"settings unreadable", [](ManagerTest& t) { t.settings_->SetFailure("database is locked"); },
       R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[],"errorMsg":"failed to read settings: database is locked"})"},
      {"disabled", [](ManagerTest& t) { t.settings_->Edit([](auto& s) { s.enabled = false; }); },
       R"({"state":"disabled","enabled":false,"connected":false,"channelStatuses":[]})"},
      {"disabled wins over manual",
       [](ManagerTest& t) {
         t.settings_->Edit([](auto& s) { s.enabled = false; });
         t.manager_->SetManualDisconnect(true);
       },
       R"({"state":"disabled","enabled":false,"connected":false,"channelStatuses":[]})"},
      {"manual disconnect", [](ManagerTest& t) { t.manager_->SetManualDisconnect(true); },
       R"({"state":"manual_disconnect","enabled":true,"connected":false,"channelStatuses":[],"errorMsg":"manually disconnected by operator"})"},
      {"both ids empty: the guild first",
       [](ManagerTest& t) {
         t.settings_->Edit([](auto& s) {
           s.guild_id.clear();
           s.application_id.clear();
         });
       },
       R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[],"errorMsg":"guild ID is required"})"},
      {"guild id of one blank is present",
       [](ManagerTest& t) {
         t.settings_->Edit([](auto& s) {
           s.guild_id = " ";
           s.application_id.clear();
         });
       },
       R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[],"errorMsg":"application ID is required"})"},
      {"no token file", [](ManagerTest& t) { std::remove(t.TokenPath().c_str()); },
       R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[],"errorMsg":"bot token not available"})"},
      {"token of white space only", [](ManagerTest& t) { t.WriteToken(" \t\r\n"); },
       R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[],"errorMsg":"bot token not available"})"},
      {"token with a control character", [](ManagerTest& t) { t.WriteToken("abc\x01secret\n"); },
       R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[],"errorMsg":"failed to create session: the bot token holds a control character"})"},
      {"wrong token", [](ManagerTest& t) { t.WriteToken("not-the-token\n"); },
       R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[],"errorMsg":"connection failed: websocket: close 4004: Authentication failed."})"},
      {"unknown guild",
       [](ManagerTest& t) {
         t.settings_->Edit([](auto& s) { s.guild_id = "999999999999999999"; });
       },
       R"({"state":"degraded","enabled":true,"connected":false,"guildId":"999999999999999999",)"
       R"("channelStatuses":[],"errorMsg":")" +
           unknown_guild + R"("})"},
      {"valid", [](ManagerTest&) {}, kConnectedJSON},
  };
  // A pass takes several times longer in an instrumented build, hence the scaled tick.
  const auto tick = vesk::testing::Scaled(200ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_->Set(EnabledSettings());
    settings_->SetFailure(std::nullopt);
    WriteToken(std::string(kToken) + "\n");
    Make(Options(tick));
    c.arrange(*this);
    ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
    ASSERT_TRUE(FakeDiscord::WaitFor([&] { return StatusJSON() == c.want_json; })) << StatusJSON();
    // Later passes leave the state as it is. A failing pass shows "connecting" while it runs,
    // so the look comes once two more passes have begun (each reads the settings first) and
    // the second of them has ended.
    const int reads = settings_->reads();
    ASSERT_TRUE(FakeDiscord::WaitFor([&] { return settings_->reads() >= reads + 2; }));
    EXPECT_TRUE(FakeDiscord::WaitFor([&] { return StatusJSON() == c.want_json; })) << StatusJSON();
    manager_.reset();
  }
}

TEST_F(ManagerTest, AWrongTokenDegradesWithoutIdentifyingAgainBeforeTheNextTick) {
  WriteToken("wrong-token\n");
  // The look before the next tick must come after the first pass has ended, with room for a
  // pass that a loaded machine (or an instrumented build) makes slow.
  MakeAndStart(vesk::testing::Scaled(2000ms));
  ASSERT_TRUE(
      WaitStatus("degraded", "connection failed: websocket: close 4004: Authentication failed."));
  EXPECT_EQ(Identifies(), 1);
  std::this_thread::sleep_for(vesk::testing::Scaled(300ms));
  EXPECT_EQ(Identifies(), 1);
  EXPECT_EQ(fake_->Connections(), 1);
  ASSERT_TRUE(
      FakeDiscord::WaitFor([&] { return Identifies() == 2; }, vesk::testing::Scaled(5000ms)));
}

TEST_F(ManagerTest, ADropReconnectsAndARefusedResumeIdentifiesAfresh) {
  auto o = Options(1500ms);
  o.session.timings.invalid_session_min = 150ms;
  o.session.timings.invalid_session_max = 200ms;
  Make(o);
  ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
  ASSERT_TRUE(WaitState("connected"));
  fake_->SetRefuseResume(true);
  fake_->DropConnections();
  ASSERT_TRUE(status_->WaitSeen(
      R"("state":"connecting","enabled":true,"connected":false,"guildName":"Guild One")"));
  ASSERT_TRUE(status_->WaitSeen(R"("errorMsg":"reconnecting after disconnect")"));
  ASSERT_TRUE(WaitState("connected", 1000ms));  // before the next tick
  // The client's own IDENTIFY, over the connection that refused the resume.
  EXPECT_EQ(Identifies(), 2);
  EXPECT_EQ(fake_->FramesWithOp(2)[1].conn, fake_->FramesWithOp(6).at(0).conn);
  EXPECT_EQ(fake_->Connections(), 2);
}

TEST_F(ManagerTest, AResumedSessionIsReplacedAtTheNextTick) {
  // The tick runs on a fake clock, so that none comes before the dropped gateway has resumed
  // (one that did would replace the session at once, and no RESUME would ever be sent).
  auto clock = StartOnFakeClock();
  clock->Advance(30s);
  ASSERT_TRUE(WaitState("connected"));
  fake_->SendReconnect();
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->FramesWithOp(6).size() == 1; }));
  ASSERT_TRUE(status_->WaitSeen(R"("errorMsg":"reconnecting after disconnect")"));
  EXPECT_TRUE(std::ranges::any_of(status_->Seen(), [](const std::string& s) {
    return s.starts_with(R"({"state":"connecting",)") &&
           s.find(R"("errorMsg":"reconnecting after disconnect")") != std::string::npos;
  }));
  // RESUMED brings no READY: the state stays until the tick opens a new session.
  EXPECT_EQ(Identifies(), 1);
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(30s);
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return Identifies() == 2; }));
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_EQ(fake_->Connections(), 3);
  // The resumed session was closed with 1000.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] {
    for (const auto& e : fake_->Ends()) {
      if (e.close_code == 1000) return true;
    }
    return false;
  }));
}

TEST_F(ManagerTest, AReadyThatComesBeforeTheSessionIsHeldStillConnects) {
  auto o = Options(150ms);
  // READY arrives while the manager sits between the open and the install.
  o.after_open_for_testing = [this] {
    EXPECT_TRUE(FakeDiscord::WaitFor([&] { return !fake_->FramesWithOp(2).empty(); }));
    std::this_thread::sleep_for(200ms);
  };
  Make(o);
  ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
  ASSERT_TRUE(WaitState("connected"));
  // Kept over later ticks, with the one IDENTIFY.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Identifies(), 1);
  EXPECT_EQ(fake_->Connections(), 1);
}

TEST_F(ManagerTest, AReadyOfAReplacedSessionChangesNothing) {
  // No GUILD_CREATE: the guild look-up of each READY goes to REST. The first session's
  // look-up is slow and fails; meanwhile a tick replaces that session (still "connecting").
  fake_->SetSendGuildCreate(false);
  // Every duration scaled alike, so that the look-up still outlasts one tick when an
  // instrumented build makes each pass slower; the tick leaves the second session's READY room
  // to be handled before the next one on a loaded machine.
  using vesk::testing::Scaled;
  RestAnswer slow_failure{
      404, R"({"message": "Unknown Guild", "code": 10004})", {}, Scaled(1600ms)};
  fake_->QueueRestAnswer("GET", std::string("/api/v10/guilds/") + kGuildID, slow_failure);
  MakeAndStart(Scaled(1000ms));
  ASSERT_TRUE(WaitState("connected", Scaled(8000ms)));
  EXPECT_EQ(Identifies(), 2);
  // The first session's failed look-up comes back later and must not degrade the second. Its
  // READY has been handled once the manager has let the session go: a retired session is
  // destroyed only after its handlers have ended, which closes its REST connection.
  ASSERT_TRUE(
      FakeDiscord::WaitFor([&] { return fake_->RestConnectionsEnded() >= 1; }, Scaled(10000ms)));
  EXPECT_EQ(StatusJSON(), kConnectedJSON);
  EXPECT_EQ(Identifies(), 2);
}

TEST_F(ManagerTest, DisablingWhileConnectedStaysDisabledAndKeepsTheLastGuild) {
  MakeAndStart(100ms);
  ASSERT_TRUE(WaitState("connected"));
  settings_->Edit([](auto& s) { s.enabled = false; });
  ASSERT_TRUE(WaitState("disabled"));
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !fake_->Ends().empty(); }));
  EXPECT_EQ(fake_->Ends()[0].close_code, 1000);
  std::this_thread::sleep_for(300ms);
  auto s = Status();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.error_msg, "");
  EXPECT_EQ(s.guild_name, "Guild One");
  EXPECT_EQ(s.guild_id, kGuildID);
  EXPECT_EQ(s.channel_statuses.size(), 2u);
  for (const std::string& seen : status_->Seen()) {
    EXPECT_EQ(seen.find("reconnecting"), std::string::npos) << seen;
  }
}

TEST_F(ManagerTest, ManualDisconnectAndBack) {
  // A session whose READY is still being handled when the next tick comes is replaced, which
  // would count one IDENTIFY more: the tick leaves room for a loaded machine (and is scaled for
  // instrumented builds).
  MakeAndStart(vesk::testing::Scaled(1500ms));
  ASSERT_TRUE(WaitState("connected"));
  manager_->SetManualDisconnect(true);
  ASSERT_TRUE(WaitStatus("manual_disconnect", "manually disconnected by operator"));
  auto s = Status();
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.guild_name, "Guild One");
  auto active = manager_->ActiveSession();
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().message(), "discord: not connected (state: manual_disconnect)");
  EXPECT_TRUE(IsError(active.error(), kNotConnected));
  manager_->SetManualDisconnect(false);
  ASSERT_TRUE(WaitState("connected"));
  EXPECT_TRUE(manager_->ActiveSession().has_value());
  EXPECT_EQ(Identifies(), 2);
}

TEST_F(ManagerTest, OneNoticePerChangeOfStateOrText) {
  settings_->SetFailure("first");
  MakeAndStart(60ms);
  ASSERT_TRUE(status_->WaitSeen("failed to read settings: first"));
  std::this_thread::sleep_for(300ms);  // several passes with the same text
  EXPECT_EQ(status_->Seen().size(), 1u);
  settings_->SetFailure("second");
  ASSERT_TRUE(status_->WaitSeen("failed to read settings: second"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status_->Seen().size(), 2u);
}

TEST_F(ManagerTest, StopAndStart) {
  // Scaled: a session whose READY is still being handled when the next tick comes is replaced,
  // and its "connected" is then followed by the new session's "connecting".
  MakeAndStart(vesk::testing::Scaled(300ms));
  ASSERT_TRUE(WaitState("connected"));
  ASSERT_TRUE(manager_->Stop(Context::Background()).has_value());
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !fake_->Ends().empty(); }));
  EXPECT_EQ(fake_->Ends()[0].close_code, 1000);
  EXPECT_TRUE(manager_->Stop(Context::Background()).has_value());
  auto again = manager_->Start(Context::Background());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "manager already stopped");
  // Stop sets no state.
  EXPECT_EQ(Status().state, "connected");

  // A pass that outlasts Stop's context: Stop answers the context's error.
  Make(Options(50ms));
  settings_->SetDelay(600ms);
  ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
  std::this_thread::sleep_for(150ms);  // the first pass is under way, reading the settings
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto st = manager_->Stop(ctx);
  cancel();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
}

TEST_F(ManagerTest, ASessionOpenedWhileStoppingIsNotKept) {
  std::mutex mu;
  std::condition_variable cv;
  bool in_hook = false, go_on = false;
  auto o = Options(50ms);
  o.after_open_for_testing = [&] {
    std::unique_lock lock(mu);
    in_hook = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  Make(o);
  ASSERT_TRUE(manager_->Start(Context::Background()).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_hook; }));
  }
  std::thread stopper([&] { EXPECT_TRUE(manager_->Stop(Context::Background()).has_value()); });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    go_on = true;
  }
  cv.notify_all();
  stopper.join();
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->OpenConnections() == 0; }));
  EXPECT_EQ(fake_->Ends().at(0).close_code, 1000);
  EXPECT_FALSE(manager_->ActiveSession().has_value());
}

TEST(FileTokenProviderTest, ReadsTheFileTrimmedAtTheEnd) {
  vesk::testing::TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "abc"},  {"abc\r\n", "abc"}, {"abc \t\r\n\n", "abc"}, {"  abc\n", "  abc"},
      {" \t\r\n", ""}, {"", ""},           {"a b\n", "a b"},
  };
  for (const Case& c : cases) {
    FileTokenProvider p(dir.Write("t.txt", c.content));
    auto t = p.GetDiscordToken();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, c.want) << GoQuote(c.content);
  }
  FileTokenProvider missing(dir.Sub("missing.txt"));
  auto t = missing.GetDiscordToken();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, "");
  FileTokenProvider folder(dir.path());
  t = folder.GetDiscordToken();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message().rfind("read token file: ", 0), 0u) << t.error().message();
}

TEST(StatusJSONTest, OmittedKeysAndTheEmptyList) {
  DiscordStatus s;
  s.state = "degraded";
  s.enabled = true;
  EXPECT_EQ(EncodeStatus(s),
            R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[]})");
  s.channel_statuses.push_back({"k", "1", "", true, false, "channel not found: x"});
  s.error_msg = "e";
  EXPECT_EQ(
      EncodeStatus(s),
      R"({"state":"degraded","enabled":true,"connected":false,"channelStatuses":[{"key":"k","channelId":"1","enabled":true,"healthy":false,"errorMsg":"channel not found: x"}],"errorMsg":"e"})");
}

}  // namespace
}  // namespace vesk::discord::testing
