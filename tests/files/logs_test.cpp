// The game log service on a temporary log folder: the list, pages by cursor, the refusals, and
// the tail's passes (driven one by one, and once through its own short tick).
#include "files/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "db/managed_server_setup.h"
#include "support/db_store_fixture.h"
#include "support/many_files.h"
#include "support/racers.h"
#include "support/scoped_env.h"
#include "support/throwing_fs.h"
#include "support/wait_until.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LogServiceTest : public vesk::testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    root_ = fs::canonical(dir_.path()).string() + "/game";
    logs_ = root_ + "/Pal/Saved/Logs";
  }

  void Configure() {
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = root_;
    auto saved = db::SaveManagedServer(*store_, db::SessionContext{}, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  // Writes (or appends to) a log with the modification time `second` seconds after a fixed
  // instant.
  std::string Log(const std::string& name, const std::string& content, int64_t second,
                  bool append = false) {
    fs::create_directories(logs_);
    const std::string path = logs_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), append ? "ab" : "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    struct timespec times[2] = {{1772352309 + second, 5}, {1772352309 + second, 5}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  std::string Id(const std::string& name) const { return Base64RawURLEncode(logs_ + "/" + name); }

  // The chunks one pass delivers, as "id-name:size@cursor".
  std::vector<std::string> Pass() {
    std::vector<std::string> got;
    service_->SetOnTailChunk([&](const LogTailChunk& c) {
      auto path = Base64RawURLDecode(c.log_id);
      got.push_back(fs::path(*path).filename().string() + ":" + std::to_string(c.content.size()) +
                    "@" + c.next_cursor);
    });
    service_->PollTailOnce();
    return got;
  }

  std::string Read(const std::string& id, const std::string& cursor) {
    auto page = service_->ReadLog(id, cursor);
    if (!page) return "error: " + page.error().message();
    JSONWriter w;
    WriteJSON(w, *page);
    return w.Take();
  }

  // Keeps every console line from here on.
  void CaptureConsole() {
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(console_mu_);
      console_.emplace_back(line);
    });
  }
  // Stops keeping the console; how many lines said a file was left out, each for `reason`.
  int LeftOutSaid(const std::string& reason) {
    SetLogSinkForTesting(nullptr);
    std::lock_guard lock(console_mu_);
    int said = 0;
    for (const std::string& line : console_) {
      if (line.find("WARN managed log file left out") == std::string::npos) continue;
      ++said;
      EXPECT_NE(line.find("reason=\"" + reason + "\""), std::string::npos) << line;
    }
    return said;
  }

  std::string root_;
  std::string logs_;
  std::unique_ptr<ManagedLogService> service_ = nullptr;
  std::mutex console_mu_;
  std::vector<std::string> console_;  // guarded by console_mu_

  void MakeService(ManagedLogServiceOptions options = {}) {
    service_ = std::make_unique<ManagedLogService>(store_, options);
  }
};

TEST_F(LogServiceTest, WithoutAManagedServerTheListIsEmptyAndReadsAreUnavailable) {
  MakeService();
  auto items = service_->ListLogs();
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
  EXPECT_EQ(Read(Id("x.log"), ""), "error: managed logs unavailable");
  Configure();  // the log folder does not exist yet
  items = service_->ListLogs();
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
}

