/*
 * Meters what is read from files and folders against a budget and a stop signal. BoundedReader
 * asks the Intake for a grant, reads at most that much and then charges what really arrived;
 * ReadBounded loops over it and feeds a sink, while ListBounded charges one entry at a time. The
 * counters live in the Intake, so readers given the same one draw on one budget. How a read ended
 * is kept apart from errors, in the reader's own flags.
 */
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
  // The loop stops at TiB, so larger counts show as thousands of TiB. 1610612736 bytes pass
  // 1572864 KiB and 1536 MiB and end as 1.5 GiB.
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

// Replacing a null context here lets CheckStop use `ctx_` without a test. `stopped_` stays empty,
// which switches the stop token off.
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

// With a budget of 100 and 90 taken, asking for 20 answers 10 and marks the cut. Take must stay
// within the grant, because bytes_left() is an unsigned subtraction that would wrap round.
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
  // A partial grant is refused whole here, though Allow has already marked the intake cut.
  if (*allowed < n) return Fail(BytesExceeded());
  bytes_ += n;
  return {};
}

Status Intake::TakeEntry() {
  if (auto stop = CheckStop(); !stop) return Fail(stop.error());
  // The test comes before the count, so a budget of 3 refuses the fourth entry and a budget of 0
  // the first.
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

Result<size_t> BoundedReader::Read(char* buf, size_t n) {
  // A request for zero bytes must leave here, or its grant of 0 would be taken for a spent budget.
  // The first test also keeps `end_ - at_` from wrapping.
  if (at_ >= end_ || done_.cut || done_.shrunk || n == 0) return size_t{0};
  const uint64_t want = std::min<uint64_t>(n, end_ - at_);
  VESK_ASSIGN_OR_RETURN(uint64_t allowed, intake_.Allow(want));
  if (allowed == 0) {
    done_.cut = true;
    return size_t{0};
  }
  VESK_ASSIGN_OR_RETURN(size_t got,
                        file_.Read(RawReadPass(), at_, buf, static_cast<size_t>(allowed)));
  if (got == 0) {
    done_.shrunk = true;
    return size_t{0};
  }
  // The bytes read are charged, not the bytes granted, so a short read costs no more than it gave.
  intake_.Take(got);
  at_ += got;
  done_.bytes += got;
  // The budget granted less than was wanted: what it granted is read, the rest is cut.
  if (allowed < want && got == allowed) done_.cut = true;
  return got;
}

Result<bool> BoundedReader::GrewPastEnd() {
  if (done_.shrunk) return false;
  char probe = 0;
  VESK_ASSIGN_OR_RETURN(size_t got, file_.Read(RawReadPass(), end_, &probe, 1));
  return got > 0;
}

Result<BoundedRead> ReadBounded(RandomAccessFile& file, uint64_t offset, uint64_t end,
                                Intake& intake, const std::function<Status(std::string_view)>& sink,
                                size_t chunk) {
  // With a chunk of 0 the first Read would answer 0 and the loop would end as if the file were
  // finished.
  chunk = std::max<size_t>(chunk, 1);
  auto buf = std::make_unique<char[]>(chunk);
  BoundedReader reader(file, offset, end, intake);
  for (;;) {
    VESK_ASSIGN_OR_RETURN(size_t got, reader.Read(buf.get(), chunk));
    if (got == 0) break;
    // The view points into the buffer that the next pass overwrites, so a sink must copy what it
    // wants to keep.
    if (auto st = sink(std::string_view(buf.get(), got)); !st) return Fail(st.error());
  }
  return reader.done();
}

Result<BoundedListing> ListBounded(Directory& dir, Intake& intake, bool count_rest) {
  // How many entries are counted between two looks at the stop.
  constexpr uint64_t kCountedPerCheck = 4096;
  BoundedListing out;
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<DirStream> stream, dir.Stream());
  for (;;) {
    VESK_ASSIGN_OR_RETURN(std::optional<DirEntry> entry, stream->Next());
    if (!entry) break;
    if (Status taken = intake.TakeEntry(); !taken) {
      if (!IsError(taken.error(), kIntakeExceeded)) return Fail(taken.error());
      out.more = true;
      // The refused entry was already read from the stream, hence the 1. With a budget of 3 and a
      // folder of 5, three are kept, the fourth sets 1 and counting the rest makes it 2.
      out.left_out = 1;
      break;
    }
    out.entries.push_back(std::move(*entry));
  }
  while (out.more && count_rest) {
    if (out.left_out % kCountedPerCheck == 0) VESK_RETURN_IF_ERROR(intake.CheckStop());
    VESK_ASSIGN_OR_RETURN(std::optional<DirEntry> entry, stream->Next());
    if (!entry) break;
    ++out.left_out;
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace vesk
