// The real binary: the limits of previews and runs that hold what they take. A server pinned to
// some of the machine's CPUs runs previews on half of them; an interrupt or termination signal
// during a preview or a scheduled run that would run to its time limit ends the server in time,
// the run's outcome recorded before the store closes; and previews that each match many
// distinct patterns over varied text, keep hundreds of large locals or make hundreds of calls
// with a megabyte each leave the server about as large as they found it; and previews that make
// as many branch decisions, call records, locals or globals as their script can end in time,
// with answers and the server's peak bounded, and a signal during one ends the server in time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "db/scheduled_tasks.h"
#include "db/store.h"
#include "support/db_peek.h"
#include "support/end_to_end.h"
#include "support/process_stats.h"
#include "support/script_lines.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace script_limits_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";

// One statement of some 35 s of work (the truth of a megabyte of white space, ten thousand
// times): a preview of it runs to the 30 s limit.
std::string SpinBody() {
  std::string script = "set local.s = pad_left(\"\", 1048576, \" \")\nset local.x = coalesce(";
  for (int i = 0; i < 10000; ++i) script += i == 0 ? "not local.s" : ", not local.s";
  script += ")\n";
  return JSONValue({{"eventTypeKey", "player.join"}, {"script", script}, {"tokens", {}}}).dump();
}

// One statement over an object whose text form passes the text limit (a million quotes, each
// written escaped), that each run takes to its 30 s limit: compared thousands of times, put
// into one text thousands of times; and format over a megabyte of "{" with ten thousand
// arguments, each a search of all of it.
std::string ComparedShape() {
  // Joined by `and`, in parenthesised groups of a hundred (a chain of thousands nests too deep).
  std::string group = "(local.q == local.q";
  for (int i = 1; i < 100; ++i) group += " and local.q == local.q";
  group += ")";
  std::string script = "set local.q.a = pad_left(\"\", 1000000, \"\\\"\")\nset local.x = " + group;
  for (int i = 1; i < 30; ++i) script += " and " + group;
  return script + "\n";
}
std::string InterpolatedShape() {
  std::string script = "set local.q.a = pad_left(\"\", 1000000, \"\\\"\")\nlog(\"";
  for (int i = 0; i < 6000; ++i) script += "{{local.q}}";
  return script + "\")\n";
}
std::string FormatShape() {
  std::string script = "set local.b = pad_left(\"\", 1048576, \"{\")\nset local.x = format(local.b";
  for (int i = 0; i < 10000; ++i) script += ", 1";
  return script + ")\n";
}

// Until `pid` has used a second of processor time more than now: a run that set its texts up
// in milliseconds is inside its long statement by then.
bool AwaitInsideTheLongStatement(pid_t pid) {
  const double from = CpuSeconds(pid);
  return from >= 0 && WaitUntil([&] { return CpuSeconds(pid) >= from + 1; }, Scaled(20s), 20ms);
}

std::string PreviewBody(const std::string& script) {
  return JSONValue({{"eventTypeKey", "player.join"}, {"script", script}, {"tokens", {}}}).dump();
}

std::string QuickBody() {
  return JSONValue({{"eventTypeKey", "player.join"}, {"script", "log(1)"}, {"tokens", {}}}).dump();
}

// A preview asked for on a connection of its own, on a thread of its own, again as long as it
// is refused for want of a slot (a quick preview of the test may hold the slot a moment); the
// last answer is kept. Joined when it goes: the server must have ended first.
class Spinner {
 public:
  Spinner(uint16_t port, const std::string& bearer, std::string body)
      : thread_([this, port, bearer, body = std::move(body)] {
          HttpsClient client(port, TlsClientOptions{.timeout = 60s});
          Result<HttpAnswer> r = client.Do("POST", "/api/events/preview", body, bearer);
          while (r && r->status == 429) r = client.Do("POST", "/api/events/preview", body, bearer);
          if (r) answer_ = *r;
          done_.store(true);
        }) {}
  ~Spinner() { Join(); }
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join: the last answer, none when the request failed.
  const std::optional<HttpAnswer>& answer() const { return answer_; }
  // Whether the last request has ended, answered or not.
  bool done() const { return done_.load(); }

