// The outbox consumer over a real store file and real folders, with recording hooks: the
// start-up clearing, order and filtering of pending files, rejections, duplicates, the event
// messages and hooks, moves and their collisions, failures that are retried, cleanup, wakes
// and the lifecycle. The loop waits an hour between passes unless a test wakes it, so every
// pass is one the test asked for.
#include "quento/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "db/managed_server_setup.h"
#include "support/db_store_fixture.h"
#include "support/faulty_fs.h"
#include "support/folder_writer.h"
#include "support/scoped_env.h"

namespace vesk::quento {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Moves on by a microsecond at every reading, so that every pass has its own poll time.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Time start) : start_(start) {}
  Time Now() const override { return start_ + std::chrono::microseconds(++calls_); }
  Time start() const { return start_; }

 private:
  const Time start_;
  mutable std::atomic<int64_t> calls_{0};
};

// Polls `done` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A minimal accepted envelope; `extra` adds keys ("," first).
std::string Env(const std::string& id, int64_t sequence, const std::string& type = "player.chat",
                const std::string& extra = "") {
  return R"({"schemaVersion":1,"eventId":")" + id + R"(","sequence":)" + std::to_string(sequence) +
         R"(,"producerSessionId":"ps-1","eventType":")" + type +
         R"(","eventTimeUtc":"2026-06-20T17:37:01.25Z","source":"quento")" + extra + "}";
}

// Everything the hooks were given, in order.
class Recorder {
 public:
  Callbacks Hooks(bool with_dispatch = true) {
    Callbacks c;
    c.publish = [this](std::string_view type, const std::string& m) {
      EXPECT_EQ(type, TypeOf(m)) << "a message published under another type than its own";
      Add(m, "publish:" + TypeOf(m));
    };
    if (with_dispatch) {
      c.dispatch_candidate = [this](const eventing::Candidate& cand) {
        if (on_dispatch) on_dispatch(cand);
        std::lock_guard l(mu_);
        candidates_.push_back(cand);
        calls_.push_back("dispatch:" + cand.tokens.at("$event_id"));
      };
    }
    c.player_history_updated = [this](const std::string& id) { Add("", "history:" + id); };
    c.players_updated = [this](int64_t n) { Add("", "players:" + std::to_string(n)); };
    return c;
  }

  std::vector<std::string> Messages() {
    std::lock_guard l(mu_);
    return messages_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<eventing::Candidate> Candidates() {
    std::lock_guard l(mu_);
    return candidates_;
  }
  // Published messages of one type, in order.
  std::vector<std::string> OfType(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& m : Messages()) {
      if (TypeOf(m) == type) out.push_back(m);
    }
    return out;
  }
  // The "status" objects of the status messages, parsed.
  std::vector<JSONValue> Statuses() {
    std::vector<JSONValue> out;
    for (const auto& m : OfType("quento.status_changed")) out.push_back((*ParseJSON(m))["status"]);
    return out;
  }
  // Passes that listed "pending": each sets its own poll time, which its status carries.
  size_t ListingPasses() {
    std::set<std::string> times;
    for (const auto& s : Statuses()) {
      if (s.contains("lastPollAt")) times.insert(s["lastPollAt"].get<std::string>());
    }
    return times.size();
  }

  std::function<void(const eventing::Candidate&)> on_dispatch;

 private:
  static std::string TypeOf(const std::string& m) {
    auto v = ParseJSON(m);
    return v && v->contains("type") ? (*v)["type"].get<std::string>() : "";
  }
  void Add(const std::string& message, const std::string& call) {
    std::lock_guard l(mu_);
    if (!message.empty()) messages_.push_back(message);
    calls_.push_back(call);
  }

  std::mutex mu_;
  std::vector<std::string> messages_;            // guarded by mu_
  std::vector<std::string> calls_;               // guarded by mu_
  std::vector<eventing::Candidate> candidates_;  // guarded by mu_
};

class QuentoServiceTest : public testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    // The consumer's clock stands near the real time, so that files written by the tests are
    // young for the cleanup.
    clock_start_ = std::chrono::floor<std::chrono::seconds>(Now());
    service_clock_ = std::make_shared<SteppingClock>(clock_start_);
    clock_->Set(clock_start_);  // the store's, for the ledger's times
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard l(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    service_.reset();
    SetLogSinkForTesting(nullptr);
    DbStoreTest::TearDown();
  }

  std::string Root() const { return dir_.Sub("outbox"); }
  std::string Pending() const { return Root() + "/pending"; }
  std::string Processed() const { return Root() + "/processed"; }
  std::string DeadLetter() const { return Root() + "/dead-letter"; }
  std::string Unsupported() const { return Root() + "/unsupported"; }
  std::string InstallRoot() const { return dir_.Sub("game"); }

  // Saves a managed server whose outbox is Root() (or the derived one).
  void Configure(bool override_outbox = true) {
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = InstallRoot();
    if (override_outbox) in.managed_paths.quento_outbox_path = Root();
    auto saved = db::SaveManagedServer(*store_, db::SessionContext{}, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  void MakeService(ServiceOptions options = {}, bool with_dispatch = true) {
    if (!options.clock) options.clock = service_clock_;
    if (options.poll_interval == ServiceOptions{}.poll_interval) options.poll_interval = 1h;
    service_ = std::make_unique<Service>(store_, options);
    service_->SetCallbacks(rec_.Hooks(with_dispatch));
  }
  // Starts the consumer and waits until its first pass listed "pending".
  void StartAndSettle() {
    service_->Start();
    ASSERT_TRUE(WaitUntil([&] { return service_->Status().active; })) << Log();
  }
  // Wakes the consumer and waits until `done`.
  void WakeUntil(const std::function<bool()>& done) {
    service_->Wake();
    ASSERT_TRUE(WaitUntil(done)) << Log();
  }

  // Writes a pending file the way the mod must: under another name, then renamed.
  std::string Put(const std::string& name, const std::string& content) {
    fs::create_directories(Pending());
    const std::string tmp = Pending() + "/." + name + ".tmp";
    dir_.Write(tmp.substr(dir_.path().size() + 1), content);
    fs::rename(tmp, Pending() + "/" + name);
    return Pending() + "/" + name;
  }
  static bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static void SetMtime(const std::string& path, Time t) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = UnixNanos(t) / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  std::string Log() {
    std::lock_guard l(log_mu_);
    return log_;
  }
  int LogCount(const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  int64_t Count(const std::string& table) { return QueryInt("SELECT COUNT(*) FROM " + table); }

  // Races `feed` and an exchange of `folder` with a link to `target` against the consumer
  // (testing::RaceWithLink) until `done`.
  void RaceWithLink(const std::string& folder, const std::string& target,
                    const std::function<void()>& feed, const std::function<bool()>& done) {
    std::atomic<int> exchanges{0};
    EXPECT_TRUE(testing::RaceWithLink(folder, target, feed, done, 60s, exchanges))
        << Log().substr(0, 4000);
    EXPECT_GT(exchanges.load(), 0);
  }
  // The consumer with a pass every millisecond and a cleanup at each, its first pass done.
  void StartRacingConsumer() {
    Configure();
    ServiceOptions options;
    options.poll_interval = 1ms;
    options.cleanup_interval = 0ms;
    MakeService(options);
    StartAndSettle();
  }
  // Names of `dir` with their contents.
  static std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const std::string& name : Names(dir)) out[name] = testing::ReadAll(dir + "/" + name);
    return out;
  }

  Time clock_start_;
  std::shared_ptr<SteppingClock> service_clock_;
  Recorder rec_;
  std::unique_ptr<Service> service_;
  std::mutex log_mu_;
  std::string log_;  // guarded by log_mu_
};

