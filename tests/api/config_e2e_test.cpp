// The real binary with a copy of the fake game server as the managed server: the install choice
// and its dry run, the settings as an editor and a viewer see them, keep-alive switched on while
// the game is stopped (an intentional stop, nothing starts), and keep-alive starting the game
// again after it was killed, as the push channel and the audit log show. Every process started
// here ends in the teardown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/path.h"
#include "db/store.h"
#include "support/end_to_end.h"
#include "support/install_root.h"
#include "support/racers.h"
#include "support/time_scale.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kAdminPassword[] = "s3cret-admin";
constexpr char kPassword[] = "FirstPass123";

class ConfigEndToEndTest : public InstallRootEndToEndTest {
 protected:
  // The game's files: a copy of the settings fixture naming the fake's ports and password, the
  // log and save folders; the server copy serves those ports and writes its pid.
  void PrepareInstallRoot() {
    InstallRootEndToEndTest::PrepareInstallRoot();
    ServeSettingsPorts(kAdminPassword);
  }

  void StartManager() { StartServer(); }
  std::string Login(const std::string& user) { return EndToEndTest::Login(user, kPassword); }
  Result<HttpAnswer> Do(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& bearer = "") {
    return EndToEndTest::Do(method, target, body, bearer.empty() ? owner_ : bearer);
  }
  // The install root saved as an existing install, as an operator attaches it.
  void AttachInstallRoot() {
    auto setup = Do("POST", "/api/server/managed-setup",
                    R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                        root_.root() + "\"}}");
    ASSERT_EQ(setup->status, 200) << setup->body;
  }
  JSONValue Runtime() { return JSON(Do("GET", "/api/server/snapshot"))["runtime"]; }
  // A save of the settings as GET gives them now, with their revisions.
  JSONValue SaveOfCurrentSettings() {
    const JSONValue current = JSON(Do("GET", "/api/server/settings"));
    return {{"palworld",
             {{"baseRevision", current["palworld"]["revision"]},
              {"values", current["palworld"]["values"]}}},
            {"managedServer",
             {{"baseRevision", current["managedServer"]["revision"]},
              {"values", current["managedServer"]["values"]}}}};
  }

  std::string owner_;
};

