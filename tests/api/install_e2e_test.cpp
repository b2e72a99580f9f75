// The real binary installing a new game server over HTTPS and the push channel: the download
// addresses of config.json pointing at a plain-http download server on 127.0.0.1, the fake
// SteamCMD as the bootstrap archive, the quento payload found in the working folder. Every
// process started here ends in the teardown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "db/managed_server_setup.h"
#include "db/store.h"
#include "fakes/install_fakes.h"
#include "support/end_to_end.h"
#include "support/fake_game_process.h"
#include "support/folder_chain.h"
#include "support/install_root.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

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
  // The owner account, and a managed server to be installed new into `install_root`.
  void SetUpNewInstall(const std::string& install_root) {
    CreateAccounts(kOwnerPassword, {}, [&](db::Store& store, const db::SessionContext& owner) {
      db::ManagedServerSetupInput in;
      in.install_mode = "install_new";
      in.managed_paths.install_root = install_root;
      ASSERT_TRUE(db::SaveManagedServer(store, owner, in).has_value());
    });
  }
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
  // The owner account, with the game server at `root` attached as the managed one.
  void CreateAccountsAttaching(const std::string& root) {
    CreateAccounts(kOwnerPassword, {}, [&](db::Store& store, const db::SessionContext& owner) {
      db::ManagedServerSetupInput in;
      in.install_mode = "attach_existing";
      in.managed_paths.install_root = root;
      auto saved = db::SaveManagedServer(store, owner, in);
      ASSERT_TRUE(saved.has_value()) << saved.error().message();
    });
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

// The names in a folder, sorted.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// Whether any regular file below `root` (no link followed) holds `needle`.
bool TreeHolds(const std::string& root, const std::string& needle) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

// The resident memory of a process, in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A writer of the game's folders leaves a link to the manager's secrets, a FIFO or a device where
// UE4SS's Mods folder or its mod lists belong. The UE4SS job fails naming what it found; no byte
// of the key or the token reaches the game's folders, nothing is made in the data directory,
// no shape holds the job or grows the server's memory, and the server still stops at once.
TEST_F(InstallEndToEndTest, HostileShapesInTheGamesFoldersFailTheUE4SSJobAndHoldNothing) {
  const std::string root = home_.Sub("Game");
  const std::string data = home_.Sub("VESK/server");
  home_.Write("Game/PalServer.exe", "MZ");
  ASSERT_NO_FATAL_FAILURE(CreateAccountsAttaching(root));
  constexpr char kToken[] = "bot-token-that-must-stay-home";
  home_.Write("VESK/server/discord-token.txt", kToken);
  StartManager();
  token_ = EndToEndTest::Login("Owner1", kOwnerPassword);
  const std::string key = ReadAll(data + "/server-key.pem");
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos);
  const std::set<std::string> data_names = NamesIn(data);
  const std::string target = root + "/Pal/Binaries/Win64";
  const std::string mods = target + "/ue4ss/Mods";

  struct Case {
    std::string name;
    std::function<void()> shape;
    std::string error;  // a part of the job's error
  };
  auto link = [](const std::string& to, const std::string& at) {
    std::filesystem::create_directories(DirPath(at));
    std::filesystem::create_symlink(to, at);
  };
  const std::vector<Case> cases = {
      {"mods.txt a link to the key", [&] { link(data + "/server-key.pem", mods + "/mods.txt"); },
       mods + "/mods.txt is a symbolic link, not a regular file"},
      {"mods.txt a link to the token",
       [&] { link(data + "/discord-token.txt", mods + "/mods.txt"); },
       mods + "/mods.txt is a symbolic link, not a regular file"},
      {"Mods a link to the data directory", [&] { link(data, mods); },
       mods + " is a symbolic link, not a folder"},
      {"the target folder a link to the data directory", [&] { link(data, target); },
       "the UE4SS target folder " + target},
      {"mods.json a link to /dev/zero", [&] { link("/dev/zero", mods + "/mods.json"); },
       mods + "/mods.json is a symbolic link, not a regular file"},
      {"mods.json a FIFO",
       [&] {
         std::filesystem::create_directories(mods);
         ASSERT_EQ(::mkfifo((mods + "/mods.json").c_str(), 0644), 0);
       },
       mods + "/mods.json is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root + "/Pal");
    c.shape();
    // Every row is tried, so that each shows what it does.
    auto started = Do("POST", "/api/server/ue4ss");
    if (!started || started->status != 202) {
      ADD_FAILURE() << "not started: " << (started ? started->body : started.error().message());
      continue;
    }
    const std::string job_id = JSON(started)["currentJob"]["jobId"];
    JSONValue last;
    const bool ended = WaitUntil(
        [&] {
          auto status = Do("GET", "/api/server/install-status");
          if (!status || status->status != 200) return false;
          last = JSON(status)["lastJob"];
          return last.is_object() && last["jobId"] == job_id;
        },
        Scaled(std::chrono::milliseconds(20000)));
    if (!ended) {
      ADD_FAILURE() << "the job never ended; the server "
                    << (server().Running() ? "runs" : "ended");
      continue;
    }
    EXPECT_EQ(last.value("state", ""), "failed");
    const std::string error = last.value("errorMessage", "");
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(TreeHolds(root, "PRIVATE KEY")) << "the key reached the game's folders";
    EXPECT_FALSE(TreeHolds(root, kToken)) << "the token reached the game's folders";
    EXPECT_EQ(NamesIn(data), data_names) << "something was made in the data directory";
    EXPECT_LT(ResidentKiB(server().pid()), 1024 * 1024) << "the server's memory grew";
  }

  // A job holds nothing: the server ends at once.
  server().Signal(SIGTERM);
  EXPECT_EQ(server().Wait(Scaled(std::chrono::milliseconds(5000))), 0) << server().Output();
}

// A UE4SS archive with a folder entry thousands of levels deep (a few kilobytes, and no digest
// is pinned): the job fails with a message that says why, and the server goes on answering; the
// copy into the game's folders goes no deeper than a walk goes.
TEST_F(InstallEndToEndTest, AnArchiveFolderFarDeeperThanAnyWalkFailsTheJobNotTheServer) {
  const std::string root = home_.Sub("Game");
  home_.Write("Game/PalServer.exe", "MZ");
  ASSERT_NO_FATAL_FAILURE(CreateAccountsAttaching(root));
  // Deeper than a copy with a call per level survived (its stack overflowed below 10,000 levels
  // in the release build; instrumented frames are larger). Each level costs a removal at the
  // end, so the chain is no deeper than that.
  constexpr int kLevels = kSanitizerBuild ? 4000 : 12000;
  std::vector<ZipEntry> entries = UE4SSArchiveEntries();
  std::string deep;
  for (int i = 0; i < kLevels; ++i) deep += "d/";
  entries.push_back({deep, "", ZipEntry::Kind::kDir});
  downloads_.Serve(kUE4SSPath, ZipBytes(home_.Sub("zips"), entries));
  const std::string target = root + "/Pal/Binaries/Win64";
  // The deep chains are removed here, also on failure: a path-based removal cannot reach their
  // bottom.
  struct RemoveChains {
    std::vector<std::string> parents;
    ~RemoveChains() {
      for (const std::string& parent : parents) {
        std::error_code ec;
        FolderChain::RemoveExisting(parent, "d", kLevels);
        for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
          if (e.is_directory()) FolderChain::RemoveExisting(e.path().string(), "d", kLevels);
        }
      }
    }
  } remove_chains{{target, home_.Sub("tmp")}};
  StartManager();
  token_ = EndToEndTest::Login("Owner1", kOwnerPassword);

  auto started = Do("POST", "/api/server/ue4ss");
  ASSERT_TRUE(started && started->status == 202)
      << (started ? started->body : started.error().message());
  const std::string job_id = JSON(started)["currentJob"]["jobId"];
  JSONValue last;
  const bool ended = WaitUntil(
      [&] {
        if (!server().Running()) return true;
        auto status = Do("GET", "/api/server/install-status");
        if (!status || status->status != 200) return false;
        last = JSON(status)["lastJob"];
        return last.is_object() && last["jobId"] == job_id;
      },
      Scaled(std::chrono::milliseconds(60000)));
  ASSERT_TRUE(server().Running()) << "the server ended: " << server().Output();
  ASSERT_TRUE(ended) << "the job never ended";
  EXPECT_EQ(last.value("state", ""), "failed");
  const std::string error = last.value("errorMessage", "");
  // Whichever step meets the depth first (the extraction or the copy) names it.
  EXPECT_NE(error.find("UE4SS"), std::string::npos) << error;
  EXPECT_NE(error.find("d/d/d/d"), std::string::npos) << error;
  auto health = Do("GET", "/api/health");
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, 200);

  // No deeper in the game's folders than a walk goes.
  std::string below = target;
  for (size_t i = 0; i <= kMaxWalkDepth; ++i) below += "/d";
  EXPECT_FALSE(std::filesystem::exists(below));
}