TEST_F(QuentoServiceTest, StartupClearingMovesWaitingFilesUnread) {
  Configure();
  Put("001.json", Env("e-1", 1));
  Put("002.json", Env("e-2", 2, "mod.ready"));
  MakeService();
  StartAndSettle();

  EXPECT_EQ(Names(Pending()), std::vector<std::string>{});
  EXPECT_EQ(Names(Processed()), (std::vector<std::string>{"001.json", "002.json"}));
  EXPECT_EQ(Count("pal_events"), 0);
  EXPECT_EQ(Count("pal_event_receipts"), 0);
  EXPECT_TRUE(rec_.Candidates().empty());
  EXPECT_TRUE(rec_.OfType("quento.mod_ready").empty());
  EXPECT_EQ(LogCount("Quento consumer: watching " + Root() + " (override)\n"), 1);
  EXPECT_EQ(LogCount("Quento consumer: cleared 2 stale pending events during startup\n"), 1);
  EXPECT_EQ(service_->Status().dispatched_event_count, 0);

  // A file that arrives afterwards is processed.
  Put("003.json", Env("e-3", 3));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });
  EXPECT_EQ(Count("pal_events"), 1);
  ASSERT_EQ(rec_.Candidates().size(), 1u);
  EXPECT_EQ(rec_.Candidates()[0].tokens.at("$event_id"), "e-3");
  EXPECT_EQ(LogCount("Quento consumer: watching"), 1);
  EXPECT_EQ(LogCount("cleared"), 1);
}

TEST_F(QuentoServiceTest, PendingFilesInByteOrderOnlyJSONFiles) {
  Configure();
  MakeService();
  StartAndSettle();
  Put("a.json", Env("e-a", 1));
  Put("B.JSON", Env("e-b", 2));
  Put("c.txt", Env("e-c", 3));
  fs::create_directories(Pending() + "/d.json");
  // The count moves before its status message goes out: wait for the message.
  WakeUntil([&] {
    auto statuses = rec_.Statuses();
    return !statuses.empty() && statuses.back()["dispatchedEventCount"] == 2;
  });

  auto candidates = rec_.Candidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].tokens.at("$event_id"), "e-b");  // capitals sort first
  EXPECT_EQ(candidates[1].tokens.at("$event_id"), "e-a");
  EXPECT_EQ(Names(Pending()), (std::vector<std::string>{"c.txt", "d.json"}));
  // The pass listed two files, then counted each accepted one off.
  std::vector<int64_t> backlogs;
  for (const auto& s : rec_.Statuses()) backlogs.push_back(s["backlogCount"].get<int64_t>());
  EXPECT_EQ(backlogs, (std::vector<int64_t>{0, 2, 1, 0}));
}

TEST_F(QuentoServiceTest, RejectedFilesAreMovedOnceAndRecorded) {
  Configure();
  MakeService();
  StartAndSettle();
  struct Case {
    const char* name;
    std::string content;
    std::string folder;
    std::string kind;
    std::string error;               // prefix of the recorded error text
    std::string event_id, sequence;  // as stored; "<null>" for NULL
  };
  const Case cases[] = {
      {"v2.json", R"({"schemaVersion": 2})", "unsupported", "unsupported_schema",
       "unsupported Quento schema version: 2", "<null>", "0"},
      {"text-version.json", R"({"schemaVersion": "1"})", "dead-letter", "invalid_envelope",
       "invalid Quento envelope: json: cannot unmarshal string", "<null>", "<null>"},
      {"bom.json", "\xEF\xBB\xBF" + Env("e-bom", 1), "dead-letter", "invalid_envelope",
       "invalid Quento envelope: invalid character", "<null>", "<null>"},
      {"truncated.json", Env("e-t", 1).substr(0, 30), "dead-letter", "invalid_envelope",
       "invalid Quento envelope: unexpected end of JSON input", "<null>", "<null>"},
      {"seq0.json", Env("e-0", 0), "dead-letter", "invalid_envelope",
       "invalid Quento envelope: sequence must be positive", "<null>", "<null>"},
      {"time.json",
       R"({"schemaVersion":1,"eventId":"e-time","sequence":9,"producerSessionId":"ps","eventType":"player.chat","eventTimeUtc":"2026-06-20 17:37:01Z","source":"q"})",
       "dead-letter", "invalid_timestamp", "", "e-time", "9"},
  };
  int64_t dead = 0, unsupported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (c.folder == "unsupported" ? unsupported : dead)++;
    const std::string pending = Put(c.name, c.content);
    // Raised at once; the backlog waits for the next pass to count again.
    WakeUntil([&] {
      StatusSnapshot s = service_->Status();
      return s.dead_letter_count == dead && s.unsupported_count == unsupported;
    });
    EXPECT_EQ(service_->Status().backlog_count, 1);
    const std::string moved = Root() + "/" + c.folder + "/" + c.name;
    EXPECT_FALSE(Exists(pending));
    EXPECT_TRUE(Exists(moved));
    EXPECT_EQ(
        QueryText("SELECT failure_kind FROM pal_event_failures WHERE source_path = ?", {pending}),
        c.kind);
    EXPECT_EQ(
        QueryText("SELECT moved_to_path FROM pal_event_failures WHERE source_path = ?", {pending}),
        moved);
    EXPECT_EQ(QueryText("SELECT raw_json FROM pal_event_failures WHERE source_path = ?", {pending}),
              c.content);
    EXPECT_TRUE(
        QueryText("SELECT error_text FROM pal_event_failures WHERE source_path = ?", {pending})
            .starts_with(c.error));
    EXPECT_EQ(QueryText("SELECT event_id FROM pal_event_failures WHERE source_path = ?", {pending}),
              c.event_id);
    EXPECT_EQ(QueryText("SELECT CAST(sequence AS TEXT) FROM pal_event_failures WHERE "
                        "source_path = ?",
                        {pending}),
              c.sequence);
  }
  // Each move is one console line with its cause.
  EXPECT_EQ(LogCount("Quento consumer: moved unsupported schema input to " + Unsupported() +
                     "/v2.json: unsupported Quento schema version: 2\n"),
            1);
  EXPECT_EQ(LogCount("Quento consumer: moved invalid envelope to " + DeadLetter() +
                     "/seq0.json: invalid Quento envelope: sequence must be positive\n"),
            1);
  EXPECT_EQ(LogCount("Quento consumer: moved invalid envelope to " + DeadLetter() +
                     "/bom.json: invalid Quento envelope: invalid character "),
            1);
  EXPECT_EQ(LogCount("Quento consumer: moved invalid timestamp envelope to " + DeadLetter() +
                     "/time.json: "),
            1);
  EXPECT_EQ(QueryText("SELECT event_type FROM pal_event_failures WHERE event_id = 'e-time'"),
            "player.chat");
  EXPECT_TRUE(rec_.Candidates().empty());
  EXPECT_EQ(Count("pal_events"), 0);
  // The next pass counts the folders again and finds nothing pending.
  service_->Wake();
  ASSERT_TRUE(WaitUntil([&] { return service_->Status().backlog_count == 0; }));
  EXPECT_EQ(service_->Status().dead_letter_count, 5);
  EXPECT_EQ(service_->Status().unsupported_count, 1);
}

