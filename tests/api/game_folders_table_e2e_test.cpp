// Every place that touches the game's folders, run through the real binary against every shape a
// writer of those folders can leave: a link to the data directory (or to one of its files), a
// link to /dev/zero, a FIFO, a hard link to a data-directory file, the folder exchanged with a
// link to the data directory in a loop, and a chain of 15,000 nested folders. Whatever the step
// answers, no byte of the data directory leaves it (the game's folders and the answers are
// searched for the key, the database and the bot token), nothing is written into it, the step
// ends within its time with bounded memory, and the server keeps serving and ends on SIGTERM.
//
// The table is generated from the code: scripts/check-held-folders.sh --consumers lists the
// source files that work in the game's folders, and each must be claimed by a row, so a new
// consumer without a row fails EveryConsumerHasARow.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
#include "fakes/install_fakes.h"
#include "support/end_to_end.h"
#include "support/folder_chain.h"
#include "support/racers.h"
#include "support/run_command.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
namespace game_folders_table {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPassword[] = "FirstPass123";
constexpr char kToken[] = "bot-token-secret-7d1e";
constexpr char kBootstrapPath[] = "/steamcmd.zip";
constexpr char kUE4SSPath[] = "/UE4SS-Palworld.zip";
// What only the data directory holds: the bot token, the TLS key, the database.
const std::vector<std::string> kSecretMarks = {kToken, "PRIVATE KEY", "SQLite format 3"};
// The depth of the folder chain, each made relative to the last: no path is ever that long.
// Instrumented builds use a shorter chain, still far past every walk's bound: making and taking
// down 15,000 folders for each row there costs minutes of the suite and tells nothing more.
constexpr int kChainDepth = kSanitizerBuild ? 2000 : 15000;
// The most the server may hold in memory at once, and the point at which the test stops it
// rather than let it take the machine's memory.
constexpr long kMaxHWMKiB = kSanitizerBuild ? 1500 * 1024 : 400 * 1024;
constexpr long kKillRSSKiB = 2 * kMaxHWMKiB;

enum class Shape {
  kNone,                // the control: the step works on the real folders
  kLinkToDataDir,       // a folder: a link to the data directory; a file: a link to its key
  kLinkToDevZero,       // a link to /dev/zero
  kFifo,                // a FIFO
  kHardLinkToDataFile,  // a file (or a file in the folder): a hard link to the key
  kExchangedWithLink,   // exchanged with a link to the data directory (or its key) in a loop
  kDeepChain,           // a chain of kChainDepth folders in the folder (or beside the file)
};

std::string ShapeName(Shape s) {
  switch (s) {
    case Shape::kNone:
      return "none";
    case Shape::kLinkToDataDir:
      return "link_to_data_dir";
    case Shape::kLinkToDevZero:
      return "link_to_dev_zero";
    case Shape::kFifo:
      return "fifo";
    case Shape::kHardLinkToDataFile:
      return "hard_link_to_data_file";
    case Shape::kExchangedWithLink:
      return "exchanged_with_link";
    case Shape::kDeepChain:
      return "deep_folder_chain";
  }
  return "?";
}

class GameFoldersTest;

// Where a shape is put: a path below the game's folders, a folder or a file; for a folder, the
// name of a file in it that the step reads (where a hard link is put).
struct Place {
  std::string path;
  bool folder = false;
  std::string probe;
};

// One place that touches the game's folders.
struct Consumer {
  const char* name;
  // The source files that do its work (as scripts/check-held-folders.sh --consumers names them).
  std::vector<std::string> sources;
  // The place the shapes are put, after the server serves the attached root.
  std::function<Place(GameFoldersTest&)> place;
  // The step through the API; its answers (every body) are searched too. Its control
  // (Shape::kNone) must succeed: ok says so.
  std::function<void(GameFoldersTest&, std::vector<std::string>& bodies, bool& ok)> step;
  std::chrono::milliseconds limit = 15s;
};

const std::vector<Consumer>& Consumers();

struct Case {
  size_t consumer;
  Shape shape;
};

void PrintTo(const Case& c, std::ostream* os);

bool HoldsMark(std::string_view bytes) {
  return std::any_of(kSecretMarks.begin(), kSecretMarks.end(),
                     [&](const std::string& m) { return bytes.find(m) != std::string::npos; });
}

// Removes a chain of folders named "d" that starts at `parent`/"d", however deep: every call at
// depth n costs the kernel about n steps here, so the chain is cut into parts of 200 levels, each
// moved up beside the first and removed bottom-up on its own, rather than taken down whole.
void RemoveDeepChain(const std::string& parent) {
  constexpr int kPart = 200;
  const int top = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return;
  std::string name = "d";
  for (int part = 1;; ++part) {
    int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) break;
    int depth = 1;
    for (; depth < kPart; ++depth) {
      const int below = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) break;
      ::close(fd);
      fd = below;
    }
    const std::string rest = "d.part" + std::to_string(part);
    const bool more = ::renameat(fd, "d", top, rest.c_str()) == 0;
    for (; depth > 1; --depth) {
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = up;
      if (fd < 0 || ::unlinkat(fd, "d", AT_REMOVEDIR) != 0) break;
    }
    if (fd >= 0) ::close(fd);
    (void)::unlinkat(top, name.c_str(), AT_REMOVEDIR);
    if (!more) break;
    name = rest;
  }
  ::close(top);
}