TEST_F(LogServiceTest, ListIsNewestFirstThenByName) {
  Configure();
  Log("b.log", "bb", 10);
  Log("a.log", "a", 10);
  Log("new.txt", "", 20);
  Log("old", "old!", 1);
  fs::create_directories(logs_ + "/sub");
  MakeService();
  auto items = service_->ListLogs();
  ASSERT_TRUE(items.has_value()) << items.error().message();
  JSONWriter w;
  w.BeginArray();
  for (const auto& item : *items) WriteJSON(w, item);
  w.EndArray();
  EXPECT_EQ(w.str(),
            "[{\"logId\":\"" + Id("new.txt") +
                "\",\"label\":\"new.txt\",\"pathHint\":\"Pal/Saved/Logs/new.txt\",\"isActive\":"
                "true,\"lastModifiedAt\":\"2026-03-01T08:05:29.000000005Z\",\"sizeBytes\":0},"
                "{\"logId\":\"" +
                Id("a.log") +
                "\",\"label\":\"a.log\",\"pathHint\":\"Pal/Saved/Logs/a.log\",\"isActive\":false,"
                "\"lastModifiedAt\":\"2026-03-01T08:05:19.000000005Z\",\"sizeBytes\":1},"
                "{\"logId\":\"" +
                Id("b.log") +
                "\",\"label\":\"b.log\",\"pathHint\":\"Pal/Saved/Logs/b.log\",\"isActive\":false,"
                "\"lastModifiedAt\":\"2026-03-01T08:05:19.000000005Z\",\"sizeBytes\":2},"
                "{\"logId\":\"" +
                Id("old") +
                "\",\"label\":\"old\",\"pathHint\":\"Pal/Saved/Logs/old\",\"isActive\":false,"
                "\"lastModifiedAt\":\"2026-03-01T08:05:10.000000005Z\",\"sizeBytes\":4}]");
}

TEST_F(LogServiceTest, PagesAndCursors) {
  Configure();
  Log("exact.log", std::string(16384, 'e'), 1);
  Log("over.log", std::string(16384, 'o') + "!", 2);
  fs::create_directories(logs_ + "/sub");
  Log("sub/inner.log", "inner", 3);
  MakeService();
  const std::string over = Id("over.log");
  auto page = service_->ReadLog(over, "");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content.size(), 16384u);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_cursor, "16384");
  EXPECT_EQ(Read(over, "16384"),
            "{\"logId\":\"" + over + "\",\"content\":\"!\",\"truncated\":false}");
  EXPECT_EQ(Read(over, "16385"),
            "{\"logId\":\"" + over + "\",\"content\":\"\",\"truncated\":false}");
  EXPECT_EQ(Read(over, "99999999"),
            "{\"logId\":\"" + over + "\",\"content\":\"\",\"truncated\":false}");
  auto exact = service_->ReadLog(Id("exact.log"), "   ");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->content.size(), 16384u);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->next_cursor, "");
  EXPECT_EQ(Read(Id("sub/inner.log"), "2"),
            "{\"logId\":\"" + Id("sub/inner.log") + "\",\"content\":\"ner\",\"truncated\":false}");
  for (const char* bad : {"-1", "abc", "+5x", " 5", "1.5"}) {
    EXPECT_EQ(Read(over, bad), "error: invalid log cursor") << bad;
  }
  auto plus = service_->ReadLog(over, "+5");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->content, std::string(16379, 'o') + "!");
  EXPECT_FALSE(plus->truncated);
}

TEST_F(LogServiceTest, IdsOutsideTheFolderAreRefused) {
  Configure();
  Log("a.log", "a", 1);
  fs::create_directories(root_ + "/Pal/Saved/Config");
  std::FILE* f = std::fopen((root_ + "/Pal/Saved/Config/secret.ini").c_str(), "wb");
  std::fputs("AdminPassword=x", f);
  std::fclose(f);
  fs::create_symlink(root_ + "/Pal/Saved/Config/secret.ini", logs_ + "/link.log");
  // A folder reached through a link, outside the log folder or inside it, is not entered.
  fs::create_directory_symlink(root_ + "/Pal/Saved/Config", logs_ + "/linkdir");
  fs::create_directories(logs_ + "/sub");
  Log("sub/inner.log", "inner", 2);
  fs::create_directory_symlink(logs_ + "/sub", logs_ + "/sublink");
  MakeService();
  for (const std::string& path :
       {root_ + "/Pal/Saved/Config/secret.ini", logs_ + "/../Config/secret.ini",
        logs_ + "/link.log", logs_ + "/linkdir/secret.ini", logs_ + "/sublink/inner.log",
        logs_ + "x/a.log", logs_, std::string("relative.log")}) {
    EXPECT_EQ(Read(Base64RawURLEncode(path), ""), "error: managed logs unavailable") << path;
  }
  EXPECT_NE(Read("not base64!", "").find("error: "), std::string::npos);
  EXPECT_NE(Read(Id("missing.log"), ""), "error: managed logs unavailable");
}

