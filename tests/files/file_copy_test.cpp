// The sandboxed copy on temporary folders: what it copies, what it refuses (every code and
// message), links and special files at each place, the limits, the publish (overwrite, a
// target that appeared meanwhile, a failed rename), cancellation before, during and after the
// build, and the backend side (roots from the store, the worker and its hand-off).
#include "files/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "db/managed_server_setup.h"
#include "files/file_copy_internal.h"
#include "support/db_store_fixture.h"
#include "support/fake_clock.h"
#include "support/faulty_fs.h"
#include "support/folder_chain.h"
#include "support/racers.h"
#include "support/staging_leftover.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vesk::files {

using script::AsFileError;
using script::FileCopyInput;
using script::FileCopyOutcome;
using script::ScriptFileError;
using script::ScriptValue;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vesk::testing::FaultyFileSystem;
using vesk::testing::FsFault;
using vesk::testing::FsOp;
using vesk::testing::LeaveStaging;
using vesk::testing::ReadAll;
using vesk::testing::TempDir;

// The real file system with hooks, in every folder opened through it, before reads of a file
// opened there, before a move out of it (the publish) and before anything is opened in it (with
// its path), for copies that must be caught in the middle.
class HookedFileSystem final : public FileSystemWrapper {
 public:
  HookedFileSystem() : FileSystemWrapper(FileSystem::Default()) {}

  std::function<void()> before_read;
  std::function<void()> before_publish;
  std::function<void(const std::string&)> before_open_in_folder;

  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& p) override {
    VESK_ASSIGN_OR_RETURN(auto dir, base().OpenDirectory(p));
    return std::unique_ptr<Directory>(std::make_unique<Dir>(std::move(dir), this));
  }

 private:
  class File final : public RandomAccessFile {
   public:
    File(std::unique_ptr<RandomAccessFile> base, HookedFileSystem* fs)
        : base_(std::move(base)), fs_(fs) {}
    Result<size_t> Read(const RawReadPass& pass, uint64_t offset, char* buf, size_t n) override {
      if (fs_->before_read) fs_->before_read();
      return base_->Read(pass, offset, buf, n);
    }

   private:
    std::unique_ptr<RandomAccessFile> base_;
    HookedFileSystem* fs_;
  };
  class Dir final : public DirectoryWrapper {
   public:
    Dir(std::unique_ptr<Directory> base, HookedFileSystem* fs)
        : DirectoryWrapper(std::move(base)), fs_(fs) {}
    Result<std::unique_ptr<Directory>> OpenDir(const std::string& name) override {
      if (fs_->before_open_in_folder) fs_->before_open_in_folder(path() + "/" + name);
      VESK_ASSIGN_OR_RETURN(auto dir, base().OpenDir(name));
      return std::unique_ptr<Directory>(std::make_unique<Dir>(std::move(dir), fs_));
    }
    Result<RegularFile> OpenFile(const std::string& name) override {
      if (fs_->before_open_in_folder) fs_->before_open_in_folder(path() + "/" + name);
      VESK_ASSIGN_OR_RETURN(RegularFile opened, base().OpenFile(name));
      opened.file = std::make_unique<File>(std::move(opened.file), fs_);
      return opened;
    }
    Status MoveTo(const std::string& name, Directory& to, const std::string& to_name) override {
      if (fs_->before_publish) fs_->before_publish();
      return base().MoveTo(name, to, to_name);
    }

   private:
    HookedFileSystem* fs_;
  };
};

// A one-shot latch the tests open from another thread.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string Coded(const Error& err) {
  const ScriptFileError* coded = AsFileError(err);
  return coded ? coded->code + ": " + coded->message : "uncoded: " + err.message();
}

// The entry names of an archive, in order.
std::vector<std::string> ZipEntries(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr) << path << " " << code;
  if (za == nullptr) return {};
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(za);
  return names;
}

std::string ZipContent(const std::string& path, const std::string& name) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return "<no archive>";
  zip_file_t* f = zip_fopen(za, name.c_str(), 0);
  std::string out;
  if (f != nullptr) {
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, n);
    zip_fclose(f);
  }
  zip_discard(za);
  return f ? out : "<no entry>";
}

class FileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string() + "/game";
    backups_ = fs::canonical(dir_.path()).string() + "/backups";
    denied_ = root_ + "/VESK-data";
    Put("Pal/Saved/Logs/PalServer.log", "line one\nline two\n");
    Put("Pal/Saved/SaveGames/0/world/Level.sav", "level");
    Put("Pal/Saved/SaveGames/0/world/Players/p1.sav", "player one");
    fs::create_directories(root_ + "/Pal/Saved/SaveGames/0/empty");
    Put("VESK-data/vesk.db", "secret");
    fs::create_directories(backups_);
  }

  std::string Put(const std::string& rel, const std::string& content) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }

  FileCopyRoots Roots() const { return {{root_, backups_}, {root_, backups_}, {denied_}}; }

  Result<FileCopyOutcome> Copy(std::string_view action, FileCopyInput input,
                               FileCopyOptions options = {}, ContextPtr ctx = nullptr) {
    return PerformFileCopy(ctx ? ctx : Context::Background(), action, input, Roots(), options);
  }
  std::string Refusal(std::string_view action, FileCopyInput input, FileCopyOptions options = {}) {
    auto got = Copy(action, std::move(input), std::move(options));
    return got ? "copied " + got->target_path : Coded(got.error());
  }

  // Every ".vesk-copy-" folder anywhere below the test folder.
  std::vector<std::string> StagingLeft() const {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(kCopyStagingPrefix)) {
        left.push_back(e.path().string());
      }
    }
    return left;
  }

  TempDir dir_;
  std::string root_;
  std::string backups_;
  std::string denied_;
};

