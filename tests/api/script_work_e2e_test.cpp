// The real binary: what is done before and beside a run, and runs side by side, are bounded by
// construction. A check of a script of millions of faulty lines, a preview of hundreds of
// thousands of sample tokens, saved functions, definitions and tasks of megabytes, globals of a
// megabyte of "<" each: every answer stays within 16 MiB, the server within 150 MB of where it
// was; and manual task runs at once, each holding 50 MB, leave the server within the budget of
// all script work and 150 MB of where it was, every request answered. Runs that wait do not
// fill the budget of all script work, and when previews at once ask for more than it holds, as
// many as fit come through and the rest are refused with its message.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/chat_outbox.h"
#include "support/db_peek.h"
#include "support/end_to_end.h"
#include "support/process_stats.h"
#include "support/script_lines.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace script_work_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";
constexpr size_t kMostAnswerBytes = size_t{16} << 20;
constexpr long kMostGrowthKiB = 150 * 1000;
// All script work together may hold 256 MiB.
constexpr long kScriptWorkKiB = 256 * 1024;

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

JSONValue ScriptBody(const std::string& script) {
  return JSONValue({{"eventTypeKey", "player.join"}, {"script", script}, {"tokens", {}}});
}

std::string TaskBody(const std::string& name, const std::string& script) {
  return JSONValue({{"name", name},
                    {"script", script},
                    {"recurrence", {{"type", "daily"}, {"at", "09:00"}, {"timezone", "UTC"}}}})
      .dump();
}

// A function of about 3.5 MB: its header, a body of padding comments, its end.
std::string BigFunction(int i) {
  return fmt::format("function big{}(x)\n{}\n  return x\nend", i,
                     Repeat("# padding padding padding padding\n", 3500000 / 34));
}

class ScriptWorkEndToEndTest : public EndToEndTest {
 protected:
  // One row: `act` makes its requests and gives the largest answer's size; the row holds when
  // that is within 16 MiB and the server grew less than 150 MB at its peak and keeps less than
  // that after.
  void ExpectBounded(ServerProcess& process, const std::string& row,
                     const std::function<size_t()>& act) {
    SCOPED_TRACE(row);
    const bool measured = !kSanitizerBuild && ResetPeakSize(process.pid());
    const long start_kib = ProcStatus(process.pid(), "VmRSS");
    const size_t answer = act();
    EXPECT_LE(answer, kMostAnswerBytes);
    if (measured) {
      EXPECT_LT(ProcStatus(process.pid(), "VmHWM") - start_kib, kMostGrowthKiB) << "at its peak";
      EXPECT_LT(ProcStatus(process.pid(), "VmRSS") - start_kib, kMostGrowthKiB) << "after it";
    }
  }

  HttpAnswer Post(const std::string& path, const std::string& body, const std::string& bearer) {
    Result<HttpAnswer> r = client_->Do("POST", path, body, bearer);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message());
    return r ? *r : HttpAnswer{};
  }
  HttpAnswer Get(const std::string& path, const std::string& bearer) {
    Result<HttpAnswer> r = client_->Do("GET", path, "", bearer);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message());
    return r ? *r : HttpAnswer{};
  }
};

