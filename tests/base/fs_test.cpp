#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/intake.h"
#include "support/faulty_fs.h"
#include "support/folder_chain.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

TEST(FsTest, ReadMissingFileHasNotExistIdentity) {
  testing::TempDir dir;
  auto r = ReadFile(dir.Sub("missing.txt"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), kFileNotExist));
  EXPECT_EQ(r.error().message(), "open " + dir.Sub("missing.txt") + ": no such file or directory");
}

TEST(FsTest, AtomicWriteReplacesWholeFileWithExactMode) {
  testing::TempDir dir;
  std::string path = dir.Sub("state.json");
  ASSERT_TRUE(WriteFile(path, "old content that is longer", 0644));
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(*ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left behind";
}

TEST(FsTest, AtomicWriteIntoMissingFolderFailsCleanly) {
  testing::TempDir dir;
  auto st = WriteFileAtomic(dir.Sub("no/such/file"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kFileNotExist));
}

TEST(FsTest, PathWithNulByteIsRefusedNotCut) {
  testing::TempDir dir;
  std::string real = dir.Write("real.txt", "secret");
  std::string tricked = real + std::string(1, '\0') + "/Pal/x.ini";
  auto read = ReadFile(tricked);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("invalid argument"), std::string::npos);
  EXPECT_FALSE(WriteFile(tricked, "x", 0644));
  EXPECT_FALSE(WriteFileAtomic(tricked, "x", 0644));
  EXPECT_FALSE(MkdirAll(dir.path() + std::string(1, '\0') + "x", 0755));
  EXPECT_FALSE(FileExists(tricked));
  EXPECT_FALSE(PathExists(tricked));
  EXPECT_EQ(testing::ReadAll(real), "secret");
}

// Names that some other program may have put where a regular file was expected: none of them
// is read, and none of them blocks or runs without end.
TEST(FsTest, OpenRegularFileRefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  std::string target = dir.Write("target.txt", "secret");
  ASSERT_EQ(::symlink(target.c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.Sub("zero").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MkdirAll(dir.Sub("folder"), 0755));
  ASSERT_EQ(::symlink(dir.Sub("loop").c_str(), dir.Sub("loop").c_str()), 0);
  FileSystem& fs = *FileSystem::Default();
  for (std::string name : {"link", "zero", "fifo", "folder", "loop"}) {
    SCOPED_TRACE(name);
    auto opened = fs.OpenRegularFile(dir.Sub(name));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(IsError(opened.error(), kNotRegularFile));
    EXPECT_EQ(opened.error().message(), "open " + dir.Sub(name) + ": not a regular file");
    EXPECT_FALSE(fs.ReadRegularFile(dir.Sub(name), 1 << 20));
  }
  auto device = fs.ReadRegularFile("/dev/null", 1 << 20);
  ASSERT_FALSE(device);
  EXPECT_TRUE(IsError(device.error(), kNotRegularFile));
  auto missing = fs.OpenRegularFile(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), kFileNotExist));
}

TEST(FsTest, ReadRegularFileStopsAtItsCap) {
  testing::TempDir dir;
  std::string path = dir.Write("ten.txt", "0123456789");
  FileSystem& fs = *FileSystem::Default();
  EXPECT_EQ(*fs.ReadRegularFile(path, 10), "0123456789");
  auto over = fs.ReadRegularFile(path, 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(IsError(over.error(), kFileTooLarge));
  EXPECT_EQ(over.error().message(), "read " + path + ": file too large");
  EXPECT_EQ(*fs.ReadRegularFile(dir.Write("empty.txt", ""), 0), "");
}

TEST(FsTest, MkdirAllAndExistence) {
  testing::TempDir dir;
  std::string deep = dir.Sub("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0755));
  ASSERT_TRUE(MkdirAll(deep, 0755)) << "existing folder is fine";
  EXPECT_TRUE(DirExists(deep));
  EXPECT_FALSE(FileExists(deep));
  std::string file = dir.Write("a/f.txt", "x");
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(MkdirAll(file + "/sub", 0755));
}

// The names in a folder, so tests can tell that no temporary file was left behind.
std::vector<std::string> Names(const std::string& dir) {
  auto entries = FileSystem::Default()->ListDir(dir);
  EXPECT_TRUE(entries) << entries.error().message();
  std::vector<std::string> out;
  if (entries) {
    for (const DirEntry& e : *entries) out.push_back(e.name);
  }
  return out;
}

// Sets the umask for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FileSystemTest, StatAndListDir) {
  testing::TempDir dir;
  FileSystem& fs = *FileSystem::Default();
  const std::string file = dir.Write("b.txt", "hello");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(fs.Mkdir(dir.Sub("a"), 0755));
  ASSERT_EQ(::symlink("b.txt", dir.Sub("c").c_str()), 0);

  auto info = fs.Stat(file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->type, FileType::kRegular);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_LT(std::chrono::abs(Now() - info->mtime), std::chrono::minutes(1));
  auto via_link = fs.Stat(dir.Sub("c"));
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->type, FileType::kRegular) << "Stat follows links";
  EXPECT_TRUE(fs.Stat(dir.Sub("a"))->is_dir());

  auto entries = fs.ListDir(dir.path());
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ((*entries)[0].type, FileType::kDir);
  EXPECT_EQ((*entries)[1].name, "b.txt");
  EXPECT_EQ((*entries)[1].type, FileType::kRegular);
  EXPECT_EQ((*entries)[2].name, "c");
  EXPECT_EQ((*entries)[2].type, FileType::kSymlink) << "a listing does not follow links";

  const std::string missing = dir.Sub("missing");
  auto no_stat = fs.Stat(missing);
  ASSERT_FALSE(no_stat);
  EXPECT_EQ(no_stat.error().message(), "stat " + missing + ": no such file or directory");
  EXPECT_TRUE(IsError(no_stat.error(), kFileNotExist));
  auto no_list = fs.ListDir(missing);
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error().message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(IsError(no_list.error(), kFileNotExist));
}