// A FIFO (whose open would wait for a writer), a link to one, a link to a device and a folder
// are refused unread like a file outside the folder; the regular file beside them still reads.
TEST_F(LogServiceTest, WhatIsNotARegularFileIsRefusedUnread) {
  Configure();
  Log("a.log", "a", 1);
  ASSERT_EQ(::mkfifo((logs_ + "/zz-pipe.log").c_str(), 0644), 0);
  fs::create_symlink(logs_ + "/zz-pipe.log", logs_ + "/pipe-link.log");
  fs::create_symlink("/dev/zero", logs_ + "/zero.log");
  fs::create_directories(logs_ + "/sub");
  MakeService();
  for (const std::string name : {"zz-pipe.log", "pipe-link.log", "zero.log", "sub"}) {
    EXPECT_EQ(Read(Id(name), ""), "error: managed logs unavailable") << name;
  }
  EXPECT_EQ(Read(Id("a.log"), ""),
            "{\"logId\":\"" + Id("a.log") + "\",\"content\":\"a\",\"truncated\":false}");
  // Only the regular file is listed: a FIFO, a link or a socket named like a log is none.
  const std::string socket_path = logs_ + "/sock.log";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  const bool bound = socket_path.size() < sizeof addr.sun_path &&
                     ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(sock);
  auto items = service_->ListLogs();
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->size(), 1u) << (bound ? "with a socket" : "");
  EXPECT_EQ((*items)[0].label, "a.log");
}

// The newest file a link to a FIFO in the folder: the tail's pass does not wait on it.
TEST_F(LogServiceTest, TheTailDoesNotOpenAFIFO) {
  Configure();
  Log("a.log", "a", 1);
  MakeService();
  EXPECT_TRUE(Pass().empty());
  ASSERT_EQ(::mkfifo((logs_ + "/pipe").c_str(), 0644), 0);
  struct timespec old_times[2] = {{1772352309, 0}, {1772352309, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ + "/pipe").c_str(), old_times, 0), 0);
  fs::create_symlink(logs_ + "/pipe", logs_ + "/z.log");
  struct timespec times[2] = {{1772352309 + 100, 0}, {1772352309 + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ + "/z.log").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(Pass().empty());
}

TEST_F(LogServiceTest, TheTailDeliversOnlyWhatTheNewestFileGains) {
  Configure();
  Log("old.log", "old", 1);
  Log("cur.log", "already there", 2);
  MakeService();
  EXPECT_TRUE(Pass().empty());  // the first pass records sizes only
  Log("cur.log", "+more", 3, true);
  Log("old.log", "ignored", 1, true);
  EXPECT_EQ(Pass(), std::vector<std::string>{"cur.log:5@18"});
  EXPECT_TRUE(Pass().empty());
  // A new newest file: from its first byte, in chunks of 16384.
  Log("next.log", std::string(40000, 'n'), 4);
  EXPECT_EQ(Pass(), (std::vector<std::string>{"next.log:16384@16384", "next.log:16384@32768",
                                              "next.log:7232@40000"}));
  // The previous newest is no longer read.
  Log("cur.log", "later", 3, true);
  EXPECT_TRUE(Pass().empty());
  // Shrunk: again from 0.
  Log("next.log", "short", 5);
  EXPECT_EQ(Pass(), std::vector<std::string>{"next.log:5@5"});
  // A file that disappears is forgotten and comes back from its beginning.
  fs::remove(logs_ + "/next.log");
  Log("cur.log", "x", 6, true);
  EXPECT_EQ(Pass(), std::vector<std::string>{"cur.log:1@24"});
  Log("next.log", "back", 7);
  EXPECT_EQ(Pass(), std::vector<std::string>{"next.log:4@4"});
}