TEST_F(FileCopyTest, CopiesAFileIntoANewFolder) {
  auto got = Copy("copy_file", {"Pal/Saved/Logs/PalServer.log", "exports"});
  ASSERT_TRUE(got.has_value()) << Coded(got.error());
  EXPECT_EQ(got->target_path, root_ + "/exports/PalServer.log");
  EXPECT_EQ(got->file_count, 1);
  EXPECT_EQ(got->bytes_written, 18);
  EXPECT_EQ(ReadAll(got->target_path), "line one\nline two\n");
  EXPECT_TRUE(StagingLeft().empty());
}

TEST_F(FileCopyTest, CopiesIntoTheBackupFolderAndFromIt) {
  auto got = Copy("copy_file", {root_ + "/Pal/Saved/Logs/PalServer.log", backups_ + "/logs", false,
                                false, "first.log"});
  ASSERT_TRUE(got.has_value()) << Coded(got.error());
  auto back = Copy("copy_file", {backups_ + "/logs/first.log", "restored"});
  ASSERT_TRUE(back.has_value()) << Coded(back.error());
  EXPECT_EQ(ReadAll(root_ + "/restored/first.log"), "line one\nline two\n");
}

TEST_F(FileCopyTest, CompressedFileIsOneEntryNamedAfterTheSource) {
  auto got =
      Copy("copy_file", {"Pal/Saved/Logs/PalServer.log", "exports", true, false, "server-log"});
  ASSERT_TRUE(got.has_value()) << Coded(got.error());
  EXPECT_EQ(got->target_path, root_ + "/exports/server-log.zip");
  EXPECT_EQ(ZipEntries(got->target_path), std::vector<std::string>{"PalServer.log"});
  EXPECT_EQ(ZipContent(got->target_path, "PalServer.log"), "line one\nline two\n");
  auto upper =
      Copy("copy_file", {"Pal/Saved/Logs/PalServer.log", "exports", true, false, "backup.ZIP"});
  ASSERT_TRUE(upper.has_value()) << Coded(upper.error());
  EXPECT_EQ(upper->target_path, root_ + "/exports/backup.ZIP");
}

TEST_F(FileCopyTest, CompressedFolderHasOneTopFolderAndReplacesTheOldArchive) {
  Put("archives/latest-world.zip", "old");
  auto got = Copy("copy_dir", {"Pal/Saved/SaveGames/0", "archives", true, true, "latest-world"});
  ASSERT_TRUE(got.has_value()) << Coded(got.error());
  EXPECT_EQ(got->target_path, root_ + "/archives/latest-world.zip");
  EXPECT_EQ(got->file_count, 2);
  EXPECT_EQ(got->bytes_written, 15);
  // Folders get no entries, so the empty one is not there.
  EXPECT_EQ(ZipEntries(got->target_path),
            (std::vector<std::string>{"0/world/Level.sav", "0/world/Players/p1.sav"}));
  EXPECT_EQ(ZipContent(got->target_path, "0/world/Players/p1.sav"), "player one");
  EXPECT_TRUE(StagingLeft().empty());
}

TEST_F(FileCopyTest, FolderCopyKeepsEmptyFoldersAndReplacesAFolderWithOverwrite) {
  Put("copies/0/stale.txt", "stale");
  auto got = Copy("copy_dir", {"Pal/Saved/SaveGames/0", "copies", false, true});
  ASSERT_TRUE(got.has_value()) << Coded(got.error());
  EXPECT_EQ(got->file_count, 2);
  EXPECT_TRUE(fs::is_directory(root_ + "/copies/0/empty"));
  EXPECT_EQ(ReadAll(root_ + "/copies/0/world/Players/p1.sav"), "player one");
  EXPECT_FALSE(fs::exists(root_ + "/copies/0/stale.txt"));
}

TEST_F(FileCopyTest, EmptyFolderCopiesAsAnEmptyFolderOrAnArchiveWithoutEntries) {
  auto plain = Copy("copy_dir", {"Pal/Saved/SaveGames/0/empty", "out"});
  ASSERT_TRUE(plain.has_value()) << Coded(plain.error());
  EXPECT_EQ(plain->file_count, 0);
  EXPECT_TRUE(fs::is_directory(root_ + "/out/empty"));
  auto zipped = Copy("copy_dir", {"Pal/Saved/SaveGames/0/empty", "out", true});
  ASSERT_TRUE(zipped.has_value()) << Coded(zipped.error());
  EXPECT_EQ(zipped->target_path, root_ + "/out/empty.zip");
  EXPECT_TRUE(ZipEntries(zipped->target_path).empty());
}

