// A guard over every built-in and every operator: each one, given the texts that cost the most
// to walk or write (a megabyte of one repeated character, of "{" and of '"', and an object whose
// text form passes the text limit) thousands of times in one statement, ends within a second of
// a short time limit (by its own processor time, however busy the machine), or is refused or
// done before it, and the process stays within 100 MB of where it was. The rows come from the
// built-in table and the operators: one without a row here fails, so a new built-in cannot come
// without being held to the run's budget.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/script_globals.h"
#include "eventing/preview_globals.h"
#include "eventing/stored_globals.h"
#include "script/ast.h"
#include "script/backend.h"
#include "script/parser.h"
#include "script/preview.h"
#include "script/runtime.h"
#include "script/specs.h"
#include "script/thread.h"
#include "support/script_lines.h"
#include "support/server_process.h"
#include "support/thread_cpu_time.h"
#include "support/time_scale.h"

namespace vesk::eventing {
// Named for the file: the test program compiles as one unit.
namespace work_guard {

using namespace std::chrono_literals;
using script::ScriptValue;
using vesk::testing::kSanitizerBuild;
using vesk::testing::Scaled;
using vesk::testing::ScriptLines;
using vesk::testing::ThousandMembers;
using vesk::testing::ThreadCpuTime;

constexpr auto kLimit = 100ms;
// Calls of each row per input in the statement: uncharged work of a fraction of a millisecond
// per call would overrun the limit by more than a second.
constexpr int kRepeats = 3000;
constexpr long kMostGrowthKiB = 100 * 1000;

// How each built-in and operator is called, `X` standing for the input; "" for one that takes
// no text (the reason beside it).
const std::map<std::string, std::string_view>& Rows() {
  static const auto* rows = new std::map<std::string, std::string_view>{
      // Text.
      {"trim", "trim(X)"},
      {"lower", "lower(X)"},
      {"upper", "upper(X)"},
      {"starts_with", "starts_with(X, X)"},
      {"contains", "contains(X, X)"},
      {"empty", "empty(X)"},
      {"format", "format(X, 1, 2, 3, 4, 5, 6, 7, 8)"},
      {"get", "get(X, X)"},
      {"count", "count(X)"},
      {"ends_with", "ends_with(X, X)"},
      {"trim_start", "trim_start(X)"},
      {"trim_end", "trim_end(X)"},
      {"replace", "replace(X, X, \"\")"},
      {"replace_all", "replace_all(X, X, \"\")"},
      {"substring", "substring(X, 1)"},
      {"length", "length(X)"},
      {"concat", "concat(X, \"\")"},
      {"left", "left(X, 1000000)"},
      {"right", "right(X, 1000000)"},
      {"pad_left", "pad_left(X, 1048576)"},
      {"pad_right", "pad_right(X, 1048576)"},
      {"index_of", "index_of(X, X)"},
      {"last_index_of", "last_index_of(X, X)"},
      {"contains_any", "contains_any(X, X, X, X)"},
      {"equals_ignore_case", "equals_ignore_case(X, X)"},
      {"matches", "matches(X, \"a\")"},
      {"pluralize", "pluralize(2, X, X)"},
      // Logic, conversion, math and time: numbers read from texts.
      {"exists", "exists(X)"},
      {"coalesce", "coalesce(X, X)"},
      {"to_string", "to_string(X)"},
      {"to_number", "to_number(X)"},
      {"to_bool", "to_bool(X)"},
      {"abs", "abs(X)"},
      {"min", "min(X, X)"},
      {"max", "max(X, X)"},
      {"round", "round(X)"},
      {"floor", "floor(X)"},
      {"ceil", "ceil(X)"},
      {"clamp", "clamp(X, X, X)"},
      {"chance", "chance(X)"},
      {"is_between", "is_between(X, X, X)"},
      {"duration_seconds", "duration_seconds(X)"},
      {"elapsed_seconds", "elapsed_seconds(X)"},
      {"wait", "wait(X)"},
      // Actions and look-ups, in a preview over a backend with nothing behind it: each still
      // reads its arguments and leaves its record.
      {"resolvePlayerIdentity", "resolvePlayerIdentity(X)"},
      {"getLivePlayerRoster", ""},  // no argument
      {"sendGlobalMessage", "sendGlobalMessage(X)"},
      {"sendPrivateSystemMessage", "sendPrivateSystemMessage(X, X)"},
      {"discord_send", "discord_send(X, X)"},
      {"discord_embed", "discord_embed(X, X, X)"},
      {"discord_status", "discord_status(X, X)"},
      {"copy_file", "copy_file(X, X)"},
      {"copy_dir", "copy_dir(X, X)"},
      {"player", "player(X)"},
      {"player_exists", "player_exists(X)"},
      {"player_online", "player_online(X)"},
      {"player_banned", "player_banned(X)"},
      {"discord_embed_send", "discord_embed_send(X, X)"},
      {"discord_reply", "discord_reply(X, X, X)"},
      {"discord_edit", "discord_edit(X, X, X)"},
      {"discord_delete", "discord_delete(X, X)"},
      {"discord_react", "discord_react(X, X, X)"},
      {"discord_pin", "discord_pin(X, X)"},
      {"discord_unpin", "discord_unpin(X, X)"},
      {"discord_thread_start", "discord_thread_start(X, X, X)"},
      {"discord_mention_user", "discord_mention_user(X)"},
      {"discord_mention_role", "discord_mention_role(X)"},
      {"discord_mention_everyone", ""},  // no argument
      {"discord_mention_here", ""},      // no argument
      {"discord_user_has_role", "discord_user_has_role(X, X)"},
      {"discord_user_in_guild", "discord_user_in_guild(X)"},
      {"discord_channel_exists", "discord_channel_exists(X)"},
      {"discord_role_exists", "discord_role_exists(X)"},
      {"gs_start", ""},   // no argument
      {"gs_status", ""},  // no argument
      {"gs_stop", "gs_stop(X)"},
      {"gs_restart", "gs_restart(X)"},
      {"gs_broadcast", "gs_broadcast(X, X, X)"},
      {"gs_countdown", "gs_countdown(X, X, X)"},
      {"gs_countdown_cancel", "gs_countdown_cancel(X, X, X)"},
      {"rcon", "rcon(X)"},
      {"@@", "@@(X)"},
      // Operators, by their text.
      {"operator or", "X or X"},
      {"operator and", "X and X"},
      {"operator ==", "X == X"},
      {"operator !=", "X != X"},
      {"operator <", "X < X"},
      {"operator <=", "X <= X"},
      {"operator >", "X > X"},
      {"operator >=", "X >= X"},
      {"operator +", "X + X"},
      {"operator -", "X - X"},
      {"operator *", "X * X"},
      {"operator /", "X / X"},
      {"operator %", "X % X"},
      {"unary not", "not X"},
      {"unary -", "-X"},
  };
  return *rows;
}

// What must have a row: every built-in of the table and every operator.
std::vector<std::string> Subjects() {
  std::vector<std::string> out;
  for (const script::EventScriptFunctionSpec& spec : script::EventScriptFunctionCatalog()) {
    out.push_back(spec.def.name);
  }
  for (int i = 0;; ++i) {
    std::string_view text = script::OpText(static_cast<script::BinaryOp>(i));
    if (text.empty()) break;
    out.push_back(fmt::format("operator {}", text));
  }
  for (script::UnaryOp op : {script::UnaryOp::kNot, script::UnaryOp::kNegate}) {
    out.push_back(fmt::format("unary {}", script::OpText(op)));
  }
  return out;
}

// Every subject has a row of `rows`, and every row is a subject (`what` names them).
template <typename Rows>
void ExpectARowEach(const std::vector<std::string>& subjects, const Rows& rows,
                    std::string_view what) {
  const std::set<std::string> all(subjects.begin(), subjects.end());
  for (const std::string& subject : all) {
    EXPECT_TRUE(rows.contains(subject)) << subject << " has no row in this test";
  }
  for (const auto& row : rows) {
    EXPECT_TRUE(all.contains(row.first)) << row.first << " is not " << what;
  }
}

TEST(ScriptWorkGuardTest, EveryBuiltInAndOperatorHasARow) {
  ExpectARowEach(Subjects(), Rows(), "a built-in or an operator");
}

// The inputs, made once, outside any run (they are not counted in a run's memory).
const std::map<std::string, ScriptValue>& Inputs() {
  static const auto* inputs = new std::map<std::string, ScriptValue>{
      {"s", ScriptValue::FromString(std::string(1048576, ' '))},
      {"b", ScriptValue::FromString(std::string(1048576, '{'))},
      {"d", ScriptValue::FromString(std::string(1048576, '"'))},
      {"o", ScriptValue::FromObject({{"a", ScriptValue::FromString(std::string(600000, '"'))}})},
  };
  return *inputs;
}

// The statement: the call with each input of `names` in turn, kRepeats times over, each call's
// value dropped at once (the run holds nothing of it, so it meets the time limit first).
std::string Statement(std::string_view call, const std::vector<std::string>& names) {
  std::string out = "set local.x = coalesce(";
  bool first = true;
  for (int i = 0; i < kRepeats; ++i) {
    for (const std::string& name : names) {
      std::string one(call);
      for (size_t at = one.find('X'); at != std::string::npos; at = one.find('X', at)) {
        one.replace(at, 1, "local." + name);
        at += name.size() + 6;
      }
      out += fmt::format("{}exists({})", first ? "" : ", ", one);
      first = false;
    }
  }
  return out + ")\n";
}

long OwnStatus(const std::string& field) { return vesk::testing::ProcStatus(::getpid(), field); }

// Forgets the process's peak size, so that VmHWM tells the peak from here on.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

struct GuardRun {
  std::string error;
  // The processor time the run used beyond its limit: how long it went on past the limit by
  // its own work, whatever a busy machine made it wait.
  std::chrono::nanoseconds over{};
  long growth_kib = 0;  // the peak size above the size before the run
};

// Runs the statement as a preview over a backend with nothing behind it, with a short limit.
GuardRun RunGuarded(const script::ScriptParse& parse) {
  script::ScriptExecState state;
  state.preview = true;
  state.backend = std::make_shared<script::ScriptBuiltinBackend>();
  for (const auto& [name, value] : Inputs()) state.locals.Set(name, value);
  state.limits = script::NewScriptExecLimits();
  script::EventScriptPreviewResult result;
  const bool measured = !kSanitizerBuild && ResetPeak();
  const long before_kib = OwnStatus("VmRSS");
  const std::chrono::nanoseconds cpu_start = ThreadCpuTime();
  state.limits.deadline = std::chrono::steady_clock::now() + Scaled(kLimit);
  Status run = script::RunScriptStatementsPreview(parse.statements, state, result);
  GuardRun out;
  out.over = ThreadCpuTime() - cpu_start - Scaled(kLimit);
  if (measured) out.growth_kib = OwnStatus("VmHWM") - before_kib;
  if (!run) out.error = run.error().message();
  return out;
}

class ScriptWorkGuardTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ScriptWorkGuardTest, EndsWithinASecondOfTheLimitAndWithinBoundedMemory) {
  script::InitScriptBuiltins();
  auto row = Rows().find(GetParam());
  ASSERT_NE(row, Rows().end());
  if (row->second.empty()) return;  // takes no text
  // The texts in turn in one statement, then the object in another (many built-ins refuse an
  // object at once, which would end the texts' run before it began).
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"s", "b", "d"}, std::vector<std::string>{"o"}}) {
    const std::string script = Statement(row->second, names);
    script::ScriptParse parse = script::ParseScript(script);
    ASSERT_TRUE(parse.diagnostics.empty()) << script.substr(0, 200);
    GuardRun run = RunGuarded(parse);
    const std::string subject = fmt::format("{} over {}", row->second, fmt::join(names, ", "));
    // Ended by the time or the memory limit, or done or refused before (the input is not what
    // it takes, or another bound of the run is met): within a second of the limit either way,
    // so that no work goes on uncharged.
    EXPECT_LT(run.over, Scaled(1s)) << subject << ": " << run.error;
    EXPECT_LT(run.growth_kib, kMostGrowthKiB) << subject;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ScriptWorkGuardTest, ::testing::ValuesIn(Subjects()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Test names take letters, digits and "_" only.
                           std::string name;
                           for (char c : info.param) {
                             if (std::isalnum(static_cast<unsigned char>(c))) {
                               name += c;
                             } else {
                               name += fmt::format("_{:02x}", static_cast<unsigned>(c));
                             }
                           }
                           return name;
                         });

