// The real binary: what a run keeps and does around its statements stays inside its limits. A
// chat definition that makes 100,000 failing calls from one chat event of the mod's outbox has
// its record and its audit written within its time limit and a second, the audit in one
// transaction, and a termination signal during it ends the server in time with the outcome
// recorded; a chat text of millions of words is charged to the run that splits it, and a join
// of its words obeys the text limit; the roster is asked of the game once per run, however often
// the script and its functions call for it; and a scheduled run of 400,000 failing calls leaves
// the server about as large as it found it. Every process started here ends in the teardown.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "db/store.h"
#include "support/chat_outbox.h"
#include "support/db_peek.h"
#include "support/end_to_end.h"
#include "support/managed_game.h"
#include "support/process_stats.h"
#include "support/script_lines.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace run_keepings_e2e {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Passw0rdTest";

// A script that makes 1,000 times `per_pass` failing Discord sends (Discord is not set up),
// `per_pass` to a statement, each of a text of `bytes`.
std::string FailingSends(int per_pass, int bytes = 1) {
  std::string script = fmt::format("set local.t = pad_left(\"\", {}, \"x\")\n", bytes) +
                       ThousandMembers() + "for each local.i in local.l\nset local.r = coalesce(";
  for (int i = 0; i < per_pass; ++i) {
    script += std::string(i == 0 ? "" : ", ") + "discord_send(\"general\", local.t)";
  }
  return script + ")\nend\n";
}

class RunKeepingsEndToEndTest : public EndToEndTest, public ManagedGame {
 protected:
  void TearDown() override {
    EndToEndTest::TearDown();
    game_.reset();
    root_.Cleanup();
  }

  std::string DbPath() { return home_.Sub("VESK/server/vesk.db"); }
  std::string Pending() { return home_.path() + "/outbox/pending"; }

  // The owner and a managed server whose event outbox is ours, the test-hooks server on it
  // reading the outbox every 20 ms, once its consumer cleared what waited at start.
  void StartWithOutbox() {
    ASSERT_FALSE(TestHooksBinaryPath().empty());
    std::filesystem::create_directories(Pending());
    CreateAccounts(kPassword, {}, [&](db::Store& store, const db::SessionContext&) {
      SaveServerWithOutbox(store, home_.Sub("game"), home_.path() + "/outbox");
    });
    WriteChat(0);
    ServerProcess& p = StartServer({"VESK_TEST_QUENTO_POLL_MS=20"}, TestHooksBinaryPath());
    EXPECT_EQ(p.WaitForLine("Quento consumer: cleared (\\d+) stale pending events during startup"),
              "1")
        << p.Output();
    owner_ = Login("Owner1", kPassword);
  }

  // A chat event of the mod, numbered `n`, dropped into the outbox whole.
  void WriteChat(int n) {
    DropChatEvent(Pending(), n, fmt::format("2026-06-20T17:37:{:02d}Z", n), "hi");
  }

  // A chat definition made by the owner with `script`; its id.
  std::string DefineChatRun(const std::string& script) {
    return EndToEndTest::DefineChatRun(owner_, "Sends", script);
  }

  // One column of the definition's row, read while the server runs (again while a read meets
  // a commit half done); "" when no read succeeded.
  std::string DefinitionColumn(const std::string& id, const std::string& column) {
    std::string out;
    WaitUntil(
        [&] {
          auto rows =
              Peek(DbPath(),
                   "SELECT coalesce(" + column + ", '') FROM event_definitions WHERE id = ?", {id});
          if (!rows || rows->size() != 1) return false;
          out = rows->front();
          return true;
        },
        Scaled(5s), 5ms);
    return out;
  }

  Result<HttpAnswer> Preview(const JSONValue& tokens, const std::string& script) {
    HttpsClient client(port_, TlsClientOptions{.timeout = 60s});
    return client.Do(
        "POST", "/api/events/preview",
        JSONValue({{"eventTypeKey", "player.chat"}, {"script", script}, {"tokens", tokens}}).dump(),
        owner_);
  }

  std::string owner_;
  std::unique_ptr<FakeGameProcess> game_;
};

