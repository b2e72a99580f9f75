#include "control/backup_archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/intake.h"
#include "base/path.h"
#include "base/text.h"
#include "base/zip_writer.h"

namespace vesk::control {
namespace {

// How many data ranges of a file are looked at to tell its holes; past them, all is data.
constexpr size_t kMaxDataRanges = 4096;

// Whether opening an entry failed because it is no longer what the listing showed: gone, or
// now of another kind (a folder swapped for a link, a file for a FIFO).
bool ChangedUnderTheWalk(const Error& err) {
  return IsError(err, kFileNotExist) || IsError(err, kNotRegularFile) ||
         IsError(err, kNotDirectory);
}

// The folder `rel_dir` ("a/b"; "" for `from` itself) below `from`, each component opened from
// the one before without following a link.
Result<std::unique_ptr<Directory>> OpenBelow(Directory& from, std::string_view rel_dir) {
  std::unique_ptr<Directory> at;
  Directory* cur = &from;
  size_t start = 0;
  while (start <= rel_dir.size()) {
    size_t slash = rel_dir.find('/', start);
    if (slash == std::string_view::npos) slash = rel_dir.size();
    VESK_ASSIGN_OR_RETURN(at, cur->OpenDir(std::string(rel_dir.substr(start, slash - start))));
    cur = at.get();
    start = slash + 1;
  }
  return at;
}

class ArchiveBuild {
 public:
  ArchiveBuild(FileSystem& fs, const std::string& archive_path, const BackupSources& sources,
               ContextPtr ctx, const BackupBudget& budget)
      : zip_(fs, archive_path, ZipNameEncoding::kUtf8),
        sources_(sources),
        protect_(sources.protect),
        ctx_(ctx ? std::move(ctx) : Context::Background()),
        budget_(budget) {
    zip_.SetContext(ctx_);
    // What is read when the entries are packed, the files that grew since the walk met them
    // included, never passes the budget the walk judged them by.
    zip_.SetByteBudget(budget_.max_bytes, "backup too large: the files packed");
  }

  Status Create() { return zip_.Create(); }
  Status Close() { return zip_.Close(); }
  BackupArchiveReport& report() { return report_; }

  Status AddSource(const BackupSource& source) {
    // The source was held where it was judged (its configured path may lead through links the
    // operator made, an install root on another disk): what lies below is taken only as it is,
    // reached through the descriptors of the folders above it and never by its path, so a
    // folder swapped for a link meanwhile leads nowhere.
    if (!source.file.empty()) {
      const std::string& name = source.archive_root;
      VESK_RETURN_IF_ERROR(CountEntry());
      Result<RegularFile> opened = source.dir->OpenFile(source.file);
      if (!opened && IsError(opened.error(), kNotRegularFile)) {
        report_.not_regular.Add(name);
        return {};
      }
      if (!SafeArchiveEntryName(name)) {
        report_.unsafe_name.Add(name);
        return {};
      }
      return AddOpened(std::move(opened), name);
    }
    VESK_ASSIGN_OR_RETURN(FileInfo held, source.dir->Info());
    if (sources_.Skipped(held)) return {};
    // The walk of a folder of any breadth takes each entry from the budget and hears the stop
    // between two of them.
    return EntryBudget(FileSystem::WalkWithin(
        *source.dir, entries_,
        [&](const std::string& rel, const DirEntry& entry, Directory& parent)
            -> Result<std::unique_ptr<Directory>> { return Visit(source, rel, entry, parent); },
        [&](const std::string& rel) -> Status {
          report_.too_deep.Add(source.archive_root + "/" + rel + "/");
          return {};
        }));
  }

