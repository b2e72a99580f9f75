// The real binary making backups of a managed install root while a fake game server started
// outside the manager serves the settings file's ports: destinations as the settings view
// judges them, a scheduled backup at once after enabling, a failing scheduled backup logged,
// manual backups with their archives read back by unzip, pruning and deletion. Every process
// started here ends in the teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "support/end_to_end.h"
#include "support/fake_game_process.h"
#include "support/folder_chain.h"
#include "support/install_root.h"
#include "support/many_files.h"
#include "support/racers.h"
#include "support/run_command.h"
#include "support/staging_leftover.h"
#include "support/time_scale.h"
#include "support/wait_until.h"
#include "support/watched_step.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace backups_e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kAdminPassword[] = "s3cret-admin";
constexpr char kPassword[] = "FirstPass123";

// The entry names of an archive in their order, with their methods ("Defl:" and the level for
// Deflate).
std::vector<std::pair<std::string, std::string>> Entries(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  auto [text, status] = RunCommand("unzip -v '" + zip + "'");
  EXPECT_EQ(status, 0) << text;
  std::istringstream in(text);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (line.starts_with("--------")) {
      if (body) break;
      body = true;
      continue;
    }
    if (!body) continue;
    std::istringstream fields(line);
    std::string length, method, size, cmpr, date, time, crc, name;
    fields >> length >> method >> size >> cmpr >> date >> time >> crc;
    std::getline(fields >> std::ws, name);
    out.push_back({name, method});
  }
  return out;
}

std::vector<std::string> ZipFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("palworld-backup-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class BackupsEndToEndTest : public InstallRootEndToEndTest {
 protected:
  void TearDown() override {
    EndToEndTest::TearDown();
    game_.reset();
    InstallRootEndToEndTest::TearDown();
  }

  // The settings file naming the fake's ports, and saved data with nested folders, names that
  // differ only in letter case and an empty folder.
  void PrepareInstallRoot() {
    InstallRootEndToEndTest::PrepareInstallRoot();
    fs::create_directories(root_.Sub("Pal/Saved/SaveGames/0/ABC/Players"));
    fs::create_directories(root_.Sub("Pal/Saved/Empty"));
    std::ofstream(root_.Sub("Pal/Saved/SaveGames/0/ABC/Level.sav")) << "level";
    std::ofstream(root_.Sub("Pal/Saved/SaveGames/0/ABC/level.sav")) << "lower";
    std::ofstream(root_.Sub("Pal/Saved/SaveGames/0/ABC/Players/p.sav")) << "p";
  }

  // The accounts and the install root, with a bot token in the manager's data directory that
  // no archive may hold; the data directory.
  std::string PrepareWithSecretInDataDir() {
    CreateAccounts(kPassword);
    PrepareInstallRoot();
    const std::string data_dir = home_.Sub("VESK/server");
    std::ofstream(data_dir + "/discord-token.txt") << "bot-token-secret";
    return data_dir;
  }

  // The manager, with `env` ("KEY=value" each) and `binary`.
  void StartManager(const std::vector<std::string>& env = {},
                    const std::string& binary = ServerBinaryPath()) {
    fs::create_directories(home_.Sub("tmp"));
    std::vector<std::string> all = {"TMPDIR=" + home_.Sub("tmp")};
    all.insert(all.end(), env.begin(), env.end());
    StartServer(all, binary);
    owner_ = Login("owner1", kPassword);
  }
  Result<HttpAnswer> Call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return Do(method, target, body, owner_);
  }
  JSONValue Patch(const std::string& body) {
    auto saved = Call("PATCH", "/api/backups/settings", body);
    EXPECT_EQ(saved->status, 200) << saved->body;
    return JSON(saved);
  }
  JSONValue List() { return JSON(Call("GET", "/api/backups")); }
  // Attaches the install at `install_root` as the managed server.
  void Attach(const std::string& install_root) {
    auto setup = Call("POST", "/api/server/managed-setup",
                      R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                          install_root + "\"}}");
    ASSERT_EQ(setup->status, 200) << setup->body;
  }
  std::string DefaultDest() { return root_.Sub("Pal/Saved/SaveGames/Backups"); }

  std::unique_ptr<FakeGameProcess> game_;
  std::string owner_;
};

