// What the jobs do inside the game's folders, through held folders only: a folder entered or
// made without following a link, a file read only when it is a regular file of bounded size,
// written as a new file renamed over its name, a tree copied entry by entry. Anyone who can
// write below the install root can leave a link, a FIFO or a device where a file of UE4SS
// belongs; none of them is followed, waited on or written through.
#include "base/intake.h"
#include "base/path.h"
#include "base/text.h"
#include "install/internal.h"

namespace vesk::install::internal {

Result<std::unique_ptr<Directory>> EnterFolder(Directory& in, const std::string& name) {
  auto folder = in.OpenOrMakeDir(name, 0755);
  if (!folder && IsError(folder.error(), kNotDirectory)) {
    return Fail(UnexpectedEntry(in, name, "a folder"));
  }
  return folder;
}

Result<std::unique_ptr<Directory>> EnterFolders(Directory& in, std::string_view rel) {
  std::unique_ptr<Directory> current;
  for (std::string_view name : Split(rel, "/")) {
    if (name.empty() || name == ".") continue;
    VESK_ASSIGN_OR_RETURN(current, EnterFolder(current ? *current : in, std::string(name)));
  }
  if (!current) return Fail(ErrnoError("open", in.path() + "/" + std::string(rel), EINVAL));
  return current;
}

Result<std::optional<std::string>> ReadOptionalHeldFile(Directory& in, const std::string& name,
                                                        uint64_t max_bytes,
                                                        const ProtectedItems& protect) {
  auto look = in.Lstat(name);
  if (!look) {
    if (IsError(look.error(), kFileNotExist)) return std::optional<std::string>();
    return Fail(look.error());
  }
  if (look->type != FileType::kRegular) return Fail(UnexpectedEntry(in, name, "a regular file"));
  FileInfo opened;
  auto data = in.ReadRegularFile(name, max_bytes, &opened);
  if (!data) {
    // Swapped for something else since the look.
    if (IsError(data.error(), kNotRegularFile)) {
      return Fail(UnexpectedEntry(in, name, "a regular file"));
    }
    return Fail(data.error());
  }
  if (protect.IsDataFile(opened)) {
    return Fail(Error(fmt::format("{}/{} is {}", in.path(), name, kDataFileUnderAnotherName.text))
                    .AlsoIs(kDataFileUnderAnotherName));
  }
  return std::optional<std::string>(std::move(*data));
}

Status ReplaceHeldFile(Directory& in, const std::string& name, std::string_view data, mode_t mode) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file,
                        in.NewReplacingFile(name, WriteOptions{.mode = mode, .exact_mode = true}));
  VESK_RETURN_IF_ERROR(file->Append(data));
  return file->Close();
}

namespace {

// Copies the regular file `name` as far as its size when it was opened, each chunk taken from
// `bytes` (the tree's budget and the job's stop): a file that grows meanwhile is copied as it was.
Status CopyHeldFile(Directory& from, Directory& to, const std::string& name, Intake& bytes) {
  auto opened = from.OpenFile(name);
  if (!opened) {
    if (IsError(opened.error(), kNotRegularFile)) {
      return Fail(UnexpectedEntry(from, name, "a regular file"));
    }
    return Fail(opened.error());
  }
  mode_t perm = opened->info.mode & 0777;
  if (perm == 0) perm = 0644;
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> out,
                        to.NewReplacingFile(name, WriteOptions{.mode = perm}));
  VESK_ASSIGN_OR_RETURN(const BoundedRead read,
                        ReadBounded(*opened->file, 0, opened->info.size, bytes,
                                    [&](std::string_view chunk) { return out->Append(chunk); }));
  if (read.cut) return Fail(bytes.BytesExceeded());
  return out->Close();
}

}  // namespace

Status CopyTree(Directory& from, Directory& to, const CopyTreeRules& rules,
                const std::stop_token& stop) {
  // One walk by descriptors with its own stack and depth bound (FileSystem::WalkWithin): a tree
  // deeper than kMaxWalkDepth ends the copy with kTooDeep, never the process.
  MirrorFolders targets(to);
  // What is copied was unpacked from an archive (or shipped with the manager): no more than an
  // archive may unpack.
  Intake entries(stop, Error(kInstallJobStopped),
                 {.max_bytes = 0, .max_entries = kMaxArchiveEntries}, "the staged files");
  Intake bytes(stop, Error(kInstallJobStopped), {.max_bytes = kMaxArchiveBytes},
               "the staged files");
  auto visit = [&](const std::string& rel, const DirEntry& entry,
                   Directory& in) -> Result<std::unique_ptr<Directory>> {
    if (stop.stop_requested()) return Fail(kInstallJobStopped);
    Directory& into = targets.FolderOf(rel);
    if (entry.type == FileType::kDir) {
      if (rules.skip && rules.skip(rel)) return nullptr;
      VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> sub_from, in.OpenDir(entry.name));
      VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> sub_to, EnterFolder(into, entry.name));
      targets.Enter(rel, std::move(sub_to));
      return sub_from;
    }
    if (entry.type != FileType::kRegular) {
      return Fail(UnexpectedEntry(in, entry.name, "a regular file"));
    }
    if (rules.keep && rules.keep(rel)) {
      auto there = into.Lstat(entry.name);
      if (there && there->type != FileType::kRegular) {
        return Fail(UnexpectedEntry(into, entry.name, "a regular file"));
      }
      if (there) return nullptr;
      if (!IsError(there.error(), kFileNotExist)) return Fail(there.error());
    }
    VESK_RETURN_IF_ERROR(CopyHeldFile(in, into, entry.name, bytes));
    return nullptr;
  };
  return FileSystem::WalkWithin(from, entries, visit);
}

Result<bool> HeldRegularFileExists(FileSystem& fs, std::string_view label, const std::string& path,
                                   const ProtectedItems& protect) {
  VESK_ASSIGN_OR_RETURN(HeldFolder held,
                        HoldManagedFolder(fs, {label, DirPath(path), ""}, protect));
  if (!held.dir) return false;
  const std::string name = BasePath(path);
  auto look = held.dir->Lstat(name);
  if (!look) {
    if (IsError(look.error(), kFileNotExist)) return false;
    return Fail(look.error());
  }
  if (look->type != FileType::kRegular) {
    return Fail(UnexpectedEntry(*held.dir, name, "a regular file"));
  }
  return true;
}

}  // namespace vesk::install::internal