TEST_F(ConfigEndToEndTest, ConfigurationAndKeepAlive) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword, {{"viewer1", "viewer"}}));
  PrepareInstallRoot();
  StartManager();
  owner_ = Login("owner1");
  const std::string viewer = Login("viewer1");

  // ---- The install choice: the store's own snapshot, without the outbox consumer's status.
  auto setup = Do("POST", "/api/server/managed-setup",
                  R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                      root_.root() + "\"}}");
  ASSERT_EQ(setup->status, 200) << setup->body;
  auto saved = JSON(setup);
  EXPECT_FALSE(saved.contains("quento"));
  EXPECT_EQ(saved["server"]["installMode"], "attach_existing");
  auto dry =
      Do("POST", "/api/server/validate-existing",
         R"({"installMode":"install_new","managedPaths":{"installRoot":")" + root_.root() + "\"}}");
  ASSERT_EQ(dry->status, 200) << dry->body;
  EXPECT_EQ(JSON(dry)["findings"], JSONValue::array());

  // ---- The settings: the passwords only for an editor, the same revisions for both.
  auto as_owner = JSON(Do("GET", "/api/server/settings"));
  auto as_viewer = JSON(Do("GET", "/api/server/settings", "", viewer));
  EXPECT_EQ(as_owner["palworld"]["values"]["adminPassword"], kAdminPassword);
  EXPECT_EQ(as_viewer["palworld"]["values"]["adminPassword"], "");
  EXPECT_EQ(as_viewer["palworld"]["values"]["serverPassword"], "");
  EXPECT_EQ(as_viewer["palworld"]["revision"], as_owner["palworld"]["revision"]);
  EXPECT_EQ(as_viewer["managedServer"]["revision"], as_owner["managedServer"]["revision"]);
  auto put = Do("PUT", "/api/server/settings", "{}");
  EXPECT_EQ(put->status, 404);
  EXPECT_EQ(put->body, "404 page not found\n");

  // ---- Keep-alive switched on while the game is stopped: marked, standing down, not started.
  JSONValue values = as_owner["managedServer"]["values"];
  values["keepAlive"] = true;
  JSONValue body = {
      {"palworld",
       {{"baseRevision", as_owner["palworld"]["revision"]},
        {"values", as_owner["palworld"]["values"]}}},
      {"managedServer",
       {{"baseRevision", as_owner["managedServer"]["revision"]}, {"values", values}}}};
  auto on = Do("POST", "/api/server/settings", body.dump());
  ASSERT_EQ(on->status, 200) << on->body;
  auto runtime = Runtime();
  EXPECT_EQ(runtime["keepAliveEnabled"], true);
  EXPECT_EQ(runtime["intentionalStopActive"], true);
  EXPECT_EQ(runtime["intentionalStopBy"], "Owner1");
  EXPECT_EQ(runtime["autoRestartState"], "blocked_intentional_stop");
  EXPECT_EQ(runtime["autoRestartAttemptCount"], 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Runtime()["status"], "stopped");
  EXPECT_FALSE(std::filesystem::exists(PortsFile()));

  // ---- An operator's start clears the mark; the game is killed; keep-alive starts it again.
  auto start = Do("POST", "/api/server/runtime/start");
  ASSERT_EQ(start->status, 200) << start->body;
  const int server = WaitPidIn(PortsFile(), "pid");
  ASSERT_GT(server, 0);
  root_.Track(server);
  ASSERT_TRUE(WaitUntil([&] { return Runtime()["pid"] == server; }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return Runtime()["autoRestartState"] == "running"; }, 30s))
      << Runtime().dump();

  std::mutex mu;
  std::vector<JSONValue> seen;  // guarded by mu
  auto ticket = JSON(Do("POST", "/api/auth/ws-ticket"));
  auto ws = WsClient::ConnectEvents(port_, ticket["ticket"].get<std::string>());
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  std::jthread reader([&] {
    for (;;) {
      auto m = (*ws)->Read(std::chrono::seconds(60));
      if (!m) return;
      auto v = ParseJSON(*m);
      std::lock_guard lock(mu);
      if (v && (*v)["type"] == "runtime.status_changed") seen.push_back((*v)["runtime"]);
    }
  });
  // On an early failure the manager goes first, which closes the channel and ends the reader.
  struct EndManager {
    ServerProcess* p;
    ~EndManager() {
      if (p->Running()) p->Signal(SIGKILL);
    }
  } end_manager{servers_.back().get()};
  std::filesystem::remove(PortsFile());
  ASSERT_EQ(::kill(server, SIGKILL), 0);

  // "starting", then "running" with the restart summary.
  auto restarted = [&] {
    std::lock_guard lock(mu);
    bool starting = false;
    for (const auto& r : seen) {
      if (r["autoRestartState"] == "starting") starting = true;
      if (starting && r["autoRestartState"] == "running" &&
          r["autoRestartSummary"] == "Keep alive restarted the managed server.") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(restarted, 40s));
  const int again = WaitPidIn(PortsFile(), "pid");
  root_.Track(again);
  EXPECT_GT(again, 0);
  EXPECT_NE(again, server);

  StopServer(*servers_.back());
  reader.join();

  auto store = db::Store::Open(home_.Sub("VESK/server/vesk.db"), std::string(64, '0'),
                               home_.Sub("VESK/server/state.json"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  {
    auto conn = (*store)->Acquire();
    ASSERT_TRUE(conn.has_value());
    auto st = conn->Query(
        "SELECT actor_username, detail_json FROM audit_events WHERE action = "
        "'runtime.auto_restart'");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->Step().value_or(false));
    EXPECT_FALSE(st->NullableText(0).has_value());
    auto detail = ParseJSON(st->Text(1));
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ((*detail)["attemptCount"], 1);
    EXPECT_EQ((*detail)["executablePath"], root_.launcher());
  }
  ASSERT_TRUE((*store)->Close().has_value());
}

// The game's settings file replaced by what some other program may put there: a link (dangling,
// to an empty file, to a settings-shaped file in the manager's data directory) or a FIFO, with a
// defaults file of that program's choosing beside it. Nothing is read through the name or seeded
// into it: reading answers "needs repair" at once, a save rewrites nothing, and the snapshot says
// why, naming the file. A regular file back in place is served again.
TEST_F(ConfigEndToEndTest, ASettingsFileThatIsNotARegularFileIsNeitherReadNorWritten) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword, {{"viewer1", "viewer"}}));
  PrepareInstallRoot();
  const std::string settings = root_.Sub("Pal/Saved/Config/WindowsServer/PalWorldSettings.ini");
  const std::string fixture = ReadAll(settings);
  std::ofstream(root_.Sub("DefaultPalWorldSettings.ini")) << "* * * * * root evil\n" << fixture;
  const std::string data_copy = home_.Sub("VESK/server/PalWorldSettings.ini");
  std::ofstream(data_copy) << fixture;
  std::filesystem::create_directories(home_.Sub("outside"));
  const std::string empty = home_.Sub("outside/empty.ini");
  std::ofstream(empty) << "";
  StartManager();
  owner_ = Login("owner1");
  const std::string viewer = Login("viewer1");
  ASSERT_NO_FATAL_FAILURE(AttachInstallRoot());
  JSONValue save = SaveOfCurrentSettings();
  save["palworld"]["values"]["serverName"] = "written through a link";

  struct Case {
    std::string name;
    std::function<void()> make;  // puts something other than a regular file at `settings`
  };
  const std::string dangling = home_.Sub("outside/cron-entry");
  const std::vector<Case> cases = {
      {"dangling link", [&] { std::filesystem::create_symlink(dangling, settings); }},
      {"link to an empty file", [&] { std::filesystem::create_symlink(empty, settings); }},
      {"link into the data directory",
       [&] { std::filesystem::create_symlink(data_copy, settings); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings);
    ASSERT_NO_FATAL_FAILURE(c.make());
    const auto started = std::chrono::steady_clock::now();
    auto got = Do("GET", "/api/server/settings", "", viewer);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(5s));
    EXPECT_EQ(got->status, 409) << got->body;
    EXPECT_EQ(JSON(got)["code"], "managed_settings_repair_required");
    auto saved = Do("POST", "/api/server/settings", save.dump());
    EXPECT_EQ(saved->status, 409) << saved->body;
    EXPECT_EQ(JSON(saved)["code"], "managed_settings_repair_required");
    const std::string snapshot = Do("GET", "/api/server/snapshot")->body;
    EXPECT_NE(
        snapshot.find("managed settings repair required: " + settings + " is not a regular file"),
        std::string::npos)
        << snapshot;

    // Nothing created, seeded or rewritten anywhere; the name is as it was put there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dangling)));
    EXPECT_EQ(ReadAll(empty), "");
    EXPECT_EQ(ReadAll(data_copy), fixture);
    EXPECT_EQ(std::filesystem::is_fifo(settings), c.name == "FIFO");
    EXPECT_EQ(std::filesystem::is_symlink(settings), c.name != "FIFO");
  }

  // A regular file in its place: read and saved again.
  std::filesystem::remove(settings);
  std::ofstream(settings) << fixture;
  auto back = Do("GET", "/api/server/settings", "", viewer);
  EXPECT_EQ(back->status, 200) << back->body;
  auto saved = Do("POST", "/api/server/settings", save.dump());
  EXPECT_EQ(saved->status, 200) << saved->body;
  EXPECT_NE(ReadAll(settings).find("written through a link"), std::string::npos);
  EXPECT_EQ(ReadAll(data_copy), fixture);
}