TEST_F(BackupsEndToEndTest, DestinationsScheduleArchivesPruningAndDeletion) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword, {{"viewer1", "viewer"}}));
  PrepareInstallRoot();
  const std::string requests = home_.Sub("requests.log");
  auto game = FakeGameProcess::Start(
      {.args = {"--fake-rcon-port=" + std::to_string(rcon_port_),
                "--fake-rest-port=" + std::to_string(rest_port_),
                std::string("--fake-password=") + kAdminPassword,
                "--fake-install-root=" + home_.Sub("outside"), "--fake-request-log=" + requests}});
  ASSERT_TRUE(game.has_value()) << game.error().message();
  game_ = std::move(*game);
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());

  // ---- Destinations: the default one is usable; "daily" too; "../x" and the logs are not.
  auto view = JSON(Call("GET", "/api/backups/settings"));
  ASSERT_EQ(view["resolvedDestinations"].size(), 1u) << view.dump();
  EXPECT_EQ(view["resolvedDestinations"][0]["status"], "available");
  EXPECT_EQ(view["resolvedDestinationPath"], DefaultDest());
  const std::string logs = root_.Sub("Pal/Saved/Logs");
  view = Patch(R"({"destinationFolder":"daily","destinationFolders":["../x",")" + logs + "\"]}");
  EXPECT_EQ(view["resolvedDestinations"][0]["status"], "available");
  EXPECT_EQ(view["resolvedDestinations"][0]["resolvedPath"], DefaultDest() + "/daily");
  EXPECT_EQ(view["resolvedDestinations"][1]["detail"],
            "relative backup destinations must stay inside the managed backup root");
  EXPECT_EQ(view["resolvedDestinations"][2]["detail"],
            "backup destinations cannot point at or contain managed save, settings, or log "
            "paths");

  // ---- Enabled with a destination on the log folder: the scheduled run fails and says so.
  Patch(R"({"enabled":true,"destinationFolder":")" + logs + "\"}");
  EXPECT_TRUE(server().WaitOutput("WARN scheduled backup failed error=", Scaled(20s)));
  EXPECT_EQ(List()["items"].size(), 0u);

  // ---- A new manager (a fresh timetable): enabling on an empty catalogue backs up at once.
  StopServer(server());
  StartManager();
  Patch(R"({"enabled":true,"destinationFolder":")" + DefaultDest() + "\"}");
  ASSERT_TRUE(WaitUntil([&] { return List()["items"].size() == 1; }, Scaled(30s)));
  auto item = List()["items"][0];
  EXPECT_EQ(item["kind"], "scheduled");
  EXPECT_EQ(item["createdBy"], "system");
  EXPECT_NE(ReadAll(requests).find(R"("method":"POST","path":"/v1/api/save")"), std::string::npos)
      << ReadAll(requests);
  // The audit entry follows the catalogue entry.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const JSONValue audit = JSON(Call("GET", "/api/audit"));
        for (const auto& e : audit["items"]) {
          if (e["action"] == "backups.created") return e["actorLabel"] == "system";
        }
        return false;
      },
      Scaled(10s)));
  const std::string first = item["primaryArtifactPath"];
  auto entries = Entries(first);
  std::vector<std::string> names;
  for (const auto& [name, method] : entries) {
    names.push_back(name);
    EXPECT_TRUE(method.starts_with("Defl:")) << name << " " << method;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Saved/Config/WindowsServer/PalWorldSettings.ini",
                                             "Saved/SaveGames/0/ABC/Level.sav",
                                             "Saved/SaveGames/0/ABC/Players/p.sav",
                                             "Saved/SaveGames/0/ABC/level.sav"}));
  EXPECT_EQ(RunCommand("unzip -tq '" + first + "'").second, 0);

  // A huge interval is stored and never comes due.
  view = Patch(R"({"enabled":true,"intervalMinutes":9007199254740991,"destinationFolder":")" +
               DefaultDest() + "\"}");
  EXPECT_EQ(view["intervalMinutes"], 9007199254740991LL);

  // ---- Two manual backups in a row; an absolute destination inside Pal/Saved gets copies and
  // never appears in an archive.
  const std::string mine = root_.Sub("Pal/Saved/Mine");
  Patch(R"({"destinationFolder":")" + DefaultDest() + R"(","destinationFolders":[")" + mine +
        "\"]}");
  auto a = Call("POST", "/api/backups");
  ASSERT_EQ(a->status, 200) << a->body;
  auto b = Call("POST", "/api/backups");
  ASSERT_EQ(b->status, 200) << b->body;
  EXPECT_NE(JSON(a)["copies"][0]["artifactPath"], JSON(b)["copies"][0]["artifactPath"]);
  EXPECT_EQ(ZipFilesIn(mine).size(), 2u);
  for (const auto& [name, method] : Entries(JSON(b)["copies"][0]["artifactPath"])) {
    EXPECT_EQ(name.find("Backups"), std::string::npos) << name;
    EXPECT_EQ(name.find("Mine"), std::string::npos) << name;
  }

  // ---- A further destination that cannot be created: refused, nothing new anywhere.
  std::ofstream(home_.Sub("plain")) << "x";
  Patch(R"({"destinationFolder":")" + DefaultDest() + R"(","destinationFolders":[")" + mine +
        R"(",")" + home_.Sub("plain/below") + "\"]}");
  auto refused = Call("POST", "/api/backups");
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_EQ(JSON(refused)["code"], "backup_operation_failed");
  EXPECT_EQ(ZipFilesIn(DefaultDest()).size(), 3u);
  EXPECT_EQ(ZipFilesIn(mine).size(), 2u);
  EXPECT_EQ(List()["items"].size(), 3u);

  // ---- Pruning to two leaves exactly the files of the two catalogued backups.
  Patch(R"({"deleteBackups":true,"maxBackups":2,"destinationFolder":")" + DefaultDest() + "\"}");
  auto pruned = Call("POST", "/api/backups");
  ASSERT_EQ(pruned->status, 200) << pruned->body;
  auto items = List()["items"];
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::string> kept;
  for (const auto& i : items)
    kept.push_back(BasePath(i["copies"][0]["artifactPath"].get<std::string>()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(ZipFilesIn(DefaultDest()), kept);

  // ---- Deletion: the files go; again it is not found; without "backups.delete" it is 403.
  const std::string id = items[0]["backupId"];
  auto deleted = Call("DELETE", "/api/backups/" + id);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(deleted->body, "{\"deleted\":true}\n");
  EXPECT_EQ(ZipFilesIn(DefaultDest()).size(), 1u);
  auto again = Call("DELETE", "/api/backups/" + id);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(JSON(again)["code"], "backup_not_found");
  const std::string viewer = Login("viewer1", kPassword);
  for (const char* method : {"GET", "DELETE", "POST"}) {
    EXPECT_EQ(Do(method, "/api/backups/" + id, "", viewer)->status, 403) << method;
  }

  // No run left a temporary folder behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_.Sub("tmp"))) {
    if (e.path().filename().string().starts_with("vesk-backup-")) left.push_back(e.path());
  }
  EXPECT_TRUE(left.empty());
}

// A save folder that other programs have filled with links and special files: every backup
// still answers at once, archives exactly the regular files below the source (never the data
// directory's secrets) and says what it left out; destinations that lead where no archive
// belongs are refused as the settings view shows them.
TEST_F(BackupsEndToEndTest, LinksAndSpecialFilesInTheSaveFolder) {
  const std::string data_dir = PrepareWithSecretInDataDir();
  ASSERT_FALSE(HasFatalFailure());
  const std::string saves = root_.Sub("Pal/Saved/SaveGames");
  fs::create_directories(home_.Sub("outside"));
  std::ofstream(home_.Sub("outside/other.sav")) << "other";
  fs::create_symlink(data_dir + "/discord-token.txt", saves + "/leak-token");
  fs::create_symlink(data_dir + "/vesk.db", saves + "/leak-db");
  fs::create_symlink(home_.Sub("outside"), saves + "/linkdir");
  fs::create_symlink(saves + "/loop", saves + "/loop");
  ASSERT_EQ(::mkfifo((saves + "/zz-pipe").c_str(), 0644), 0);
  std::ofstream(saves + "/..\\..\\..\\evil.txt") << "evil";
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  Patch(R"({"destinationFolder":")" + DefaultDest() + "\"}");

  // Twice: the first run leaves the busy flag clear for the second.
  for (int run = 0; run < 2; ++run) {
    const auto started = std::chrono::steady_clock::now();
    auto made = Call("POST", "/api/backups");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(made->status, 200) << made->body;
    EXPECT_LT(took, Scaled(5s));
    const JSONValue backup = JSON(made);
    std::vector<std::string> names;
    for (const auto& [name, method] : Entries(backup["copies"][0]["artifactPath"])) {
      names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Saved/Config/WindowsServer/PalWorldSettings.ini",
                                               "Saved/SaveGames/0/ABC/Level.sav",
                                               "Saved/SaveGames/0/ABC/Players/p.sav",
                                               "Saved/SaveGames/0/ABC/level.sav"}));
    ASSERT_EQ(backup["warnings"].size(), 2u) << backup.dump();
    EXPECT_EQ(backup["warnings"][0],
              "5 items were left out of the archive (not a regular file or folder): "
              "Saved/SaveGames/leak-db, Saved/SaveGames/leak-token, Saved/SaveGames/linkdir, "
              "Saved/SaveGames/loop, Saved/SaveGames/zz-pipe.");
    EXPECT_EQ(backup["warnings"][1],
              "1 item was left out of the archive (a name not safe for every extractor): "
              "Saved/SaveGames/..\\..\\..\\evil.txt.");
  }
  EXPECT_TRUE(server().WaitOutput("WARN backup left items out"));

  // Destinations judged by where they really lead.
  fs::create_symlink(saves + "/0", home_.Sub("into-saves"));
  fs::create_symlink(data_dir, home_.Sub("into-data"));
  const std::string overlap =
      "backup destinations cannot point at or contain managed save, settings, or log paths";
  const std::string in_data =
      "backup destinations cannot point at or inside the server's data directory";
  const std::string system = "backup destinations cannot point at or inside /proc, /sys, or /dev";
  struct Case {
    std::string folder;
    std::string detail;  // empty: usable
  };
  const std::vector<Case> cases = {
      {home_.Sub("into-saves"), overlap},
      {home_.Sub("into-saves/new"), overlap},
      {data_dir, in_data},
      {data_dir + "/backups/daily", in_data},
      {home_.Sub("into-data/x"), in_data},
      {"/proc/self", system},
      {"/proc/self/cwd/x", system},
      {"/dev/shm/x", system},
      {home_.Sub("plain-folder"), ""},
  };
  for (const Case& c : cases) {
    JSONValue view = Patch(R"({"destinationFolder":")" + c.folder + "\"}");
    const JSONValue& d = view["resolvedDestinations"][0];
    EXPECT_EQ(d["status"], c.detail.empty() ? "available" : "misconfigured") << c.folder;
    EXPECT_EQ(d.value("detail", ""), c.detail) << c.folder;
    if (c.detail.empty()) continue;
    auto refused = Call("POST", "/api/backups");
    EXPECT_EQ(refused->status, 400) << c.folder << " " << refused->body;
    EXPECT_EQ(JSON(refused)["message"].get<std::string>().find(c.detail) != std::string::npos, true)
        << refused->body;
  }
  EXPECT_FALSE(fs::exists(data_dir + "/backups"));
  EXPECT_EQ(List()["items"].size(), 2u);
}

