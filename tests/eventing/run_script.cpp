/*
 * Runs script text in memory and reports the result as short strings. RunScript and Evaluate take
 * the same path: they set up the builtins, parse, stop at diagnostics, build a global scope from
 * the options and pass a fresh state to RunParsed. The state points to the caller's view of that
 * scope, so all three live in the caller until the results are read. Changes to globals are read
 * from the scope's pending list. The remaining functions build inputs such as stored values,
 * tokens, function libraries and a catalogue.
 */
#include "run_script.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/time.h"
#include "script/parser.h"
#include "script/specs.h"

namespace vesk::eventing::testing {

using script::BuildRuntimeTokens;
using script::EventScriptDiagnostic;
using script::FlatTokenMap;
using script::FunctionScriptParse;
using script::InitScriptBuiltins;
using script::KindName;
using script::NewScriptExecLimits;
using script::ParseFunctionScript;
using script::ParseScript;
using script::RunScriptStatements;
using script::RuntimeTokenMap;
using script::ScriptExecState;
using script::ScriptFunctionLibrary;
using script::ScriptGlobals;
using script::ScriptOutput;
using script::ScriptParse;
using script::ScriptValue;

std::string DiagnosticLines(const std::vector<EventScriptDiagnostic>& diagnostics) {
  std::string out;
  for (const EventScriptDiagnostic& d : diagnostics) {
    if (!out.empty()) out += '\n';
    out += fmt::format("line {}: {}", d.line, d.message);
  }
  return out;
}

// The kind in front tells number:1 from string:1, which have the same text.
std::string Describe(const ScriptValue& value) {
  return fmt::format("{}:{}", KindName(value.kind()), value.String());
}

namespace {

// Runs parsed statements on a fresh `state` over the options' tokens and `globals`.
Status RunParsed(const ScriptParse& parse, const RunOptions& options, ScriptGlobals& globals,
                 ScriptExecState& state) {
  // Both token maps come from the same options, so the flat and the structured form agree. They
  // are fresh copies, so one RunOptions can serve many runs.
  state.tokens = std::make_shared<const FlatTokenMap>(options.tokens);
  state.runtime_tokens =
      std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(options.tokens));
  // The state keeps a plain pointer, so `globals` must outlive each use of the state, including
  // the caller's `after` hook.
  state.globals = &globals;
  state.limits = NewScriptExecLimits();
  // The hook comes after the defaults so that it can replace them, for example with tighter
  // limits.
  if (options.prepare) options.prepare(state);
  return RunScriptStatements(parse.statements, state);
}

db::EventScriptGlobalScope GlobalsOf(const RunOptions& options) {
  // A fixed time keeps runs repeatable. The LL suffixes make the product of seconds and
  // nanoseconds a 64-bit one.
  return db::EventScriptGlobalScope(options.stored, FromUnixNanos(1772352309LL * 1000000000LL),
                                    std::nullopt);
}

}  // namespace

ScriptRun RunScript(std::string_view script, const RunOptions& options) {
  InitScriptBuiltins();
  ScriptRun out;
  ScriptParse parse = ParseScript(script);
  // Nothing runs on a parse error, so neither `prepare` nor `after` is called.
  if (!parse.diagnostics.empty()) {
    out.parsed = false;
    out.error = DiagnosticLines(parse.diagnostics);
    return out;
  }
  db::EventScriptGlobalScope globals = GlobalsOf(options);
  StoredScriptGlobals view(globals);
  ScriptExecState state;
  Status run = RunParsed(parse, options, view, state);
  // A failed run doesn't return here: the outputs, locals and pending changes made before the
  // error are still reported.
  if (!run) out.error = run.error().message();
  if (options.after) options.after(state);

  for (const ScriptOutput& output : state.outputs) {
    out.outputs +=
        fmt::format("{}{}:{}", out.outputs.empty() ? "" : "|", output.kind, output.message);
  }
  // Going through a std::map sorts the locals by name, whatever order the state keeps them in.
  std::map<std::string, std::string> locals;
  for (const auto& [name, value] : state.locals.all()) locals[name] = Describe(value);
  for (const auto& [name, text] : locals) {
    out.locals += fmt::format("{}{}={}", out.locals.empty() ? "" : " ", name, text);
  }
  for (const auto& [name, change] : globals.pending()) {
    std::string text = "unset";
    // A pending entry without a value stands for an unset and keeps the text "unset".
    if (change) text = Describe(ScriptValueFromGlobal(*change));
    out.pending += fmt::format("{}{}={}", out.pending.empty() ? "" : " ", name, text);
  }
  return out;
}

