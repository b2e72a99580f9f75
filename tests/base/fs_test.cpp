#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace vesk