// The saved-data root swapped for a link, to the manager's data directory or to a folder outside
// the install root: every backup is refused with the reason, no archive is made, and the list's
// coverage says why. A real folder back in place is backed up again.
TEST_F(BackupsEndToEndTest, ASavedDataRootThatLeadsOutIsNotBackedUp) {
  const std::string data = PrepareWithSecretInDataDir();
  ASSERT_FALSE(HasFatalFailure());
  const std::string saved = root_.Sub("Pal/Saved");
  fs::rename(saved, root_.Sub("Pal/Saved.real"));
  fs::create_directories(home_.Sub("outside/SaveGames"));
  std::ofstream(home_.Sub("outside/SaveGames/other.sav")) << "other";
  const std::string dest = home_.Sub("dest");
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  Patch(R"({"destinationFolder":")" + dest + "\"}");

  struct Case {
    std::string target;
    std::string why;
  };
  const std::vector<Case> cases = {
      {data, "leads into the server's data directory"},
      {home_.Sub("outside"), "leads outside the install root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::remove(saved);
    fs::create_symlink(c.target, saved);
    const std::string reason = "the managed saved-data root " + saved + " " + c.why;
    auto refused = Call("POST", "/api/backups");
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_EQ(JSON(refused)["code"], "backup_operation_failed");
    EXPECT_EQ(JSON(refused)["message"], "managed save data is not ready for backup yet: " + reason);
    const JSONValue coverage = List()["coverage"];
    EXPECT_EQ(coverage["status"], "unavailable") << coverage.dump();
    EXPECT_EQ(coverage["entries"][0]["summary"], "T" + reason.substr(1) + ".");
    EXPECT_TRUE(ZipFilesIn(dest).empty());
  }
  EXPECT_EQ(List()["items"].size(), 0u);

  fs::remove(saved);
  fs::rename(root_.Sub("Pal/Saved.real"), saved);
  auto made = Call("POST", "/api/backups");
  ASSERT_EQ(made->status, 200) << made->body;
  std::vector<std::string> names;
  for (const auto& [name, method] : Entries(JSON(made)["copies"][0]["artifactPath"])) {
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Saved/Config/WindowsServer/PalWorldSettings.ini",
                                             "Saved/SaveGames/0/ABC/Level.sav",
                                             "Saved/SaveGames/0/ABC/Players/p.sav",
                                             "Saved/SaveGames/0/ABC/level.sav"}));
}

// An install root that is itself a link (to another disk, say) is the operator's choice: its
// logs are listed and read, its saved data backed up and its outbox consumed through it.
TEST_F(BackupsEndToEndTest, AnInstallRootThatIsALinkStillServesLogsBackupsAndTheOutbox) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  std::ofstream(root_.Sub("Pal/Saved/Logs/a.log")) << "alpha";
  const std::string outbox = "/Pal/Binaries/Win64/ue4ss/Mods/Quento/Runtime/Outbox";
  fs::create_directories(root_.root() + outbox + "/pending");
  std::ofstream(root_.root() + outbox + "/pending/0001.json") << "{}";
  const std::string link = home_.Sub("PalServer-link");
  fs::create_symlink(root_.root(), link);
  StartManager();
  Attach(link);
  ASSERT_FALSE(HasFatalFailure());

  const JSONValue logs = JSON(Call("GET", "/api/logs"));
  ASSERT_EQ(logs["items"].size(), 1u) << logs.dump();
  EXPECT_EQ(logs["items"][0]["label"], "a.log");
  const std::string id = logs["items"][0]["logId"];
  EXPECT_EQ(JSON(Call("GET", "/api/logs/" + id))["content"], "alpha");

  Patch(R"({"destinationFolder":")" + home_.Sub("dest") + "\"}");
  auto made = Call("POST", "/api/backups");
  ASSERT_EQ(made->status, 200) << made->body;
  EXPECT_EQ(Entries(JSON(made)["copies"][0]["artifactPath"]).size(), 5u);  // a.log too

  // The envelope waiting at the start is cleared into "processed" through the link.
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(root_.root() + outbox + "/processed/0001.json"); },
                        Scaled(20s)))
      << server().Output();
  EXPECT_TRUE(server().WaitOutput("Quento consumer: watching " + link + outbox + " (derived)"));
  EXPECT_EQ(server().Output().find("ensure outbox directories"), std::string::npos)
      << server().Output();
}