 private:
  // One entry of the walk, to be packed as `name`: a folder is opened to be walked, a regular
  // file to be packed.
  Result<std::unique_ptr<Directory>> Visit(const BackupSource& source, const std::string& rel,
                                           const DirEntry& entry, Directory& parent) {
    const std::string name = source.archive_root + "/" + rel;
    if (entry.type == FileType::kDir) {
      if (!SafeArchiveEntryName(name)) {
        report_.unsafe_name.Add(name + "/");
        return nullptr;
      }
      auto below = parent.OpenDir(entry.name);
      if (!below) {
        if (!ChangedUnderTheWalk(below.error())) return below;
        report_.changed.Add(name);
        return nullptr;
      }
      // A destination or the backup root, under whatever name it has by now, and the data
      // directory moved or mounted into the source: known by what they are.
      VESK_ASSIGN_OR_RETURN(FileInfo info, (*below)->Info());
      if (sources_.Skipped(info)) return nullptr;
      if (protect_.IsDataDirectory(info)) {
        report_.data_directory.Add(name);
        return nullptr;
      }
      return below;
    }
    if (entry.type != FileType::kRegular) {
      report_.not_regular.Add(name);
      return nullptr;
    }
    if (!SafeArchiveEntryName(name)) {
      report_.unsafe_name.Add(name);
      return nullptr;
    }
    VESK_RETURN_IF_ERROR(AddWhenPacked(source, rel, entry, parent, name));
    return nullptr;
  }

  // A regular file met by the walk: opened now to be judged as before (gone, of another kind,
  // one of the data directory's), then let go of, and opened again only when libzip asks for its
  // bytes and closed after, so the archive holds one file open at a time however many it packs.
  // It is then reached again from its source's held folder, no link followed: a save the game
  // renamed over its name meanwhile is packed as found then (as a save renamed over it before
  // the walk would be), one gone or of another kind by then is packed empty and named, one of
  // the data directory is never read.
  Status AddWhenPacked(const BackupSource& source, const std::string& rel, const DirEntry& entry,
                       Directory& parent, const std::string& name) {
    Result<RegularFile> opened = parent.OpenFile(entry.name);
    VESK_ASSIGN_OR_RETURN(const bool packable, Packable(opened, name));
    if (!packable) return {};
    if (LogWithOtherNames(parent, opened->info)) {
      report_.other_names.Add(name);
      return {};
    }
    VESK_ASSIGN_OR_RETURN(const bool fits, WithinBudget(*opened, name));
    if (!fits) return {};
    const FileInfo seen = opened->info;
    opened->file.reset();
    const size_t slash = rel.rfind('/');
    std::string rel_dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    return zip_.AddFileWhenPacked(
        [this, &source, rel_dir = std::move(rel_dir), file = entry.name,
         name]() -> Result<RegularFile> { return OpenWhenPacked(source, rel_dir, file, name); },
        name, seen, [this, name](const ZipEntryRead& read) { NoteRead(name, read); });
  }

  Result<RegularFile> OpenWhenPacked(const BackupSource& source, const std::string& rel_dir,
                                     const std::string& file, const std::string& name) {
    VESK_RETURN_IF_ERROR(ctx_->Check());
    Result<Directory*> folder = FolderOf(source, rel_dir);
    Result<RegularFile> opened =
        folder ? (*folder)->OpenFile(file) : Result<RegularFile>(Fail(folder.error()));
    if (!opened) {
      if (!ChangedUnderTheWalk(opened.error())) return Fail(opened.error());
      report_.gone_when_packed.Add(name);
      return RegularFile{};
    }
    if (protect_.IsDataFile(opened->info)) {
      report_.data_directory.Add(name);
      return RegularFile{};
    }
    if (LogWithOtherNames(**folder, opened->info)) {
      report_.other_names.Add(name);
      return RegularFile{};
    }
    // Made sparse since the walk met it (a truncate far past its data): packed empty.
    VESK_ASSIGN_OR_RETURN(const bool sparse, FarSparse(*opened, name));
    if (sparse) return RegularFile{};
    return opened;
  }

  // Whether `info`, a file of `folder`, has another name elsewhere while `folder` is the log
  // folder: anyone's file linked in among the logs, never packed as one.
  bool LogWithOtherNames(Directory& folder, const FileInfo& info) {
    if (info.links <= 1 || sources_.log_folders.empty()) return false;
    Result<FileInfo> held = folder.Info();
    if (!held) return true;
    return std::any_of(sources_.log_folders.begin(), sources_.log_folders.end(),
                       [&](const FileInfo& logs) { return logs.SameItem(*held); });
  }

  // The folder `rel_dir` of `source`, kept open while the entries of one folder are packed one
  // after another.
  Result<Directory*> FolderOf(const BackupSource& source, const std::string& rel_dir) {
    if (rel_dir.empty()) return source.dir.get();
    if (folder_ && folder_source_ == &source && folder_rel_ == rel_dir) return folder_.get();
    folder_.reset();
    VESK_ASSIGN_OR_RETURN(folder_, OpenBelow(*source.dir, rel_dir));
    folder_source_ = &source;
    folder_rel_ = rel_dir;
    return folder_.get();
  }

