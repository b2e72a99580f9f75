// The real program (its test-hooks build) killed with SIGKILL at random moments while the
// outbox consumer ingests envelope files that arrive in bursts, then restarted, many times;
// after a last clean stop nothing is lost, nothing is recorded or dispatched twice, and files
// found waiting at a start were cleared unread.
//
// `make test` runs 10 kills. The full run of 100 kills:
//
//   VESK_OUTBOX_KILLS=100 ctest --test-dir build -R OutboxProcessTest --timeout 900 -V
//
// VESK_OUTBOX_SEED=<n> repeats a run (the seed is printed at the start).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/number.h"
#include "db/managed_server_setup.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  auto n = ParseInt(v);
  return n && *n > 0 ? *n : fallback;
}

enum class Kind { kValid, kInvalid, kUnsupported };

// Writes envelope files into "pending" in bursts on a thread of its own, each under a temporary
// name first and then renamed, as the mod must. Paused, it stands between two files.
class Writer {
 public:
  Writer(std::string pending, uint64_t seed) : pending_(std::move(pending)), rng_(seed) {
    fs::create_directories(pending_);
    thread_ = std::jthread([this] { Loop(); });
  }
  ~Writer() {
    {
      std::lock_guard l(mu_);
      quit_ = true;
      running_ = false;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Resume() {
    std::lock_guard l(mu_);
    running_ = true;
    cv_.notify_all();
  }
  // Returns once the writer stands between two files.
  void Pause() {
    std::unique_lock l(mu_);
    running_ = false;
    cv_.wait(l, [&] { return !busy_; });
  }
  // One file from the calling thread (while paused).
  void WriteOne() {
    std::lock_guard l(mu_);
    WriteLocked();
  }
  // Name -> (event id, kind) of every file written.
  std::map<std::string, std::pair<std::string, Kind>> Written() {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    while (!quit_) {
      cv_.wait(l, [&] { return running_ || quit_; });
      if (quit_) break;
      busy_ = true;
      const int burst = std::uniform_int_distribution<int>(1, 10)(rng_);
      for (int i = 0; i < burst && running_; ++i) WriteLocked();
      busy_ = false;
      cv_.notify_all();
      const int pause_ms = std::uniform_int_distribution<int>(20, 120)(rng_);
      cv_.wait_for(l, std::chrono::milliseconds(pause_ms), [&] { return quit_; });
    }
    busy_ = false;
    cv_.notify_all();
  }

  void WriteLocked() {
    const int64_t n = ++count_;
    const std::string id = fmt::format("ev-{:08d}", n);
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng_);
    Kind kind = roll < 3 ? Kind::kInvalid : roll < 5 ? Kind::kUnsupported : Kind::kValid;
    static const char* kTypes[] = {"player.join", "player.leave", "player.chat", "mod.ready",
                                   "transport.backpressure"};
    const char* type = kTypes[std::uniform_int_distribution<int>(0, 4)(rng_)];
    std::string content = fmt::format(
        R"({{"schemaVersion":{},"eventId":"{}","sequence":{},"producerSessionId":"ps-kill-test",)"
        R"("eventType":"{}","eventTimeUtc":"2026-06-20T17:37:01.25Z","source":"quento",)"
        R"("server":{{"instanceId":"inst-1"}},"player":{{"name":"P{}","playerUid":"uid-{}",)"
        R"("identityConfidence":"stable"}},"payload":{{"n":{},"message":"hello {}"}}}})",
        kind == Kind::kUnsupported ? 2 : 1, id, n, type, n % 7, n % 7, n, n);
    if (kind == Kind::kInvalid) content.resize(content.size() / 2);
    const std::string name = fmt::format("{:010d}.json", n);
    const std::string tmp = pending_ + "/.w" + std::to_string(n) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    ASSERT_EQ(::rename(tmp.c_str(), (pending_ + "/" + name).c_str()), 0);
    written_[name] = {id, kind};
  }

  const std::string pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::mt19937_64 rng_;                                          // guarded by mu_
  int64_t count_ = 0;                                            // guarded by mu_
  bool running_ = false;                                         // guarded by mu_
  bool busy_ = false;                                            // guarded by mu_
  bool quit_ = false;                                            // guarded by mu_
  std::map<std::string, std::pair<std::string, Kind>> written_;  // guarded by mu_
  std::jthread thread_;
};

std::set<std::string> JSONNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.ends_with(".json")) names.insert(name);
  }
  return names;
}