// What comes before and beside a run: the check's findings, the sample tokens, the saved
// functions (which every run, check and preview used to compile), the lists.
TEST_F(ScriptWorkEndToEndTest, WhatComesBeforeAndBesideARunIsBounded) {
  CreateAccounts(kPassword);
  ServerProcess& process = StartServer();
  const std::string owner = Login("Owner1", kPassword);
  // One preview first, so that what every server holds after its first preview is part of
  // where it starts.
  HttpAnswer first = Post("/api/events/preview", ScriptBody("log(1)").dump(), owner);
  ASSERT_EQ(first.status, 200) << first.body;

  ExpectBounded(process, "a check of 1,900,000 faulty lines", [&] {
    // 3.8 MB: past the text limit of a script, refused as one finding.
    HttpAnswer r =
        Post("/api/events/validate-script", ScriptBody(Repeat(")\n", 1900000)).dump(), owner);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("script exceeded the 1048576 byte text limit"), std::string::npos)
        << r.body.substr(0, 300);
    EXPECT_LT(r.body.size(), 4096u);
    return r.body.size();
  });
  ExpectBounded(process, "a check of 500,000 faulty lines", [&] {
    // Within the text limit: the first 250 findings and a count of the rest.
    HttpAnswer r =
        Post("/api/events/validate-script", ScriptBody(Repeat(")\n", 500000)).dump(), owner);
    EXPECT_EQ(r.status, 200);
    JSONValue doc = JSONValue::parse(r.body, nullptr, false);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["diagnostics"].size(), 251u);
    EXPECT_EQ(doc["diagnostics"].back()["message"], "499750 more diagnostics not shown");
    EXPECT_EQ(doc["diagnostics"].back()["code"], "diagnostics_truncated");
    // The findings, and the script written back formatted (1.5 MB escaped).
    EXPECT_LT(r.body.size(), size_t{2} << 20);
    // The preview of the same script answers its check alike.
    HttpAnswer p = Post("/api/events/preview", ScriptBody(Repeat(")\n", 500000)).dump(), owner);
    EXPECT_EQ(p.status, 200);
    EXPECT_LT(p.body.size(), size_t{64} << 10);
    return std::max(r.body.size(), p.body.size());
  });
  ExpectBounded(process, "a preview of 450,000 sample tokens", [&] {
    // Written by hand: 7.5 MB of tokens.
    std::string body = R"x({"eventTypeKey":"player.join","script":"log(1)","tokens":{)x";
    for (int i = 0; i < 450000; ++i)
      body += fmt::format("{}\"$t{:07}\":\"v\"", i == 0 ? "" : ",", i);
    body += "}}";
    HttpAnswer r = Post("/api/events/preview", body, owner);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find("event_preview_tokens_too_many"), std::string::npos);
    EXPECT_NE(r.body.find("A preview takes at most 1000 sample tokens."), std::string::npos);
    return r.body.size();
  });
  ExpectBounded(process, "8 saved functions of 3.5 MB each", [&] {
    size_t largest = 0;
    for (int i = 0; i < 8; ++i) {
      HttpAnswer r = Post(
          "/api/events/functions",
          JSONValue(
              {{"name", fmt::format("big{}", i)}, {"enabled", true}, {"script", BigFunction(i)}})
              .dump(),
          owner);
      EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
      EXPECT_NE(r.body.find("script exceeded the 1048576 byte text limit"), std::string::npos)
          << r.body.substr(0, 300);
      largest = std::max(largest, r.body.size());
    }
    // A one-line preview compiles nothing more than its own line.
    const auto started = std::chrono::steady_clock::now();
    HttpAnswer r = Post("/api/events/preview", ScriptBody("log(1)").dump(), owner);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(1s));
    return largest;
  });
  ExpectBounded(process, "a definition and a task of 3.5 MB", [&] {
    const std::string script = Repeat("log(\"<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\")\n", 87500);
    HttpAnswer d = Post("/api/events",
                        JSONValue({{"name", "big"},
                                   {"enabled", true},
                                   {"eventTypeKey", "player.join"},
                                   {"script", script}})
                            .dump(),
                        owner);
    EXPECT_EQ(d.status, 400) << d.body.substr(0, 300);
    EXPECT_NE(d.body.find("script exceeded the 1048576 byte text limit"), std::string::npos);
    HttpAnswer t = Post("/api/scheduler/tasks", TaskBody("big", script), owner);
    EXPECT_EQ(t.status, 400) << t.body.substr(0, 300);
    EXPECT_NE(t.body.find("script exceeded the 1048576 byte text limit"), std::string::npos);
    return std::max(d.body.size(), t.body.size());
  });
  ExpectBounded(process, "16 globals of 1,040,000 \"<\" each, listed", [&] {
    // Set by one manual run, within the store's bound of each global.
    std::string script;
    for (int i = 0; i < 16; ++i) {
      script += fmt::format("set global.g{} = pad_left(\"\", 1040000, \"<\")\n", i);
    }
    HttpAnswer created = Post("/api/scheduler/tasks", TaskBody("globals", script), owner);
    EXPECT_EQ(created.status, 201) << created.body.substr(0, 300);
    const std::string id = JSONValue::parse(created.body, nullptr, false)["task"]["id"];
    HttpAnswer ran = Post("/api/scheduler/tasks/" + id + "/run", "", owner);
    EXPECT_EQ(ran.status, 200) << ran.body.substr(0, 300);
    HttpAnswer listed = Get("/api/events/globals", owner);
    EXPECT_EQ(listed.status, 200);
    JSONValue doc = JSONValue::parse(listed.body, nullptr, false);
    EXPECT_EQ(doc["truncated"], true) << listed.body.substr(0, 300);
    EXPECT_EQ(doc["globals"].size() + doc.value("omitted", size_t{0}), 16u);
    size_t largest = listed.body.size();
    for (const char* path : {"/api/events", "/api/events/functions", "/api/scheduler/tasks"}) {
      HttpAnswer list = Get(path, owner);
      EXPECT_EQ(list.status, 200) << path;
      largest = std::max(largest, list.body.size());
    }
    return largest;
  });
}

