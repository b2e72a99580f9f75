#!/usr/bin/env bash
# Held folders: code that works in the game's folders (the install root, the SteamCMD root, a
# folder the operator named) acts on a folder only through the descriptor HoldManagedFolder
# hands back (base/held_folder.h), never by its path again: a path is looked up anew by the
# kernel at every call, and a writer of the game's folders can swap a folder for a link between
# two calls. The check covers every source file of src/ and cmd/: a new file that touches the
# game's folders is covered without anyone remembering to add it.
#
# It reads code, not lines: comments and the contents of string literals are blanked first, and
# a call may be split over lines or nest parentheses. It refuses every call that acts on a path:
# - a member only a FileSystem has (ReadFile, Stat, OpenDirectory, MkdirAll, ...), through any
#   receiver at all (a name, an alias, `(*p).`, a call that hands one back) or none;
# - a member a Directory has too (Lstat, Remove, Rename, ...) through a FileSystem: any name the
#   tree gives one (a variable, member or parameter declared as one, a function that hands one
#   back), an alias made in the file (`auto& disk = fs;`) or `(*p).`;
# - a system call that takes a path, qualified or not (open, fopen, stat, access, chmod,
#   truncate, link, symlink, readlink, rename, unlink, mkdir, chdir, exec*, posix_spawn and the
#   spawn file actions that open or change folder by path, ...), the file streams and
#   std::filesystem;
# - a path helper of a file that may take a path (a function its header declares with a
#   parameter naming a path, folder or file), called from another file;
# - by construction, any mention of FileSystem in a source file that holds the game's folders as
#   a GameFolders (base/game_folders.h): such a file has no way to name a path, and the compiler
#   refuses one asked of the capability (tests/layering/game_folders_fixture.cpp).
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
#   check-held-folders.sh --consumers    print the source files that work in the game's folders:
#                                        those that hold a folder or act through a held one
#   check-held-folders.sh --steps        print the source files that take in from the game's side:
#                                        every raw read, whole-file read, folder listing and walk
#                                        (and every intake of its own), wherever it is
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
  "src/base/directory.h|the held folder's primitives and their wrapper, each by name beneath a descriptor"
  "src/base/held_folder.cpp|the hold itself: the one place that turns a judged path into a held descriptor (and looks at /proc, /sys, /dev and the data directories to know them by identity)"
  "src/base/zip_writer.cpp|writes a backup archive into the run's own 0700 temporary folder and reads the files the held walk opened"
  "src/base/owner_only.cpp|the manager's own secret files in the data directory, made or narrowed to owner-only"
  "src/config/config.cpp|config.json in the data directory"
  "src/tlsutil/certificate.cpp|the TLS certificate and key in the data directory"
  "src/db/store.cpp|the database's folder, the data directory"
  "src/db/legacy_state.cpp|the legacy state file in the data directory"
  "src/discord/token.cpp|the bot token file, at its fixed place in the data directory (discord-token.txt beside config.json)"
  "src/http/server.cpp|/dev/null, kept as a spare descriptor for when descriptors run out"
  "cmd/vesk-server/main.cpp|a test build's dispatch log, named by its environment"
)

