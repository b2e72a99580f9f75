// ns_run: the script language's developer tool.
//
//   ns_run --check FILE   parses FILE and prints each diagnostic as "line N: message" on
//                         stdout, in order; exits 0 when there is none, 2 when there are any.
//
// Usage errors and an unreadable file exit 1 with a message on stderr.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "eventing/script_parser.h"

namespace {

constexpr int kUsageError = 1;
constexpr int kHasDiagnostics = 2;

int Usage() {
  std::fputs("usage: ns_run --check FILE\n", stderr);
  return kUsageError;
}

int Check(const char* path) {
  vesk::Result<std::string> script = vesk::ReadFile(path);
  if (!script) {
    std::fprintf(stderr, "ns_run: %s\n", script.error().message().c_str());
    return kUsageError;
  }
  vesk::eventing::ScriptParse parsed = vesk::eventing::ParseScript(*script);
  for (const auto& diagnostic : parsed.diagnostics) {
    std::printf("line %d: ", diagnostic.line);
    std::fwrite(diagnostic.message.data(), 1, diagnostic.message.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return parsed.diagnostics.empty() ? 0 : kHasDiagnostics;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--check") return Check(argv[2]);
  return Usage();
}
