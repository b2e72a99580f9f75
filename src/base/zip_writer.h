// A ZIP archive written by libzip at a path, each entry a file read through the FileSystem.
// libzip reads the entries' data only when the archive is closed, so a failure to open or read
// an entry's file surfaces then: the first one is kept and is what Close reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/intake.h"

struct zip;  // libzip's zip_t, kept out of this header

namespace vesk {

// How entry names are marked in the archive.
enum class ZipNameEncoding {
  kUtf8,   // always flagged UTF-8
  kGuess,  // libzip decides from the bytes (plain ASCII stays unflagged)
};

// The writer's step at which libzip failed.
enum class ZipStep {
  kCreate,        // opening the archive file
  kEntrySource,   // describing where an entry's data comes from
  kAddEntry,      // adding an entry
  kEntryDetails,  // setting an entry's compression, modification time or permission bits
  kClose,         // writing the entries' data and the directory
};

// What a caller may change about the writer: how an entry's file is read (errors
// returned here are kept as they are) and how libzip's own failures are worded.
class ZipWriterHooks {
 public:
  virtual ~ZipWriterHooks() = default;
  // Reads `file` for the writer's bounded reader, which hands its pass on: no caller can make
  // one, so the hook can only change how a read the writer makes is made, never read by itself.
  virtual Result<size_t> ReadEntryFile(const RawReadPass& pass, RandomAccessFile& file,
                                       uint64_t offset, char* buf, size_t n);
  // `entry` is the entry's name for the entry steps and empty otherwise; `message` is libzip's.
  // By default: "zip <open|entry name|close> <archive>: <message>".
  virtual Error LibzipFailure(ZipStep step, const std::string& archive, const std::string& entry,
                              const std::string& message);
};

// How the read of one entry's file went, told once libzip has read it (at Close).
struct ZipEntryRead {
  uint64_t size = 0;    // the file's size when it was opened: the most that is read
  uint64_t bytes = 0;   // what was read into the entry
  bool shrunk = false;  // the file ended before that size: cut short while it was read
  bool grew = false;    // the file held more than that size once read: it grew meanwhile
};
using ZipEntryDone = std::function<void(const ZipEntryRead&)>;
// Opens an entry's file when libzip asks for its bytes. A RegularFile without a file packs an
// empty entry; an error ends the archive (Close reports it).
using ZipEntryOpener = std::function<Result<RegularFile>()>;

// An archive being written; discarded unless closed.
class ZipWriter {
 public:
  // `hooks` (the defaults when null) must outlive the writer.
  ZipWriter(FileSystem& fs, std::string path, ZipNameEncoding names,
            ZipWriterHooks* hooks = nullptr);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Creates the archive at the path, replacing a file there.
  Status Create();

  // Adds a file already open as the entry `name`: Deflate, with the modification time and
  // permission bits of `info`. It is read at Close and held until then, so what is packed is the
  // file that was opened, whatever its name leads to by then, as far as `info.size` (its size
  // when opened). `done` is told how the read went.
  Status AddOpenedFile(std::unique_ptr<RandomAccessFile> file, const std::string& name,
                       const FileInfo& info, ZipEntryDone done = nullptr);
  // The same for a file that is opened only when libzip asks for its bytes (`open`, at Close)
  // and closed once they are read, so the archive holds one file open at a time whatever the
  // number of entries; it is read as far as its size when opened. The header's details come
  // from `info`.
  Status AddFileWhenPacked(ZipEntryOpener open, const std::string& name, const FileInfo& info,
                           ZipEntryDone done = nullptr);
  // The stop every entry's read hears between two reads: a done context ends Close with its
  // error. None by default.
  void SetContext(ContextPtr ctx) { ctx_ = std::move(ctx); }
  // One budget of bytes for the reads of every entry together (set before Close): the read that
  // would pass it ends the archive, and Close fails with the kIntakeExceeded identity ("<what>:
  // more than <N>; the archive was not finished"). None by default.
  void SetByteBudget(uint64_t max_bytes, std::string what);

  // Writes the entries' data and the central directory. libzip leaves no file for an archive
  // without entries; an empty archive is then the end-of-directory record alone.
  Status Close();

 private:
  class EntrySource;

  Status AddEntry(EntrySource* entry, const std::string& name, const FileInfo& info);

  Error LibzipCodeFailure(ZipStep step, const std::string& entry, int code);
  Error ArchiveFailure(ZipStep step, const std::string& entry);
  void KeepEntryError(Error err);

  FileSystem& fs_;
  const std::string path_;
  const ZipNameEncoding names_;
  ZipWriterHooks& hooks_;
  ::zip* za_ = nullptr;
  std::optional<Error> first_entry_error_;  // outlives every entry source: they go with za_
  ContextPtr ctx_;
  int entries_ = 0;
  // The bytes every entry's read takes, counted against SetByteBudget's budget: made at the
  // first entry's read, with the stop of the context set by then.
  IntakeBudget budget_;
  std::string budget_what_;
  std::unique_ptr<Intake> intake_;
  Intake& SharedIntake();
  Error BudgetSpent() const;
};

}  // namespace vesk