# "path|extended regular expression matched against the line (no "|" in it)|why it may take a
# path".
allowed=(
  "src/install/manager.cpp|GameFoldersMaker::Over\\(options_\\.fs|install jobs still make their capability from the file system of their options (a test's double); to be handed one by the composition root"
  "src/control/backup_archive.h|#include .base/fs\\.h.|backups still make their own temporary folder, archive and destination through a file system; to be handed an own-folder capability"
  "src/control/backup_paths.h|#include .base/fs\\.h.|backups still judge and hold their sources and destination over a file system; to be handed the capability"
  "src/control/backups.cpp|#include .base/fs\\.h.|backups still make their own temporary folder, archive and destination through a file system; to be handed an own-folder capability"
  "src/discord/token.h|#include .base/fs\\.h.|the bot token file at its fixed place in the data directory: the manager's own place"
  "src/eventing/script_backend_store.h|#include .base/fs\\.h.|the script backends' files in the data directory: the manager's own place"
  "src/files/file_copy.h|#include .base/fs\\.h.|the script copy resolves its paths by design and makes its staging folder through a file system"
  "src/files/file_copy_internal.h|#include .base/fs\\.h.|the script copy resolves its paths by design and makes its staging folder through a file system"
  "src/games/palworld/settings_file.h|#include .base/fs\\.h.|the settings file's reader over a file system, for the preview of a file the operator uploads; the game's own file is read through a held folder"
  "src/install/download.cpp|#include .base/fs\\.h.|a download into the job's own temporary file; to be handed an own-folder capability"
  "src/install/internal.h|#include .base/fs\\.h.|install jobs still download, extract and stage in their own temporary folders through a file system; to be handed an own-folder capability"
  "src/install/manager.cpp|#include .base/fs\\.h.|install jobs still download, extract and stage in their own temporary folders through a file system; to be handed an own-folder capability"
  "src/install/ue4ss_install.cpp|#include .base/fs\\.h.|the quento payload search, which climbs from the program's own folder; the game's folders are held"
  "src/runtime/supervisor.h|#include .base/fs\\.h.|the supervisor's options still carry a file system; to be handed the capability"
  "src/ue4ss/paths.cpp|#include .base/fs\\.h.|the UE4SS markers still make their capability; to be handed one by the composition root"
  "src/ue4ss/paths.cpp|GameFoldersMaker::Over\\(nullptr\\)|the UE4SS markers still make their capability over the default file system; to be handed one by the composition root"
  "src/control/runtime.cpp|files::GameFoldersOn\\(nullptr\\)|the game's program folder, held over the default file system; to be handed the capability by the composition root"
  "src/db/managed_server_setup.cpp|GameFoldersMaker::Over\\(|the setup preview still makes its capability (db reads the game's files for the preview); to be handed one"
  "src/db/managed_settings.cpp|GameFoldersMaker::Over\\(|the managed settings still make their capability; to be handed one by the composition root"
  "src/db/server_snapshot.cpp|GameFoldersMaker::Over\\(|the server snapshot still makes its capability; to be handed one by the composition root"
  "src/files/logs.cpp|GameFoldersOn\\(std::move\\(options\\.fs\\)\\)|the log service still makes its capability from the file system of its options (a test's double); to be handed one"
  "src/files/managed_folders.cpp|GameFoldersMaker::Over\\(own,|GameFoldersOn itself: the capability over a file system against the data directory"
  "src/quento/service.cpp|files::GameFoldersOn\\(options_\\.fs\\)|the outbox consumer still makes its capability from the file system of its options (a test's double); to be handed one"
  "src/base/error.h|a##b|the project's own name-joining macro (VESK_CONCAT), which makes the names of its result temporaries"
  "src/base/game_folders.cpp|FileSystem::Default\\(\\)|the capability over the default file system when none is given: made so only in the composition root, which is the one place that has the ambient file system"
  "src/files/managed_folders.cpp|FileSystem::Default\\(\\)|the capability over the default file system when none is given (GameFoldersOn), for the composition root"
  "src/control/backups.cpp|FileSystemOrDefault\\(options_?\\.fs\\)|backups still make their own temporary folder, archive and destination through a file system (the game's folders they hold); the file system comes from the composition root"
  "src/files/file_copy.cpp|FileSystemOrDefault\\(options\\.fs\\)|the script copy resolves its paths by design, and makes its staging folder through a file system; the file system comes from the composition root"
  "src/files/file_copy.cpp|FileSystem::Default\\(\\)|the script copy resolves its paths by design, and makes its staging folder through a file system; the file system comes from the composition root"
  "src/install/manager.cpp|FileSystemOrDefault\\(options_\\.fs\\)|install jobs still download, extract and stage in their own temporary folders through a file system (the game's folders they hold); the file system comes from the composition root"
  "src/runtime/process_posix.cpp|::syscall\\(SYS_pidfd_[a-z_]+|a process's own descriptor (pidfd_open, pidfd_send_signal): no path"
  "src/install/command.cpp|::syscall\\(SYS_pidfd_open,|SteamCMD's own process descriptor, to wait for its exit: no path"
  "src/runtime/process_posix.cpp|::syscall\\(SYS_close_range,|the child's inherited descriptors closed by number: no path"
  "src/runtime/process_posix.cpp|::syscall\\(SYS_rt_sigaction,|the child's signal dispositions reset by number: no path"
  "src/base/own_folder.cpp|ResolveThroughExistingAncestor\\(fs, path\\)|a shared place of the manager's own (the temporary folder), resolved just before it is opened with no link followed; nothing is opened or changed by the resolution"
  "src/base/own_folder.cpp|fs\\.OpenDirectory\\(resolved\\)|a shared place of the manager's own (the temporary folder), opened with no link followed; its own folders are made and removed through it"
  "src/db/sqlite.cpp|CreateOwnerOnly\\(path\\)|the database file in the data directory, made owner-only"
  "src/db/sqlite.cpp|NarrowToOwnerLogged\\(\"store\", path|the database file and its journal files in the data directory, narrowed to owner-only"
  "src/control/backups.cpp|OpenRegularFile\\(archive\\)|the archive libzip wrote in the run's own temporary folder, read back for the copies"
  "src/control/backup_paths.cpp|ResolveThroughExistingAncestor\\(fs, [a-z]+\\)|a judgement of where a configured path leads: realpath only, nothing is opened or changed by it"
  "src/control/backup_paths.cpp|OpenDirectory\\(DirPath\\(\\*resolved\\)\\)|a look that only chooses the operator's message (missing or refused); the sources themselves are held"
  "src/files/file_copy.cpp|ResolveThroughExistingAncestor\\(fs, [a-z]+\\)|a script copy's source, destination, roots and denied folder, resolved only to judge them; the copy itself works through held descriptors"
  "src/files/file_copy.cpp|OpenDirectory\\(\"/\"\\)|the root, from which a resolved path is opened with no link followed (Directory::Descend)"
  "src/files/file_copy_zip.cpp|base\\(\\)\\.NewWritableFile\\(path, created\\)|the archive libzip writes, created O_EXCL and O_NOFOLLOW in the copy's own staging folder"
  "src/install/download.cpp|CreateTemp\\(dir_, prefix_|a downloaded archive, made 0600 with O_EXCL in the temporary folder"
  "src/install/download.cpp|Remove\\(file_->path\\)|the download's own temporary file, removed when the download fails"
  "src/install/steamcmd.cpp|Remove\\(path_\\)|a job's own downloaded archive in the temporary folder, unlinked (never followed) when the job ends"
  "src/install/download.cpp|open\\(\\)|the download's own member named open (it makes the temporary file above), not the system call"
  "src/install/manager.cpp|ResolveThroughExistingAncestor\\(\\*FileSystem::Default\\(\\), cfg\\.RootDir\\)|the data directory, resolved to know it wherever a link leads; nothing is opened by it"
  "src/install/ue4ss_install.cpp|ResolveThroughExistingAncestor\\(fs, [a-z]+\\)|the quento payload search, judging whether a candidate lies in the install root or the SteamCMD folder: realpath only, nothing is opened or changed by it"
  "src/install/ue4ss_install.cpp|FileExists\\(required\\)|the quento payload search: the program's own folder, then the working folder, each climbed to the top; a candidate inside the install root or the SteamCMD folder is skipped, so no file the game's side wrote is taken"
  "src/install/ue4ss_install.cpp|RealPath\\(payload\\)|the quento payload the search found (never inside the install root or the SteamCMD folder), resolved once and then held"
  "src/install/ue4ss_install.cpp|OpenDirectory\\(resolved\\)|the quento payload the search found, opened with no link followed and copied through the held walk"
  "src/install/zip_extract.cpp|NewRandomAccessFile\\(archive\\)|the job's own downloaded archive in the temporary folder"
  "src/install/zip_extract.cpp|Stat\\(archive\\)|the job's own downloaded archive in the temporary folder"
  "src/control/install_jobs.cpp|::readlink\\(\"/proc/self/exe\"|the program's own path, from /proc"
  "src/control/runtime.cpp|std::filesystem::status\\(path, ec\\)|a look whether the game's executable is there before a launch: a stat, never an open, and what it finds only chooses the operator's message"
  "src/runtime/process_posix.cpp|::opendir\\(\"/proc\"\\)|/proc, listed to find the game's processes"
  "src/runtime/process_posix.cpp|::open\\(ProcPath\\(pid|/proc/<pid>, read to watch a process"
  "src/runtime/process_posix.cpp|::readlink\\(link\\.c_str\\(\\)|/proc/<pid>/exe, read to know a process's program"
  "src/runtime/process_posix.cpp|::chdir\\(cmd\\.dir\\.c_str\\(\\)\\)|the working folder by path, only for a command that brings no held folder (a test's own program); the game and SteamCMD bring theirs (dir_fd) and then the working folder is set from its descriptor"
  "src/runtime/process_posix.cpp|::open\\(exec_path\\.c_str\\(\\), O_PATH|the program looked at again in the child, its name not followed, to start only the very file judged; from a held folder it is \"./\" and its name in the held working folder"
  "src/runtime/process_posix.cpp|::execve\\(exec_path\\.c_str\\(\\)|the program started by the name just judged (from a held folder \"./\" and its name in the held working folder): an interpreter (binfmt_misc, \"#!\") handed /dev/fd/N by a start by descriptor would not know the game's folder"
  "src/runtime/process_posix.cpp|::open\\(\"/dev/null\", O_|/dev/null as a child's standard stream"
  "src/runtime/process_posix.cpp|::openat\\(judge_at, exec_path|the program judged before it starts, its name not followed: from a held folder relative to that folder's descriptor, by path only for a command that brings no held folder (a test's own program)"
  "src/script/capabilities.cpp|void Walk\\(const ScriptStatementList|the script checker's own walk over a syntax tree, not a file system"
  "src/script/capabilities.cpp|walk\\.Walk\\(|the script checker's own walk over a syntax tree, not a file system"
  "src/script/value.cpp|!open\\(|the JSON writer's own function named open (it opens a value), not the system call"
)