// What another program may leave in "pending" under a ".json" name: each entry that is not a
// regular file, and a file over the cap, is moved into "dead-letter" as it is (a link as the
// link, its target untouched) without a byte of it read, with the reason recorded; the next
// envelope is handled as usual.
TEST_F(QuentoServiceTest, WhatIsNotARegularFileOrTooLargeIsDeadLetteredUnread) {
  Configure();
  MakeService();
  StartAndSettle();
  fs::create_directories(Pending());
  const std::string outside = dir_.Write("outside/secret.json", Env("e-secret", 7));
  fs::create_directories(dir_.Sub("outside/folder"));
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string reason;  // after "<op> <pending path>: "
  };
  const std::string big =
      Env("e-big", 8) + std::string((1 << 20) - Env("e-big", 8).size() + 1, ' ');
  const Case cases[] = {
      {"0019-zero.json", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"fifo.json", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"link.json", [&](const std::string& p) { fs::create_symlink(outside, p); },
       "not a regular file"},
      {"folder-link.json",
       [&](const std::string& p) { fs::create_symlink(dir_.Sub("outside/folder"), p); },
       "not a regular file"},
      {"dangling.json", [&](const std::string& p) { fs::create_symlink(dir_.Sub("nowhere"), p); },
       "not a regular file"},
      {"big.json", [&](const std::string& p) { dir_.Write(p.substr(dir_.path().size() + 1), big); },
       "file too large"},
  };
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(c.make(Pending() + "/" + c.name));
  // An envelope of exactly the cap (padded with white space) is read and accepted.
  const std::string at_cap = Env("e-cap", 9);
  Put("zz-cap.json", at_cap + std::string((1 << 20) - at_cap.size(), ' '));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });

  EXPECT_EQ(Names(Pending()), std::vector<std::string>{});
  EXPECT_EQ(service_->Status().dead_letter_count, static_cast<int64_t>(std::size(cases)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pending = Pending() + "/" + c.name;
    const std::string moved = DeadLetter() + "/" + c.name;
    EXPECT_TRUE(Exists(moved));
    EXPECT_EQ(QueryText("SELECT failure_kind || '|' || error_text || '|' || moved_to_path || '|' "
                        "|| coalesce(raw_json, '<null>') FROM pal_event_failures WHERE "
                        "source_path = ?",
                        {pending}),
              "invalid_envelope|" + std::string(c.reason == "file too large" ? "read " : "open ") +
                  pending + ": " + c.reason + "|" + moved + "|<null>");
    EXPECT_EQ(LogCount("Quento consumer: moved unreadable envelope to " + moved + ": " +
                       std::string(c.reason == "file too large" ? "read " : "open ") + pending +
                       ": " + c.reason + "\n"),
              1);
  }
  // The links went as links: their targets are where they were.
  EXPECT_TRUE(fs::is_symlink(DeadLetter() + "/0019-zero.json"));
  EXPECT_EQ(fs::read_symlink(DeadLetter() + "/link.json"), outside);
  EXPECT_EQ(testing::ReadAll(outside), Env("e-secret", 7));
  EXPECT_TRUE(fs::is_fifo(DeadLetter() + "/fifo.json"));
  ASSERT_EQ(rec_.Candidates().size(), 1u);
  EXPECT_EQ(rec_.Candidates()[0].tokens.at("$event_id"), "e-cap");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pal_events WHERE event_id IN ('e-secret', 'e-big')"), 0);
}

// A file of the server's data directory under another name (a hard link the game's account
// made in "pending", named like an envelope) is dead-lettered unread: none of its bytes reach the
// failure record, and the data directory's file stays as it was.
TEST_F(QuentoServiceTest, AHardLinkToADataFileIsDeadLetteredUnread) {
  const std::string config = fs::canonical(dir_.path()).string() + "/config";
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", config);
  const std::string key = dir_.Write("config/VESK/server/server-key.pem", "secret key");
  Configure();
  MakeService();
  StartAndSettle();
  fs::create_directories(Pending());
  fs::create_hard_link(key, Pending() + "/key.json");
  Put("zz.json", Env("e-after", 3));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });

  const std::string pending = Pending() + "/key.json";
  const std::string moved = DeadLetter() + "/key.json";
  EXPECT_EQ(QueryText("SELECT error_text || '|' || coalesce(raw_json, '<null>') FROM "
                      "pal_event_failures WHERE source_path = ?",
                      {pending}),
            "open " + pending + ": one of the server's data files under another name|<null>");
  EXPECT_TRUE(Exists(moved));
  EXPECT_EQ(testing::ReadAll(key), "secret key");
  EXPECT_EQ(service_->Status().dead_letter_count, 1);
}

// A name in a target folder held by a link (even one that leads nowhere) is taken: the link
// stays and the file gets the next free name.
TEST_F(QuentoServiceTest, AMoveNeverReplacesALinkInTheTargetFolder) {
  Configure();
  MakeService();
  StartAndSettle();
  fs::create_directories(Processed());
  fs::create_symlink(dir_.Sub("nowhere"), Processed() + "/a.json");
  Put("a.json", Env("e-a", 1));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });
  EXPECT_TRUE(fs::is_symlink(Processed() + "/a.json"));
  EXPECT_EQ(service_->Status().last_processed_file, Processed() + "/a-001.json");
}

// A stop waits for the file in hand only: the rest of the backlog stays in "pending".
TEST_F(QuentoServiceTest, StopLeavesTheBacklogInPending) {
  Configure();
  MakeService();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, stopping = false;
  rec_.on_dispatch = [&](const eventing::Candidate&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return stopping; });
  };
  StartAndSettle();
  constexpr int kFiles = 200;
  for (int i = 1; i <= kFiles; ++i)
    Put(fmt::format("{:04d}.json", i), Env(fmt::format("e-{}", i), i));
  service_->Wake();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; })) << Log();
  }
  std::thread stopper([&] {
    {
      std::lock_guard l(mu);
      stopping = true;
    }
    cv.notify_all();
    service_->Stop();
  });
  stopper.join();
  // The file in hand was finished; at most a few more slipped in before the stop was asked.
  EXPECT_GE(service_->Status().dispatched_event_count, 1);
  EXPECT_GT(Names(Pending()).size(), static_cast<size_t>(kFiles / 2));
  EXPECT_EQ(Names(Processed()).size() + Names(Pending()).size(), static_cast<size_t>(kFiles));
}

