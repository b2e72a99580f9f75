#!/usr/bin/env bash
# held_folders_fixture.sh CHECK: runs the held-folder check CHECK over a made-up tree. The check
# covers every file: a call that takes a path in a new file no list names must be refused,
# naming the file and line, whatever its form (a path member of a FileSystem under any name the
# tree gives one, an alias, through (*p), split over lines or with nested parentheses, a free
# helper, a path helper of a file that may take paths, std::filesystem, the file streams, a
# system call qualified or not, named, pointed to or by its number, a program started or a working
# folder changed by path, the default file system asked for, a name pasted together), read as
# the compiler reads it (a digit separator or a raw string hides nothing after it); work
# through a held folder, a file listed as working in the manager's own places, and a listed
# line must pass, while an unlisted line in a file with listed lines is refused. A new file that
# acts through a held folder is listed among the consumers; one that only names the type is not.
set -euo pipefail
source "$(dirname "$0")/form_table.sh"
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/quento" "$tree/src/config" "$tree/src/control" "$tree/src/saves"
printf '%s\n' 'Status Prune(HeldFolder& held) {' '  for (const DirEntry& e : *listed) {' \
  '    auto info = held.dir->Lstat(e.name);' '    (void)held.dir->Remove(e.name);' '  }' \
  '  return pending->MoveTo(name, *processed, name);' '}' >"$tree/src/quento/service.cpp"
printf 'Status Load(FileSystem& fs) { return fs.ReadFile(cfg.ConfigPath); }\n' \
  >"$tree/src/config/config.cpp"
# A path helper of a file that may take paths.
printf 'Status SaveConfig(const Config& cfg, const std::string& config_path);\n' \
  >"$tree/src/config/config.h"
printf '%s\n' 'Status Run() {' \
  '  VESK_ASSIGN_OR_RETURN(const RegularFile built, fs_.OpenRegularFile(archive));' \
  '}' >"$tree/src/control/backups.cpp"
# A name the tree gives a FileSystem elsewhere (a function that hands one back, a member).
printf '%s\n' 'struct Run {' '  FileSystem& disk() const;' '  std::shared_ptr<FileSystem> store_files;' \
  '};' >"$tree/src/saves/run.h"
if ! out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: a held folder, a file of the manager's own places or a listed line was refused:"
  echo "$out"
  exit 1
fi

new="$tree/src/saves/reader.cpp"
# "line|code": each form is the body of a new function; the refusal must name the line where
# the call (or the stream, or std::filesystem) is.
forms=(
  '2|fs_.Remove(JoinPath({dir, entry.name}))'
  '2|fs.ListDir(layout.pending_path)'
  '2|fs_->Lstat(path)'
  '2|FileSystem::Default()->Rename(a, b)'
  '2|MkdirAll(folder, 0755)'
  '2|std::filesystem::remove(path)'
  '2|::unlink(path.c_str())'
  '2|DirExists(folder)'
  '2|run.disk().MkdirAll(target, 0755)'
  '2|store_files->ReadFile(path)'
  '2|FileSystemOrDefault(options.fs).WriteFileAtomic(path, data, 0644)'
  '3|auto& disk = fs;\n  (void)disk.Remove(path)'
  '3|auto& disk = fs;\n  (void)disk.ReadFile(path)'
  '2|(*store_files).Remove(path)'
  '2|(*ptr).ReadFile(path)'
  '3|(void)fs_\n      .Remove(path)'
  '2|(void)fs_.Remove(\n      path)'
  '2|(void)fs_.Rename(JoinPath({Dir(Base(path)), (name)}), (to))'
  '2|int fd = open(path.c_str(), O_RDONLY)'
  '3|int fd =\n      ::open  (path.c_str(), O_RDONLY)'
  '2|FILE* f = fopen(path.c_str(), "r")'
  '2|std::ifstream in(path)'
  '2|std::ofstream out(path, std::ios::trunc)'
  '2|std::fstream io(path)'
  '2|::chmod(path.c_str(), 0644)'
  '2|::truncate(path.c_str(), 0)'
  '2|::access(path.c_str(), R_OK)'
  '2|::link(from.c_str(), to.c_str())'
  '2|symlink(target.c_str(), path.c_str())'
  '2|::readlink(path.c_str(), buf, sizeof buf)'
  '2|::execv(path.c_str(), argv)'
  '2|execvp(program.c_str(), argv)'
  '2|::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ)'
  '2|posix_spawn_file_actions_addchdir_np(&actions, folder.c_str())'
  '2|::chdir(folder.c_str())'
  '2|::fchdir(fd); (void)::chroot(folder.c_str())'
  '2|(void)config::SaveConfig(cfg, path)'
  # Read as the compiler reads it: a digit separator, a raw string or a quote in a literal hides
  # nothing after it on the line.
  "2|int budget = 1'000; (void)::unlink(path.c_str())"
  '2|auto text = R"(a " quote)"; (void)::unlink(path.c_str())'
  "2|char q = '\\''; (void)::unlink(path.c_str())"
  '2|auto s = u8R"x(a)" b)x"; ::unlink(path.c_str())'
  # Every path call, whatever it is called and however it is reached.
  '2|(void)RemoveAll(path)'
  '2|::fstatat(AT_FDCWD, path.c_str(), &st, 0)'
  '2|::syscall(SYS_unlink, path.c_str())'
  '2|::syscall(__NR_openat, AT_FDCWD, path.c_str(), O_RDONLY)'
  '2|std::system(command.c_str())'
  '2|zip_t* z = zip_open(path.c_str(), ZIP_CREATE, &err)'
  '2|struct stat64 st; ::stat64(path.c_str(), &st)'
  '2|::mknodat(AT_FDCWD, path.c_str(), S_IFIFO | 0600, 0)'
  '2|::setxattr(path.c_str(), "user.x", "1", 1, 0)'
  '2|auto gone = &::unlink'
  '2|int (*gone)(const char*) = unlink'
  '2|std::invoke(unlink, path.c_str())'
  '2|auto disk = FileSystem::Default()'
  '2|(void)FileSystem::Default()->ReadFile(path)'
  '2|auto made = AbsolutePath(path)'
  '2|int VESK_JOIN(un, link)(const char*); auto x = a##b'
  '2|auto gone = [](const auto& p) { return ::unlink(p.c_str()); }'
  # A capability made rather than handed over by the composition root.
  '2|auto folders = GameFoldersMaker::Over(nullptr)'
  '2|auto folders = files::GameFoldersOn(options.fs)'
)
# Each form in a file of its own, all checked in one run (the check reads the whole tree at once).
write_forms "$tree/src/saves" 'void Save()'
if out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: the forms in new files passed the check"
  exit 1