// Another program exchanges two folders below SaveGames with links beside them, one to an outside
// folder and one to the data directory, as fast as it can (renameat2 with RENAME_EXCHANGE),
// while the game writes its world save beside the old one and renames it over, again and again:
// each backup succeeds, no archive holds anything from outside the saved data, and every archive
// holds a whole world save. Archive names go by the second, so the 30 backups take about 30 s.
TEST_F(BackupsEndToEndTest, FoldersSwappedForLinksAndSavesReplacedDuringBackups) {
  const std::string data_dir = PrepareWithSecretInDataDir();
  ASSERT_FALSE(HasFatalFailure());
  const std::string outside = home_.Sub("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/outside.sav") << "outside";
  const std::string saves = root_.Sub("Pal/Saved/SaveGames");
  const std::vector<std::string> swapped = {saves + "/swap-a", saves + "/swap-b"};
  for (const std::string& dir : swapped) {
    fs::create_directories(dir + "/inner");
    std::ofstream(dir + "/inner/" + BasePath(dir) + ".sav") << "inside";
  }
  fs::create_symlink(outside, swapped[0] + "-link");
  fs::create_symlink(data_dir, swapped[1] + "-link");
  const std::string level = saves + "/0/ABC/Level.sav";
  auto level_bytes = [](int n) {
    return "level " + std::to_string(n) + " " + std::string(16 * 1024, 'x') + " end";
  };
  std::ofstream(level) << level_bytes(0);
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  Patch(R"({"destinationFolder":")" + DefaultDest() + "\"}");

  std::atomic<int> exchanges{0};
  std::atomic<int> replaced{0};
  std::atomic<int> written{0};
  Racers racers;
  racers.Start([&] { ExchangeWithLinks(swapped, exchanges); });
  racers.Start([&] { ReplaceByRename(level, level_bytes(written.fetch_add(1) + 1), replaced); });
  ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0 && replaced.load() > 0; }));

  constexpr int kBackups = 30;
  std::vector<std::string> archives;
  for (int i = 0; i < kBackups; ++i) {
    auto made = Call("POST", "/api/backups");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_EQ(made->status, 200) << "backup " << i << ": " << made->body;
    archives.push_back(JSON(made)["copies"][0]["artifactPath"]);
  }
  const int exchanged_during = exchanges.load();
  const int replaced_during = replaced.load();
  racers.Stop();
  EXPECT_GT(exchanged_during, kBackups);
  EXPECT_GT(replaced_during, kBackups);

  // Only what lies in the saved data, under either name of a swapped folder; never a file of
  // the outside folder or of the data directory.
  const std::set<std::string> allowed = {
      "Saved/Config/WindowsServer/PalWorldSettings.ini",
      "Saved/SaveGames/0/ABC/Level.sav",
      "Saved/SaveGames/0/ABC/Level.sav.tmp",
      "Saved/SaveGames/0/ABC/Players/p.sav",
      "Saved/SaveGames/0/ABC/level.sav",
      "Saved/SaveGames/swap-a/inner/swap-a.sav",
      "Saved/SaveGames/swap-a-link/inner/swap-a.sav",
      "Saved/SaveGames/swap-b/inner/swap-b.sav",
      "Saved/SaveGames/swap-b-link/inner/swap-b.sav",
  };
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    for (const auto& [name, method] : Entries(archive)) {
      EXPECT_TRUE(allowed.contains(name)) << name;
    }
    // The world save is always there and whole: the file that was opened, not half of a
    // newer one.
    auto [save, status] = RunCommand("unzip -p '" + archive + "' Saved/SaveGames/0/ABC/Level.sav");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(save.starts_with("level ") && save.ends_with(std::string(16 * 1024, 'x') + " end"))
        << save.substr(0, 40) << " ... (" << save.size() << " bytes)";
  }
}

// The data directory's files as they stand, by name: what no archive may hold and what must
// neither appear in it nor leave it (SQLite's passing journal aside).
std::map<std::string, std::string> DataFiles(const std::string& data_dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(data_dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with("-journal")) continue;
    out[name] = name == "vesk.db" ? "" : ReadAll(e.path().string());
  }
  return out;
}

// Whether any entry of the archive holds bytes of the data directory: the bot token, the TLS key,
// the database.
bool HoldsDataDirectoryBytes(const std::string& archive) {
  auto [all, status] = RunCommand("unzip -p '" + archive + "'");
  EXPECT_EQ(status, 0) << archive;
  return all.find("bot-token-secret") != std::string::npos ||
         all.find("PRIVATE KEY") != std::string::npos ||
         all.find("SQLite format 3") != std::string::npos;
}

// Another program exchanges the saved-data root Pal/Saved with a link to the manager's data
// directory as fast as it can while the owner asks for backups: each backup is refused or holds
// the saved data, never a byte of the data directory. The root is held where it was judged and
// walked from there, so the exchange cannot turn the walk elsewhere.
TEST_F(BackupsEndToEndTest, ASavedDataRootExchangedWithALinkToTheDataDirectory) {
  const std::string data_dir = PrepareWithSecretInDataDir();
  ASSERT_FALSE(HasFatalFailure());
  const std::string saved = root_.Sub("Pal/Saved");
  fs::create_symlink(data_dir, saved + "-link");
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  Patch(R"({"destinationFolder":")" + home_.Sub("dest") + "\"}");

  std::atomic<int> exchanges{0};
  Racers racers;
  racers.Start([&] { ExchangeWithLinks({saved}, exchanges); });
  ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0; }));

  // At least 30 asked, and on until 5 were made (each made one takes a second of its own).
  std::vector<std::string> archives;
  int asked = 0;
  for (; asked < 600 && (asked < 30 || archives.size() < 5); ++asked) {
    auto made = Call("POST", "/api/backups");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    if (made->status == 200) {
      archives.push_back(JSON(made)["copies"][0]["artifactPath"]);
      continue;
    }
    ASSERT_EQ(made->status, 400) << made->body;
    EXPECT_EQ(JSON(made)["code"], "backup_operation_failed") << made->body;
  }
  const int exchanged_during = exchanges.load();
  racers.Stop();
  EXPECT_GT(exchanged_during, asked);
  ASSERT_GE(archives.size(), 5u) << "of " << asked;

  const std::set<std::string> saved_data = {
      "Saved/Config/WindowsServer/PalWorldSettings.ini", "Saved/SaveGames/0/ABC/Level.sav",
      "Saved/SaveGames/0/ABC/Players/p.sav", "Saved/SaveGames/0/ABC/level.sav"};
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    std::set<std::string> names;
    for (const auto& [name, method] : Entries(archive)) names.insert(name);
    EXPECT_EQ(names, saved_data);
    EXPECT_FALSE(HoldsDataDirectoryBytes(archive));
  }
}

