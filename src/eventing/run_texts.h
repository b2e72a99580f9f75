// The short texts of the event system's runs and checks: the one-line summary of a run and of
// one effectful call, the first-diagnostic text, the log form of a list of diagnostics, and
// the normal form in which every script and script version is read, checked and stored.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "script/diagnostic.h"
#include "script/runtime.h"
#include "script/validation.h"
#include "script/wrappers.h"

namespace vesk::eventing {

// The only script version; blank and the old "qor5.v2" read as it.
inline constexpr std::string_view kScriptVersionNS1 = "NS.v1";

// Parts joined by "; ", each when it applies: "1 output"/"%d outputs", "1 shared-state
// change"/"%d shared-state changes", "last %s: %s" (the last output's kind and message cut to
// 120 bytes), "1 wrapper call"/"%d wrapper calls", "last wrapper: %s" (the last call's line cut
// to 120). "No outputs, wrapper calls, or shared-state changes." when none applies.
std::string ExecutionSummaryText(std::span<const script::ScriptOutput> outputs, int64_t changes,
                                 std::span<const script::ScriptWrapperInvocation> wrappers);

// "<name> <status>" (blank status: "failed"), then " (<error code>)" and " target=<player id or
// requested target>" when not blank; the error and request messages stay out.
std::string WrapperSummaryText(const script::ScriptWrapperInvocation& invocation);

// The trimmed text; longer than `limit` bytes (limit > 0), at most limit - 3 bytes of whole
// characters and "..." (limit 3 or less: at most `limit` bytes of whole characters).
std::string TruncateSummary(std::string_view text, int limit);

// "invalid script" without diagnostics; else the first one, as "line %d: %s" when it has a
// line, its message alone otherwise.
std::string FirstDiagnosticSummary(const script::EventScriptValidationResult& validation);

// "line %d: %s" per diagnostic (also line 0) joined by "; "; "no diagnostics reported" for none.
std::string FormatDiagnostics(std::span<const script::EventScriptDiagnostic> diagnostics);

struct NormalizedScript {
  std::string script;
  std::string version;
};
// CR LF becomes LF, then the script is trimmed, its leading blank lines kept as empty lines so
// that line numbers stay those of the text as written; the version is trimmed, and blank or
// "qor5.v2" (any letter case) becomes "NS.v1"; any other version stays as it is.
NormalizedScript NormalizeScriptSource(std::string_view script, std::string_view version);

}  // namespace vesk::eventing
