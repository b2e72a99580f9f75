#include "base/intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vesk {

std::string ByteCountText(uint64_t bytes) {
  static constexpr std::array<std::string_view, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // Whole units read as "4 MiB", others with one decimal ("1.5 GiB").
  if (value == static_cast<double>(static_cast<uint64_t>(value))) {
    return fmt::format("{} {}", static_cast<uint64_t>(value), kUnits[unit]);
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

Intake::Intake(ContextPtr ctx, IntakeBudget budget, std::string what)
    : ctx_(ctx ? std::move(ctx) : Context::Background()), budget_(budget), what_(std::move(what)) {}

Intake::Intake(std::stop_token stop, Error stopped, IntakeBudget budget, std::string what)
    : ctx_(Context::Background()),
      stop_(std::move(stop)),
      stopped_(std::move(stopped)),
      budget_(budget),
      what_(std::move(what)) {}

Status Intake::CheckStop() const {
  if (stopped_ && stop_.stop_requested()) return Fail(*stopped_);
  return ctx_->Check();
}

Result<uint64_t> Intake::Allow(uint64_t n) {
  if (auto stop = CheckStop(); !stop) return Fail(stop.error());
  uint64_t left = bytes_left();
  if (n > left) {
    cut_ = true;
    return left;
  }
  return n;
}

Status Intake::TakeBytes(uint64_t n) {
  auto allowed = Allow(n);
  if (!allowed) return Fail(allowed.error());
  if (*allowed < n) return Fail(BytesExceeded());
  bytes_ += n;
  return {};
}

Status Intake::TakeEntry() {
  if (auto stop = CheckStop(); !stop) return Fail(stop.error());
  if (entries_ >= budget_.max_entries) {
    cut_ = true;
    return Fail(EntriesExceeded());
  }
  ++entries_;
  return {};
}

Error Intake::BytesExceeded() const {
  return Error(fmt::format("{}: more than {}; the rest was left out", what_,
                           ByteCountText(budget_.max_bytes)))
      .AlsoIs(kIntakeExceeded);
}

Error Intake::EntriesExceeded() const {
  return Error(fmt::format("{}: more than {} entries; the rest was left out", what_,
                           budget_.max_entries))
      .AlsoIs(kIntakeExceeded);
}

Result<BoundedRead> ReadBounded(RandomAccessFile& file, uint64_t offset, uint64_t end,
                                Intake& intake, const std::function<Status(std::string_view)>& sink,
                                size_t chunk) {
  BoundedRead out;
  if (end <= offset) return out;
  chunk = std::max<size_t>(chunk, 1);
  auto buf = std::make_unique<char[]>(chunk);
  uint64_t at = offset;
  while (at < end) {
    uint64_t want = std::min<uint64_t>(chunk, end - at);
    auto allowed = intake.Allow(want);
    if (!allowed) return Fail(allowed.error());
    if (*allowed == 0) {
      out.cut = true;
      break;
    }
    auto got = file.Read(at, buf.get(), static_cast<size_t>(*allowed));
    if (!got) return Fail(got.error());
    if (*got == 0) {
      out.shrunk = true;
      break;
    }
    intake.Take(*got);
    if (auto st = sink(std::string_view(buf.get(), *got)); !st) return Fail(st.error());
    at += *got;
    out.bytes += *got;
    if (*allowed < want) {
      // The budget granted less than the chunk: what it granted is read, the rest is cut.
      if (*got == *allowed) {
        out.cut = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace vesk