TEST_F(FileCopyTest, RefusalsCarryTheirCodeAndMessage) {
  Put("vesk-data/other.db", "x");  // a case variant of the denied folder
  fs::create_directories(root_ + "/../GAME/Pal");
  std::FILE* f = std::fopen((root_ + "/../GAME/Pal/x.txt").c_str(), "wb");
  std::fclose(f);
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", root_ + "/outside-link");
  fs::create_symlink(root_ + "/Pal/Saved/Logs/PalServer.log", root_ + "/inside-link");
  fs::create_symlink("/tmp", root_ + "/outside-dir");
  Put("exports/PalServer.log", "there");

  const std::string kOutside = "file_path_denied: the source path is outside the allowed folders";
  struct Case {
    std::string action;
    FileCopyInput input;
    std::string want;
  };
  const Case cases[] = {
      {"copy_file", {"/etc/hostname", "exports"}, kOutside},
      // A sibling of the install root whose name differs in letter case only.
      {"copy_file", {root_ + "/../GAME/Pal/x.txt", "exports"}, kOutside},
      {"copy_file",
       {"VESK-data/vesk.db", "exports"},
       "file_path_denied: the source path is protected and cannot be copied"},
      {"copy_file",
       {"vesk-data/other.db", "exports"},
       "file_path_denied: the source path is protected and cannot be copied"},
      {"copy_file", {"outside-link", "exports"}, kOutside},
      {"copy_file",
       {"missing.log", "exports"},
       "file_source_invalid: the source path could not be read"},
      {"copy_dir",
       {"Pal/Saved/Logs/PalServer.log", "exports"},
       "file_source_invalid: copy_dir requires a folder"},
      {"copy_file",
       {"Pal/Saved", "exports"},
       "file_source_invalid: copy_file requires a regular file"},
      // Anything irregular below the root counts as a link on the way.
      {"copy_file",
       {"pipe", "exports"},
       "file_path_denied: the source path passes through a link or junction"},
      {"copy_file",
       {"Pal/Saved/Logs/PalServer.log", "/tmp"},
       "file_path_denied: the destination path is outside the allowed folders"},
      {"copy_file",
       {"Pal/Saved/Logs/PalServer.log", "outside-dir/x"},
       "file_path_denied: the destination path is outside the allowed folders"},
      {"copy_file",
       {"Pal/Saved/Logs/PalServer.log", "../GAME/Pal"},
       "file_path_denied: the destination path is outside the allowed folders"},
      {"copy_file",
       {"Pal/Saved/Logs/PalServer.log", "VESK-data/new"},
       "file_path_denied: the destination path is protected and cannot be written"},
      {"copy_file",
       {"Pal/Saved/Logs/PalServer.log", "Vesk-Data"},
       "file_path_denied: the destination path is protected and cannot be written"},
      {"copy_file",
       {"Pal/Saved/Logs/PalServer.log", ".", false, false, "VESK-DATA"},
       "file_path_denied: the destination path is protected and cannot be written"},
      {"copy_dir",
       {"Pal/Saved/SaveGames", "Pal/Saved/SaveGames/0/inner"},
       "invalid_argument: the destination cannot be inside the source folder"},
      {"copy_dir",
       {"Pal/Saved/SaveGames", "Pal/Saved"},
       "file_target_exists: the destination already exists and overwrite was not requested"},
      // Letter case ignored where it refuses more: a source's case variant counts as inside.
      {"copy_dir",
       {"Pal/Saved/SaveGames", "Pal/Saved/SAVEGAMES/x"},
       "invalid_argument: the destination cannot be inside the source folder"},
      {"copy_file",
       {"Pal/Saved/Logs/PalServer.log", "exports"},
       "file_target_exists: the destination already exists and overwrite was not requested"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(c.action, c.input), c.want)
        << c.action << " " << c.input.source << " -> " << c.input.destination;
  }
  // A source named through a link inside the allowed folders is copied from its target, under
  // the target's name.
  EXPECT_EQ(Refusal("copy_file", {"inside-link", "linked"}),
            "copied " + root_ + "/linked/PalServer.log");
  // Nothing was created for any refusal.
  EXPECT_FALSE(fs::exists(root_ + "/VESK-data/new"));
  EXPECT_TRUE(StagingLeft().empty());

  FileCopyRoots none;
  auto no_source = PerformFileCopy(Context::Background(), "copy_file", {"a", "b"}, none);
  EXPECT_EQ(Coded(no_source.error()), "file_path_denied: no source roots are configured");
  FileCopyRoots source_only{{root_}, {}, {}};
  auto no_dest = PerformFileCopy(Context::Background(), "copy_file",
                                 {"Pal/Saved/Logs/PalServer.log", "b"}, source_only);
  EXPECT_EQ(Coded(no_dest.error()), "file_path_denied: no destination roots are configured");
}