TEST_F(QuentoServiceTest, DuplicatesAreArchivedSilently) {
  Configure();
  MakeService();
  StartAndSettle();
  const std::string player =
      R"(,"player":{"playerUid":"765","identityConfidence":"stable","name":"Ann"})";
  Put("1.json", Env("e-1", 1, "player.join", player));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });
  const size_t calls_after_first = rec_.Calls().size();

  Put("2.json", Env("e-1", 7, "mod.ready", player));  // the same event id
  Put("3.json", Env("e-9", 1, "mod.ready", player));  // the same session and sequence
  WakeUntil([&] { return service_->Status().duplicate_count == 2; });

  EXPECT_EQ(Names(Processed()), (std::vector<std::string>{"1.json", "2.json", "3.json"}));
  EXPECT_EQ(service_->Status().dispatched_event_count, 1);
  EXPECT_EQ(service_->Status().last_processed_event_id, "e-9");
  EXPECT_EQ(Count("pal_events"), 1);
  EXPECT_EQ(QueryInt("SELECT delivery_count FROM pal_event_receipts"), 3);
  // Only status messages followed: no event message, candidate or player hook.
  auto calls = rec_.Calls();
  for (size_t i = calls_after_first; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], "publish:quento.status_changed");
  }
  EXPECT_EQ(LogCount("Quento consumer: archived duplicate e-1 to " + Processed() + "/2.json\n"), 1);
  EXPECT_EQ(LogCount("Quento consumer: archived duplicate e-9 to " + Processed() + "/3.json\n"), 1);
}

TEST_F(QuentoServiceTest, EventMessagesHooksAndStatusGolden) {
  Configure();
  MakeService();
  // A hook may call back into the consumer: no lock is held around it.
  rec_.on_dispatch = [this](const eventing::Candidate&) {
    (void)service_->Status();
    service_->Wake();
  };
  StartAndSettle();
  Put("1.json",
      Env("e-join", 1, "player.join",
          R"(,"server":{"instanceId":"inst-A"},"player":{"name":"Ann","playerUid":"765","runtimeId":"12","identityConfidence":"Stable"})"));
  Put("2.json", Env("e-ready", 2, "  mod.ready ",
                    R"(,"server":{"instanceId":"INST-a"},"payload":{"outboxPath":"C:\\x","n":7})"));
  Put("3.json", Env("e-bp", 3, "transport.backpressure",
                    R"(,"server":{"instanceId":"inst-B"},"payload":[1.50, "<&>"])"));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 3; });

  std::vector<std::string> non_status;
  for (const auto& call : rec_.Calls()) {
    if (call != "publish:quento.status_changed") non_status.push_back(call);
  }
  EXPECT_EQ(non_status, (std::vector<std::string>{
                            "dispatch:e-join",
                            "history:765",
                            "players:1",
                            "publish:quento.mod_ready",
                            "dispatch:e-ready",
                            "publish:quento.instance_id_mismatch",
                            "publish:quento.backpressure",
                            "dispatch:e-bp",
                        }));
  EXPECT_EQ(rec_.OfType("quento.mod_ready"),
            std::vector<std::string>{
                R"({"event":{"eventId":"e-ready","eventTimeUtc":"2026-06-20T17:37:01.25Z",)"
                R"("eventType":"mod.ready","payload":{"n":7,"outboxPath":"C:\\x"},"player":null,)"
                R"("producerSessionId":"ps-1","sequence":2,"serverInstanceId":"INST-a"},)"
                R"("type":"quento.mod_ready"})"});
  const std::string bp_event =
      R"({"eventId":"e-bp","eventTimeUtc":"2026-06-20T17:37:01.25Z",)"
      R"("eventType":"transport.backpressure","payload":[1.5,"\u003c\u0026\u003e"],)"
      R"("player":null,"producerSessionId":"ps-1","sequence":3,"serverInstanceId":"inst-B"})";
  EXPECT_EQ(rec_.OfType("quento.instance_id_mismatch"),
            std::vector<std::string>{R"({"event":)" + bp_event +
                                     R"(,"type":"quento.instance_id_mismatch"})"});
  EXPECT_EQ(
      rec_.OfType("quento.backpressure"),
      std::vector<std::string>{R"({"event":)" + bp_event + R"(,"type":"quento.backpressure"})"});
  EXPECT_EQ(LogCount("Quento consumer: producer session ready ps-1\n"), 1);
  EXPECT_EQ(LogCount("Quento consumer: transport backpressure from producer session ps-1\n"), 1);
  EXPECT_EQ(LogCount("Quento consumer: warning: server.instanceId mismatch for e-bp (inst-B)\n"),
            1);

  auto candidates = rec_.Candidates();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].key, "player.join");
  EXPECT_EQ(candidates[0].source, "quento_dispatch");
  EXPECT_EQ(candidates[0].tokens.at("$player.uid"), "765");
  EXPECT_EQ(candidates[0].tokens.at("$server_instance_id"), "inst-A");
  EXPECT_EQ(candidates[1].key, "mod.ready");
  EXPECT_EQ(ToTS(candidates[1].occurred_at), "2026-06-20T17:37:01.25Z");

  // The hook's wakes made one more pass; once its status is out, the consumer is idle.
  ASSERT_TRUE(WaitUntil([&] { return rec_.ListingPasses() == 3; }));
  StatusSnapshot status = service_->Status();
  ASSERT_TRUE(status.last_poll_at.has_value());
  const std::string root = Root();
  const std::string want =
      R"({"active":true,"sourceMode":"override","resolvedOutboxRoot":")" + root +
      R"(","pendingPath":")" + root + R"(/pending","processedPath":")" + root +
      R"(/processed","deadLetterPath":")" + root + R"(/dead-letter","unsupportedPath":")" + root +
      R"(/unsupported","lastPollAt":")" + ToTS(*status.last_poll_at) +
      R"(","backlogCount":0,"lastProcessedFile":")" + root +
      R"(/processed/3.json","lastProcessedEventId":"e-bp",)"
      R"("lastProcessedEventType":"transport.backpressure","duplicateCount":0,)"
      R"("deadLetterCount":0,"unsupportedCount":0,"dispatchedEventCount":3})";
  EXPECT_EQ(EncodeStatusSnapshot(status), want);
  EXPECT_EQ(rec_.OfType("quento.status_changed").back(),
            R"({"status":)" + want + R"(,"type":"quento.status_changed"})");
}