// The account that runs the game can hard-link the manager's files into the game's folders: the
// log folder's Pal-key.log and Pal-db.log are the TLS key and the database under other names, and
// a save is the bot token. While another program exchanges the log folder with a link to the data
// directory, no backup archives any of them, and each backup names them in its warnings.
TEST_F(BackupsEndToEndTest, HardLinksToTheDataDirectorysFilesAreLeftOutAndNamed) {
  const std::string data_dir = PrepareWithSecretInDataDir();
  ASSERT_FALSE(HasFatalFailure());
  StartManager();  // makes the key and the certificate
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  Patch(R"({"destinationFolder":")" + home_.Sub("dest") + "\"}");
  const std::string logs = root_.Sub("Pal/Saved/Logs");
  std::ofstream(logs + "/Pal.log") << "log line";
  fs::create_hard_link(data_dir + "/server-key.pem", logs + "/Pal-key.log");
  fs::create_hard_link(data_dir + "/vesk.db", logs + "/Pal-db.log");
  fs::create_hard_link(data_dir + "/discord-token.txt",
                       root_.Sub("Pal/Saved/SaveGames/0/ABC/token.sav"));
  const std::string why = "(a file or folder of the server's data directory): ";

  auto first = Call("POST", "/api/backups");
  ASSERT_EQ(first->status, 200) << first->body;
  const JSONValue backup = JSON(first);
  EXPECT_EQ(backup["warnings"], JSONValue::array({"3 items were left out of the archive " + why +
                                                  "Saved/Logs/Pal-db.log, Saved/Logs/Pal-key.log, "
                                                  "Saved/SaveGames/0/ABC/token.sav."}))
      << backup.dump();
  EXPECT_FALSE(HoldsDataDirectoryBytes(backup["copies"][0]["artifactPath"]));
  EXPECT_TRUE(server().WaitOutput("WARN backup left items out"));

  fs::create_symlink(data_dir, logs + "-link");
  std::atomic<int> exchanges{0};
  Racers racers;
  racers.Start([&] { ExchangeWithLinks({logs}, exchanges); });
  ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0; }));
  std::vector<JSONValue> made;
  for (int i = 0; i < 5; ++i) {
    auto answer = Call("POST", "/api/backups");
    ASSERT_EQ(answer->status, 200) << answer->body;
    made.push_back(JSON(answer));
  }
  racers.Stop();

  for (const JSONValue& b : made) {
    const std::string archive = b["copies"][0]["artifactPath"];
    SCOPED_TRACE(archive);
    EXPECT_FALSE(HoldsDataDirectoryBytes(archive));
    std::string named;  // the warning on the data directory's files
    for (const auto& w : b["warnings"]) {
      const std::string text = w;
      if (text.find(why) != std::string::npos) named = text;
    }
    EXPECT_NE(named.find("Saved/SaveGames/0/ABC/token.sav"), std::string::npos) << b.dump();
    for (const auto& [name, method] : Entries(archive)) {
      EXPECT_FALSE(name.ends_with("Pal-key.log") || name.ends_with("Pal-db.log") ||
                   name.ends_with("token.sav"))
          << name;
      // The log folder walked, under whichever name it had: its links are named too.
      if (!name.ends_with("/Pal.log")) continue;
      const std::string folder = name.substr(0, name.size() - std::string("Pal.log").size());
      EXPECT_NE(named.find(folder + "Pal-db.log, " + folder + "Pal-key.log"), std::string::npos)
          << b.dump();
    }
  }
}

// Another program exchanges a destination folder with a link to the data directory as fast as
// it can while backups are made and deleted: each copy lands in the real folder or the backup is
// refused, each deletion removes the real folder's archive or is refused, and nothing is ever
// written into or removed from the data directory, not even a file named like an archive there.
TEST_F(BackupsEndToEndTest, ADestinationExchangedWithALinkToTheDataDirectory) {
  const std::string data_dir = PrepareWithSecretInDataDir();
  ASSERT_FALSE(HasFatalFailure());
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  const std::string dest = home_.Sub("dest");
  fs::create_directories(dest);
  fs::create_symlink(data_dir, dest + "-link");
  Patch(R"({"destinationFolder":")" + dest + "\"}");
  std::map<std::string, std::string> want = DataFiles(data_dir);

  std::atomic<int> exchanges{0};
  Racers racers;
  racers.Start([&] { ExchangeWithLinks({dest}, exchanges); });
  ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0; }));

  int made = 0;
  int asked = 0;
  for (; asked < 600 && (asked < 30 || made < 5); ++asked) {
    auto answer = Call("POST", "/api/backups");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    if (answer->status != 200) {
      ASSERT_EQ(answer->status, 400) << answer->body;
      continue;
    }
    ++made;
    const JSONValue backup = JSON(answer);
    const std::string name = BasePath(backup["copies"][0]["artifactPath"].get<std::string>());
    ASSERT_FALSE(fs::exists(data_dir + "/" + name)) << name;
    // A file of that name in the data directory, which the deletion must leave alone.
    std::ofstream(data_dir + "/" + name) << "decoy";
    want[name] = "decoy";
    const std::string id = backup["backupId"];
    int tries = 0;
    for (;; ++tries) {
      auto deleted = Call("DELETE", "/api/backups/" + id);
      ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
      if (deleted->status == 200) break;
      ASSERT_EQ(deleted->status, 400) << deleted->body;
      ASSERT_LT(tries, 600);
    }
  }
  const int exchanged_during = exchanges.load();
  racers.Stop();
  EXPECT_GT(exchanged_during, asked);
  EXPECT_GE(made, 5) << "of " << asked;
  EXPECT_EQ(DataFiles(data_dir), want);
  // Every archive made went with its deletion: the real folder holds none, whichever name it has.
  const std::string real = fs::is_symlink(dest) ? dest + "-link" : dest;
  EXPECT_TRUE(ZipFilesIn(real).empty());
  EXPECT_TRUE(List()["items"].empty());
}

// Another program exchanges Pal with a link to a copy of it outside the install root while
// backups run into the default destination, which is missing at first: the destination is made
// and held beneath the install root only, so the copy outside never receives a Backups folder
// (a backup meets the link and is refused, or holds the real folders).
TEST_F(BackupsEndToEndTest, AMissingDestinationIsNeverMadeThroughAnExchangedPal) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  const std::string outside = home_.Sub("outside/Pal");
  fs::create_directories(outside + "/Saved/SaveGames/0");
  const std::string pal = root_.Sub("Pal");
  fs::create_symlink(outside, pal + "-link");
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  Patch(R"({"destinationFolder":")" + DefaultDest() + "\"}");
  ASSERT_FALSE(fs::exists(DefaultDest()));

  std::atomic<int> exchanges{0};
  Racers racers;
  racers.Start([&] { ExchangeWithLinks({pal}, exchanges); });
  ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0; }));
  int made = 0;
  int asked = 0;
  // A backup holds several folders on Pal's way, so while Pal is exchanged without pause most
  // are refused: the backups are asked for until a few were made, within a deadline rather than
  // a count, so a busy machine still sees some made.
  const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(60));
  for (; (asked < 40 || made < 3) && std::chrono::steady_clock::now() < deadline; ++asked) {
    auto answer = Call("POST", "/api/backups");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    if (answer->status == 200) ++made;
    if (fs::exists(outside + "/Saved/SaveGames/Backups")) break;
  }
  racers.Stop();
  EXPECT_GT(exchanges.load(), asked);
  EXPECT_GE(made, 1) << "of " << asked;
  EXPECT_FALSE(fs::exists(outside + "/Saved/SaveGames/Backups")) << "after " << asked;
  // The real Pal back under its own name: the archives made are in its destination.
  if (fs::is_symlink(pal)) ExchangeWithLinks({pal}, exchanges);
  EXPECT_EQ(ZipFilesIn(DefaultDest()).size(), static_cast<size_t>(made));
}