// 100,000 failing sends from one chat event: the run, its record and its audit (one entry per
// call, in one transaction) come within the time limit and a second of the event, the database
// and the server's memory stay bounded. (The calls were audited one transaction each until 278 s
// after the event, the database grew by 210 MB.)
TEST_F(RunKeepingsEndToEndTest, AChatRunOfManyCallsIsAuditedWithinItsLimit) {
  ASSERT_NO_FATAL_FAILURE(StartWithOutbox());
  // Instrumented builds make a tenth of the calls: at their pace 100,000 outlast the time limit,
  // and the run would end cut short rather than with every call audited.
  const std::string id = DefineChatRun(FailingSends(kSanitizerBuild ? 10 : 100));
  ASSERT_FALSE(id.empty());
  const auto size_before = std::filesystem::file_size(DbPath());
  const bool measured = !kSanitizerBuild && ResetPeakSize(server().pid());
  const long start_kib = ProcStatus(server().pid(), "VmRSS");

  const auto dropped = std::chrono::steady_clock::now();
  WriteChat(1);
  ASSERT_TRUE(WaitUntil([&] { return DefinitionColumn(id, "last_execution_status") != "never"; },
                        Scaled(40s), 10ms))
      << server().Output().substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, Scaled(31s));
  const std::string summary = DefinitionColumn(id, "last_successful_summary");
  EXPECT_EQ(DefinitionColumn(id, "last_execution_status"), "success")
      << DefinitionColumn(id, "last_execution_error");
  if (measured) {
    EXPECT_LT(ProcStatus(server().pid(), "VmHWM") - start_kib, 150 * 1000);
  }

  StopServer(server());
  const std::vector<std::string> audited = ColumnAfterExit(
      DbPath(), "SELECT count(*) FROM audit_events WHERE action = 'eventing.wrapper.discord_send'");
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_GT(std::stol(audited[0]), 0) << summary;
  EXPECT_LE(std::stol(audited[0]), 100000) << summary;
  EXPECT_EQ(server().Output().find("not audited"), std::string::npos) << server().Output();
  EXPECT_LT(std::filesystem::file_size(DbPath()) - size_before, size_t{64} << 20);
}

// A termination signal a second into the same run ends the server within 5 seconds, the run's
// outcome recorded. (The calls made until the signal were audited one transaction each first:
// the server ended 223 s after the signal.)
TEST_F(RunKeepingsEndToEndTest, ASignalDuringAChatRunOfManyCallsEndsTheServerInTime) {
  ASSERT_NO_FATAL_FAILURE(StartWithOutbox());
  const std::string id = DefineChatRun(FailingSends(100));
  ASSERT_FALSE(id.empty());
  const double cpu_before = CpuSeconds(server().pid());
  WriteChat(1);
  // A second of the server's work after the event: the run is well under way.
  ASSERT_TRUE(
      WaitUntil([&] { return CpuSeconds(server().pid()) >= cpu_before + 1; }, Scaled(20s), 10ms));

  const auto signalled = std::chrono::steady_clock::now();
  server().Signal(SIGTERM);
  EXPECT_EQ(server().Wait(Scaled(5s)), 0) << server().Output().substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, Scaled(5s));
  const std::vector<std::string> status = ColumnAfterExit(
      DbPath(), "SELECT last_execution_status FROM event_definitions WHERE id = '" + id + "'");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0], "never") << server().Output().substr(0, 4000);
}

// A chat text of 4,000,000 words (an 8 MB body) is split within the run's budget: the run ends
// at its memory limit, answered at once, and the server's memory stays bounded; a join of
// words past the text limit is a run error as any other text past it. (The words were split
// outside the budget, 340 MB at the peak, and `$1+` made a text of 4 MB.)
TEST_F(RunKeepingsEndToEndTest, ChatWordsAreChargedAndTheirJoinsObeyTheTextLimit) {
  CreateAccounts(kPassword);
  StartServer();
  owner_ = Login("Owner1", kPassword);
  auto words = [](size_t count, const std::string& word) {
    std::string text;
    text.reserve(count * (word.size() + 1));
    for (size_t i = 0; i < count; ++i) text += i == 0 ? word : " " + word;
    return text;
  };
  const std::string many = words(4000000, "a");
  const std::string long_words = words(300000, "abc");
  struct Case {
    const std::string* text;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {&many, "log($2)", "script memory limit exceeded (64 MiB)"},
      {&long_words, "set local.x = $1+", "$1+ exceeded the 1048576 byte text limit"},
      {&long_words, "log(\"{{$300000-}}\")", "$300000- exceeded the 1048576 byte text limit"},
      {&long_words, "log(length($299000+))", ""},
  };
  const bool measured = !kSanitizerBuild && ResetPeakSize(server().pid());
  const long start_kib = ProcStatus(server().pid(), "VmRSS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto asked = std::chrono::steady_clock::now();
    auto answer = Preview({{"$chat_content", *c.text}}, c.script);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_EQ(answer->status, 200) << answer->body.substr(0, 500);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(31s));
    JSONValue doc = JSON(*answer);
    EXPECT_EQ(doc["succeeded"], c.error.empty()) << answer->body.substr(0, 500);
    if (!c.error.empty()) {
      const JSONValue& error = doc["runtimeError"];
      EXPECT_NE(error.is_object() ? error.value("message", "").find(c.error) : std::string::npos,
                std::string::npos)
          << answer->body.substr(0, 500);
    }
    if (measured) {
      EXPECT_LT(ProcStatus(server().pid(), "VmHWM") - start_kib, 150 * 1000);
    }
  }
}