TEST(FileSystemTest, RemoveAndRenameErrors) {
  testing::TempDir dir;
  FileSystem& fs = *FileSystem::Default();
  const std::string file = dir.Write("f.txt", "x");
  const std::string full = dir.Sub("full");
  dir.Write("full/inner.txt", "x");
  ASSERT_TRUE(fs.Mkdir(dir.Sub("empty"), 0755));

  EXPECT_TRUE(fs.Remove(file));
  EXPECT_FALSE(fs.PathExists(file));
  EXPECT_TRUE(fs.Remove(dir.Sub("empty")));
  auto not_empty = fs.Remove(full);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().message(), "remove " + full + ": directory not empty");
  auto gone = fs.Remove(file);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "remove " + file + ": no such file or directory");
  EXPECT_TRUE(IsError(gone.error(), kFileNotExist));

  const std::string to = dir.Sub("g.txt");
  auto no_rename = fs.Rename(file, to);
  ASSERT_FALSE(no_rename);
  EXPECT_EQ(no_rename.error().message(),
            "rename " + file + " " + to + ": no such file or directory");
  ASSERT_TRUE(fs.Rename(dir.Sub("full/inner.txt"), to));
  EXPECT_EQ(testing::ReadAll(to), "x");
}

TEST(FileSystemTest, WriteOptionsDecideCreationAndMode) {
  testing::TempDir dir;
  FileSystem& fs = *FileSystem::Default();
  ScopedUmask mask(077);

  // A created file's mode is narrowed by the umask, as for any created file.
  const std::string plain = dir.Sub("plain");
  ASSERT_TRUE(fs.WriteFile(plain, "a", 0644));
  EXPECT_EQ(testing::ModeOf(plain), 0600u);

  // Exclusive creation never truncates what is there.
  auto exists = fs.NewWritableFile(plain, {.mode = 0644, .exclusive = true});
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "open " + plain + ": file exists");
  EXPECT_EQ(testing::ReadAll(plain), "a");

  // An exact mode is neither narrowed nor inherited from the file being truncated.
  const std::string exact = dir.Write("exact", "old bytes");
  ASSERT_EQ(::chmod(exact.c_str(), 0666), 0);
  {
    auto file = fs.NewWritableFile(exact, {.mode = 0640, .exact_mode = true});
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(testing::ModeOf(exact), 0640u) << "set before any byte is written";
    ASSERT_TRUE((*file)->Append("new"));
    ASSERT_TRUE((*file)->Sync());
    ASSERT_TRUE((*file)->Close());
    ASSERT_TRUE((*file)->Close()) << "a second close does nothing";
  }
  EXPECT_EQ(testing::ReadAll(exact), "new");
}

// A file whose bytes a failed write must not destroy: where it ends up, and what the caller
// learns.
TEST(FileSystemTest, RewriteInPlacePutsThingsBackWhenAWriteFails) {
  using testing::FsFault;
  using testing::FsOp;
  struct Case {
    const char* name;
    bool existed;
    std::vector<FsFault> faults;
    std::string want_error;           // with "P" for the path
    std::optional<std::string> want;  // the file's bytes afterwards; nullopt = no file
  };
  const std::string before = "previous bytes, longer than the new ones";
  const Case cases[] = {
      {"written", true, {}, "", "new"},
      {"write fails after truncating",
       true,
       {{.op = FsOp::kWrite}},
       "write P: input/output error",
       before},
      {"short write on a full disk",
       true,
       {{.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 2}},
       "write P: no space left on device",
       before},
      {"close fails", true, {{.op = FsOp::kClose}}, "close P: input/output error", before},
      {"open fails: nothing touched",
       true,
       {{.op = FsOp::kOpenWrite, .errnum = EACCES}},
       "open P: permission denied",
       before},
      {"restore fails too",
       true,
       {{.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 2, .sticky = true}},
       "write P: no space left on device; restoring the previous content failed: write P: no "
       "space left on device",
       "pr"},
      {"new file: partial file removed",
       false,
       {{.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 2}},
       "write P: no space left on device",
       std::nullopt},
      {"new file: removal fails too",
       false,
       {{.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 2}, {.op = FsOp::kRemove, .errnum = EACCES}},
       "write P: no space left on device; removing the partial file failed: remove P: permission "
       "denied",
       "ne"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Sub("file.ini");
    if (c.existed) dir.Write("file.ini", before);
    testing::FaultyFileSystem fs;
    for (const FsFault& f : c.faults) fs.Inject(f);

    Status st = fs.RewriteInPlace(
        path, "new", c.existed ? std::optional<std::string_view>(before) : std::nullopt, 0644);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      std::string want = c.want_error;
      for (size_t at; (at = want.find(" P")) != std::string::npos;) want.replace(at + 1, 1, path);
      EXPECT_EQ(st.error().message(), want);
    }
    if (c.want) {
      EXPECT_EQ(testing::ReadAll(path), *c.want);
    } else {
      EXPECT_FALSE(FileSystem::Default()->PathExists(path));
    }
    EXPECT_EQ(Names(dir.path()).size(), c.want ? 1u : 0u) << "nothing else is left behind";
  }
}