 private:
  std::optional<HttpAnswer> answer_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// However a test ends: the server killed if it still runs, then the spinning preview joined
// (its answer can only come once the server is gone).
struct EndSpinning {
  ServerProcess& process;
  Spinner& spinner;
  ~EndSpinning() {
    if (process.Running()) process.Signal(SIGKILL);
    (void)process.Wait(Scaled(15s));
    spinner.Join();
  }
};

class ScriptLimitsEndToEndTest : public EndToEndTest {
 protected:
  // Until a quick preview is refused for want of a slot: every slot is held.
  bool AwaitSlotsTaken(const std::string& bearer) {
    return WaitUntil(
        [&] {
          auto r = client_->Do("POST", "/api/events/preview", QuickBody(), bearer);
          return r && r->status == 429;
        },
        Scaled(20000ms), 20ms);
  }
};

// Signals `process` and expects it to end cleanly within 5 seconds of the signal.
void ExpectEndsWithinFiveSeconds(ServerProcess& process, int sig) {
  const auto signalled = std::chrono::steady_clock::now();
  process.Signal(sig);
  std::optional<int> status = process.Wait(Scaled(5s));
  EXPECT_EQ(status, 0) << process.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(5s));
}

// The CPUs the calling thread may run on.
std::vector<int> AllowedCPUs() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) out.push_back(cpu);
  }
  return out;
}

// While it exists the calling thread runs on `cpus` only, and so does every process it starts;
// its own CPUs are given back when it goes.
class PinnedThread {
 public:
  explicit PinnedThread(const std::vector<int>& cpus) {
    CPU_ZERO(&before_);
    (void)::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu : cpus) CPU_SET(cpu, &some);
    pinned_ = ::sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~PinnedThread() { (void)::sched_setaffinity(0, sizeof before_, &before_); }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// A server that may use two CPUs runs one preview at a time, wherever it runs: the second is
// refused at once, while the first spins. (Counting the machine's CPUs, it ran half of those.)
TEST_F(ScriptLimitsEndToEndTest, PreviewSlotsAreHalfTheCPUsTheServerMayUse) {
  CreateAccounts(kPassword);
  std::vector<int> cpus = AllowedCPUs();
  ASSERT_FALSE(cpus.empty());
  cpus.resize(std::min<size_t>(cpus.size(), 2));
  ServerProcess* process = nullptr;
  {
    PinnedThread pinned(cpus);
    ASSERT_TRUE(pinned.pinned());
    process = &StartServer();
  }
  const std::string owner = Login("Owner1", kPassword);
  Spinner spinner(port_, owner, SpinBody());
  EndSpinning ending{*process, spinner};

  EXPECT_TRUE(AwaitSlotsTaken(owner)) << "a second preview ran beside the spinning one";
}

// An interrupt or termination signal while a preview spins inside one long statement ends the
// preview at once ("context canceled", answered) and the server within 5 seconds, cleanly.
TEST_F(ScriptLimitsEndToEndTest, AnInterruptDuringALongPreviewEndsTheServerInTime) {
  CreateAccounts(kPassword);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServerProcess& process = StartServer({"VESK_TEST_PREVIEW_SLOTS=1"}, TestHooksBinaryPath());
    const std::string owner = Login("Owner1", kPassword);
    Spinner spinner(port_, owner, SpinBody());
    EndSpinning ending{process, spinner};
    ASSERT_TRUE(AwaitSlotsTaken(owner));

    ExpectEndsWithinFiveSeconds(process, sig);
    spinner.Join();
    ASSERT_TRUE(spinner.answer().has_value());
    EXPECT_EQ(spinner.answer()->status, 200) << spinner.answer()->body;
    JSONValue doc = JSON(*spinner.answer());
    EXPECT_EQ(doc["succeeded"], false) << spinner.answer()->body;
    EXPECT_EQ(doc["runtimeError"]["message"], "context canceled") << spinner.answer()->body;
  }
}