// A folder on the way to the settings file swapped for a link out of the install root (to a
// folder holding a settings-shaped file, to an empty folder, to the manager's data directory):
// nothing is read through it, no folder or seed is created at its target, a save rewrites
// nothing, and the answer is "needs repair" with the reason in the snapshot.
TEST_F(ConfigEndToEndTest, ASettingsFolderThatLeadsOutIsNeitherReadNorWritten) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  const std::string config = root_.Sub("Pal/Saved/Config");
  const std::string settings = config + "/WindowsServer/PalWorldSettings.ini";
  const std::string fixture = ReadAll(settings);
  std::ofstream(root_.Sub("DefaultPalWorldSettings.ini")) << fixture;
  const std::string shaped = home_.Sub("outside/shaped");
  std::filesystem::create_directories(shaped + "/WindowsServer");
  std::ofstream(shaped + "/WindowsServer/PalWorldSettings.ini") << fixture;
  const std::string empty = home_.Sub("outside/empty");
  std::filesystem::create_directories(empty);
  const std::string data = home_.Sub("VESK/server");
  StartManager();
  owner_ = Login("owner1");
  ASSERT_NO_FATAL_FAILURE(AttachInstallRoot());
  JSONValue save = SaveOfCurrentSettings();
  save["palworld"]["values"]["serverName"] = "written through a link";
  std::filesystem::rename(config, root_.Sub("Pal/Saved/Config.real"));

  // The reason names the folder on the way and where it leads.
  const std::string folder = config + "/WindowsServer";
  const std::vector<std::pair<std::string, std::string>> targets = {
      {shaped, "leads outside the install root"},
      {empty, "leads outside the install root"},
      {data, "leads into the server's data directory"}};
  for (const auto& [target, why] : targets) {
    SCOPED_TRACE(target);
    std::filesystem::remove(config);
    std::filesystem::create_symlink(target, config);
    auto got = Do("GET", "/api/server/settings");
    EXPECT_EQ(got->status, 409) << got->body;
    EXPECT_EQ(JSON(got)["code"], "managed_settings_repair_required");
    auto saved = Do("POST", "/api/server/settings", save.dump());
    EXPECT_EQ(saved->status, 409) << saved->body;
    const std::string snapshot = Do("GET", "/api/server/snapshot")->body;
    EXPECT_NE(snapshot.find("managed settings repair required: the managed settings folder " +
                            folder + " " + why),
              std::string::npos)
        << snapshot;
  }
  EXPECT_EQ(ReadAll(shaped + "/WindowsServer/PalWorldSettings.ini"), fixture);
  EXPECT_TRUE(std::filesystem::is_empty(empty));
  EXPECT_FALSE(std::filesystem::exists(data + "/WindowsServer"));

  // The real folder back in place: read again.
  std::filesystem::remove(config);
  std::filesystem::rename(root_.Sub("Pal/Saved/Config.real"), config);
  EXPECT_EQ(Do("GET", "/api/server/settings")->status, 200);
}