std::set<std::string> AllNames(const std::string& dir) {
  std::set<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  auto text = ReadFile(path);
  if (!text) return lines;
  size_t start = 0;
  for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text->substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> Column(db::Database& db, std::string_view sql) {
  auto conn = db.Acquire();
  EXPECT_TRUE(conn.has_value());
  auto rows = conn->QueryTexts(sql);
  EXPECT_TRUE(rows.has_value()) << sql;
  return rows ? *rows : std::vector<std::string>{};
}

// The events in the ledger that the dispatch log does not name.
size_t Undispatched(const std::string& db_path, const std::string& dispatch_log) {
  auto db = db::Database::Open(db_path);
  EXPECT_TRUE(db.has_value());
  if (!db) return 0;
  const std::vector<std::string> events = Column(**db, "SELECT event_id FROM pal_events");
  EXPECT_TRUE((*db)->Close().has_value());
  const std::vector<std::string> lines = Lines(dispatch_log);
  const std::set<std::string> dispatched(lines.begin(), lines.end());
  size_t n = 0;
  for (const std::string& id : events) n += !dispatched.contains(id);
  return n;
}

TEST(OutboxProcessTest, KillsDuringIngestionLoseAndRepeatNothing) {
  const std::string binary = TestHooksBinaryPath();
  ASSERT_FALSE(binary.empty()) << "VESK_BUILD_DIR is not set";
  ASSERT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
  const int64_t kills = EnvInt("VESK_OUTBOX_KILLS", 10);
  const uint64_t seed = static_cast<uint64_t>(EnvInt("VESK_OUTBOX_SEED", std::random_device{}()));
  std::printf("kills=%lld seed=%llu\n", static_cast<long long>(kills),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed + 1);

  TempDir home;
  const std::string data = home.Sub("VESK/server");
  home.Write("VESK/server/config.json", "{\n  \"listenAddress\": \"127.0.0.1:0\"\n}");
  const std::string outbox = home.Sub("outbox");
  const std::string pending = outbox + "/pending";
  // The managed server with its outbox override, recorded before the first start.
  {
    auto store = db::Store::Open(data + "/vesk.db", std::string(64, '0'), data + "/state.json");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = home.Sub("game");
    in.managed_paths.quento_outbox_path = outbox;
    auto saved = db::SaveManagedServer(**store, db::SessionContext{}, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    ASSERT_TRUE((*store)->Close().has_value());
  }
  const std::string dispatch_log = home.Sub("dispatched.log");
  const std::vector<std::string> env = {"VESK_TEST_DISPATCH_LOG=" + dispatch_log,
                                        "VESK_TEST_QUENTO_POLL_MS=50"};

  Writer writer(pending, seed);
  std::vector<std::set<std::string>> waiting_at_start;
  // Starts the server and waits until its consumer cleared what waited in "pending". At least
  // one file waits, so that the clearing reports itself.
  auto start = [&]() -> std::unique_ptr<ServerProcess> {
    if (JSONNames(pending).empty()) writer.WriteOne();
    waiting_at_start.push_back(JSONNames(pending));
    auto proc = std::make_unique<ServerProcess>(home.path(), env, binary);
    const std::string cleared =
        proc->WaitForLine("Quento consumer: cleared (\\d+) stale pending events during startup");
    EXPECT_EQ(cleared, std::to_string(waiting_at_start.back().size())) << proc->Output();
    return proc;
  };

  size_t undispatched_before = 0;
  for (int64_t k = 0; k < kills; ++k) {
    auto proc = start();
    ASSERT_FALSE(HasFatalFailure());
    const size_t base = Lines(dispatch_log).size();
    writer.Resume();
    // Kill once ingestion is under way: after a random number of dispatches, give or take a
    // few milliseconds.
    const size_t target = base + std::uniform_int_distribution<size_t>(1, 15)(rng);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Lines(dispatch_log).size() < target && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(Lines(dispatch_log).size(), target) << proc->Output();
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    proc->Signal(SIGKILL);
    ASSERT_EQ(proc->Wait(10s), std::optional<int>(-SIGKILL));
    writer.Pause();
    // A kill interrupts at most one event between its commit and its dispatch.
    const size_t undispatched = Undispatched(data + "/vesk.db", dispatch_log);
    EXPECT_LE(undispatched, undispatched_before + 1) << "kill " << k;
    undispatched_before = undispatched;
  }

  // A last run finishes what is left, then stops cleanly.
  {
    auto proc = start();
    writer.Resume();
    std::this_thread::sleep_for(200ms);
    writer.Pause();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!JSONNames(pending).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(JSONNames(pending).empty()) << proc->Output();
    proc->Signal(SIGTERM);
    ASSERT_EQ(proc->Wait(30s), std::optional<int>(0)) << proc->Output();
  }

  // Every file stands in exactly one folder, under its own name; nothing else is there.
  const auto written = writer.Written();
  std::map<std::string, std::string> folder_of;
  for (const char* folder : {"pending", "processed", "dead-letter", "unsupported"}) {
    for (const std::string& name : AllNames(outbox + "/" + folder)) {
      EXPECT_TRUE(written.contains(name)) << folder << "/" << name;
      EXPECT_TRUE(folder_of.emplace(name, folder).second) << name << " stands twice";
    }
  }
  EXPECT_EQ(folder_of.size(), written.size());

  auto db = db::Database::Open(data + "/vesk.db");
  ASSERT_TRUE(db.has_value());
  const std::vector<std::string> events = Column(**db, "SELECT event_id FROM pal_events");
  const std::set<std::string> ledger(events.begin(), events.end());
  const std::vector<std::string> receipts = Column(**db, "SELECT event_id FROM pal_event_receipts");
  EXPECT_EQ(ledger.size(), events.size());
  EXPECT_EQ(std::set<std::string>(receipts.begin(), receipts.end()), ledger);
  EXPECT_EQ(receipts.size(), ledger.size());
  EXPECT_EQ(Column(**db, "SELECT event_id FROM pal_event_receipts WHERE delivery_count <> 1"),
            std::vector<std::string>{});
  const std::vector<std::string> failures =
      Column(**db, "SELECT source_path FROM pal_event_failures");
  EXPECT_EQ(std::set<std::string>(failures.begin(), failures.end()).size(), failures.size());
  ASSERT_TRUE((*db)->Close().has_value());

  const std::vector<std::string> dispatched = Lines(dispatch_log);
  const std::set<std::string> dispatched_set(dispatched.begin(), dispatched.end());
  EXPECT_EQ(dispatched_set.size(), dispatched.size()) << "an event was dispatched twice";

  std::set<std::string> cleared;
  for (const auto& waiting : waiting_at_start) cleared.insert(waiting.begin(), waiting.end());
  for (const auto& waiting : waiting_at_start) {
    int ingested = 0;
    for (const std::string& name : waiting) ingested += ledger.contains(written.at(name).first);
    EXPECT_LE(ingested, 1) << "more than one stored event waited at a start";
  }
  size_t rejected = 0;
  for (const auto& [name, entry] : written) {
    const auto& [id, kind] = entry;
    const std::string& folder = folder_of[name];
    if (cleared.contains(name)) {
      EXPECT_EQ(folder, "processed") << name;
      EXPECT_FALSE(dispatched_set.contains(id)) << name << " waited at a start, yet was dispatched";
      continue;
    }
    switch (kind) {
      case Kind::kValid:
        EXPECT_EQ(folder, "processed") << name;
        EXPECT_TRUE(ledger.contains(id)) << name << " left pending but is not in the ledger";
        break;
      case Kind::kInvalid:
        EXPECT_EQ(folder, "dead-letter") << name;
        ++rejected;
        break;
      case Kind::kUnsupported:
        EXPECT_EQ(folder, "unsupported") << name;
        ++rejected;
        break;
    }
  }
  EXPECT_LE(failures.size(), rejected);
  for (const std::string& id : dispatched) EXPECT_TRUE(ledger.contains(id)) << id;
  size_t undispatched = 0;
  for (const std::string& id : ledger) undispatched += !dispatched_set.contains(id);
  EXPECT_LE(undispatched, static_cast<size_t>(kills));
  std::printf("files=%zu ledger=%zu dispatched=%zu undispatched=%zu cleared=%zu\n", written.size(),
              ledger.size(), dispatched.size(), undispatched, cleared.size());
}

}  // namespace
}  // namespace vesk::testing
