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
//
// A second table has the steps that take in from the game's side as rows (a pass of the live
// tail, the log list, each kind of backup) and the amounts a writer can leave as columns: a file
// made gigabytes longer at once, one that keeps growing or is cut short while it is read, a folder
// of a hundred thousand entries. scripts/check-held-folders.sh --steps lists the files that take
// in through the bounded primitives (base/intake.h), and each must be run by a step row (here or
// in the peers' table), so a new step without a row fails EveryStepHasARow.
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
#include "fakes/install_fakes.h"
#include "support/end_to_end.h"
#include "support/folder_chain.h"
#include "support/many_files.h"
#include "support/racers.h"
#include "support/run_command.h"
#include "support/time_scale.h"
#include "support/wait_until.h"
#include "support/watched_step.h"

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
// The amounts: a file made this much longer at once, a growing file's steps, the entries of a
// wide folder. Instrumented builds read every byte several times slower: smaller amounts there,
// still far past every budget.
constexpr uint64_t kGrowthAtOnce = kSanitizerBuild ? uint64_t{1} << 30 : uint64_t{8} << 30;
constexpr uint64_t kGrowthStep = uint64_t{64} << 20;
constexpr int kManyEntries = kSanitizerBuild ? 20000 : 100000;
// A save folder of entries far past a backup's budget (50,000): 300,000 stand for the million,
// whose making and removal alone take minutes here (the budget is what bounds the cost).
constexpr int kHugeFolderEntries = kSanitizerBuild ? 60000 : 300000;
// The copy of a file grown after it was opened: as a writer did to a 1 GiB save 5 ms after the
// server opened it, to past the copy limit (2 GiB).
constexpr uint64_t kOpenSize = uint64_t{1} << 30;
constexpr uint64_t kGrownSize = uint64_t{2600} << 20;
constexpr uint64_t kCopyLimit = uint64_t{2147483648};
// A save folder of a million entries, for the walkers (fewer in instrumented builds, still far
// past every entry budget).
constexpr int kMillionEntries = kSanitizerBuild ? 100000 : 1000000;
// How much more than when idle a step's server may hold (instrumented builds keep freed memory
// in quarantine for a while, which counts as held).
constexpr long kStepMemoryKiB = kSanitizerBuild ? 600 * 1024 : 150 * 1024;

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

// How much a writer of the game's folders leaves (the shapes of amount).
enum class Amount {
  kNone,         // the control
  kGrownAtOnce,  // the file made kGrowthAtOnce longer by one ftruncate (sparse: no disk used)
  kGrowing,      // the file made longer and longer while it is read
  kCutShort,     // the file cut short (and made long again) while it is read
  kManyEntries,  // kManyEntries empty files in the folder
  // The backups' own amounts (rows of the backup steps only):
  kTerabyteSparse,  // the save made 1 TiB long by one ftruncate: no disk used
  kHugeFolder,      // kHugeFolderEntries empty files in one save folder
  kPlantedNames,    // empty folders at the names the next archives would take by their second
  // The readers' and walkers' own amounts (rows of the copy steps only):
  kGrownAfterOpen,  // kOpenSize long; kGrownSize once the server has it open
  kMillion,         // kMillionEntries empty files in one save folder
};

// One step that takes in from the game's side: a pass of a loop, an answer, a run.
struct Step {
  const char* name;
  // The source files whose bounded intake the step runs (as scripts/check-held-folders.sh
  // --steps names them).
  std::vector<std::string> intakes;
  // Whether the amounts go on the game's log (Pal.log and its folder) or on a save (Level.sav
  // and a folder of saves).
  bool on_log;
  std::function<void(GameFoldersTest&, std::vector<std::string>& bodies, bool& ok)> run;
  std::chrono::milliseconds limit = 15s;
  // What a step that may outlast its time (packing gigabytes is work) says when SIGTERM cuts
  // it, in an answer or in the console; empty: it must end in time.
  std::string cut_message;
};

const std::vector<Step>& Steps();

struct Case {
  size_t consumer;
  Shape shape;
  // A row of the steps' table (an index of Steps()) with its amount, instead of a consumer's.
  std::optional<size_t> step = std::nullopt;
  Amount amount = Amount::kNone;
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
  std::chrono::milliseconds Limit() const {
    const Case& c = GetParam();
    return Scaled(c.step ? Steps()[*c.step].limit : Consumers()[c.consumer].limit);
  }

