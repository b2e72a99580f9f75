#!/usr/bin/env bash
# Held folders: code that works in the game's folders (the install root, the SteamCMD root, a
# folder the operator named) acts on a folder only through the descriptor HoldManagedFolder
# hands back (base/held_folder.h), never by its path again: a path is looked up anew by the
# kernel at every call, and a writer of the game's folders can swap a folder for a link between
# two calls. The check covers every source file of src/ and cmd/: a new file that touches the
# game's folders is covered without anyone remembering to add it. It refuses a file-system call
# that takes a path: a path member of a FileSystem (through any name the tree gives one: a
# variable, a member, a function that hands one back), one of the free helpers that take a
# path, std::filesystem, and the raw system calls that take a path.
#
# What may take a path is listed below with its reason: a whole file that works only in the
# manager's own places (its data directory, its own 0700 temporary folders, the configuration,
# the TLS identity, /proc), or one line (a folder of the manager's own, the resolution that
# precedes a hold). An entry that matches nothing any more is refused too, so the lists stay as
# short as the code.
#
# Prints every refused line and exits 1 when there is any.
#
#   check-held-folders.sh [--root DIR]   check DIR (default: this repository)
#   check-held-folders.sh --consumers    print the source files that work in the game's folders
#                                        (they take a held folder)
#   check-held-folders.sh --steps        print the source files that take in from the game's side
#                                        through the bounded primitives (base/intake.h)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
default_root=1
consumers=0
steps=0
while (($#)); do
  case "$1" in
    --root) root="$2"; default_root=0; shift 2 ;;
    --consumers) consumers=1; shift ;;
    --steps) steps=1; shift ;;
    *) echo "check-held-folders: unknown argument $1" >&2; exit 2 ;;
  esac
done

# "path|why": files whose every path call is in the manager's own places, or that are the
# primitives the held folders are built on.
own_files=(
  "src/base/fs.cpp|the file-system primitives themselves: the caller chooses the path, and the caller is checked"
  "src/base/fs.h|the file-system primitives and their wrappers: the caller chooses the path, and the caller is checked"
  "src/base/zip_writer.cpp|writes a backup archive into the run's own 0700 temporary folder and reads the files the held walk opened"
  "src/base/owner_only.cpp|the manager's own secret files in the data directory, made or narrowed to owner-only"
  "src/config/config.cpp|config.json in the data directory"
  "src/tlsutil/certificate.cpp|the TLS certificate and key in the data directory"
  "src/db/store.cpp|the database's folder, the data directory"
  "src/db/legacy_state.cpp|the legacy state file in the data directory"
  "src/discord/token.cpp|the bot token file the operator names in the configuration"
  "src/http/server.cpp|/dev/null, kept as a spare descriptor for when descriptors run out"
  "cmd/vesk-server/main.cpp|a test build's dispatch log, named by its environment"
)

# "path|extended regular expression matched against the line (no "|" in it)|why it may take a
# path".
allowed=(
  "src/base/held_folder.cpp|fs\\.Lstat\\(system\\)|/proc, /sys and /dev, looked at to know them by identity"
  "src/base/held_folder.cpp|fs\\.OpenDirectory\\(judged\\.base\\)|the install root (or \"/\") as the hold resolved it once, opened with no link followed; the folder is reached beneath its descriptor, then checked by identity"
  "src/base/own_folder.cpp|fs\\.OpenDirectory\\(resolved\\)|a shared place of the manager's own (the temporary folder), opened with no link followed; its own folders are made and removed through it"
  "src/base/held_folder.cpp|fs\\.OpenDirectory\\(path\\)|a data directory, opened with no link followed to know it and its files by identity"
  "src/control/backups.cpp|OpenRegularFile\\(archive\\)|the archive libzip wrote in the run's own temporary folder, read back for the copies"
  "src/control/backup_paths.cpp|OpenDirectory\\(DirPath\\(\\*resolved\\)\\)|a look that only chooses the operator's message (missing or refused); the sources themselves are held"
  "src/files/file_copy.cpp|OpenDirectory\\(\"/\"\\)|the root, from which a resolved path is opened with no link followed (Directory::Descend)"
  "src/files/file_copy_zip.cpp|base\\(\\)\\.NewWritableFile\\(path, created\\)|the archive libzip writes, created O_EXCL and O_NOFOLLOW in the copy's own staging folder"
  "src/install/download.cpp|CreateTemp\\(dir_, prefix_|a downloaded archive, made 0600 with O_EXCL in the temporary folder"
  "src/install/download.cpp|Remove\\(file_->path\\)|the download's own temporary file, removed when the download fails"
  "src/install/steamcmd.cpp|Remove\\(path_\\)|a job's own downloaded archive in the temporary folder, unlinked (never followed) when the job ends"
  "src/install/ue4ss_install.cpp|FileExists\\(required\\)|the quento payload the program brings beside itself, not a game folder"
  "src/install/ue4ss_install.cpp|RealPath\\(payload\\)|the quento payload the program brings, resolved once and then held"
  "src/install/ue4ss_install.cpp|OpenDirectory\\(resolved\\)|the quento payload the program brings, opened with no link followed"
  "src/install/zip_extract.cpp|NewRandomAccessFile\\(archive\\)|the job's own downloaded archive in the temporary folder"
  "src/install/zip_extract.cpp|Stat\\(archive\\)|the job's own downloaded archive in the temporary folder"
  "src/control/runtime.cpp|std::filesystem::status\\(path, ec\\)|a look whether the game's executable is there before a launch: a stat, never an open, and what it finds only chooses the operator's message"
  "src/runtime/process_posix.cpp|::opendir\\(\"/proc\"\\)|/proc, listed to find the game's processes"
  "src/runtime/process_posix.cpp|::open\\(ProcPath\\(pid|/proc/<pid>, read to watch a process"
)


