// rcon, @@, the roster built-ins and the in-game messages as scripts call them: the dispatch
// steps (arguments, budget, preview note, runtime state), the records and the results; the
// backend behind them is a recording double.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "script/backend.h"
#include "script/backend_builtins.h"
#include "script/parser.h"
#include "script/runtime.h"
#include "script/specs.h"

namespace vesk::eventing {

using script::DispatchServerCommand;
using script::InitScriptBuiltins;
using script::kRCONNotReadyMessage;
using script::kRCONRequestMessage;
using script::NewScriptExecLimits;
using script::ParseScript;
using script::RunScriptStatements;
using script::ScriptBuiltinBackend;
using script::ScriptExecState;
using script::ScriptFailureResult;
using script::ScriptOutput;
using script::ScriptParse;
using script::ScriptValue;
using script::ScriptWrapperInvocation;

namespace {

// Answers commands with "pong" (or `failure` when set) and records what it was asked.
class RecordingBackend : public ScriptBuiltinBackend {
 public:
  // Notes the command, its timeout and the preview mark before an answer is chosen, so a call that
  // goes on to fail is in calls as well. The preview is tested before failure: a set failure has
  // no effect on a previewed command.
  ScriptValue RunServerCommand(const ContextPtr& ctx, std::string_view command, Duration timeout,
                               bool preview) override {
    // The count is in nanoseconds, so a five second timeout on "Save" is noted as "Save
    // 5000000000".
    calls.push_back(std::string(command) + " " + std::to_string(timeout.count()) +
                    (preview ? " preview" : ""));
    // A preview goes to the base class, so tests see its canned reply instead of "pong".
    if (preview) return ScriptBuiltinBackend::RunServerCommand(ctx, command, timeout, preview);
    if (failure) return *failure;
    return ScriptValue::FromObject({{"ok", ScriptValue::FromBool(true)},
                                    {"action", ScriptValue::FromString("rcon")},
                                    {"response", ScriptValue::FromString("pong")}});
  }
  // The base class is asked for a preview whatever the caller passed, so a broadcast of a real run
  // gets the preview's answer too. The entry in calls still carries the caller's own flag. A blank
  // message is refused by the base class, not here.
  ScriptValue SendGlobalMessage(const ContextPtr& ctx, std::string_view message,
                                bool preview) override {
    calls.push_back("broadcast " + std::string(message) + (preview ? " preview" : ""));
    return ScriptBuiltinBackend::SendGlobalMessage(ctx, message, true);
  }
  std::vector<std::string> calls;
  // Returned exactly as set, which lets a test hand back an odd result such as {"ok": false} with
  // no code and no message.
  std::optional<ScriptValue> failure;
};

// What a run left behind, copied out of ScriptExecState so that tests can look at it after the
// state is gone.
struct RunResult {
  std::string error;
  std::vector<std::string> outputs;
  std::vector<ScriptWrapperInvocation> wrappers;
  // Counts the commands charged to the budget, the refused one past the limit included: 26
  // attempts give 26, though the backend saw 25.
  int64_t commands = 0;
  std::string r;  // the text form of local.r
};

// The initializer of backend runs for each RunSetup, so two setups never share a recorder and
// calls starts empty. The member has the base type so that a test can set it to null; tests that
// need the records cast it back.
struct RunSetup {
  std::shared_ptr<ScriptBuiltinBackend> backend = std::make_shared<RecordingBackend>();
  std::string runtime_state = "running";
  bool preview = false;
};

// Parses and runs one script with a fresh state and fresh limits, so neither the budget nor the
// locals carry over between calls. Outputs, records and counts are copied out after a failed run
// too, since they lie in the state and not in the returned status.
RunResult RunWith(std::string_view script, const RunSetup& setup) {
  InitScriptBuiltins();
  ScriptParse parse = ParseScript(script);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function has
  // to return a RunResult.
  EXPECT_TRUE(parse.diagnostics.empty()) << script;
  ScriptExecState state;
  state.backend = setup.backend;
  state.runtime_state_value = setup.runtime_state;
  state.preview = setup.preview;
  state.limits = NewScriptExecLimits();
  RunResult out;
  Status st = RunScriptStatements(parse.statements, state);
  if (!st) out.error = st.error().message();
  for (const ScriptOutput& o : state.outputs) out.outputs.push_back(o.kind + ":" + o.message);
  out.wrappers = state.wrappers;
  out.commands = state.limits.rcon_calls;
  // Find gives null for a name that was never set, which leaves r empty. Tests of raised errors
  // use this to show that the assignment did not happen.
  if (const ScriptValue* r = state.locals.Find("r")) out.r = r->String();
  return out;
}

// Gives the full text of a refusal, so a case compares action, code and message together and also
// fails when a result has fields too many.
std::string Refusal(std::string_view action, std::string_view code, std::string_view message) {
  return ScriptFailureResult(action, code, message).String();
}

TEST(ServerCommandBuiltinsTest, RefusedArgumentsUseNoBudgetAndAreRecordedAsFailed) {
  struct Case {
    std::string call;
    std::string want;  // the result's text
  };
  // A bare number is read as seconds, so 31 is over the limit, while a text needs a unit: "3" is
  // refused although the number 30 is accepted elsewhere. "0s" has a valid form and fails for its
  // value. Inside the raw literals \n is still a backslash and an n; the line break is made by the
  // script's own string escape.
  const Case cases[] = {
      {R"(rcon(""))", Refusal("rcon", "invalid_argument", "a server command is required")},
      {R"(rcon("   "))", Refusal("rcon", "invalid_argument", "a server command is required")},
      {R"(rcon("Save\nnow"))",
       Refusal("rcon", "invalid_argument",
               "server commands cannot contain line breaks or null characters")},
      {R"(rcon("Save", 31))", Refusal("rcon", "invalid_argument", "timeout must not exceed 30s")},
      {R"(rcon("Save", 0))",
       Refusal("rcon", "invalid_argument", "timeout must be greater than zero")},
      {R"(rcon("Save", -1))",
       Refusal("rcon", "invalid_argument", "timeout must be greater than zero")},
      {R"(rcon("Save", "0s"))",
       Refusal("rcon", "invalid_argument", "timeout must be greater than zero")},
      {R"(rcon("Save", "3"))", Refusal("rcon", "invalid_argument",
                                       R"(invalid timeout "3"; use values like 500ms, 1s, or 3s)")},
  };
  for (const Case& c : cases) {
    RunSetup setup;
    // The cast is valid because a default RunSetup holds a RecordingBackend. It shares the object
    // with the setup, so the calls made during the run show up here.
    auto backend = std::static_pointer_cast<RecordingBackend>(setup.backend);
    RunResult run = RunWith("set local.r = " + c.call, setup);
    EXPECT_EQ(run.error, "") << c.call;
    EXPECT_EQ(run.r, c.want) << c.call;
    // Zero shows that the arguments are checked before the budget is charged. A command refused
    // for the server's state is charged, as RuntimeStateGate shows.
    EXPECT_EQ(run.commands, 0) << c.call;
    // Recorded as failed, as every answer of the call is.
    ASSERT_EQ(run.wrappers.size(), 1u) << c.call;
    EXPECT_EQ(run.wrappers[0].status, "failed") << c.call;
    EXPECT_EQ(run.wrappers[0].error_code, "invalid_argument") << c.call;
    EXPECT_TRUE(backend->calls.empty()) << c.call;
  }
}

TEST(ServerCommandBuiltinsTest, TimeoutsReachTheBackend) {
  struct Case {
    std::string args;
    std::string call;  // what the backend was asked
  };
  // Without a timeout, with null or with blank text the default of 5s applies. Fractions are kept:
  // 0.5 becomes 500000000 nanoseconds. The limit itself is allowed, so 30 passes where 31 is
  // refused, and " Save " reaches the backend trimmed.
  const Case cases[] = {
      {R"("Save")", "Save 5000000000"},         {R"("Save", 30)", "Save 30000000000"},
      {R"("Save", "30s")", "Save 30000000000"}, {R"("Save", 0.5)", "Save 500000000"},
      {R"("Save", "500ms")", "Save 500000000"}, {R"("Save", null)", "Save 5000000000"},
      {R"(" Save ", "  ")", "Save 5000000000"},
  };
  for (const Case& c : cases) {
    RunSetup setup;
    auto backend = std::static_pointer_cast<RecordingBackend>(setup.backend);
    RunResult run = RunWith("set local.r = rcon(" + c.args + ")", setup);
    EXPECT_EQ(run.error, "") << c.args;
    // Has to be fatal, since calls[0] is read next.
    ASSERT_EQ(backend->calls.size(), 1u) << c.args;
    EXPECT_EQ(backend->calls[0], c.call);
    EXPECT_EQ(run.commands, 1);
    ASSERT_EQ(run.wrappers.size(), 1u);
    EXPECT_EQ(run.wrappers[0].name, "rcon");
    EXPECT_EQ(run.wrappers[0].status, "succeeded");
  }
}

TEST(ServerCommandBuiltinsTest, TwentySixthCommandOfARunIsRefused) {
  const std::string budget = Refusal(
      "rcon", "rate_limited", "script exceeded the 25 server command limit for a single run");
  // The first 25 results go to local.x and the last one to local.r, so run.r shows the answer to
  // the 26th command alone.
  std::string loop;
  for (int i = 0; i < 25; ++i) loop += "set local.x = rcon(\"Info\")\n";
  loop += "set local.r = rcon(\"Info\")";
  // A preview sends nothing but spends the budget in the same way.
  for (bool preview : {false, true}) {
    RunSetup setup;
    setup.preview = preview;
    auto backend = std::static_pointer_cast<RecordingBackend>(setup.backend);
    RunResult run = RunWith(loop, setup);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.r, budget) << preview;
    EXPECT_EQ(backend->calls.size(), 25u);
    ASSERT_EQ(run.wrappers.size(), 26u);
    EXPECT_EQ(run.wrappers.back().error_code, "rate_limited");
    // The refused command has been counted as well, one more than the 25 the backend was asked.
    EXPECT_EQ(run.commands, 26);
  }
  // Commands refused for a stopped server count towards the 25.
  RunSetup stopped;
  // With the server stopped, commands 1 to 25 are refused for its state and the 26th for the
  // budget. The budget is therefore charged and checked before the runtime state.
  stopped.runtime_state = "stopped";
  RunResult run = RunWith(loop, stopped);
  EXPECT_EQ(run.r, budget);
  EXPECT_TRUE(std::static_pointer_cast<RecordingBackend>(stopped.backend)->calls.empty());
}

TEST(ServerCommandBuiltinsTest, RuntimeStateGate) {
  const std::string refused =
      Refusal("rcon", "server_not_running",
              "The managed server is not running, so the command was not sent.");
  struct Case {
    std::string state;
    bool sent;
  };
  // Case and surrounding blanks do not matter, as " RUNNING " and "External" show. A server on its
  // way down or restarting still takes commands, one that is starting does not, and an empty or
  // unknown state counts as not running.
  const Case cases[] = {{"running", true},   {" RUNNING ", true},  {"External", true},
                        {"stopping", true},  {"restarting", true}, {"stopped", false},
                        {"starting", false}, {"crashed", false},   {"error", false},
                        {"unknown", false},  {"", false}};
  for (const Case& c : cases) {
    RunSetup setup;
    setup.runtime_state = c.state;
    RunResult run = RunWith(R"(set local.r = rcon("Info"))", setup);
    // Compares two booleans, so it fails both when a refusal is missing and when one comes where
    // the command should have been sent.
    EXPECT_EQ(run.r == refused, !c.sent) << c.state;
    ASSERT_EQ(run.wrappers.size(), 1u) << c.state;
    EXPECT_EQ(run.wrappers[0].status, c.sent ? "succeeded" : "failed") << c.state;
    // One in both outcomes: the refusal for the state comes after the budget is charged.
    EXPECT_EQ(run.commands, 1) << c.state;
  }
  // A preview of a stopped server passes with the canned reply and the note.
  RunSetup preview;
  // The state gate does not apply to a preview. @@ yields the bare response text where rcon yields
  // an object, and both the reply and the note name the trimmed command.
  preview.runtime_state = "stopped";
  preview.preview = true;
  RunResult run = RunWith(R"(set local.r = @@(" ShowPlayers "))", preview);
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.r, "[preview rcon response for ShowPlayers]");
  EXPECT_EQ(run.outputs, (std::vector<std::string>{
                             "log:@@ would send the server command \"ShowPlayers\"; preview "
                             "does not dispatch RCON"}));
  ASSERT_EQ(run.wrappers.size(), 1u);
  EXPECT_EQ(run.wrappers[0].name, "@@");
}