  const std::string& data() const { return data_; }
  uint16_t port() const { return port_; }
  bool ServerRunning() { return server().Running(); }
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
          return s.is_object() && s.contains("quento") && s.at("quento").is_object() &&
                 s.at("quento").value("active", false);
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

  // Runs `step` on a thread of its own within the row's time (and 5 s more), a memory watch
  // stopping the server before it takes the machine's memory; whether it ended in time, and the
  // most the server held meanwhile (kB). A step that does not end in time is ended by
  // `when_late`, else by killing the server, which ends the requests it waits on.
  bool RunWatched(const std::function<void()>& step, long& peak,
                  const std::function<void()>& when_late = nullptr) {
    const WatchedStep watched =
        RunWatchedStep(server(), Limit() + Scaled(5s), kKillRSSKiB, step, when_late);
    peak = std::max(watched.hwm_kib, watched.peak_rss_kib);
    return watched.in_time;
  }

  // Still serving, and a stop ends it within 5 seconds even in the middle of a step's work.
  void ExpectServesAndEndsOnSigterm() { testing::ExpectServesAndEndsOnSigterm(server(), port_); }

  // Where the amounts go for a step: the file and the folder.
  std::string AmountFile(const Step& step) const {
    return step.on_log ? root_.Sub("Pal/Saved/Logs/Pal.log")
                       : root_.Sub("Pal/Saved/SaveGames/0/ABC/Level.sav");
  }
  std::string AmountFolder(const Step& step) const {
    return step.on_log ? root_.Sub("Pal/Saved/Logs") : root_.Sub("Pal/Saved/SaveGames/wide");
  }
  // Leaves `amount` for `step`; a writer that keeps changing the file runs until EndAmount.
  void PutAmount(Amount amount, const Step& step) {
    const std::string file = AmountFile(step);
    auto resize = [file](uint64_t size) {
      return ::truncate(file.c_str(), static_cast<off_t>(size)) == 0;
    };
    const uint64_t size = fs::file_size(file);
    switch (amount) {
      case Amount::kNone:
        return;
      case Amount::kGrownAtOnce:
        ASSERT_TRUE(resize(size + kGrowthAtOnce)) << file;
        return;
      case Amount::kGrowing: {
        // kGrowthStep more every 10 ms, to at most kGrowthAtOnce.
        auto grown = std::make_shared<std::atomic<uint64_t>>(size);
        racers_ = std::make_unique<Racers>();
        racers_->Start([grown, resize, racers = racers_.get()] {
          if (grown->load() < kGrowthAtOnce) resize(grown->fetch_add(kGrowthStep) + kGrowthStep);
          racers->Pace(10ms);
        });
        return;
      }
      case Amount::kCutShort: {
        // Long, then cut to a few bytes, every 20 ms.
        ASSERT_TRUE(resize(kGrowthStep * 16)) << file;
        auto cut = std::make_shared<std::atomic<bool>>(false);
        racers_ = std::make_unique<Racers>();
        racers_->Start([cut, resize, racers = racers_.get()] {
          resize(cut->exchange(!cut->load()) ? kGrowthStep * 16 : 3);
          racers->Pace(20ms);
        });
        return;
      }
      case Amount::kManyEntries:
      case Amount::kHugeFolder: {
        const std::string folder = AmountFolder(step);
        fs::create_directories(folder);
        ASSERT_TRUE(MakeEmptyFiles(
            folder, "e", amount == Amount::kManyEntries ? kManyEntries : kHugeFolderEntries));
        return;
      }
      case Amount::kTerabyteSparse:
        ASSERT_TRUE(resize(uint64_t{1} << 40)) << file;
        return;
      case Amount::kPlantedNames: {
        // An empty folder at each name an archive made by the second would take in the next
        // ten minutes, in the destination.
        const auto now = std::chrono::system_clock::now();
        for (int s = 0; s < 600; ++s) {
          const std::time_t at =
              std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
          std::tm utc{};
          ::gmtime_r(&at, &utc);
          char name[64];
          std::strftime(name, sizeof name, "palworld-backup-%Y%m%d-%H%M%SZ.zip", &utc);
          fs::create_directories(Dest() + "/" + name);
        }
        return;
      }
      case Amount::kGrownAfterOpen: {
        // Grown the moment the server holds it open (seen in /proc/<pid>/fd), once.
        ASSERT_TRUE(resize(kOpenSize)) << file;
        size_at_open_ = kOpenSize;
        const std::string fds = "/proc/" + std::to_string(server().pid()) + "/fd";
        auto grown = std::make_shared<std::atomic<bool>>(false);
        racers_ = std::make_unique<Racers>();
        racers_->Start([fds, file, grown, resize, racers = racers_.get()] {
          if (grown->load()) {
            racers->Pace(1s);
            return;
          }
          std::error_code ec;
          for (const auto& fd : fs::directory_iterator(fds, ec)) {
            if (fs::read_symlink(fd.path(), ec) == file) {
              grown->store(resize(kGrownSize));
              return;
            }
          }
          racers->Pace(1ms);
        });
        return;
      }
      case Amount::kMillion: {
        const std::string folder = AmountFolder(step);
        fs::create_directories(folder);
        ASSERT_TRUE(MakeEmptyFiles(folder, "e", kMillionEntries));
        return;
      }
    }
  }
  // The size the amount's file had when the server opened it, where the amount knows it.
  std::optional<uint64_t> size_at_open_;
  void EndAmount() { racers_.reset(); }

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

// ---- The steps that take in from the game's side, against the amounts ----------------------

// A pass of the live tail, with no request: a line added to Pal.log comes over the push channel.
void TailPassStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  const JSONValue ticket = t.Keep(t.Call("POST", "/api/auth/ws-ticket"), bodies);
  EventWatcher events(t.port(), ticket.value("ticket", ""));
  const std::string log = t.root().Sub("Pal/Saved/Logs/Pal.log");
  std::ofstream(log, std::ios::app) << "table marker\n";
  ok = events.ReadUntil(
      [](const JSONValue& m) {
        return m["type"] == "logs.tail_chunk" &&
               m.value("content", "").find("table marker") != std::string::npos;
      },
      t.Limit());
}

void LogListStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  auto listed = t.Call("GET", "/api/logs");
  const JSONValue list = t.Keep(listed, bodies);
  ok = listed && listed->status == 200 && !list["items"].empty() && list["items"].size() <= 1000;
}

void ScheduledBackupStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  // Enabling a timetable that never made a backup starts one at once.
  auto enabled =
      t.Call("PATCH", "/api/backups/settings",
             R"({"enabled":true,"intervalMinutes":60,"destinationFolder":")" + t.Dest() + "\"}");
  t.Keep(enabled, bodies);
  bool made = false;
  // Until the backup is listed, its failure is recorded, or the server is gone (a SIGTERM cut
  // the run).
  WaitUntil(
      [&] {
        const JSONValue list = t.Keep(t.Call("GET", "/api/backups"), bodies);
        // No answer (the server is gone) reads as nothing listed.
        made = list.is_object() && list.contains("items") && !list.at("items").empty();
        const JSONValue audit = t.Keep(t.Call("GET", "/api/audit"), bodies);
        bool failed = false;
        for (const auto& e : audit.is_object() && audit.contains("items") ? audit.at("items")
                                                                          : JSONValue::array()) {
          failed = failed || e.value("action", "") == "backups.failed";
        }
        return made || failed || !t.ServerRunning();
      },
      t.Limit() + Scaled(10s), 50ms);
  ok = enabled && enabled->status == 200 && made;
}

// ---- The script's copies: one reader by type, one walker that streams ----------------------

// Runs a task whose script copies with `call` (copy_file or copy_dir) and keeps what the copy
// answered in globals; the run's answer, the copy's error message ("ok" when it copied) and the
// bytes it says it wrote.
bool RunCopyScript(GameFoldersTest& t, const std::string& call, Bodies& bodies,
                   std::string& message, double& bytes) {
  const JSONValue body = {
      {"name", "copy"},
      {"script", "set local.c = " + call +
                     "\nset global.copy_message = coalesce(get(local.c, \"errorMessage\"), "
                     "\"ok\")\nset global.copy_bytes = coalesce(get(local.c, "
                     "\"bytesWritten\"), -1)\n"},
      {"recurrence", {{"type", "daily"}, {"at", "09:00"}, {"timezone", "UTC"}}}};
  auto made = t.Call("POST", "/api/scheduler/tasks", body.dump());
  const JSONValue task = t.Keep(made, bodies);
  if (!made || made->status != 201) return false;
  auto run = t.Call("POST", "/api/scheduler/tasks/" + task["task"].value("id", "") + "/run");
  const JSONValue ran = t.Keep(run, bodies);
  const JSONValue globals = t.Keep(t.Call("GET", "/api/events/globals"), bodies);
  if (globals.is_object() && globals.contains("globals")) {
    for (const JSONValue& g : globals.at("globals")) {
      if (g.value("name", "") == "copy_message") message = g.value("stringValue", "");
      if (g.value("name", "") == "copy_bytes") bytes = g.value("numberValue", -1.0);
    }
  }
  return run && run->status == 200 && ran["task"].value("lastRunResult", "") == "success";
}