// The newest file made 8 GiB longer at once (sparse: no disk is used): one pass reads its last
// MiB, after one notice chunk that says how much was skipped and where the tail goes on; the
// next pass has nothing new. A stopped pass hands on nothing.
TEST_F(LogServiceTest, AFileThatGrewMoreThanAPassReadsIsMovedOnWithOneNotice) {
  Configure();
  const std::string path = Log("Pal.log", "start\n", 1);
  MakeService();
  EXPECT_TRUE(Pass().empty());
  constexpr uint64_t kGrowth = uint64_t{8} << 30;
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(6 + kGrowth)), 0);
  std::vector<LogTailChunk> chunks;
  service_->SetOnTailChunk([&](const LogTailChunk& c) { chunks.push_back(c); });
  auto [stopped, cancel] = Context::WithCancel(Context::Background());
  cancel();
  service_->PollTailOnce(stopped);
  EXPECT_TRUE(chunks.empty());
  service_->PollTailOnce();
  ASSERT_EQ(chunks.size(), 1 + kMaxTailBytesPerPass / kLogChunkBytes);
  const uint64_t end = 6 + kGrowth;
  const uint64_t skipped = kGrowth - kMaxTailBytesPerPass;
  EXPECT_EQ(chunks[0].content,
            "[vesk-server] 8.0 GiB (" + std::to_string(skipped) +
                " bytes) of Pal.log skipped: it grew faster than the live tail reads\n");
  EXPECT_EQ(chunks[0].next_cursor, std::to_string(end - kMaxTailBytesPerPass));
  EXPECT_EQ(chunks.back().next_cursor, std::to_string(end));
  EXPECT_EQ(chunks.back().content, std::string(kLogChunkBytes, '\0'));
  chunks.clear();
  service_->PollTailOnce();
  EXPECT_TRUE(chunks.empty());
  fs::remove(path);
}

// A folder of far more entries than a list looks at: the list holds at most the bound and says
// how many entries it did not look at; a tail pass looks at no more either.
TEST_F(LogServiceTest, AFolderOfManyEntriesIsListedAsFarAsTheBound) {
  Configure();
  fs::create_directories(logs_);
  constexpr int kFiles = 3000;
  ASSERT_TRUE(testing::MakeEmptyFiles(logs_, "f", kFiles));
  MakeService();
  uint64_t not_listed = 0;
  auto items = service_->ListLogs(&not_listed);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  EXPECT_EQ(items->size(), kMaxLogFolderEntries);
  EXPECT_EQ(not_listed, kFiles - kMaxLogFolderEntries);
  // Without the count, the same bound.
  items = service_->ListLogs();
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), kMaxLogFolderEntries);
  EXPECT_TRUE(Pass().empty());
}

// The log the tail follows stays followed when the folder fills up past the bound, wherever the
// file system lists it.
TEST_F(LogServiceTest, TheFollowedLogStaysFollowedInAFolderPastTheBound) {
  Configure();
  Log("Pal.log", "start\n", 1);
  MakeService();
  EXPECT_TRUE(Pass().empty());
  ASSERT_TRUE(testing::MakeEmptyFiles(logs_, "f", 3000));
  // The empty files are older than the log.
  for (int i = 0; i < 3000; ++i) {
    struct timespec times[2] = {{1772352309, 0}, {1772352309, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ + "/f" + std::to_string(i)).c_str(), times, 0), 0);
  }
  EXPECT_TRUE(Pass().empty());
  Log("Pal.log", "more\n", 2, true);
  EXPECT_EQ(Pass(), std::vector<std::string>{"Pal.log:5@11"});
}

// A file of the log folder with another name elsewhere (anyone's file linked in, such as a
// database journal) is not listed, read or tailed, and the log says why once.
TEST_F(LogServiceTest, AFileWithAnotherNameIsNeverListedReadOrTailed) {
  CaptureConsole();
  Configure();
  Log("a.log", "alpha", 1);
  MakeService();
  EXPECT_TRUE(Pass().empty());
  std::ofstream(root_ + "/journal") << "password hashes";
  fs::create_hard_link(root_ + "/journal", logs_ + "/z.log");
  struct timespec times[2] = {{1772352309 + 100, 0}, {1772352309 + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ + "/z.log").c_str(), times, 0), 0);
  EXPECT_TRUE(Pass().empty());
  for (int i = 0; i < 2; ++i) {
    auto items = service_->ListLogs();
    ASSERT_TRUE(items.has_value()) << items.error().message();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].label, "a.log");
  }
  EXPECT_EQ(Read(Id("z.log"), ""), "error: managed logs unavailable");
  EXPECT_EQ(LeftOutSaid("it has another name elsewhere (a hard link)"), 1);
}

