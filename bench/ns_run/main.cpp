// ns_run: the script language's developer tool.
//
//   ns_run --check FILE   parses FILE and prints each diagnostic as "line N: message" on
//                         stdout, in order; exits 0 when there is none, 2 when there are any.
//   ns_run [--tokens FILE] [--repeat N] [--function FILE]... FILE
//                         checks FILE as --check does (diagnostics: exit 2, nothing runs),
//                         then runs it N times (default 1), each run with fresh locals, a
//                         fresh in-memory global scope, no backend and a fresh budget, over the
//                         "$" tokens of the tokens file (lines "name=text", split at the first
//                         "=", folded once). The last run's outputs go to stdout as
//                         "kind<TAB>message" lines, also when it failed; a run error goes to
//                         stderr as one line and exits 1; otherwise the exit status is 0.
//   ns_run --validate [--event-type KEY] [--catalog FILE] [--function FILE]... FILE
//                         compiles FILE as a script of the event type (none: a scheduled
//                         script) against the catalogue FILE (a JSON array of items {"key",
//                         "tokens": [{"name", "kind"}]}; none: no event tokens) and prints each
//                         diagnostic as "line N: message", then "uses wait: true|false", then
//                         "capability: KEY PERMISSION" for each capability; exit 2 with any
//                         diagnostic, else 0.
//   ns_run --validate-function [--name NAME] [--function FILE]... FILE
//                         checks FILE as a reusable function named NAME against the library
//                         less any function of that name, then prints its diagnostics and its
//                         capabilities as --validate does (no "uses wait" line).
//
// Each --function FILE is parsed and added to the library in order (a later one replaces an
// earlier one of the same name); one that does not parse prints "FILE: line N: message" per
// finding and exits 2. Usage errors and unreadable files exit 1 with a message on stderr.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/number.h"
#include "base/text.h"
#include "base/time.h"
#include "script/capabilities.h"
#include "script/functions.h"
#include "script/globals.h"
#include "script/parser.h"
#include "script/paths.h"
#include "script/runtime.h"
#include "script/specs.h"
#include "script/state_tokens.h"
#include "script/thread.h"
#include "script/validation.h"

namespace {

using namespace vesk::script;

constexpr int kFailure = 1;
constexpr int kHasDiagnostics = 2;

// The globals of one run, never written anywhere: names trimmed and values kept in the form
// the store would give back, as in a preview of the event system.
class RunGlobals final : public vesk::script::ScriptGlobals {
 public:
  std::optional<vesk::script::ScriptValue> Find(std::string_view name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string_view name, const vesk::script::ScriptValue& value) override {
    values_.insert_or_assign(std::string(vesk::TrimSpace(name)), vesk::script::GlobalFormOf(value));
  }
  void Unset(std::string_view name) override {
    auto it = values_.find(vesk::TrimSpace(name));
    if (it != values_.end()) values_.erase(it);
  }

 private:
  std::map<std::string, vesk::script::ScriptValue, std::less<>> values_;
};

int Usage() {
  std::fputs(
      "usage: ns_run --check FILE\n"
      "       ns_run [--tokens FILE] [--repeat N] [--function FILE]... FILE\n"
      "       ns_run --validate [--event-type KEY] [--catalog FILE] [--function FILE]... FILE\n"
      "       ns_run --validate-function [--name NAME] [--function FILE]... FILE\n",
      stderr);
  return kFailure;
}

void Write(std::FILE* out, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
}

bool ReadOrReport(const std::string& path, std::string& into) {
  vesk::Result<std::string> text = vesk::ReadFile(path);
  if (!text) {
    std::fprintf(stderr, "ns_run: %s\n", text.error().message().c_str());
    return false;
  }
  into = std::move(*text);
  return true;
}

// Prints "PREFIXline N: message" per diagnostic; true when there were any.
bool PrintDiagnostics(const std::vector<EventScriptDiagnostic>& diagnostics,
                      std::string_view prefix = {}) {
  for (const auto& diagnostic : diagnostics) {
    Write(stdout, prefix);
    std::printf("line %d: ", diagnostic.line);
    Write(stdout, diagnostic.message);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return !diagnostics.empty();
}

void PrintCapabilities(const std::vector<ScriptCapability>& capabilities) {
  for (const ScriptCapability& c : capabilities) {
    std::printf("capability: %s %s\n", c.key.c_str(), c.required_permission.c_str());
  }
  std::fflush(stdout);
}

int Check(const std::string& path) {
  std::string script;
  if (!ReadOrReport(path, script)) return kFailure;
  return PrintDiagnostics(ParseScript(script).diagnostics) ? kHasDiagnostics : 0;
}

// Lines "name=text"; blank lines are skipped and a CR before the LF is dropped.
bool ParseTokens(const std::string& path, FlatTokenMap& tokens) {
  std::string text;
  if (!ReadOrReport(path, text)) return false;
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr, "ns_run: %s:%d: a token line must read name=text\n", path.c_str(),
                   number);
      return false;
    }
    tokens.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return true;
}

