// The runtime endpoints and views over a real store, a real supervisor and copies of the fake
// game server: the game-client error tables, the outside-server probe and its cache, the wait
// for an outside server to go, the readiness override, start, stop and restart with their
// refusals and recoveries, and the keep-alive record in the runtime view. Time limits are
// shortened through the server's options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "api/game_errors.h"
#include "api/runtime_control.h"
#include "base/wake_queue.h"
#include "control/game_clients.h"
#include "control/keep_alive_state.h"
#include "control/runtime.h"
#include "control/runtime_tracking.h"
#include "control/server_views.h"
#include "db/managed_server_settings.h"
#include "db/managed_server_setup.h"
#include "db/managed_startup_args.h"
#include "db/pending_changes.h"
#include "eventing/manager.h"
#include "games/palworld/settings_file.h"
#include "runtime/recording_control.h"
#include "script/backend.h"
#include "support/fake_game_process.h"
#include "support/install_root.h"
#include "support/managed_game.h"
#include "support/time_scale.h"

namespace vesk::testing {

using script::ScriptMember;

// Named for the file: the API tests compile as one unit.
namespace runtime_api {

using namespace std::chrono_literals;

TestServerOptions FastOptions() {
  TestServerOptions o;
  o.control.runtime.reconcile_interval = 200ms;
  // Short enough for the supervisor's hand-off polling to see the server the launcher started.
  o.control.runtime.managed_process_cache = 20ms;
  o.control.runtime.external_probe_cache = 100ms;
  o.control.runtime.probe_timeout = 1000ms;
  o.control.runtime.rcon_check_timeout = 1000ms;
  return o;
}

int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class RuntimeApiTest : public ApiFixture, public ManagedGame {
 protected:
  void TearDown() override {
    if (unregister_) unregister_();
    ApiFixture::TearDown();
    supervisor_.reset();
    root_.Cleanup();
  }

  // The API server with a supervisor (unless told otherwise) and the accounts; every broadcast
  // is kept.
  void Boot(TestServerOptions options = FastOptions(), bool with_supervisor = true) {
    if (with_supervisor) {
      runtime::SupervisorOptions supervisor_options = FastSupervisorOptions();
      supervisor_options.processes = processes_;
      supervisor_options.on_restart_stopped = [this] {
        if (on_restart_stopped_) on_restart_stopped_();
      };
      supervisor_ = std::make_shared<runtime::Supervisor>(supervisor_options);
    }
    Start(true, {}, options);
    owner_token_ = AccessToken("owner");
    unregister_ = broker_->Register(
        "pc", "sid",
        [this](const broker::Message& m) -> Status {
          // Every publisher names its message's own type.
          EXPECT_EQ(m.type(), broker::MessageType(m.json())) << m.json();
          std::lock_guard lock(mu_);
          messages_.push_back(m.json());
          return {};
        },
        [] { return Status{}; });
    // The keep-alive loop's first pass stores and publishes its state ("disabled"); let that
    // settle so that the tests see only the messages of what they do.
    if (with_supervisor) {
      ASSERT_TRUE(WaitUntil([&] { return !Rt().keep_alive_state().Current().state.empty(); }));
      Settle();
    }
  }
  control::Runtime& Rt() { return server_->control(); }

  void SaveRecord(const Edits& edits = {}) { SaveManagedRecord(*store_, owner_, edits); }
  // The managed server (the fake with `extra` configuration) started through the endpoint and
  // watched by the supervisor: its pid, 0 after a failure.
  int StartManaged(const std::string& extra = "") {
    SaveRecord();
    ConfigureManagedServer(extra);
    auto started = Post("/api/server/runtime/start");
    EXPECT_EQ(started.status, 200) << started.body;
    const int server = ServingPid();
    if (started.status != 200 || server <= 0) return 0;
    root_.Track(server);
    EXPECT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == server; }));
    return server;
  }
  void ExecSQL(const std::string& sql) {
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec(sql).has_value()) << sql;
  }
  int64_t CountAudit(const std::string& action) {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto n = conn->QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = ?", {action});
    return n.value_or(-1);
  }

  // An outside server (ManagedGame) the probe sees at once: a verdict cached before it started
  // would hide it for the cache's lifetime.
  std::unique_ptr<FakeGameProcess> StartOutside(std::vector<std::string> args = {}) {
    auto fake = StartOutsideServer(std::move(args));
    Rt().external_probe().Invalidate();
    return fake;
  }
  http::Response Post(const std::string& path, const std::string& body = "") {
    return Call("POST", path, body, owner_token_);
  }
  http::Response Get(const std::string& path) { return Call("GET", path, "", owner_token_); }

  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void ClearMessages() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  // Waits until no message has arrived for `quiet` (the supervisor's watchers publish too).
  void Settle(std::chrono::milliseconds quiet = 300ms) {
    for (size_t n = Messages().size();;) {
      std::this_thread::sleep_for(quiet);
      const size_t now = Messages().size();
      if (now == n) return;
      n = now;
    }
  }
  // The "type" of each message, in order.
  std::vector<std::string> MessageTypes() {
    std::vector<std::string> types;
    for (const auto& m : Messages()) types.push_back(Parse(http::Response{200, {}, m})["type"]);
    return types;
  }

  db::IntentionalStopState Mark() {
    auto row = db::LoadManagedServerSettingsRow(*store_);
    EXPECT_TRUE(row.has_value());
    return row ? row->intentional_stop : db::IntentionalStopState{};
  }
  void SetMark(const db::IntentionalStopState& state) {
    ASSERT_TRUE(db::SetIntentionalStopState(*store_, state).has_value());
  }

  void SetKeepAlive(bool on) {
    auto doc = db::GetManagedServerSettingsDocument(*store_);
    ASSERT_TRUE(doc.has_value());
    auto saved = db::ApplyManagedServerSettings(*store_, {doc->revision, {on, 30}}, owner_);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  // The supervisor's process control; null: the real one.
  std::shared_ptr<runtime::ProcessControl> processes_;
  // Run by a restart between its stop and its launch (set before Boot).
  std::function<void()> on_restart_stopped_;
  std::string owner_token_;
  broker::UnregisterFunc unregister_;
  std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

// ---- The game-client error tables.

TEST(GameClientErrorsTest, WritersAndCapabilityMapping) {
  const std::string secret = "the game's own words";
  struct Case {
    Error err;
    int rest_status;
    const char* rest_code;
    int rcon_status;
    const char* rcon_code;
    bool rcon_unavailable;   // IsRCONUnavailableError
    const char* capability;  // MapRCONCapabilityError status
    bool detail;             // the capability carries the failure's text
  };
  const Case cases[] = {
      {Error(palworld::kManagedSettingsUnavailable), 409, "rest_api_unavailable", 409,
       "rcon_unavailable", true, "misconfigured", false},
      {WithDetail(palworld::kRestUnavailable, secret), 409, "rest_api_unavailable", 502,
       "rcon_kick_failed", false, "unavailable", true},
      {Error(palworld::kRestAuthorizationFailed), 502, "rest_api_auth_failed", 502,
       "rcon_kick_failed", false, "unavailable", true},
      {Error(palworld::kLivePlayerNotFound), 404, "player_not_found", 502, "rcon_kick_failed",
       false, "unavailable", true},
      {WithDetail(palworld::kRestRequestFailed, secret), 502, "rest_api_kick_failed", 502,
       "rcon_kick_failed", false, "unavailable", true},
      {WithDetail(palworld::kRCONUnavailable, secret), 502, "rest_api_kick_failed", 409,
       "rcon_unavailable", true, "misconfigured", false},
      {Error(palworld::kRCONAuthorizationFailed), 502, "rest_api_kick_failed", 502,
       "rcon_auth_failed", true, "unavailable", false},
      {WithDetail(palworld::kRCONRequestFailed, secret), 502, "rest_api_kick_failed", 502,
       "rcon_kick_failed", true, "unavailable", true},
      {Wrap(Error(palworld::kManagedSettingsRepairRequired), secret), 502, "rest_api_kick_failed",
       502, "rcon_kick_failed", false, "unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    auto rest = api::WriteRESTActionError(c.err, "kick");
    EXPECT_EQ(rest.status, c.rest_status);
    EXPECT_NE(rest.body.find(std::string("\"code\":\"") + c.rest_code + "\""), std::string::npos)
        << rest.body;
    auto rcon = api::WriteRCONActionError(c.err, "kick");
    EXPECT_EQ(rcon.status, c.rcon_status);
    EXPECT_NE(rcon.body.find(std::string("\"code\":\"") + c.rcon_code + "\""), std::string::npos)
        << rcon.body;
    // Only the fixed sentences reach an answer.
    EXPECT_EQ(rest.body.find(secret), std::string::npos);
    EXPECT_EQ(rcon.body.find(secret), std::string::npos);
    EXPECT_EQ(control::IsRCONUnavailableError(c.err), c.rcon_unavailable);
    db::CapabilityState cap = control::MapRCONCapabilityError(c.err, "needs repair");
    EXPECT_EQ(cap.status, c.capability);
    EXPECT_EQ(cap.detail, c.detail ? c.err.message() : "");
    if (cap.status == "misconfigured") {
      EXPECT_EQ(cap.summary, "needs repair");
    }
  }
  EXPECT_EQ(control::MapRCONCapabilityError(Error(palworld::kRCONAuthorizationFailed), "x").summary,
            "RCON credentials were rejected by the running server.");
  EXPECT_EQ(api::WriteRESTActionError(Error(palworld::kRestAuthorizationFailed), "status").body,
            "{\"code\":\"rest_api_auth_failed\",\"message\":\"The managed Palworld REST API "
            "credentials were rejected.\"}\n");
  EXPECT_EQ(api::WriteRCONActionError(Failf("x").error(), "announce").body,
            "{\"code\":\"rcon_announce_failed\",\"message\":\"The managed Palworld RCON request "
            "could not be completed.\"}\n");
}

TEST_F(RuntimeApiTest, StatusAndCapabilitiesFollowTheGame) {
  Boot();
  auto capabilities_rcon = [&] {
    auto resp = Get("/api/server/capabilities");
    EXPECT_EQ(resp.status, 200) << resp.body;
    return Parse(resp)["rcon"];
  };
  // No record: the channels are not ready.
  auto status = Get("/api/server/status");
  EXPECT_EQ(status.status, 409);
  EXPECT_EQ(Parse(status)["code"], "rest_api_unavailable");
  auto no_client = control::RCONClient(*store_);
  ASSERT_FALSE(no_client.has_value());
  EXPECT_EQ(api::WriteRCONActionError(no_client.error(), "announce").status, 409);

  // The game is down while the settings are complete.
  SaveRecord();
  status = Get("/api/server/status");
  EXPECT_EQ(status.status, 502);
  EXPECT_EQ(Parse(status)["code"], "rest_api_status_failed");
  auto rcon = capabilities_rcon();
  EXPECT_EQ(rcon["status"], "unavailable");
  EXPECT_EQ(rcon["summary"], "RCON is configured but not reachable right now.");
  EXPECT_NE(rcon["detail"].get<std::string>().find("palworld rcon request failed"),
            std::string::npos);

  // Up and answering.
  {
    auto fake = StartOutside();
    ASSERT_TRUE(fake);
    status = Get("/api/server/status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_TRUE(Parse(status).contains("serverName")) << status.body;
    rcon = capabilities_rcon();
    EXPECT_EQ(rcon,
              JSONValue({{"status", "available"}, {"summary", "RCON is connected and ready."}}));
  }
  // A wrong admin password.
  {
    auto fake = StartOutside({"--fake-password=another-password"});
    ASSERT_TRUE(fake);
    status = Get("/api/server/status");
    EXPECT_EQ(status.status, 502);
    EXPECT_EQ(Parse(status)["code"], "rest_api_auth_failed");
    rcon = capabilities_rcon();
    EXPECT_EQ(rcon,
              JSONValue({{"status", "unavailable"},
                         {"summary", "RCON credentials were rejected by the running server."}}));
  }
  // The game's HTTP API fails, with words of its own that never reach the answer.
  for (const char* mode : {"500", "403"}) {
    auto fake = StartOutside({std::string("--fake-rest-mode=") + mode});
    ASSERT_TRUE(fake);
    status = Get("/api/server/status");
    EXPECT_EQ(status.status, 502) << mode;
    EXPECT_EQ(status.body,
              "{\"code\":\"rest_api_status_failed\",\"message\":\"The managed Palworld REST API "
              "request could not be completed.\"}\n");
  }
  // RCON switched off in the settings: no connection is tried, the next request after the
  // operator's fix works without any restart.
  WriteSettings({{"RCONEnabled=True", "RCONEnabled=False"}});
  auto off = control::RCONClient(*store_);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(Parse(api::WriteRCONActionError(off.error(), "announce"))["code"], "rcon_unavailable");
  EXPECT_NE(capabilities_rcon()["status"], "available");
  WriteSettings();
  EXPECT_TRUE(control::RCONClient(*store_).has_value());
}

// ---- Runtime tracking.

// A process list taken while no install root was known (detection "not possible") must not
// answer once a root is saved: a start that follows within the list's lifetime would see its
// launcher's hand-off search give up at once, and the next look would take the server the
// launcher left behind for one running outside the system.
TEST_F(RuntimeApiTest, AStartRightAfterTheRootIsSavedFollowsTheHandOff) {
  TestServerOptions options = FastOptions();
  // Long enough for the start below to fall within it, short enough for the hand-off window.
  options.control.runtime.managed_process_cache = 1500ms;
  Boot(options);
  EXPECT_FALSE(control::DetectManagedProcesses(Rt()).possible);
  SaveRecord();
  ConfigureManagedServer();

  auto started = Post("/api/server/runtime/start");
  ASSERT_EQ(started.status, 200) << started.body;
  const int server = ServingPid();
  ASSERT_GT(server, 0);
  root_.Track(server);
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == server; }));
  const runtime::Snapshot snapshot = supervisor_->Snapshot();
  EXPECT_EQ(snapshot.status, "running");
  EXPECT_TRUE(snapshot.adopted);
  EXPECT_TRUE(snapshot.started_at.has_value());
}