// Where rcon hands a failure to the script as a value, @@ stops the run. The error is built from
// the line, the name, the result's message and, if there is one, its code in parentheses.
TEST(ServerCommandBuiltinsTest, CaptureRaisesScriptErrors) {
  struct Case {
    std::string runtime_state;
    std::optional<ScriptValue> failure;
    std::string call;
    std::string error;
  };
  // The stopped server and the blank command are refused before the backend is asked, so these
  // cases set no failure. The last case has a failed result without message or code, which gives
  // the general text and no parentheses.
  const Case cases[] = {
      {"running", ScriptFailureResult("rcon", "rcon_unavailable", kRCONNotReadyMessage),
       R"(@@("Info"))",
       "line 1: @@: The managed Palworld RCON channel is not ready yet. (rcon_unavailable)"},
      {"stopped", std::nullopt, R"(@@("Info"))",
       "line 1: @@: The managed server is not running, so the command was not sent. "
       "(server_not_running)"},
      {"running", std::nullopt, R"(@@(""))",
       "line 1: @@: a server command is required (invalid_argument)"},
      {"running", ScriptValue::FromObject({{"ok", ScriptValue::FromBool(false)}}), R"(@@("Info"))",
       "line 1: @@: the server command could not be completed"},
  };
  for (const Case& c : cases) {
    RunSetup setup;
    setup.runtime_state = c.runtime_state;
    std::static_pointer_cast<RecordingBackend>(setup.backend)->failure = c.failure;
    RunResult run = RunWith("set local.r = " + c.call + "\nset local.after = 1", setup);
    EXPECT_EQ(run.error, c.error) << c.call;
    EXPECT_EQ(run.r, "") << c.call;
  }
  // The dispatch step's refusals name "@@"; a result of the backend names "rcon".
  RunSetup stopped;
  // From here DispatchServerCommand is called directly, because its result object is what @@ turns
  // into an error and a script would not get to see it. The setup only supplies the backend; the
  // state is filled by hand.
  stopped.runtime_state = "stopped";
  ScriptExecState state;
  state.backend = stopped.backend;
  state.runtime_state_value = "stopped";
  const ScriptValue arg = ScriptValue::FromString("Info");
  // The argument list is a pointer and a length of one, so arg has to outlive the call.
  Result<ScriptValue> refusal = DispatchServerCommand(&state, "@@", {&arg, 1});
  // A refusal is an ordinary value here: the Result holds a result object whose fields tell of the
  // failure, not an error.
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->Find("action")->String(), "@@");
  state.runtime_state_value = "running";
  auto backend = std::static_pointer_cast<RecordingBackend>(stopped.backend);
  backend->failure = ScriptFailureResult("rcon", "rcon_request_failed", kRCONRequestMessage);
  Result<ScriptValue> failed = DispatchServerCommand(&state, "@@", {&arg, 1});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Find("action")->String(), "rcon");
  // The refusal is recorded too.
  ASSERT_EQ(state.wrappers.size(), 2u);
  EXPECT_EQ(state.wrappers[0].error_code, "server_not_running");
  EXPECT_EQ(state.wrappers[1].name, "@@");
  // The record names the call as the script wrote it, "@@", even where the result itself says
  // "rcon".
  EXPECT_EQ(state.wrappers[1].error_code, "rcon_request_failed");
}