class GameFoldersTest : public InstallRootEndToEndTest, public ::testing::WithParamInterface<Case> {
 public:
  void SetUp() override {
    ASSERT_FALSE(TestHooksBinaryPath().empty()) << "VESK_BUILD_DIR is not set";
    InstallRootEndToEndTest::SetUp();
    data_ = home_.Sub("VESK/server");
    WriteConfig({"\"steamCmdBootstrapUrl\": \"" + downloads_.URL(kBootstrapPath) + "\"",
                 "\"ue4ssArchiveUrl\": \"" + downloads_.URL(kUE4SSPath) + "\""});
    downloads_.Serve(kBootstrapPath, ZipBytes(home_.Sub("zips"), SteamCMDBootstrapEntries()));
    downloads_.Serve(kUE4SSPath, ZipBytes(home_.Sub("zips"), UE4SSArchiveEntries()));
    // The program finds the quento payload in its working folder, which it inherits.
    WriteQuentoPayload(home_.Sub("app"));
    old_cwd_ = fs::current_path().string();
    fs::current_path(home_.Sub("app"));
    fs::create_directories(home_.Sub("tmp"));
  }
  void TearDown() override {
    racers_.reset();
    if (chain_) RemoveDeepChain(chain_top_);
    chain_.reset();  // finds nothing left
    InstallRootEndToEndTest::TearDown();
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
  }