// The same for each shape of long statement that wrote or searched a text form past the text
// limit without reading the clock (the server ended 90 to 107 s after the signal).
TEST_F(ScriptLimitsEndToEndTest, AnInterruptDuringAnyLongStatementEndsTheServerInTime) {
  CreateAccounts(kPassword);
  for (const std::string& script : {ComparedShape(), InterpolatedShape(), FormatShape()}) {
    SCOPED_TRACE(script.substr(0, 80));
    ServerProcess& process = StartServer({"VESK_TEST_PREVIEW_SLOTS=1"}, TestHooksBinaryPath());
    const std::string owner = Login("Owner1", kPassword);
    Spinner spinner(port_, owner, PreviewBody(script));
    EndSpinning ending{process, spinner};
    ASSERT_TRUE(AwaitSlotsTaken(owner));
    ASSERT_TRUE(AwaitInsideTheLongStatement(process.pid()));

    ExpectEndsWithinFiveSeconds(process, SIGTERM);
    spinner.Join();
    ASSERT_TRUE(spinner.answer().has_value());
    EXPECT_EQ(JSON(*spinner.answer())["runtimeError"]["message"], "context canceled")
        << spinner.answer()->body;
  }
}

// A scheduled task run by hand, one long statement, when the signal comes: the run ends, its
// outcome is recorded and its claim released before the store closes, and the server ends
// within 5 seconds. (The run outlived the store: "sql: database is closed", nothing recorded.)
TEST_F(ScriptLimitsEndToEndTest, AnInterruptDuringAScheduledRunRecordsItsOutcomeFirst) {
  std::string id;
  CreateAccounts(kPassword, {}, [&](db::Store& store, const db::SessionContext&) {
    db::ScheduledTaskUpsertInput in{.name = "compare",
                                    .script = ComparedShape(),
                                    .script_version = "NS.v1",
                                    .enabled = false,
                                    .recurrence_type = "daily",
                                    .recurrence_at = "08:00",
                                    .recurrence_timezone = "UTC"};
    auto task = db::CreateScheduledTask(store, in, Now());
    ASSERT_TRUE(task.has_value()) << task.error().message();
    id = task->id;
  });
  ASSERT_FALSE(id.empty());
  ServerProcess& process = StartServer();
  const std::string owner = Login("Owner1", kPassword);
  std::optional<Result<HttpAnswer>> answer;
  std::thread run([&] {
    HttpsClient client(port_, TlsClientOptions{.timeout = 60s});
    answer = client.Do("POST", "/api/scheduler/tasks/" + id + "/run", "", owner);
  });
  struct JoinRun {
    ServerProcess& process;
    std::thread& run;
    ~JoinRun() {
      if (process.Running()) process.Signal(SIGKILL);
      (void)process.Wait(Scaled(15s));
      if (run.joinable()) run.join();
    }
  } joining{process, run};

  const std::string db_path = home_.Sub("VESK/server/vesk.db");
  const std::string state = "SELECT execution_state FROM scheduled_tasks WHERE id = ?";
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto rows = Peek(db_path, state, {id});
        return rows && rows->size() == 1 && rows->front() == "claimed";
      },
      Scaled(10s), 5ms));
  ASSERT_TRUE(AwaitInsideTheLongStatement(process.pid()));

  ExpectEndsWithinFiveSeconds(process, SIGTERM);
  run.join();
  EXPECT_EQ(process.Output().find("database is closed"), std::string::npos) << process.Output();

  EXPECT_EQ(ColumnAfterExit(db_path, "SELECT execution_state FROM scheduled_tasks"),
            std::vector<std::string>{"idle"});
  std::vector<std::string> result =
      ColumnAfterExit(db_path, "SELECT last_run_result FROM scheduled_tasks");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_NE(result[0].find("cancel"), std::string::npos) << result[0];
  EXPECT_EQ(ColumnAfterExit(db_path, "SELECT last_run_at IS NOT NULL FROM scheduled_tasks"),
            std::vector<std::string>{"1"});
}