// Every entry below `dir` by its relative path, with the digest of each regular file, except the
// manager's database and its journal, which it writes as it answers.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(entry.path(), dir).string();
    if (rel.starts_with("vesk.db")) continue;
    out[rel] =
        entry.is_regular_file() && !entry.is_symlink() ? Sha256Hex(ReadAll(entry.path())) : "";
  }
  return out;
}

// Another program exchanges the settings file's folder (Pal/Saved/Config/WindowsServer) with a
// link beside it as fast as it can, the link leading into the manager's data directory (which
// holds no settings file: a seed through the link would make one) and, in a second case, to an
// outside folder holding a settings-shaped file, during 100 reads and 100 saves. Each answer is
// about the real file or the refusal; nothing outside the install root is created or changed.
TEST_F(ConfigEndToEndTest, SettingsFolderExchangedWithALinkDuringReadsAndSaves) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  const std::string folder = root_.Sub("Pal/Saved/Config/WindowsServer");
  const std::string link = folder + "-link";
  const std::string fixture = ReadAll(folder + "/PalWorldSettings.ini");
  std::ofstream(root_.Sub("DefaultPalWorldSettings.ini")) << fixture;
  const std::string data = home_.Sub("VESK/server");
  const std::string outside = home_.Sub("outside");
  std::filesystem::create_directories(outside);
  std::string shaped = fixture;
  const size_t name_at = shaped.find("ServerName=");
  ASSERT_NE(name_at, std::string::npos);
  shaped.insert(name_at + 11, "\"Outside\",Unused=");
  std::ofstream(outside + "/PalWorldSettings.ini") << shaped;
  StartManager();
  owner_ = Login("owner1");
  ASSERT_NO_FATAL_FAILURE(AttachInstallRoot());
  JSONValue current = JSON(Do("GET", "/api/server/settings"));
  ASSERT_EQ(current["palworld"]["values"]["serverName"], "Ann's \"Pal\" Server (EU, PvE)");

  for (const std::string& target : {data, outside}) {
    SCOPED_TRACE(target);
    const auto data_before = Contents(data);
    const auto outside_before = Contents(outside);
    std::filesystem::create_symlink(target, link);
    std::atomic<int> exchanges{0};
    int answered = 0;
    int refused = 0;
    // Either the refusal or the document of the real file naming `want` as the server's name,
    // which then stands for the real file.
    auto check = [&](const Result<HttpAnswer>& got, const JSONValue& want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      if (got->status == 409 && JSON(got)["code"] == "managed_settings_repair_required") {
        ++refused;
        return;
      }
      if (got->status != 200) {
        ADD_FAILURE() << "neither the real file's document nor the refusal: " << got->body;
        return;
      }
      const JSONValue doc = JSON(got);
      EXPECT_EQ(doc["palworld"]["values"]["serverName"], want);
      ++answered;
      current = doc;
    };
    {
      Racers racers;
      racers.Start([&] { ExchangeWithLinks({folder}, exchanges); });
      ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0; }));
      for (int i = 0; i < 100; ++i) {
        const JSONValue name = current["palworld"]["values"]["serverName"];
        ASSERT_NO_FATAL_FAILURE(check(Do("GET", "/api/server/settings"), name));
        JSONValue save = {{"palworld",
                           {{"baseRevision", current["palworld"]["revision"]},
                            {"values", current["palworld"]["values"]}}},
                          {"managedServer",
                           {{"baseRevision", current["managedServer"]["revision"]},
                            {"values", current["managedServer"]["values"]}}}};
        save["palworld"]["values"]["serverName"] = "Saved " + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(check(Do("POST", "/api/server/settings", save.dump()),
                                      save["palworld"]["values"]["serverName"]));
      }
      EXPECT_GT(exchanges.load(), 100);
    }
    if (std::filesystem::is_symlink(folder)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
    std::filesystem::remove(link);
    EXPECT_EQ(answered + refused, 200);
    EXPECT_EQ(Contents(data), data_before);
    EXPECT_EQ(Contents(outside), outside_before);
    EXPECT_EQ(JSON(Do("GET", "/api/server/settings"))["palworld"]["values"]["serverName"],
              current["palworld"]["values"]["serverName"]);
  }
}