// Script work side by side: 20 manual task runs at once, each holding 50 MB, on the requests'
// threads. Each request is answered (the run, or 429 while the runs at once are as many as may
// be), and the server stays within the budget of all script work and 150 MB of where it was.
TEST_F(ScriptWorkEndToEndTest, ManualRunsSideBySideStayWithinTheBudgetOfAllScriptWork) {
  CreateAccounts(kPassword);
  ServerProcess& process = StartServer();
  const std::string owner = Login("Owner1", kPassword);
  constexpr int kRuns = 20;
  std::string script = "set local.t = pad_left(\"\", 1048576, \"x\")\n";
  for (int i = 0; i < 50; ++i) script += fmt::format("set local.a{} = local.t + \"\"\n", i);
  // Then a while of work holding it, so that the runs overlap.
  for (int i = 0; i < 1000; ++i) script += "set local.x = length(pad_left(\"\", 1048576, \"y\"))\n";
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    HttpAnswer created =
        Post("/api/scheduler/tasks", TaskBody(fmt::format("t{}", i), script), owner);
    ASSERT_EQ(created.status, 201) << created.body.substr(0, 300);
    ids.push_back(JSONValue::parse(created.body, nullptr, false)["task"]["id"]);
  }
  const bool measured = !kSanitizerBuild && ResetPeakSize(process.pid());
  const long start_kib = ProcStatus(process.pid(), "VmRSS");
  std::vector<int> statuses(kRuns, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        HttpsClient client(port_, TlsClientOptions{.timeout = Scaled(60s)});
        Result<HttpAnswer> r =
            client.Do("POST", "/api/scheduler/tasks/" + ids[i] + "/run", "", owner);
        if (r) statuses[i] = r->status;
      });
    }
  }
  int ran = 0;
  for (int status : statuses) {
    EXPECT_TRUE(status == 200 || status == 429) << status;
    ran += status == 200 ? 1 : 0;
  }
  EXPECT_GT(ran, 0);
  if (measured) {
    EXPECT_LT(ProcStatus(process.pid(), "VmHWM") - start_kib, kScriptWorkKiB + kMostGrowthKiB);
  }
}