// A file some other program may have replaced by a link, a FIFO or a folder: only the regular
// file at the name itself is written or created, and nothing else there is touched, at once.
TEST(FileSystemTest, RewriteRegularFileInPlaceWritesOnlyTheRegularFileThere) {
  struct Case {
    const char* name;
    std::function<void(testing::TempDir&)> make;  // what lies at "settings.ini"
    bool existed;                                 // `previous` given
    std::string want_error;                       // with "P" for the path; empty: written
  };
  const std::vector<Case> cases = {
      {"regular file", [](testing::TempDir& d) { d.Write("settings.ini", "old"); }, true, ""},
      {"missing", [](testing::TempDir&) {}, false, ""},
      {"link to a file",
       [](testing::TempDir& d) {
         ASSERT_EQ(::symlink(d.Sub("outside/target").c_str(), d.Sub("settings.ini").c_str()), 0);
       },
       true, "open P: not a regular file"},
      {"dangling link, as a missing file",
       [](testing::TempDir& d) {
         ASSERT_EQ(::symlink(d.Sub("outside/new").c_str(), d.Sub("settings.ini").c_str()), 0);
       },
       false, "open P: file exists"},
      {"dangling link, as an existing file",
       [](testing::TempDir& d) {
         ASSERT_EQ(::symlink(d.Sub("outside/new").c_str(), d.Sub("settings.ini").c_str()), 0);
       },
       true, "open P: not a regular file"},
      {"FIFO",
       [](testing::TempDir& d) { ASSERT_EQ(::mkfifo(d.Sub("settings.ini").c_str(), 0600), 0); },
       true, "open P: not a regular file"},
      {"folder", [](testing::TempDir& d) { ASSERT_TRUE(MkdirAll(d.Sub("settings.ini"), 0755)); },
       true, "open P: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("outside/target", "");
    ASSERT_NO_FATAL_FAILURE(c.make(dir));
    const std::string path = dir.Sub("settings.ini");
    const auto started = std::chrono::steady_clock::now();
    Status st = FileSystem::Default()->RewriteRegularFileInPlace(
        path, "seed", c.existed ? std::optional<std::string_view>("old") : std::nullopt, 0644);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(testing::ReadAll(path), "seed");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "open " + path + c.want_error.substr(6));
      EXPECT_EQ(testing::ReadAll(dir.Sub("outside/target")), "");
      EXPECT_FALSE(PathExists(dir.Sub("outside/new")));
    }
    EXPECT_EQ(Names(dir.Sub("outside")), std::vector<std::string>{"target"});
  }
}

TEST(FileSystemTest, FailedAtomicWriteKeepsTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.Write("state.json", "old");
  testing::FaultyFileSystem fs;

  fs.FailRename();
  auto renamed = fs.WriteFileAtomic(path, "new", 0600);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message().rfind("rename " + path + ".tmp-", 0), 0u)
      << renamed.error().message();
  EXPECT_NE(renamed.error().message().find(" " + path + ": invalid cross-device link"),
            std::string::npos)
      << renamed.error().message();
  EXPECT_EQ(testing::ReadAll(path), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});

  fs.FailNthWrite(1, ENOSPC, 1);
  ASSERT_FALSE(fs.WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(testing::ReadAll(path), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});

  ASSERT_TRUE(fs.WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(testing::ReadAll(path), "new");
}

// A copy replaces the target whole or not at all: a failure while reading the source or
// writing the copy leaves the old target and no temporary file.
TEST(FileSystemTest, CopyFileKeepsTheModeAndReplacesWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string big(200 * 1024 + 7, 'b');  // several chunks
  const std::string from = dir.Write("from.bin", big);
  ASSERT_EQ(::chmod(from.c_str(), 0750), 0);
  const std::string to = dir.Write("to.bin", "old");
  testing::FaultyFileSystem fs;

  fs.Inject({.op = testing::FsOp::kWrite, .nth = 2, .errnum = ENOSPC, .keep = 10});
  auto st = fs.CopyFile(from, to);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write " + to + ".tmp-")) << st.error().message();
  EXPECT_EQ(testing::ReadAll(to), "old");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"from.bin", "to.bin"}));

  fs.Inject({.op = testing::FsOp::kRead, .nth = 3, .errnum = EIO});
  st = fs.CopyFile(from, to);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read " + from + ": input/output error");
  EXPECT_EQ(testing::ReadAll(to), "old");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"from.bin", "to.bin"}));

  ASSERT_TRUE(fs.CopyFile(from, to));
  EXPECT_EQ(testing::ReadAll(to), big);
  struct stat info {};
  ASSERT_EQ(::stat(to.c_str(), &info), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 07777, 0750 & ~mask);

  auto missing = fs.CopyFile(dir.Sub("missing"), dir.Sub("copy"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Sub("missing") + ": no such file or directory");
  EXPECT_FALSE(fs.PathExists(dir.Sub("copy")));
}