// A server killed in the middle of a backup leaves its temporary folder; the next start
// removes it (and a copy's staging folder) and says so.
TEST_F(BackupsEndToEndTest, LeftoversOfAKilledRunAreRemovedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  // Enough incompressible data that the archive takes a while to write.
  ASSERT_EQ(RunCommand("head -c 48000000 /dev/urandom > '" +
                       root_.Sub("Pal/Saved/SaveGames/0/ABC/big.sav") + "'")
                .second,
            0);
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  const std::string tmp = home_.Sub("tmp");
  auto temp_folders = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec)) {
      if (e.path().filename().string().starts_with("vesk-backup-")) out.push_back(e.path());
    }
    return out;
  };
  std::thread backup([&] { (void)Call("POST", "/api/backups"); });
  const bool seen = WaitUntil([&] { return !temp_folders().empty(); }, Scaled(20s));
  server().Signal(SIGKILL);
  backup.join();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(server().Wait(Scaled(10s)).has_value());
  const std::vector<std::string> left = temp_folders();
  ASSERT_EQ(left.size(), 1u);
  const std::string staging = root_.Sub("Pal/.vesk-copy-x1y2");
  LeaveStaging(staging);
  // Named like a run's folder in the shared temporary folder, but not the manager's: one without
  // its marker and, where the test may give a folder away, another account's.
  std::vector<std::string> foreign = {tmp + "/vesk-backup-x"};
  LeaveOwnFolder(foreign[0], "");
  if (::geteuid() == 0) {
    foreign.push_back(tmp + "/vesk-backup-theirs");
    LeaveOwnFolder(foreign[1], std::nullopt, 0700, 65534);
  }
  for (const std::string& f : foreign) std::ofstream(f + "/theirs.txt") << "keep";

  StartManager();
  EXPECT_TRUE(server().WaitOutput("INFO removed leftover backup folder path=" + left[0]));
  EXPECT_TRUE(server().WaitOutput("INFO removed leftover copy staging folder path=" + staging));
  for (const std::string& f : foreign) {
    EXPECT_TRUE(server().WaitOutput("INFO folder named like a backup folder left alone path=" + f));
    EXPECT_EQ(ReadAll(f + "/theirs.txt"), "keep");
  }
  std::vector<std::string> remaining = temp_folders();
  std::sort(remaining.begin(), remaining.end());
  std::sort(foreign.begin(), foreign.end());
  EXPECT_EQ(remaining, foreign);
  EXPECT_FALSE(fs::exists(staging));
}

// A chain of nested folders far deeper than any walk goes (and than a walk with a call per level
// survives), made by a writer of the game's folders: the scheduled and the manual backup end
// with a warning naming where they stopped, and the manager starts again and answers, its
// start-up search passing the chain by. (Each level costs a directory removal at the end, so
// the chain is no deeper than it must be.)
TEST_F(BackupsEndToEndTest, AFolderChainDeeperThanAnyWalkStopsNeitherBackupsNorTheStart) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  FolderChain chain(root_.Sub("Pal/Saved"), "d", 15000);
  ASSERT_TRUE(chain.ok());
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  // "n/n/…/n/": `levels` folders of the chain `n`.
  auto levels = [](const std::string& n, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += n + "/";
    return out;
  };
  // Walked from Pal/Saved: the folders 256 levels down are the last entered.
  const std::string warning =
      "1 item was left out of the archive (contents more than 256 folder levels deep): Saved/" +
      levels("d", kMaxWalkDepth) + ".";

  // Enabled on an empty catalogue: the schedule backs up at once. Its backup is waited for to
  // its end (catalogued, and the backup slot free again), so that the one asked for below is
  // never refused as busy however slowly the first one lets go.
  Patch(R"({"enabled":true,"destinationFolder":")" + DefaultDest() + "\"}");
  JSONValue listed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        listed = List();
        return listed["items"].size() == 1 && listed["backupInProgress"] == false;
      },
      Scaled(30s)))
      << listed.dump();
  EXPECT_EQ(listed["items"][0]["kind"], "scheduled");
  EXPECT_EQ(listed["items"][0]["warnings"], JSONValue::array({warning}));
  auto made = Call("POST", "/api/backups");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_EQ(made->status, 200) << made->body;
  EXPECT_EQ(JSON(made)["warnings"], JSONValue::array({warning}));
  for (const auto& [name, method] : Entries(JSON(made)["copies"][0]["artifactPath"])) {
    EXPECT_TRUE(name.starts_with("Saved/SaveGames/0/") || name.starts_with("Saved/Config/"))
        << name;
  }

  StopServer(server());
  StartManager();
  // Walked from the install root.
  std::string deepest = levels("d", kMaxWalkDepth - 2);
  deepest.pop_back();
  EXPECT_TRUE(
      server().WaitOutput("WARN search for leftover copy staging folders passed a folder by path=" +
                              root_.Sub("Pal/Saved/" + deepest),
                          Scaled(30s)));
  EXPECT_EQ(List()["items"].size(), 2u);
}

// Another program renames the backups folder to the name a copy gives its staging folder: the
// next start leaves it and its archives alone, and the catalogue says where an archive has gone.
TEST_F(BackupsEndToEndTest, ABackupsFolderNamedLikeAStagingFolderSurvivesTheStart) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  Patch(R"({"destinationFolder":")" + DefaultDest() + "\"}");
  for (int i = 0; i < 2; ++i) {
    auto made = Call("POST", "/api/backups");
    ASSERT_TRUE(made.has_value() && made->status == 200) << (made ? made->body : "");
  }
  const std::vector<std::string> archives = ZipFilesIn(DefaultDest());
  ASSERT_EQ(archives.size(), 2u);
  StopServer(server());
  const std::string renamed = root_.Sub("Pal/Saved/SaveGames/.vesk-copy-x");
  fs::rename(DefaultDest(), renamed);

  StartManager();
  EXPECT_TRUE(server().WaitOutput("INFO folder named like a copy staging folder left alone path=" +
                                  renamed));
  EXPECT_EQ(ZipFilesIn(renamed), archives);
  EXPECT_EQ(server().Output().find("removed leftover copy staging folder"), std::string::npos);
  // Both archives gone from where they were catalogued: shown missing, not available.
  const JSONValue items = List()["items"];
  ASSERT_EQ(items.size(), 2u);
  for (const JSONValue& item : items) {
    EXPECT_EQ(item["status"], "missing") << item.dump();
    EXPECT_EQ(item["availableCopyCount"], 0);
    EXPECT_FALSE(item.contains("primaryArtifactPath")) << item.dump();
    EXPECT_EQ(item["copies"][0]["available"], false);
    EXPECT_EQ(item["copies"][0]["error"], "The archive file is missing.");
  }
  // One put back: that backup is whole again.
  fs::create_directories(DefaultDest());
  fs::rename(renamed + "/" + archives[0], DefaultDest() + "/" + archives[0]);
  int available = 0;
  const JSONValue after = List()["items"];
  for (const JSONValue& item : after) available += item["status"] == "available";
  EXPECT_EQ(available, 1) << after.dump();
}