// A missing backend is found before anything is charged or recorded, and the built-ins tried here
// share one message. As elsewhere, @@ raises it and the others return it.
TEST(BackendBuiltinsTest, WithoutABackend) {
  RunSetup setup;
  setup.backend = nullptr;
  for (std::string_view call :
       {R"(rcon("Info"))", R"(sendGlobalMessage("hi"))", R"(sendPrivateSystemMessage("a", "b"))",
        R"(resolvePlayerIdentity("a"))", "getLivePlayerRoster()"}) {
    RunResult run = RunWith("set local.r = " + std::string(call), setup);
    // The text before the parenthesis, such as "rcon" from rcon("Info"), is the action the refusal
    // must name.
    const std::string name(call.substr(0, call.find('(')));
    EXPECT_EQ(run.r,
              Refusal(name, "backend_unavailable", "The event wrapper backend is unavailable."))
        << call;
    EXPECT_TRUE(run.wrappers.empty());
    EXPECT_EQ(run.commands, 0);
  }
  EXPECT_EQ(RunWith(R"(set local.r = @@("Info"))", setup).error,
            "line 1: @@: The event wrapper backend is unavailable. (backend_unavailable)");
}

TEST(BackendBuiltinsTest, InGameMessages) {
  const std::string not_implemented =
      "Private system messaging requires a dedicated server-to-UE4SS command transport that is "
      "not available in this build.";
  struct Case {
    std::string call;
    bool preview;
    std::string want;
  };
  // When both arguments are blank, the missing player is reported first. The unimplemented answer
  // repeats the trimmed target and message and the preview flag, so " Alice " comes back as
  // "Alice". A blank broadcast is refused in a preview too.
  const Case cases[] = {
      {R"(sendPrivateSystemMessage("  ", ""))", false,
       Refusal("sendPrivateSystemMessage", "invalid_argument", "A player identifier is required.")},
      {R"(sendPrivateSystemMessage(" Alice ", "  "))", false,
       Refusal("sendPrivateSystemMessage", "invalid_argument", "A message is required.")},
      {R"(sendPrivateSystemMessage(" Alice ", " hi "))", false,
       ScriptValue::FromObject({{"ok", ScriptValue::FromBool(false)},
                                {"action", ScriptValue::FromString("sendPrivateSystemMessage")},
                                {"errorCode", ScriptValue::FromString("not_implemented")},
                                {"errorMessage", ScriptValue::FromString(not_implemented)},
                                {"target", ScriptValue::FromString("Alice")},
                                {"message", ScriptValue::FromString("hi")},
                                {"preview", ScriptValue::FromBool(false)}})
           .String()},
      {R"(sendPrivateSystemMessage("Alice", "hi"))", true,
       ScriptValue::FromObject({{"ok", ScriptValue::FromBool(false)},
                                {"action", ScriptValue::FromString("sendPrivateSystemMessage")},
                                {"errorCode", ScriptValue::FromString("not_implemented")},
                                {"errorMessage", ScriptValue::FromString(not_implemented)},
                                {"target", ScriptValue::FromString("Alice")},
                                {"message", ScriptValue::FromString("hi")},
                                {"preview", ScriptValue::FromBool(true)}})
           .String()},
      {R"(sendGlobalMessage("   "))", true,
       Refusal("sendGlobalMessage", "invalid_argument", "A message is required.")},
  };
  for (const Case& c : cases) {
    RunSetup setup;
    setup.preview = c.preview;
    RunResult run = RunWith("set local.r = " + c.call, setup);
    EXPECT_EQ(run.r, c.want) << c.call;
    // Every call that reached the backend is recorded, refusals included.
    ASSERT_EQ(run.wrappers.size(), 1u) << c.call;
    EXPECT_EQ(run.wrappers[0].status, "failed");
  }
  // A broadcast spends no command budget, and the record keeps the trimmed text.
  RunSetup setup;
  RunResult run = RunWith(R"(set local.r = sendGlobalMessage("  hello  "))", setup);
  // Only server commands are charged to rcon_calls; a broadcast reaches the backend by another
  // method.
  EXPECT_EQ(run.commands, 0);
  ASSERT_EQ(run.wrappers.size(), 1u);
  EXPECT_EQ(run.wrappers[0].message, "hello");
  EXPECT_EQ(run.wrappers[0].status, "succeeded");
}