// The copy of a save: when it copies, it publishes exactly what it charged (the file as far as
// its size when opened), never past the copy limit; otherwise it says why.
void CopyFileStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  std::string message;
  double bytes = -1;
  const bool ran = RunCopyScript(
      t, R"(copy_file("Pal/Saved/SaveGames/0/ABC/Level.sav", "Pal/Saved/One", false, true))",
      bodies, message, bytes);
  bodies.push_back("copy_file: " + message + ", bytesWritten " + std::to_string(bytes));
  const std::string copy = t.root().Sub("Pal/Saved/One/Level.sav");
  std::error_code ec;
  const uint64_t size = fs::file_size(copy, ec);
  // A copy that fails fails the run too; either way the copy answered.
  ok = ran && message == "ok" && !ec;
  if (message != "ok") {
    EXPECT_FALSE(message.empty()) << "the copy failed without its message";
    return;
  }
  ASSERT_FALSE(ec) << "the copy said it copied, but " << copy << " is not there";
  EXPECT_LE(size, kCopyLimit) << "a copy past the copy limit was published";
  EXPECT_EQ(static_cast<double>(size), bytes) << "the copy published more or less than it charged";
  if (t.size_at_open_) {
    EXPECT_EQ(size, *t.size_at_open_) << "copied past its size at open";
  }
}

// The copy of the save folder: the walk takes a batch at a time and stops at the limits.
void CopyDirStep(GameFoldersTest& t, Bodies& bodies, bool& ok) {
  std::string message;
  double bytes = -1;
  const bool ran =
      RunCopyScript(t, R"(copy_dir("Pal/Saved/SaveGames", "Pal/Saved/Copies", false, true))",
                    bodies, message, bytes);
  bodies.push_back("copy_dir: " + message + ", bytesWritten " + std::to_string(bytes));
  EXPECT_FALSE(message.empty()) << "the copy ended without its answer";
  ok = ran && message == "ok" &&
       fs::exists(t.root().Sub("Pal/Saved/Copies/SaveGames/0/ABC/Level.sav"));
}

const std::vector<Step>& Steps() {
  static const std::vector<Step> table = {
      {"tail_pass", {"src/files/logs.cpp"}, true, TailPassStep, 5s},
      {"log_list", {"src/files/logs.cpp"}, true, LogListStep},
      {"backup_manual",
       {"src/control/backup_archive.cpp", "src/control/backups.cpp"},
       false,
       BackupStep,
       15s,
       "backup stopped: the server is shutting down"},
      {"backup_scheduled",
       {"src/control/backup_archive.cpp"},
       false,
       ScheduledBackupStep,
       15s,
       "backup stopped: the server is shutting down"},
      {"script_copy_file", {"src/files/file_copy.cpp"}, false, CopyFileStep, 30s},
      {"script_copy_dir", {"src/files/file_copy.cpp"}, false, CopyDirStep, 30s},
  };
  return table;
}

// The files of the inventory whose steps are rows of the peers' table (the answers of RCON, REST
// and SteamCMD, the archives' extraction and the staging copy): that table runs them against the
// amounts a peer sends. A file of the inventory that neither table claims fails
// EveryStepHasARow.
const std::set<std::string>& StepsOfThePeersTable() {
  static const std::set<std::string> files = {
      "src/games/palworld/rcon.cpp", "src/games/palworld/rest.cpp", "src/install/zip_extract.cpp",
      "src/install/held_files.cpp",  "src/install/steamcmd.cpp",    "src/install/manager.cpp",
      "src/tlsutil/certificate.cpp",
  };
  return files;
}