// What a run keeps outside its budget stays small: a preview that sets 400 locals to one text of
// a megabyte (counted once in its budget) answers with each local cut to its display, and 800
// calls with that text each, in a preview and in a scheduled task run by hand, keep a display of
// it in each call's record. The server's peak stays within 100 MB of its size before (a 420 MB
// answer and 1 GB, and 900 MB and 344 MB, before).
TEST_F(ScriptLimitsEndToEndTest, LargeLocalsAndCallsStayOutsideTheServersMemory) {
  CreateAccounts(kPassword);
  ServerProcess& process = StartServer();
  const std::string owner = Login("Owner1", kPassword);
  const std::string text = "set local.t = pad_left(\"\", 1048576, \"x\")\n";
  std::string locals = text;
  for (int i = 0; i < 400; ++i) locals += fmt::format("set local.v{} = local.t\n", i);
  // Instrumented builds, which do not measure, make a fortieth of the calls: each call walks its
  // megabyte, and under TSan beside load 80 of them could take the whole time limit.
  std::string calls = text;
  for (int i = 0; i < (kSanitizerBuild ? 20 : 800); ++i) {
    calls += "set local.r = discord_send(\"general\", local.t)\n";
  }

  // One preview first, so that what every server holds after its first preview is part of
  // where it starts.
  auto first = client_->Do("POST", "/api/events/preview", QuickBody(), owner);
  ASSERT_TRUE(first.has_value() && first->status == 200) << (first ? first->body : "");
  const bool measured = !kSanitizerBuild && ResetPeakSize(process.pid());
  const long start_kib = ProcStatus(process.pid(), "VmRSS");
  ASSERT_GT(start_kib, 0);
  auto grown_kib = [&] { return ProcStatus(process.pid(), "VmHWM") - start_kib; };

  auto previewed = client_->Do("POST", "/api/events/preview", PreviewBody(locals), owner);
  ASSERT_TRUE(previewed.has_value());
  ASSERT_EQ(previewed->status, 200) << previewed->body.substr(0, 500);
  JSONValue doc = JSON(*previewed);
  EXPECT_EQ(doc["succeeded"], true) << previewed->body.substr(0, 500);
  ASSERT_EQ(doc["locals"].size(), 401u);  // t and v0 to v399
  EXPECT_EQ(doc["locals"][0]["displayValue"], std::string(1024, 'x') + "\u2026");
  EXPECT_LT(previewed->body.size(), size_t{1} << 20);
  if (measured) {
    EXPECT_LT(grown_kib(), 100 * 1000) << "after the locals";
  }

  auto sent = client_->Do("POST", "/api/events/preview", PreviewBody(calls), owner);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->status, 200) << sent->body.substr(0, 500);
  EXPECT_EQ(JSON(*sent)["succeeded"], true) << sent->body.substr(0, 500);
  if (measured) {
    EXPECT_LT(grown_kib(), 100 * 1000) << "after the calls of a preview";
  }

  auto created = client_->Do(
      "POST", "/api/scheduler/tasks",
      JSONValue({{"name", "calls"},
                 {"script", calls},
                 {"recurrence", {{"type", "daily"}, {"at", "09:00"}, {"timezone", "UTC"}}}})
          .dump(),
      owner);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 201) << created->body.substr(0, 500);
  const std::string id = JSON(*created)["task"]["id"].get<std::string>();
  auto ran = client_->Do("POST", "/api/scheduler/tasks/" + id + "/run", "", owner);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->status, 200) << ran->body.substr(0, 500);
  if (measured) {
    EXPECT_LT(grown_kib(), 100 * 1000) << "after the calls of a scheduled run";
  }
}

struct KeepingShape {
  std::string name;
  std::string script;
  std::string told;  // what the answer tells of what it left out or why the run ended
};