// The open descriptors of this process.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// "d/d/…/d": the relative path of the chain's folder at `level`.
std::string ChainRel(size_t level) {
  std::string rel = "d";
  for (size_t i = 1; i < level; ++i) rel += "/d";
  return rel;
}

// A chain far deeper than any real tree: every walk and removal stops at the bound with the
// folder named (or hands it to the walk's caller), holds few descriptors on the way, and comes
// back up through ".." only into the folder it left.
TEST(FileSystemTest, WalksAndRemovalsStopAtTheDepthBound) {
  testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.Sub("t")));
  testing::FolderChain chain(dir.Sub("t"), "d", static_cast<int>(kMaxRemoveDepth) + 40);
  ASSERT_TRUE(chain.ok());
  // Met after the walk comes back up from below the held levels.
  const std::string beside = dir.Write("t/" + ChainRel(kHeldWalkLevels + 4) + "/e.txt", "e");
  FileSystem& fs = *FileSystem::Default();
  Intake any(nullptr, IntakeBudget{.max_bytes = 0, .max_entries = 1'000'000}, "t");
  const size_t before = OpenDescriptors();
  size_t deepest = 0, most_open = 0;
  std::vector<std::string> too_deep, files;
  auto visit = [&](const std::string& rel, const DirEntry& e,
                   Directory& parent) -> Result<std::unique_ptr<Directory>> {
    if (e.type != FileType::kDir) {
      files.push_back(rel);
      return nullptr;
    }
    deepest = std::max<size_t>(deepest, std::count(rel.begin(), rel.end(), '/') + 1);
    most_open = std::max(most_open, OpenDescriptors());
    return parent.OpenDir(e.name);
  };
  Status st = fs.WalkWithin(dir.Sub("t"), any, visit, [&](const std::string& rel) -> Status {
    too_deep.push_back(rel);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(deepest, kMaxWalkDepth);
  EXPECT_EQ(too_deep, std::vector<std::string>{ChainRel(kMaxWalkDepth)});
  EXPECT_EQ(files, std::vector<std::string>{ChainRel(kHeldWalkLevels + 4) + "/e.txt"});
  EXPECT_LE(most_open, before + kHeldWalkLevels + 4);

  // Without a taker the walk ends there, naming the folder.
  st = fs.WalkWithin(dir.Sub("t"), any, visit);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kTooDeep));
  EXPECT_EQ(st.error().message(),
            "walk " + dir.Sub("t/" + ChainRel(kMaxWalkDepth)) + ": too many levels of folders");

  // A folder let go of and moved away meanwhile is not gone back into through "..".
  const std::string moved_from = dir.Sub("t/" + ChainRel(kHeldWalkLevels + 2));
  st = fs.WalkWithin(
      dir.Sub("t"), any,
      [&](const std::string& rel, const DirEntry& e,
          Directory& parent) -> Result<std::unique_ptr<Directory>> {
        if (rel == ChainRel(kHeldWalkLevels + 6)) {
          std::filesystem::rename(moved_from, dir.Sub("moved"));
        }
        if (e.type != FileType::kDir) return nullptr;
        return parent.OpenDir(e.name);
      },
      [](const std::string&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kMovedDuringWalk)) << st.error().message();
  std::filesystem::rename(dir.Sub("moved"), moved_from);

  // The removals go as deep as the bound and no further, the chain left standing above it.
  auto top = fs.OpenDirectory(dir.Sub("t"));
  ASSERT_TRUE(top);
  st = (*top)->RemoveAll("d");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kTooDeep)) << st.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("t/d/d")));
  ASSERT_EQ(::unlink(beside.c_str()), 0);
  chain.Remove();
}

// Within the bound a removal takes everything, below the held levels too.
TEST(FileSystemTest, RemovalsTakeTreesDownToTheBound) {
  testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directories(dir.Sub("t")));
  testing::FolderChain chain(dir.Sub("t"), "d", static_cast<int>(kMaxRemoveDepth) - 1);
  ASSERT_TRUE(chain.ok());
  dir.Write("t/" + ChainRel(kMaxRemoveDepth - 1) + "/bottom.txt", "b");
  dir.Write("t/" + ChainRel(kHeldWalkLevels + 3) + "/side/f.txt", "f");
  auto top = FileSystem::Default()->OpenDirectory(dir.path());
  ASSERT_TRUE(top);
  Status st = (*top)->RemoveAll("t");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("t")));
}