# Every name the tree gives a FileSystem: a variable, a member or a parameter declared as one (by
# reference, pointer or smart pointer), and a function that hands one back.
receivers() {
  (cd "$root" && grep -rhoE --include='*.cpp' --include='*.h' \
    '\b(FileSystem|std::(shared|unique)_ptr<(vesk::)?FileSystem>)[[:space:]]*(const)?[[:space:]]*[&*]*[[:space:]]*[A-Za-z_][A-Za-z0-9_]*' \
    src cmd 2>/dev/null || true) |
    sed -E 's/.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)$/\1/' |
    grep -vxE 'FileSystem[A-Za-z]*|const|operator|override|final' | sort -u | paste -sd'|'
}
# Besides the names the project's convention gives one everywhere.
names="fs|fs_|FileSystemOrDefault|Default"
if more=$(receivers) && [[ -n "$more" ]]; then names+="|$more"; fi

methods='ListDir|Lstat|Stat|Remove|Rename|RenameNoReplace|RealPath|OpenRegularFile|ReadRegularFile'
methods+='|ReadFile|NewRandomAccessFile|NewWritableFile|Mkdir|MkdirAll|RemoveAll|Walk|WalkWithin'
methods+='|FileExists|DirExists|PathExists|WriteFile|WriteFileAtomic|RewriteInPlace'
methods+='|RewriteRegularFileInPlace|CopyFile|NewReplacingFile|MakeTempDir|CreateTemp|OpenDirectory'
# The receiver, with the arguments of a call that hands it back ("run.fs()", "Default()").
receiver="(\\b(${names})(\\([^()]*\\))?)[[:space:]]*(\\.|->)[[:space:]]*"
free='(^|[^.>:[:alnum:]_])(ReadFile|WriteFile|WriteFileAtomic|MkdirAll|RemoveAll|FileExists|DirExists|PathExists)\('
raw='std::filesystem|::(open|openat|opendir|stat|lstat|unlink|unlinkat|rename|renameat|realpath|mkdir|rmdir|fopen|remove)\('
pattern="${receiver}(${methods})\(|${free}|${raw}"
holds='HoldManagedFolder\(|HeldFolder\b|\bDirectory\b[[:space:]]*[&*>]|OpenDirectory\('

# The entry of `list` (name of an array of "path|..." entries) whose path is `file`, if any.
file_entry() {
  local -n list=$2
  local entry
  for entry in "${list[@]}"; do
    if [[ "$1" == "${entry%%|*}" ]]; then
      echo "$entry"
      return 0
    fi
  done
  return 1
}

# The allow-list entry that covers "file:line:text", if any.
allowed_by() {
  local file=$1 text=$2 entry path rest expr
  for entry in "${allowed[@]}"; do
    path=${entry%%|*}
    rest=${entry#*|}
    expr=${rest%%|*}
    if [[ "$file" == "$path" ]] && grep -qE -- "$expr" <<<"$text"; then
      echo "$entry"
      return 0
    fi
  done
  return 1
}

# What takes in through the bounded primitives: an intake of its own, a bounded read or listing,
# an archive entry read when packed.
intakes='\bIntake[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[({]|\b(ReadBounded|ListBounded|AddFileWhenPacked)\(|\bBoundedReader\b'
if ((steps)); then
  (cd "$root" && grep -rlE --include='*.cpp' "$intakes" src cmd 2>/dev/null | grep -v '^src/base/' |
    sort -u || true)
  exit 0
fi

if ((consumers)); then
  (cd "$root" && grep -rlE --include='*.cpp' "$holds" src cmd 2>/dev/null | grep -v '^src/base/' |
    sort -u || true)
  exit 0
fi

status=0
declare -A used=()
hits=$(cd "$root" && grep -rnE --include='*.cpp' --include='*.h' "$pattern" src cmd 2>/dev/null |
  sort || true)
while IFS= read -r hit; do
  [[ -n "$hit" ]] || continue
  file=${hit%%:*}
  rest=${hit#*:}
  text=${rest#*:}
  # Comments do not call anything.
  [[ "$text" =~ ^[[:space:]]*// ]] && continue
  if entry=$(file_entry "$file" own_files) || entry=$(allowed_by "$file" "$text"); then
    used["$entry"]=1
    continue
  fi
  echo "$hit"
  status=1
done <<<"$hits"
if ((status != 0)); then
  echo "check-held-folders: the lines above act on a path; in the game's folders hold the" \
    "folder (HoldManagedFolder, base/held_folder.h) and act through its Directory; in the" \
    "manager's own places give the file or the line a reason in scripts/check-held-folders.sh" >&2
fi

if ((default_root)); then
  for entry in "${own_files[@]}" "${allowed[@]}"; do
    if [[ -z "${used[$entry]:-}" ]]; then
      what=$(cut -d'|' -f2 <<<"$entry")
      echo "check-held-folders: \"${entry%%|*}\" is allowed \"$what\" but no line matches it" \
        "any more; take it off the list" >&2
      status=1
    fi
  done
fi
exit "$status"