// Scripts that make as many of what a preview keeps as they can: the displays of 20,000 locals
// sharing one object whose text form is a megabyte (each made whole, then cut, after the run:
// answered after 153 s), 1,000 times one `if` with 5,000 `else if` (5,001,000 decisions, a
// 330 MB answer), 1,000 times 1,000 failing calls (a record each, 2.2 GB), lines of "<" up to
// the output limit (each "<" six bytes in the answer: 24 MB), 45,000 locals and 45,000 globals
// (answers of 49 MB and 99.5 MB; 15,000 of each here, to keep the script within the text limit
// and the pending globals, counted whole, within the run's memory: far more than a list shows).
std::vector<KeepingShape> KeepingShapes() {
  std::string calls = "set local.t = pad_left(\"\", 2000, \"x\")\n" + ThousandMembers() +
                      "for each local.i in local.l\nset local.r = coalesce(";
  for (int i = 0; i < 1000; ++i) {
    calls += fmt::format("{}exists(discord_send(\"general\", local.t))", i == 0 ? "" : ", ");
  }
  calls += ")\nend\n";
  return {
      {"shared object displays",
       "set local.o.a = pad_left(\"\", 1000000, \"x\")\n" +
           ScriptLines(20000, [](int i) { return fmt::format("set local.v{} = local.o\n", i); }),
       "more locals not listed"},
      {"else if decisions",
       ThousandMembers() + "for each local.i in local.l\nif local.i == -1 then\n" +
           ScriptLines(5000, [](int) { return std::string("else if local.i == -1 then\n"); }) +
           "end\nend\n",
       "more branch decisions not listed"},
      {"call records", calls, "script memory limit exceeded (64 MiB)"},
      {"escaped outputs",
       "set local.t = pad_left(\"\", 100000, \"<\")\n" + ThousandMembers() +
           "for each local.i in local.l\nlog(local.t)\nend\n",
       "byte output limit"},
      {"locals",
       "set local.t = pad_left(\"\", 1100, \"x\")\n" +
           ScriptLines(15000, [](int i) { return fmt::format("set local.v{} = local.t\n", i); }),
       "more locals not listed"},
      {"globals",
       "set local.t = pad_left(\"\", 1100, \"x\")\n" +
           ScriptLines(15000, [](int i) { return fmt::format("set global.g{} = local.t\n", i); }),
       "more globals not listed"},
  };
}

// Each shape answers within the 30 s limit and a second, with an answer of at most 16 MiB, the
// server's peak within 150 MB of where it was.
TEST_F(ScriptLimitsEndToEndTest, WhatAPreviewKeepsIsBoundedInTimeAnswerAndMemory) {
  CreateAccounts(kPassword);
  ServerProcess& process = StartServer();
  const std::string owner = Login("Owner1", kPassword);
  HttpsClient client(port_, TlsClientOptions{.timeout = Scaled(60s)});
  auto first = client.Do("POST", "/api/events/preview", QuickBody(), owner);
  ASSERT_TRUE(first.has_value() && first->status == 200) << (first ? first->body : "");
  for (const KeepingShape& shape : KeepingShapes()) {
    SCOPED_TRACE(shape.name);
    const bool measured = !kSanitizerBuild && ResetPeakSize(process.pid());
    const long start_kib = ProcStatus(process.pid(), "VmRSS");
    const auto started = std::chrono::steady_clock::now();
    auto r = client.Do("POST", "/api/events/preview", PreviewBody(shape.script), owner);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body.substr(0, 300);
    EXPECT_LT(took, Scaled(31s));
    EXPECT_LE(r->body.size(), size_t{16} << 20);
    // An instrumented build, many times slower, may meet the time limit before the end it shows
    // elsewhere: that end is bounded too.
    const bool timed_out =
        kSanitizerBuild && r->body.find("execution time limit") != std::string::npos;
    EXPECT_TRUE(timed_out || r->body.find(shape.told) != std::string::npos)
        << r->body.substr(0, 300);
    if (measured) {
      EXPECT_LT(ProcStatus(process.pid(), "VmHWM") - start_kib, 150 * 1000);
    }
  }
}

