// Reading SteamCMD's output: what a line says about the job's phase and percentage, and cutting
// the output streams into lines.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "base/number.h"
#include "base/text.h"
#include "install/internal.h"

namespace vesk::install::internal {
namespace {

struct PhaseRow {
  std::vector<std::string_view> texts;  // looked for in the lower-case line
  std::string_view phase;
  std::string_view message;
};

const std::vector<PhaseRow>& PhaseRows() {
  static const std::vector<PhaseRow> rows = {
      {{"connecting anonymously to steam public", "waiting for client config",
        "waiting for user info"},
       "preparing",
       "Logging in to Steam anonymously."},
      {{"checking for available update"}, "preparing", "Checking for available updates."},
      {{"verifying installation", "verifying installed", "verifying staged",
        "start validating appid"},
       "validating",
       "Validating installed files."},
      {{"extracting package"}, "installing", "Extracting downloaded content."},
      {{"installing update", "applying update", "installing...", "preallocating", "reconfiguring",
        "committing", "starting commit"},
       "installing",
       "Installing managed server files."},
      {{"downloading update", "downloading ", "current download rate", "staging",
        "download complete"},
       "downloading",
       "Downloading managed server files."},
      {{"update complete", "fully installed", "finished update", "app update state"},
       "validating",
       "Finishing managed install/update."},
  };
  return rows;
}

const RE2& StatePattern() {
  static const RE2 re(R"(update state \([^)]*\)\s+([^,]+),\s+progress:\s+(\d+(?:\.\d+)?))");
  return re;
}

const RE2& BracketPattern() {
  static const RE2 re(R"(\[\s*(\d+)%\])");
  return re;
}

const RE2& FractionPattern() {
  static const RE2 re(R"(download\s+(\d+)/(\d+))");
  return re;
}

std::optional<int> DerivePercent(std::string_view line, std::string_view lower) {
  std::string state, value;
  if (RE2::PartialMatch(lower, StatePattern(), &state, &value)) {
    if (auto v = ParseFloat(value)) {
      // Halves away from zero.
      const double rounded = std::round(*v);
      if (rounded >= 100) return 100;
      if (rounded <= 0) return 0;
      return static_cast<int>(rounded);
    }
  }
  std::string digits;
  if (RE2::PartialMatch(line, BracketPattern(), &digits)) {
    if (auto v = ParseInt(digits)) return ClampPercent(*v);
  }
  std::string done, total;
  if (RE2::PartialMatch(lower, FractionPattern(), &done, &total)) {
    auto a = ParseInt(done);
    auto b = ParseInt(total);
    if (a && b && *b > 0) {
      const double share = static_cast<double>(*a) / static_cast<double>(*b) * 100;
      // Cut toward zero: 29/100 gives 28, as 0.29 * 100 falls just below 29.
      if (share >= 100) return 100;
      return ClampPercent(static_cast<int64_t>(share));
    }
  }
  return std::nullopt;
}

}  // namespace

int ClampPercent(int64_t value) {
  if (value < 0) return 0;
  if (value > 100) return 100;
  return static_cast<int>(value);
}

DerivedProgress DeriveProgress(std::string_view line, std::string_view fallback) {
  const std::string lower = ToLower(line);
  DerivedProgress out;
  out.message = std::string(fallback);
  bool matched = false;
  for (const PhaseRow& row : PhaseRows()) {
    for (std::string_view text : row.texts) {
      if (lower.find(text) != std::string::npos) {
        matched = true;
        break;
      }
    }
    if (matched) {
      out.phase = std::string(row.phase);
      out.message = std::string(row.message);
      break;
    }
  }
  out.percent = DerivePercent(line, lower);
  return out;
}

// A line keeps up to three bytes past its limit, so that the cut can finish the character it
// falls in and find its boundary.
constexpr size_t kRuneTail = 3;

LineSplitter::LineSplitter(std::function<void(std::string_view)> emit, size_t max_bytes)
    : emit_(std::move(emit)),
      max_bytes_(std::max<size_t>(max_bytes, 1)),
      line_(nullptr, {.max_bytes = max_bytes_ + kRuneTail}, "output line") {}

void LineSplitter::Feed(std::string_view data) {
  while (!data.empty()) {
    const size_t lf = data.find('\n');
    const size_t take = lf == std::string_view::npos ? data.size() : lf;
    // Only what the line's budget allows is kept; the rest is counted and dropped.
    const uint64_t kept = line_.Allow(take).value_or(0);
    line_.Take(kept);
    pending_.append(data.substr(0, kept));
    if (take > kept) {
      left_out_ += take - kept;
      dropped_cr_ = data[take - 1] == '\r';
    }
    if (lf == std::string_view::npos) return;
    data.remove_prefix(take + 1);
    emitLine();
  }
}

void LineSplitter::emitLine() {
  std::string_view line = pending_;
  // A CR right before the LF is no part of the line, also when it fell past the budget.
  if (left_out_ > 0 && dropped_cr_) --left_out_;
  if (left_out_ == 0 && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (left_out_ == 0 && line.size() <= max_bytes_) {
    emit_(line);
  } else {
    const std::string_view head = CutAtRuneBoundary(line, max_bytes_);
    const uint64_t dropped = left_out_ + (line.size() - head.size());
    emit_(fmt::format("{} [line cut: {} left out]", head, ByteCountText(dropped)));
  }
  pending_.clear();
  left_out_ = 0;
  dropped_cr_ = false;
  line_ = Intake(nullptr, {.max_bytes = max_bytes_ + kRuneTail}, "output line");
}

void LineSplitter::Finish() {
  if (pending_.empty() && left_out_ == 0) return;
  emitLine();
}

}  // namespace vesk::install::internal