std::string AmountName(Amount a) {
  switch (a) {
    case Amount::kNone:
      return "none";
    case Amount::kGrownAtOnce:
      return "grown_at_once";
    case Amount::kGrowing:
      return "growing_while_read";
    case Amount::kCutShort:
      return "cut_short_while_read";
    case Amount::kManyEntries:
      return "many_entries";
    case Amount::kTerabyteSparse:
      return "terabyte_sparse";
    case Amount::kHugeFolder:
      return "huge_folder";
    case Amount::kPlantedNames:
      return "planted_archive_names";
    case Amount::kGrownAfterOpen:
      return "grown_past_the_limit_after_open";
    case Amount::kMillion:
      return "a_million_entries";
  }
  return "?";
}

class GameFolderStepsTest : public GameFoldersTest {};

// Each step against each amount: the server's memory stays within 150 MB of what it held idle,
// the step ends within its time (or is cut with a message), the server still answers and
// SIGTERM ends it within 5 seconds.
TEST_P(GameFolderStepsTest, StepTakesInABoundedAmountAndEndsInTime) {
  const Step& step = Steps()[*GetParam().step];
  const Amount amount = GetParam().amount;
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  // The tail's first pass has seen Pal.log as it is.
  ASSERT_TRUE(WaitUntil([&] {
    Bodies ignored;
    return !Keep(Call("GET", "/api/logs"), ignored)["items"].empty();
  }));
  const long idle = ProcStatus(server().pid(), "VmRSS");
  ASSERT_NO_FATAL_FAILURE(PutAmount(amount, step));
  Bodies bodies;
  bool ok = false;
  long peak = 0;
  // A step that outlasts its time is cut by SIGTERM, which must end the server within 5 s.
  bool ended_on_sigterm = false;
  const bool in_time = RunWatched([&] { step.run(*this, bodies, ok); }, peak,
                                  [&] {
                                    server().Signal(SIGTERM);
                                    ended_on_sigterm = server().Wait(Scaled(5s)).has_value();
                                    if (!ended_on_sigterm) server().Signal(SIGKILL);
                                  });
  EndAmount();
  EXPECT_LT(peak - idle, kStepMemoryKiB) << "kB the step took in beyond the idle server's";
  std::string answers;
  for (const std::string& body : bodies) answers += body.substr(0, 1000) + "\n";
  if (amount == Amount::kNone) {
    EXPECT_TRUE(in_time) << step.name << " did not end within its time";
    EXPECT_TRUE(ok) << "the control step failed:\n" << answers << server().Output();
  }
  // The backups' own amounts: the sparse save is left out and named and the planted names are
  // stepped around, so the backup is made in its time; the huge folder fails it at once with
  // the budget's message.
  if (amount == Amount::kTerabyteSparse || amount == Amount::kPlantedNames) {
    EXPECT_TRUE(in_time && ok) << step.name << " was not made:\n" << answers << server().Output();
  }
  if (amount == Amount::kTerabyteSparse) {
    std::string whole;  // the answers uncut: a listing names its warnings after its coverage
    for (const std::string& body : bodies) whole += body + "\n";
    EXPECT_NE(whole.find("(a sparse file far larger than the data it holds): "
                         "Saved/SaveGames/0/ABC/Level.sav (1 TiB, "),
              std::string::npos)
        << whole.substr(0, 20000);
  }
  if (amount == Amount::kHugeFolder) {
    EXPECT_TRUE(in_time) << step.name << " did not end within its time";
    EXPECT_NE(answers.find("backup too large: more than 50000 files and folders"),
              std::string::npos)
        << answers << server().Output();
  }
  // A copy of a save folder of a million entries is walked a batch at a time, and ends in its
  // time at the copy's file limit.
  if (amount == Amount::kMillion) {
    EXPECT_TRUE(in_time) << step.name << " did not end within its time";
    EXPECT_NE(answers.find("copy_dir: the copy exceeds the 2000 file limit"), std::string::npos)
        << answers << server().Output();
  }
  if (!in_time) {
    EXPECT_TRUE(ended_on_sigterm) << "SIGTERM did not end the server during " << step.name;
    ASSERT_FALSE(step.cut_message.empty()) << step.name << " did not end within its time";
    EXPECT_TRUE(answers.find(step.cut_message) != std::string::npos ||
                server().Output().find(step.cut_message) != std::string::npos)
        << step.name << " was cut without saying so:\n"
        << answers << server().Output();
    return;
  }
  ExpectServesAndEndsOnSigterm();
  std::error_code ec;
  fs::remove(AmountFile(step), ec);
}