// A termination signal while a preview of each shape goes on, or just after it, ends the server
// within 5 seconds (87.6 s after it, once, for the displays made after the run).
TEST_F(ScriptLimitsEndToEndTest, ASignalDuringWhatAPreviewKeepsEndsTheServerInTime) {
  CreateAccounts(kPassword);
  for (const KeepingShape& shape : KeepingShapes()) {
    SCOPED_TRACE(shape.name);
    ServerProcess& process = StartServer({"VESK_TEST_PREVIEW_SLOTS=1"}, TestHooksBinaryPath());
    const std::string owner = Login("Owner1", kPassword);
    const double from = CpuSeconds(process.pid());
    ASSERT_GE(from, 0);
    Spinner spinner(port_, owner, PreviewBody(shape.script));
    EndSpinning ending{process, spinner};
    // A fifth of a second of the server's processor time into the preview (or its answer, when
    // it came sooner).
    ASSERT_TRUE(WaitUntil([&] { return spinner.done() || CpuSeconds(process.pid()) >= from + 0.2; },
                          Scaled(30s), 5ms));
    ExpectEndsWithinFiveSeconds(process, SIGTERM);
  }
}

// 8,000 characters of "a" and "b" in no order: a pattern's automaton meets a new state at
// almost every byte of it.
std::string VariedChatText() {
  std::mt19937 random(11);
  std::string out;
  for (int i = 0; i < 8000; ++i) out += (random() & 1) ? 'a' : 'b';
  return out;
}

// Rounds of 8 previews at once, each matching 64 distinct patterns over the same chat text,
// 5,120 patterns in all: what the patterns' automata built stays within the cache's bound, and
// the server ends within 100 MB of where it started (each pattern kept some 0.7 MB: 383 MB after
// 512, 3,690 MB after 5,120). Instrumented builds, which do not measure, run one round.
TEST_F(ScriptLimitsEndToEndTest, DistinctPatternsLeaveTheServerAsLargeAsTheyFoundIt) {
  CreateAccounts(kPassword);
  ServerProcess& process = StartServer();
  const std::string owner = Login("Owner1", kPassword);
  const std::string chat = VariedChatText();
  auto body = [&chat](int preview) {
    std::string script;
    for (int i = 0; i < 64; ++i) {
      script += "set local.m" + std::to_string(i) + " = matches($chat_content, \"a[ab]{14}c" +
                std::to_string(preview * 64 + i) + "\")\n";
    }
    return JSONValue({{"eventTypeKey", "player.chat"},
                      {"script", script},
                      {"tokens", {{"$chat_content", chat}}}})
        .dump();
  };
  // One preview first, so that what every server holds after its first preview (the pools,
  // the threads) is part of where it starts.
  auto first = client_->Do("POST", "/api/events/preview", body(1000), owner);
  ASSERT_TRUE(first.has_value() && first->status == 200) << (first ? first->body : "");
  const long start_kib = ProcStatus(process.pid(), "VmRSS");
  ASSERT_GT(start_kib, 0);

  const int rounds = kSanitizerBuild ? 1 : 10;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> clients;
    std::vector<std::string> failures(8);
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        const int preview = round * 8 + c;
        HttpsClient client(port_, TlsClientOptions{.timeout = 60s});
        Result<HttpAnswer> r = client.Do("POST", "/api/events/preview", body(preview), owner);
        while (r && r->status == 429) {
          r = client.Do("POST", "/api/events/preview", body(preview), owner);
        }
        if (!r) {
          failures[c] = r.error().message();
        } else if (r->status != 200 || r->body.find("\"succeeded\":true") == std::string::npos) {
          failures[c] = r->body.substr(0, 500);
        }
      });
    }
    for (std::thread& t : clients) t.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
  }

  // Instrumented builds hold shadow memory and freed blocks of their own. What the previews
  // freed is given back by the server's background pass a second or so after they ended.
  if (!kSanitizerBuild) {
    long end_kib = 0;
    WaitUntil(
        [&] {
          end_kib = ProcStatus(process.pid(), "VmRSS");
          return end_kib - start_kib < 100 * 1000;
        },
        Scaled(10s), 50ms);
    EXPECT_LT(end_kib - start_kib, 100 * 1000) << start_kib << " kB, then " << end_kib << " kB";
  }
}

}  // namespace script_limits_e2e
}  // namespace vesk::testing