TEST_F(QuentoServiceTest, ChatCandidateCarriesPayloadAndChatTokens) {
  Configure();
  MakeService();
  StartAndSettle();
  Put("1.json",
      Env("e-chat", 1, "player.chat",
          R"(,"player":{"name":"Ann","playerUid":"765"},)"
          R"("payload":{"message":"!give  Ann 5","channel":"Global","id":12345678901234567})"));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });
  auto candidates = rec_.Candidates();
  ASSERT_EQ(candidates.size(), 1u);
  const script::FlatTokenMap& tokens = candidates[0].tokens;
  EXPECT_EQ(tokens.at("$payload.message"), "!give  Ann 5");
  EXPECT_EQ(tokens.at("$payload.channel"), "Global");
  // The payload's numbers arrive as doubles.
  EXPECT_EQ(tokens.at("$payload.id"), "12345678901234568");
  EXPECT_EQ(tokens.at("$chat_content"), "!give  Ann 5");
  EXPECT_EQ(tokens.at("$chat_category"), "Global");
  EXPECT_EQ(tokens.at("$0"), "!give");
  EXPECT_EQ(tokens.at("$1"), "!give");
  EXPECT_EQ(tokens.at("$2"), "Ann");
  EXPECT_EQ(tokens.at("$3"), "5");
  EXPECT_EQ(tokens.count("$4"), 0u);
  EXPECT_EQ(tokens.at("$player.name"), "Ann");
}

TEST(QuentoStatusTest, JSONLeavesOutEmptyTexts) {
  EXPECT_EQ(EncodeStatusSnapshot(StatusSnapshot{}),
            R"({"active":false,"backlogCount":0,"duplicateCount":0,"deadLetterCount":0,)"
            R"("unsupportedCount":0,"dispatchedEventCount":0})");
  StatusSnapshot s;
  s.last_retryable_failure_summary = "A Quento event could not be processed and will be retried.";
  s.duplicate_count = 4;
  s.last_poll_at = *ParseRFC3339("2026-06-20T17:37:01.120Z");
  EXPECT_EQ(EncodeStatusSnapshot(s),
            R"({"active":false,"lastPollAt":"2026-06-20T17:37:01.12Z","backlogCount":0,)"
            R"("duplicateCount":4,"deadLetterCount":0,"unsupportedCount":0,)"
            R"("lastRetryableFailureSummary":"A Quento event could not be processed and will be )"
            R"(retried.","dispatchedEventCount":0})");
  StatusSnapshot refused;
  refused.source_mode = "override";
  refused.resolved_outbox_root = "/srv/outbox";
  refused.refused_reason = "the quento outbox /srv/outbox leads into the server's data directory";
  EXPECT_EQ(EncodeStatusSnapshot(refused),
            R"({"active":false,"sourceMode":"override","resolvedOutboxRoot":"/srv/outbox",)"
            R"("backlogCount":0,"duplicateCount":0,"deadLetterCount":0,"unsupportedCount":0,)"
            R"("dispatchedEventCount":0,)"
            R"("refusedReason":"the quento outbox /srv/outbox leads into the server's data )"
            R"(directory"})");
}

TEST_F(QuentoServiceTest, WithoutDispatchHookEventsAreStillStoredAndCounted) {
  Configure();
  MakeService({}, /*with_dispatch=*/false);
  StartAndSettle();
  Put("1.json", Env("e-1", 1, "mod.ready"));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });
  EXPECT_EQ(Count("pal_events"), 1);
  EXPECT_EQ(Names(Processed()), std::vector<std::string>{"1.json"});
  EXPECT_EQ(rec_.OfType("quento.mod_ready").size(), 1u);
}

TEST_F(QuentoServiceTest, EnvelopeTextsAreTrimmedOnceForLedgerAndCandidate) {
  // The parser trims; the ledger and the candidate take its record as it is.
  Configure();
  MakeService();
  StartAndSettle();
  const std::string file = R"({"schemaVersion":1,"eventId":" e-pad ","sequence":5,)"
                           R"("producerSessionId":" ps-1 ","observedVia":" hook ",)"
                           R"("observationConfidence":"  ","eventType":" player.join ",)"
                           R"("eventTimeUtc":" 2026-06-20T17:37:01.25Z ","source":" quento ",)"
                           R"("server":{"instanceId":" inst "},"player":{"name":" Ann ",)"
                           R"("playerUid":" 765 ","runtimeId":" 12 ",)"
                           R"("identityConfidence":" stable "}})";
  Put("1.json", " " + file + "\n");
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });

  EXPECT_EQ(QueryText("SELECT event_id || '|' || producer_session_id || '|' || observed_via || "
                      "'|' || IFNULL(observation_confidence, '<null>') || '|' || event_type || "
                      "'|' || event_time_utc || '|' || source || '|' || server_instance_id || "
                      "'|' || player_name || '|' || player_uid || '|' || player_runtime_id || "
                      "'|' || player_identity_confidence || '|' || payload_json FROM pal_events"),
            "e-pad|ps-1|hook|<null>|player.join|2026-06-20T17:37:01.25Z|quento|inst|Ann|765|12|"
            "stable|{}");
  EXPECT_EQ(QueryText("SELECT raw_json FROM pal_events"), " " + file + "\n");
  EXPECT_EQ(QueryText("SELECT latest_display_name || '|' || last_known_online FROM players "
                      "WHERE player_id = '765'"),
            "Ann|1");

  auto candidates = rec_.Candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].key, "player.join");
  EXPECT_EQ(candidates[0].raw_line, file);
  EXPECT_EQ(candidates[0].tokens.at("$event_id"), "e-pad");
  EXPECT_EQ(candidates[0].tokens.at("$player.name"), "Ann");
  EXPECT_EQ(candidates[0].tokens.at("$server_instance_id"), "inst");
  EXPECT_FALSE(candidates[0].tokens.contains("$observation_confidence"));
}

TEST_F(QuentoServiceTest, MovesNeverReplaceAFile) {
  Configure();
  MakeService();
  StartAndSettle();
  dir_.Write("outbox/processed/a.json", "older");
  Put("a.json", Env("e-a", 1));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });
  EXPECT_EQ(testing::ReadAll(Processed() + "/a.json"), "older");
  EXPECT_EQ(service_->Status().last_processed_file, Processed() + "/a-001.json");
  // A folder of the name takes it too: the file gets the next name, the folder stays as it was.
  fs::create_directories(Processed() + "/c.json");
  Put("c.json", Env("e-c", 3));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 2; });
  EXPECT_EQ(service_->Status().last_processed_file, Processed() + "/c-001.json");
  EXPECT_TRUE(Names(Processed() + "/c.json").empty());

  // b.json and b-001.json to b-999.json all taken: the file stays pending, every pass fails.
  dir_.Write("outbox/processed/b.json", "taken");
  for (int n = 1; n <= 999; ++n) {
    dir_.Write(fmt::format("outbox/processed/b-{:03d}.json", n), "taken");
  }
  const std::string b = Put("b.json", Env("e-b", 2));
  const std::string failure = "Quento consumer: process " + b + ": unable to move " + b + " into " +
                              Processed() + " without collision\n";
  WakeUntil([&] {
    return !service_->Status().last_retryable_failure_summary.empty() && LogCount(failure) == 1;
  });
  EXPECT_TRUE(Exists(b));
  EXPECT_EQ(service_->Status().last_retryable_failure_summary,
            "A Quento event could not be processed and will be retried.");
  WakeUntil([&] { return LogCount(failure) == 2; });
  EXPECT_TRUE(Exists(b));
  EXPECT_EQ(service_->Status().dispatched_event_count, 2);
}