// Each entry of an open folder is reached by name relative to it: only a folder is entered and
// only a regular file opened, whatever else another program put there, and nothing blocks.
TEST(FileSystemTest, AnOpenFolderOpensOnlyFoldersAndRegularFilesInIt) {
  testing::TempDir dir;
  dir.Write("t/file.txt", "inside");
  dir.Write("t/sub/x.txt", "x");
  std::string outside = dir.Write("outside/secret.txt", "secret");
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("t/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.Sub("t/filelink").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("t/loop").c_str(), dir.Sub("t/loop").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("t/fifo").c_str(), 0600), 0);
  FileSystem& fs = *FileSystem::Default();
  auto t = fs.OpenDirectory(dir.Sub("t"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ((*t)->path(), dir.Sub("t"));

  auto file = (*t)->OpenFile("file.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->info.size, 6u);
  auto bytes = ReadOpenedFile(std::move(*file), "file.txt", 16);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "inside");
  auto sub = (*t)->OpenDir("sub");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ((*sub)->path(), dir.Sub("t/sub"));
  EXPECT_TRUE((*sub)->OpenFile("x.txt"));
  EXPECT_EQ((*t)->Lstat("dirlink")->type, FileType::kSymlink);

  struct Case {
    std::string name;
    bool folder;       // opened as a folder, else as a file
    std::string want;  // the failure's text after "open <path>: "
  };
  const Case cases[] = {
      {"dirlink", true, "not a directory"},
      {"loop", true, "not a directory"},
      {"file.txt", true, "not a directory"},
      {"fifo", true, "not a directory"},
      {"missing", true, "no such file or directory"},
      {"filelink", false, "not a regular file"},
      {"loop", false, "not a regular file"},
      {"fifo", false, "not a regular file"},
      {"sub", false, "not a regular file"},
      {"missing", false, "no such file or directory"},
      {"sub/x.txt", false, "invalid argument"},
      {"sub/x.txt", true, "invalid argument"},
      {"..", true, "invalid argument"},
      {"", false, "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.folder ? " as a folder" : " as a file"));
    Error err = c.folder ? (*t)->OpenDir(c.name).error() : (*t)->OpenFile(c.name).error();
    EXPECT_EQ(err.message(), "open " + dir.Sub("t/" + c.name) + ": " + c.want);
    if (c.want == "not a directory") {
      EXPECT_TRUE(IsError(err, kNotDirectory));
    }
    if (c.want == "not a regular file") {
      EXPECT_TRUE(IsError(err, kNotRegularFile));
    }
    if (c.want.starts_with("no such")) {
      EXPECT_TRUE(IsError(err, kFileNotExist));
    }
  }
  // The walk's root is not followed either.
  ASSERT_EQ(::symlink(dir.Sub("t").c_str(), dir.Sub("rootlink").c_str()), 0);
  EXPECT_TRUE(IsError(fs.OpenDirectory(dir.Sub("rootlink")).error(), kNotDirectory));

  // A folder renamed away and replaced by a link after it was opened is still the folder that
  // was opened.
  std::filesystem::rename(dir.Sub("t/sub"), dir.Sub("t/sub-aside"));
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("t/sub").c_str()), 0);
  EXPECT_TRUE((*sub)->OpenFile("x.txt"));
  EXPECT_TRUE(IsError((*sub)->OpenFile("secret.txt").error(), kFileNotExist));
}

// A path is opened with no link followed anywhere on it, not only at its end: a link in the
// middle fails with the path up to it.
TEST(FileSystemTest, OpenDirectoryFollowsNoLinkOnTheWay) {
  testing::TempDir dir;
  const std::string top = std::filesystem::canonical(dir.path()).string();
  dir.Write("real/sub/x.txt", "x");
  ASSERT_EQ(::symlink((top + "/real").c_str(), (top + "/link").c_str()), 0);
  FileSystem& fs = *FileSystem::Default();
  auto sub = fs.OpenDirectory(top + "/real/sub");
  ASSERT_TRUE(sub) << sub.error().message();
  EXPECT_EQ((*sub)->path(), top + "/real/sub");
  EXPECT_TRUE((*sub)->OpenFile("x.txt"));
  auto through = fs.OpenDirectory(top + "/link/sub");
  ASSERT_FALSE(through);
  EXPECT_TRUE(IsError(through.error(), kNotDirectory));
  EXPECT_EQ(through.error().message(), "open " + top + "/link: not a directory");
  EXPECT_TRUE(IsError(fs.OpenDirectory(top + "/real/missing/deeper").error(), kFileNotExist));
  EXPECT_TRUE(IsError(fs.OpenDirectory(top + "/real/sub/x.txt").error(), kNotDirectory));
}

// Everything a held folder does, it does to the names in it: made, written, renamed, moved and
// removed there, links removed themselves, never what they lead to.
TEST(FileSystemTest, AHeldFolderActsOnItsOwnEntries) {
  testing::TempDir dir;
  const std::string top = std::filesystem::canonical(dir.path()).string();
  dir.Write("held/old.txt", "old");
  dir.Write("held/tree/a/b.txt", "b");
  dir.Write("other/taken.txt", "taken");
  const std::string secret = dir.Write("outside/secret.txt", "secret");
  ASSERT_EQ(::symlink(secret.c_str(), (top + "/held/filelink").c_str()), 0);
  ASSERT_EQ(::symlink((top + "/outside").c_str(), (top + "/held/tree/dirlink").c_str()), 0);
  FileSystem& fs = *FileSystem::Default();
  auto held_or = fs.OpenDirectory(top + "/held");
  auto other_or = fs.OpenDirectory(top + "/other");
  ASSERT_TRUE(held_or && other_or);
  Directory& held = **held_or;
  Directory& other = **other_or;

  auto self = held.Info();
  ASSERT_TRUE(self);
  struct stat st {};
  ASSERT_EQ(::stat((top + "/held").c_str(), &st), 0);
  EXPECT_EQ(self->inode, static_cast<uint64_t>(st.st_ino));
  auto parent = held.OpenParent();
  ASSERT_TRUE(parent);
  EXPECT_EQ((*parent)->path(), top);
  EXPECT_TRUE((*parent)->Lstat("outside"));

  // Made and written only where the name lies.
  ASSERT_TRUE(held.MakeDir("made", 0755));
  EXPECT_TRUE(IsError(held.MakeDir("made", 0755).error(), kFileExists));
  EXPECT_TRUE(IsError(held.OpenOrMakeDir("filelink", 0755).error(), kNotDirectory));
  auto made = held.OpenOrMakeDir("made2", 0755);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->path(), top + "/held/made2");
  auto deep = Directory::Descend(std::move(*made), "x/y", 0755);
  ASSERT_TRUE(deep);
  EXPECT_EQ((*deep)->path(), top + "/held/made2/x/y");
  EXPECT_TRUE(std::filesystem::is_directory(top + "/held/made2/x/y"));
  auto into_link = fs.OpenDirectory(top + "/held");
  ASSERT_TRUE(into_link);
  EXPECT_TRUE(
      IsError(Directory::Descend(std::move(*into_link), "tree/dirlink").error(), kNotDirectory));

  auto written = held.NewWritableFile("new.txt", WriteOptions{.mode = 0600, .exclusive = true});
  ASSERT_TRUE(written);
  ASSERT_TRUE((*written)->Append("new"));
  ASSERT_TRUE((*written)->Close());
  EXPECT_EQ(testing::ReadAll(top + "/held/new.txt"), "new");
  EXPECT_TRUE(IsError(held.NewWritableFile("filelink", WriteOptions{}).error(), kNotRegularFile));
  EXPECT_TRUE(IsError(held.NewWritableFile("filelink", WriteOptions{.exclusive = true}).error(),
                      kFileExists));
  EXPECT_TRUE(
      IsError(held.RewriteInPlace("filelink", "x", FileRead{"secret", FileInfo{}}, 0644).error(),
              kNotRegularFile));
  ASSERT_TRUE(
      held.RewriteInPlace("old.txt", "rewritten", FileRead{"old", *held.Lstat("old.txt")}, 0644));
  EXPECT_EQ(testing::ReadAll(top + "/held/old.txt"), "rewritten");
  EXPECT_EQ(*held.ReadRegularFile("old.txt", 100), "rewritten");
  EXPECT_TRUE(IsError(held.ReadRegularFile("old.txt", 3).error(), kFileTooLarge));
  // Only the file that was read is written: another file put under the name since, or one that
  // the caller refuses, is left as it is.
  const FileInfo read_as = *held.Lstat("old.txt");
  std::ofstream(top + "/held/other.txt") << "other";
  std::filesystem::rename(top + "/held/other.txt", top + "/held/old.txt");
  EXPECT_TRUE(
      IsError(held.RewriteInPlace("old.txt", "x", FileRead{"rewritten", read_as}, 0644).error(),
              kFileReplaced));
  EXPECT_EQ(testing::ReadAll(top + "/held/old.txt"), "other");
  Status refused =
      held.RewriteInPlace("old.txt", "x", FileRead{"other", *held.Lstat("old.txt")}, 0644,
                          [](const FileInfo&) -> Status { return Failf("one of ours"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "one of ours");
  EXPECT_EQ(testing::ReadAll(top + "/held/old.txt"), "other");
  EXPECT_TRUE(IsError(held.ReadRegularFile("filelink", 100).error(), kNotRegularFile));

  auto replacing = held.NewReplacingFile("filelink", WriteOptions{.mode = 0644});
  ASSERT_TRUE(replacing);
  ASSERT_TRUE((*replacing)->Append("replaced"));
  ASSERT_TRUE((*replacing)->Close());
  EXPECT_EQ(held.Lstat("filelink")->type, FileType::kRegular);
  EXPECT_EQ(testing::ReadAll(top + "/held/filelink"), "replaced");

  // Moved only where nothing stands; renamed over what does.
  EXPECT_TRUE(IsError(held.MoveTo("new.txt", other, "taken.txt").error(), kFileExists));
  ASSERT_TRUE(held.MoveTo("new.txt", other, "moved.txt"));
  EXPECT_EQ(testing::ReadAll(top + "/other/moved.txt"), "new");
  ASSERT_TRUE(held.Rename("old.txt", "renamed.txt"));
  EXPECT_TRUE(IsError(held.Lstat("old.txt").error(), kFileNotExist));

  // Removed itself: a link, never its target; a folder only when empty or through RemoveAll.
  ASSERT_EQ(::symlink(secret.c_str(), (top + "/held/link2").c_str()), 0);
  ASSERT_TRUE(held.Remove("link2"));
  EXPECT_FALSE(held.Remove("tree"));
  EXPECT_FALSE(held.RemoveDir("tree"));
  ASSERT_TRUE(held.RemoveAll("tree"));
  EXPECT_FALSE(std::filesystem::exists(top + "/held/tree"));
  EXPECT_TRUE(held.RemoveAll("gone"));
  EXPECT_EQ(testing::ReadAll(secret), "secret");

  for (const std::string& bad : {std::string("a/b"), std::string(".."), std::string()}) {
    EXPECT_FALSE(held.Remove(bad)) << bad;
    EXPECT_FALSE(held.MakeDir(bad, 0755)) << bad;
    EXPECT_FALSE(held.MoveTo("renamed.txt", other, bad)) << bad;
  }
}

// Another program exchanges the held folder with a link to an outside folder whose files have
// the same names, as fast as it can: whatever the held folder lists, reads, writes, moves and
// removes stays in the folder that was opened, and the outside folder is never touched.
TEST(FileSystemTest, AHeldFolderSwappedForALinkNeverReachesOutside) {
  testing::TempDir dir;
  const std::string top = std::filesystem::canonical(dir.path()).string();
  const std::string held_path = top + "/game/held";
  std::filesystem::create_directories(held_path);
  std::filesystem::create_directories(top + "/game/sink");
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    dir.Write(std::string("outside/") + name, "outside");
  }
  ASSERT_EQ(::symlink((top + "/outside").c_str(), (held_path + "-link").c_str()), 0);
  FileSystem& fs = *FileSystem::Default();
  auto held_or = fs.OpenDirectory(held_path);
  auto sink_or = fs.OpenDirectory(top + "/game/sink");
  ASSERT_TRUE(held_or && sink_or);
  Directory& held = **held_or;

  std::atomic<bool> stop{false};
  std::atomic<int> exchanges{0};
  std::thread racer([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, held_path.c_str(), AT_FDCWD, (held_path + "-link").c_str(),
                      RENAME_EXCHANGE) == 0) {
        exchanges.fetch_add(1);
      }
    }
  });
  for (int round = 0; round < 2000; ++round) {
    const std::string name = std::string(1, static_cast<char>('a' + round % 3)) + ".log";
    auto file = held.NewWritableFile(name, WriteOptions{.exclusive = true});
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->Append("inside"));
    ASSERT_TRUE((*file)->Close());
    auto listed = held.List();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(*held.ReadRegularFile(name, 100), "inside");
    if (round % 2 == 0) {
      ASSERT_TRUE(held.MoveTo(name, **sink_or, "moved-" + std::to_string(round)));
    } else {
      ASSERT_TRUE(held.Remove(name));
    }
  }
  stop.store(true);
  racer.join();
  EXPECT_GT(exchanges.load(), 0);
  for (const char* name : {"a.log", "b.log", "c.log"}) {
    EXPECT_EQ(testing::ReadAll(top + "/outside/" + name), "outside") << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(top + "/outside"),
                          std::filesystem::directory_iterator()),
            3);
}

