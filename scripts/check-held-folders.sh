#!/usr/bin/env bash
# Held folders: the code that works in the game's folders (the outbox consumer, the log reader,
# the backups, the script file copy, the settings file) acts on a folder only through the
# descriptor HoldManagedFolder hands back (base/held_folder.h), never by its path again: a path
# is looked up anew by the kernel at every call, and a writer of the game's folders can swap a
# folder for a link between two calls. This check refuses a file-system call that takes a path
# in those files: a path member of a FileSystem (named fs or fs_, as everywhere in src/), one
# of the free helpers that take a path, std::filesystem, and the raw system calls that take a
# path. A call that is right by its path (a folder of the manager's own, the resolution that
# precedes a hold) is allowed by a line of the list below with its reason. It also refuses an
# entry of the list that matches nothing any more, so the list stays as short as the code.
# Prints every refused line and exits 1 when there is any.
#
#   check-held-folders.sh [--root DIR]   check DIR (default: this repository)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
default_root=1
while (($#)); do
  case "$1" in
    --root) root="$2"; default_root=0; shift 2 ;;
    *) echo "check-held-folders: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The files that work in the game's folders: a path ending in "/" covers a folder.
scope=(
  src/quento/
  src/files/
  src/control/backup
  src/db/managed_settings.cpp
  src/games/palworld/settings_file.cpp
)

# "path|extended regular expression matched against the line|why it may take a path".
allowed=(
  "src/control/backups.cpp|::open\\(path\\.c_str\\(\\)|a run's own temporary folder (0700, just made by MakeTempDir), opened with no link followed to hold its lock"
  "src/control/backups.cpp|MakeTempDir\\(TempParent|the run's own temporary folder: 0700 under the temporary parent, not a game folder"
  "src/control/backups.cpp|RemoveAll\\(temp\\)|the run's own temporary folder, removed when the run ends"
  "src/control/backups.cpp|OpenRegularFile\\(archive\\)|the archive libzip wrote in the run's own temporary folder, read back for the copies"
  "src/control/backups.cpp|OpenDirectory\\(resolved\\)|the temporary parent, resolved just before and opened with no link followed: the start-up sweep works through it"
  "src/control/backup_paths.cpp|OpenDirectory\\(DirPath\\(\\*resolved\\)\\)|a look that only chooses the operator's message (missing or refused); the sources themselves are held"
  "src/files/file_copy.cpp|OpenDirectory\\(\"/\"\\)|the root, from which a resolved path is opened with no link followed (Directory::Descend)"
)

methods='ListDir|Lstat|Stat|Remove|Rename|RenameNoReplace|RealPath|OpenRegularFile|ReadRegularFile'
methods+='|ReadFile|NewRandomAccessFile|NewWritableFile|Mkdir|MkdirAll|RemoveAll|Walk|WalkWithin'
methods+='|FileExists|DirExists|PathExists|WriteFile|WriteFileAtomic|RewriteInPlace'
methods+='|RewriteRegularFileInPlace|CopyFile|NewReplacingFile|MakeTempDir|CreateTemp|OpenDirectory'
receiver='(\bfs_?|FileSystem::Default\(\)|FileSystemOrDefault\([^)]*\))[[:space:]]*(\.|->)[[:space:]]*'
free='(^|[^.>:[:alnum:]_])(ReadFile|WriteFile|WriteFileAtomic|MkdirAll|RemoveAll|FileExists|DirExists|PathExists)\('
raw='std::filesystem|::(open|openat|opendir|stat|lstat|unlink|unlinkat|rename|renameat|realpath|mkdir|rmdir|fopen|remove)\('
pattern="${receiver}(${methods})\(|${free}|${raw}"

in_scope() {
  local file=$1 s
  for s in "${scope[@]}"; do
    [[ "$file" == "$s"* ]] && return 0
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

status=0
declare -A used=()
if [[ -d "$root/src" ]]; then
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    text=${rest#*:}
    in_scope "$file" || continue
    # Comments do not call anything.
    [[ "$text" =~ ^[[:space:]]*// ]] && continue
    if entry=$(allowed_by "$file" "$text"); then
      used["$entry"]=1
      continue
    fi
    echo "$hit"
    status=1
  done < <(cd "$root" && grep -rnE --include='*.cpp' --include='*.h' "$pattern" src | sort)
fi
if ((status != 0)); then
  echo "check-held-folders: the lines above act on a path in code that works in the game's" \
    "folders; hold the folder (HoldManagedFolder, base/held_folder.h) and act through its" \
    "Directory, or give the line a reason in scripts/check-held-folders.sh" >&2
fi

if ((default_root)); then
  for entry in "${allowed[@]}"; do
    if [[ -z "${used[$entry]:-}" ]]; then
      echo "check-held-folders: \"${entry%%|*}\" is allowed \"$(cut -d'|' -f2 <<<"$entry")\"" \
        "but no line matches it any more; take it off the list" >&2
      status=1
    fi
  done
fi
exit "$status"