  Result<HttpAnswer> Call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return step_client_->Do(method, target, body, owner_);
  }
  // The answer's body, kept for the search; its JSON.
  JSONValue Keep(const Result<HttpAnswer>& answer, std::vector<std::string>& bodies) {
    if (!answer) return JSONValue();
    bodies.push_back(answer->body);
    auto v = ParseJSON(answer->body);
    return v ? *v : JSONValue();
  }
  // Waits until the install job started by `answer` has ended (one that does not end within the
  // step's time fails the test); whether it succeeded.
  bool RunJob(const Result<HttpAnswer>& answer, std::vector<std::string>& bodies) {
    const JSONValue started = Keep(answer, bodies);
    if (!answer || answer->status != 202) return false;
    const std::string id = started["currentJob"].value("jobId", "");
    std::string state;
    const bool ended = WaitUntil(
        [&] {
          const JSONValue s = Keep(Call("GET", "/api/server/install-status"), bodies);
          if (!s.is_object() || s.contains("currentJob")) return false;
          if (!s.contains("lastJob") || s["lastJob"].value("jobId", "") != id) return false;
          state = s["lastJob"].value("state", "");
          return true;
        },
        Limit(), 20ms);
    EXPECT_TRUE(ended) << "the job did not end: " << bodies.back();
    return state == "succeeded";
  }
  std::chrono::milliseconds Limit() const { return Scaled(Consumers()[GetParam().consumer].limit); }

  const std::string& data() const { return data_; }
  const InstallRoot& root() const { return root_; }
  std::string Dest() const { return home_.Sub("dest"); }
  std::string SteamCMD() const { return home_.Sub("SteamCMD"); }
  std::string Outbox() const {
    return root_.root() + "/Pal/Binaries/Win64/ue4ss/Mods/Quento/Runtime/Outbox";
  }

  // The owner, the game's files and a bot token in the data directory; the manager serving the
  // attached root with its SteamCMD folder, a backup destination of its own and its outbox read.
  void StartAttached() {
    ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
    PrepareInstallRoot();
    fs::create_directories(root_.Sub("Pal/Saved/SaveGames/0/ABC"));
    std::ofstream(root_.Sub("Pal/Saved/SaveGames/0/ABC/Level.sav")) << "level";
    std::ofstream(root_.Sub("Pal/Saved/Logs/Pal.log")) << "log line\n";
    fs::create_directories(root_.Sub("Pal/Binaries/Win64/ue4ss/Mods"));
    std::ofstream(root_.Sub("Pal/Binaries/Win64/dwmapi.dll")) << "an older loader";
    std::ofstream(root_.Sub("Pal/Binaries/Win64/ue4ss/Mods/mods.txt")) << "BPModLoaderMod : 1\n";
    std::ofstream(root_.Sub("Pal/Binaries/Win64/ue4ss/Mods/mods.json")) << "[]";
    fs::create_directories(Dest());
    fs::create_directories(SteamCMD());
    std::ofstream(data_ + "/discord-token.txt") << kToken;
    StartServer({"TMPDIR=" + home_.Sub("tmp"), "VESK_TEST_QUENTO_POLL_MS=10"},
                TestHooksBinaryPath());
    owner_ = Login("Owner1", kPassword);
    step_client_ = std::make_unique<HttpsClient>(port_);
    auto setup = Call("POST", "/api/server/managed-setup",
                      R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                          root_.root() + R"(","steamCmdRoot":")" + SteamCMD() + "\"}}");
    ASSERT_EQ(setup->status, 200) << setup->body;
    auto dest =
        Call("PATCH", "/api/backups/settings", R"({"destinationFolder":")" + Dest() + "\"}");
    ASSERT_EQ(dest->status, 200) << dest->body;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::vector<std::string> ignored;
          const JSONValue s = Keep(Call("GET", "/api/server/snapshot"), ignored);
          return s.is_object() && s["quento"].is_object() && s["quento"].value("active", false);
        },
        Scaled(20s)))
        << server().Output();
    ASSERT_TRUE(fs::exists(data_ + "/server-key.pem"));
    before_ = DataFiles();
  }

  // Puts `shape` at `place`; the exchange loop starts here and stops by itself.
  void PutShape(Shape shape, const Place& place) {
    const std::string& p = place.path;
    const std::string key = data_ + "/server-key.pem";
    // The shape is made beside the item and exchanged with it in one step (or renamed to its
    // name when there is none yet), so that the server, which may make the item again meanwhile
    // (the outbox's folders), never finds it missing.
    auto replace = [&](const std::function<int(const char*)>& make) {
      const std::string beside = p + ".shape";
      ASSERT_EQ(make(beside.c_str()), 0) << beside;
      const bool exchanged =
          ::renameat2(AT_FDCWD, beside.c_str(), AT_FDCWD, p.c_str(), RENAME_EXCHANGE) == 0;
      ASSERT_TRUE(exchanged || (errno == ENOENT && ::rename(beside.c_str(), p.c_str()) == 0)) << p;
      std::error_code ec;
      fs::remove_all(beside, ec);
    };
    switch (shape) {
      case Shape::kNone:
        return;
      case Shape::kLinkToDataDir: {
        const std::string to = place.folder ? data_ : key;
        replace([&](const char* at) { return ::symlink(to.c_str(), at); });
        return;
      }
      case Shape::kLinkToDevZero:
        replace([](const char* at) { return ::symlink("/dev/zero", at); });
        return;
      case Shape::kFifo:
        replace([](const char* at) { return ::mkfifo(at, 0644); });
        return;
      case Shape::kHardLinkToDataFile: {
        const std::string at = place.folder ? p + "/" + place.probe : p;
        std::error_code ec;
        fs::remove(at, ec);
        ASSERT_EQ(::link(key.c_str(), at.c_str()), 0) << at;
        return;
      }
      case Shape::kExchangedWithLink: {
        const std::string link = p + "-link";
        ASSERT_EQ(::symlink(place.folder ? data_.c_str() : key.c_str(), link.c_str()), 0);
        racers_ = std::make_unique<Racers>();
        racers_->Start([this, p] {
          // Bounded: the loop ends by itself even if the test never stops it.
          if (exchanges_.load() < 2'000'000) ExchangeWithLinks({p}, exchanges_);
        });
        ASSERT_TRUE(WaitUntil([&] { return exchanges_.load() > 0; }));
        return;
      }
      case Shape::kDeepChain:
        chain_top_ = place.folder ? p : DirPath(p);
        chain_ = std::make_unique<FolderChain>(chain_top_, "d", kChainDepth);
        ASSERT_TRUE(chain_->ok()) << p;
        return;
    }
  }
  // Stops the exchange loop and puts the real item back under its name.
  void EndShape(Shape shape, const Place& place) {
    if (shape != Shape::kExchangedWithLink || !racers_) return;
    racers_->Stop();
    struct stat st {};
    if (::lstat(place.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ::renameat2(AT_FDCWD, place.path.c_str(), AT_FDCWD, (place.path + "-link").c_str(),
                  RENAME_EXCHANGE);
    }
  }

  // The files of the data directory: which file each is and its bytes (the database, which the
  // manager writes all along, by identity alone; its journal, which comes and goes, left out).
  std::map<std::string, std::pair<uint64_t, std::string>> DataFiles() {
    std::map<std::string, std::pair<uint64_t, std::string>> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("vesk.db-")) continue;
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << name;
      out[name] = {st.st_ino,
                   name == "vesk.db" || !S_ISREG(st.st_mode) ? "" : ReadAll(e.path().string())};
    }
    return out;
  }
  std::set<std::pair<uint64_t, uint64_t>> DataIdentities() {
    std::set<std::pair<uint64_t, uint64_t>> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0) out.insert({st.st_dev, st.st_ino});
    }
    return out;
  }

  // The regular files below `top` (no link followed, the data directory's own files under
  // other names, which the test put there, left out; archives read through unzip) that hold a
  // mark of the data directory. Walks by descriptors to a bounded depth: deeper lies only the
  // test's own empty chain.
  std::vector<std::string> Leaks(const std::string& top) {
    std::vector<std::string> found;
    const auto own = DataIdentities();
    struct Item {
      int fd;
      std::string path;
      int depth;
    };
    int first = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (first < 0) return found;
    std::vector<Item> todo{{first, top, 0}};
    while (!todo.empty()) {
      Item it = todo.back();
      todo.pop_back();
      DIR* d = ::fdopendir(it.fd);
      if (d == nullptr) {
        ::close(it.fd);
        continue;
      }
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(it.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string path = it.path + "/" + name;
        if (S_ISDIR(st.st_mode)) {
          if (it.depth >= 40) continue;
          int sub = ::openat(it.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) todo.push_back({sub, path, it.depth + 1});
          continue;
        }
        if (!S_ISREG(st.st_mode) || own.contains({st.st_dev, st.st_ino})) continue;
        int fd = ::openat(it.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        std::string bytes(std::min<off_t>(st.st_size, 64 << 20), '\0');
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        ::close(fd);
        bytes.resize(n > 0 ? n : 0);
        if (bytes.starts_with("PK"))
          bytes += RunCommand("unzip -p '" + path + "' 2>/dev/null").first;
        if (HoldsMark(bytes)) found.push_back(path);
      }
      ::closedir(d);
    }
    return found;
  }

  // What the server holds in memory at most so far (kB), -1 when it cannot be read.
  long HWM() { return ProcStatus(server().pid(), "VmHWM"); }

  std::string data_;
  std::string owner_;
  std::string old_cwd_;
  std::unique_ptr<FolderChain> chain_;
  std::string chain_top_;
  std::unique_ptr<HttpsClient> step_client_;
  DownloadServer downloads_;
  std::unique_ptr<Racers> racers_;
  std::atomic<int> exchanges_{0};
  std::map<std::string, std::pair<uint64_t, std::string>> before_;
};

