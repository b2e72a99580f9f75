// The real binary controlling copies of the fake game server over HTTPS and the push channel:
// the views without a managed server, start (the launch as the supervisor makes it, the
// hand-off, cleared pending changes, live updates, audit), graceful stop over RCON, a server
// outside the install root, and a game that outlives the manager and is taken back as
// "external" by the next one. Every process started here ends in the teardown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "db/managed_server_setup.h"
#include "db/store.h"
#include "support/end_to_end.h"
#include "support/fake_game_process.h"
#include "support/held_port.h"
#include "support/install_root.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace runtime_e2e {

using namespace std::chrono_literals;

constexpr char kAdminPassword[] = "s3cret-admin";
constexpr char kOwnerPassword[] = "FirstPass123";

// The value of a "Key:\tvalue" line of /proc/<pid>/status.
std::string StatusField(int pid, const std::string& key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::string(TrimSpace(std::string_view(line).substr(key.size() + 1)));
    }
  }
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; ++pos) ++n;
  return n;
}

class RuntimeEndToEndTest : public InstallRootEndToEndTest {
 protected:
  void TearDown() override {
    EndToEndTest::TearDown();
    outside_.reset();
    InstallRootEndToEndTest::TearDown();
  }

  // Starts the manager and waits until it serves.
  ServerProcess& StartManager() { return StartServer(); }
  void StopManager(ServerProcess& p, int sig) { StopServer(p, sig); }

  JSONValue Snapshot() {
    auto s = Do("GET", "/api/server/snapshot", "", token_);
    EXPECT_EQ(s->status, 200) << s->body;
    return JSON(s);
  }