TEST_F(LogServiceTest, AFolderMissingAtTheFirstPassDeliversItsFirstFileWhole) {
  Configure();
  MakeService();
  EXPECT_TRUE(Pass().empty());
  Log("first.log", "hello", 1);
  EXPECT_EQ(Pass(), std::vector<std::string>{"first.log:5@5"});
}

TEST_F(LogServiceTest, TheTailDoesNotFollowALinkOutOfTheFolder) {
  Configure();
  Log("a.log", "a", 1);
  MakeService();
  EXPECT_TRUE(Pass().empty());
  std::FILE* f = std::fopen((root_ + "/secret.ini").c_str(), "wb");
  std::fputs("AdminPassword=x", f);
  std::fclose(f);
  fs::create_symlink(root_ + "/secret.ini", logs_ + "/z.log");
  struct timespec times[2] = {{1772352309 + 100, 0}, {1772352309 + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ + "/z.log").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(Pass().empty());
}

TEST_F(LogServiceTest, StartRunsPassesOnItsTickAndStopEndsThem) {
  Configure();
  Log("cur.log", "base", 1);
  MakeService({.tick = 10ms});
  std::mutex mu;
  std::vector<std::string> got;
  service_->SetOnTailChunk([&](const LogTailChunk& c) {
    std::lock_guard lock(mu);
    got.push_back(c.content);
  });
  auto wait_for = [&](size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (got.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  };
  service_->PollTailOnce();  // the baseline, so that the loop's first pass has nothing new
  service_->Start();
  service_->Start();  // already running
  Log("cur.log", "+1", 2, true);
  ASSERT_TRUE(wait_for(1));
  service_->Stop();
  service_->Stop();
  std::vector<std::string> before;
  {
    std::lock_guard lock(mu);
    before = got;
  }
  // Stopped: nothing more, and Stop waited for the pass in progress.
  Log("cur.log", "+2", 3, true);
  service_->PollTailOnce();  // a pass by hand still sees it (the sizes were kept)
  std::lock_guard lock(mu);
  EXPECT_EQ(got.size(), before.size() + 1);
  EXPECT_EQ(got.back(), "+2");
}

TEST_F(LogServiceTest, APassThatThrowsIsLoggedAndTheTailGoesOn) {
  Configure();
  Log("cur.log", "base", 1);
  auto disk = std::make_shared<testing::ThrowingOnceFileSystem>();
  MakeService({.fs = disk, .tick = 10ms});
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::string> console;
  service_->SetOnTailChunk([&](const LogTailChunk& c) {
    std::lock_guard lock(mu);
    got.push_back(c.content);
  });
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    console.emplace_back(line);
  });
  service_->PollTailOnce();  // the baseline
  disk->Arm();
  service_->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return disk->Thrown(); }));
  Log("cur.log", "+1", 2, true);
  const bool delivered = testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return std::find(got.begin(), got.end(), "+1") != got.end();
  });
  service_->Stop();
  SetLogSinkForTesting(nullptr);
  EXPECT_TRUE(delivered) << "the tail stopped after the pass that threw";
  std::lock_guard lock(mu);
  const auto said = std::find_if(console.begin(), console.end(), [](const std::string& line) {
    return line.find("background pass failed") != std::string::npos &&
           line.find("service=\"managed log tail\"") != std::string::npos &&
           line.find("error=\"disk double threw\"") != std::string::npos;
  });
  EXPECT_NE(said, console.end()) << "no console line names the tail and the exception";
}

// The server's data directory in a folder of the test's own (XDG_CONFIG_HOME), outside the
// install root, with the files a real one holds; the variable is put back afterwards.
class LogServiceDataDirTest : public LogServiceTest {
 protected:
  void SetUp() override {
    LogServiceTest::SetUp();
    const std::string config = fs::canonical(dir_.path()).string() + "/config";
    xdg_.emplace("XDG_CONFIG_HOME", config);
    data_ = config + "/VESK/server";
    fs::create_directories(data_);
    for (const auto& [name, bytes] : DataFiles()) std::ofstream(data_ + "/" + name) << bytes;
  }
  void TearDown() override {
    xdg_.reset();
    LogServiceTest::TearDown();
  }