// A folder of more entries than a batch, below the folders a walk keeps open and with folders
// among its files: the walk reads it a batch at a time, comes back into it after each folder
// below, and visits every entry once; a folder of no more than a batch comes in name order.
// The entry budget and the stop end the walk between two entries, saying why.
TEST(FileSystemTest, WalkWithinStreamsEachFolderWithinItsBudget) {
  testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.Sub("t")));
  testing::FolderChain chain(dir.Sub("t"), "d", static_cast<int>(kHeldWalkLevels) + 2);
  ASSERT_TRUE(chain.ok());
  const std::string wide = "t/" + ChainRel(kHeldWalkLevels + 2);
  const size_t files = 3 * kWalkBatch + 7;
  std::vector<std::string> expected;
  for (size_t i = 0; i < files; ++i) {
    expected.push_back(wide.substr(2) + "/f" + std::to_string(i));
    dir.Write(wide + "/f" + std::to_string(i), "");
  }
  for (int i = 0; i < 5; ++i) {
    expected.push_back(wide.substr(2) + "/s" + std::to_string(i) + "/inner");
    dir.Write(wide + "/s" + std::to_string(i) + "/inner", "");
  }
  for (const char* name : {"c", "a", "b"}) {
    expected.push_back(name);
    dir.Write(std::string("t/") + name, "");
  }
  FileSystem& fs = *FileSystem::Default();
  std::vector<std::string> seen, top;
  auto visit = [&](const std::string& rel, const DirEntry& e,
                   Directory& parent) -> Result<std::unique_ptr<Directory>> {
    if (rel.find('/') == std::string::npos) top.push_back(rel);
    if (e.type == FileType::kDir) return parent.OpenDir(e.name);
    seen.push_back(rel);
    return nullptr;
  };
  Intake enough(nullptr, IntakeBudget{.max_bytes = 0, .max_entries = 100'000}, "t");
  Status st = fs.WalkWithin(dir.Sub("t"), enough, visit);
  ASSERT_TRUE(st) << st.error().message();
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(top, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(enough.cut());

  // The entry past the budget ends the walk with the intake's words.
  Intake few(nullptr, IntakeBudget{.max_bytes = 0, .max_entries = 100}, "the saves");
  seen.clear();
  st = fs.WalkWithin(dir.Sub("t"), few, visit);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kIntakeExceeded));
  EXPECT_EQ(st.error().message(), "the saves: more than 100 entries; the rest was left out");
  EXPECT_TRUE(few.cut());
  EXPECT_EQ(few.entries(), 100u);

  // The stop, between two entries.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Intake stopped(ctx, IntakeBudget{.max_bytes = 0, .max_entries = 100'000}, "t");
  int visits = 0;
  st = fs.WalkWithin(dir.Sub("t"), stopped,
                     [&](const std::string& rel, const DirEntry& e,
                         Directory& parent) -> Result<std::unique_ptr<Directory>> {
                       if (++visits == 10) cancel();
                       return visit(rel, e, parent);
                     });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(visits, 10);

  // A removal reads the same folders a batch at a time and takes all of it.
  auto t = fs.OpenDirectory(dir.path());
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->RemoveAll("t"));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("t")));
}