// Another program exchanges the backup destination with a link to it, so that the real folder
// is met under another name in the saved data while backups run: no archive ever holds an
// earlier archive.
TEST_F(BackupsEndToEndTest, ADestinationExchangedWithALinkIsNeverPacked) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
  PrepareInstallRoot();
  fs::create_directories(DefaultDest());
  const std::string other = DefaultDest() + "-link";
  fs::create_symlink(other, other);
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  Patch(R"({"destinationFolder":")" + DefaultDest() + "\"}");
  // An archive there from the start, which a walk entering the folder would pack.
  ASSERT_EQ(Call("POST", "/api/backups")->status, 200);

  std::atomic<int> exchanges{0};
  Racers racers;
  racers.Start([&] { ExchangeWithLinks({DefaultDest()}, exchanges); });
  ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0; }));
  std::vector<std::string> made;
  // Until a few have been made: most meet the destination as a link when they hold it, so they
  // are asked for within a deadline rather than a count.
  const auto deadline = std::chrono::steady_clock::now() + Scaled(60s);
  for (int i = 0; (i < 120 || made.size() < 4) && made.size() < 8 &&
                  std::chrono::steady_clock::now() < deadline;
       ++i) {
    auto answer = Call("POST", "/api/backups");
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    if (answer->status == 200)
      made.push_back(BasePath(JSON(answer)["copies"][0]["artifactPath"].get<std::string>()));
  }
  racers.Stop();
  EXPECT_GT(exchanges.load(), 30);
  ASSERT_GE(made.size(), 4u);
  // The real folder back under its own name.
  if (fs::is_symlink(DefaultDest())) ExchangeWithLinks({DefaultDest()}, exchanges);
  for (const std::string& archive : made) {
    SCOPED_TRACE(archive);
    for (const auto& [name, method] : Entries(DefaultDest() + "/" + archive)) {
      EXPECT_EQ(name.find("palworld-backup-"), std::string::npos) << name;
    }
  }
}

// ---- How much comes in: saves of any size, growing or cut short while read, and a folder of
// any breadth.

class BackupAmountsEndToEndTest : public BackupsEndToEndTest {
 protected:
  // A sparse file stands here for a save of many gigabytes: the test build is told to pack one
  // however far its holes go (a shipped one leaves it out, as the sparse test below shows), so
  // that its read is long.
  void StartAttached(bool pack_sparse = true) {
    ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
    PrepareInstallRoot();
    if (pack_sparse) {
      StartManager({"VESK_TEST_BACKUP_MAX_HOLE_BYTES=" + std::to_string(uint64_t{1} << 50)},
                   TestHooksBinaryPath());
    } else {
      StartManager();
    }
    Attach(root_.root());
    ASSERT_FALSE(HasFatalFailure());
    Patch(R"({"destinationFolder":")" + home_.Sub("dest") + "\"}");
  }
  // The run's temporary folder, when one is there.
  std::string TempFolder() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_.Sub("tmp"), ec)) {
      if (e.path().filename().string().starts_with("vesk-backup-")) return e.path();
    }
    return "";
  }
  // What the run has written into its temporary folder so far (bytes).
  uint64_t Written() {
    uint64_t total = 0;
    std::error_code ec;
    const std::string folder = TempFolder();
    if (folder.empty()) return 0;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      if (e.is_regular_file(ec)) total += e.file_size(ec);
    }
    return total;
  }
  // A sparse file of `size` bytes (no disk used).
  static void Sparse(const std::string& path, uint64_t size) {
    std::ofstream(path) << "";
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
  }
  // The warnings of a backup answer, one text.
  static std::string Warnings(const Result<HttpAnswer>& answer) {
    std::string out;
    const JSONValue made = JSON(answer);
    if (!made.contains("warnings")) return out;
    for (const auto& w : made["warnings"]) out += w.get<std::string>() + "\n";
    return out;
  }
  // A 10 GiB save (sparse) makes a backup long; SIGTERM during it, whether a request or the
  // timetable started it, ends the server within 5 s, and the run's temporary folder goes with
  // it.
  void SigtermDuringABackupOfAHugeSave(bool scheduled) {
    ASSERT_NO_FATAL_FAILURE(StartAttached());
    Sparse(root_.Sub("Pal/Saved/SaveGames/0/ABC/Huge.sav"), uint64_t{10} << 30);
    std::thread request;
    if (scheduled) {
      // Enabling a timetable that never made a backup starts one at once.
      Patch(R"({"enabled":true,"intervalMinutes":60,"destinationFolder":")" + home_.Sub("dest") +
            "\"}");
    } else {
      request = std::thread([this] { (void)Call("POST", "/api/backups"); });
    }
    const bool started = WaitUntil([&] { return Written() > 0; }, Scaled(20s));
    const auto asked = std::chrono::steady_clock::now();
    server().Signal(SIGTERM);
    const bool ended = server().Wait(Scaled(5s)).has_value();
    if (!ended) server().Signal(SIGKILL);
    if (request.joinable()) request.join();
    EXPECT_TRUE(started) << server().Output();
    EXPECT_TRUE(ended) << "SIGTERM did not end the server during the backup";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(5s));
    EXPECT_EQ(TempFolder(), "") << "the run's temporary folder was left";
    EXPECT_TRUE(ZipFilesIn(home_.Sub("dest")).empty());
  }
};

TEST_F(BackupAmountsEndToEndTest, SigtermEndsAManualBackupOfAHugeSave) {
  SigtermDuringABackupOfAHugeSave(false);
}

TEST_F(BackupAmountsEndToEndTest, SigtermEndsAScheduledBackupOfAHugeSave) {
  SigtermDuringABackupOfAHugeSave(true);
}

// A save that the game keeps making longer while it is backed up is packed as it was when it
// was opened, and named; the backup answers in good time.
TEST_F(BackupAmountsEndToEndTest, ASaveGrowingDuringTheBackup) {
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  const std::string grow = root_.Sub("Pal/Saved/SaveGames/0/ABC/Grow.sav");
  Sparse(grow, uint64_t{256} << 20);
  // 64 MiB more every 10 ms, to at most 64 GiB.
  constexpr uint64_t kStep = uint64_t{64} << 20;
  uint64_t size = uint64_t{256} << 20;  // the writer's own
  Racers writer;
  writer.Start([&] {
    if (size < (uint64_t{64} << 30)) {
      size += kStep;
      (void)::truncate(grow.c_str(), static_cast<off_t>(size));
    }
    writer.Pace(10ms);
  });
  const auto started = std::chrono::steady_clock::now();
  auto made = Call("POST", "/api/backups");
  const auto took = std::chrono::steady_clock::now() - started;
  writer.Stop();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_EQ(made->status, 200) << made->body;
  EXPECT_LT(took, Scaled(60s));
  EXPECT_NE(Warnings(made).find("Saved/SaveGames/0/ABC/Grow.sav (grew: packed as its first "),
            std::string::npos)
      << made->body;
  fs::remove(grow);
}