  static std::map<std::string, std::string> DataFiles() {
    return {{"vesk.db", "SQLite format 3 secret database"},
            {"server-key.pem", "-----BEGIN PRIVATE KEY----- secret"},
            {"discord-token.txt", "bot-token-secret"}};
  }

  std::string data_;
  std::optional<testing::ScopedEnv> xdg_;
};

// Hard links in the log folder to the database and the TLS key (the account that runs the game
// can make them): neither is listed, read or tailed, also as the newest file, and the list says
// once in the log why each was left out.
TEST_F(LogServiceDataDirTest, HardLinksToDataFilesAreNeverListedReadOrTailed) {
  CaptureConsole();
  Configure();
  Log("a.log", "alpha", 1);
  MakeService();
  EXPECT_TRUE(Pass().empty());
  fs::create_hard_link(data_ + "/server-key.pem", logs_ + "/Pal-key.log");
  fs::create_hard_link(data_ + "/vesk.db", logs_ + "/Pal-db.log");
  struct timespec times[2] = {{1772352309 + 100, 0}, {1772352309 + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ + "/Pal-db.log").c_str(), times, 0), 0);
  // The newest file to the tail would be the database: nothing of it is handed on.
  EXPECT_TRUE(Pass().empty());
  for (int i = 0; i < 3; ++i) {
    auto items = service_->ListLogs();
    ASSERT_TRUE(items.has_value()) << items.error().message();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].label, "a.log");
  }
  for (const std::string name : {"Pal-key.log", "Pal-db.log"}) {
    EXPECT_EQ(Read(Id(name), ""), "error: managed logs unavailable") << name;
  }
  // What the log folder gains is still tailed.
  Log("a.log", "+more", 200, true);
  EXPECT_EQ(Pass(), std::vector<std::string>{"a.log:5@10"});
  EXPECT_EQ(LeftOutSaid("it is one of the server's data files under another name"), 2);
}

// Another program exchanges the log folder with a link to the data directory as fast as it can,
// the real folder holding files of the data directory's names: every list, page and tail chunk
// that is answered holds the real folder's bytes, never the data directory's.
TEST_F(LogServiceDataDirTest, AFolderExchangedWithALinkToTheDataDirectoryShowsNothingOfIt) {
  Configure();
  fs::create_directories(logs_);
  std::map<std::string, std::string> decoys;
  int second = 1;
  for (const auto& [name, bytes] : DataFiles()) {
    decoys[name] = "decoy of " + name;
    Log(name, decoys[name], second++);
  }
  fs::create_symlink(data_, logs_ + "-link");
  MakeService();
  std::vector<std::string> chunks;
  service_->SetOnTailChunk([&](const LogTailChunk& c) { chunks.push_back(c.content); });
  service_->PollTailOnce();

  testing::Racers racers;
  std::atomic<int> exchanges{0};
  racers.Start([&] { testing::ExchangeWithLinks({logs_}, exchanges); });
  int listed = 0;
  int read = 0;
  for (int i = 0; i < 300; ++i) {
    if (auto items = service_->ListLogs()) {
      ++listed;
      ASSERT_EQ(items->size(), decoys.size());
      for (const LogListItem& item : *items) {
        ASSERT_TRUE(decoys.contains(item.label)) << item.label;
        EXPECT_EQ(item.size_bytes, static_cast<int64_t>(decoys[item.label].size())) << item.label;
      }
    }
    for (const auto& [name, bytes] : decoys) {
      if (auto page = service_->ReadLog(Id(name), "")) {
        ++read;
        EXPECT_EQ(page->content, bytes) << name;
      } else {
        EXPECT_TRUE(page.error().Is(kManagedLogsUnavailable)) << page.error().message();
      }
    }
    service_->PollTailOnce();
  }
  racers.Stop();
  EXPECT_GT(exchanges.load(), 0);
  EXPECT_GT(listed, 0);
  EXPECT_GT(read, 0);
  // The folder never changed where it really is: the tail has nothing new to hand on.
  EXPECT_TRUE(chunks.empty()) << chunks.front();
}

}  // namespace
}  // namespace vesk::files
