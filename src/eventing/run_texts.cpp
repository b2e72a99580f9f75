/*
 * Builds the one-line texts that tell of a run's outputs, effectful calls and diagnostics, and
 * brings a script and its version into normal form. The functions share no state and return new
 * strings. ExecutionSummaryText gathers fragments and joins them; for the last call it takes the
 * line of WrapperSummaryText and cuts it with TruncateSummary.
 */
#include "eventing/run_texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.h"

namespace vesk::eventing {

using script::EventScriptDiagnostic;
using script::EventScriptValidationResult;
using script::ScriptOutput;
using script::ScriptWrapperInvocation;

namespace {

// Bounds the cut text alone, in bytes; the "last ...: " prefix comes on top.
constexpr int kSummaryPartLimit = 120;

// `one` is the whole phrase with its number, `many` only the noun: 1 gives "1 output", 3 gives "3
// outputs". Zero would give "0 outputs", so callers test for it first.
std::string Counted(size_t n, std::string_view one, std::string_view many) {
  if (n == 1) return std::string(one);
  return fmt::format("{} {}", n, many);
}

}  // namespace

std::string ExecutionSummaryText(std::span<const ScriptOutput> outputs, int64_t changes,
                                 std::span<const ScriptWrapperInvocation> wrappers) {
  std::vector<std::string> parts;
  if (!outputs.empty()) parts.push_back(Counted(outputs.size(), "1 output", "outputs"));
  // The test comes before the cast to size_t, which would turn a negative count into a huge one.
  if (changes > 0) {
    parts.push_back(
        Counted(static_cast<size_t>(changes), "1 shared-state change", "shared-state changes"));
  }
  if (!outputs.empty()) {
    const ScriptOutput& last = outputs.back();
    parts.push_back(
        fmt::format("last {}: {}", last.kind, TruncateSummary(last.message, kSummaryPartLimit)));
  }
  if (!wrappers.empty())
    parts.push_back(Counted(wrappers.size(), "1 wrapper call", "wrapper calls"));
  if (!wrappers.empty()) {
    parts.push_back(
        fmt::format("last wrapper: {}",
                    TruncateSummary(WrapperSummaryText(wrappers.back()), kSummaryPartLimit)));
  }
  if (parts.empty()) return "No outputs, wrapper calls, or shared-state changes.";
  return JoinStrings(parts, "; ");
}

std::string WrapperSummaryText(const ScriptWrapperInvocation& invocation) {
  std::string_view status = TrimSpace(invocation.status);
  std::string out = fmt::format("{} {}", TrimSpace(invocation.name),
                                status.empty() ? std::string_view("failed") : status);
  if (std::string_view code = TrimSpace(invocation.error_code); !code.empty()) {
    out += fmt::format(" ({})", code);
  }
  std::string_view target = TrimSpace(invocation.player_id);
  // The requested target stands in only when the call has no player id.
  if (target.empty()) target = TrimSpace(invocation.requested_target);
  if (!target.empty()) out += fmt::format(" target={}", target);
  return std::string(TrimSpace(out));
}

std::string TruncateSummary(std::string_view text, int limit) {
  text = TrimSpace(text);
  // A limit of zero or less means no cut.
  if (limit <= 0 || text.size() <= static_cast<size_t>(limit)) return std::string(text);
  // With limit 120, a text of 200 bytes keeps at most 117 and gains three dots, fewer when byte
  // 117 falls inside a character.
  if (limit > 3)
    return std::string(CutAtRuneBoundary(text, static_cast<size_t>(limit - 3))) + "...";
  return std::string(CutAtRuneBoundary(text, static_cast<size_t>(limit)));
}

std::string FirstDiagnosticSummary(const EventScriptValidationResult& validation) {
  if (validation.diagnostics.empty()) return "invalid script";
  const EventScriptDiagnostic& first = validation.diagnostics.front();
  if (first.line <= 0) return first.message;
  return fmt::format("line {}: {}", first.line, first.message);
}

std::string FormatDiagnostics(std::span<const EventScriptDiagnostic> diagnostics) {
  if (diagnostics.empty()) return "no diagnostics reported";
  std::vector<std::string> parts;
  parts.reserve(diagnostics.size());
  for (const EventScriptDiagnostic& d : diagnostics) {
    parts.push_back(fmt::format("line {}: {}", d.line, d.message));
  }
  return JoinStrings(parts, "; ");
}

NormalizedScript NormalizeScriptSource(std::string_view script, std::string_view version) {
  std::string unified;
  unified.reserve(script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    // Only a CR directly before an LF is dropped; one elsewhere is copied.
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    unified += script[i];
  }
  NormalizedScript out;
  // Trimmed, except that the blank lines before the first statement stay as empty lines: every
  // line number a check, a preview or a run reports is then that of the text as written.
  std::string_view body = TrimSpace(unified);
  if (!body.empty()) {
    const std::string_view before(unified.data(),
                                  static_cast<size_t>(body.data() - unified.data()));
    out.script.assign(static_cast<size_t>(std::count(before.begin(), before.end(), '\n')), '\n');
  }
  out.script.append(body);
  std::string_view v = TrimSpace(version);
  out.version =
      v.empty() || EqualFold(v, "qor5.v2") ? std::string(kScriptVersionNS1) : std::string(v);
  return out;
}

}  // namespace vesk::eventing