  // One more entry met by a walk, or a source file: past the budget, the build ends.
  Status CountEntry() { return EntryBudget(entries_.TakeEntry()); }
  // The entry past the budget, met by a walk or a source file, ends the build in the budget's
  // words; anything else as it is.
  Status EntryBudget(Status st) {
    if (st || !entries_.cut()) return st;
    return Fail(WithDetail(
        kBackupTooLarge,
        fmt::format("more than {} files and folders below the backup's sources; nothing was "
                    "archived",
                    budget_.max_entries)));
  }

  // Whether the file opened as `name` is a sparse file far larger than the data it holds (its
  // holes hold more than the budget allows and more than its data): then it is named in the
  // report. Its holes are found by SEEK_DATA / SEEK_HOLE, no byte read.
  Result<bool> FarSparse(const RegularFile& opened, const std::string& name) {
    const uint64_t size = opened.info.size;
    if (size <= budget_.max_hole_bytes) return false;
    VESK_ASSIGN_OR_RETURN(const uint64_t data, opened.file->DataBytes(size, kMaxDataRanges));
    const uint64_t holes = size - std::min(data, size);
    if (holes <= budget_.max_hole_bytes || holes <= data) return false;
    report_.sparse.Add(
        fmt::format("{} ({}, {} of data)", name, ByteCountText(size), ByteCountText(data)));
    return true;
  }

  // Whether the file opened as `name` where the walk met it is packed: a far sparse file is left
  // out (named); the others are counted against the budget of bytes by their size, and the one
  // that would pass it ends the build before anything is packed.
  Result<bool> WithinBudget(const RegularFile& opened, const std::string& name) {
    VESK_ASSIGN_OR_RETURN(const bool sparse, FarSparse(opened, name));
    if (sparse) return false;
    const uint64_t size = opened.info.size;
    if (size > budget_.max_bytes - std::min(planned_bytes_, budget_.max_bytes)) {
      return Fail(WithDetail(kBackupTooLarge,
                             fmt::format("more than {} in the files below the backup's sources "
                                         "(the first past it: {}); nothing was archived",
                                         ByteCountText(budget_.max_bytes), ToValidUTF8(name))));
    }
    planned_bytes_ += size;
    return true;
  }

  void NoteRead(const std::string& name, const ZipEntryRead& read) {
    if (read.shrunk) {
      report_.changed_while_read.Add(fmt::format("{} (cut short: {} of {} read)", name,
                                                 ByteCountText(read.bytes),
                                                 ByteCountText(read.size)));
    } else if (read.grew) {
      report_.changed_while_read.Add(
          fmt::format("{} (grew: packed as its first {})", name, ByteCountText(read.size)));
    }
  }

  // Whether a file opened where the walk met it is to be packed: one that is gone or no longer
  // a regular file by then is left out and reported, and so is a file of the data directory
  // under another name (a hard link: the file opened is what counts); any other failure ends the
  // build.
  Result<bool> Packable(const Result<RegularFile>& opened, const std::string& name) {
    if (!opened) {
      if (!ChangedUnderTheWalk(opened.error())) return Fail(opened.error());
      report_.changed.Add(name);
      return false;
    }
    if (protect_.IsDataFile(opened->info)) {
      report_.data_directory.Add(name);
      return false;
    }
    return true;
  }

  // Packs a file opened where the walk met it, when it is Packable.
  Status AddOpened(Result<RegularFile> opened, const std::string& name) {
    VESK_ASSIGN_OR_RETURN(const bool packable, Packable(opened, name));
    if (!packable) return {};
    VESK_ASSIGN_OR_RETURN(const bool fits, WithinBudget(*opened, name));
    if (!fits) return {};
    return zip_.AddOpenedFile(std::move(opened->file), name, opened->info,
                              [this, name](const ZipEntryRead& read) { NoteRead(name, read); });
  }