TEST_F(FileCopyTest, ALinkOrSpecialFileInTheTreeFailsTheWholeCopy) {
  fs::create_symlink(root_ + "/Pal/Saved/Logs", root_ + "/Pal/Saved/SaveGames/0/world/logs");
  for (bool compress : {false, true}) {
    EXPECT_EQ(Refusal("copy_dir", {"Pal/Saved/SaveGames/0", "out", compress}),
              "file_path_denied: the source folder contains a link or junction");
  }
  fs::remove(root_ + "/Pal/Saved/SaveGames/0/world/logs");
  ASSERT_EQ(::mkfifo((root_ + "/Pal/Saved/SaveGames/0/world/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Refusal("copy_dir", {"Pal/Saved/SaveGames/0", "out"}),
            "file_path_denied: the source folder contains a special file");
  // Nothing at the destination: neither the copy nor its staging folder.
  EXPECT_TRUE(fs::is_empty(root_ + "/out"));
  EXPECT_TRUE(StagingLeft().empty());
}

// What another program does to the tree between the look at an entry and its open: the copy
// never follows a folder swapped for a link nor opens a FIFO, and refuses as for what it finds
// there now; a file renamed over its name is copied as the file it is now.
TEST_F(FileCopyTest, ATreeChangedDuringTheWalkNeverLeadsOut) {
  const std::string world = root_ + "/Pal/Saved/SaveGames/0/world";
  const std::string outside = fs::canonical(dir_.path()).string() + "/outside";
  fs::create_directories(outside + "/Players");
  std::FILE* f = std::fopen((outside + "/Players/secret.sav").c_str(), "wb");
  std::fclose(f);
  struct Case {
    std::string name;
    std::string opened;  // the entry whose open is preceded by the change
    std::function<void(const std::string&)> change;
    std::string want;  // the refusal, or "copied"
  };
  const std::vector<Case> cases = {
      {"folder swapped for a link", world,
       [&](const std::string& p) {
         fs::rename(p, p + "-aside");
         fs::create_symlink(outside, p);
       },
       "file_path_denied: the source folder contains a link or junction"},
      {"file turned into a FIFO", world + "/Players/p1.sav",
       [](const std::string& p) {
         fs::remove(p);
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       "file_path_denied: the source folder contains a special file"},
      {"file removed", world + "/Players/p1.sav", [](const std::string& p) { fs::remove(p); },
       "file_copy_failed: a source entry could not be inspected"},
      {"file renamed over", world + "/Level.sav",
       [&](const std::string& p) {
         Put("Pal/Saved/SaveGames/0/world/Level.sav.new", "newer level");
         fs::rename(p + ".new", p);
       },
       "copied"},
  };
  for (const Case& c : cases) {
    for (bool compress : {false, true}) {
      SCOPED_TRACE(c.name + (compress ? ", compressed" : ""));
      auto hooked = std::make_shared<HookedFileSystem>();
      bool changed = false;
      hooked->before_open_in_folder = [&](const std::string& path) {
        if (path != c.opened || changed) return;
        changed = true;
        c.change(path);
      };
      const std::string out = compress ? "out/0.zip" : "out/0";
      auto got = Copy("copy_dir", {"Pal/Saved/SaveGames/0", "out", compress}, {.fs = hooked});
      EXPECT_TRUE(changed);
      if (c.want == "copied") {
        ASSERT_TRUE(got.has_value()) << Coded(got.error());
        EXPECT_EQ(compress ? ZipContent(root_ + "/" + out, "0/world/Level.sav")
                           : ReadAll(root_ + "/" + out + "/world/Level.sav"),
                  "newer level");
        fs::remove_all(root_ + "/" + out);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(Coded(got.error()), c.want);
        EXPECT_FALSE(fs::exists(root_ + "/" + out));
      }
      EXPECT_TRUE(StagingLeft().empty());
      // Put the tree back.
      if (fs::is_symlink(world)) {
        fs::remove(world);
        fs::rename(world + "-aside", world);
      }
      fs::remove(world + "/Players/p1.sav");
      Put("Pal/Saved/SaveGames/0/world/Players/p1.sav", "player one");
    }
  }
}

TEST_F(FileCopyTest, ADestinationBelowAFileCannotBeResolved) {
  Put("plain.txt", "x");
  EXPECT_EQ(Refusal("copy_file", {"Pal/Saved/Logs/PalServer.log", "plain.txt/sub"}),
            "file_path_denied: the destination path could not be resolved");
}

TEST_F(FileCopyTest, TwoThousandFilesCopyAndOneMoreLeavesNothing) {
  for (int i = 0; i < 2000; ++i) Put("many/f" + std::to_string(i), "x");
  auto got = Copy("copy_dir", {"many", "out"});
  ASSERT_TRUE(got.has_value()) << Coded(got.error());
  EXPECT_EQ(got->file_count, 2000);
  Put("many/f2000", "x");
  EXPECT_EQ(Refusal("copy_dir", {"many", "out2"}),
            "file_copy_too_large: the copy exceeds the 2000 file limit");
  EXPECT_FALSE(fs::exists(root_ + "/out2/many"));
  EXPECT_TRUE(StagingLeft().empty());
}

// A source nested deeper than any walk goes is refused, not followed, and what was staged of it
// is removed.
TEST_F(FileCopyTest, ASourceNestedPastTheWalkBoundIsRefused) {
  Put("deep/top.txt", "x");
  vesk::testing::FolderChain chain(root_ + "/deep", "d", static_cast<int>(kMaxWalkDepth) + 4);
  ASSERT_TRUE(chain.ok());
  for (bool compress : {false, true}) {
    EXPECT_EQ(Refusal("copy_dir", {"deep", "out", compress}),
              "file_copy_too_large: the copy exceeds the 256 folder level limit");
  }
  EXPECT_FALSE(fs::exists(root_ + "/out/deep"));
  EXPECT_TRUE(StagingLeft().empty());
}

TEST_F(FileCopyTest, AFileOverTheByteLimitIsRefusedBeforeAnyRead) {
  const std::string big = Put("big.bin", "");
  ASSERT_EQ(::truncate(big.c_str(), int64_t{2147483648} + 1), 0);  // sparse
  auto faulty = std::make_shared<FaultyFileSystem>();
  for (bool compress : {false, true}) {
    EXPECT_EQ(Refusal("copy_file", {"big.bin", "out", compress}, {.fs = faulty}),
              "file_copy_too_large: the copy exceeds the 2147483648 byte limit");
  }
  EXPECT_EQ(faulty->Calls(FsOp::kRead), 0);
  EXPECT_TRUE(StagingLeft().empty());
}

// A file that a writer extends while it is copied is copied as far as its size when the copy
// opened it: that size is what was charged and is answered, plain and compressed.
TEST_F(FileCopyTest, AFileThatGrowsWhileItIsCopiedIsCopiedAsFarAsItsSizeAtOpen) {
  const std::string first(3 * kCopyChunkBytes, 'x');
  auto hooked = std::make_shared<HookedFileSystem>();
  std::string path;
  int reads = 0;
  hooked->before_read = [&] {
    if (++reads <= 4) std::ofstream(path, std::ios::app) << std::string(kCopyChunkBytes, 'y');
  };
  for (bool compress : {false, true}) {
    path = Put("grows.log", first);
    reads = 0;
    auto got = Copy("copy_file", {"grows.log", "out", compress, true}, {.fs = hooked});
    ASSERT_TRUE(got.has_value()) << Coded(got.error());
    EXPECT_GT(fs::file_size(path), first.size());
    EXPECT_EQ(got->bytes_written, static_cast<int64_t>(first.size())) << compress;
    EXPECT_EQ(compress ? ZipContent(got->target_path, "grows.log") : ReadAll(got->target_path),
              first)
        << compress;
  }
  EXPECT_TRUE(StagingLeft().empty());
}

// A source of more entries than a copy walks (folders, which the file limit does not count) is
// refused at the first entry past them, and leaves nothing.
TEST_F(FileCopyTest, ASourcePastTheEntryLimitIsRefused) {
  for (uint64_t i = 0; i <= kMaxCopyEntries; ++i) {
    fs::create_directories(root_ + "/wide/d" + std::to_string(i));
  }
  for (bool compress : {false, true}) {
    EXPECT_EQ(Refusal("copy_dir", {"wide", "out", compress}),
              "file_copy_too_large: the copy exceeds the 20000 entry limit");
  }
  EXPECT_FALSE(fs::exists(root_ + "/out/wide"));
  EXPECT_TRUE(StagingLeft().empty());
}

TEST(FileCopyChargeTest, LimitsAreInclusive) {
  internal::CopyRun run(Context::Background(), *FileSystem::Default());
  ASSERT_TRUE(run.Charge(2147483648).has_value());
  EXPECT_EQ(Coded(run.Charge(1).error()),
            "file_copy_too_large: the copy exceeds the 2147483648 byte limit");
  internal::CopyRun files(Context::Background(), *FileSystem::Default());
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(files.Charge(0).has_value());
  EXPECT_EQ(Coded(files.Charge(0).error()),
            "file_copy_too_large: the copy exceeds the 2000 file limit");
}

TEST_F(FileCopyTest, AFailedPublishPutsTheOldTargetBack) {
  Put("exports/PalServer.log", "old content");
  auto faulty = std::make_shared<FaultyFileSystem>();
  // The second rename touching the target: the first moves the old one aside, the second
  // publishes the new copy.
  faulty->Inject(
      {.op = FsOp::kRename, .nth = 2, .errnum = EIO, .path_suffix = "/exports/PalServer.log"});
  EXPECT_EQ(Refusal("copy_file", {"Pal/Saved/Logs/PalServer.log", "exports", false, true},
                    {.fs = faulty}),
            "file_copy_failed: the copy could not be published to the destination");
  EXPECT_EQ(ReadAll(root_ + "/exports/PalServer.log"), "old content");
  EXPECT_TRUE(StagingLeft().empty());

  faulty->Inject(
      {.op = FsOp::kRename, .nth = 1, .errnum = EIO, .path_suffix = "/exports/PalServer.log"});
  EXPECT_EQ(Refusal("copy_file", {"Pal/Saved/Logs/PalServer.log", "exports", false, true},
                    {.fs = faulty}),
            "file_copy_failed: the existing destination could not be replaced");
  EXPECT_EQ(ReadAll(root_ + "/exports/PalServer.log"), "old content");
  EXPECT_TRUE(StagingLeft().empty());
}

TEST_F(FileCopyTest, WithoutOverwriteATargetThatAppearedIsNeverReplaced) {
  FileCopyOptions options;
  options.claim_publish = [&] {
    Put("exports/PalServer.log", "someone else's");
    return true;
  };
  EXPECT_EQ(Refusal("copy_file", {"Pal/Saved/Logs/PalServer.log", "exports"}, options),
            "file_target_exists: the destination already exists and overwrite was not requested");
  EXPECT_EQ(ReadAll(root_ + "/exports/PalServer.log"), "someone else's");
  EXPECT_TRUE(StagingLeft().empty());
}

TEST_F(FileCopyTest, ARefusedClaimPublishesNothing) {
  FileCopyOptions options;
  options.claim_publish = [] { return false; };
  EXPECT_EQ(Refusal("copy_dir", {"Pal/Saved/SaveGames", "out"}, options),
            "file_copy_cancelled: the copy was cancelled");
  EXPECT_FALSE(fs::exists(root_ + "/out/SaveGames"));
  EXPECT_TRUE(StagingLeft().empty());
}

TEST_F(FileCopyTest, AnEndedContextStopsTheCopy) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  for (bool compress : {false, true}) {
    auto got = Copy("copy_dir", {"Pal/Saved/SaveGames", "out", compress}, {}, ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Coded(got.error()), "file_copy_cancelled: the copy was cancelled");
  }
  // During a read: the next chunk is not read.
  Put("big.bin", std::string(3 * kCopyChunkBytes, 'x'));
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto hooked = std::make_shared<HookedFileSystem>();
  int reads = 0;
  hooked->before_read = [&, cancel = cancel2] {
    if (++reads == 1) cancel();
  };
  for (bool compress : {false, true}) {
    reads = 0;
    auto got = Copy("copy_file", {"big.bin", "out", compress}, {.fs = hooked}, ctx2);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(Coded(got.error()), "file_copy_cancelled: the copy was cancelled") << compress;
  }
  EXPECT_FALSE(fs::exists(root_ + "/out/big.bin"));
  EXPECT_TRUE(StagingLeft().empty());
}

// Another program exchanges the destination folder with a link to the data folder as fast as it
// can while files are copied into it, plain and compressed: each copy lands in the real folder
// or is refused, and nothing is ever made, written or removed in the data folder.
TEST_F(FileCopyTest, ADestinationExchangedWithALinkNeverLeadsIntoTheDataFolder) {
  const std::string exports = root_ + "/exports";
  fs::create_directories(exports);
  fs::create_symlink(denied_, exports + "-link");
  std::atomic<int> exchanges{0};
  vesk::testing::Racers racers;
  racers.Start([&] { vesk::testing::ExchangeWithLinks({exports}, exchanges); });
  ASSERT_TRUE(vesk::testing::WaitUntil([&] { return exchanges.load() > 0; }));
  int copied = 0;
  for (int i = 0; i < 2000; ++i) {
    auto got = Copy("copy_file", {"Pal/Saved/Logs/PalServer.log", "exports", i % 2 == 1, false,
                                  "c" + std::to_string(i)});
    if (got) ++copied;
  }
  const int exchanged_during = exchanges.load();
  racers.Stop();
  EXPECT_GT(exchanged_during, 2000);
  EXPECT_GT(copied, 0);
  std::vector<std::string> in_data;
  for (const auto& e : fs::directory_iterator(denied_)) in_data.push_back(e.path().filename());
  EXPECT_EQ(in_data, std::vector<std::string>{"vesk.db"});
  EXPECT_EQ(ReadAll(denied_ + "/vesk.db"), "secret");
  // What was copied lies in the real folder, whichever name it has now.
  const std::string real = fs::is_symlink(exports) ? exports + "-link" : exports;
  size_t in_real = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(real)) ++in_real;
  EXPECT_EQ(in_real, static_cast<size_t>(copied));
  EXPECT_TRUE(StagingLeft().empty());
}

// Another program exchanges a leftover staging folder with a link to an outside folder, and a
// folder of the install root with a link to another outside folder that holds a staging folder
// of its own name, as fast as it can (recreating what the removal takes), while leftovers are
// removed again and again: nothing outside the install root is ever removed.
TEST_F(FileCopyTest, LeftoverRemovalExchangedWithLinksNeverLeadsOut) {
  const std::string top = fs::canonical(dir_.path()).string();
  const std::string outside = top + "/outside";
  const std::string theirs = top + "/theirs/.vesk-copy-theirs";
  fs::create_directories(outside + "/deep");
  fs::create_directories(theirs);
  for (const std::string& f :
       {outside + "/keep.txt", outside + "/deep/keep.sav", theirs + "/keep.sav"}) {
    std::FILE* file = std::fopen(f.c_str(), "wb");
    std::fputs("keep", file);
    std::fclose(file);
  }
  const std::string staging = root_ + "/Pal/.vesk-copy-abc";
  const std::string mods = root_ + "/Mods";
  fs::create_directories(mods);
  // Each pair: the folder and the link beside it; whatever the removal took is put back, a
  // folder (with a file in it) or the link, before the next exchange.
  const std::vector<std::pair<std::string, std::string>> pairs = {{staging, outside},
                                                                  {mods, top + "/theirs"}};
  auto put_back = [&] {
    for (const auto& [dir, target] : pairs) {
      const std::string link = dir + "-link";
      struct stat a {
      }, b{};
      const bool has_dir = ::lstat(dir.c_str(), &a) == 0;
      const bool has_link = ::lstat(link.c_str(), &b) == 0;
      if (has_dir && has_link) continue;
      const std::string missing = has_dir ? link : dir;
      const bool folder_gone =
          !(has_dir && S_ISDIR(a.st_mode)) && !(has_link && S_ISDIR(b.st_mode));
      if (folder_gone) {
        // Made whole outside the install root, then moved into place: a removal pass that met
        // it half-made could empty it of its marker while its work folder was still being
        // made, and leave a folder the sweep rightly no longer takes for a leftover.
        const std::string making = top + "/making";
        LeaveStaging(making);
        ::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, missing.c_str(), RENAME_NOREPLACE);
      } else {
        ::symlink(target.c_str(), missing.c_str());
      }
    }
  };
  put_back();
  std::atomic<int> exchanges{0};
  vesk::testing::Racers racers;
  racers.Start([&] {
    put_back();
    vesk::testing::ExchangeWithLinks({staging, mods}, exchanges);
  });
  ASSERT_TRUE(vesk::testing::WaitUntil([&] { return exchanges.load() > 0; }));
  std::atomic<int> removed{0};
  SetLogSinkForTesting([&](std::string_view line) {
    if (line.find("removed leftover copy staging folder") != std::string_view::npos) ++removed;
  });
  for (int i = 0; i < 300; ++i) {
    RemoveCopyLeftovers(*FileSystem::Default(), {root_});
    ASSERT_TRUE(fs::exists(outside + "/keep.txt")) << "pass " << i;
    ASSERT_TRUE(fs::exists(outside + "/deep/keep.sav")) << "pass " << i;
    ASSERT_TRUE(fs::exists(theirs + "/keep.sav")) << "pass " << i;
  }
  racers.Stop();
  SetLogSinkForTesting(nullptr);
  EXPECT_GT(removed.load(), 0);
  // Once the exchanges stop, a last pass removes the real leftover under either name.
  RemoveCopyLeftovers(*FileSystem::Default(), {root_});
  EXPECT_FALSE(fs::is_directory(fs::symlink_status(staging)));
  EXPECT_FALSE(fs::is_directory(fs::symlink_status(staging + "-link")));
}