TEST_F(QuentoServiceTest, StoreFailureKeepsTheFileForTheNextPass) {
  Configure();
  // Passes every 50 ms: the retry needs no wake.
  ServiceOptions options;
  options.poll_interval = 50ms;
  MakeService(options);
  StartAndSettle();
  Exec(
      "CREATE TRIGGER refuse_events BEFORE INSERT ON pal_events BEGIN SELECT RAISE(ABORT, "
      "'refused by test'); END");
  const std::string x = Put("x.json", Env("e-x", 1));
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Quento consumer: process " + x + ": ") >= 2; }))
      << Log();
  EXPECT_TRUE(Exists(x));
  EXPECT_EQ(Count("pal_events"), 0);
  EXPECT_EQ(Count("pal_event_receipts"), 0);
  EXPECT_EQ(service_->Status().last_retryable_failure_summary,
            "A Quento event could not be processed and will be retried.");

  Exec("DROP TRIGGER refuse_events");
  ASSERT_TRUE(WaitUntil([&] { return service_->Status().dispatched_event_count == 1; }));
  EXPECT_EQ(service_->Status().last_retryable_failure_summary, "");
  EXPECT_EQ(Names(Processed()), std::vector<std::string>{"x.json"});
}

// Without a wake-up, the next pass comes one poll interval later on the consumer's clock.
TEST_F(QuentoServiceTest, PassesFollowThePollIntervalOnTheClock) {
  Configure();
  auto clock = std::make_shared<testing::FakeClock>(clock_start_);
  ServiceOptions options;
  options.clock = clock;
  options.poll_interval = 2s;
  MakeService(options);
  StartAndSettle();
  ASSERT_TRUE(clock->AwaitSleepers(1));
  const std::string x = Put("x.json", Env("e-x", 1));
  clock->Advance(1999ms);
  EXPECT_TRUE(Exists(x));
  EXPECT_EQ(service_->Status().dispatched_event_count, 0);
  clock->Advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return service_->Status().dispatched_event_count == 1; })) << Log();
  EXPECT_EQ(Names(Processed()), std::vector<std::string>{"x.json"});
  // The pass that took it began at the time the clock showed then.
  EXPECT_EQ(service_->Status().last_poll_at, clock_start_ + 2s);
}

TEST_F(QuentoServiceTest, MoveFailureAfterIngestionMakesADuplicate) {
  Configure();
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  ServiceOptions options;
  options.fs = faulty;
  MakeService(options);
  StartAndSettle();
  faulty->Inject(
      {.op = testing::FsOp::kRename, .nth = 1, .errnum = EACCES, .path_suffix = "y.json"});
  const std::string y = Put("y.json", Env("e-y", 1));
  WakeUntil([&] { return LogCount("Quento consumer: process " + y + ": ") == 1; });
  EXPECT_TRUE(Exists(y));
  EXPECT_EQ(Count("pal_events"), 1);

  WakeUntil([&] { return service_->Status().duplicate_count == 1; });
  EXPECT_EQ(Names(Processed()), std::vector<std::string>{"y.json"});
  EXPECT_EQ(service_->Status().dispatched_event_count, 0);
  EXPECT_TRUE(rec_.Candidates().empty());
}

TEST_F(QuentoServiceTest, StartupClearingFailureIsRetried) {
  Configure();
  Put("1.json", Env("e-1", 1));
  Put("2.json", Env("e-2", 2));
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  faulty->Inject({.op = testing::FsOp::kRename, .nth = 2, .errnum = EIO});
  ServiceOptions options;
  options.fs = faulty;
  MakeService(options);
  service_->Start();
  // The failure is logged, set and then published.
  ASSERT_TRUE(WaitUntil([&] { return !rec_.Statuses().empty(); }));
  EXPECT_EQ(LogCount("Quento consumer: clear startup pending: "), 1);
  EXPECT_EQ(Names(Processed()), std::vector<std::string>{"1.json"});
  EXPECT_EQ(Names(Pending()), std::vector<std::string>{"2.json"});
  StatusSnapshot s = service_->Status();
  EXPECT_EQ(s.last_retryable_failure_summary,
            "The Quento pending queue could not be cleared during startup and will be retried.");
  EXPECT_FALSE(s.active);  // the pass ended before listing
  ASSERT_FALSE(rec_.Statuses().empty());
  EXPECT_EQ(rec_.Statuses().back()["lastRetryableFailureSummary"],
            s.last_retryable_failure_summary);

  WakeUntil([&] { return service_->Status().active; });
  EXPECT_EQ(Names(Processed()), (std::vector<std::string>{"1.json", "2.json"}));
  EXPECT_EQ(LogCount("Quento consumer: cleared 1 stale pending events during startup\n"), 1);
  EXPECT_EQ(Count("pal_events"), 0);
  EXPECT_TRUE(rec_.Candidates().empty());
}

TEST_F(QuentoServiceTest, FoldersThatCannotBeCreatedEndThePassQuietly) {
  Configure();
  auto faulty = std::make_shared<testing::FaultyFileSystem>();
  faulty->Inject({.op = testing::FsOp::kMkdir, .nth = 1, .errnum = EACCES, .sticky = true});
  ServiceOptions options;
  options.fs = faulty;
  MakeService(options);
  service_->Start();
  ASSERT_TRUE(
      WaitUntil([&] { return LogCount("Quento consumer: ensure outbox directories: ") == 1; }));
  // Nothing is read, and the status says so once: the outbox, why, and no folder to write into.
  ASSERT_TRUE(WaitUntil([&] { return rec_.Statuses().size() == 1; }));
  StatusSnapshot refused = service_->Status();
  EXPECT_FALSE(refused.active);
  EXPECT_TRUE(refused.refused_reason.starts_with("the quento outbox " + Root() +
                                                 " cannot be opened: mkdir "))
      << refused.refused_reason;
  EXPECT_EQ(refused.resolved_outbox_root, Root());
  EXPECT_EQ(refused.pending_path, "");
  EXPECT_EQ(rec_.Statuses()[0]["refusedReason"], refused.refused_reason);
  service_->Wake();
  ASSERT_TRUE(WaitUntil([&] { return faulty->Calls(testing::FsOp::kMkdir) >= 2; }));
  EXPECT_EQ(LogCount("Quento consumer: ensure outbox directories: "), 1);
  EXPECT_FALSE(Exists(Root()));

  faulty->Clear();
  WakeUntil([&] { return service_->Status().active; });
  EXPECT_TRUE(Exists(Unsupported()));
  EXPECT_EQ(service_->Status().refused_reason, "");
}