// ---- What a run keeps.
//
// Each kind of thing a run keeps beyond its values (script::ScriptKeeping) has a row: a script
// of some hundreds of kilobytes that makes as many of it as it can. Each row runs as a preview
// (its record filled as the preview operation fills it) and as a scheduled run; each must end
// within a second of its limit by its own processor time, within 150 MB of where it started,
// with a preview's answer of at most 16 MiB, and with what it kept charged to its budget. A new
// kind without a row fails the table.

// Long enough for every row to finish on a loaded machine (the rows make what they stand for
// in well under a second of processor time); a row that ends by it ends within a second of it.
constexpr auto kKeepingLimit = 5s;
constexpr long kMostKeepingGrowthKiB = 150 * 1000;
constexpr size_t kMostAnswerBytes = size_t{16} << 20;

// `call` 1,000 times in one statement.
std::string ThousandCalls(std::string_view call) {
  std::string out = "set local.r = coalesce(";
  for (int i = 0; i < 1000; ++i) out += fmt::format("{}exists({})", i == 0 ? "" : ", ", call);
  return out + ")\n";
}

const std::map<std::string, std::string>& KeepingRows() {
  static const auto* rows = new std::map<std::string, std::string>{
      // Lines of 100 kB, 1,000 times: the output limit. Each "<" takes six bytes in an answer.
      {"output", "set local.t = pad_left(\"\", 100000, \"<\")\n" + ThousandMembers() +
                     "for each local.i in local.l\nlog(local.t)\nend\n"},
      // 1,000 times one `if` of 5,000 `else if`: five million decisions.
      {"branch",
       ThousandMembers() + "for each local.i in local.l\nif local.i == -1 then\n" +
           ScriptLines(5000, [](int) { return std::string("else if local.i == -1 then\n"); }) +
           "end\nend\n"},
      // 1,000 times 1,000 calls that fail (nothing is behind the backend), each with a record.
      {"action record", "set local.t = pad_left(\"\", 2000, \"x\")\n" + ThousandMembers() +
                            "for each local.i in local.l\n" +
                            ThousandCalls("discord_send(\"general\", local.t)") + "end\n"},
      // 20,000 locals sharing one object whose text form is a megabyte.
      {"local display",
       "set local.o.a = pad_left(\"\", 1000000, \"x\")\n" +
           ScriptLines(20000, [](int i) { return fmt::format("set local.v{} = local.o\n", i); })},
      // 15,000 globals of 1,100 bytes each (with what holds each pending global, as the
      // allocator counts it, about 40 MB of the run's 64 MiB).
      {"global display",
       "set local.t = pad_left(\"\", 1100, \"x\")\n" +
           ScriptLines(15000, [](int i) { return fmt::format("set global.g{} = local.t\n", i); })},
      // The words of the chat text (ChatText), split at the first that is read.
      {"chat word", "log($2)\nlog($1+)\n"},
  };
  return *rows;
}