fi
if grep -qE "^src/(config|control|quento)" <<<"$out"; then
  echo "FAIL: a line of the manager's own places or a listed line was refused:"$'\n'"$out"
  exit 1
fi
expect_forms_refused "$out" src/saves
rm "$tree"/src/saves/form_*.cpp

# A file that holds the game's folders as a GameFolders names no file system, not even to pass
# one on.
printf '%s\n' 'Saves::Saves(Options o) : folders_(files::GameFoldersOn(o.fs)) {}' \
  'Status Saves::Keep(FileSystem& disk) { return Other(disk); }' >"$new"
if out=$(bash "$check" --root "$tree" 2>&1) || ! grep -q "^src/saves/reader.cpp:2:" <<<"$out"; then
  echo "FAIL: a FileSystem named beside a GameFolders was not refused:"$'\n'"$out"
  exit 1
fi

# What acts on no path passes: a held folder's members of the same names, a member function
# named like a system call, a local of such a name, the stat type, a comment and texts that
# mention one (raw strings and digit separators among them), and the walk from a held folder.
printf '%s\n' 'Status Keep(HeldFolder& held, Reader& reader) {' '  (void)held.dir->Remove(name);' \
  '  (void)held.dir->Rename(a, b);' '  reader.open(name);' '  // fs.ReadFile(path) is never called' \
  '  LogLine("cannot open(\"x\")");' '  auto raw = R"(unlink(path) "still text)";' \
  "  int n = 1'000'000; size_t open = 0; Take(n, open);" '  struct stat st;' \
  '  /* ::unlink(path) */ return WalkWithin(*held.dir, visit);' '}' >"$new"
if ! out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: work through a held folder, a member function or a comment was refused:"$'\n'"$out"
  exit 1
fi
rm "$new"

# A line the list does not name, in a file whose other line it names.
printf '  (void)fs_.RemoveAll(options_.destination);\n' >>"$tree/src/control/backups.cpp"
if out=$(bash "$check" --root "$tree" 2>&1) || ! grep -q "^src/control/backups.cpp:4:" <<<"$out"; then
  echo "FAIL: an unlisted line beside a listed one was not refused:"$'\n'"$out"
  exit 1
fi

printf 'Status Keep(Directory& saves) { return saves.MakeDir("x", 0755); }\n' >"$new"
if ! bash "$check" --root "$tree" --consumers | grep -qx "src/saves/reader.cpp"; then
  echo "FAIL: a new file that acts through a held folder is not among the consumers"
  exit 1
fi
printf '// Nothing here holds a HeldFolder or a Directory.\nint Count(const HeldFolder* none);\n' >"$new"
if bash "$check" --root "$tree" --consumers | grep -qx "src/saves/reader.cpp"; then
  echo "FAIL: a file that only names the held-folder type is among the consumers"
  exit 1
fi
# The file system that opens paths is not even included by a file outside the lists.
printf '#include "base/fs.h"\n' >"$new"
if out=$(bash "$check" --root "$tree" 2>&1) || ! grep -q "^src/saves/reader.cpp:1:" <<<"$out"; then
  echo "FAIL: an include of base/fs.h in a new file was not refused:"$'\n'"$out"
  exit 1
fi
rm "$new"

# An entry listed twice fails the check, which otherwise would count it as used by the other's
# lines: the check run again from a copy whose first own file is listed twice.
mkdir -p "$tree/scripts"
cp "$(dirname "$check")/code-view.sh" "$tree/scripts/"
awk '{ print } /^own_files=\(/ { getline; print; print }' "$check" >"$tree/scripts/check-held-folders.sh"
if out=$(bash "$tree/scripts/check-held-folders.sh" --root "$tree" 2>&1) ||
  ! grep -q "is listed twice; list it once" <<<"$out"; then
  echo "FAIL: an entry listed twice was not refused:"$'\n'"$out"
  exit 1
fi
echo "PASS: a path call in any file outside the lists is refused; listed ones and held folders are not"