std::string Evaluate(std::string_view expression, const RunOptions& options) {
  InitScriptBuiltins();
  // An expression can't run alone, so it becomes the right side of a set: "1 + 2" is read back
  // from local.value as number:3.
  ScriptParse parse = ParseScript(fmt::format("set local.value = {}\n", expression));
  if (!parse.diagnostics.empty()) return "parse: " + parse.diagnostics.front().message;
  db::EventScriptGlobalScope globals = GlobalsOf(options);
  StoredScriptGlobals view(globals);
  ScriptExecState state;
  Status run = RunParsed(parse, options, view, state);
  // Called before the error check, so the hook sees the state of failed runs too.
  if (options.after) options.after(state);
  if (!run) {
    constexpr std::string_view kLine = "line 1: ";
    std::string_view error = run.error().message();
    // The wrapper script has one line, so this prefix says nothing. An error without it is kept
    // whole.
    if (error.starts_with(kLine)) error.remove_prefix(kLine.size());
    return fmt::format("error: {}", error);
  }
  const ScriptValue* value = state.locals.Find("value");
  return value != nullptr ? Describe(*value) : "(no value)";
}

void ExpectEvaluations(std::span<const EvaluateCase> cases, const RunOptions& options) {
  for (const EvaluateCase& c : cases) EXPECT_EQ(Evaluate(c.call, options), c.want) << c.call;
}

db::EventScriptGlobalValue StoredString(std::string name, std::string value) {
  db::EventScriptGlobalValue v;
  v.name = std::move(name);
  v.kind = "string";
  v.string_value = std::move(value);
  return v;
}

db::EventScriptGlobalValue StoredNumber(std::string name, double value) {
  db::EventScriptGlobalValue v;
  v.name = std::move(name);
  v.kind = "number";
  v.number_value = value;
  return v;
}

db::EventScriptGlobalValue StoredBool(std::string name, bool value) {
  db::EventScriptGlobalValue v;
  v.name = std::move(name);
  v.kind = "boolean";
  v.bool_value = value;
  return v;
}

FlatTokenMap ObjectTokens(std::string_view name, const std::vector<std::string>& values) {
  FlatTokenMap tokens;
  for (size_t i = 0; i < values.size(); ++i) {
    // Padding to four digits makes name order equal position order: k0002 sorts before k0010. This
    // holds for up to 10000 values.
    tokens[fmt::format("{}.k{:04}", name, i)] = values[i];
  }
  return tokens;
}

std::shared_ptr<const ScriptFunctionLibrary> Library(
    std::initializer_list<std::string_view> scripts) {
  InitScriptBuiltins();
  auto library = std::make_shared<ScriptFunctionLibrary>();
  for (std::string_view script : scripts) {
    FunctionScriptParse parsed = ParseFunctionScript(script);
    // Reports which script failed to parse. EXPECT is used because the function returns a value.
    EXPECT_NE(parsed.function, nullptr) << script;
    library->Add(std::move(parsed.function));
  }
  return library;
}

TokenDefinition Token(std::string name, std::string kind) {
  TokenDefinition token;
  token.name = std::move(name);
  token.kind = std::move(kind);
  return token;
}

std::vector<CatalogItem> TestCatalog() {
  CatalogItem join;
  join.key = "player.join";
  join.tokens = {Token("$event_type"), Token("$player", "object")};
  CatalogItem chat;
  // This key has capitals and the $chat_content token below has spaces around it, unlike the plain
  // names in the other entry. Tidying them would take these spellings out of the tests that use
  // the catalogue.
  chat.key = "Player.Chat";
  chat.tokens = {Token("$event_type"), Token("$player", "object"), Token(" $chat_content ")};
  return {join, chat};
}

// For "$n" and 3 this gives $n.k0000 = "0" up to $n.k0002 = "2", with the numbers stored as text.
FlatTokenMap CountingTokens(std::string_view name, int count) {
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) values.push_back(std::to_string(i));
  return ObjectTokens(name, values);
}

}  // namespace vesk::eventing::testing