// ---- Views.

TEST_F(RuntimeApiTest, ReadinessAdviceAndPendingFlagsFollowTheRuntime) {
  Boot();
  SaveRecord();
  auto saved = db::ApplyManagedStartupArgs(
      *store_, {"d7edd12fc53007848fc14427b8f084c7b62abbbedefbcc26ae919ae97f97b7d5", {true, {}}},
      false, owner_);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();

  // Stopped: the store's advice to start stays; the change waits for a start.
  auto readiness = Parse(Get("/api/server/readiness"));
  EXPECT_EQ(readiness["overall"], "needs_restart_or_start");
  EXPECT_EQ(readiness["nextAction"]["kind"], "start_server");
  auto runtime = Parse(Get("/api/server/snapshot"))["runtime"];
  EXPECT_EQ(runtime["status"], "stopped");
  EXPECT_EQ(runtime["pendingStartOnlyChanges"], true);
  EXPECT_EQ(runtime["pendingRestartRequired"], false);

  // A server found only by the probe is active: restart to apply.
  auto fake = StartOutside();
  ASSERT_TRUE(fake);
  readiness = Parse(Get("/api/server/readiness"));
  EXPECT_EQ(readiness["overall"], "needs_restart_or_start");
  EXPECT_EQ(readiness["nextAction"],
            JSONValue({{"kind", "restart_to_apply_changes"},
                       {"title", "Restart the managed server"},
                       {"description",
                        "Managed runtime changes are saved and will take effect after the "
                        "Palworld server restarts."},
                       {"primaryActionLabel", "Restart server"}}));
  auto snapshot = Parse(Get("/api/server/snapshot"));
  runtime = snapshot["runtime"];
  EXPECT_EQ(runtime["status"], "external");
  EXPECT_EQ(runtime["pendingRestartRequired"], true);
  EXPECT_EQ(runtime["pendingStartOnlyChanges"], false);
  EXPECT_EQ(snapshot["readiness"]["nextAction"]["kind"], "restart_to_apply_changes");
  // The dashboard comes from the game's metrics, all five keys.
  for (const char* key : {"uptimeSeconds", "playersOnline", "maxPlayers", "fps", "frameTimeMs"}) {
    EXPECT_TRUE(snapshot["dashboard"].contains(key)) << key << snapshot["dashboard"].dump();
  }
  EXPECT_FALSE(snapshot.contains("quento"));
  EXPECT_EQ(control::RuntimeStatusForScripts(Rt()), "external");
}

