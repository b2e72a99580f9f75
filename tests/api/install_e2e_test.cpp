// The real binary installing a new game server over HTTPS and the push channel: the download
// addresses of config.json pointing at a plain-http download server on 127.0.0.1, the fake
// SteamCMD as the bootstrap archive, the quento payload found in the working folder. Every
// process started here ends in the teardown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "db/managed_server_setup.h"
#include "db/store.h"
#include "fakes/install_fakes.h"
#include "support/end_to_end.h"
#include "support/fake_game_process.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace install_e2e {

using namespace std::chrono_literals;

constexpr char kOwnerPassword[] = "FirstPass123";
constexpr char kBootstrapPath[] = "/client/installer/steamcmd.zip";
constexpr char kUE4SSPath[] = "/UE4SS-Palworld.zip";

class InstallEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    WriteConfig({"\"steamCmdBootstrapUrl\": \"" + downloads_.URL(kBootstrapPath) + "\"",
                 "\"ue4ssArchiveUrl\": \"" + downloads_.URL(kUE4SSPath) + "\""});
    downloads_.Serve(kBootstrapPath, ZipBytes(home_.Sub("zips"), SteamCMDBootstrapEntries()));
    downloads_.Serve(kUE4SSPath, ZipBytes(home_.Sub("zips"), UE4SSArchiveEntries()));
    // The program finds the quento payload in its working folder, which it inherits.
    WriteQuentoPayload(home_.Sub("app"));
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(home_.Sub("app"));
    std::filesystem::create_directories(home_.Sub("tmp"));
  }
  void TearDown() override {
    ws_.reset();
    EndToEndTest::TearDown();
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
  }

  std::string DBPath() const { return home_.Sub("VESK/server/vesk.db"); }

  void StartManager() { StartServer({"TMPDIR=" + home_.Sub("tmp")}); }
  void StopManager() {
    ws_.reset();
    StopServer(server());
  }
  Result<HttpAnswer> Do(const std::string& method, const std::string& target) {
    return EndToEndTest::Do(method, target, "", token_);
  }
  void Login() { token_ = EndToEndTest::Login("owner1", kOwnerPassword); }
  void OpenChannel() {
    auto ticket = Do("POST", "/api/auth/ws-ticket");
    auto ws = WsClient::ConnectEvents(port_, JSON(ticket)["ticket"].get<std::string>());
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ws_ = std::move(*ws);
  }
  // Reads the push channel until a "job.updated" of `job_id` in `state`; that message's job.
  JSONValue WaitJobUpdate(const std::string& job_id, const std::string& state) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto m = ws_->Read(5s);
      if (!m) break;
      auto v = ParseJSON(*m);
      if (v && (*v)["type"] == "job.updated" && (*v)["job"]["jobId"] == job_id &&
          (*v)["job"]["state"] == state) {
        return (*v)["job"];
      }
    }
    ADD_FAILURE() << "no job.updated " << state << " for " << job_id;
    return JSONValue();
  }
  JSONValue Snapshot() {
    auto s = Do("GET", "/api/server/snapshot");
    EXPECT_EQ(s->status, 200) << s->body;
    return JSON(s);
  }
  std::vector<std::string> PendingAreas() {
    std::vector<std::string> areas;
    const JSONValue snapshot = Snapshot();
    for (const auto& item : snapshot["pendingChanges"]["items"]) areas.push_back(item["area"]);
    return areas;
  }
  // Saves an install choice while no manager runs.
  void SaveRecord(const std::string& mode, const std::string& install_root) {
    auto store = db::Store::Open(DBPath(), fingerprint_, home_.Sub("VESK/server/state.json"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    db::ManagedServerSetupInput in;
    in.install_mode = mode;
    in.managed_paths.install_root = install_root;
    auto saved = db::SaveManagedServer(**store, db::SessionContext{}, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    ASSERT_TRUE((*store)->Close().has_value());
  }
  // One statement on the database the running manager uses (waiting out its locks).
  void ExecWhileRunning(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DBPath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
    sqlite3_free(err);
    sqlite3_close(db);
  }

  DownloadServer downloads_;
  std::string old_cwd_;
  std::string fingerprint_;
  std::string token_;
  std::unique_ptr<WsClient> ws_;
};

TEST_F(InstallEndToEndTest, InstallANewServerThroughTheAPI) {
  // ---- No managed server yet.
  StartManager();
  std::string bootstrap = BootstrapToken(server());
  ASSERT_EQ(bootstrap.size(), 12u);
  ASSERT_EQ(client_
                ->Do("POST", "/api/setup/initialize",
                     R"({"token":")" + bootstrap + R"(","username":"Owner1","password":")" +
                         kOwnerPassword + "\"}")
                ->status,
            200);
  Login();
  fingerprint_ = JSON(Do("GET", "/api/health"))["certificateFingerprint"];
  auto status = Do("GET", "/api/server/install-status");
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, "{}\n");
  auto refused = Do("POST", "/api/server/install");
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(JSON(refused)["code"], "install_not_configured");
  StopManager();

  // ---- A saved new install; SteamCMD will wait for a file once bootstrapped.
  const std::string install_root = home_.Sub("Game Root");
  SaveRecord("install_new", install_root);
  const std::string go = home_.Sub("go");
  home_.Write("SteamCMD/steamcmd.exe.fakeconf", "FAKE_WAIT_FOR_FILE='" + go + "'\n");
  StartManager();
  Login();
  OpenChannel();
  ASSERT_EQ(PendingAreas(), std::vector<std::string>{"install"});

  auto started = Do("POST", "/api/server/install");
  ASSERT_EQ(started->status, 202) << started->body;
  const JSONValue queued = JSON(started)["currentJob"];
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_EQ(queued["kind"], "install");
  const std::string job_id = queued["jobId"];
  WaitJobUpdate(job_id, "running");
  auto busy = Do("POST", "/api/server/steamcmd");
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(JSON(busy)["code"], "install_operation_in_progress");

  home_.Write("go", "");
  JSONValue done = WaitJobUpdate(job_id, "succeeded");
  EXPECT_EQ(done["managedUe4ssApplied"], true) << done.dump();
  EXPECT_EQ(done["managedUe4ssSource"], downloads_.URL(kUE4SSPath));
  auto after = JSON(Do("GET", "/api/server/install-status"));
  EXPECT_FALSE(after.contains("currentJob"));
  EXPECT_EQ(after["lastJob"]["jobId"], job_id);
  EXPECT_EQ(after["lastJob"]["state"], "succeeded");
  EXPECT_TRUE(std::filesystem::exists(install_root + "/PalServer.exe"));
  EXPECT_TRUE(std::filesystem::exists(install_root +
                                      "/Pal/Binaries/Win64/ue4ss/Mods/Quento/Scripts/config.lua"));
  // The archives and the staging folder are gone.
  EXPECT_TRUE(std::filesystem::is_empty(home_.Sub("tmp")));

  // The follow-ups: the pending install is cleared, the UE4SS package recorded.
  EXPECT_TRUE(PendingAreas().empty());
  JSONValue ue4ss = Snapshot()["ue4ss"];
  EXPECT_EQ(ue4ss["managedByVesk"], true);
  EXPECT_EQ(ue4ss["managedSourceTag"], done["managedUe4ssTag"]);
  EXPECT_EQ(ue4ss["managedAssetName"], done["managedUe4ssAsset"]);
  ASSERT_TRUE(ue4ss.contains("lastManagedAt")) << ue4ss.dump();
  const JSONValue applied_at = ue4ss["lastManagedAt"];

  // ---- A later job leaves a change made since and the time of application alone.
  ExecWhileRunning(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) "
      "VALUES ('later', 'install', 'Install pending.', 0, 0)");
  std::filesystem::remove(home_.Sub("SteamCMD/steamcmd.exe.fakeconf"));
  std::this_thread::sleep_for(20ms);  // a stored time of application would move on
  auto steamcmd = Do("POST", "/api/server/steamcmd");
  ASSERT_EQ(steamcmd->status, 202) << steamcmd->body;
  WaitJobUpdate(JSON(steamcmd)["currentJob"]["jobId"], "succeeded");
  EXPECT_EQ(PendingAreas(), std::vector<std::string>{"install"});
  EXPECT_EQ(Snapshot()["ue4ss"]["lastManagedAt"], applied_at);
  StopManager();

  // ---- The same folder adopted: an install is refused for its mode.
  SaveRecord("attach_existing", install_root);
  StartManager();
  Login();
  auto invalid = Do("POST", "/api/server/install");
  EXPECT_EQ(invalid->status, 409) << invalid->body;
  EXPECT_EQ(JSON(invalid)["code"], "install_mode_invalid");
  // SteamCMD and an update are allowed for an adopted server, but it has no SteamCMD folder
  // saved: the answer keeps its fixed message, the console line of the request says why.
  struct Refused {
    const char* path;
    const char* code;
    const char* message;
  };
  for (const Refused& r : {Refused{"/api/server/steamcmd", "install_steamcmd_failed",
                                   "The managed SteamCMD request could not be started."},
                           Refused{"/api/server/update", "install_update_failed",
                                   "The managed update request could not be started."}}) {
    SCOPED_TRACE(r.path);
    auto answer = Do("POST", r.path);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(JSON(answer), JSONValue({{"code", r.code}, {"message", r.message}}));
    EXPECT_TRUE(
        server().WaitOutput(std::string("api: POST ") + r.path + ": 500 " + r.code +
                            ": managed install is not configured: no SteamCMD folder is saved "
                            "(managedPaths.steamCmdRoot)\n"))
        << server().Output();
  }
  StopManager();
}

}  // namespace install_e2e
}  // namespace vesk::testing