own_list=$(for entry in "${own_files[@]}"; do echo "${entry%%|*}"; done)

# The scanner: prints "file:line:text" for each line of src/ and cmd/ with a call that acts on a
# path (or, with "consumers", the files that work in the game's folders).
scanner=$(cat <<'PERL'
use strict;
use warnings;
my ($root, $own_list, $mode, $view) = @ARGV;
$mode //= 'hits';
my %own = map { $_ => 1 } grep { length } split /\n/, $own_list;
chdir $root or die "cannot enter $root\n";
my @files;
for my $top ('src', 'cmd') {
  next unless -d $top;
  open(my $find, '-|', 'find', $top, '-type', 'f', '(', '-name', '*.cpp', '-o', '-name', '*.h', ')')
    or die;
  push @files, map { chomp; $_ } <$find>;
  close $find;
}
@files = sort @files;

my %text;
my %code;
for my $f (@files) {
  open(my $in, '<', $f) or die "$f: $!";
  local $/;
  $text{$f} = <$in>;
  close $in;
  # The code as the compiler's lexer cut it (scripts/code-view.sh): comments blanked, literals
  # reduced to their quotes, numbers to 0, every token at its own line and column.
  open(my $cv, '<', "$view/$f") or die "$view/$f: $!";
  $code{$f} = <$cv>;
  close $cv;
}

# Every name the tree gives a FileSystem: declared as one (by reference, pointer or smart
# pointer), or a function that hands one back.
my %fsnames = map { $_ => 1 } qw(fs fs_ FileSystemOrDefault Default);
for my $f (@files) {
  while ($code{$f} =~ /\b(?:FileSystem|std\s*::\s*(?:shared|unique)_ptr\s*<\s*(?:vesk\s*::\s*)?FileSystem\s*>)\s*(?:const\s*)?[&*]*\s*([A-Za-z_]\w*)/g) {
    my $n = $1;
    next if $n =~ /^(?:FileSystem\w*|const|operator|override|final)$/;
    $fsnames{$n} = 1;
  }
}

my @raw = qw(open open64 openat openat64 openat2 creat creat64 fopen fopen64 freopen freopen64 popen
  opendir stat stat64 lstat lstat64 fstatat fstatat64 newfstatat statx access faccessat faccessat2
  euidaccess eaccess chmod fchmodat lchmod chown lchown fchownat truncate truncate64 link linkat
  symlink symlinkat readlink readlinkat unlink unlinkat rename renameat renameat2 realpath
  canonicalize_file_name mkdir mkdirat mkfifo mkfifoat mknod mknodat rmdir remove chdir chroot
  utime utimes utimensat futimesat lutimes setxattr lsetxattr getxattr lgetxattr removexattr
  lremovexattr listxattr llistxattr execv execve execvp execvpe execl execle execlp execveat
  posix_spawn posix_spawnp posix_spawn_file_actions_addopen posix_spawn_file_actions_addchdir_np
  dlopen mkstemp mkstemps mkdtemp mkostemp mkostemps tmpnam tempnam tmpfile nftw ftw scandir glob
  statvfs statvfs64 statfs statfs64 name_to_handle_at open_by_handle_at inotify_add_watch
  fanotify_mark mount umount umount2 swapon acct syscall system zip_open zip_source_file
  zip_source_file_create);
my $raw = join('|', @raw);
# Members only a FileSystem has (a Directory has none of them): refused through any receiver.
my @only_fs = qw(ReadFile NewRandomAccessFile OpenRegularFile Mkdir ListDir Stat RealPath
  RenameNoReplace OpenDirectory WriteFile WriteFileAtomic RewriteRegularFileInPlace CopyFile Walk
  WalkWithin MakeTempDir CreateTemp MkdirAll FileExists DirExists PathExists
  ResolveThroughExistingAncestor AbsolutePath);
my $only_fs = join('|', @only_fs);
# Members a Directory has too (taking a name there): refused through a FileSystem.
my $shared = 'Lstat|Remove|Rename|NewWritableFile|ReadRegularFile|RewriteInPlace|RemoveAll';

# Path helpers of the files that may take a path: a function their header declares with a
# parameter that names a path, a folder or a file by text.
my %helpers;
for my $f (keys %own) {
  (my $h = $f) =~ s/\.cpp$/.h/;
  next unless $h ne $f && exists $code{$h};
  # fs.h's helpers are the members and free functions above; held_folder.h's take a path only to
  # hold it.
  next if $h eq 'src/base/fs.h' || $h eq 'src/base/held_folder.h';
  while ($code{$h} =~ /\b([A-Z]\w*)\s*\(([^;{()]*(?:\([^()]*\)[^;{()]*)*)\)/g) {
    my ($name, $params) = ($1, $2);
    next unless $params =~ /std\s*::\s*(?:string|string_view|filesystem\s*::\s*path)\b[\s&*]*(?:const\s*)?\w*(?:path|dir|folder|file|root)\w*\s*(?:[,=]|$)/i;
    next if $code{$h} =~ /\b(?:class|struct)\s+$name\b/;
    $helpers{$name} = $h;
  }
}
my $helpers = join('|', sort keys %helpers);

if ($mode eq 'consumers') {
  # The files that work in the game's folders, by what they do there: they judge or hold a
  # managed folder, or act through a held folder they were handed (a Directory operation through
  # a name they declare as one, or through a held folder's `dir`).
  my $ops = 'List|Lstat|Info|OpenDir|OpenParent|OpenFile|MakeDir|NewWritableFile|Remove|RemoveDir'
    . '|Rename|MoveTo|ReadRegularFile|RewriteInPlace|RemoveAll|RemoveAllOf|Descend'
    . '|NewReplacingFile|SameItem|descriptor';
  for my $f (@files) {
    next if $f =~ m{^src/base/};
    next unless $f =~ /\.cpp$/;
    my $c = $code{$f};
    my $holds = $c =~ /\b(?:HoldManagedFolder|JudgeManagedFolder|GameFoldersOn)\s*\(|\bGameFolders\b/;
    my %dirs;
    while ($c =~ /\bDirectory\s*>*\s*(?:const\s*)?[&*]*\s*([A-Za-z_]\w*)\b/g) { $dirs{$1} = 1; }
    delete $dirs{$_} for qw(const override final);
    my $names = join('|', map { quotemeta } sort keys %dirs);
    my $acts = $c =~ /\bdir\s*(?:\.|->)\s*(?:$ops)\s*\(/;
    $acts ||= $names ne '' &&
      $c =~ /(?:\b(?:$names)\b|\(\s*\*\s*(?:$names)\s*\))\s*(?:\.|->)\s*(?:$ops)\s*\(/;
    print "$f\n" if $holds || $acts;
  }
  exit 0;
}

if ($mode eq 'steps') {
  # The files that take in from the game's side, found by the readers and walkers themselves: a
  # raw read of an opened file (`file->Read`, a BoundedReader or ReadBounded), a whole file read
  # (ReadRegularFile, ReadOpenedFile), a folder's listing (List or Stream of a held folder,
  # ListBounded) or a walk (WalkWithin), and an intake of its own or an archive entry read when
  # packed. Not the users of a primitive: a reader with its own loop is found by its loop.
  for my $f (@files) {
    next if $f =~ m{^src/base/};
    next unless $f =~ /\.cpp$/;
    my $c = $code{$f};
    my %dirs = (dir => 1);
    while ($c =~ /\bDirectory\s*>*\s*(?:const\s*)?[&*]*\s*([A-Za-z_]\w*)\b/g) { $dirs{$1} = 1; }
    delete $dirs{$_} for qw(const override final);
    my $names = join('|', map { quotemeta } sort keys %dirs);
    my $reads = $c =~ /\b(?:ReadBounded|BoundedReader|ReadRegularFile|ReadOpenedFile|ListBounded|WalkWithin|AddFileWhenPacked)\s*[(<{]/;
    $reads ||= $c =~ /\bfile\s*(?:\.|->)\s*Read\s*\(|\b(?:\w+\s*(?:\.|->)\s*)?file\s*->\s*Read\s*\(/;
    $reads ||= $c =~ /\bRandomAccessFile\b[^;{}]*\b(\w+)\s*[,)]/ && $c =~ /\b\Q$1\E\s*(?:\.|->)\s*Read\s*\(/;
    $reads ||= $c =~ /(?:\b(?:$names)\b|\))\s*(?:\.|->)\s*(?:List|Stream)\s*\(\s*\)/;
    $reads ||= $c =~ /\bIntake\s+[A-Za-z_]\w*\s*[({]/;
    print "$f\n" if $reads;
  }
  exit 0;
}

my %seen;
sub hit {
  my ($f, $pos) = @_;
  my $before = substr($code{$f}, 0, $pos);
  my $line = ($before =~ tr/\n//) + 1;
  return if $seen{"$f:$line"}++;
  my $t = (split /\n/, $text{$f}, -1)[$line - 1];
  print "$f:$line:$t\n";
}

for my $f (@files) {
  my $c = $code{$f};
  # Aliases made in this file: auto& disk = fs; auto* p = &run.fs(); decltype(auto) d = *fs_.
  my %names = %fsnames;
  my $base = join('|', map { quotemeta } sort keys %names);
  while ($c =~ /\b(?:auto|decltype\s*\(\s*auto\s*\))\s*(?:const\s*)?[&*]*\s*([A-Za-z_]\w*)\s*(?:=|\{)\s*[&*]?\s*(?:[\w.>\-]*?(?:\.|->))?\s*(?:$base)\b\s*(?:\([^()]*\))?\s*[;}]/g) {
    $names{$1} = 1;
  }
  my $names = join('|', map { quotemeta } sort keys %names);
  # The system calls that take a path, qualified or not; a member of the same name is another
  # function.
  # Named at all, not only called: a pointer to one (`&::unlink`, `auto f = unlink;`), an
  # argument (`std::invoke(unlink, p)`) or a call. A member of the same name is another function;
  # `struct stat` is the type.
  while ($c =~ /(?<![\w.>])(?:std\s*::\s*|::\s*)?\b($raw)\b/g) {
    my ($name, $at, $end) = ($1, $-[1], $+[1]);
    my $left = substr($c, 0, $at);
    my $right = substr($c, $end, 200);
    next if $left =~ /\bstruct\s*$/;
    my $qualified = $left =~ /(?:(?:^|[^\w\s])\s*::|\bstd\s*::|&)\s*$/;
    my $argument = $left =~ /(?:[=(,{]|\breturn)\s*$/ && $right =~ /^\s*[;,)}]/ &&
      $c !~ /[\w>]\s*[&*]*\s+\Q$name\E\s*(?:=|\{|;|\()/;
    next unless $right =~ /^\s*\(/ || $qualified || $argument;
    hit($f, $at);
  }
  # A system call by its number (`syscall(SYS_unlink, ...)`, `__NR_openat`).
  while ($c =~ /\b(?:SYS|__NR)_\w+/g) { hit($f, $-[0]); }
  # The file system that opens paths, asked for by name: the default one, or one made from a
  # null pointer.
  while ($c =~ /\bFileSystem\s*::\s*Default\b|\bFileSystemOrDefault\b/g) { hit($f, $-[0]); }
  # The free removal of a path (base/fs.h has none any more: a removal is a held folder's).
  while ($c =~ /(?<![\w.>:])\b(RemoveAll|RemoveAllOf|AbsolutePath)\s*\(/g) {
    my $at = $-[1];
    next if substr($c, 0, $at) =~ /\b(?:Status|Result\s*<[^;{}]*>)\s*(?:\w+\s*::\s*)?$/;
    hit($f, $at);
  }
  # A token pasted together could make any name above out of harmless halves.
  while ($c =~ /##/g) { hit($f, $-[0]); }
  # The file streams and std::filesystem.
  while ($c =~ /\b(?:std\s*::\s*)?(?:basic_)?(?:[io]?fstream|filebuf)\b|\bstd\s*::\s*filesystem\b/g) {
    hit($f, $-[0]);
  }
  # A member only a FileSystem has, through any receiver (a name, an alias, (*p), a call that
  # hands one back) or none; the static walk from a held folder takes no path.
  while ($c =~ /(?<![\w])($only_fs)\s*\(/g) {
    my ($name, $at) = ($1, $-[1]);
    my $left = substr($c, 0, $at);
    # The walk from a held folder (free, or FileSystem's static one) takes no path; only a
    # FileSystem's own, through a receiver, does.
    next if $name eq 'WalkWithin' && $left !~ /(?:\.|->)\s*$/;
    hit($f, $at);
  }
  # A member both have, through a FileSystem (a name, an alias, (*p), a call that hands one
  # back, over lines).
  while ($c =~ /(?:\b(?:$names)\b(?:\s*\([^()]*\))?|\(\s*\*\s*(?:[\w.>\-]*?(?:\.|->))?\s*(?:$names)\b(?:\s*\([^()]*\))?\s*\))\s*(?:\.|->)\s*($shared)\s*\(/g) {
    hit($f, $-[1]);
  }
  # By construction: a source file that holds the game's folders as a GameFolders (outside
  # src/base, and but the one that makes it) names no file system at all.
  if ($f =~ /\.cpp$/ && $f !~ m{^src/base/} && $c =~ /\bGameFolders\b|\bGameFoldersOn\s*\(/ &&
      $c !~ /\bGameFolders\s+GameFoldersOn\s*\(/) {
    while ($c =~ /\b(FileSystem(?:OrDefault|Wrapper)?)\b/g) { hit($f, $-[1]); }
  }
  # The file system that opens paths is for the composition root (cmd/), the manager's own
  # places (src/config, src/tlsutil, src/db) and src/base itself: anywhere else its header is
  # refused, so that what such a file may not name does not compile there.
  if ($f !~ m{^(?:cmd|src/(?:base|config|tlsutil|db))/}) {
    my @lines = split /\n/, $c, -1;
    for my $i (0 .. $#lines) {
      next unless $lines[$i] =~ /^\s*#\s*include\b/;
      my $t = (split /\n/, $text{$f}, -1)[$i];
      hit($f, length(join("\n", @lines[0 .. $i - 1])) + ($i ? 1 : 0)) if $t =~ m{"base/fs\.h"};
    }
  }
  # A capability made rather than handed over: only the composition root makes one.
  if ($f !~ m{^(?:cmd/|src/base/|src/control/services\.cpp$)}) {
    while ($c =~ /\b(GameFoldersMaker|GameFoldersOn)\b/g) {
      my $at = $-[1];
      next if $1 eq 'GameFoldersOn' && substr($c, 0, $at) =~ /\bGameFolders\s*$/;
      hit($f, $at);
    }
  }
  # A path helper of a file that may take a path, called from elsewhere.
  if ($helpers ne '' && !$own{$f}) {
    while ($c =~ /(?<![\w.>])(?:\w+\s*::\s*)*($helpers)\s*\(/g) {
      my ($name, $at) = ($1, $-[1]);
      next if $helpers{$name} eq $f;
      # Its own declaration or definition in its own header or file is no call.
      hit($f, $at);
    }
  }
}
PERL
)

# The code as the compiler reads it; VESK_CODE_VIEW names one made already (by code-view.sh) for
# the same tree.
if [[ -n "${VESK_CODE_VIEW:-}" ]]; then
  view=$VESK_CODE_VIEW
else
  view=$(mktemp -d)
  trap 'rm -rf "$view"' EXIT
  bash "$(dirname "$0")/code-view.sh" "$root" "$view"
fi

if ((consumers)); then
  perl -e "$scanner" "$root" "$own_list" consumers "$view"
  exit 0
fi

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

if ((steps)); then
  perl -e "$scanner" "$root" "$own_list" steps "$view"
  exit 0
fi

status=0
declare -A used=()
hits=$(perl -e "$scanner" "$root" "$own_list" hits "$view" | sort -t: -k1,1 -k2,2n)
while IFS= read -r hit; do
  [[ -n "$hit" ]] || continue
  file=${hit%%:*}
  rest=${hit#*:}
  text=${rest#*:}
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

# An entry listed twice would count as used by the other's lines and hide that one is not needed.
dups=$(printf '%s\n' "${own_files[@]%%|*}" "$(printf '%s\n' "${allowed[@]}" | cut -d'|' -f1,2)" |
  sort | uniq -d)
if [[ -n "$dups" ]]; then
  while IFS= read -r d; do echo "check-held-folders: \"$d\" is listed twice; list it once" >&2; done <<<"$dups"
  status=1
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
