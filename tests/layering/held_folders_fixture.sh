#!/usr/bin/env bash
# held_folders_fixture.sh CHECK: runs the held-folder check CHECK over a made-up tree. A call
# that takes a path in the outbox consumer must be refused, naming the file and line, whatever
# its form (a FileSystem's path member, a free helper, std::filesystem, a raw system call); the
# same work through a held folder, and a path call outside the game-folder code, must pass.
set -euo pipefail
check="$1"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/quento" "$tree/src/config"
printf '%s\n' 'Status Prune(HeldFolder& held) {' '  for (const DirEntry& e : *listed) {' \
  '    auto info = held.dir->Lstat(e.name);' '    (void)held.dir->Remove(e.name);' '  }' \
  '  return pending->MoveTo(name, *processed, name);' '}' >"$tree/src/quento/service.cpp"
printf 'Status Load() { return fs_.ReadFile(path_); }\n' >"$tree/src/config/config.cpp"
if ! out=$(bash "$check" --root "$tree" 2>&1); then
  echo "FAIL: a consumer that works through its held folder was refused:"$'\n'"$out"
  exit 1
fi

for form in 'fs_.Remove(JoinPath({dir, entry.name}))' 'fs.ListDir(layout.pending_path)' \
  'fs_->Lstat(path)' 'FileSystem::Default()->Rename(a, b)' 'MkdirAll(folder, 0755)' \
  'std::filesystem::remove(path)' '::unlink(path.c_str())' 'DirExists(folder)'; do
  printf 'void Prune() {\n  %s;\n}\n' "$form" >"$tree/src/quento/service.cpp"
  if out=$(bash "$check" --root "$tree" 2>&1); then
    echo "FAIL: \"$form\" in src/quento passed the check"
    exit 1
  fi
  if ! grep -q "^src/quento/service.cpp:2:" <<<"$out" || grep -q "src/config" <<<"$out"; then
    echo "FAIL: the refusal of \"$form\" does not name exactly that line:"$'\n'"$out"
    exit 1
  fi
done
echo "PASS: a path call in the game-folder code is refused, work through a held folder is not"