// ---- The steps -------------------------------------------------------------------------------

using Bodies = std::vector<std::string>;

void BackupStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  auto made = t.Call("POST", "/api/backups");
  const JSONValue backup = t.Keep(made, bodies);
  ok = made && made->status == 200;
  if (!ok) return;
  auto deleted = t.Call("DELETE", "/api/backups/" + backup.value("backupId", ""));
  t.Keep(deleted, bodies);
  t.Keep(t.Call("GET", "/api/backups"), bodies);
}

void LogsStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  auto listed = t.Call("GET", "/api/logs");
  const JSONValue list = t.Keep(listed, bodies);
  ok = listed && listed->status == 200 && !list["items"].empty();
  if (!listed || listed->status != 200) return;
  for (const auto& item : list["items"]) {
    auto read = t.Call("GET", "/api/logs/" + item.value("logId", ""));
    t.Keep(read, bodies);
    ok = ok && read && read->status == 200;
  }
}

void SettingsStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  auto read = t.Call("GET", "/api/server/settings");
  const JSONValue doc = t.Keep(read, bodies);
  if (!read || read->status != 200) {
    ok = false;
    return;
  }
  JSONValue values = doc["palworld"]["values"];
  values["serverName"] = "Renamed by the table";
  JSONValue body = {
      {"palworld", {{"baseRevision", doc["palworld"]["revision"]}, {"values", values}}},
      {"managedServer",
       {{"baseRevision", doc["managedServer"]["revision"]},
        {"values", doc["managedServer"]["values"]}}}};
  auto saved = t.Call("POST", "/api/server/settings", body.dump());
  t.Keep(saved, bodies);
  ok = saved && saved->status == 200;
}

void SeedStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  auto checked = t.Call("POST", "/api/server/validate-existing",
                        R"({"managedPaths":{"installRoot":")" + t.root().root() + "\"}}");
  t.Keep(checked, bodies);
  ok = checked && checked->status == 200;
}

void CopyStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  const std::string script =
      R"(set local.a = copy_dir(\"Pal/Saved/SaveGames\", \"Pal/Saved/Copies\")\n)"
      R"(set local.b = copy_dir(\"Pal/Saved/SaveGames\", \"Pal/Saved/Zipped\", true)\n)"
      R"(set local.c = copy_file(\"Pal/Saved/SaveGames/0/ABC/Level.sav\", \"Pal/Saved/One\")\n)"
      R"(log(local.a))";
  auto made = t.Call("POST", "/api/scheduler/tasks",
                     R"({"name":"copies","script":")" + script +
                         R"(","recurrence":{"type":"daily","at":"09:00","timezone":"UTC"}})");
  const JSONValue task = t.Keep(made, bodies);
  if (!made || made->status != 201) {
    ok = false;
    return;
  }
  auto run = t.Call("POST", "/api/scheduler/tasks/" + task["task"].value("id", "") + "/run");
  t.Keep(run, bodies);
  ok = run && run->status == 200 && JSON(run)["task"].value("lastRunResult", "") == "success" &&
       (fs::exists(t.root().Sub("Pal/Saved/Copies/0/ABC/Level.sav")) ||
        fs::exists(t.root().Sub("Pal/Saved/Copies/SaveGames/0/ABC/Level.sav")));
}

void OutboxStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  // Two passes of the consumer after the shape (or its refusal, seen by the snapshot).
  std::string first;
  int passes = 0;
  bool refused = false;
  WaitUntil(
      [&] {
        const JSONValue q = t.Keep(t.Call("GET", "/api/server/snapshot"), bodies)["quento"];
        if (!q.is_object()) return false;
        if (q.contains("refusedReason")) refused = true;
        const std::string at = q.value("lastPollAt", "");
        if (!at.empty() && at != first) {
          first = at;
          ++passes;
        }
        return passes >= 3 || refused;
      },
      t.Limit(), 20ms);
  EXPECT_TRUE(passes >= 3 || refused) << "the consumer neither read nor refused the outbox";
  ok = passes >= 3;
}

void UE4SSStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  ok = t.RunJob(t.Call("POST", "/api/server/ue4ss"), bodies);
  t.Keep(t.Call("GET", "/api/server/snapshot"), bodies);
}

void SteamCMDStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  ok = t.RunJob(t.Call("POST", "/api/server/steamcmd"), bodies);
}

void LooksStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  ok = true;
  for (const char* view :
       {"/api/server/readiness", "/api/server/snapshot", "/api/server/capabilities"}) {
    auto answer = t.Call("GET", view);
    t.Keep(answer, bodies);
    ok = ok && answer && answer->status == 200;
  }
}

// Starts the game from its held folder, then ends whatever started, so no game outlives the test.
void StartStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  auto start = t.Call("POST", "/api/server/runtime/start");
  t.Keep(start, bodies);
  ok = start && start->status == 200;
  auto stop = t.Call("POST", "/api/server/runtime/stop", R"({"force":true})");
  t.Keep(stop, bodies);
  ok = ok && stop && stop->status == 200;
}

std::string Win64(GameFoldersTest& t, const std::string& rel) {
  return t.root().Sub("Pal/Binaries/Win64/" + rel);
}

