// ns_run: the script language's developer tool.
//
//   ns_run --check FILE   parses FILE and prints each diagnostic as "line N: message" on
//                         stdout, in order; exits 0 when there is none, 2 when there are any.
//   ns_run [--tokens FILE] [--repeat N] FILE
//                         checks FILE as --check does (diagnostics: exit 2, nothing runs),
//                         then runs it N times (default 1), each run with fresh locals, a
//                         fresh in-memory global scope, no backend and a fresh budget, over the
//                         "$" tokens of the tokens file (lines "name=text", split at the first
//                         "=", folded once). The last run's outputs go to stdout as
//                         "kind<TAB>message" lines, also when it failed; a run error goes to
//                         stderr as one line and exits 1; otherwise the exit status is 0.
//
// Usage errors and unreadable files exit 1 with a message on stderr.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/text.h"
#include "base/time.h"
#include "script/script_globals.h"
#include "script/script_parser.h"
#include "script/script_paths.h"
#include "script/script_runtime.h"
#include "script/script_specs.h"

namespace {

constexpr int kFailure = 1;

// The globals of one run, never written anywhere: names trimmed and values kept in the form
// the store would give back, as in a preview of the event system.
class RunGlobals final : public vesk::eventing::ScriptGlobals {
 public:
  std::optional<vesk::eventing::ScriptValue> Find(std::string_view name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string_view name, const vesk::eventing::ScriptValue& value) override {
    values_.insert_or_assign(std::string(vesk::TrimSpace(name)),
                             vesk::eventing::GlobalFormOf(value));
  }
  void Unset(std::string_view name) override {
    auto it = values_.find(vesk::TrimSpace(name));
    if (it != values_.end()) values_.erase(it);
  }

 private:
  std::map<std::string, vesk::eventing::ScriptValue, std::less<>> values_;
};
constexpr int kHasDiagnostics = 2;

int Usage() {
  std::fputs(
      "usage: ns_run --check FILE\n"
      "       ns_run [--tokens FILE] [--repeat N] FILE\n",
      stderr);
  return kFailure;
}

void Write(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

bool ReadOrReport(const std::string& path, std::string& into) {
  vesk::Result<std::string> text = vesk::ReadFile(path);
  if (!text) {
    std::fprintf(stderr, "ns_run: %s\n", text.error().message().c_str());
    return false;
  }
  into = std::move(*text);
  return true;
}

// Prints the diagnostics; true when there were any.
bool PrintDiagnostics(const vesk::eventing::ScriptParse& parsed) {
  for (const auto& diagnostic : parsed.diagnostics) {
    std::printf("line %d: ", diagnostic.line);
    Write(stdout, diagnostic.message);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return !parsed.diagnostics.empty();
}

int Check(const std::string& path) {
  std::string script;
  if (!ReadOrReport(path, script)) return kFailure;
  return PrintDiagnostics(vesk::eventing::ParseScript(script)) ? kHasDiagnostics : 0;
}

// Lines "name=text"; blank lines are skipped and a CR before the LF is dropped.
bool ParseTokens(const std::string& path, vesk::eventing::FlatTokenMap& tokens) {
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

int Run(const std::string& path, const std::string& tokens_path, int64_t repeat) {
  using namespace vesk::eventing;
  std::string script;
  if (!ReadOrReport(path, script)) return kFailure;
  auto tokens = std::make_shared<FlatTokenMap>();
  if (!tokens_path.empty() && !ParseTokens(tokens_path, *tokens)) return kFailure;
  ScriptParse parsed = ParseScript(script);
  if (PrintDiagnostics(parsed)) return kHasDiagnostics;

  InitScriptBuiltins();
  auto runtime_tokens = std::make_shared<const RuntimeTokenMap>(BuildRuntimeTokens(*tokens));
  const vesk::ContextPtr ctx = vesk::Context::Background();
  std::vector<ScriptOutput> outputs;
  vesk::Status result;
  for (int64_t i = 0; i < repeat; ++i) {
    RunGlobals globals;
    ScriptExecState state;
    state.ctx = ctx;
    state.tokens = tokens;
    state.runtime_tokens = runtime_tokens;
    state.globals = &globals;
    state.limits = NewScriptExecLimits();
    state.started_at = vesk::Now();
    result = RunScriptStatements(parsed.statements, state);
    outputs = std::move(state.outputs);
    if (!result) break;
  }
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--check") return Check(std::string(args[1]));
  std::string tokens_path;
  int64_t repeat = 1;
  size_t i = 0;
  for (; i + 1 < args.size(); i += 2) {
    if (args[i] == "--tokens") {
      tokens_path = std::string(args[i + 1]);
    } else if (args[i] == "--repeat") {
      vesk::Result<int64_t> n = vesk::ParseInt(args[i + 1]);
      if (!n || *n < 1) {
        std::fputs("ns_run: --repeat needs a whole number of at least 1\n", stderr);
        return kFailure;
      }
      repeat = *n;
    } else {
      return Usage();
    }
  }
  if (i + 1 != args.size() || args[i].starts_with("--")) return Usage();
  return Run(std::string(args[i]), tokens_path, repeat);
}