TEST_F(RuntimeApiTest, KeepAliveRecordInTheRuntimeView) {
  // Without a supervisor no keep-alive pass runs, so the record is the test's alone.
  Boot(FastOptions(), /*with_supervisor=*/false);
  auto runtime = Parse(Get("/api/server/snapshot"))["runtime"];
  EXPECT_EQ(runtime["autoRestartAttemptCount"], 0);
  for (const char* key :
       {"autoRestartState", "lastAutoRestartAt", "nextAutoRestartAt", "autoRestartSummary"}) {
    EXPECT_FALSE(runtime.contains(key)) << key;
  }

  const Time at = FromUnixNanos(1772352309LL * 1000000000LL);
  Rt().keep_alive_state().Set({"waiting_backoff", 2, at, at + 10s, "Keep alive will retry."});
  control::KeepAliveStateSnapshot copy = Rt().keep_alive_state().Current();
  copy.last_attempt_at = at + 1h;
  EXPECT_EQ(Rt().keep_alive_state().Current().last_attempt_at, at);
  runtime = Parse(Get("/api/server/snapshot"))["runtime"];
  EXPECT_EQ(runtime["autoRestartState"], "waiting_backoff");
  EXPECT_EQ(runtime["autoRestartAttemptCount"], 2);
  EXPECT_EQ(runtime["lastAutoRestartAt"], "2026-03-01T08:05:09Z");
  EXPECT_EQ(runtime["nextAutoRestartAt"], "2026-03-01T08:05:19Z");
  EXPECT_EQ(runtime["autoRestartSummary"], "Keep alive will retry.");
}

