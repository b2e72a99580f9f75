// The backup archive: one ZIP file of the backup's sources, every file an entry of its own
// (Deflate, with its size, modification time and permission bits; folders get none), folders
// walked depth-first with the entries of each in ascending byte order, and the removal of an
// archive file.
// The files packed are read through the folders the sources hold (BackupSource::dir), so tests
// can fail any read; libzip writes the archive itself at its path, in the backup's own
// temporary folder.
//
// Anything below a source may have been put there by another program, and may change while the
// archive is built, so the walk follows no link and packs regular files only: a link, a FIFO, a
// device or a socket is left out, and so is a file whose name some extractor would read as more
// than a name (a "\" that Windows takes for a separator, a ":", control characters, bytes that
// are not UTF-8). The walk starts at the folder held when the source was judged, never at its
// name again, and goes by descriptors (FileSystem::WalkWithin): each folder is opened relative
// to its parent's descriptor without following a link and each file relative to its folder's as
// the regular file it must be, so a folder swapped for a link during the walk never leads out of
// the source, and a FIFO never blocks it. Each file is opened and judged when the walk meets
// it, let go of, and opened again only when its bytes are packed, reached again from the source's
// held folder the same way, then closed: the build holds a few descriptors whatever the number of
// files. A file is packed as it was when opened: as far as the size it had then, read in chunks
// that hear the run's stop, so a save that grows without end cannot hold the backup; one that grew
// or was cut short while it was read is packed as far as was read and named in a warning, one the
// game renamed a newer save over meanwhile is packed as found, one gone by then is packed empty and
// named. An entry that is gone or of another kind by the time the walk opens it is left out and
// reported, and the build goes on. A folder that is the server's
// data directory and a file that is one of its files, whatever name they were reached by (a
// hard link, a folder moved in), are left out and reported as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/backup_options.h"
#include "control/backup_paths.h"

namespace vesk::control {

// Items of one kind left out of an archive, by the entry name each would have had, in walk
// order: the first few names and how many in all, so that a folder of a million items left out
// costs a few names, never a million.
struct LeftOutItems {
  static constexpr size_t kFirstNames = 10;
  std::vector<std::string> first;
  uint64_t count = 0;
  void Add(std::string name) {
    if (first.size() < kFirstNames) first.push_back(std::move(name));
    ++count;
  }
  bool empty() const { return count == 0; }
};

// What a build left out.
struct BackupArchiveReport {
  LeftOutItems not_regular;  // links, FIFOs, devices, sockets
  LeftOutItems unsafe_name;  // names not every extractor keeps inside its folder
  // Entries gone, or no longer of the kind listed, when the walk came to open them: a save the
  // game replaced meanwhile, a folder swapped for a link.
  LeftOutItems changed;
  // The server's data directory or one of its files under another name (a hard link).
  LeftOutItems data_directory;
  // Folders whose contents lie deeper below their source than any walk goes (kMaxWalkDepth),
  // with a "/" after the name: what is in them is left out.
  LeftOutItems too_deep;
  // Files of the log folder with another name elsewhere (a hard link): no log.
  LeftOutItems other_names;
  // Files gone, or no longer regular files, when their bytes were to be packed: empty entries.
  LeftOutItems gone_when_packed;
  // Files that grew or were cut short while they were read, each with what was packed
  // ("Saved/x.sav (grew: packed as its first 1 GiB)").
  LeftOutItems changed_while_read;
  // Sparse files far larger than the data they hold (BackupBudget::max_hole_bytes), each with
  // its size and its data ("Saved/x.sav (1 TiB, 4 KiB of data)"): left out when the walk met
  // them, empty in the archive when they became so before their bytes were packed.
  LeftOutItems sparse;
  // One sentence per kind of item left out, naming the first few ("2 items were left out of the
  // archive (not a regular file or folder): a, b."); none when nothing was left out.
  std::vector<std::string> Warnings() const;
};

// A backup past its budget; nothing is archived: "backup too large: more than 50000 files and
// folders below the backup's sources; nothing was archived".
inline const ErrorKind kBackupTooLarge{"backup too large"};

// Whether every extractor writes an entry of this name ("/"-separated) as that name below its
// folder: no "\", no character Windows refuses in a name (: * ? " < > |), no control character,
// valid UTF-8.
bool SafeArchiveEntryName(std::string_view name);

// Writes the archive at `archive_path` (replacing a file there): each source in order, a file
// as one entry named by its archive root, a folder as one entry per regular file below it named
// by the archive root, "/" and the file's relative path. Each source is read through the folder
// it holds; below it no link is followed. A folder that is one of the sources' `skip_items`
// (by device and inode, whatever its name) is not entered, nor is the contents of a folder
// kMaxWalkDepth levels below its source, and nothing of the data directory (`sources.protect`)
// is packed. What was left out is in the report. Any other failure ends the build (a folder that
// cannot be listed, a file that cannot be opened for another reason than being gone or changed,
// also a read failure that libzip meets while it writes the entries' data when the archive is
// finished); the archive is then incomplete and must not be used. So does the stop of `ctx`
// (null: none), heard at each entry of a walk and between two chunks of a file, and a budget
// passed (kBackupTooLarge).
Result<BackupArchiveReport> CreateBackupArchive(FileSystem& fs, const std::string& archive_path,
                                                const BackupSources& sources,
                                                const ContextPtr& ctx = nullptr,
                                                const BackupBudget& budget = {});

// Removes the archive file `artifact` (a copy's path as catalogued) through its folder, held
// again for this as a destination is held (HoldBackupDestination, but nothing is made): resolved
// once, opened with no link followed on the way, never at or inside the data directory or
// /proc, /sys or /dev. The file's name is then removed there, a link itself and never what it
// leads to. A blank path, and a folder or file already gone, are no failure.
Status RemoveArchiveCopy(FileSystem& fs, const std::string& artifact,
                         const ProtectedItems& protect);

}  // namespace vesk::control