// 16 chat definitions that each hold 200 KB and wait ten times a minute, 16 chat events: 256
// runs wait at once. A preview of one line beside them comes through at once, the server stays
// within the budget of all script work and 150 MB of idle, and a termination signal ends it
// with each definition's outcome recorded. (Each waiting run kept a 1 MiB step of the
// budget: the preview failed "script memory limit exceeded (256 MiB for all script work at
// once)" for as long as the waits lasted.)
TEST_F(ScriptWorkEndToEndTest, RunsThatWaitDoNotFillTheBudgetOfAllScriptWork) {
  constexpr std::string_view kCancelledAtShutdown = "Pending wait was cancelled during shutdown.";
  const std::string pending = home_.path() + "/outbox/pending";
  std::filesystem::create_directories(pending);
  CreateAccounts(kPassword, {}, [&](db::Store& store, const db::SessionContext&) {
    SaveServerWithOutbox(store, home_.Sub("game"), home_.path() + "/outbox");
  });
  ASSERT_FALSE(TestHooksBinaryPath().empty());
  DropChatEvent(pending, 0, "2026-06-20T17:36:00Z", "hi");
  ServerProcess& process = StartServer({"VESK_TEST_QUENTO_POLL_MS=20"}, TestHooksBinaryPath());
  // The consumer reads events once it cleared what waited at its start.
  EXPECT_EQ(
      process.WaitForLine("Quento consumer: cleared (\\d+) stale pending events during startup"),
      "1")
      << process.Output();
  const std::string owner = Login("Owner1", kPassword);
  constexpr int kDefinitions = 16;
  constexpr int kEvents = 16;
  std::string script = "set local.t = pad_left(\"\", 200000, \"w\")\n";
  for (int i = 0; i < 10; ++i) script += "wait(60000)\n";
  std::vector<std::string> ids;
  for (int i = 0; i < kDefinitions; ++i) {
    ids.push_back(DefineChatRun(owner, fmt::format("waits{}", i), script));
    ASSERT_FALSE(ids.back().empty());
  }
  const long idle_kib = ProcStatus(process.pid(), "VmRSS");
  const long idle_threads = ProcStatus(process.pid(), "Threads");
  for (int n = 1; n <= kEvents; ++n) {
    DropChatEvent(pending, n, fmt::format("2026-06-20T17:37:{:02d}Z", n), "hi");
  }
  // Every run on a thread of its own (the count of the server's other threads may move by a
  // few), then the server idle: every run that could wait waits. Which did is counted at the end.
  long threads = 0;
  double cpu = CpuSeconds(process.pid());
  ASSERT_TRUE(WaitUntil(
      [&] {
        const long now_threads = ProcStatus(process.pid(), "Threads");
        const double now_cpu = CpuSeconds(process.pid());
        const bool idle = now_threads == threads &&
                          now_threads >= idle_threads + kDefinitions * kEvents - 16 &&
                          now_cpu - cpu < 0.02;
        threads = now_threads;
        cpu = now_cpu;
        return idle;
      },
      Scaled(60s), 250ms))
      << threads;

  for (int i = 0; i < 3; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    HttpAnswer r = Post("/api/events/preview", ScriptBody("set local.a = 1").dump(), owner);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(2s));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    JSONValue doc = JSONValue::parse(r.body, nullptr, false);
    EXPECT_EQ(doc["succeeded"], true) << r.body.substr(0, 500);
  }
  if (!kSanitizerBuild) {
    EXPECT_LT(ProcStatus(process.pid(), "VmRSS") - idle_kib, kScriptWorkKiB + kMostGrowthKiB);
  }

  const auto signalled = std::chrono::steady_clock::now();
  process.Signal(SIGTERM);
  // Each of the 256 runs writes its outcome as it ends; the server gives them 5 s before the
  // store closes, and under load they take about that long.
  EXPECT_EQ(process.Wait(Scaled(10s)), 0) << process.Output().substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(10s));
  // Every run was waiting: each wait ended by the shutdown says so.
  const std::string output = process.Output();
  size_t cancelled = 0;
  for (size_t at = output.find(kCancelledAtShutdown); at != std::string::npos;
       at = output.find(kCancelledAtShutdown, at + 1)) {
    ++cancelled;
  }
  EXPECT_EQ(cancelled, size_t{kDefinitions * kEvents});
  const std::vector<std::string> never = ColumnAfterExit(
      home_.Sub("VESK/server/vesk.db"),
      "SELECT count(*) FROM event_definitions WHERE last_execution_status = 'never' AND name "
      "LIKE 'waits%'");
  ASSERT_EQ(never.size(), 1u);
  EXPECT_EQ(never[0], "0") << process.Output().substr(0, 4000);
}