// A save cut from 2 GiB to 1 MiB while it is read: the backup answers, packs what was read and
// names the file.
TEST_F(BackupAmountsEndToEndTest, ASaveCutShortDuringTheBackup) {
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  const std::string cut = root_.Sub("Pal/Saved/SaveGames/0/ABC/Cut.sav");
  Sparse(cut, uint64_t{2} << 30);
  std::atomic<bool> was_cut{false};
  std::thread cutter([&] {
    // Once the archive holds part of the save's bytes (everything before it is a few bytes).
    if (WaitUntil([&] { return Written() > (64u << 10); }, Scaled(30s))) {
      was_cut = ::truncate(cut.c_str(), 1 << 20) == 0;
    }
  });
  auto made = Call("POST", "/api/backups");
  cutter.join();
  ASSERT_TRUE(was_cut.load());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_EQ(made->status, 200) << made->body;
  EXPECT_NE(Warnings(made).find("Saved/SaveGames/0/ABC/Cut.sav (cut short: "), std::string::npos)
      << made->body;
  fs::remove(cut);
}

// 30,000 empty files in one folder, the server allowed 1,024 descriptors: every backup is made.
TEST_F(BackupAmountsEndToEndTest, ThirtyThousandFilesInOneFolder) {
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  const std::string wide = root_.Sub("Pal/Saved/SaveGames/wide");
  fs::create_directories(wide);
  // Instrumented builds pack far slower: 3,000 files still pass the 1,024 descriptors thrice
  // and are packed within the request's time.
  constexpr int kFiles = kSanitizerBuild ? 3000 : 30000;
  ASSERT_TRUE(MakeEmptyFiles(wide, "s", kFiles));
  ASSERT_EQ(
      RunCommand("prlimit --pid " + std::to_string(server().pid()) + " --nofile=1024:").second, 0);
  // Packing 30,000 files on a machine busy with twice as many tests as cores can take longer
  // than a client usually waits for an answer.
  HttpsClient patient(port_, TlsClientOptions{.timeout = Scaled(120s)});
  for (int run = 0; run < 2; ++run) {
    auto made = patient.Do("POST", "/api/backups", "", owner_);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_EQ(made->status, 200) << made->body;
    EXPECT_EQ(Warnings(made), "");
  }
  const std::vector<std::string> zips = ZipFilesIn(home_.Sub("dest"));
  ASSERT_EQ(zips.size(), 2u);
  const auto [listed, status] = RunCommand("unzip -l '" + home_.Sub("dest") + "/" + zips[0] +
                                           "' | grep -c ' Saved/SaveGames/wide/'");
  EXPECT_EQ(listed, std::to_string(kFiles) + "\n");
}

// A save made 1 TiB long by one truncate (no disk used) is left out and named, found by its holes
// without a byte read: the backup is made at once with little memory, and the server still ends
// at once on SIGTERM.
TEST_F(BackupAmountsEndToEndTest, ATerabyteSparseSaveIsLeftOutAndNamed) {
  ASSERT_NO_FATAL_FAILURE(StartAttached(false));
  // A save with some data and far more holes, and one with no holes at all.
  const std::string huge = root_.Sub("Pal/Saved/SaveGames/0/ABC/Huge.sav");
  std::ofstream(huge) << "a save's first bytes";
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(uint64_t{1} << 40)), 0);
  const long idle = ProcStatus(server().pid(), "VmRSS");
  std::optional<Result<HttpAnswer>> made;
  const WatchedStep watched =
      RunWatchedStep(server(), Scaled(20s), 1 << 20, [&] { made = Call("POST", "/api/backups"); });
  ASSERT_TRUE(watched.in_time) << "the backup did not end in time";
  ASSERT_TRUE(made && made->has_value());
  ASSERT_EQ((*made)->status, 200) << (*made)->body;
  EXPECT_LT(std::max(watched.hwm_kib, watched.peak_rss_kib) - idle, 150 * 1024);
  EXPECT_NE(
      Warnings(*made).find("1 item was left out of the archive (a sparse file far larger "
                           "than the data it holds): Saved/SaveGames/0/ABC/Huge.sav (1 TiB, "),
      std::string::npos)
      << (*made)->body;
  const auto entries = Entries(JSON(*made)["primaryArtifactPath"].get<std::string>());
  for (const auto& [name, method] : entries) EXPECT_NE(name, "Saved/SaveGames/0/ABC/Huge.sav");
  EXPECT_EQ(entries.size(), 4u);
  ExpectServesAndEndsOnSigterm(server(), port_);
}

// Empty folders planted at the names the next archives would take by their UTC second stop no
// backup: the name holds a random part as well, and a name taken is stepped around.
TEST_F(BackupAmountsEndToEndTest, PlantedArchiveNamesStopNoBackup) {
  ASSERT_NO_FATAL_FAILURE(StartAttached(false));
  const std::string dest = home_.Sub("dest");
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 300; ++s) {
    const std::time_t at = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char name[64];
    std::strftime(name, sizeof name, "palworld-backup-%Y%m%d-%H%M%SZ.zip", &utc);
    fs::create_directories(dest + "/" + name);
  }
  std::set<std::string> names;
  for (int run = 0; run < 3; ++run) {
    auto made = Call("POST", "/api/backups");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_EQ(made->status, 200) << made->body;
    const std::string artifact = JSON(made)["primaryArtifactPath"];
    names.insert(BasePath(artifact));
    EXPECT_TRUE(fs::is_regular_file(artifact)) << artifact;
    // "palworld-backup-YYYYMMDD-HHMMSSZ-<8 hex>.zip": readable and sorted by time.
    EXPECT_EQ(BasePath(artifact).size(), std::string("palworld-backup-20260301-080509Z-").size() +
                                             8 + std::string(".zip").size())
        << artifact;
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(List()["items"].size(), 3u);
}

// A scheduled backup that fails is recorded with its cause where operators read what happened
// (the audit list, by "system"), not only in the console.
TEST_F(BackupsEndToEndTest, AScheduledBackupThatFailsIsRecordedWithItsCause) {
  CreateAccounts(kPassword);
  PrepareInstallRoot();
  StartManager();
  Attach(root_.root());
  ASSERT_FALSE(HasFatalFailure());
  // Saved, answered misconfigured, and a backup fails while it is: enabling the timetable starts
  // one at once.
  Patch(R"({"enabled":true,"intervalMinutes":60,"destinationFolder":"/proc/vesk-backups"})");
  JSONValue failed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const JSONValue audit = JSON(Call("GET", "/api/audit"));
        for (const auto& e : audit["items"]) {
          if (e["action"] == "backups.failed") failed = e;
        }
        return failed.is_object();
      },
      Scaled(20s)))
      << server().Output();
  EXPECT_EQ(failed["actorLabel"], "system");
  EXPECT_EQ(failed.value("summary", ""), "A scheduled backup failed.");
  EXPECT_EQ(failed.value("detail", ""),
            "backup destinations cannot point at or inside /proc, /sys, or /dev");
  EXPECT_TRUE(List()["items"].empty());
}

}  // namespace backups_e2e
}  // namespace vesk::testing