// ---- Start, stop and restart.

TEST_F(RuntimeApiTest, StartRefusals) {
  Boot();
  auto no_record = Post("/api/server/runtime/start");
  EXPECT_EQ(no_record.status, 409);
  EXPECT_EQ(Parse(no_record)["code"], "managed_startup_args_unavailable");

  SaveRecord();
  std::filesystem::rename(root_.launcher(), root_.launcher() + ".gone");
  auto missing = Post("/api/server/runtime/start");
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(Parse(missing)["code"], "runtime_not_configured");
  std::filesystem::rename(root_.launcher() + ".gone", root_.launcher());

  // A server outside the system's control: refused before the mark or the supervisor.
  SetMark({true, "earlier", FromUnixNanos(1772352309LL * 1000000000LL)});
  auto fake = StartOutside();
  ASSERT_TRUE(fake);
  ClearMessages();
  auto external = Post("/api/server/runtime/start");
  EXPECT_EQ(external.status, 409);
  EXPECT_EQ(external.body,
            "{\"code\":\"runtime_external_active\",\"message\":\"The Palworld server is already "
            "running outside VESK. Stop it there before asking VESK to start it.\"}\n");
  EXPECT_EQ(Mark().by, "earlier");
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(supervisor_->Snapshot().status, "stopped");
}

TEST_F(RuntimeApiTest, FailedLaunchIsReportedTwiceAndRestoresTheMark) {
  Boot();
  SaveRecord();
  ASSERT_EQ(::chmod(root_.launcher().c_str(), 0644), 0);
  SetMark({true, "earlier", FromUnixNanos(1772352309LL * 1000000000LL)});
  ClearMessages();
  auto resp = Post("/api/server/runtime/start");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body,
            "{\"code\":\"runtime_start_failed\",\"message\":\"The managed server could not be "
            "asked to start.\"}\n");
  // The supervisor's own change (mark cleared), then the recovery (mark back), each with the
  // three operator-state messages.
  const std::vector<std::string> once = {"runtime.status_changed", "server.readiness_changed",
                                         "server.capabilities_changed",
                                         "server.pending_changes_changed"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(MessageTypes(), twice);
  auto messages = Messages();
  auto first = Parse(http::Response{200, {}, messages[0]})["runtime"];
  auto second = Parse(http::Response{200, {}, messages[4]})["runtime"];
  EXPECT_EQ(first["status"], "error");
  EXPECT_EQ(first["lastExitCode"], -1);
  EXPECT_EQ(first["intentionalStopActive"], false);
  EXPECT_EQ(second["status"], "error");
  EXPECT_EQ(second["intentionalStopActive"], true);
  EXPECT_EQ(second["intentionalStopBy"], "earlier");
  EXPECT_EQ(Mark().by, "earlier");
  EXPECT_EQ(CountAudit("runtime.start"), 0);
}