// The context of a run's backend call ends at the run's deadline (what is left of it on the
// budget's clock), at the run's own context and at the shutdown, also once the call is made,
// and with the call.
TEST(RunCallContextTest, EndsAtTheDeadlineTheRunsContextAndTheShutdown) {
  // A hand-driven clock. The limits below hold a reference to it, so changing now moves the run's
  // time without waiting.
  script::SteadyTime now{std::chrono::hours(1)};
  ScriptExecState state;
  state.limits = NewScriptExecLimits([&now] { return now; });
  // Of the 30s a run may take, 29 are now used, which leaves one second for the call.
  now += std::chrono::seconds(29);
  ContextPtr kept;
  {
    // The object stands for one backend call: its destructor ends the context, which is why the
    // block's end matters to the check after it.
    script::RunCallContext call(&state);
    kept = call.get();
    std::optional<Context::SteadyTime> deadline = kept->Deadline();
    ASSERT_TRUE(deadline.has_value());
    // The deadline is given on the context's own clock, not on the hand-driven one, so the
    // remaining second is measured there. Real time passes between the two reads, hence a range
    // and not an exact value.
    const auto left = *deadline - kept->clock().SteadyNow();
    EXPECT_GT(left, std::chrono::milliseconds(500));
    EXPECT_LE(left, std::chrono::seconds(1));
    EXPECT_FALSE(kept->Done());
  }
  EXPECT_TRUE(kept->Done()) << "ended with the call";

  // Now 31 seconds are used, so the next context has ended from the start.
  now += std::chrono::seconds(2);  // past the deadline
  EXPECT_TRUE(script::RunCallContext(&state).get()->Done());

  // Back to 11 seconds used. With 19 left, the deadline cannot be what ends the contexts below.
  now -= std::chrono::seconds(20);
  auto [shutdown, end_runs] = Context::WithCancel(Context::Background());
  auto [run_ctx, cancel_run] = Context::WithCancel(Context::Background());
  state.shutdown = shutdown;
  state.ctx = run_ctx;
  {
    script::RunCallContext call(&state);
    EXPECT_FALSE(call.get()->Done());
    end_runs();  // a call in flight hears the shutdown
    EXPECT_TRUE(call.get()->Done());
  }
  EXPECT_TRUE(script::RunCallContext(&state).get()->Done()) << "after the shutdown";
  // Taking the ended shutdown context away leaves the run's own context as the one thing that can
  // end the next call.
  state.shutdown = nullptr;
  {
    script::RunCallContext call(&state);
    EXPECT_FALSE(call.get()->Done());
    cancel_run();
    EXPECT_TRUE(call.get()->Done());
  }
}

