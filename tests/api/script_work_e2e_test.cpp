// The real binary: what is done before and beside a run, and runs side by side, are bounded by
// construction. A check of a script of millions of faulty lines, a preview of hundreds of
// thousands of sample tokens, saved functions, definitions and tasks of megabytes, globals of a
// megabyte of "<" each: every answer stays within 16 MiB, the server within 150 MB of where it
// was; and manual task runs at once, each holding 50 MB, leave the server within the budget of
// all script work and 150 MB of where it was, every request answered.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/end_to_end.h"
#include "support/process_stats.h"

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

}  // namespace script_work_e2e
}  // namespace vesk::testing
