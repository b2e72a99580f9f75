#include "run_script.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/time.h"
#include "script/script_parser.h"
#include "script/script_specs.h"

namespace vesk::eventing::testing {

std::string Describe(const ScriptValue& value) {
  return fmt::format("{}:{}", KindName(value.kind()), value.String());
}

ScriptRun RunScript(std::string_view script, const RunOptions& options) {
  InitScriptBuiltins();
  ScriptRun out;
  ScriptParse parse = ParseScript(script);
  if (!parse.diagnostics.empty()) {
    out.parsed = false;
    for (const auto& d : parse.diagnostics) {
      out.error += fmt::format("{}line {}: {}", out.error.empty() ? "" : "\n", d.line, d.message);
    }
    return out;
  }
  db::EventScriptGlobalScope globals(options.stored, FromUnixNanos(1772352309LL * 1000000000LL),
                                     std::nullopt);
  ScriptExecState state;
  state.tokens = std::make_shared<const FlatTokenMap>(options.tokens);
  state.runtime_tokens =
      std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(options.tokens));
  StoredScriptGlobals view(globals);
  state.globals = &view;
  state.limits = NewScriptExecLimits();
  if (options.prepare) options.prepare(state);
  Status run = RunScriptStatements(parse.statements, state);
  if (!run) out.error = run.error().message();

  for (const ScriptOutput& output : state.outputs) {
    out.outputs +=
        fmt::format("{}{}:{}", out.outputs.empty() ? "" : "|", output.kind, output.message);
  }
  std::map<std::string, std::string> locals;
  for (const auto& [name, value] : state.locals.all()) locals[name] = Describe(value);
  for (const auto& [name, text] : locals) {
    out.locals += fmt::format("{}{}={}", out.locals.empty() ? "" : " ", name, text);
  }
  for (const auto& [name, change] : globals.pending()) {
    std::string text = "unset";
    if (change) text = Describe(ScriptValueFromGlobal(*change));
    out.pending += fmt::format("{}{}={}", out.pending.empty() ? "" : " ", name, text);
  }
  return out;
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
    tokens[fmt::format("{}.k{:04}", name, i)] = values[i];
  }
  return tokens;
}

FlatTokenMap CountingTokens(std::string_view name, int count) {
  std::vector<std::string> values;
  for (int i = 0; i < count; ++i) values.push_back(std::to_string(i));
  return ObjectTokens(name, values);
}

}  // namespace vesk::eventing::testing
