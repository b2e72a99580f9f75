#!/usr/bin/env bash
# held_folders_fixture.sh CHECK: runs the held-folder check CHECK over a made-up tree. The check
# covers every file: a call that takes a path in a new file no list names must be refused,
# naming the file and line, whatever its form (a path member of a FileSystem under any name the
# tree gives one, a free helper, std::filesystem, a raw system call); work through a held
# folder, a file listed as working in the manager's own places, and a listed line must pass,
# while an unlisted line in a file with listed lines is refused. A new file that takes a held
# folder is listed among the consumers.
set -euo pipefail
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/quento" "$tree/src/config" "$tree/src/control" "$tree/src/saves"
printf '%s\n' 'Status Prune(HeldFolder& held) {' '  for (const DirEntry& e : *listed) {' \
  '    auto info = held.dir->Lstat(e.name);' '    (void)held.dir->Remove(e.name);' '  }' \
  '  return pending->MoveTo(name, *processed, name);' '}' >"$tree/src/quento/service.cpp"
printf 'Status Load(FileSystem& fs) { return fs.ReadFile(cfg.ConfigPath); }\n' \
  >"$tree/src/config/config.cpp"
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
for form in 'fs_.Remove(JoinPath({dir, entry.name}))' 'fs.ListDir(layout.pending_path)' \
  'fs_->Lstat(path)' 'FileSystem::Default()->Rename(a, b)' 'MkdirAll(folder, 0755)' \
  'std::filesystem::remove(path)' '::unlink(path.c_str())' 'DirExists(folder)' \
  'run.disk().MkdirAll(target, 0755)' 'store_files->ReadFile(path)' \
  'FileSystemOrDefault(options.fs).WriteFileAtomic(path, data, 0644)'; do
  printf 'void Save() {\n  %s;\n}\n' "$form" >"$new"
  if out=$(bash "$check" --root "$tree" 2>&1); then
    echo "FAIL: \"$form\" in a new file passed the check"
    exit 1
  fi
  if ! grep -q "^src/saves/reader.cpp:2:" <<<"$out" || grep -qE "^src/(config|control|quento)" <<<"$out"; then
    echo "FAIL: the refusal of \"$form\" does not name exactly that line:"$'\n'"$out"
    exit 1
  fi
done
rm "$new"

# A line the list does not name, in a file whose other line it names.
printf '  (void)fs_.RemoveAll(options_.destination);\n' >>"$tree/src/control/backups.cpp"
if out=$(bash "$check" --root "$tree" 2>&1) || ! grep -q "^src/control/backups.cpp:4:" <<<"$out"; then
  echo "FAIL: an unlisted line beside a listed one was not refused:"$'\n'"$out"
  exit 1
fi

printf 'Status Keep(Directory& saves) { return saves.MakeDir("x", 0755); }\n' >"$new"
if ! bash "$check" --root "$tree" --consumers | grep -qx "src/saves/reader.cpp"; then
  echo "FAIL: a new file that takes a held folder is not among the consumers"
  exit 1
fi
echo "PASS: a path call in any file outside the lists is refused; listed ones and held folders are not"
