// The script check, the preview and the scheduler's executor over a real store.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/context.h"
#include "eventing/catalog.h"
#include "script/preview.h"
#include "service_fixture.h"

namespace vesk::eventing {

using script::EventScriptDiagnostic;
using script::EventScriptPreviewMutation;
using script::EventScriptPreviewOutput;
using script::EventScriptPreviewResult;
using script::EventScriptValidationResult;
using script::FlatTokenMap;
using script::PreviewResultJSON;
using script::ScriptCapability;

namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;

// Adds a way to preview scripts and a way to put numbers into the store. The two are separate on
// purpose of the checks: a preview leaves the store as it was, so a test that needs a stored
// global must write it with StoreNumber first.
class PreviewTest : public ServiceTest {
 protected:
  // Expects the call itself to succeed even when the script is wrong: syntax and runtime errors
  // are reported inside the result. EXPECT is used because ASSERT can't return from a function
  // that has a value to return.
  EventScriptPreviewResult Preview(const std::string& script, FlatTokenMap tokens = {},
                                   const std::string& key = "player.chat") {
    PreviewOutcome out =
        manager_->PreviewScript(Context::Background(), key, script, "NS.v1", tokens, kZeroTime);
    EXPECT_TRUE(out.status.has_value()) << out.status.error().message();
    return out.result;
  }
  // Writes through the store's own global scope and not through a script. An ASSERT failing here
  // leaves this helper but not the test that called it.
  void StoreNumber(const std::string& name, double value) {
    auto st = db::ExecuteEventScriptGlobals(*store_, "", clock_->Now(),
                                            [&](db::EventScriptGlobalScope& scope) -> Status {
                                              db::EventScriptGlobalValue v;
                                              // The kind says which value field counts, so
                                              // "number" goes together with number_value.
                                              v.kind = "number";
                                              v.number_value = value;
                                              scope.Set(name, v);
                                              return {};
                                            });
    ASSERT_TRUE(st.has_value());
  }
};

// The shipped "!say" template broadcasts what follows the command word: "$0" and "$1" are both
// the command word, "$2+" the rest.
TEST_F(PreviewTest, ChatCommandTemplateBroadcastsWhatFollowsTheCommand) {
  std::string script;
  for (const CatalogItem& item : ShippedCatalog()) {
    for (const ScriptTemplate& t : item.templates) {
      if (item.key == "player.chat" && t.name == "Chat command with arguments") script = t.script;
    }
  }
  // A renamed key or template would leave the script empty. Stopping here reports that directly,
  // and not as a missing broadcast further down.
  ASSERT_FALSE(script.empty());
  // The chat text has two spaces between "hello" and "there" while the expected message has one. A
  // message cut out of $chat_content would therefore fail; one joined from the numbered words
  // passes.
  FlatTokenMap tokens = {{"$player.name", "Ann"}, {"$chat_content", "!say hello  there"},
                         {"$0", "!say"},          {"$1", "!say"},
                         {"$2", "hello"},         {"$3", "there"}};
  EventScriptPreviewResult r = Preview(script, tokens);
  ASSERT_TRUE(r.succeeded) << PreviewResultJSON(r);
  const std::string json = PreviewResultJSON(r);
  EXPECT_NE(json.find("[Ann] hello there"), std::string::npos) << json;
  // The whole JSON is searched, so the command word followed by its arguments may not turn up in
  // any part of the result.
  EXPECT_EQ(json.find("!say hello"), std::string::npos) << json;

  // The command alone gets the usage line.
  r = Preview(script,
              {{"$player.name", "Ann"}, {"$chat_content", "!say"}, {"$0", "!say"}, {"$1", "!say"}});
  ASSERT_TRUE(r.succeeded) << PreviewResultJSON(r);
  EXPECT_NE(PreviewResultJSON(r).find("Usage: !say"), std::string::npos) << PreviewResultJSON(r);
}

// The shipped templates that keep a count in a global count 1, 2, ...: a global never set reads
// as null, and null + 1 would store the text "1", which the next run would make "11".
TEST_F(PreviewTest, CountingTemplatesCountInNumbers) {
  struct Case {
    std::string item, name, global;
  };
  for (const Case& c : {Case{"player.join", "Remember returning players", "welcome_join_count"},
                        Case{"player.death", "Count deaths per session", "death_total"}}) {
    SCOPED_TRACE(c.name);
    std::string script;
    for (const CatalogItem& item : ShippedCatalog()) {
      for (const ScriptTemplate& t : item.templates) {
        if (item.key == c.item && t.name == c.name) script = t.script;
      }
    }
    ASSERT_FALSE(script.empty());
    // Gives the change of the case's global as "action kind value", or "none" when the global
    // isn't among the changes. A failed run may have no change list at all, which value_or turns
    // into an empty one.
    auto change = [&](const EventScriptPreviewResult& r) {
      EXPECT_TRUE(r.succeeded) << PreviewResultJSON(r);
      for (const EventScriptPreviewMutation& m :
           r.global_changes.value_or(std::vector<EventScriptPreviewMutation>{})) {
        if (m.name == c.global) return m.action + " " + m.kind + " " + m.display_value;
      }
      return std::string("none");
    };
    const FlatTokenMap tokens = {{"$player.name", "Ann"}};
    // With nothing stored the count starts at number 1. The preview doesn't save that 1, so it is
    // stored by hand before the second run, which must add to it and give number 2. A text count
    // would show here as another kind.
    EXPECT_EQ(change(Preview(script, tokens, c.item)), "set number 1");
    StoreNumber(c.global, 1);
    EXPECT_EQ(change(Preview(script, tokens, c.item)), "set number 2");
  }
}

TEST_F(PreviewTest, ASyntaxErrorRunsNothing) {
  EventScriptPreviewResult r = Preview("log(");
  EXPECT_FALSE(r.validation.ok);
  EXPECT_FALSE(r.validation.diagnostics.empty());
  // The lists are empty but globalChanges is null: no comparison with the store took place, which
  // differs from a comparison that found no change.
  EXPECT_NE(PreviewResultJSON(r).find("\"outputs\":[],\"branches\":[],\"globalChanges\":null,"
                                      "\"locals\":[],\"globals\":[],\"succeeded\":false"),
            std::string::npos)
      << PreviewResultJSON(r);
  // A syntax error is reported as a validation diagnostic, so the runtime error stays unset.
  EXPECT_FALSE(r.runtime_error.has_value());
}

TEST_F(PreviewTest, GlobalChangesAreDiffedAgainstTheStoredGlobals) {
  EventScriptPreviewResult set = Preview("set global.count = 1");
  ASSERT_TRUE(set.succeeded);
  ASSERT_TRUE(set.global_changes.has_value());
  ASSERT_EQ(set.global_changes->size(), 1u);
  const EventScriptPreviewMutation& m = (*set.global_changes)[0];
  // Joins "global", "count", "set", "number" and "1" to check five fields in one comparison.
  EXPECT_EQ(m.scope + m.name + m.action + m.kind + m.display_value, "globalcountsetnumber1");
  ASSERT_EQ(set.globals.size(), 1u);

  // Sets up one global that the script will set to the value it already has, and one that it will
  // remove.
  StoreNumber("count", 1);
  StoreNumber("old", 2.5);
  EventScriptPreviewResult same = Preview("set global.count = 1\nunset global.old");
  ASSERT_TRUE(same.succeeded);
  // Setting count from 1 to 1 is no change, so the unset of old is the single entry. That entry
  // carries the kind the global had, number, and an empty value.
  ASSERT_EQ(same.global_changes->size(), 1u);
  EXPECT_EQ((*same.global_changes)[0].action, "unset");
  EXPECT_EQ((*same.global_changes)[0].kind, "number");
  EXPECT_EQ((*same.global_changes)[0].display_value, "");
  // `globals` shows the state as the script would leave it: count remains and old is gone.
  ASSERT_EQ(same.globals.size(), 1u);
  EXPECT_EQ(same.globals[0].name, "count");
  // Nothing was written.
  auto stored = db::ListEventScriptGlobals(*store_);
  ASSERT_TRUE(stored.has_value());
  // Both count and old are still stored, although the preview reported old as unset.
  EXPECT_EQ(stored->size(), 2u);
}

TEST_F(PreviewTest, ARuntimeErrorKeepsTheOutputsBeforeIt) {
  EventScriptPreviewResult r = Preview("log(\"one\")\nlog(\"two\")\nset local.x = 1 / 0");
  EXPECT_FALSE(r.succeeded);
  ASSERT_TRUE(r.runtime_error.has_value());
  EXPECT_EQ(r.runtime_error->code, "runtime_error");
  EXPECT_EQ(r.runtime_error->line, 3);
  EXPECT_EQ(r.runtime_error->message, "division by zero");
  ASSERT_EQ(r.outputs.size(), 2u);
  EXPECT_EQ(r.outputs[0].line, 1);
  EXPECT_EQ(r.outputs[1].message, "two");
  // After a runtime error the outputs survive, but the changes and locals are left out.
  EXPECT_FALSE(r.global_changes.has_value());
  EXPECT_TRUE(r.locals.empty());
}

TEST_F(PreviewTest, BranchesLoopNotesTrimmedTokensAndRepeatability) {
  const std::string script =
      "if $chat_content == \"x\" then\n  log(\"x\")\nelse if $chat_content == \"hi\" then\n"
      "  log(\"hi\")\nend\nset local.o.a = 1\nset local.o.b = 2\nset local.o.c = 3\n"
      "for each local.v in local.o\n  set local.last = local.v\nend\nset local.pick = chance(50)";
  // The token's name has spaces around it. The else-if can match "hi" only if the name is trimmed
  // before the script looks it up.
  EventScriptPreviewResult r = Preview(script, {{"  $chat_content ", "hi"}});
  ASSERT_TRUE(r.succeeded) << PreviewResultJSON(r);
  // Each condition that was evaluated leaves an entry, the failed if as well as the else if that
  // was taken.
  ASSERT_EQ(r.branches.size(), 2u);
  EXPECT_EQ(r.branches[0].branch, "if");
  EXPECT_FALSE(r.branches[0].taken);
  EXPECT_EQ(r.branches[1].branch, "else if");
  EXPECT_TRUE(r.branches[1].taken);
  EXPECT_EQ(r.branches[1].line, 3);
  bool loop_note = false;
  for (const EventScriptPreviewOutput& o : r.outputs) {
    // The note stands on the loop's own line and counts one round for each of the members a, b and
    // c.
    if (o.kind == "preview" && o.message == "for each iterated 3 times" && o.line == 9) {
      loop_note = true;
    }
  }
  EXPECT_TRUE(loop_note) << PreviewResultJSON(r);
  // The script ends with chance(50), so equal JSON from two runs also requires that the preview's
  // random results repeat for the same input.
  EXPECT_EQ(PreviewResultJSON(Preview(script, {{"  $chat_content ", "hi"}})), PreviewResultJSON(r));
}

TEST_F(PreviewTest, NothingStoredChanges) {
  // A stored definition is needed so that there is a revision and an execution status that a
  // preview could wrongly touch.
  Create(Input("D", "player.chat", "log(\"x\")"));
  auto before = db::ListEventDefinitions(*store_);
  ASSERT_TRUE(before.has_value());
  // The script tries a global write, a file copy and a log. The preview succeeds although the same
  // copy_file call fails in a scheduled run further down.
  EventScriptPreviewResult r =
      Preview("set global.a = 1\ncopy_file(\"\", \"backups\")\nlog(\"done\")");
  ASSERT_TRUE(r.succeeded) << PreviewResultJSON(r);
  EXPECT_TRUE(db::ListEventScriptGlobals(*store_)->empty());
  auto after = db::ListEventDefinitions(*store_);
  ASSERT_EQ(after->size(), before->size());
  EXPECT_EQ((*after)[0].revision, (*before)[0].revision);
  EXPECT_EQ((*after)[0].last_execution_status, "never");
  auto conn = store_->Acquire();
  ASSERT_TRUE(conn.has_value());
  auto audited = conn->QueryInt("SELECT COUNT(*) FROM audit_events");
  ASSERT_TRUE(audited.has_value());
  // The count covers the whole table, so neither creating the definition nor previewing may leave
  // an audit row.
  EXPECT_EQ(*audited, 0);
}

TEST_F(PreviewTest, ValidateScriptFillsTheFormattedScriptForNS1Only) {
  // A script can be valid under a version that gets no formatted text, so `ok` and
  // formatted_script are checked separately.
  EventScriptValidationResult other = manager_->ValidateScript("player.chat", "log(\"x\")", "v9");
  EXPECT_TRUE(other.ok);
  EXPECT_FALSE(other.formatted_script.has_value());
  EventScriptValidationResult ns =
      manager_->ValidateScript(" player.chat ", "\r\nlog(\"x\")\r\n", "ns.V1");
  EXPECT_EQ(ns.formatted_script, "\nlog(\"x\")");
  EXPECT_FALSE(manager_->ValidateScript("player.chat", "  ", "NS.v1").formatted_script.has_value());
}

// ---- The scheduler's executor.

TEST_F(ServiceTest, AnalysisOfVersionsTokensAndCapabilities) {
  // An unsupported version yields this one diagnostic and no capabilities, even though rcon would
  // need one.
  ScriptAnalysis version = manager_->AnalyzeScheduledScript("rcon(\"save\")", " v2 ");
  EXPECT_FALSE(version.ok);
  ASSERT_EQ(version.diagnostics.size(), 1u);
  EXPECT_EQ(version.diagnostics[0],
            (EventScriptDiagnostic{"error", 1, 1, "unsupported script version",
                                   "unsupported_script_version"}));
  EXPECT_TRUE(version.capabilities.empty());
  // An empty version, the older name and a spaced lower-case form are all accepted and lead to the
  // same capabilities.
  for (const char* v : {"", "QOR5.v2", " ns.v1 "}) {
    ScriptAnalysis ok = manager_->AnalyzeScheduledScript("rcon(\"save\")", v);
    EXPECT_TRUE(ok.ok) << v;
    EXPECT_EQ(ok.capabilities,
              (std::vector<ScriptCapability>{{"server.command", "console.command"}}));
  }
  ScriptAnalysis mixed = manager_->AnalyzeScheduledScript("gs_stop()\nlog($player.name)", "NS.v1");
  EXPECT_FALSE(mixed.ok);
  EXPECT_EQ(mixed.capabilities, (std::vector<ScriptCapability>{{"server.stop", "server.stop"}}));
  ScriptExecutionResult refused =
      manager_->ExecuteScheduledScript(Context::Background(), "log($player.name)", "NS.v1");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "line 1: " + mixed.diagnostics[0].message);
  EXPECT_FALSE(manager_->ExecuteScheduledScript(Context::Background(), "log(1)", "v2").success);
}