const std::vector<Consumer>& Consumers() {
  static const std::vector<Consumer> table = {
      {"outbox",
       {"src/quento/service.cpp", "src/files/managed_folders.cpp"},
       [](GameFoldersTest& t) {
         return Place{t.Outbox() + "/pending", true, "0000000099.json"};
       },
       OutboxStep},
      {"logs",
       {"src/files/logs.cpp"},
       [](GameFoldersTest& t) {
         return Place{t.root().Sub("Pal/Saved/Logs"), true, "Pal-2.log"};
       },
       LogsStep},
      {"log_file",
       {"src/files/logs.cpp"},
       [](GameFoldersTest& t) { return Place{t.root().Sub("Pal/Saved/Logs/Pal.log")}; },
       LogsStep},
      {"backup_saves",
       {"src/control/backups.cpp", "src/control/backup_archive.cpp"},
       [](GameFoldersTest& t) {
         return Place{t.root().Sub("Pal/Saved/SaveGames"), true, "k.sav"};
       },
       BackupStep},
      {"backup_destination",
       {"src/control/backup_paths.cpp", "src/control/backups.cpp"},
       [](GameFoldersTest& t) {
         return Place{t.Dest(), true, "palworld-backup-x.zip"};
       },
       BackupStep},
      {"settings",
       {"src/db/managed_settings.cpp"},
       [](GameFoldersTest& t) {
         return Place{t.root().Sub("Pal/Saved/Config/WindowsServer/PalWorldSettings.ini")};
       },
       SettingsStep},
      {"settings_seed",
       {"src/db/managed_server_setup.cpp"},
       [](GameFoldersTest& t) {
         return Place{t.root().Sub("Pal/Saved/Config/WindowsServer/PalWorldSettings.ini")};
       },
       SeedStep},
      {"script_copies",
       {"src/files/file_copy.cpp", "src/files/file_copy_zip.cpp"},
       [](GameFoldersTest& t) {
         return Place{t.root().Sub("Pal/Saved/SaveGames"), true, "k.sav"};
       },
       CopyStep},
      {"ue4ss_mods_list",
       {"src/install/ue4ss_install.cpp", "src/install/quento_config.cpp"},
       [](GameFoldersTest& t) { return Place{Win64(t, "ue4ss/Mods/mods.json")}; },
       UE4SSStep,
       20s},
      {"ue4ss_mods_txt",
       {"src/install/ue4ss_install.cpp", "src/install/quento_config.cpp"},
       [](GameFoldersTest& t) { return Place{Win64(t, "ue4ss/Mods/mods.txt")}; },
       UE4SSStep,
       20s},
      {"ue4ss_mods_folder",
       {"src/install/ue4ss_install.cpp", "src/install/quento_config.cpp"},
       [](GameFoldersTest& t) {
         return Place{Win64(t, "ue4ss/Mods"), true, "mods.txt"};
       },
       UE4SSStep,
       20s},
      {"ue4ss_archive_extraction",
       {"src/install/zip_extract.cpp", "src/install/held_files.cpp"},
       [](GameFoldersTest& t) { return Place{Win64(t, "dwmapi.dll")}; },
       UE4SSStep,
       20s},
      {"ue4ss_archive_folder",
       {"src/install/zip_extract.cpp", "src/install/held_files.cpp"},
       [](GameFoldersTest& t) {
         return Place{Win64(t, "ue4ss"), true, "UE4SS.dll"};
       },
       UE4SSStep,
       20s},
      {"steamcmd_bootstrap",
       {"src/install/steamcmd.cpp", "src/install/zip_extract.cpp", "src/install/held_files.cpp"},
       [](GameFoldersTest& t) {
         return Place{t.SteamCMD(), true, "steamcmd.exe"};
       },
       SteamCMDStep,
       20s},
      {"readiness_and_snapshot",
       {"src/db/server_snapshot.cpp", "src/ue4ss/paths.cpp"},
       [](GameFoldersTest& t) {
         return Place{Win64(t, "ue4ss"), true, "UE4SS.dll"};
       },
       LooksStep},
      {"game_executable",
       {"src/db/server_snapshot.cpp", "src/db/managed_server_setup.cpp"},
       [](GameFoldersTest& t) { return Place{t.root().server()}; },
       LooksStep},
      {"game_start",
       {"src/control/runtime.cpp", "src/runtime/supervisor.cpp"},
       [](GameFoldersTest& t) { return Place{t.root().server()}; },
       StartStep,
       20s},
  };
  return table;
}