// Only what a copy of this manager left is removed: a folder with the staging name alone (the
// backups folder renamed by another program), or with a marker that names another folder or a
// mode it never makes, is left as it is, and so is what lies below it.
TEST_F(FileCopyTest, LeftoverRemovalTakesOnlyStagingFoldersTheManagerMade) {
  const std::string pal = root_ + "/Pal";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool removed;
  } cases[] = {
      {".vesk-copy-made", [](const std::string& p) { LeaveStaging(p); }, true},
      {".vesk-copy-renamed",
       [](const std::string& p) {
         fs::create_directories(p);
         std::ofstream(p + "/palworld-backup-1.zip") << "archive";
       },
       false},
      {".vesk-copy-forged", [](const std::string& p) { LeaveStaging(p, "1:1\n"); }, false},
      {".vesk-copy-open", [](const std::string& p) { LeaveStaging(p, std::nullopt, 0755); }, false},
  };
  for (const Case& c : cases) c.make(pal + "/" + c.name);
  // A real leftover below a folder that only has the name is still found.
  LeaveStaging(pal + "/.vesk-copy-renamed/.vesk-copy-inner");
  RemoveCopyLeftovers(*FileSystem::Default(), {root_});
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(pal + "/" + c.name), !c.removed) << c.name;
  }
  EXPECT_EQ(ReadAll(pal + "/.vesk-copy-renamed/palworld-backup-1.zip"), "archive");
  EXPECT_FALSE(fs::exists(pal + "/.vesk-copy-renamed/.vesk-copy-inner"));
  EXPECT_TRUE(fs::exists(pal + "/.vesk-copy-forged/copy/half.sav"));
}