// A call that takes the run past its deadline ends the run there, with the time limit's error
// at its line; the call itself is recorded.
TEST(RunCallContextTest, ACallPastTheDeadlineEndsTheRunAtItsLine) {
  // Stands in for a slow call by moving the clock 31 seconds during the broadcast, then answers
  // like the recorder. The answer is a success, so the run's error comes from the time limit and
  // not from the call.
  class SlowBackend : public RecordingBackend {
   public:
    explicit SlowBackend(script::SteadyTime* now) : now_(now) {}
    ScriptValue SendGlobalMessage(const ContextPtr& ctx, std::string_view message,
                                  bool preview) override {
      *now_ += std::chrono::seconds(31);
      return RecordingBackend::SendGlobalMessage(ctx, message, preview);
    }

   private:
    // Not owned. It points at the test's local clock, which is declared before the state that
    // holds this backend and so is destroyed after it.
    script::SteadyTime* now_;
  };
  InitScriptBuiltins();
  script::SteadyTime now{std::chrono::hours(1)};
  ScriptParse parse =
      ParseScript("set local.a = 1\nset local.r = sendGlobalMessage(\"hi\")\nset local.b = 2\n");
  ASSERT_TRUE(parse.diagnostics.empty());
  ScriptExecState state;
  state.backend = std::make_shared<SlowBackend>(&now);
  state.runtime_state_value = "running";
  state.limits = NewScriptExecLimits([&now] { return now; });
  Status ran = RunScriptStatements(parse.statements, state);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "line 2: script exceeded the 30s execution time limit");
  EXPECT_EQ(state.locals.Find("b"), nullptr);
  // The record survives in the state although the run itself failed.
  ASSERT_EQ(state.wrappers.size(), 1u);
  EXPECT_EQ(state.wrappers[0].name, "sendGlobalMessage");
}

}  // namespace
}  // namespace vesk::eventing
