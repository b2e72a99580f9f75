// gs_start, gs_stop, gs_restart, gs_status, gs_broadcast, gs_countdown and gs_countdown_cancel as
// scripts call them: the adapters' argument conversions, the backend's checks, previews and
// answers, the wrapper records, and the countdown's notices and action. The backend is a
// recording double over the real procedures; the countdown is the real one on a fake clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "eventing/countdown.h"
#include "eventing/run_script.h"
#include "eventing/script_backend_store.h"
#include "script/backend.h"
#include "script/backend_builtins.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"

namespace vesk::eventing {

using script::kRCONNotReadyMessage;
using script::ScriptBuiltinBackend;
using script::ScriptExecState;
using script::ScriptFailureResult;
using script::ScriptValue;
using script::ScriptWrapperInvocation;
using script::TruncateToInt64;

namespace {

using namespace std::chrono_literals;
using testing::Evaluate;
using testing::RunOptions;

ScriptValue ServerStr(std::string_view s) { return ScriptValue::FromString(s); }
ScriptValue ServerBool(bool b) { return ScriptValue::FromBool(b); }

// The store backend with nothing behind it but the countdown (no store), whose game, Discord
// and runtime are recorded instead of reached.
class ServerRecordingBackend : public StoreScriptBuiltinBackend {
 public:
  // With no argument the countdown is null, which is enough for the runtime and broadcast tests.
  // Tests that run a countdown pass in a manager, and reach it again through countdown().
  explicit ServerRecordingBackend(std::shared_ptr<CountdownManager> countdown = nullptr)
      : StoreScriptBuiltinBackend(nullptr, {.countdown = std::move(countdown)}) {}

  // Records before it looks at say_failure, so a refused message still shows in Calls(). The "
  // preview" suffix makes a preview that got this far stand out in the recorded list.
  ScriptValue SendGlobalMessage(const ContextPtr&, std::string_view message,
                                bool preview) override {
    Record("say " + std::string(message) + (preview ? " preview" : ""));
    if (say_failure) return *say_failure;
    return ScriptValue::FromObject(
        {{"ok", ServerBool(true)}, {"action", ServerStr("sendGlobalMessage")}});
  }