  ZipWriter zip_;
  const BackupSources& sources_;
  const ProtectedItems& protect_;
  const ContextPtr ctx_;
  const BackupBudget budget_;
  // The entries the walks meet and the source files, the sources together: the walks take
  // each from it, so they hear the stop between two entries and end at the first past the
  // budget.
  Intake entries_{ctx_, IntakeBudget{.max_bytes = 0, .max_entries = budget_.max_entries},
                  "the backup's sources"};
  uint64_t planned_bytes_ = 0;  // the sizes of the files to be packed
  BackupArchiveReport report_;
  // The folder whose files are being packed (FolderOf).
  std::unique_ptr<Directory> folder_;
  const BackupSource* folder_source_ = nullptr;
  std::string folder_rel_;
};

// The first few names, then how many more.
std::string NamesList(const LeftOutItems& names) {
  std::string listed;
  for (size_t i = 0; i < names.first.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += ToValidUTF8(names.first[i]);
  }
  if (names.count > names.first.size()) {
    listed += fmt::format(" and {} more", names.count - names.first.size());
  }
  return listed;
}

std::string NamesSentence(const LeftOutItems& names, std::string_view why) {
  return fmt::format("{} {} left out of the archive ({}): {}.", names.count,
                     names.count == 1 ? "item was" : "items were", why, NamesList(names));
}

}  // namespace

std::vector<std::string> BackupArchiveReport::Warnings() const {
  std::vector<std::string> out;
  if (!not_regular.empty()) {
    out.push_back(NamesSentence(not_regular, "not a regular file or folder"));
  }
  if (!unsafe_name.empty()) {
    out.push_back(NamesSentence(unsafe_name, "a name not safe for every extractor"));
  }
  if (!changed.empty()) {
    out.push_back(NamesSentence(changed, "changed or removed while the backup ran"));
  }
  if (!too_deep.empty()) {
    out.push_back(NamesSentence(
        too_deep, fmt::format("contents more than {} folder levels deep", kMaxWalkDepth)));
  }
  if (!data_directory.empty()) {
    out.push_back(NamesSentence(data_directory, "a file or folder of the server's data directory"));
  }
  if (!other_names.empty()) {
    out.push_back(
        NamesSentence(other_names, "a log file with another name elsewhere (a hard link)"));
  }
  if (!gone_when_packed.empty()) {
    out.push_back(fmt::format(
        "{} {} gone or no longer a regular file when packed, and {} empty in the archive: {}.",
        gone_when_packed.count, gone_when_packed.count == 1 ? "item was" : "items were",
        gone_when_packed.count == 1 ? "is" : "are", NamesList(gone_when_packed)));
  }
  if (!changed_while_read.empty()) {
    const bool one = changed_while_read.count == 1;
    out.push_back(
        fmt::format("{} {} while {} read, and {} packed as far as {} size when opened: {}.",
                    changed_while_read.count, one ? "item changed" : "items changed",
                    one ? "it was" : "they were", one ? "was" : "were", one ? "its" : "their",
                    NamesList(changed_while_read)));
  }
  if (!sparse.empty()) {
    out.push_back(NamesSentence(sparse, "a sparse file far larger than the data it holds"));
  }
  return out;
}

bool SafeArchiveEntryName(std::string_view name) {
  if (!ValidUTF8(name)) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("\\:*?\"<>|").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

Result<BackupArchiveReport> CreateBackupArchive(FileSystem& fs, const std::string& archive_path,
                                                const BackupSources& sources, const ContextPtr& ctx,
                                                const BackupBudget& budget) {
  ArchiveBuild build(fs, archive_path, sources, ctx, budget);
  VESK_RETURN_IF_ERROR(build.Create());
  for (const BackupSource& source : sources.sources) VESK_RETURN_IF_ERROR(build.AddSource(source));
  VESK_RETURN_IF_ERROR(build.Close());
  return std::move(build.report());
}

Status RemoveArchiveCopy(FileSystem& fs, const std::string& artifact,
                         const ProtectedItems& protect) {
  if (TrimSpace(artifact).empty()) return {};
  const std::string path = CleanPath(TrimSpace(artifact));
  VESK_ASSIGN_OR_RETURN(HeldFolder held, HoldManagedFolder(fs,
                                                           {.label = kBackupDestinationLabel,
                                                            .path = DirPath(path),
                                                            .install_root = "",
                                                            .may_hold_data_directory = true},
                                                           protect, WhenMissing::kLeave));
  if (!held.dir) return {};
  Status st = held.dir->Remove(BasePath(path));
  if (!st && !IsError(st.error(), kFileNotExist)) return st;
  return {};
}

}  // namespace vesk::control