// SIGTERM while SteamCMD runs: the job is stopped, its SteamCMD killed, and the server ends
// within 5 seconds.
TEST_F(InstallEndToEndTest, TerminationDuringARunningJobEndsTheServerAtOnce) {
  const std::string install_root = home_.Sub("Game Root");
  ASSERT_NO_FATAL_FAILURE(SetUpNewInstall(install_root));
  home_.Write("SteamCMD/steamcmd.exe.fakeconf",
              "FAKE_WAIT_FOR_FILE='" + home_.Sub("never") + "'\n");
  StartManager();
  token_ = EndToEndTest::Login("Owner1", kOwnerPassword);
  auto started = Do("POST", "/api/server/install");
  ASSERT_EQ(started->status, 202) << started->body;
  // SteamCMD is running, and waiting, once the job shows the last line it prints before it
  // waits. (The summary that names the install stands only until its first line is read.)
  std::string last;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto status = Do("GET", "/api/server/install-status");
        if (!status) return false;
        last = status->body;
        const JSONValue job = JSON(status)["currentJob"];
        return job.is_object() && job.value("state", "") == "running" &&
               job.value("latestMessage", "") == "Loading Steam API...OK";
      },
      Scaled(std::chrono::milliseconds(20000))))
      << last;
  const auto signalled = std::chrono::steady_clock::now();
  server().Signal(SIGTERM);
  EXPECT_EQ(server().Wait(Scaled(std::chrono::milliseconds(5000))), 0) << server().Output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(std::chrono::seconds(5)));
}