  // The managed record and the game's files, written through the store while no manager runs:
  // the settings name the fake's ports, a 'settings' change waits for a start and a 'paths'
  // one for a restart.
  void SaveRecord() {
    PrepareInstallRoot();

    auto store = db::Store::Open(home_.Sub("VESK/server/vesk.db"), fingerprint_,
                                 home_.Sub("VESK/server/state.json"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    db::ManagedServerSetupInput in;
    in.install_mode = "attach_existing";
    in.managed_paths.install_root = root_.root();
    auto saved = db::SaveManagedServer(**store, db::SessionContext{}, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    {
      auto conn = (*store)->Acquire();
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(conn->Exec("DELETE FROM pending_changes").has_value());
      ASSERT_TRUE(conn->Exec("INSERT INTO pending_changes (id, area, summary, requires_restart, "
                             "requires_start) VALUES ('s', 'settings', 'Settings saved.', 0, 1), "
                             "('p', 'paths', 'Install root changed.', 1, 0)")
                      .has_value());
    }
    ASSERT_TRUE((*store)->Close().has_value());

    // The launcher records its start and lingers a moment, so that its process can be looked
    // at; the server copy serves the settings' ports.
    std::ofstream(root_.launcher() + ".fakeconf") << "record=1\nexit-after-ms=3000\n";
    ServeSettingsPorts(kAdminPassword);
  }
  std::string GameLog() const { return ReadAll(root_.Sub("Pal/Saved/Logs/Pal.log")); }

  // The push channel of a session of its own, read on a thread of its own until the session is
  // logged out (or the manager goes), so that the test can wait for messages with a limit.
  class Channel {
   public:
    Channel(RuntimeEndToEndTest& t) : t_(t) {
      auto session =
          JSON(t.Do("POST", "/api/auth/login",
                    std::string(R"({"username":"owner1","password":")") + kOwnerPassword + "\"}"));
      refresh_ = session["refreshToken"];
      auto ticket = t.Do("POST", "/api/auth/ws-ticket", "", session["accessToken"]);
      auto ws = WsClient::ConnectEvents(t.port_, JSON(ticket)["ticket"].get<std::string>());
      EXPECT_TRUE(ws.has_value()) << ws.error().message();
      if (!ws) return;
      ws_ = std::move(*ws);
      reader_ = std::thread([this] {
        for (;;) {
          auto m = ws_->Read(std::chrono::hours(1));
          if (!m) return;
          auto v = ParseJSON(*m);
          std::lock_guard lock(mu_);
          if (v) seen_.push_back(*v);
        }
      });
    }
    // Logs the session out, which closes the connection and ends the reader.
    ~Channel() {
      if (!reader_.joinable()) return;
      (void)t_.Do("POST", "/api/auth/logout", R"({"refreshToken":")" + refresh_ + "\"}");
      reader_.join();
    }
    std::vector<JSONValue> Seen() {
      std::lock_guard lock(mu_);
      return seen_;
    }
    void Clear() {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    bool Has(const std::string& type, const std::string& action = "") {
      for (const auto& m : Seen()) {
        if (m["type"] == type && (action.empty() || m["event"]["action"] == action)) return true;
      }
      return false;
    }

   private:
    RuntimeEndToEndTest& t_;
    std::string refresh_;
    std::unique_ptr<WsClient> ws_;
    std::thread reader_;
    std::mutex mu_;
    std::vector<JSONValue> seen_;  // guarded by mu_
  };

  std::string fingerprint_ = std::string(64, '0');
  std::string token_;
  std::unique_ptr<FakeGameProcess> outside_;
};

TEST_F(RuntimeEndToEndTest, ManagedServerLifecycle) {
  // ---- No managed server yet.
  ServerProcess& first = StartManager();
  std::string bootstrap = BootstrapToken(first);
  ASSERT_EQ(bootstrap.size(), 12u);
  ASSERT_EQ(Do("POST", "/api/setup/initialize",
               R"({"token":")" + bootstrap + R"(","username":"Owner1","password":")" +
                   kOwnerPassword + "\"}")
                ->status,
            200);
  token_ = Login("owner1", kOwnerPassword);
  fingerprint_ = JSON(Do("GET", "/api/health"))["certificateFingerprint"];

  // A wrong method gets the plain 404 before any token check.
  auto wrong = Do("DELETE", "/api/server/snapshot");
  EXPECT_EQ(wrong->status, 404);
  EXPECT_EQ(wrong->body, "404 page not found\n");
  auto empty = Snapshot();
  EXPECT_EQ(empty["server"]["managedServerId"], "unconfigured");
  EXPECT_EQ(empty["runtime"]["status"], "stopped");
  EXPECT_EQ(empty["dashboard"], JSONValue({{"playersOnline", 0}}));
  auto status = Do("GET", "/api/server/status", "", token_);
  EXPECT_EQ(status->status, 409);
  EXPECT_EQ(JSON(status)["code"], "rest_api_unavailable");
  auto start = Do("POST", "/api/server/runtime/start", "", token_);
  EXPECT_EQ(start->status, 409);
  EXPECT_EQ(JSON(start)["code"], "managed_startup_args_unavailable");
  StopManager(first, SIGTERM);

  // ---- Start the managed server.
  SaveRecord();
  StartManager();
  auto ws = std::make_unique<Channel>(*this);
  start = Do("POST", "/api/server/runtime/start", "", token_);
  ASSERT_EQ(start->status, 200) << start->body;
  auto started = JSON(start);
  EXPECT_EQ(started["runtime"]["status"], "running");
  const int launcher = started["runtime"]["pid"];
  root_.Track(launcher);

  // The launched process: the executable as given, its folder, a clean signal state, a process
  // group of its own and nothing of the manager's descriptors. Looked at once the server it
  // started listens and before it ends.
  const int server = WaitPidIn(PortsFile(), "pid");
  ASSERT_GT(server, 0);
  root_.Track(server);
  const std::string record = root_.launcher() + ".record.json";
  auto launched = ParseJSON(ReadAll(record));
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ((*launched)["argv"], JSONValue::array({root_.launcher(), "-port=8211"}));
  EXPECT_EQ((*launched)["cwd"], root_.root());
  ASSERT_TRUE(ProcAlive(launcher));
  EXPECT_EQ(StatusField(launcher, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(launcher, "SigIgn"), "0000000000001000");
  const std::string stat = ReadAll("/proc/" + std::to_string(launcher) + "/stat");
  auto fields = Fields(std::string_view(stat).substr(stat.rfind(')') + 1));
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[2], std::to_string(launcher));
  // The launcher's own hand-off pipe closes a moment after its server has exec'd, which a
  // loaded machine can stretch past the server's first answer: waited for, not assumed.
  std::map<std::string, std::string> fds;
  EXPECT_TRUE(WaitUntil([&] {
    fds.clear();
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(launcher) + "/fd", ec)) {
      fds[entry.path().filename().string()] =
          std::filesystem::read_symlink(entry.path(), ec).string();
    }
    return fds.size() == 3;
  }));
  EXPECT_EQ(fds, (std::map<std::string, std::string>{
                     {"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));

  // The hand-off is followed to the server the launcher started.
  ASSERT_TRUE(WaitUntil([&] { return Snapshot()["runtime"]["pid"] == server; }, 15s));
  auto snapshot = Snapshot();
  for (const auto& item : snapshot["pendingChanges"]["items"]) {
    EXPECT_NE(item["area"], "settings");
  }
  EXPECT_EQ(snapshot["pendingChanges"]["items"].size(), 1u);

  // Live updates: the runtime status with the three operator-state messages, and the audit.
  EXPECT_TRUE(WaitUntil([&] {
    return ws->Has("runtime.status_changed") && ws->Has("server.readiness_changed") &&
           ws->Has("server.capabilities_changed") && ws->Has("server.pending_changes_changed") &&
           ws->Has("audit.created", "runtime.start");
  }));

  // ---- Graceful stop: refusals first, then the shutdown command over RCON.
  auto bad = Do("POST", "/api/server/runtime/stop", "", token_);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(JSON(bad)["code"], "invalid_json");
  auto negative = Do("POST", "/api/server/runtime/stop", R"({"warningSeconds":-5})", token_);
  EXPECT_EQ(negative->status, 400);
  EXPECT_EQ(JSON(negative)["code"], "invalid_shutdown_warning");
  EXPECT_EQ(Snapshot()["runtime"]["intentionalStopActive"], false);
  auto stop = Do("POST", "/api/server/runtime/stop", "{}", token_);
  ASSERT_EQ(stop->status, 200) << stop->body;
  auto stopped = JSON(stop);
  EXPECT_EQ(stopped["runtime"]["status"], "stopped");
  EXPECT_EQ(stopped["runtime"]["intentionalStopActive"], true);
  EXPECT_EQ(stopped["runtime"]["intentionalStopBy"], "Owner1");
  const JSONValue stop_mark_at = stopped["runtime"]["intentionalStopAt"];
  EXPECT_EQ(Count(GameLog(), "RCON command: shutdown 0 Server shutdown requested by an operator."),
            1u)
      << GameLog();
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(server); }));

  // ---- A server outside the install root on the settings' HTTP API port, RCON closed.
  auto outside = FakeGameProcess::Start(
      {.args = {"--fake-rest-port=" + std::to_string(rest_port_), "--fake-rcon=off",
                std::string("--fake-password=") + kAdminPassword}});
  ASSERT_TRUE(outside.has_value()) << outside.error().message();
  outside_ = std::move(*outside);
  // Once the verdict cached before it ran has expired.
  EXPECT_TRUE(WaitUntil([&] { return Snapshot()["runtime"]["status"] == "external"; }));
  auto runtime = Snapshot()["runtime"];
  EXPECT_EQ(runtime["status"], "external");
  EXPECT_EQ(runtime["pendingRestartRequired"], true);
  EXPECT_EQ(runtime["pendingStartOnlyChanges"], false);
  start = Do("POST", "/api/server/runtime/start", "", token_);
  EXPECT_EQ(start->status, 409);
  EXPECT_EQ(JSON(start)["code"], "runtime_external_active");
  EXPECT_EQ(Snapshot()["runtime"]["intentionalStopAt"], stop_mark_at);
  ws->Clear();
  auto forced = Do("POST", "/api/server/runtime/stop", R"({"force":true})", token_);
  EXPECT_EQ(forced->status, 502) << forced->body;
  EXPECT_EQ(JSON(forced)["code"], "rcon_stop_failed");
  runtime = Snapshot()["runtime"];
  EXPECT_EQ(runtime["intentionalStopAt"], stop_mark_at);
  EXPECT_EQ(runtime["intentionalStopBy"], "Owner1");
  // The recovery publishes the state; no audit entry is written for the failed stop.
  EXPECT_TRUE(WaitUntil([&] { return ws->Has("server.pending_changes_changed"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(ws->Has("audit.created"));
  EXPECT_TRUE(outside_->Running());
  outside_.reset();
  ws.reset();

  // ---- The game outlives the manager; the next manager takes it back as "external".
  std::filesystem::remove(PortsFile());
  // Once the verdict cached while the outside server ran has expired.
  EXPECT_TRUE(WaitUntil([&] { return Snapshot()["runtime"]["status"] == "stopped"; }));
  start = Do("POST", "/api/server/runtime/start", "", token_);
  ASSERT_EQ(start->status, 200) << start->body;
  const int survivor = WaitPidIn(PortsFile(), "pid");
  ASSERT_GT(survivor, 0);
  root_.Track(survivor);
  ASSERT_TRUE(WaitUntil([&] { return Snapshot()["runtime"]["pid"] == survivor; }, 15s));
  StopManager(*servers_.back(), SIGINT);
  EXPECT_TRUE(ProcAlive(survivor));

  StartManager();
  runtime = Snapshot()["runtime"];
  EXPECT_EQ(runtime["status"], "external");
  EXPECT_EQ(runtime["pid"], survivor);
  stop = Do("POST", "/api/server/runtime/stop", "{}", token_);
  ASSERT_EQ(stop->status, 200) << stop->body;
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(survivor); }));
  EXPECT_EQ(Count(GameLog(), "RCON command: shutdown 0 Server shutdown requested by an operator."),
            2u)
      << GameLog();
  EXPECT_EQ(Snapshot()["runtime"]["status"], "stopped");
  StopManager(*servers_.back(), SIGTERM);
}

// RCON is no part of readiness: a server whose settings switch it off is "ready", and the
// capability tells why the console and a graceful stop will be refused. A start that fails or
// is refused answers with its fixed message, and the console line of the request gives the
// cause.
TEST_F(RuntimeEndToEndTest, ReadyWithoutRCONAndFailedStartsNameTheirCause) {
  PrepareInstallRoot({{"RCONEnabled=True", "RCONEnabled=False"}});
  CreateAccountsAndAttach(kOwnerPassword);
  ServerProcess& manager = StartManager();
  token_ = Login("owner1", kOwnerPassword);

  auto readiness = JSON(Do("GET", "/api/server/readiness", "", token_));
  EXPECT_EQ(readiness["overall"], "ready") << readiness.dump();
  auto rcon = JSON(Do("GET", "/api/server/capabilities", "", token_))["rcon"];
  EXPECT_EQ(rcon["status"], "reduced") << rcon.dump();
  EXPECT_EQ(rcon["summary"], "RCON is disabled in the managed settings");

  // The launcher cannot be run (no execute permission, for root as well).
  std::filesystem::permissions(
      root_.launcher(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto start = Do("POST", "/api/server/runtime/start", "", token_);
  EXPECT_EQ(start->status, 500);
  EXPECT_EQ(JSON(start),
            JSONValue({{"code", "runtime_start_failed"},
                       {"message", "The managed server could not be asked to start."}}));
  const std::string cause =
      manager.WaitForLine("api: POST /api/server/runtime/start: 500 runtime_start_failed: (.+)$");
  EXPECT_NE(cause.find(root_.launcher()), std::string::npos) << manager.Output();
  EXPECT_NE(cause.find("ermission denied"), std::string::npos) << manager.Output();
  EXPECT_EQ(start->body.find("ermission"), std::string::npos);

  // A refusal under 500 reaches the console too, with its cause.
  std::filesystem::permissions(root_.launcher(), std::filesystem::perms::owner_all);
  std::filesystem::remove(root_.launcher());
  start = Do("POST", "/api/server/runtime/start", "", token_);
  EXPECT_EQ(start->status, 409);
  EXPECT_EQ(JSON(start)["code"], "runtime_not_configured");
  EXPECT_FALSE(
      manager.WaitForLine("api: POST /api/server/runtime/start: 409 runtime_not_configured: .+")
          .empty())
      << manager.Output();
  StopManager(manager, SIGTERM);
}

// Another program holds the game's RCON port, so the game server the launcher starts ends at
// once. The start is answered (the launch worked); then the console prints one line saying that
// the game server stopped unasked, how long it ran and whose exit code was recorded, and the
// runtime view shows the same sentence.
TEST_F(RuntimeEndToEndTest, AGameThatEndsAtOnceIsToldOnTheConsoleAndInTheView) {
  PrepareInstallRoot();
  ServeSettingsPorts(kAdminPassword);
  CreateAccountsAndAttach(kOwnerPassword);
  // Bound, not listening: the game cannot bind it, and a probe is refused at once.
  auto holder = std::make_unique<HeldPort>(static_cast<uint16_t>(rcon_port_));
  ASSERT_TRUE(holder->bound());

  ServerProcess& manager = StartManager();
  token_ = Login("owner1", kOwnerPassword);
  auto start = Do("POST", "/api/server/runtime/start", "", token_);
  ASSERT_EQ(start->status, 200) << start->body;
  // The launcher, tracked for the teardown while it runs.
  if (auto pid = JSON(start)["runtime"]["pid"]; pid.is_number()) root_.Track(pid.get<int>());

  const std::string line = manager.WaitForLine(
      "runtime: (The game server .*stopped [0-9][0-9.ms]*s after its start without being asked "
      "to; .*exit code.*)$",
      Scaled(30s));
  ASSERT_FALSE(line.empty()) << manager.Output();
  // Whose code it is: the launcher's when the server was gone before it was found, else not
  // known (the launcher started it).
  EXPECT_TRUE(line.find("exit code 0 is that of the launcher PalServer.exe, not of the game "
                        "server") != std::string::npos ||
              line.find("its exit code is not known (the launcher started it)") !=
                  std::string::npos)
      << line;
  EXPECT_EQ(Count(manager.Output(), "without being asked to"), 1u) << manager.Output();
  auto runtime = Snapshot()["runtime"];
  EXPECT_EQ(runtime["status"], "stopped") << runtime.dump();
  EXPECT_EQ(runtime["lastExitCode"], 0);
  EXPECT_EQ(runtime["lastExitSummary"], line);

  // Asked to start again once the port is free: the game serves, and stopping it as asked
  // tells nothing more.
  holder.reset();
  start = Do("POST", "/api/server/runtime/start", "", token_);
  ASSERT_EQ(start->status, 200) << start->body;
  EXPECT_EQ(JSON(start)["runtime"]["lastExitSummary"], line);
  const int server = WaitPidIn(PortsFile(), "pid");
  ASSERT_GT(server, 0);
  root_.Track(server);
  ASSERT_TRUE(WaitUntil([&] { return Snapshot()["runtime"]["pid"] == server; }, Scaled(15s)));
  auto stop = Do("POST", "/api/server/runtime/stop", R"({"force":true})", token_);
  ASSERT_EQ(stop->status, 200) << stop->body;
  EXPECT_FALSE(JSON(stop)["runtime"].contains("lastExitSummary")) << stop->body;
  EXPECT_EQ(Count(manager.Output(), "without being asked to"), 1u) << manager.Output();
  StopManager(manager, SIGTERM);
}

}  // namespace runtime_e2e
}  // namespace vesk::testing