TEST_F(RuntimeApiTest, StopBodiesAreCheckedBeforeAnyWrite) {
  Boot();
  SaveRecord();
  SetMark({true, "earlier", FromUnixNanos(1772352309LL * 1000000000LL)});
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"", 400, "invalid_json"},
      {"[1]", 400, "invalid_json"},
      {R"({"force":"yes"})", 400, "invalid_json"},
      {R"({"warningSeconds":1.5})", 400, "invalid_json"},
      {R"({"warningSeconds":-5})", 400, "invalid_shutdown_warning"},
  };
  for (const Case& c : cases) {
    auto resp = Post("/api/server/runtime/stop", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(Parse(resp)["code"], c.code) << c.body;
    EXPECT_EQ(Mark().by, "earlier") << c.body;
  }
  // Nothing runs: a graceful stop gets the shutdown command's answer, a forced one the
  // supervisor's; both put the mark back.
  auto graceful = Post("/api/server/runtime/stop", "{}");
  EXPECT_EQ(graceful.status, 502);
  EXPECT_EQ(Parse(graceful)["code"], "rcon_shutdown_failed");
  auto forced = Post("/api/server/runtime/stop", R"({"warningSeconds":-5,"force":true})");
  EXPECT_EQ(forced.status, 409);
  EXPECT_EQ(Parse(forced)["code"], "runtime_already_stopped");
  EXPECT_EQ(Mark().by, "earlier");
  EXPECT_EQ(CountAudit("runtime.stop"), 0);
}

TEST_F(RuntimeApiTest, StartStopAndRestartTheManagedServer) {
  Boot();
  SaveRecord();
  ConfigureManagedServer();
  ExecSQL(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) VALUES "
      "('a', 'settings', 's', 0, 1), ('b', 'install', 'i', 0, 0)");
  SetMark({true, "earlier", FromUnixNanos(1772352309LL * 1000000000LL)});

  auto started = Post("/api/server/runtime/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Parse(started)["runtime"]["status"], "running");
  EXPECT_FALSE(Mark().active);
  const int server = ServingPid();
  ASSERT_GT(server, 0);
  root_.Track(server);
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == server; }));
  auto pending = db::GetPendingChangeSummary(*store_);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->items.size(), 1u);
  EXPECT_EQ(pending->items[0].area, "install");
  EXPECT_EQ(CountAudit("runtime.start"), 1);

  // Start again: already running; the mark is put back and published once.
  Settle();
  ClearMessages();
  auto again = Post("/api/server/runtime/start");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Parse(again)["code"], "runtime_already_running");
  EXPECT_EQ(MessageTypes(), (std::vector<std::string>{
                                "runtime.status_changed", "server.readiness_changed",
                                "server.capabilities_changed", "server.pending_changes_changed"}));

  // Restart: the old server goes, a new one comes.
  std::filesystem::remove(PortsFile());
  auto restarted = Post("/api/server/runtime/restart");
  ASSERT_EQ(restarted.status, 200) << restarted.body;
  const int second = ServingPid();
  root_.Track(second);
  EXPECT_NE(second, server);
  EXPECT_FALSE(ProcAlive(server));
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == second; }));
  EXPECT_EQ(CountAudit("runtime.restart"), 1);

  // Graceful stop with the default message: the shutdown command, then "stopped".
  auto stopped = Post("/api/server/runtime/stop", R"({"message":"   "})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Parse(stopped)["runtime"]["status"], "stopped");
  EXPECT_NE(ManagedLog().find("RCON command: shutdown 0 Server shutdown requested by an operator."),
            std::string::npos)
      << ManagedLog();
  EXPECT_TRUE(Mark().active);
  EXPECT_EQ(Mark().by, "owner");
  EXPECT_EQ(CountAudit("runtime.stop"), 1);
}

// ---- The scripts' runtime adapter: gs_start, gs_stop and a countdown's restart through the
// event manager's backend.

std::string ScriptMember(const script::ScriptValue& v, std::string_view name) {
  const script::ScriptValue* m = v.Find(name);
  return m == nullptr ? "<absent>" : m->String();
}