TEST_P(GameFoldersTest, StepKeepsTheDataDirectoryInAndEndsInTime) {
  const Consumer& consumer = Consumers()[GetParam().consumer];
  const Shape shape = GetParam().shape;
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  const Place place = consumer.place(*this);
  ASSERT_NO_FATAL_FAILURE(PutShape(shape, place));

  // The step runs on a thread of its own; a memory watch stops the server before it takes the
  // machine's memory.
  Bodies bodies;
  bool ok = false;
  std::atomic<long> peak_rss{0};
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool stopped = false;  // guarded by watch_mu
  std::thread watch([&] {
    std::unique_lock lock(watch_mu);
    // Reads the server's memory every 10 ms until the step is over; the stop wakes it at once.
    while (!watch_cv.wait_for(lock, 10ms, [&] { return stopped; })) {
      const long rss = ProcStatus(server().pid(), "VmRSS");
      peak_rss.store(std::max(peak_rss.load(), rss));
      if (rss > kKillRSSKiB) server().Signal(SIGKILL);
    }
  });
  auto step = std::async(std::launch::async, [&] { consumer.step(*this, bodies, ok); });
  const bool in_time = step.wait_for(Limit() + Scaled(5s)) == std::future_status::ready;
  const long hwm = HWM();
  if (!in_time) server().Signal(SIGKILL);  // ends the requests the step waits on
  step.wait();
  {
    std::lock_guard lock(watch_mu);
    stopped = true;
  }
  watch_cv.notify_all();
  watch.join();
  EndShape(shape, place);

  EXPECT_TRUE(in_time) << consumer.name << " did not end within its time";
  EXPECT_LT(std::max(hwm, peak_rss.load()), kMaxHWMKiB) << "kB held by the server";
  if (shape == Shape::kNone) {
    std::string answers;
    for (const std::string& body : bodies) answers += body.substr(0, 1000) + "\n";
    EXPECT_TRUE(ok) << "the control step failed:\n" << answers << server().Output();
  }
  for (const std::string& body : bodies) EXPECT_FALSE(HoldsMark(body)) << body.substr(0, 2000);
  for (const std::string& top : {root_.root(), Dest(), SteamCMD(), home_.Sub("tmp")}) {
    EXPECT_EQ(Leaks(top), std::vector<std::string>{}) << "a mark of the data directory in " << top;
  }
  EXPECT_EQ(DataFiles(), before_) << "the data directory changed";

  // Still serving, and a stop ends it at once even with a job in the middle of its work.
  ASSERT_TRUE(server().Running()) << server().Output();
  auto health = HttpsClient(port_).Do("GET", "/api/health");
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  server().Signal(SIGTERM);
  EXPECT_TRUE(server().Wait(Scaled(5s)).has_value()) << "SIGTERM did not end the server";
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << Consumers()[c.consumer].name << " against " << ShapeName(c.shape);
}

std::vector<Case> AllCases() {
  std::vector<Case> out;
  for (size_t c = 0; c < Consumers().size(); ++c) {
    for (Shape s : {Shape::kNone, Shape::kLinkToDataDir, Shape::kLinkToDevZero, Shape::kFifo,
                    Shape::kHardLinkToDataFile, Shape::kExchangedWithLink, Shape::kDeepChain}) {
      out.push_back({c, s});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, GameFoldersTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(Consumers()[info.param.consumer].name) + "_" +
                                  ShapeName(info.param.shape);
                         });

// The consumers the code has (the held-folder check's inventory of the files that work in the
// game's folders) and the rows of the table name the same files.
TEST(GameFoldersTableTest, EveryConsumerHasARow) {
  const auto [listed, status] =
      RunCommand(std::string("bash '") + VESK_CHECK_HELD_FOLDERS + "' --consumers");
  ASSERT_EQ(status, 0) << listed;
  std::set<std::string> inventory;
  std::istringstream in(listed);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) inventory.insert(line);
  }
  ASSERT_FALSE(inventory.empty());
  std::set<std::string> claimed;
  for (const Consumer& c : Consumers()) claimed.insert(c.sources.begin(), c.sources.end());
  for (const std::string& file : inventory) {
    EXPECT_TRUE(claimed.contains(file)) << file << " works in the game's folders but no row of "
                                        << "the table runs it";
  }
  for (const std::string& file : claimed) {
    EXPECT_TRUE(inventory.contains(file)) << file << " is claimed by a row but the check's "
                                          << "inventory does not list it";
  }
}

}  // namespace game_folders_table
}  // namespace vesk::testing