// The scope of a script of `event_type`, as the event system builds it from its catalogue: the
// server-state tokens, then the tokens of the first item of the catalogue file (a JSON array
// of {"key", "tokens": [{"name", "kind"}]}) whose key matches (trimmed, any letter case).
bool EventTypeScope(const std::string& path, std::string_view event_type,
                    ScriptValidationScope& scope) {
  for (const ServerStateToken& token : ServerStateTokens()) {
    AddScopeToken(scope, token.name, token.kind);
  }
  if (path.empty()) return true;
  std::string text;
  if (!ReadOrReport(path, text)) return false;
  auto fail = [&path](std::string_view what) {
    std::fprintf(stderr, "ns_run: %s: %.*s\n", path.c_str(), static_cast<int>(what.size()),
                 what.data());
    return false;
  };
  vesk::Result<vesk::JSONValue> doc = vesk::ParseJSON(text);
  if (!doc) return fail(doc.error().message());
  if (!doc->is_array()) return fail("the catalogue must be a JSON array of items");
  std::string_view wanted = vesk::TrimSpace(event_type);
  bool found = wanted.empty();  // a scheduled script reads no event tokens
  for (const vesk::JSONValue& entry : *doc) {
    if (!entry.is_object()) return fail("each catalogue item must be an object");
    std::string key;
    if (vesk::Status s = vesk::JSONGet(entry, "key", &key); !s) return fail(s.error().message());
    const bool match = !found && vesk::EqualFold(vesk::TrimSpace(key), wanted);
    found = found || match;
    const vesk::JSONValue* tokens = vesk::JSONField(entry, "tokens");
    if (tokens == nullptr || tokens->is_null()) continue;
    if (!tokens->is_array()) return fail("\"tokens\" must be an array");
    for (const vesk::JSONValue& t : *tokens) {
      if (!t.is_object()) return fail("each token must be an object");
      std::string name;
      std::string kind;
      vesk::Status s = vesk::JSONGet(t, "name", &name);
      if (s) s = vesk::JSONGet(t, "kind", &kind);
      if (!s) return fail(s.error().message());
      if (match) AddScopeToken(scope, name, kind);
    }
  }
  return true;
}

// Parses each file into the library in order. kFailure or kHasDiagnostics on trouble.
int LoadLibrary(const std::vector<std::string>& paths, ScriptFunctionLibrary& library) {
  bool failed = false;
  for (const std::string& path : paths) {
    std::string script;
    if (!ReadOrReport(path, script)) return kFailure;
    FunctionScriptParse parsed = ParseFunctionScript(script);
    if (parsed.function == nullptr) {
      PrintDiagnostics(NormalizeValidationDiagnostics(std::move(parsed.diagnostics)), path + ": ");
      failed = true;
      continue;
    }
    library.Add(std::move(parsed.function));
  }
  return failed ? kHasDiagnostics : 0;
}

struct Options {
  enum class Mode { kRun, kValidate, kValidateFunction } mode = Mode::kRun;
  std::string tokens_path;
  int64_t repeat = 1;
  std::vector<std::string> functions;
  std::string event_type;
  std::string catalog_path;
  std::string name;
  std::string file;
};