class FileCopierTest : public vesk::testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    base_ = fs::canonical(dir_.path()).string();
    // The data folder lies inside the install root here, so that it must be refused there.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", (base_ + "/game/config").c_str(), 1), 0);
    fs::create_directories(base_ + "/game/config/VESK/server");
    dir_.Write("game/config/VESK/server/config.json", "{}");
    dir_.Write("game/Pal/Saved/Logs/PalServer.log", std::string(3 * kCopyChunkBytes, 'l'));
  }

  void Configure(const std::string& root) {
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = root;
    auto saved = db::SaveManagedServer(*store_, db::SessionContext{}, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  std::string base_;
};

TEST_F(FileCopierTest, RootsComeFromTheManagedRecord) {
  FileCopier without_store(nullptr);
  EXPECT_EQ(Coded(without_store.CopyRoots().error()),
            "file_copy_unavailable: Managed server paths are not available.");
  FileCopier copier(store_);
  EXPECT_EQ(Coded(copier.CopyRoots().error()),
            "file_copy_unavailable: The managed server is not configured yet.");
  Configure(base_ + "/game");
  auto roots = copier.CopyRoots();
  ASSERT_TRUE(roots.has_value()) << Coded(roots.error());
  const std::vector<std::string> want = {base_ + "/game",
                                         base_ + "/game/Pal/Saved/SaveGames/Backups"};
  EXPECT_EQ(roots->source, want);
  EXPECT_EQ(roots->destination, want);
  EXPECT_EQ(roots->denied, std::vector<std::string>{base_ + "/game/config/VESK/server"});
  EXPECT_EQ(Coded(CopyRootsFromPaths(*FileSystem::Default(), "  ", "").error()),
            "file_copy_unavailable: No managed server folders are configured.");
}

TEST_F(FileCopierTest, CopyPathAnswersTheScriptsObjects) {
  Configure(base_ + "/game");
  FileCopier copier(store_);
  FileCopyInput input{"Pal/Saved/Logs/PalServer.log", "exports", false, false, ""};
  EXPECT_EQ(copier.CopyPath(Context::Background(), "copy_file", input, true).String(),
            R"({"action":"copy_file","compressed":false,"destination":"exports","ok":true,)"
            R"("overwrite":false,"preview":true,"source":"Pal/Saved/Logs/PalServer.log"})");
  EXPECT_FALSE(fs::exists(base_ + "/game/exports"));
  EXPECT_EQ(copier.CopyPath(Context::Background(), "copy_file", input, false).String(),
            R"({"action":"copy_file","bytesWritten":98304,"compressed":false,)"
            R"("destination":"exports","fileCount":1,"ok":true,"preview":false,)"
            R"("source":"Pal/Saved/Logs/PalServer.log","targetPath":")" +
                base_ + R"(/game/exports/PalServer.log"})");
  FileCopyInput protected_source{"config/VESK/server/config.json", "exports", false, false, ""};
  EXPECT_EQ(copier.CopyPath(Context::Background(), "copy_file", protected_source, false).String(),
            R"({"action":"copy_file","errorCode":"file_path_denied",)"
            R"("errorMessage":"the source path is protected and cannot be copied","ok":false})");
}