  // Hands back a copy taken under the lock, so a test can compare it while a countdown may still
  // be recording.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Polls until at least n calls are recorded, against the real steady clock, since the fake one
  // moves only when a test advances it. Returns false on timeout. Extra calls also satisfy it, so
  // callers compare the whole list afterwards.
  bool AwaitCalls(size_t n) {
    for (auto until = std::chrono::steady_clock::now() + vesk::testing::Scaled(10s);
         std::chrono::steady_clock::now() < until;) {
      if (Calls().size() >= n) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Empty means the delivery succeeds; a value is returned as the sender's answer. These settings
  // have no lock, so set them before starting a countdown that may read them.
  std::optional<ScriptValue> say_failure;
  std::optional<ScriptValue> discord_failure;
  bool discord = false;
  // The next three fields become the outcome of RunRuntimeOperation. Not attached answers
  // runtime_disabled, attached but not capable answers runtime_unavailable, and otherwise
  // runtime_status decides. A default Status counts as success.
  bool runtime_attached = false;
  bool runtime_capable = true;
  Status runtime_status;

 protected:
  // Records the operation whatever the outcome fields say, so a call on a detached runtime still
  // counts as having reached it.
  RuntimeOperationOutcome RunRuntimeOperation(const ContextPtr&, RuntimeOperation op) override {
    // Indexed by the enum's integer value, so the names must stay in the order of
    // RuntimeOperation.
    constexpr const char* kNames[] = {"start", "stop", "restart"};
    Record(std::string("runtime ") + kNames[static_cast<int>(op)]);
    return {runtime_attached, runtime_capable, runtime_status};
  }
  bool HasDiscord() const override { return discord; }
  // The title goes in brackets even when empty: a plain post reads "discord ops [] hi", an embed
  // "discord ops [Server Broadcast] hi".
  ScriptValue SendDiscordNotice(const ContextPtr&, std::string_view channel, std::string_view text,
                                std::string_view title) override {
    Record("discord " + std::string(channel) + " [" + std::string(title) + "] " +
           std::string(text));
    if (discord_failure) return *discord_failure;
    return ScriptValue::FromObject(
        {{"ok", ServerBool(true)}, {"action", ServerStr("discord_send")}});
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Captures the log lines while it lives.
class ServerLogCapture {
 public:
  ServerLogCapture() {
    // The sink holds a pointer to this object, so it must be removed before the members go. The
    // destructor body does that, as it runs ahead of the destruction of mu_ and text_. The sink is
    // set globally, so keep one capture alive at a time.
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  ~ServerLogCapture() { SetLogSinkForTesting(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

struct ServerCall {
  std::string value;     // Evaluate()'s "kind:text"
  std::string wrappers;  // "name status message" per record, joined by "|"
};

// Evaluates one expression as a script would. The prepare hook installs the backend, the preview
// flag and the runtime state before the run, and the after hook collects the wrapper records once
// it ends. A null backend is allowed, for calls that should finish without one.
ServerCall RunCall(std::string_view expression,
                   const std::shared_ptr<ScriptBuiltinBackend>& backend, bool preview = false,
                   std::string runtime_state = "running") {
  ServerCall out;
  RunOptions options;
  options.prepare = [&](ScriptExecState& state) {
    state.backend = backend;
    state.preview = preview;
    state.runtime_state_value = runtime_state;
  };
  options.after = [&](const ScriptExecState& state) {
    for (const ScriptWrapperInvocation& w : state.wrappers) {
      // An empty message still leaves the space after the status, hence expected texts such as
      // "gs_stop succeeded " with a trailing blank.
      out.wrappers += (out.wrappers.empty() ? "" : "|") + w.name + " " + w.status + " " + w.message;
    }
  };
  out.value = Evaluate(expression, options);
  return out;
}

// Start, stop and restart through each outcome of the runtime. The answer carries the trimmed
// reason while the record keeps it as typed: "  maint  " is answered as "maint" but recorded with
// its blanks. A missing runtime is answered without a preview field; a failed operation includes
// one.
TEST(ServerControlBuiltinsTest, ResultsAndRecords) {
  struct Case {
    std::string call;
    bool preview;
    bool attached;
    bool capable;
    Status status;
    std::string want;
    std::string wrappers;
  };
  // The flags after the call are preview, attached and capable. The first case previews with
  // nothing attached and still succeeds, so a preview does not depend on the runtime. gs_stop()
  // and gs_stop(null) answer alike, but the explicit null is recorded as reason="" and the omitted
  // argument as nothing.
  const Case cases[] = {
      {R"(gs_stop("  maint  "))",
       true,
       false,
       true,
       {},
       R"(object:{"action":"gs_stop","ok":true,"preview":true,"reason":"maint"})",
       R"(gs_stop succeeded reason="  maint  ")"},
      {"gs_stop()",
       false,
       true,
       true,
       {},
       R"(object:{"action":"gs_stop","ok":true,"preview":false})",
       "gs_stop succeeded "},
      {"gs_stop(null)",
       false,
       true,
       true,
       {},
       R"(object:{"action":"gs_stop","ok":true,"preview":false})",
       R"(gs_stop succeeded reason="")"},
      {"gs_stop()", false, true, true, Fail(Error("managed runtime is already stopped")),
       R"(object:{"action":"gs_stop","errorCode":"gs_stop_failed",)"
       R"("errorMessage":"managed runtime is already stopped","ok":false,"preview":false})",
       "gs_stop failed "},
      {R"(gs_restart(" soon "))", false, true, true, Fail(Error("boom")),
       R"(object:{"action":"gs_restart","errorCode":"gs_restart_failed","errorMessage":"boom",)"
       R"("ok":false,"preview":false,"reason":"soon"})",
       R"(gs_restart failed reason=" soon ")"},
      {R"(gs_restart("x"))",
       false,
       false,
       true,
       {},
       R"(object:{"action":"gs_restart","errorCode":"runtime_disabled",)"
       R"("errorMessage":"Server runtime is not configured.","ok":false})",
       R"(gs_restart failed reason="x")"},
      {"gs_start()",
       false,
       true,
       false,
       {},
       R"(object:{"action":"gs_start","errorCode":"runtime_unavailable",)"
       R"("errorMessage":"Runtime supervisor type assertion failed.","ok":false})",
       "gs_start failed gs_start"},
      {"gs_start()",
       false,
       true,
       true,
       {},
       R"(object:{"action":"gs_start","ok":true,"preview":false})",
       "gs_start succeeded gs_start"},
  };
  for (const Case& c : cases) {
    // A new double for each case, so recorded calls and outcome settings do not carry over.
    auto backend = std::make_shared<ServerRecordingBackend>();
    backend->runtime_attached = c.attached;
    backend->runtime_capable = c.capable;
    backend->runtime_status = c.status;
    ServerCall got = RunCall(c.call, backend, c.preview);
    EXPECT_EQ(got.value, c.want) << c.call;
    EXPECT_EQ(got.wrappers, c.wrappers) << c.call;
    // A preview reaches no runtime.
    EXPECT_EQ(backend->Calls().empty(), c.preview) << c.call;
  }
}

// gs_status reads the state captured for the run, not the backend. Stopping the runtime in between
// leaves both readings at "running", with the blanks around the captured text trimmed. The last
// check gets an answer with no backend at all.
TEST(ServerControlBuiltinsTest, StatusIsTheRunsCapturedState) {
  auto backend = std::make_shared<ServerRecordingBackend>();
  backend->runtime_attached = true;
  testing::ScriptRun run = testing::RunScript(
      "set local.before = gs_status()\ngs_stop()\nset local.after = gs_status()\n",
      RunOptions{.prepare = [&](ScriptExecState& state) {
        state.backend = backend;
        state.runtime_state_value = " running ";
      }});
  EXPECT_EQ(run.error, "");
  EXPECT_EQ(run.locals, "after=string:running before=string:running");
  EXPECT_EQ(RunCall("gs_status()", nullptr, false, "unknown").value, "string:unknown");
}

TEST(BroadcastBuiltinTest, AnswersByType) {
  struct Case {
    std::string call;
    bool preview;
    bool discord;
    std::string want;
    std::vector<std::string> calls;
    // Left empty, the record is not compared for that case.
    std::string wrapper = "";
  };
  // The order of checks matters here. A blank message is refused even in a preview, but a preview
  // answers before the type is checked, so "weird" passes there. Types are trimmed, case-sensitive
  // and default to say when blank. For discord, the missing channel is reported before the missing
  // Discord configuration. "all" leaves out its discord entry when either is absent, instead of
  // failing.
  const Case cases[] = {
      {R"(gs_broadcast("   "))",
       false,
       false,
       R"(object:{"action":"gs_broadcast","errorCode":"invalid_argument",)"
       R"("errorMessage":"A message is required.","ok":false})",
       {}},
      {R"(gs_broadcast("   ", "log"))",
       true,
       false,
       R"(object:{"action":"gs_broadcast","errorCode":"invalid_argument",)"
       R"("errorMessage":"A message is required.","ok":false})",
       {}},
      {R"(gs_broadcast(" hi ", "weird", " ops "))",
       true,
       false,
       R"(object:{"action":"gs_broadcast","broadcastType":"weird","channel":"ops",)"
       R"("message":"hi","ok":true,"preview":true})",
       {}},
      {R"(gs_broadcast("hi", "Say"))",
       false,
       false,
       R"(object:{"action":"gs_broadcast","errorCode":"invalid_argument","errorMessage":)"
       R"("Unknown broadcast type: \"Say\". Valid types: say, discord, discord_embed, log, all.",)"
       R"("ok":false})",
       {}},
      {R"(gs_broadcast("hi", "  "))",
       false,
       false,
       R"(object:{"action":"gs_broadcast","broadcastType":"say","message":"hi","ok":true,)"
       R"("preview":false})",
       {"say hi"},
       R"(gs_broadcast succeeded type="" message="hi")"},
      {R"(gs_broadcast("hi", " log "))",
       false,
       false,
       R"(object:{"action":"gs_broadcast","broadcastType":"log","message":"hi","ok":true,)"
       R"("preview":false})",
       {}},
      {R"(gs_broadcast("hi", "all", "ops"))",
       false,
       false,
       R"(object:{"action":"gs_broadcast","messages":[{"broadcastType":"say","message":"hi",)"
       R"("ok":true},{"broadcastType":"log","message":"hi","ok":true}],"ok":true,)"
       R"("preview":false})",
       {"say hi"}},
      {R"(gs_broadcast("hi", "all"))",
       false,
       true,
       R"(object:{"action":"gs_broadcast","messages":[{"broadcastType":"say","message":"hi",)"
       R"("ok":true},{"broadcastType":"log","message":"hi","ok":true}],"ok":true,)"
       R"("preview":false})",
       {"say hi"}},
      {R"(gs_broadcast("hi", "all", "ops"))",
       false,
       true,
       R"(object:{"action":"gs_broadcast","messages":[{"broadcastType":"say","message":"hi",)"
       R"("ok":true},{"broadcastType":"discord","channel":"ops","message":"hi","ok":true},)"
       R"({"broadcastType":"log","message":"hi","ok":true}],"ok":true,"preview":false})",
       {"say hi", "discord ops [] hi"},
       R"(gs_broadcast succeeded type="all" channel="ops" message="hi")"},
      {R"(gs_broadcast("hi", "discord"))",
       false,
       false,
       R"(object:{"action":"gs_broadcast","errorCode":"invalid_argument",)"
       R"("errorMessage":"A channel key is required for discord broadcast type.","ok":false})",
       {}},
      {R"(gs_broadcast("hi", "discord_embed", "ops"))",
       false,
       false,
       R"(object:{"action":"gs_broadcast","errorCode":"discord_disabled",)"
       R"("errorMessage":"Discord is not configured.","ok":false})",
       {}},
      {R"(gs_broadcast("hi", "discord_embed", "ops"))",
       false,
       true,
       R"(object:{"action":"discord_send","ok":true})",
       {"discord ops [Server Broadcast] hi"}},
  };
  for (const Case& c : cases) {
    auto backend = std::make_shared<ServerRecordingBackend>();
    backend->discord = c.discord;
    // Installed before the call so that the log line of a "log" or "all" broadcast is caught, and
    // removed at the end of the iteration.
    ServerLogCapture log;
    ServerCall got = RunCall(c.call, backend, c.preview);
    EXPECT_EQ(got.value, c.want) << c.call;
    EXPECT_EQ(backend->Calls(), c.calls) << c.call;
    if (!c.wrapper.empty()) {
      EXPECT_EQ(got.wrappers, c.wrapper) << c.call;
    }
    // The quoted "log" appears in an expected answer only where a log delivery succeeded. The
    // refusal of "Say" lists log among the valid types but without quotes, so it does not match.
    const bool logged = log.Text().find("eventing: broadcast: \"hi\"") != std::string::npos;
    EXPECT_EQ(logged, !c.preview && c.want.find("\"log\"") != std::string::npos) << c.call;
  }
}

// A single delivery copies the sender's error code and message into the answer, but under the
// action gs_broadcast and with the type and text added.
TEST(BroadcastBuiltinTest, FailedDeliveriesAnswerTheirCodes) {
  auto backend = std::make_shared<ServerRecordingBackend>();
  backend->say_failure =
      ScriptFailureResult("sendGlobalMessage", "rcon_unavailable", kRCONNotReadyMessage);
  EXPECT_EQ(RunCall(R"(gs_broadcast("hi"))", backend).value,
            R"(object:{"action":"gs_broadcast","broadcastType":"say",)"
            R"("errorCode":"rcon_unavailable","errorMessage":"The managed Palworld RCON channel )"
            R"(is not ready yet.","message":"hi","ok":false,"preview":false})");

  // "all": each entry its own outcome; the first failure's code on top.
  backend->discord = true;
  // The say failure set above still applies, so two of the three deliveries fail. The later ones
  // are tried all the same, and the log entry reports ok while the answer as a whole does not.
  backend->discord_failure = ScriptFailureResult("discord_send", "discord_send_failed", "no");
  EXPECT_EQ(RunCall(R"(gs_broadcast("hi", "all", "ops"))", backend).value,
            R"(object:{"action":"gs_broadcast","errorCode":"rcon_unavailable","errorMessage":)"
            R"("The managed Palworld RCON channel is not ready yet.","messages":[)"
            R"({"broadcastType":"say","errorCode":"rcon_unavailable","errorMessage":"The )"
            R"(managed Palworld RCON channel is not ready yet.","message":"hi","ok":false},)"
            R"({"broadcastType":"discord","channel":"ops","errorCode":"discord_send_failed",)"
            R"("errorMessage":"no","message":"hi","ok":false},)"
            R"({"broadcastType":"log","message":"hi","ok":true}],"ok":false,"preview":false})");
}

TEST(BroadcastBuiltinTest, TheRecordCutsTheMessageOnACharacterBoundary) {
  // 99 ASCII bytes and a two-byte character across byte 100.
  const std::string message = std::string(99, 'a') + "\xC3\xA9" + "tail";
  auto backend = std::make_shared<ServerRecordingBackend>();
  ServerCall got = RunCall("gs_broadcast(\"" + message + "\", \"log\")", backend);
  // The message is 99 + 2 + 4 = 105 bytes. A cut at 100 would keep the first half of the two-byte
  // character, so the record steps back to 99 bytes before adding the dots.
  EXPECT_EQ(got.wrappers,
            "gs_broadcast succeeded type=\"log\" message=\"" + std::string(99, 'a') + "...\"");
}

// Two kinds of refusal: seconds that do not convert to a number stop the run with a script error,
// while a bad duration or action comes back as an answer the script can inspect.
TEST(CountdownBuiltinTest, ArgumentsAndRefusals) {
  struct Case {
    std::string call;
    bool preview;
    std::string want;
    std::string wrapper = "";
  };
  // Neither refusal carries a preview field, so the same text serves the preview and the real
  // cases.
  const std::string positive =
      R"(object:{"action":"gs_countdown","errorCode":"invalid_argument",)"
      R"("errorMessage":"Countdown duration must be positive.","ok":false})";
  const std::string bad_action =
      R"(object:{"action":"gs_countdown","errorCode":"invalid_argument",)"
      R"("errorMessage":"Countdown action must be 'stop' or 'restart'.","ok":false})";
  // "1e400" is too large for a double and fails as a number, while "Inf" and "NaN" convert and are
  // then refused as not positive. 9.7 is answered as 9 but recorded as 10: the answer truncates
  // and the record rounds. The hexadecimal " 0x1p3 " is 1 times 2 to the 3rd, so 8. The interval
  // "x" raises no error in the preview. Unlike the broadcast type, the action is not trimmed.
  const Case cases[] = {
      {R"(gs_countdown("abc", "stop"))", true, "error: gs_countdown: seconds must be a number"},
      {R"(gs_countdown("1e400", "stop"))", false, "error: gs_countdown: seconds must be a number"},
      {R"(gs_countdown(0, "stop"))", true, positive},
      {R"(gs_countdown("Inf", "stop"))", false, positive},
      {R"(gs_countdown("-infinity", "stop"))", false, positive},
      {R"(gs_countdown("NaN", "restart"))", false, positive},
      {R"(gs_countdown(10, "Stop"))", false, bad_action},
      {R"(gs_countdown(10, " stop"))", true, bad_action},
      {R"(gs_countdown(9.7, "restart"))", false,
       R"(object:{"action":"gs_countdown","actionName":"restart","ok":true,"preview":false,)"
       R"("seconds":9})",
       R"(gs_countdown succeeded seconds=10 action="restart")"},
      {R"(gs_countdown(" 0x1p3 ", "stop", " why ", "x", "all", "ops"))", true,
       R"(object:{"action":"gs_countdown","actionName":"stop","broadcastType":"all",)"
       R"("channel":"ops","ok":true,"preview":true,"reason":" why ","seconds":8})",
       R"(gs_countdown succeeded seconds=8 action="stop" reason="why")"},
  };
  for (const Case& c : cases) {
    auto backend = std::make_shared<ServerRecordingBackend>(std::make_shared<CountdownManager>());
    ServerCall got = RunCall(c.call, backend, c.preview);
    EXPECT_EQ(got.value, c.want) << c.call;
    if (!c.wrapper.empty()) {
      EXPECT_EQ(got.wrappers, c.wrapper) << c.call;
    }
    // The 9.7 second case starts a real countdown on the manager's default clock. Shutting down
    // here keeps it from running on into later cases.
    backend->countdown()->Shutdown();
  }
  // Not a number stops the run before the backend is looked for.
  EXPECT_EQ(RunCall(R"(gs_countdown("abc", "stop"))", nullptr).value,
            "error: gs_countdown: seconds must be a number");
  EXPECT_EQ(TruncateToInt64(9.7), 9);
  EXPECT_EQ(TruncateToInt64(-9.7), -9);
  // 2 to the 63rd is one past the largest int64 and gives the smallest one, so an oversized
  // duration does not turn into a huge positive count. The negative bound below fits exactly and
  // gives the same value.
  EXPECT_EQ(TruncateToInt64(9223372036854775808.0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TruncateToInt64(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
}

class CountdownNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager shares clock_ with the test, so time passes for the countdown when the test
    // calls Advance. The runtime is attached, so an action at zero reaches the recorded operation.
    backend_ = std::make_shared<ServerRecordingBackend>(
        std::make_shared<CountdownManager>(CountdownOptions{.clock = clock_}));
    backend_->runtime_attached = true;
  }
  // Stops the manager while the backend and the clock still exist, also when an assertion ended
  // the test early.
  void TearDown() override { backend_->countdown()->Shutdown(); }

  std::shared_ptr<vesk::testing::FakeClock> clock_ = std::make_shared<vesk::testing::FakeClock>();
  std::shared_ptr<ServerRecordingBackend> backend_;
};

// Each notice goes to the game first and then to the chosen type. "all" includes say, yet the game
// gets the text once per notice. The reason is trimmed in the notices, though the answer returns
// it as given.
TEST_F(CountdownNoticesTest, MilestonesGoToTheGameAndTheTypeThenTheActionAtZero) {
  ServerLogCapture log;
  backend_->discord = true;
  ASSERT_EQ(RunCall(R"(gs_countdown(3, "restart", " patch ", 2, "all", "ops"))", backend_).value,
            R"(object:{"action":"gs_countdown","actionName":"restart","ok":true,)"
            R"("preview":false,"reason":" patch ","seconds":3})");
  // A second countdown is refused while one runs. The calls checked below show that the first one
  // carries on with its own action and reason.
  EXPECT_EQ(RunCall(R"(gs_countdown(5, "stop"))", backend_).value,
            R"(object:{"action":"gs_countdown","errorCode":"countdown_active","errorMessage":)"
            R"("A countdown is already active. Call gs_countdown_cancel() first.","ok":false})");
  // One second at a time, so the countdown passes through 2 seconds left instead of jumping from 3
  // to zero.
  for (int i = 0; i < 3; ++i) clock_->Advance(1s);
  // Two notices with two destinations each, plus the restart, make five calls.
  ASSERT_TRUE(backend_->AwaitCalls(5));
  EXPECT_EQ(backend_->Calls(),
            (std::vector<std::string>{
                "say The server will restart in 2 seconds. Reason: patch",
                "discord ops [] The server will restart in 2 seconds. Reason: patch",
                "say The server will restart now. Reason: patch",
                "discord ops [] The server will restart now. Reason: patch",
                "runtime restart",
            }));
  EXPECT_NE(log.Text().find("eventing: broadcast: \"The server will restart now. Reason: patch\""),
            std::string::npos);
  // Nothing waits between the recorded restart and this check, so the countdown must already count
  // as over when its action runs.
  EXPECT_FALSE(backend_->countdown()->IsActive());
}

// Starts the countdown on the manager directly, without the builtin. A failed game notice must not
// hold back the action: both the say and the stop are awaited, and both failures are logged.
TEST_F(CountdownNoticesTest, AFailedActionAndFailedNoticesAreLogged) {
  ServerLogCapture log;
  backend_->runtime_status = Fail(Error("managed runtime is already stopped"));
  backend_->say_failure = ScriptFailureResult("sendGlobalMessage", "rcon_unavailable", "down");
  ASSERT_TRUE(backend_->countdown()->Start(Context::Background(),
                                           {.seconds = 1, .action = "stop", .interval = 0}));
  clock_->Advance(1s);
  ASSERT_TRUE(backend_->AwaitCalls(2));
  // The failure line is logged after the runtime operation returns, so it can come later than the
  // recorded call that AwaitCalls saw. Hence a second wait, on the log text itself.
  for (auto until = std::chrono::steady_clock::now() + vesk::testing::Scaled(10s);
       log.Text().find("countdown stop failed") == std::string::npos &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_NE(log.Text().find("eventing: countdown game notice failed: down (rcon_unavailable)"),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("eventing: countdown stop failed: managed runtime is already stopped"),
            std::string::npos)
      << log.Text();
}

// A cancel sends its notice only once a countdown was really cancelled. The fake clock does not
// move in this test, so each countdown stays active until its cancel.
TEST_F(CountdownNoticesTest, CancelFirstThenItsNotice) {
  backend_->discord = true;
  const std::string none =
      R"(object:{"action":"gs_countdown_cancel","errorCode":"countdown_cancel_failed",)"
      R"("errorMessage":"no active countdown","ok":false})";
  EXPECT_EQ(RunCall("gs_countdown_cancel()", backend_).value, none);
  // No countdown: no notice anywhere.
  EXPECT_EQ(RunCall(R"(gs_countdown_cancel("Later.", "discord", "ops"))", backend_).value, none);
  EXPECT_TRUE(backend_->Calls().empty());
  // A preview succeeds with no countdown active, since it only echoes the trimmed arguments. It
  // records nothing either, as the full list at the end shows.
  EXPECT_EQ(RunCall(R"(gs_countdown_cancel(" Later. ", " discord ", "ops"))", backend_, true).value,
            R"(object:{"action":"gs_countdown_cancel","broadcastType":"discord","channel":"ops",)"
            R"("message":"Later.","ok":true,"preview":true})");

  // The check inside is EXPECT_TRUE because gtest's ASSERT macros need a function returning void,
  // and this lambda returns the call's result.
  const ServerCall say_cancel = [&] {
    EXPECT_TRUE(
        backend_->countdown()->Start(Context::Background(), {.seconds = 60, .action = "stop"}));
    return RunCall(R"(gs_countdown_cancel("Postponed.", "say", "ops"))", backend_);
  }();
  // The game gets the notice in any case, so the type "say" adds no second delivery, and the
  // answer leaves out both the type and the channel.
  EXPECT_EQ(say_cancel.value,
            R"(object:{"action":"gs_countdown_cancel","message":"Postponed.","ok":true,)"
            R"("preview":false})");
  EXPECT_EQ(say_cancel.wrappers, R"(gs_countdown_cancel succeeded message="Postponed.")");
  EXPECT_FALSE(backend_->countdown()->IsActive());

  ASSERT_TRUE(
      backend_->countdown()->Start(Context::Background(), {.seconds = 60, .action = "restart"}));
  // With an empty message the game gets the default cancellation text and Discord gets nothing,
  // despite the type and channel. The record then falls back to the builtin's name.
  EXPECT_EQ(RunCall(R"(gs_countdown_cancel("", "discord_embed", "ops"))", backend_).wrappers,
            "gs_countdown_cancel succeeded gs_countdown_cancel");
  // Starting again also shows that the previous cancel freed the manager; an active countdown
  // would make this fail.
  ASSERT_TRUE(
      backend_->countdown()->Start(Context::Background(), {.seconds = 60, .action = "restart"}));
  RunCall(R"(gs_countdown_cancel("Off.", "discord_embed", "ops"))", backend_);
  // Covers the whole test, so it also shows that the refused cancels and the preview sent nothing.
  EXPECT_EQ(backend_->Calls(), (std::vector<std::string>{
                                   "say Postponed.",
                                   "say The server countdown was cancelled.",
                                   "say Off.",
                                   "discord ops [Countdown Cancelled] Off.",
                               }));
}

// One second is singular, zero reads "now", and a blank reason is dropped instead of leaving an
// empty "Reason:".
TEST(CountdownNoticeTextTest, Wording) {
  EXPECT_EQ(CountdownNoticeText("restart", 60, ""), "The server will restart in 60 seconds.");
  EXPECT_EQ(CountdownNoticeText("stop", 1, "  "), "The server will stop in 1 second.");
  EXPECT_EQ(CountdownNoticeText("stop", 0, " Update "), "The server will stop now. Reason: Update");
}

// The base class on its own answers each call with a failure a script can read. The arguments are
// valid, so the refusals come from the missing manager and runtime and not from argument checks.
TEST(ServerBuiltinsBaseTest, ABackendWithNothingBehindIt) {
  auto base = std::make_shared<ScriptBuiltinBackend>();
  EXPECT_EQ(RunCall(R"(gs_countdown(5, "stop"))", base).value,
            R"(object:{"action":"gs_countdown","errorCode":"countdown_unavailable",)"
            R"("errorMessage":"Countdown manager is not available.","ok":false})");
  EXPECT_EQ(RunCall("gs_countdown_cancel()", base).value,
            R"(object:{"action":"gs_countdown_cancel","errorCode":"countdown_unavailable",)"
            R"("errorMessage":"Countdown manager is not available.","ok":false})");
  EXPECT_EQ(RunCall("gs_start()", base).value,
            R"(object:{"action":"gs_start","errorCode":"runtime_disabled",)"
            R"("errorMessage":"Server runtime is not configured.","ok":false})");
}

}  // namespace
}  // namespace vesk::eventing