int Run(const Options& options, std::shared_ptr<const ScriptFunctionLibrary> library) {
  std::string script;
  if (!ReadOrReport(options.file, script)) return kFailure;
  auto tokens = std::make_shared<FlatTokenMap>();
  if (!options.tokens_path.empty() && !ParseTokens(options.tokens_path, *tokens)) return kFailure;
  ScriptParse parsed = ParseScript(script);
  if (PrintDiagnostics(parsed.diagnostics)) return kHasDiagnostics;

  auto runtime_tokens = std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(*tokens));
  const vesk::ContextPtr ctx = vesk::Context::Background();
  std::vector<ScriptOutput> outputs;
  vesk::Status result;
  // Runs have the stack of the server's script threads.
  vesk::Status started = RunOnScriptStack([&] {
    for (int64_t i = 0; i < options.repeat; ++i) {
      RunGlobals globals;
      ScriptExecState state;
      state.ctx = ctx;
      state.tokens = tokens;
      state.runtime_tokens = runtime_tokens;
      state.globals = &globals;
      state.limits = NewScriptExecLimits();
      state.started_at = vesk::Now();
      state.functions = library;
      result = RunScriptStatements(parsed.statements, state);
      outputs = std::move(state.outputs);
      if (!result) break;
    }
  });
  if (!started) result = std::move(started);
  for (const ScriptOutput& output : outputs) {
    Write(stdout, output.kind);
    std::fputc('\t', stdout);
    Write(stdout, output.message);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  if (!result) {
    Write(stderr, result.error().message());
    std::fputc('\n', stderr);
    return kFailure;
  }
  return 0;
}

int Validate(const Options& options, const ScriptFunctionLibrary& library) {
  std::string script;
  if (!ReadOrReport(options.file, script)) return kFailure;
  ScriptValidationScope scope;
  if (!EventTypeScope(options.catalog_path, options.event_type, scope)) return kFailure;
  scope.functions = &library;
  // What the event system's AnalyzeEventScriptCapabilities does, keeping the compile for its
  // wait flag.
  ScriptCompilation compiled = ValidateAndCompileInScope(script, scope);
  bool any = PrintDiagnostics(compiled.validation.diagnostics);
  std::printf("uses wait: %s\n", compiled.compiled.uses_wait ? "true" : "false");
  PrintCapabilities(ScheduledScriptCapabilities(compiled.compiled.statements, &library));
  return any ? kHasDiagnostics : 0;
}

int ValidateFunction(const Options& options, const ScriptFunctionLibrary& library) {
  std::string script;
  if (!ReadOrReport(options.file, script)) return kFailure;
  ScriptFunctionLibrary others = library.Without(options.name);
  ScriptCapabilityAnalysis analysis =
      AnalyzeFunctionScriptCapabilities(options.name, script, &others);
  bool any = PrintDiagnostics(analysis.validation.diagnostics);
  PrintCapabilities(analysis.capabilities);
  return any ? kHasDiagnostics : 0;
}

// 0, or the exit status of a usage error (already reported).
int ParseOptions(const std::vector<std::string_view>& args, Options& options) {
  size_t i = 0;
  if (!args.empty() && args[0] == "--validate") {
    options.mode = Options::Mode::kValidate;
    ++i;
  } else if (!args.empty() && args[0] == "--validate-function") {
    options.mode = Options::Mode::kValidateFunction;
    ++i;
  }
  const bool run = options.mode == Options::Mode::kRun;
  for (; i + 1 < args.size(); i += 2) {
    std::string_view flag = args[i];
    std::string value(args[i + 1]);
    if (flag == "--function") {
      options.functions.push_back(std::move(value));
    } else if (run && flag == "--tokens") {
      options.tokens_path = std::move(value);
    } else if (run && flag == "--repeat") {
      vesk::Result<int64_t> n = vesk::ParseInt(value);
      if (!n || *n < 1) {
        std::fputs("ns_run: --repeat needs a whole number of at least 1\n", stderr);
        return kFailure;
      }
      options.repeat = *n;
    } else if (options.mode == Options::Mode::kValidate && flag == "--event-type") {
      options.event_type = std::move(value);
    } else if (options.mode == Options::Mode::kValidate && flag == "--catalog") {
      options.catalog_path = std::move(value);
    } else if (options.mode == Options::Mode::kValidateFunction && flag == "--name") {
      options.name = std::move(value);
    } else {
      return Usage();
    }
  }
  if (i + 1 != args.size() || args[i].starts_with("--")) return Usage();
  options.file = std::string(args[i]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--check") return Check(std::string(args[1]));
  Options options;
  if (int status = ParseOptions(args, options); status != 0) return status;

  InitScriptBuiltins();
  auto library = std::make_shared<ScriptFunctionLibrary>();
  if (int status = LoadLibrary(options.functions, *library); status != 0) return status;
  switch (options.mode) {
    case Options::Mode::kValidate:
      return Validate(options, *library);
    case Options::Mode::kValidateFunction:
      return ValidateFunction(options, *library);
    case Options::Mode::kRun:
      break;
  }
  return Run(options, std::move(library));
}