// Another program exchanges the settings file with a hard link to one of the manager's own files
// (config.json, then vesk.db) beside it in bursts as fast as it can, during 40 saves each. A save
// writes the file it read or nothing: one that finds another file under the name by then is refused
// as a change since the read. config.json stays byte for byte as it was, vesk.db stays a database
// without a byte of the settings file, and the manager starts again on both.
TEST_F(ConfigEndToEndTest, SettingsFileExchangedWithAHardLinkToADataFileDuringSaves) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  const std::string settings = root_.Sub("Pal/Saved/Config/WindowsServer/PalWorldSettings.ini");
  const std::string link = settings + "-link";
  const std::string data = home_.Sub("VESK/server");
  StartManager();
  owner_ = Login("owner1");
  ASSERT_NO_FATAL_FAILURE(AttachInstallRoot());
  const std::string config_before = ReadAll(data + "/config.json");
  // The real file's inode: after the exchanges stop, the name is put back on it.
  struct stat real {};
  ASSERT_EQ(::stat(settings.c_str(), &real), 0);

  int saved = 0;
  std::string last_saved;
  for (const std::string& target : std::vector<std::string>{"config.json", "vesk.db"}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(::link((data + "/" + target).c_str(), link.c_str()), 0) << ErrnoText(errno);
    std::atomic<int> exchanges{0};
    {
      // Bursts of exchanges as fast as they go, each ended with the real file back under the
      // name for a while: a save inside a burst races the exchanges at every step, and one that
      // falls between bursts shows that saves are still made at all, however slow the build.
      Racers racers;
      racers.Start([&] {
        bool swapped = false;
        const auto burst_end = std::chrono::steady_clock::now() + 20ms;
        while (std::chrono::steady_clock::now() < burst_end || swapped) {
          if (::renameat2(AT_FDCWD, settings.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) ==
              0) {
            exchanges.fetch_add(1);
            swapped = !swapped;
          }
        }
        racers.Pace(20ms);
      });
      ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0; }));
      for (int i = 0; i < 40; ++i) {
        // A read that meets the data file under the name is refused: the next one is tried.
        JSONValue save;
        ASSERT_TRUE(WaitUntil([&] {
          auto got = Do("GET", "/api/server/settings");
          if (!got || got->status != 200) return false;
          const JSONValue current = JSON(got);
          save = {{"palworld",
                   {{"baseRevision", current["palworld"]["revision"]},
                    {"values", current["palworld"]["values"]}}},
                  {"managedServer",
                   {{"baseRevision", current["managedServer"]["revision"]},
                    {"values", current["managedServer"]["values"]}}}};
          return true;
        }));
        const std::string name = target + " round " + std::to_string(i);
        save["palworld"]["values"]["serverName"] = name;
        auto answer = Do("POST", "/api/server/settings", save.dump());
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        if (answer->status == 200) {
          ++saved;
          last_saved = name;
          continue;
        }
        EXPECT_EQ(answer->status, 409) << answer->body;
        const std::string code = JSON(answer)["code"];
        EXPECT_TRUE(code == "managed_settings_revision_conflict" ||
                    code == "managed_settings_repair_required")
            << answer->body;
      }
    }
    struct stat at {};
    ASSERT_EQ(::stat(settings.c_str(), &at), 0);
    if (at.st_ino != real.st_ino) {
      ASSERT_EQ(::renameat2(AT_FDCWD, settings.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
                0);
    }
    ASSERT_EQ(::unlink(link.c_str()), 0);
    EXPECT_EQ(ReadAll(data + "/config.json"), config_before);
    const std::string db = ReadAll(data + "/vesk.db");
    EXPECT_TRUE(db.starts_with(std::string("SQLite format 3", 16)));
    EXPECT_EQ(db.find("OptionSettings"), std::string::npos);
  }
  EXPECT_GT(saved, 0);

  // Both files are the manager's as before: it starts on them, and the file holds the last save.
  StopServer(server());
  StartManager();
  owner_ = Login("owner1");
  EXPECT_EQ(JSON(Do("GET", "/api/server/settings"))["palworld"]["values"]["serverName"],
            last_saved);
}

}  // namespace
}  // namespace vesk::testing