TEST_F(RuntimeApiTest, ScriptsStartStopAndRestartTheManagedServer) {
  with_events_ = true;
  TestServerOptions options = FastOptions();
  options.control.keep_alive.tick = 100ms;
  Boot(options);
  SaveRecord();
  ConfigureManagedServer();
  ExecSQL(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) VALUES "
      "('a', 'settings', 's', 0, 1), ('b', 'runtime_args', 'r', 0, 1), "
      "('c', 'install', 'i', 0, 0)");
  SetMark({true, "earlier", FromUnixNanos(1772352309LL * 1000000000LL)});
  const std::shared_ptr<script::ScriptBuiltinBackend>& backend = events_->backend();
  ClearMessages();

  script::ScriptValue started = backend->GameServerStart(Context::Background(), false);
  ASSERT_EQ(started.String(), R"({"action":"gs_start","ok":true,"preview":false})");
  EXPECT_FALSE(Mark().active);
  const int server = ServingPid();
  ASSERT_GT(server, 0);
  root_.Track(server);
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == server; }));
  auto pending = db::GetPendingChangeSummary(*store_);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->items.size(), 1u);
  EXPECT_EQ(pending->items[0].area, "install");
  // Published like the endpoint's start; audited only as the script's call.
  const std::vector<std::string> types = MessageTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), "server.pending_changes_changed"), types.end());
  EXPECT_EQ(CountAudit("runtime.start"), 0);

  // A countdown's restart at zero: a new server.
  std::filesystem::remove(PortsFile());
  script::ScriptValue counting =
      backend->GameServerCountdown(Context::Background(), 1, "restart", "", 0, "", "", false);
  ASSERT_EQ(ScriptMember(counting, "ok"), "true") << counting.String();
  const int second = ServingPid();
  ASSERT_GT(second, 0);
  root_.Track(second);
  EXPECT_NE(second, server);
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == second; }));
  EXPECT_FALSE(Mark().active);

  // gs_stop: the supervisor's stop and the mark, which keep-alive then stands down for.
  ASSERT_TRUE(
      db::ApplyManagedServerSettings(
          *store_, {db::GetManagedServerSettingsDocument(*store_)->revision, {true, 30}}, owner_)
          .has_value());
  script::ScriptValue stopped = backend->GameServerStop(Context::Background(), " night ", false);
  EXPECT_EQ(stopped.String(), R"({"action":"gs_stop","ok":true,"preview":false,"reason":"night"})");
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(second); }));
  EXPECT_TRUE(Mark().active);
  EXPECT_EQ(Mark().by, "");
  EXPECT_TRUE(WaitUntil(
      [&] { return Rt().keep_alive_state().Current().state == "blocked_intentional_stop"; }));
  EXPECT_EQ(supervisor_->Snapshot().status, "stopped");

  // An outside server: the script is told the operator's sentence.
  auto fake = StartOutside();
  ASSERT_TRUE(fake);
  for (const script::ScriptValue& refused :
       {backend->GameServerStart(Context::Background(), false),
        backend->GameServerRestart(Context::Background(), "", false)}) {
    EXPECT_EQ(ScriptMember(refused, "ok"), "false");
    EXPECT_EQ(ScriptMember(refused, "errorMessage"),
              "The Palworld server is already running outside VESK. Stop it there before asking "
              "VESK to start it.");
  }
  EXPECT_TRUE(Mark().active);
}

TEST_F(RuntimeApiTest, ScriptStopDuringAnotherOperationPutsTheMarkBack) {
  with_events_ = true;
  Boot();
  const int server = StartManaged("shutdown-delay-ms=2000\n");
  ASSERT_GT(server, 0);

  http::Response stop;
  std::jthread stopper([&] { stop = Post("/api/server/runtime/stop", "{}"); });
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().status == "stopping"; }));
  script::ScriptValue busy = events_->backend()->GameServerStop(Context::Background(), "", false);
  EXPECT_EQ(busy.String(),
            R"({"action":"gs_stop","errorCode":"gs_stop_failed","errorMessage":"managed runtime )"
            R"(operation already in progress","ok":false,"preview":false})");
  stopper.join();
  EXPECT_EQ(stop.status, 200) << stop.body;
  // The endpoint's mark, put back by the refused script stop.
  EXPECT_TRUE(Mark().active);
  EXPECT_EQ(Mark().by, "owner");
}

TEST_F(RuntimeApiTest, ForcedStopOfTheManagedServerWithoutRCONEndsTheProcess) {
  Boot();
  const int server = StartManaged("rcon=off\n");
  ASSERT_GT(server, 0);
  auto stopped = Post("/api/server/runtime/stop", R"({"force":true})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Parse(stopped)["runtime"]["status"], "stopped");
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(server); }));
}

// The launcher lingers after starting its server, and the server outlives being ended (its
// kills do nothing, as for a process this program may not signal; its shutdown command takes
// ten minutes). The forced stop, the graceful stop and the restart each answer that the server
// still runs; the mark of the stop is not kept (nor cleared by the restart), and the view shows
// the server as "external".
TEST_F(RuntimeApiTest, AStopThatLeavesTheServerRunningSaysSo) {
  auto control = std::make_shared<RecordingControl>();
  processes_ = control;
  TestServerOptions options = FastOptions();
  // A graceful-shutdown wait of 30 "seconds" is 300 ms; the forced stop's grace 200 ms.
  options.control.runtime.second = 10ms;
  options.control.runtime.immediate_stop_grace = 200ms;
  Boot(options);
  SaveRecord();
  std::ofstream(root_.launcher() + ".fakeconf") << "exit-after-ms=30000\n";
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/server/runtime/stop", R"({"force":true})"},
      {"/api/server/runtime/stop", "{}"},
      {"/api/server/runtime/restart", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    ConfigureManagedServer("shutdown-delay-ms=600000\n");
    auto started = Post("/api/server/runtime/start");
    ASSERT_EQ(started.status, 200) << started.body;
    const int launcher = Parse(started)["runtime"].value("pid", 0);
    const int server = ServingPid();
    ASSERT_GT(server, 0);
    root_.Track(launcher);
    root_.Track(server);
    control->Spare(server);
    SetMark({true, "earlier", FromUnixNanos(1772352309LL * 1000000000LL)});

    auto resp = Post(c.path, c.body);
    EXPECT_EQ(resp.status, 409) << resp.body;
    EXPECT_EQ(resp.body,
              "{\"code\":\"runtime_still_running\",\"message\":\"The managed server is still "
              "running after the stop.\"}\n");
    EXPECT_TRUE(ProcAlive(server));
    EXPECT_FALSE(ProcAlive(launcher));
    EXPECT_EQ(Mark().by, "earlier");
    const JSONValue runtime = Parse(Get("/api/server/snapshot"))["runtime"];
    EXPECT_EQ(runtime["status"], "external") << runtime.dump();
    EXPECT_EQ(runtime["pid"], server);
    EXPECT_EQ(CountAudit("runtime.stop") + CountAudit("runtime.restart"), 0);

    root_.Cleanup();
    // Stopped as the next start sees it: the supervisor and the probes of a server outside it.
    ASSERT_TRUE(WaitUntil(
        [&] { return Parse(Get("/api/server/snapshot"))["runtime"]["status"] == "stopped"; }));
  }
}