// A folder of the outbox that is a link: the outbox is not read, and the status shows it refused
// with the reason the console gave, not the folders of an outbox that is not read. Put right,
// the outbox is read again.
TEST_F(QuentoServiceTest, ARefusedOutboxIsShownRefusedWithItsReason) {
  Configure();
  MakeService();
  StartAndSettle();
  Put("1.json", Env("e-1", 1));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });
  fs::create_directories(dir_.Sub("elsewhere"));
  fs::rename(Processed(), dir_.Sub("processed-aside"));
  fs::create_symlink(dir_.Sub("elsewhere"), Processed());
  const std::string two = Put("2.json", Env("e-2", 2));

  // The status is set first and sent after: wait for what was sent.
  auto sent_refused = [&] {
    const std::vector<JSONValue> statuses = rec_.Statuses();
    return !statuses.empty() && statuses.back().contains("refusedReason");
  };
  WakeUntil(sent_refused);
  const std::string reason = "the quento outbox folder " + Processed() + " is a link, not a folder";
  StatusSnapshot s = service_->Status();
  EXPECT_EQ(s.refused_reason, reason);
  EXPECT_EQ(s.source_mode, "override");
  EXPECT_EQ(s.resolved_outbox_root, Root());
  EXPECT_EQ(s.pending_path, "");
  EXPECT_EQ(s.processed_path, "");
  EXPECT_EQ(s.last_poll_at, std::nullopt);
  EXPECT_EQ(s.backlog_count, 0);
  // What was accepted before stays.
  EXPECT_EQ(s.dispatched_event_count, 1);
  EXPECT_EQ(s.last_processed_event_id, "e-1");
  ASSERT_FALSE(rec_.Statuses().empty());
  const JSONValue shown = rec_.Statuses().back();
  EXPECT_EQ(shown["refusedReason"], reason);
  EXPECT_FALSE(shown.contains("pendingPath"));
  EXPECT_EQ(LogCount("Quento consumer: ensure outbox directories: " + reason + "\n"), 1);
  EXPECT_TRUE(Exists(two));
  EXPECT_TRUE(Names(dir_.Sub("elsewhere")).empty());

  fs::remove(Processed());
  fs::rename(dir_.Sub("processed-aside"), Processed());
  // Taken up again, and sent as no longer refused.
  WakeUntil([&] { return service_->Status().dispatched_event_count == 2 && !sent_refused(); });
  s = service_->Status();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.refused_reason, "");
  EXPECT_EQ(s.pending_path, Pending());
}

// The outbox root named through a link the operator made: the paths recorded and shown are the
// ones the layout names, not where the link leads.
TEST_F(QuentoServiceTest, PathsRecordedThroughALinkedRootAreTheLayouts) {
  fs::create_directories(dir_.Sub("real-outbox/pending"));
  fs::create_symlink(dir_.Sub("real-outbox"), Root());
  Configure();
  MakeService();
  StartAndSettle();
  ASSERT_EQ(::mkfifo((Pending() + "/f.json").c_str(), 0644), 0);
  Put("a.json", Env("e-a", 1));
  WakeUntil([&] {
    StatusSnapshot s = service_->Status();
    return s.dispatched_event_count == 1 && s.dead_letter_count == 1;
  });
  EXPECT_EQ(service_->Status().last_processed_file, Processed() + "/a.json");
  EXPECT_EQ(service_->Status().pending_path, Pending());
  EXPECT_EQ(QueryText("SELECT error_text || '|' || moved_to_path FROM pal_event_failures WHERE "
                      "source_path = ?",
                      {Pending() + "/f.json"}),
            "open " + Pending() + "/f.json: not a regular file|" + DeadLetter() + "/f.json");
  EXPECT_EQ(QueryText("SELECT source_path FROM pal_events"), Pending() + "/a.json");
  EXPECT_TRUE(fs::is_fifo(dir_.Sub("real-outbox/dead-letter/f.json")));
}

// Files named like the data directory's, eight days old, are kept in "processed" by another
// program, which exchanges the folder with a link to a folder of equally old files of those
// names: the cleanups (one at every pass, at least 30 of them here) remove only what lies in the
// held "processed", never a file the link leads to.
TEST_F(QuentoServiceTest, CleanupsOfAProcessedFolderExchangedWithALinkRemoveNothingElsewhere) {
  const std::vector<std::string> names = {"vesk.db", "server-key.pem", "server-cert.pem",
                                          "config.json", "discord-token.txt"};
  const std::string victims = dir_.Sub("victims");
  for (const std::string& name : names) {
    SetMtime(dir_.Write("victims/" + name, "victim " + name), clock_start_ - 8 * 24h);
  }
  const auto before = Contents(victims);
  StartRacingConsumer();
  testing::FolderWriter processed(Processed());
  ASSERT_TRUE(processed.ok());
  std::atomic<int> cleanups{0};
  auto feed = [&] {
    for (const std::string& name : names) {
      if (processed.Has(name)) continue;
      if (name == names[0]) cleanups.fetch_add(1);
      processed.Put(name, "decoy", 8 * 24h);
    }
  };
  feed();
  cleanups.store(0);
  RaceWithLink(Processed(), victims, feed, [&] { return cleanups.load() >= 30; });
  EXPECT_EQ(Contents(victims), before);
}

// Invalid envelopes named config.json dropped into "pending" while another program exchanges
// "dead-letter" with a link to a folder holding a config.json (and empties the real one, so
// that the name is free there): each lands in the held "dead-letter"; the other folder's file is
// never replaced.
TEST_F(QuentoServiceTest, MovesIntoADeadLetterFolderExchangedWithALinkReplaceNothingElsewhere) {
  const std::string victims = dir_.Sub("victims");
  dir_.Write("victims/config.json", R"({"listen": "127.0.0.1:8443"})");
  const auto before = Contents(victims);
  StartRacingConsumer();
  testing::FolderWriter pending(Pending());
  testing::FolderWriter dead_letter(DeadLetter());
  ASSERT_TRUE(pending.ok() && dead_letter.ok());
  std::atomic<int> drops{0};
  RaceWithLink(
      DeadLetter(), victims,
      [&] {
        if (pending.Has("config.json")) return;
        dead_letter.Remove("config.json");
        if (pending.Put("config.json", R"({"listen": "0.0.0.0:8443"})")) drops.fetch_add(1);
      },
      [&] { return drops.load() >= 30; });
  // The last drop, too, lands in the real folder.
  EXPECT_TRUE(WaitUntil([&] { return !pending.Has("config.json"); }));
  EXPECT_EQ(Contents(victims), before);
  EXPECT_EQ(Names(DeadLetter()), std::vector<std::string>{"config.json"});
}

// "pending" exchanged with a link to a folder holding victim.json while envelopes keep arriving
// in the real one: only what lies in the held "pending" is listed, read and moved.
TEST_F(QuentoServiceTest, APendingFolderExchangedWithALinkLeadsToNothingElsewhere) {
  const std::string victims = dir_.Sub("victims");
  dir_.Write("victims/victim.json", "{}");
  const auto before = Contents(victims);
  StartRacingConsumer();
  testing::FolderWriter pending(Pending());
  ASSERT_TRUE(pending.ok());
  std::atomic<int> drops{0};
  std::string waiting;
  RaceWithLink(
      Pending(), victims,
      [&] {
        if (!waiting.empty() && pending.Has(waiting)) return;
        waiting = fmt::format("{:04d}.json", drops.load());
        if (pending.Put(waiting, "{}")) drops.fetch_add(1);
      },
      [&] { return drops.load() >= 30 && service_->Status().dead_letter_count >= 30; });
  EXPECT_EQ(Contents(victims), before);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pal_event_failures WHERE source_path LIKE '%victim%'"),
            0);
}