std::vector<Case> AllStepCases() {
  std::vector<Case> out;
  for (size_t s = 0; s < Steps().size(); ++s) {
    for (Amount a : {Amount::kNone, Amount::kGrownAtOnce, Amount::kGrowing, Amount::kCutShort,
                     Amount::kManyEntries}) {
      out.push_back({0, Shape::kNone, s, a});
    }
  }
  // The backups' own amounts, on the backup steps: a save made 1 TiB long by a truncate, names
  // planted ahead of the archives, and a save folder far past the entry budget (on the manual
  // step only: making the folder alone takes most of a minute).
  for (size_t s = 0; s < Steps().size(); ++s) {
    const std::string name = Steps()[s].name;
    if (!name.starts_with("backup_")) continue;
    out.push_back({0, Shape::kNone, s, Amount::kTerabyteSparse});
    out.push_back({0, Shape::kNone, s, Amount::kPlantedNames});
    if (name == "backup_manual") out.push_back({0, Shape::kNone, s, Amount::kHugeFolder});
  }
  // The readers' and walkers' own amounts, on the copies: a save grown past the copy limit once
  // it is open, and a save folder of a million entries.
  for (size_t s = 0; s < Steps().size(); ++s) {
    const std::string name = Steps()[s].name;
    if (name == "script_copy_file") out.push_back({0, Shape::kNone, s, Amount::kGrownAfterOpen});
    if (name == "script_copy_dir") out.push_back({0, Shape::kNone, s, Amount::kMillion});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, GameFolderStepsTest, ::testing::ValuesIn(AllStepCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(Steps()[*info.param.step].name) + "_" +
                                  AmountName(info.param.amount);
                         });

// The source files the held-folder check lists with `flag` (--consumers, --steps).
void Inventory(const std::string& flag, std::set<std::string>& out) {
  const auto [listed, status] =
      RunCommand(std::string("bash '") + VESK_CHECK_HELD_FOLDERS + "' " + flag);
  ASSERT_EQ(status, 0) << listed;
  std::istringstream in(listed);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  ASSERT_FALSE(out.empty());
}

// The files that take in from the game's side through the bounded primitives (the held-folder
// check's inventory of steps) each run in a step row, of this table or of the peers' table.
TEST(GameFoldersTableTest, EveryStepHasARow) {
  std::set<std::string> inventory;
  ASSERT_NO_FATAL_FAILURE(Inventory("--steps", inventory));
  std::set<std::string> claimed;
  for (const Step& step : Steps()) claimed.insert(step.intakes.begin(), step.intakes.end());
  // Readers the inventory finds since it looks at the readers themselves, each bounded in its own
  // way, whose step rows are still to be written: a new reader is not added here but given a row.
  const std::map<std::string, std::string> kWithoutARowYet = {
      {"src/db/managed_server_setup.cpp",
       "readiness reads the settings and defaults files whole only up to their size cap"},
      {"src/games/palworld/settings_file.cpp",
       "the settings file is read whole only up to its size cap, refused unread past it"},
      {"src/quento/service.cpp",
       "the outbox folders are listed 10000 entries a pass; each envelope is read up to its cap"},
  };
  for (const std::string& file : inventory) {
    if (kWithoutARowYet.contains(file)) continue;
    EXPECT_TRUE(claimed.contains(file) || StepsOfThePeersTable().contains(file))
        << file << " takes in from the game's side but no step row runs it";
  }
  for (const auto& [file, why] : kWithoutARowYet) {
    EXPECT_TRUE(inventory.contains(file)) << file << " is listed as without a row (" << why
                                          << ") but the inventory no longer finds it";
  }
  for (const std::string& file : claimed) {
    EXPECT_TRUE(inventory.contains(file)) << file << " is claimed by a step row but the check's "
                                          << "inventory of steps does not list it";
  }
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
  long peak = 0;
  const bool in_time = RunWatched([&] { consumer.step(*this, bodies, ok); }, peak);
  EndShape(shape, place);

  EXPECT_TRUE(in_time) << consumer.name << " did not end within its time";
  EXPECT_LT(peak, kMaxHWMKiB) << "kB held by the server";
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
  ExpectServesAndEndsOnSigterm();
}

void PrintTo(const Case& c, std::ostream* os) {
  if (c.step) {
    *os << Steps()[*c.step].name << " against " << AmountName(c.amount);
    return;
  }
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
  std::set<std::string> inventory;
  ASSERT_NO_FATAL_FAILURE(Inventory("--consumers", inventory));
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