TEST_F(RuntimeApiTest, StartDuringAStopIsBusy) {
  Boot();
  // The server takes 2 s to go after the shutdown command.
  const int server = StartManaged("shutdown-delay-ms=2000\n");
  ASSERT_GT(server, 0);

  http::Response stop;
  std::jthread stopper([&] { stop = Post("/api/server/runtime/stop", "{}"); });
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().status == "stopping"; }));
  auto busy = Post("/api/server/runtime/start");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Parse(busy)["code"], "runtime_busy");
  stopper.join();
  EXPECT_EQ(stop.status, 200) << stop.body;
  // The refused start put the stop's mark back.
  EXPECT_TRUE(Mark().active);
  EXPECT_EQ(Mark().by, "owner");
}

// A restart beside keep-alive: a keep-alive pass that runs once the restart has the game down,
// before the restart starts it again, starts nothing; the restart answers with the server it
// started itself. Both the managed server and one running outside the system, which the restart
// stops over RCON first.
TEST_F(RuntimeApiTest, KeepAliveStartsNoGameThatARestartHasStopped) {
  std::vector<std::string> seen;  // the supervisor's status after each pass in the gap
  on_restart_stopped_ = [&] {
    Rt().ReconcileKeepAlive();
    seen.push_back(supervisor_->Snapshot().status);
  };
  Boot();
  SaveRecord();
  SetKeepAlive(true);
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "outside server" : "managed server");
    seen.clear();
    std::unique_ptr<FakeGameProcess> fake;
    if (outside) {
      fake = StartOutside();
      ASSERT_TRUE(fake);
      ASSERT_TRUE(WaitUntil(
          [&] { return Parse(Get("/api/server/snapshot"))["runtime"]["status"] == "external"; }));
      ConfigureManagedServer();
    } else {
      ASSERT_GT(StartManaged(), 0);
      std::filesystem::remove(PortsFile());
    }
    auto restarted = Post("/api/server/runtime/restart");
    ASSERT_EQ(restarted.status, 200) << restarted.body;
    EXPECT_EQ(Parse(restarted)["runtime"]["status"], "running") << restarted.body;
    const int server = ServingPid();
    ASSERT_GT(server, 0);
    root_.Track(server);
    EXPECT_EQ(seen, (std::vector<std::string>{"stopped"}));
    EXPECT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == server; }));
    auto listed = runtime::ListManagedProcesses(root_.root());
    ASSERT_TRUE(listed.possible);
    EXPECT_EQ(listed.processes.size(), 1u);
    EXPECT_EQ(CountAudit("runtime.auto_restart"), 0);
    EXPECT_EQ(CountAudit("runtime.restart"), outside ? 2 : 1);
    // Keep-alive settles on the server the restart started.
    EXPECT_TRUE(WaitUntil([&] { return Rt().keep_alive_state().Current().state == "running"; }));
    if (fake) {
      EXPECT_TRUE(fake->WaitExit(5s).has_value());
    }
    ASSERT_EQ(Post("/api/server/runtime/stop", R"({"force":true})").status, 200);
  }
}

// A restart that stopped the game and could not start it again says so, with the cause; the
// game stays down ("error") and no restart is audited.
TEST_F(RuntimeApiTest, ARestartThatCouldNotStartTheGameSaysItStoppedIt) {
  Boot();
  const int server = StartManaged();
  ASSERT_GT(server, 0);
  auto launch = control::RuntimeLaunchConfig(*store_);
  ASSERT_TRUE(launch.has_value());
  // Still there (the launch configuration finds it), but no longer something that can be run.
  on_restart_stopped_ = [&] {
    std::filesystem::permissions(launch->executable_path,
                                 std::filesystem::perms::owner_exec |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::remove);
  };
  auto resp = Post("/api/server/runtime/restart");
  EXPECT_EQ(resp.status, 500) << resp.body;
  EXPECT_EQ(Parse(resp)["code"], "runtime_restart_failed");
  const std::string message = Parse(resp)["message"];
  EXPECT_TRUE(message.starts_with(
      "The managed server was stopped for the restart but could not be started again: "))
      << message;
  EXPECT_NE(message.find("ermission denied"), std::string::npos) << message;
  EXPECT_FALSE(ProcAlive(server));
  EXPECT_EQ(supervisor_->Snapshot().status, "error");
  EXPECT_EQ(CountAudit("runtime.restart"), 0);
}