// Previews at once that ask for more than the 256 MiB of all script work: ten holding 40 MiB
// each (400 MiB asked, 6 would fit), and eight holding 60 MiB each (480 MiB asked, 4 would fit).
// As many as fit come through, at least all but one, and each of the others is refused with the
// budget's message or told to try again; the server stays within the budget and 150 MB of idle,
// and a termination signal afterwards ends it within 5 s. (3 of 10 and 0 of 8 came through; the
// others failed part-way, each having drawn 30 to 39 MiB.)
TEST_F(ScriptWorkEndToEndTest, PreviewsAskingForMoreThanTheBudgetComeThroughAsManyAsFit) {
  CreateAccounts(kPassword);
  ASSERT_FALSE(TestHooksBinaryPath().empty());
  struct Shape {
    int previews;
    int mib;       // what each holds
    int at_least;  // how many come through at the least
  };
  const Shape shapes[] = {{10, 40, 5}, {8, 60, 3}};
  ServerProcess& process =
      StartServer({fmt::format("VESK_TEST_PREVIEW_SLOTS={}", 10)}, TestHooksBinaryPath());
  const std::string owner = Login("Owner1", kPassword);
  HttpAnswer first = Post("/api/events/preview", ScriptBody("log(1)").dump(), owner);
  ASSERT_EQ(first.status, 200) << first.body;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(fmt::format("{} previews of {} MiB", shape.previews, shape.mib));
    // Texts of 1 MiB, then a while of work beside them, so that the previews overlap.
    std::string script = "set local.t0 = pad_left(\"\", 1048576, \"x\")\n";
    for (int i = 1; i < shape.mib; ++i) {
      script += fmt::format("set local.t{} = local.t0 + \"\"\n", i);
    }
    script += ThousandMembers() + "for each local.i in local.l\n";
    // Instrumented builds run the work many times slower: less of it keeps each preview well
    // within its 30 s, and the previews still overlap.
    const int pads = kSanitizerBuild ? 1 : 4;
    const int pad_bytes = kSanitizerBuild ? 4096 : 65536;
    for (int i = 0; i < pads; ++i) {
      script += fmt::format("set local.x = length(pad_left(\"\", {}, \"y\"))\n", pad_bytes);
    }
    script += fmt::format("end\nlog(length(local.t{}))\n", shape.mib - 1);

    const bool measured = !kSanitizerBuild && ResetPeakSize(process.pid());
    const long idle_kib = ProcStatus(process.pid(), "VmRSS");
    struct Outcome {
      int status = 0;
      bool succeeded = false;
      std::string error;
    };
    std::vector<Outcome> outcomes(shape.previews);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < shape.previews; ++i) {
        threads.emplace_back([&, i] {
          HttpsClient client(port_, TlsClientOptions{.timeout = Scaled(60s)});
          Result<HttpAnswer> r =
              client.Do("POST", "/api/events/preview", ScriptBody(script).dump(), owner);
          if (!r) return;
          outcomes[i].status = r->status;
          JSONValue doc = JSONValue::parse(r->body, nullptr, false);
          if (r->status != 200 || !doc.is_object()) return;
          outcomes[i].succeeded = doc.value("succeeded", false);
          if (doc.contains("runtimeError") && doc["runtimeError"].is_object()) {
            outcomes[i].error = doc["runtimeError"].value("message", "");
          }
        });
      }
    }
    int through = 0;
    for (const Outcome& o : outcomes) {
      if (o.succeeded) {
        ++through;
        continue;
      }
      EXPECT_TRUE(o.status == 429 ||
                  o.error.find("script memory limit exceeded (256 MiB for all script work at "
                               "once)") != std::string::npos)
          << o.status << " " << o.error;
    }
    EXPECT_GE(through, shape.at_least);
    if (measured) {
      EXPECT_LT(ProcStatus(process.pid(), "VmHWM") - idle_kib, kScriptWorkKiB + kMostGrowthKiB);
    }
    // And the budget is whole again: one more preview of the same comes through.
    HttpAnswer again = Post("/api/events/preview", ScriptBody(script).dump(), owner);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(JSONValue::parse(again.body, nullptr, false).value("succeeded", false), true)
        << again.body.substr(0, 500);
  }

  const auto signalled = std::chrono::steady_clock::now();
  process.Signal(SIGTERM);
  EXPECT_EQ(process.Wait(Scaled(5s)), 0) << process.Output().substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(5s));
}

}  // namespace script_work_e2e
}  // namespace vesk::testing