TEST(FileSystemTest, WalkWithinGoesByTheFoldersItOpened) {
  testing::TempDir dir;
  dir.Write("t/b.txt", "");
  dir.Write("t/a/z.txt", "");
  dir.Write("t/a/y/x.txt", "");
  dir.Write("t/skip/hidden.txt", "");
  dir.Write("outside/secret.txt", "");
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("t/link").c_str()), 0);
  FileSystem& fs = *FileSystem::Default();
  Intake any(nullptr, IntakeBudget{.max_bytes = 0, .max_entries = 1'000}, "t");
  std::vector<std::string> seen;
  Status st =
      fs.WalkWithin(dir.Sub("t"), any,
                    [&](const std::string& rel, const DirEntry& e,
                        Directory& parent) -> Result<std::unique_ptr<Directory>> {
                      seen.push_back(rel + (e.type == FileType::kDir ? "/" : ""));
                      EXPECT_EQ(parent.path() + "/" + e.name, dir.Sub("t/" + rel));
                      if (e.type != FileType::kDir || rel == "skip") return nullptr;
                      auto opened = parent.OpenDir(e.name);
                      // Swapped for a link once opened: the walk goes on in the folder it opened,
                      // never in the link's target.
                      if (rel == "a") {
                        std::filesystem::rename(dir.Sub("t/a"), dir.Sub("t/a-aside"));
                        EXPECT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("t/a").c_str()), 0);
                        EXPECT_TRUE(IsError(parent.OpenDir("a").error(), kNotDirectory));
                      }
                      return opened;
                    });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"a/", "a/y/", "a/y/x.txt", "a/z.txt", "b.txt", "link",
                                            "skip/"}));

  // The visitor's failure ends the walk with its error; a missing root is the open's error.
  st = fs.WalkWithin(
      dir.Sub("t"), any,
      [](const std::string&, const DirEntry&, Directory&) -> Result<std::unique_ptr<Directory>> {
        return Fail(Error("stop here"));
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  st = fs.WalkWithin(dir.Sub("none"), any,
                     [](const std::string&, const DirEntry&,
                        Directory&) -> Result<std::unique_ptr<Directory>> { return nullptr; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kFileNotExist));
}

TEST(FileSystemTest, TemporaryFoldersAndFilesAreNewAndPrivate) {
  testing::TempDir dir;
  FileSystem& fs = *FileSystem::Default();
  auto a = fs.MakeTempDir(dir.path(), "stage-");
  auto b = fs.MakeTempDir(dir.path(), "stage-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(dir.Sub("stage-"))) << *a;
  EXPECT_EQ(fs.Stat(*a)->mode, 0700u);

  auto f = fs.CreateTemp(dir.path(), "dl-", ".zip");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->path.starts_with(dir.Sub("dl-")) && f->path.ends_with(".zip")) << f->path;
  ASSERT_TRUE(f->file->Append("x"));
  ASSERT_TRUE(f->file->Close());
  EXPECT_EQ(testing::ReadAll(f->path), "x");
  EXPECT_EQ(fs.Stat(f->path)->mode & 0077, 0u);

  auto missing = fs.MakeTempDir(dir.Sub("none"), "stage-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("mkdir " + dir.Sub("none/stage-")))
      << missing.error().message();
  EXPECT_FALSE(fs.CreateTemp(dir.Sub("none"), "dl-", ".zip"));
}

// Another program exchanges a folder of its own in under the name of a folder being removed,
// just before the removal: its folder stays, under the name, and the emptied one goes.
class ExchangeBeforeRemoveDir final : public DirectoryWrapper {
 public:
  ExchangeBeforeRemoveDir(std::unique_ptr<Directory> base, std::string name, std::string stranger)
      : DirectoryWrapper(std::move(base)), name_(std::move(name)), stranger_(std::move(stranger)) {}
  Status RemoveDir(const std::string& name) override {
    const std::string at = path() + "/" + name_;
    if (std::filesystem::exists(at)) {
      (void)::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, stranger_.c_str(), RENAME_EXCHANGE);
    } else {
      std::filesystem::rename(stranger_, at);
    }
    return DirectoryWrapper::RemoveDir(name);
  }

 private:
  const std::string name_;
  const std::string stranger_;
};

TEST(FileSystemTest, RemoveAllOfLeavesAFolderExchangedInUnderTheName) {
  testing::TempDir dir;
  dir.Write("parent/ours/inner/file.txt", "ours");
  ASSERT_TRUE(std::filesystem::create_directory(dir.Sub("stranger")));
  struct stat stranger {};
  ASSERT_EQ(::stat(dir.Sub("stranger").c_str(), &stranger), 0);
  FileSystem& fs = *FileSystem::Default();
  auto parent_dir = fs.OpenDirectory(dir.Sub("parent"));
  ASSERT_TRUE(parent_dir);
  ExchangeBeforeRemoveDir parent(std::move(*parent_dir), "ours", dir.Sub("stranger"));
  auto ours = parent.OpenDir("ours");
  ASSERT_TRUE(ours);

  Status st = parent.RemoveAllOf("ours", **ours);
  ASSERT_TRUE(st) << st.error().message();
  // The stranger's folder is under the name, and nothing else is left in the parent.
  struct stat there {};
  ASSERT_EQ(::stat(dir.Sub("parent/ours").c_str(), &there), 0);
  EXPECT_EQ(there.st_ino, stranger.st_ino);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Sub("parent"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ours"});
  // What the emptied folder held is gone wherever it went.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("stranger/inner")));
}

}  // namespace
}  // namespace vesk