// The manager killed with SIGKILL while an install job's SteamCMD runs: SteamCMD ends with it and
// writes nothing more into the install root behind the next start's back.
TEST_F(InstallEndToEndTest, SteamCMDEndsWhenTheManagerIsKilledDuringAJob) {
  const std::string install_root = home_.Sub("Game Root");
  ASSERT_NO_FATAL_FAILURE(SetUpNewInstall(install_root));
  const std::string pidfile = home_.Sub("steamcmd.pid");
  home_.Write("SteamCMD/steamcmd.exe.fakeconf",
              "FAKE_WAIT_FOR_FILE='" + home_.Sub("never") + "'\nFAKE_PIDFILE='" + pidfile + "'\n");
  StartManager();
  token_ = EndToEndTest::Login("Owner1", kOwnerPassword);
  auto started = Do("POST", "/api/server/install");
  ASSERT_EQ(started->status, 202) << started->body;
  int steamcmd = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Not there until the fake has started: read without failing the test meanwhile.
        std::ifstream in(pidfile);
        return static_cast<bool>(in >> steamcmd) && steamcmd > 0;
      },
      Scaled(std::chrono::milliseconds(20000))))
      << server().Output();
  ASSERT_TRUE(ProcAlive(steamcmd));
  server().Signal(SIGKILL);
  ASSERT_TRUE(server().Wait(Scaled(std::chrono::milliseconds(5000))).has_value());
  const bool ended =
      WaitUntil([&] { return !ProcAlive(steamcmd); }, Scaled(std::chrono::milliseconds(5000)));
  if (!ended) ::kill(steamcmd, SIGKILL);
  EXPECT_TRUE(ended) << "SteamCMD outlived the manager";
}

}  // namespace install_e2e
}  // namespace vesk::testing