TEST_F(QuentoServiceTest, CleanupPrunesByAgeWhateverTheName) {
  Configure();
  const Time now = clock_start_;
  auto put = [&](const std::string& rel, int days_old) {
    const std::string path = dir_.Write("outbox/" + rel, "x");
    SetMtime(path, now - std::chrono::hours(24 * days_old));
    return path;
  };
  const std::string processed_8 = put("processed/old.json", 8);
  const std::string processed_6 = put("processed/young.txt", 6);
  const std::string dead_15 = put("dead-letter/old", 15);
  const std::string dead_10 = put("dead-letter/young.json", 10);
  const std::string unsupported_15 = put("unsupported/old.json", 15);
  const std::string unsupported_13 = put("unsupported/young.json", 13);
  fs::create_directories(Processed() + "/folder");
  SetMtime(Processed() + "/folder", now - std::chrono::hours(24 * 30));
  // Links the consumer dead-lettered count by their own age: a dangling one goes, a young one
  // stays although its target is old, and no target is touched.
  auto link = [&](const std::string& rel, const std::string& target, int days_old) {
    const std::string path = Root() + "/" + rel;
    fs::create_symlink(target, path);
    const int64_t secs = UnixNanos(now - std::chrono::hours(24 * days_old)) / 1000000000;
    timespec times[2] = {{secs, 0}, {secs, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    return path;
  };
  const std::string target_30 = put("old-target", 30);
  const std::string dangling_15 = link("dead-letter/dangling.json", dir_.Sub("nowhere"), 15);
  const std::string link_10 = link("dead-letter/link.json", target_30, 10);
  // A ledger failure row older than 30 days goes too.
  Exec(
      "INSERT INTO pal_event_failures (id, source_path, failure_kind, error_text, raw_json, "
      "created_at) VALUES ('old', 'p', 'invalid_envelope', 'e', '', ?)",
      {ToTS(now - std::chrono::hours(24 * 31))});
  Exec(
      "INSERT INTO pal_event_failures (id, source_path, failure_kind, error_text, raw_json, "
      "created_at) VALUES ('young', 'p', 'invalid_envelope', 'e', '', ?)",
      {ToTS(now - std::chrono::hours(24 * 29))});

  MakeService();
  StartAndSettle();  // the first pass after Start cleans up
  EXPECT_FALSE(Exists(processed_8));
  EXPECT_TRUE(Exists(processed_6));
  EXPECT_FALSE(Exists(dead_15));
  EXPECT_TRUE(Exists(dead_10));
  EXPECT_FALSE(Exists(unsupported_15));
  EXPECT_TRUE(Exists(unsupported_13));
  EXPECT_TRUE(Exists(Processed() + "/folder"));
  EXPECT_FALSE(Exists(dangling_15));
  EXPECT_TRUE(Exists(link_10));
  EXPECT_TRUE(Exists(target_30));
  EXPECT_EQ(LogCount("Quento consumer: cleanup"), 0) << Log();
  EXPECT_EQ(QueryText("SELECT group_concat(id) FROM pal_event_failures"), "young");
  EXPECT_EQ(service_->Status().dead_letter_count, 2);

  // Not again before five minutes have passed.
  const std::string processed_9 = put("processed/later.json", 9);
  WakeUntil([&] { return rec_.ListingPasses() == 2; });
  EXPECT_TRUE(Exists(processed_9));
}

TEST_F(QuentoServiceTest, WithoutManagedServerTheStatusIsZeroAndNothingIsCreated) {
  MakeService();
  service_->Start();
  ASSERT_TRUE(WaitUntil([&] { return rec_.Messages().size() == 1; }));
  service_->Wake();
  std::this_thread::sleep_for(100ms);
  service_->Wake();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec_.Messages(), std::vector<std::string>{
                                 R"({"status":{"active":false,"backlogCount":0,)"
                                 R"("duplicateCount":0,"deadLetterCount":0,"unsupportedCount":0,)"
                                 R"("dispatchedEventCount":0},"type":"quento.status_changed"})"});
  EXPECT_EQ(service_->Status(), StatusSnapshot{});
  EXPECT_FALSE(Exists(Root()));
  EXPECT_FALSE(Exists(InstallRoot()));

  // Once a managed server exists, a wake picks its outbox up.
  Configure(/*override_outbox=*/false);
  WakeUntil([&] { return service_->Status().active; });
  const std::string derived =
      InstallRoot() + "/Pal/Binaries/Win64/ue4ss/Mods/Quento/Runtime/Outbox";
  EXPECT_EQ(service_->Status().source_mode, "derived");
  EXPECT_EQ(service_->Status().resolved_outbox_root, derived);
  EXPECT_TRUE(Exists(derived + "/dead-letter"));
  EXPECT_EQ(LogCount("Quento consumer: watching " + derived + " (derived)\n"), 1);
}

TEST_F(QuentoServiceTest, WakesDuringAPassCostOneMorePass) {
  Configure();
  MakeService();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  rec_.on_dispatch = [&](const eventing::Candidate&) {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  StartAndSettle();
  Put("1.json", Env("e-1", 1));
  service_->Wake();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }
  const size_t passes = rec_.ListingPasses();
  EXPECT_EQ(passes, 2u);
  service_->Wake();
  service_->Wake();
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return rec_.ListingPasses() == passes + 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec_.ListingPasses(), passes + 1);
}

TEST_F(QuentoServiceTest, StopEndsTheLoopAndStartClearsAgain) {
  Configure();
  MakeService();
  StartAndSettle();
  Put("1.json", Env("e-1", 1));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 1; });
  service_->Stop();
  service_->Stop();  // a second Stop does nothing

  const std::string two = Put("2.json", Env("e-2", 2));
  const size_t messages = rec_.Messages().size();
  service_->Wake();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Exists(two));
  EXPECT_EQ(rec_.Messages().size(), messages);
  EXPECT_EQ(service_->Status().dispatched_event_count, 1);
  EXPECT_EQ(service_->Status().last_processed_event_id, "e-1");

  // A new loop: the file that waited moves unread; the counters keep growing.
  service_->Start();
  service_->Start();  // a second Start does nothing
  ASSERT_TRUE(WaitUntil([&] {
    return LogCount("Quento consumer: cleared 1 stale pending events during startup\n") == 1;
  }));
  EXPECT_FALSE(Exists(two));
  Put("3.json", Env("e-3", 3));
  WakeUntil([&] { return service_->Status().dispatched_event_count == 2; });
  EXPECT_EQ(Count("pal_events"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pal_events WHERE event_id = 'e-2'"), 0);
}

TEST_F(QuentoServiceTest, StartAndStopManyTimes) {
  Configure();
  MakeService();
  for (int i = 0; i < 50; ++i) {
    service_->Start();
    service_->Wake();
    if (i % 2 == 0) std::this_thread::sleep_for(1ms);
    service_->Stop();
  }
  service_->Start();
  service_.reset();  // the destructor stops the loop
}

}  // namespace
}  // namespace vesk::quento
