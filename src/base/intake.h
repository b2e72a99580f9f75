// What is taken in from the game's side (a file under its folders, a folder's entries, an
// archive's entries, an RCON or REST answer, SteamCMD's output) is counted where it is taken: an
// Intake knows the budget of one source (bytes, entries) and the stop of the step that reads it
// (a request's, a job's, the shutdown's, through its context). A reader asks the Intake before it
// takes each chunk or entry, so a source that is larger than expected, grows while it is read or
// never ends is cut at the budget and said to be cut, and a stop is heard between two chunks,
// whatever the reader is. No reader keeps a cap of its own.
//
// ReadBounded is the one way a regular file from the game's side is read: never past the size
// fstat gave when it was opened, in chunks, the intake asked before each.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/directory.h"
#include "base/error.h"

namespace vesk {

// A source past its budget: "<what>: more than <N bytes|N entries>; the rest was left out".
inline const ErrorKind kIntakeExceeded{"more than its budget"};

struct IntakeBudget {
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
  uint64_t max_entries = std::numeric_limits<uint64_t>::max();
};

// "4 MiB", "1.5 GiB", "512 bytes": a byte count as an operator reads it.
std::string ByteCountText(uint64_t bytes);

class Intake {
 public:
  // `what` names the source in messages ("Pal/Saved/Logs/Pal.log", "the RCON reply"). A null
  // context is never done.
  Intake(ContextPtr ctx, IntakeBudget budget, std::string what);
  // For a step that hears a stop token (an install job's thread) rather than a context: once a
  // stop is requested, every ask fails with `stopped`.
  Intake(std::stop_token stop, Error stopped, IntakeBudget budget, std::string what);

  // The stop first (the context's error, "context canceled" or "context deadline exceeded"),
  // then the budget: how many of `n` more bytes may be taken (all of them, or what is left of the
  // budget, 0 when it is spent). Taking fewer than asked marks the intake cut. Nothing is taken
  // until Take is called.
  Result<uint64_t> Allow(uint64_t n);
  // Counts `n` bytes as taken (at most what Allow granted).
  void Take(uint64_t n) { bytes_ += n; }
  // Allow and Take in one: the stop's error, or kIntakeExceeded when `n` more bytes would pass
  // the budget (nothing is taken then).
  Status TakeBytes(uint64_t n);
  // One more entry: the stop's error, or kIntakeExceeded past the entry budget.
  Status TakeEntry();
  // The stop alone.
  Status CheckStop() const;

  uint64_t bytes() const { return bytes_; }
  uint64_t entries() const { return entries_; }
  uint64_t bytes_left() const { return budget_.max_bytes - bytes_; }
  const IntakeBudget& budget() const { return budget_; }
  const std::string& what() const { return what_; }
  const ContextPtr& context() const { return ctx_; }
  // Whether something was left out because the budget was spent.
  bool cut() const { return cut_; }
  // kIntakeExceeded for this source, naming the budget of bytes ("<what>: more than 4 MiB; the
  // rest was left out") or of entries.
  Error BytesExceeded() const;
  Error EntriesExceeded() const;

 private:
  ContextPtr ctx_;
  std::stop_token stop_;
  std::optional<Error> stopped_;
  IntakeBudget budget_;
  std::string what_;
  uint64_t bytes_ = 0;
  uint64_t entries_ = 0;
  bool cut_ = false;
};

// What ReadBounded read.
struct BoundedRead {
  uint64_t bytes = 0;  // handed to the sink
  // The file ended before `end` (cut short while it was read): what it holds now is not what it
  // held when it was opened.
  bool shrunk = false;
  // The intake's byte budget ended the read before `end`.
  bool cut = false;
};

// The read of ReadBounded a piece at a time, for a reader that is asked for its bytes (libzip's
// entry sources): each Read asks the intake, reads at most what it grants and never past `end`.
class BoundedReader {
 public:
  BoundedReader(RandomAccessFile& file, uint64_t offset, uint64_t end, Intake& intake)
      : file_(file), at_(offset), end_(end), intake_(intake) {}
  // Up to `n` bytes into `buf`: 0 once `end` is reached, the budget is spent (done().cut) or the
  // file ended early (done().shrunk); the stop's error, or the file's.
  Result<size_t> Read(char* buf, size_t n);
  // Whether the file now holds a byte at `end`: it grew past the size it had when opened. One
  // byte is read, neither charged nor handed out; false once the file was found cut short.
  Result<bool> GrewPastEnd();
  const BoundedRead& done() const { return done_; }
  uint64_t offset() const { return at_; }

 private:
  RandomAccessFile& file_;
  uint64_t at_;
  const uint64_t end_;
  Intake& intake_;
  BoundedRead done_;
};

// Reads `file` from `offset` up to `end` (exclusive; a caller passes no more than the size fstat
// gave when the file was opened, so a file that grows meanwhile is read as far as it was), in
// chunks of at most `chunk` bytes, handing each to `sink`. Before each chunk the intake is asked
// (Allow): a stop ends the read with its error; a spent budget ends it early, marked `cut`. A
// sink's error ends it with that error.
Result<BoundedRead> ReadBounded(RandomAccessFile& file, uint64_t offset, uint64_t end,
                                Intake& intake, const std::function<Status(std::string_view)>& sink,
                                size_t chunk = 64 * 1024);

// What ListBounded took of a folder.
struct BoundedListing {
  // The entries taken: the first ones the file system gave, as many as the intake's entry budget
  // allows, then sorted by name.
  std::vector<DirEntry> entries;
  // The folder held more entries than were taken.
  bool more = false;
  // How many entries were not taken: counted only when asked (ListBounded's `count_rest`),
  // otherwise 1 when `more` (at least one).
  uint64_t left_out = 0;
};

// The entries of `dir` as far as the intake's entry budget (TakeEntry for each), read one
// buffer at a time from the file system (Directory::Stream) and never collected past the budget:
// a folder of a million entries costs the budget, not the million. With `count_rest`, the entries
// past the budget are read on and counted (none is kept), the stop heard every few thousand. The
// stop ends the listing with its error.
Result<BoundedListing> ListBounded(Directory& dir, Intake& intake, bool count_rest = false);

}  // namespace vesk