TEST_F(FileCopierTest, ARunThatEndsWhileCopyingIsAnsweredAtOnceAndNothingIsPublished) {
  Configure(base_ + "/game");
  auto hooked = std::make_shared<HookedFileSystem>();
  Latch reading, release;
  hooked->before_read = [&] {
    reading.Open();
    release.Wait();
  };
  FileCopier copier(store_, {.fs = hooked});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto answer = std::async(std::launch::async, [&, ctx = ctx] {
    return copier.CopyPath(ctx, "copy_file", {"Pal/Saved/Logs/PalServer.log", "exports"}, false);
  });
  ASSERT_TRUE(reading.Wait());
  cancel();
  // Answered while the worker is still held in its read.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().String(),
            R"({"action":"copy_file","errorCode":"file_copy_cancelled",)"
            R"("errorMessage":"The copy was cancelled before it finished.","ok":false})");
  release.Open();
  copier.JoinWorkers();
  EXPECT_FALSE(fs::exists(base_ + "/game/exports/PalServer.log"));
  EXPECT_TRUE(fs::is_empty(base_ + "/game/exports"));
}

TEST_F(FileCopierTest, ARunThatEndsDuringThePublishWaitsForIt) {
  Configure(base_ + "/game");
  auto hooked = std::make_shared<HookedFileSystem>();
  Latch publishing, release;
  hooked->before_publish = [&] {
    publishing.Open();
    release.Wait();
  };
  FileCopier copier(store_, {.fs = hooked});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto answer = std::async(std::launch::async, [&, ctx = ctx] {
    return copier.CopyPath(ctx, "copy_file", {"Pal/Saved/Logs/PalServer.log", "exports"}, false);
  });
  ASSERT_TRUE(publishing.Wait());
  cancel();
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  release.Open();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  ScriptValue result = answer.get();
  EXPECT_TRUE(result.Find("ok")->Bool()) << result.String();
  EXPECT_TRUE(fs::exists(base_ + "/game/exports/PalServer.log"));
}