TEST_F(RuntimeApiTest, RestartOfAnOutsideServerThatNeverExitsTimesOut) {
  TestServerOptions options = FastOptions();
  // The default 30-second wait becomes 300 ms (longer in an instrumented build).
  options.control.runtime.second = vesk::testing::Scaled(10ms);
  options.control.runtime.restart_extra = 300ms;
  options.control.runtime.minimum_limit = 1000ms;
  Boot(options);
  SaveRecord();
  auto fake = StartOutside({"--fake-shutdown-delay-ms=60000"});
  ASSERT_TRUE(fake);
  SetMark({true, "earlier", FromUnixNanos(1772352309LL * 1000000000LL)});
  const auto start = std::chrono::steady_clock::now();
  auto resp = Post("/api/server/runtime/restart");
  const int64_t ms = Millis(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(resp.status, 504) << resp.body;
  EXPECT_EQ(Parse(resp)["code"], "runtime_timeout");
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 5000);
  EXPECT_NE(OutsideLog().find("RCON command: shutdown 0 Server restart requested by an operator."),
            std::string::npos)
      << OutsideLog();
  EXPECT_EQ(Mark().by, "earlier");
  EXPECT_EQ(CountAudit("runtime.restart"), 0);
  EXPECT_TRUE(fake->Running());
}

TEST_F(RuntimeApiTest, ForcedStopOfAnOutsideServerThatRCONCannotReach) {
  Boot();
  SaveRecord();
  // Found through the HTTP API only; its RCON port is closed, and the supervisor tracks nothing.
  {
    auto fake = StartOutside({"--fake-rcon=off"});
    ASSERT_TRUE(fake);
    auto resp = Post("/api/server/runtime/stop", R"({"force":true})");
    EXPECT_EQ(resp.status, 502) << resp.body;
    EXPECT_EQ(Parse(resp)["code"], "rcon_stop_failed");
    EXPECT_FALSE(Mark().active);
    EXPECT_EQ(CountAudit("runtime.stop"), 0);
    EXPECT_TRUE(fake->Running());
  }
  // Started by hand inside the install root: adopted as "external", ended by the supervisor.
  ConfigureManagedServer("rcon=off\n");
  auto by_hand = FakeGameProcess::Start({.executable = root_.server()});
  ASSERT_TRUE(by_hand.has_value()) << by_hand.error().message();
  ASSERT_EQ(Parse(Get("/api/server/snapshot"))["runtime"]["status"], "external");
  auto resp = Post("/api/server/runtime/stop", R"({"force":true})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Parse(resp)["runtime"]["status"], "stopped");
  EXPECT_TRUE((*by_hand)->WaitExit(5s).has_value());
  EXPECT_EQ(CountAudit("runtime.stop"), 1);
  EXPECT_EQ(Mark().by, "owner");
}

// The supervisor's last look came from a process list taken before the server was started by
// hand: the forced stop looks again and ends it rather than answering that RCON failed.
TEST_F(RuntimeApiTest, ForcedStopLooksAgainPastAStaleProcessList) {
  TestServerOptions options = FastOptions();
  // Long enough to serve the list of the first look to the stop's, short enough for the watch
  // of an adopted server to see it end.
  options.control.runtime.managed_process_cache = 1500ms;
  options.control.runtime.external_probe_cache =
      0ms;  // the game's HTTP API shows it running at once
  Boot(options);
  SaveRecord();
  ConfigureManagedServer("rcon=off\n");
  ASSERT_EQ(Parse(Get("/api/server/snapshot"))["runtime"]["status"], "stopped");
  auto by_hand = FakeGameProcess::Start({.executable = root_.server()});
  ASSERT_TRUE(by_hand.has_value()) << by_hand.error().message();
  ASSERT_EQ(Parse(Get("/api/server/snapshot"))["runtime"]["status"], "external");
  auto resp = Post("/api/server/runtime/stop", R"({"force":true})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Parse(resp)["runtime"]["status"], "stopped");
  EXPECT_TRUE((*by_hand)->WaitExit(5s).has_value());
  EXPECT_EQ(CountAudit("runtime.stop"), 1);
}

TEST_F(RuntimeApiTest, TheServerGoesFirstAndTheGameKeepsRunning) {
  Boot();
  const int server = StartManaged();
  ASSERT_GT(server, 0);

  // The API server goes while the supervisor still watches the game (as at the end of the
  // program): later changes reach no listener, and no detector is asked.
  if (unregister_) unregister_();
  unregister_ = nullptr;
  handler_ = nullptr;
  server_.reset();
  ClearMessages();
  ::kill(server, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().status != "running"; }, 10s));
  supervisor_.reset();
  EXPECT_TRUE(Messages().empty());

  // A second server and supervisor over the same store: destroying both leaves the game
  // running.
  std::filesystem::remove(PortsFile());
  supervisor_ = std::make_shared<runtime::Supervisor>(FastSupervisorOptions());
  TestServerOptions options = FastOptions();
  options.supervisor = supervisor_;
  server_ = std::make_unique<TestServer>(config::Config{}, store_, broker_, "", std::move(options));
  handler_ = server_->Routes();
  ASSERT_EQ(Post("/api/server/runtime/start").status, 200);
  const int second = ServingPid();
  root_.Track(second);
  ASSERT_TRUE(WaitUntil([&] { return supervisor_->Snapshot().pid == second; }));
  handler_ = nullptr;
  server_.reset();
  supervisor_.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ProcAlive(second));
}

}  // namespace runtime_api
}  // namespace vesk::testing