// `getLivePlayerRoster()` ten times in each pass of a 1,000-member loop, and twice in a saved
// function called in each pass: the game is asked once for the run. (1,803 requests in one
// preview before its time ran out.)
TEST_F(RunKeepingsEndToEndTest, TheRosterIsAskedOfTheGameOncePerRun) {
  CreateAccounts(kPassword, {}, [&](db::Store& store, const db::SessionContext& owner) {
    SaveManagedRecord(store, owner);
  });
  StartServer();
  owner_ = Login("Owner1", kPassword);
  const std::string requests = outside_.path() + "/requests.log";
  game_ = StartOutsideServer({"--fake-request-log=" + requests});
  ASSERT_NE(game_, nullptr);
  auto function = Do("POST", "/api/events/functions",
                     JSONValue({{"name", "rosterTwice"},
                                {"script",
                                 "function rosterTwice()\nset local.a = getLivePlayerRoster()\n"
                                 "set local.b = getLivePlayerRoster()\nreturn local.b.count\nend"},
                                {"enabled", true}})
                         .dump(),
                     owner_);
  ASSERT_TRUE(function.has_value() && function->status == 201)
      << (function ? function->body : function.error().message());

  std::string script = ThousandMembers() + "set local.n = 0\nfor each local.i in local.l\n";
  for (int i = 0; i < 10; ++i) script += "set local.r = getLivePlayerRoster()\n";
  script += "set local.n = local.n + rosterTwice()\nend\nlog(local.n)\n";
  const auto asked = std::chrono::steady_clock::now();
  auto answer = Preview(JSONValue::object(), script);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_EQ(answer->status, 200) << answer->body.substr(0, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(31s));
  EXPECT_EQ(JSON(*answer)["succeeded"], true) << answer->body.substr(0, 500);

  std::ifstream in(requests);
  int asked_players = 0;
  for (std::string line; std::getline(in, line);) {
    auto entry = ParseJSON(line);
    if (entry && HasSuffix((*entry)["path"].get<std::string>(), "/players")) ++asked_players;
  }
  EXPECT_EQ(asked_players, 1);
}

// A scheduled task of 400,000 failing calls of a kilobyte each, run by hand: its outcome is
// recorded, the server's peak stays within 150 MB of where it started, and what the run held is
// given back after it. (937 MB at the peak, 852 MB after the run.)
TEST_F(RunKeepingsEndToEndTest, AScheduledRunOfManyCallsLeavesTheServerAsLargeAsItFoundIt) {
  CreateAccounts(kPassword);
  StartServer();
  owner_ = Login("Owner1", kPassword);
  auto created =
      Do("POST", "/api/scheduler/tasks",
         JSONValue({{"name", "sends"},
                    {"script", FailingSends(kSanitizerBuild ? 40 : 400, 1000)},
                    {"recurrence", {{"type", "daily"}, {"at", "09:00"}, {"timezone", "UTC"}}}})
             .dump(),
         owner_);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(created->status, 201) << created->body.substr(0, 500);
  const std::string id = JSON(*created)["task"]["id"].get<std::string>();
  const bool measured = !kSanitizerBuild && ResetPeakSize(server().pid());
  const long start_kib = ProcStatus(server().pid(), "VmRSS");

  const auto asked = std::chrono::steady_clock::now();
  HttpsClient client(port_, TlsClientOptions{.timeout = 60s});
  auto ran = client.Do("POST", "/api/scheduler/tasks/" + id + "/run", "", owner_);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->status, 200) << ran->body.substr(0, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(31s));
  auto result = Peek(DbPath(),
                     "SELECT coalesce(last_run_result, '') || '|' || execution_state || '|' || "
                     "(last_run_at IS NOT NULL) FROM scheduled_tasks");
  ASSERT_TRUE(result.has_value() && result->size() == 1u);
  // The calls fail, or the run keeps as many records of them as its memory holds.
  EXPECT_TRUE(HasPrefix(result->front(), "discord_send failed") ||
              HasPrefix(result->front(), "line 1003: script memory limit exceeded"))
      << result->front();
  EXPECT_TRUE(HasSuffix(result->front(), "|idle|1")) << result->front();
  if (measured) {
    EXPECT_LT(ProcStatus(server().pid(), "VmHWM") - start_kib, 150 * 1000) << "at the peak";
    // (The allocator's header on every block, which counts each run's memory, leaves some
    // 53 MB of partly used pages after this run: 60 MB.)
    EXPECT_LT(ProcStatus(server().pid(), "VmRSS") - start_kib, 60 * 1000) << "after the run";
  }
}

}  // namespace run_keepings_e2e
}  // namespace vesk::testing