// The chat text every row runs with: 4,000,000 words, the body of a request at its size limit.
std::shared_ptr<const script::FlatTokenMap> ChatText() {
  static const auto* tokens = [] {
    std::string text;
    text.reserve(8000000);
    for (int i = 0; i < 4000000; ++i) text += i == 0 ? "a" : " a";
    return new std::shared_ptr<const script::FlatTokenMap>(
        std::make_shared<const script::FlatTokenMap>(
            script::FlatTokenMap{{"$chat_content", std::move(text)}}));
  }();
  return *tokens;
}

std::vector<std::string> Keepings() {
  std::vector<std::string> out;
  for (size_t i = 0; i < script::kScriptKeepingKinds; ++i) {
    out.emplace_back(script::ScriptKeepingName(static_cast<script::ScriptKeeping>(i)));
  }
  return out;
}

TEST(ScriptKeepingGuardTest, EveryKeptThingHasARow) {
  ExpectARowEach(Keepings(), KeepingRows(), "a kind of thing a run keeps");
}

struct KeepingRun {
  std::string error;
  std::chrono::nanoseconds over{};
  long growth_kib = 0;
  size_t answer_bytes = 0;
  std::array<size_t, script::kScriptKeepingKinds> kept{};
};

// Runs the statements as a preview (the record filled afterwards as the preview operation does)
// or as a scheduled run, over globals held in memory and a backend with nothing behind it.
KeepingRun RunKeeping(const script::ScriptParse& parse, bool preview) {
  db::EventScriptGlobalScope scope = db::NewPreviewEventScriptGlobalScope(nullptr, Now());
  StoredScriptGlobals globals(scope);
  script::ScriptExecState state;
  state.preview = preview;
  state.globals = &globals;
  state.backend = std::make_shared<script::ScriptBuiltinBackend>();
  state.limits = script::NewScriptExecLimits();
  state.tokens = ChatText();
  script::EventScriptPreviewResult result;
  const bool measured = !kSanitizerBuild && ResetPeak();
  const long before_kib = OwnStatus("VmRSS");
  const std::chrono::nanoseconds cpu_start = ThreadCpuTime();
  state.limits.deadline = std::chrono::steady_clock::now() + Scaled(kKeepingLimit);
  Status run;
  if (preview) {
    run = script::RunScriptStatementsPreview(parse.statements, state, result);
    FinishPreviewResult(result, run, scope, state);
  } else {
    run = script::RunScriptStatements(parse.statements, state);
  }
  KeepingRun out;
  out.over = ThreadCpuTime() - cpu_start - Scaled(kKeepingLimit);
  if (measured) out.growth_kib = OwnStatus("VmHWM") - before_kib;
  if (preview) {
    out.answer_bytes = script::PreviewResultJSON(result).size();
    if (result.runtime_error) out.error = result.runtime_error->message;
  } else if (!run) {
    out.error = run.error().message();
  }
  out.kept = state.limits.memory.kept;
  return out;
}

class ScriptKeepingGuardTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ScriptKeepingGuardTest, EndsWithinASecondOfTheLimitWithTheAnswerAndMemoryBounded) {
  script::InitScriptBuiltins();
  auto row = KeepingRows().find(GetParam());
  ASSERT_NE(row, KeepingRows().end());
  script::ScriptParse parse = script::ParseScript(row->second);
  ASSERT_TRUE(parse.diagnostics.empty()) << parse.diagnostics.front().message;
  size_t kept = 0;
  for (bool preview : {true, false}) {
    SCOPED_TRACE(preview ? "a preview" : "a scheduled run");
    // On a stack of a run's size: a preview's statements run there too.
    KeepingRun run;
    ASSERT_TRUE(script::RunOnScriptStack([&] { run = RunKeeping(parse, preview); }));
    EXPECT_LT(run.over, Scaled(1s)) << run.error;
    EXPECT_LT(run.growth_kib, kMostKeepingGrowthKiB) << run.error;
    EXPECT_LE(run.answer_bytes, kMostAnswerBytes) << run.error;
    for (size_t i = 0; i < script::kScriptKeepingKinds; ++i) {
      if (Keepings()[i] == GetParam()) kept += run.kept[i];
    }
  }
  // The row made what it stands for, and the run counted it.
  EXPECT_GT(kept, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ScriptKeepingGuardTest, ::testing::ValuesIn(Keepings()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace work_guard
}  // namespace vesk::eventing
