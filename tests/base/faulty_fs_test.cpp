// The faulty file system is what the restore tests of every service rest on, so it is checked
// on its own: which call fails, what reaches the file, and that it counts right under threads.
#include "support/faulty_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/intake.h"
#include "support/temp_dir.h"

namespace vesk::testing {
namespace {

TEST(FaultyFileSystemTest, FailsTheNthMatchingCallOnly) {
  TempDir dir;
  FaultyFileSystem fs;
  // Only writes to paths ending in b.txt count towards nth: "second" is match 1 and "third" is
  // match 2, which puts 3 bytes in the file and then fails.
  fs.Inject({.op = FsOp::kWrite, .nth = 2, .errnum = ENOSPC, .keep = 3, .path_suffix = "b.txt"});

  EXPECT_TRUE(fs.WriteFile(dir.Sub("a.txt"), "first", 0644)) << "another path does not count";
  EXPECT_TRUE(fs.WriteFile(dir.Sub("b.txt"), "second", 0644));
  auto failed = fs.WriteFile(dir.Sub("b.txt"), "third", 0644);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write " + dir.Sub("b.txt") + ": no space left on device");
  EXPECT_EQ(ReadAll(dir.Sub("b.txt")), "thi") << "truncated, then a short write";
  EXPECT_TRUE(fs.WriteFile(dir.Sub("b.txt"), "fourth", 0644)) << "the fault is used up";
  EXPECT_EQ(fs.Calls(FsOp::kWrite), 4);
  // The failed write's open went through, which is what truncated the file; the totals also take
  // in a.txt, which the fault did not match.
  EXPECT_EQ(fs.Calls(FsOp::kOpenWrite), 4);
  EXPECT_EQ(fs.FaultsFired(), 1);
}

TEST(FaultyFileSystemTest, FullDiskStaysFullUntilCleared) {
  TempDir dir;
  FaultyFileSystem fs;
  fs.FillDisk();
  for (int i = 0; i < 3; ++i) {
    auto st = fs.WriteFile(dir.Sub("f"), "data", 0644);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write " + dir.Sub("f") + ": no space left on device");
  }
  // The error named the write and not the open, so each try got as far as opening the file but
  // stored no bytes.
  EXPECT_EQ(ReadAll(dir.Sub("f")), "");
  fs.Clear();
  EXPECT_TRUE(fs.WriteFile(dir.Sub("f"), "data", 0644));
  EXPECT_EQ(ReadAll(dir.Sub("f")), "data");
}

TEST(FaultyFileSystemTest, RenameAndOtherCallsPassThroughOrFail) {
  TempDir dir;
  const std::string from = dir.Write("from", "x");
  const std::string to = dir.Sub("to");
  FaultyFileSystem fs;
  fs.FailRename();
  auto st = fs.Rename(from, to);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rename " + from + " " + to + ": invalid cross-device link");
  EXPECT_TRUE(fs.FileExists(from));
  // The fault was good for one call, so the same rename now goes through.
  EXPECT_TRUE(fs.Rename(from, to));
  EXPECT_EQ(*fs.ReadFile(to), "x");
  fs.Inject({.op = FsOp::kMkdir, .errnum = EACCES});
  EXPECT_FALSE(fs.MkdirAll(dir.Sub("a/b"), 0755));
  EXPECT_FALSE(fs.PathExists(dir.Sub("a")));
}

// A file written through a temporary one is found by a part of its name; reads fail too.
TEST(FaultyFileSystemTest, PathPartsAndReadsCanFail) {
  TempDir dir;
  FaultyFileSystem fs;
  // An atomic write goes to a name with ".tmp-" and more after a.dll, which a suffix of a.dll
  // would not match. The folder in the pattern keeps stage/a.dll out.
  fs.Inject({.op = FsOp::kWrite, .errnum = EIO, .path_contains = "/game/a.dll"});
  ASSERT_TRUE(fs.MkdirAll(dir.Sub("stage"), 0755));
  ASSERT_TRUE(fs.MkdirAll(dir.Sub("game"), 0755));
  EXPECT_TRUE(fs.WriteFileAtomic(dir.Sub("stage/a.dll"), "x", 0644)) << "another folder";
  auto st = fs.WriteFileAtomic(dir.Sub("game/a.dll"), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write " + dir.Sub("game/a.dll") + ".tmp-"))
      << st.error().message();

  const std::string path = dir.Write("r.txt", "abc");
  fs.Inject({.op = FsOp::kRead, .errnum = EIO, .path_suffix = "r.txt"});
  auto file = fs.NewRandomAccessFile(path);
  ASSERT_TRUE(file);
  char buf[8];
  Intake intake(nullptr, IntakeBudget{.max_bytes = 8}, path);
  BoundedReader first(**file, 0, 3, intake);
  auto failed = first.Read(buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read " + path + ": input/output error");
  // The first read used up the fault, so this one reaches the file and, starting at offset 1 of
  // "abc", gets "bc". Both reads count, the failed one too.
  BoundedReader second(**file, 1, 3, intake);
  auto read = second.Read(buf, sizeof buf);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buf, *read), "bc");
  EXPECT_EQ(fs.Calls(FsOp::kRead), 2);
}

TEST(FaultyFileSystemTest, CountsExactlyUnderConcurrentWriters) {
  TempDir dir;
  FaultyFileSystem fs;
  constexpr int kThreads = 8;
  constexpr int kWritesEach = 25;
  // 8 * 25 / 2 = 100, so the 100th write over all threads fails, whichever thread makes it. A lost
  // or doubled count would show in the totals below.
  fs.FailNthWrite(kThreads * kWritesEach / 2);
  std::atomic<int> failures{0};
  {
    // The threads join when this vector goes out of scope, so the block must end before the totals
    // are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread has its own file, so the threads share the file system's counters but no
        // path; t is captured by value because the loop goes on changing it.
        const std::string path = dir.Sub("f" + std::to_string(t));
        for (int i = 0; i < kWritesEach; ++i) {
          if (!fs.WriteFile(path, "x", 0644)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(fs.FaultsFired(), 1);
  EXPECT_EQ(fs.Calls(FsOp::kWrite), kThreads * kWritesEach);
}

}  // namespace
}  // namespace vesk::testing