TEST_F(ServiceTest, ScheduledRunsWriteGlobalsWithoutADefinitionAndSummarise) {
  // An empty script with an empty version is a successful run that did nothing.
  ScriptExecutionResult empty = manager_->ExecuteScheduledScript(Context::Background(), "", "");
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.message, "No outputs, wrapper calls, or shared-state changes.");

  ScriptExecutionResult r = manager_->ExecuteScheduledScript(
      Context::Background(), "set global.stamp = $current_time", "NS.v1");
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "1 shared-state change");
  auto globals = db::ListEventScriptGlobals(*store_);
  ASSERT_EQ(globals->size(), 1u);
  // A scheduled run belongs to no event definition, so the global it wrote names none.
  EXPECT_FALSE((*globals)[0].updated_by_event_definition_id.has_value());

  ScriptExecutionResult failed = manager_->ExecuteScheduledScript(
      Context::Background(), "set global.later = 1\nset local.x = 1 / 0", "NS.v1");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, "line 2: division by zero");
  EXPECT_EQ(db::ListEventScriptGlobals(*store_)->size(), 1u);
}

TEST_F(ServiceTest, AFailedEffectfulCallFailsAScheduledRunButNotADefinitionRun) {
  const std::string script = "copy_file(\"\", \"backups\")";
  ScriptExecutionResult r = manager_->ExecuteScheduledScript(Context::Background(), script, "");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "copy_file failed (invalid_argument)");

  // The same script run through a definition ends as "success": there the failed call doesn't
  // decide the outcome of the run.
  EventDefinitionView d = Create(Input("Copy", "player.chat", script));
  Candidate c;
  c.key = "player.chat";
  c.tokens = {{"$chat_content", "hi"}, {"$player.name", "Ann"}};
  manager_->DispatchCandidate(Context::Background(), c);
  EXPECT_EQ(Stored(d.definition.id).last_execution_status, "success");
}

TEST_F(ServiceTest, AScheduledWaitPausesTheCallersRun) {
  // The call blocks while the script waits, so it needs its own thread while this one moves the
  // clock. Without launch::async the library could defer it until get().
  auto run = std::async(std::launch::async, [&] {
    return manager_->ExecuteScheduledScript(
        Context::Background(), "set global.before = 1\nwait(1000)\nset global.after = 2", "NS.v1");
  });
  // The clock may move only once the script is asleep on it. Advancing earlier could miss the
  // sleeper and leave get() waiting.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // Flushed before the pause; the caller is still inside the run.
  EXPECT_EQ(db::ListEventScriptGlobals(*store_)->size(), 1u);
  // A zero timeout only polls, so this shows that the run has not returned yet.
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  // Matches wait(1000), which counts in milliseconds, so the script wakes and goes on to set
  // global.after.
  clock_->Advance(1s);
  ScriptExecutionResult r = run.get();
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(db::ListEventScriptGlobals(*store_)->size(), 2u);
  EXPECT_FALSE((*db::ListEventScriptGlobals(*store_))[0].updated_by_event_definition_id);
}

}  // namespace
}  // namespace vesk::eventing