TEST_F(FileCopierTest, APassedDeadlineEndsTheWait) {
  Configure(base_ + "/game");
  auto hooked = std::make_shared<HookedFileSystem>();
  Latch release;
  hooked->before_read = [&] { release.Wait(); };
  FileCopier copier(store_, {.fs = hooked});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  ScriptValue result =
      copier.CopyPath(ctx, "copy_file", {"Pal/Saved/Logs/PalServer.log", "exports"}, false);
  EXPECT_EQ(result.Find("errorCode")->Text(), "file_copy_cancelled");
  release.Open();
  copier.JoinWorkers();
  cancel();
  EXPECT_FALSE(fs::exists(base_ + "/game/exports/PalServer.log"));
}

// The deadline is read on the context's clock, and so is the wait for it: with a test clock the
// run sleeps through that clock (not the real one) until the clock passes the deadline.
TEST_F(FileCopierTest, ADeadlineIsWaitedForOnTheContextsClock) {
  Configure(base_ + "/game");
  auto hooked = std::make_shared<HookedFileSystem>();
  Latch reading, release;
  hooked->before_read = [&] {
    reading.Open();
    release.Wait();
  };
  FileCopier copier(store_, {.fs = hooked});
  auto clock = std::make_shared<vesk::testing::FakeClock>();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h, clock);
  auto answer = std::async(std::launch::async, [&, ctx = ctx] {
    return copier.CopyPath(ctx, "copy_file", {"Pal/Saved/Logs/PalServer.log", "exports"}, false);
  });
  ASSERT_TRUE(reading.Wait());
  ASSERT_TRUE(clock->AwaitSleepers(1)) << "the run does not wait through its context's clock";
  clock->Advance(1h - 1ms);
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  clock->Advance(1ms);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().Find("errorCode")->Text(), "file_copy_cancelled");
  release.Open();
  copier.JoinWorkers();
  cancel();
  EXPECT_FALSE(fs::exists(base_ + "/game/exports/PalServer.log"));
}

}  // namespace
}  // namespace vesk::files
