// The real binary's history endpoints: the audit log in pages of 50, and the game's log files
// of an install root saved through the API, listed, paged by cursor, refused outside their
// folder, and tailed over the push channel to the sessions that may see them. Every process
// started here ends in the teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "db/account_types.h"
#include "db/audit.h"
#include "db/roles.h"
#include "db/store.h"
#include "db/users.h"
#include "support/end_to_end.h"
#include "support/fake_game_process.h"
#include "support/many_files.h"
#include "support/process_stats.h"
#include "support/racers.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace logs_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPassword[] = "FirstPass123";
// The most a step may add to the server's memory (kB): the faults took gigabytes. Instrumented
// builds keep freed memory in quarantine for a while, so what a step churns through shows too.
constexpr long kMaxGrowthKiB = (kSanitizerBuild ? 400 : 150) * 1024;

// Collects the "logs.tail_chunk" messages of one push connection. The test's own thread reads
// them as it waits, so the connection has one user and closes when the test is done with it.
class TailWatcher {
 public:
  TailWatcher(uint16_t port, const std::string& ticket) : events_(port, ticket) {}
  const std::vector<JSONValue>& Chunks() const { return chunks_; }
  // "name:content@cursor" of each chunk ("name:<n bytes>@cursor" for long ones).
  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    for (const JSONValue& c : chunks_) {
      auto path = Base64RawURLDecode(c["logId"].get<std::string>());
      std::string content = c["content"].get<std::string>();
      if (content.size() > 20) content = "<" + std::to_string(content.size()) + " bytes>";
      out.push_back(fs::path(path.value_or("?")).filename().string() + ":" + content + "@" +
                    c["nextCursor"].get<std::string>());
    }
    return out;
  }
  // Reads until `n` chunks have come or `timeout` has passed. A read cut short ends the
  // connection (the client closes it), so after a false answer nothing more is read.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = 20s) {
    if (chunks_.size() >= n) return true;
    return events_.ReadUntil(
        [&](const JSONValue& m) {
          if (m["type"] == "logs.tail_chunk") chunks_.push_back(m);
          return chunks_.size() >= n;
        },
        timeout);
  }
  // Reads until a chunk of `log_id` ends at `cursor`, as WaitFor.
  bool WaitForCursor(const std::string& log_id, const std::string& cursor,
                     std::chrono::milliseconds timeout = 20s) {
    auto reached = [&](const JSONValue& c) {
      return c["logId"] == log_id && c["nextCursor"] == cursor;
    };
    for (const JSONValue& c : chunks_) {
      if (reached(c)) return true;
    }
    return events_.ReadUntil(
        [&](const JSONValue& m) {
          if (m["type"] != "logs.tail_chunk") return false;
          chunks_.push_back(m);
          return reached(m);
        },
        timeout);
  }

 private:
  EventWatcher events_;
  std::vector<JSONValue> chunks_;
};

class LogsEndToEndTest : public EndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestHooksBinaryPath().empty()) << "VESK_BUILD_DIR is not set";
    EndToEndTest::SetUp();
    root_ = fs::canonical(game_.path()).string();
    logs_ = root_ + "/Pal/Saved/Logs";
    fs::create_directories(logs_);
  }

  // The owner, an admin and a viewer, and 55 audit entries besides those of the accounts.
  void CreateAccounts() {
    EndToEndTest::CreateAccounts(
        kPassword, {{"admin1", "admin"}, {"viewer1", "viewer"}},
        [](db::Store& store, const db::SessionContext& owner) {
          for (int i = 0; i < 55; ++i) {
            ASSERT_TRUE(db::RecordAuditEvent(store, "test.entry", JSONValue::object(), owner));
          }
        });
  }

  void StartManager() {
    ServerProcess& manager = StartServer({"VESK_TEST_LOG_TICK_MS=50"}, TestHooksBinaryPath());
    ASSERT_TRUE(CanConnect(port_)) << manager.Output();
  }
  std::string Login(const std::string& user) { return EndToEndTest::Login(user, kPassword); }
  Result<HttpAnswer> Get(const std::string& target, const std::string& bearer = "") {
    return client_->Do("GET", target, "", bearer.empty() ? owner_ : bearer);
  }
  int Status(const std::string& target, const std::string& bearer = "") {
    auto a = Get(target, bearer);
    return a ? a->status : -1;
  }
  std::string Code(const std::string& target) {
    auto v = JSON(Get(target));
    return v.contains("code") ? v["code"].get<std::string>() : "";
  }
  std::string Ticket(const std::string& bearer) {
    return JSON(client_->Do("POST", "/api/auth/ws-ticket", "", bearer))["ticket"];
  }
  // The install root saved as the managed server (a new install), by the owner.
  void Manage() {
    auto setup = client_->Do(
        "POST", "/api/server/managed-setup",
        R"({"installMode":"install_new","managedPaths":{"installRoot":")" + root_ + "\"}}", owner_);
    ASSERT_EQ(setup->status, 200) << setup->body;
  }

  // Writes a log whole (through a rename, so the tail never sees it half made) or appends to
  // it, with its modification time `second` seconds after a fixed instant.
  void Log(const std::string& name, const std::string& content, int second, bool append = false) {
    const std::string path = logs_ + "/" + name;
    const std::string write_to = append ? path : game_.Sub("incoming.tmp");
    std::ofstream(write_to, append ? std::ios::app | std::ios::binary : std::ios::binary)
        << content;
    struct timespec times[2] = {{1772352309 + second, 0}, {1772352309 + second, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, write_to.c_str(), times, 0), 0);
    if (!append) fs::rename(write_to, path);
  }
  std::string Id(const std::string& path) const { return Base64RawURLEncode(path); }

  TempDir game_;
  std::string root_;
  std::string logs_;
  std::string owner_;
};

TEST_F(LogsEndToEndTest, AuditPagesLogsAndTheLiveTail) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts());
  Log("full.log", std::string(16384, 'f'), 1);
  Log("over.log", std::string(16384, 'o') + "!", 2);
  // Invalid bytes, and a two-byte character cut by the page edge.
  Log("bytes.log", std::string(16383, 'b') + "\xc3\xa9" + "\xff" + "end", 3);
  fs::create_directories(root_ + "/Pal/Saved/Config");
  std::ofstream(root_ + "/Pal/Saved/Config/settings.ini") << "AdminPassword=x";
  ASSERT_NO_FATAL_FAILURE(StartManager());
  owner_ = Login("Owner1");
  const std::string admin = Login("admin1");
  const std::string viewer = Login("viewer1");

  // The audit log: 50 newest, then the rest by the cursor; a foreign cursor is refused.
  auto first = JSON(Get("/api/audit"));
  ASSERT_EQ(first["items"].size(), 50u);
  ASSERT_TRUE(first.contains("nextCursor"));
  auto second = JSON(Get("/api/audit?cursor=" + first["nextCursor"].get<std::string>()));
  EXPECT_GE(second["items"].size(), 5u);
  EXPECT_FALSE(second.contains("nextCursor"));
  EXPECT_EQ(Status("/api/audit?cursor=not-a-cursor"), 400);
  EXPECT_EQ(Code("/api/audit?cursor=not-a-cursor"), "invalid_audit_cursor");
  EXPECT_EQ(Status("/api/audit", admin), 403);
  EXPECT_EQ(Status("/api/audit", viewer), 403);

  // Without a managed server: an empty list, no reads.
  EXPECT_EQ(Get("/api/logs")->body, "{\"items\":[]}\n");
  EXPECT_EQ(Status("/api/logs/" + Id(logs_ + "/full.log")), 409);
  EXPECT_EQ(Code("/api/logs/" + Id(logs_ + "/full.log")), "managed_logs_unavailable");
  EXPECT_EQ(Status("/api/logs/"), 400);
  EXPECT_EQ(Code("/api/logs/"), "log_id_required");
  EXPECT_EQ(Status("/api/logs", viewer), 403);

  TailWatcher owner_tail(port_, Ticket(owner_));
  TailWatcher viewer_tail(port_, Ticket(viewer));

  ASSERT_NO_FATAL_FAILURE(Manage());
  // The log folder appeared after the tail's first pass: its newest file comes from its first
  // byte.
  ASSERT_TRUE(owner_tail.WaitFor(2)) << server().Output();

  // The list: newest first, with its keys.
  auto list = JSON(Get("/api/logs", admin))["items"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].dump(), "{\"logId\":\"" + Id(logs_ + "/bytes.log") +
                                "\",\"label\":\"bytes.log\",\"pathHint\":\"Pal/Saved/Logs/"
                                "bytes.log\",\"isActive\":true,\"lastModifiedAt\":\"2026-03-"
                                "01T08:05:12Z\",\"sizeBytes\":16389}");
  EXPECT_EQ(list[1]["label"], "over.log");
  EXPECT_EQ(list[2]["label"], "full.log");
  EXPECT_EQ(list[2]["isActive"], false);

  // Pages: 16385 bytes in two, 16384 in one.
  const std::string over = "/api/logs/" + Id(logs_ + "/over.log");
  auto page = JSON(Get(over));
  EXPECT_EQ(page["content"].get<std::string>().size(), 16384u);
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["nextCursor"], "16384");
  EXPECT_EQ(Get(over + "?cursor=16384")->body, "{\"logId\":\"" + Id(logs_ + "/over.log") +
                                                   "\",\"content\":\"!\",\"truncated\":false}\n");
  auto full = JSON(Get("/api/logs/" + Id(logs_ + "/full.log") + "/"));  // one trailing "/"
  EXPECT_EQ(full["content"].get<std::string>().size(), 16384u);
  EXPECT_EQ(full["truncated"], false);
  EXPECT_FALSE(full.contains("nextCursor"));
  EXPECT_EQ(JSON(Get(over + "?cursor=%2B5"))["content"].get<std::string>().size(), 16380u);
  EXPECT_EQ(JSON(Get(over + "?cursor=%20%20"))["content"].get<std::string>().size(), 16384u);
  EXPECT_EQ(JSON(Get(over + "?cursor=16385"))["content"], "");
  // A cursor that is no byte offset fails the read as the client knows it (500), and the
  // console says why.
  for (const char* bad : {"-1", "abc", "1.5", "0x10"}) {
    auto answer = Get(over + "?cursor=" + bad);
    EXPECT_EQ(answer->status, 500) << bad;
    EXPECT_EQ(answer->body,
              "{\"code\":\"managed_log_read_failed\",\"message\":\"The managed log could not "
              "be read.\"}\n");
  }
  EXPECT_TRUE(server().WaitOutput("500 managed_log_read_failed: invalid log cursor"))
      << server().Output();
  // Invalid bytes and the cut character come out as U+FFFD; cursors count bytes.
  const std::string bytes = "/api/logs/" + Id(logs_ + "/bytes.log");
  auto b1 = JSON(Get(bytes));
  EXPECT_EQ(b1["content"].get<std::string>(), std::string(16383, 'b') + "\xef\xbf\xbd");
  EXPECT_EQ(b1["nextCursor"], "16384");
  EXPECT_EQ(JSON(Get(bytes + "?cursor=16384"))["content"].get<std::string>(),
            "\xef\xbf\xbd\xef\xbf\xbd"
            "end");

  // Ids that leave the folder: by path, by "..", by a link.
  fs::create_symlink(root_ + "/Pal/Saved/Config/settings.ini", logs_ + "/zz-link.log");
  for (const std::string& path : {root_ + "/Pal/Saved/Config/settings.ini",
                                  logs_ + "/../Config/settings.ini", logs_ + "/zz-link.log"}) {
    EXPECT_EQ(Status("/api/logs/" + Id(path)), 409) << path;
  }
  fs::remove(logs_ + "/zz-link.log");

  // The tail then follows the newest file from its recorded size, a new newest file from its
  // first byte and a shrunk one from 0. The viewer, without "logs.view", sees none of it.
  Log("bytes.log", "+tail", 4, true);
  ASSERT_TRUE(owner_tail.WaitFor(3)) << server().Output();
  Log("newest.log", "fresh", 5);
  ASSERT_TRUE(owner_tail.WaitFor(4));
  Log("newest.log", "x", 6);
  ASSERT_TRUE(owner_tail.WaitFor(5));
  EXPECT_EQ(owner_tail.Seen(), (std::vector<std::string>{"bytes.log:<16386 bytes>@16384",
                                                         "bytes.log:\xef\xbf\xbd\xef\xbf\xbd"
                                                         "end@16389",
                                                         "bytes.log:+tail@16394",
                                                         "newest.log:fresh@5", "newest.log:x@1"}));
  // The owner has had every chunk; a viewer gets none of them.
  EXPECT_FALSE(viewer_tail.WaitFor(1, 1s));
  EXPECT_TRUE(viewer_tail.Chunks().empty());
}

// A FIFO in the log folder, asked for again and again: each request is refused at once like a
// file outside the folder (no thread waits for a writer), the next log read is served, and an
// interrupt ends the server within seconds.
TEST_F(LogsEndToEndTest, AFIFOInTheLogFolderIsRefusedAndHoldsNoThread) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts());
  Log("a.log", "alpha", 1);
  ASSERT_EQ(::mkfifo((logs_ + "/zz-pipe.log").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  owner_ = Login("Owner1");
  ASSERT_NO_FATAL_FAILURE(Manage());

  const std::string pipe = "/api/logs/" + Id(logs_ + "/zz-pipe.log");
  EXPECT_EQ(Code(pipe), "managed_logs_unavailable");
  const long threads_before = ProcStatus(server().pid(), "Threads");
  for (int i = 0; i < 21; ++i) EXPECT_EQ(Status(pipe), 409) << i;
  const long threads_after = ProcStatus(server().pid(), "Threads");
  EXPECT_LE(threads_after, threads_before + 2) << threads_before << " -> " << threads_after;
  EXPECT_EQ(JSON(Get("/api/logs/" + Id(logs_ + "/a.log")))["content"], "alpha");
  // Not listed: only regular files are logs.
  EXPECT_EQ(JSON(Get("/api/logs"))["items"].size(), 1u);

  const auto stop_started = std::chrono::steady_clock::now();
  server().Signal(SIGINT);
  ASSERT_EQ(server().Wait(Scaled(10s)), std::optional<int>(0)) << server().Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, Scaled(5s));
}

// The log folder swapped for a link to the manager's data directory, where the bot token and
// the TLS key lie: the list and every read are refused, the live tail sends nothing of the token
// to a logs.view session, and the server says why. A real folder back in place serves again.
TEST_F(LogsEndToEndTest, ALogFolderThatLeadsToTheDataDirectoryIsRefused) {
  ASSERT_NO_FATAL_FAILURE(CreateAccounts());
  const std::string data = home_.Sub("VESK/server");
  const std::string token = "bot-token-secret-0123456789";
  std::ofstream(data + "/discord-token.txt") << token;
  fs::remove_all(logs_);
  fs::create_symlink(data, logs_);
  ASSERT_NO_FATAL_FAILURE(StartManager());
  owner_ = Login("Owner1");
  const std::string admin = Login("admin1");
  TailWatcher tail(port_, Ticket(admin));
  ASSERT_NO_FATAL_FAILURE(Manage());

  auto list = Get("/api/logs", admin);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->status, 500);
  EXPECT_EQ(JSON(list)["code"], "managed_logs_unavailable");
  for (const std::string name : {"vesk.db", "discord-token", "server-key", "config.json"}) {
    EXPECT_EQ(list->body.find(name), std::string::npos) << list->body;
  }
  for (const std::string& path : {logs_ + "/discord-token.txt", logs_ + "/server-key.pem",
                                  logs_ + "/vesk.db", data + "/discord-token.txt"}) {
    auto read = Get("/api/logs/" + Id(path), admin);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status, 409) << path;
    EXPECT_EQ(JSON(read)["code"], "managed_logs_unavailable") << path;
    EXPECT_EQ(read->body.find(token), std::string::npos);
    EXPECT_EQ(read->body.find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_TRUE(
      server().WaitOutput("WARN managed log folder refused reason=\"the managed log folder " +
                          logs_ + " leads into the server's data directory\""))
      << server().Output();

  // The token file grows while the tail runs: nothing of it is pushed.
  std::ofstream(data + "/discord-token.txt", std::ios::app) << "-more";
  EXPECT_FALSE(tail.WaitFor(1, Scaled(1500ms)));
  for (const JSONValue& chunk : tail.Chunks()) {
    EXPECT_EQ(chunk.dump().find(token), std::string::npos);
  }

  // A real folder in its place is served again.
  fs::remove(logs_);
  fs::create_directories(logs_);
  Log("a.log", "alpha", 1);
  auto again = JSON(Get("/api/logs", admin));
  ASSERT_EQ(again["items"].size(), 1u) << again.dump();
  EXPECT_EQ(JSON(Get("/api/logs/" + Id(logs_ + "/a.log"), admin))["content"], "alpha");
  EXPECT_EQ(ReadAll(data + "/discord-token.txt"), token + "-more");
}

// The files of the manager's data directory.
const char* const kDataFileNames[] = {"vesk.db", "server-key.pem", "server-cert.pem", "config.json",
                                      "discord-token.txt"};

// Another program that can write the game's folders keeps files named like the data directory's
// in the real log folder and exchanges the folder with a link to the data directory as fast as
// it can (renameat2 with RENAME_EXCHANGE), while a role that holds only "logs.view" lists, reads
// and follows the tail. The log folder also holds "live.log", which grows as the test goes on
// (appended through a descriptor opened before the race, so never through the link).
class LogFolderRaceEndToEndTest : public LogsEndToEndTest {
 protected:
  void SetUp() override {
    LogsEndToEndTest::SetUp();
    data_ = home_.Sub("VESK/server");
    std::ofstream(data_ + "/discord-token.txt") << "bot-token-secret-0123456789";
    for (const char* name : kDataFileNames) {
      decoys_[name] = std::string("decoy ") + name + " of the game's log folder\n";
      Log(name, decoys_[name], 1);
    }
    Log("live.log", "", 2);
    live_fd_ = ::open((logs_ + "/live.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(live_fd_, 0);
    fs::create_symlink(data_, logs_ + "-link");
  }
  void TearDown() override {
    racers_.Stop();
    if (live_fd_ >= 0) ::close(live_fd_);
    LogsEndToEndTest::TearDown();
  }

  // The owner, and "reader1" whose role may only view the logs; the manager runs with the log
  // folder saved; the reader's push connection has had the tail's first chunk of live.log.
  void StartWithReader() {
    ASSERT_NO_FATAL_FAILURE(EndToEndTest::CreateAccounts(
        kPassword, {}, [](db::Store& store, const db::SessionContext& owner) {
          ASSERT_TRUE(
              db::CreateRole(store, "logreader", "Log reader", {{"logs.view", true}}, owner));
          ASSERT_TRUE(db::CreateUser(store, "reader1", kPassword, "logreader", owner));
        }));
    ASSERT_NO_FATAL_FAILURE(StartManager());
    owner_ = Login("Owner1");
    reader_ = Login("reader1");
    tail_ = std::make_unique<TailWatcher>(port_, Ticket(reader_));
    ASSERT_NO_FATAL_FAILURE(Manage());
    Append("started\n");
    ASSERT_TRUE(tail_->WaitForCursor(LiveId(), std::to_string(live_.size()))) << server().Output();
  }

  void StartExchanging() {
    racers_.Start([this] { ExchangeWithLinks({logs_}, exchanges_); });
    ASSERT_TRUE(WaitUntil([&] { return exchanges_.load() > 0; }));
  }
  // Stops the exchanges and puts the real folder back in its place.
  void StopExchanging() {
    racers_.Stop();
    if (fs::is_symlink(logs_)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, logs_.c_str(), AT_FDCWD, (logs_ + "-link").c_str(),
                            RENAME_EXCHANGE),
                0);
    }
  }

  void Append(const std::string& line) {
    ASSERT_EQ(::write(live_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    live_ += line;
  }
  std::string LiveId() const { return Id(logs_ + "/live.log"); }

  // Every list answered lists the real folder's files, each with its own size; a refused one
  // names none of the data directory's files.
  void CheckList(const Result<HttpAnswer>& answer) {
    ASSERT_TRUE(answer.has_value());
    if (answer->status != 200) {
      EXPECT_EQ(answer->status, 500) << answer->body;
      EXPECT_EQ(JSON(answer)["code"], "managed_logs_unavailable");
      return;
    }
    ++lists_answered_;
    const JSONValue items = JSON(answer)["items"];
    EXPECT_EQ(items.size(), decoys_.size() + 1) << answer->body;
    for (const JSONValue& item : items) {
      const std::string label = item["label"];
      if (label == "live.log") continue;
      if (!decoys_.contains(label)) {
        ADD_FAILURE() << "not a file of the log folder: " << label;
        continue;
      }
      EXPECT_EQ(item["sizeBytes"].get<int64_t>(), static_cast<int64_t>(decoys_[label].size()))
          << label;
    }
  }

  // No content served or pushed holds the first bytes of one of the data directory's files as
  // they are now (16: the database's header text, the key's and the certificate's armour).
  void CheckNothingOfTheDataDirectory(const std::vector<std::string>& contents) {
    for (const char* name : kDataFileNames) {
      const std::string real = ReadAll(data_ + "/" + name);
      ASSERT_GT(real.size(), 8u) << name;
      const std::string head = real.substr(0, std::min<size_t>(real.size(), 16));
      for (const std::string& content : contents) {
        EXPECT_EQ(content.find(head), std::string::npos) << name;
      }
    }
  }

  // The tail, once it has caught up with live.log, pushed live.log's bytes and nothing else,
  // each chunk the bytes at its place; adds the chunks' contents to `contents`.
  void CheckTail(std::vector<std::string>& contents) {
    Append("end\n");
    EXPECT_TRUE(tail_->WaitForCursor(LiveId(), std::to_string(live_.size()))) << server().Output();
    for (const JSONValue& chunk : tail_->Chunks()) {
      const std::string content = chunk["content"];
      contents.push_back(content);
      EXPECT_EQ(chunk["logId"], LiveId()) << chunk.dump();
      const size_t end = std::stoul(chunk["nextCursor"].get<std::string>());
      ASSERT_LE(content.size(), end);
      EXPECT_EQ(content, live_.substr(end - content.size(), content.size())) << chunk.dump();
    }
  }

  std::string data_;
  std::map<std::string, std::string> decoys_;
  std::string live_;
  int live_fd_ = -1;
  std::string reader_;
  std::unique_ptr<TailWatcher> tail_;
  Racers racers_;
  std::atomic<int> exchanges_{0};
  int lists_answered_ = 0;
};

// Over 300 reads of each decoy, 300 lists and the tail meanwhile, every answer holds the real
// folder's bytes or is refused, and nothing of the data directory reaches the reader.
TEST_F(LogFolderRaceEndToEndTest, DecoysInALogFolderExchangedWithALinkToTheDataDirectory) {
  ASSERT_NO_FATAL_FAILURE(StartWithReader());
  ASSERT_NO_FATAL_FAILURE(StartExchanging());
  constexpr int kRounds = 300;
  std::vector<std::string> contents;
  int served = 0;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& [name, bytes] : decoys_) {
      auto read = Get("/api/logs/" + Id(logs_ + "/" + name), reader_);
      ASSERT_TRUE(read.has_value());
      if (read->status != 200) {
        EXPECT_EQ(read->status, 409) << name << ": " << read->body;
        EXPECT_EQ(JSON(read)["code"], "managed_logs_unavailable");
        continue;
      }
      ++served;
      const std::string content = JSON(read)["content"];
      EXPECT_EQ(content, bytes) << name;
      contents.push_back(content);
    }
    ASSERT_NO_FATAL_FAILURE(CheckList(Get("/api/logs", reader_)));
    ASSERT_NO_FATAL_FAILURE(Append("line " + std::to_string(i) + "\n"));
  }
  const int exchanged = exchanges_.load();
  ASSERT_NO_FATAL_FAILURE(StopExchanging());
  EXPECT_GT(exchanged, kRounds);
  // Some of each kind were served, or the race proved nothing.
  EXPECT_GT(served, 0);
  EXPECT_GT(lists_answered_, 0);

  ASSERT_NO_FATAL_FAILURE(CheckTail(contents));
  CheckNothingOfTheDataDirectory(contents);
}

// Hard links in the real log folder to the TLS key and the database (the account that runs the
// game can make them), the database's the newest file of the folder, while the folder is also
// exchanged with a link to the data directory: neither is ever listed or read by the reader, no
// tail chunk holds either, and the server says once for each why it was left out.
TEST_F(LogFolderRaceEndToEndTest, HardLinksToTheKeyAndTheDatabaseAreNeitherListedReadNorTailed) {
  ASSERT_NO_FATAL_FAILURE(StartWithReader());
  fs::create_hard_link(data_ + "/server-key.pem", logs_ + "/Pal-key.log");
  fs::create_hard_link(data_ + "/vesk.db", logs_ + "/Pal-db.log");
  // Newer than anything the test writes (the database's own time changes with it).
  const time_t later = ::time(nullptr) + 3600;
  struct timespec times[2] = {{later, 0}, {later, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs_ + "/Pal-db.log").c_str(), times, 0), 0);
  ASSERT_NO_FATAL_FAILURE(StartExchanging());
  constexpr int kRounds = 300;
  std::vector<std::string> bodies;
  for (int i = 0; i < kRounds; ++i) {
    for (const std::string name : {"Pal-key.log", "Pal-db.log"}) {
      auto read = Get("/api/logs/" + Id(logs_ + "/" + name), reader_);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->status, 409) << name << ": " << read->body.substr(0, 200);
      EXPECT_EQ(JSON(read)["code"], "managed_logs_unavailable");
      bodies.push_back(read->body);
    }
    auto list = Get("/api/logs", reader_);
    ASSERT_NO_FATAL_FAILURE(CheckList(list));
    EXPECT_EQ(list->body.find("Pal-"), std::string::npos) << list->body;
    ASSERT_NO_FATAL_FAILURE(Append("line " + std::to_string(i) + "\n"));
  }
  ASSERT_NO_FATAL_FAILURE(StopExchanging());
  EXPECT_GT(lists_answered_, 0);

  ASSERT_NO_FATAL_FAILURE(CheckTail(bodies));
  CheckNothingOfTheDataDirectory(bodies);
  const std::string out = server().Output();
  for (const std::string name : {"Pal-key.log", "Pal-db.log"}) {
    const std::string line = "WARN managed log file left out path=" + logs_ + "/" + name +
                             " reason=\"it is one of the server's data files under another name\"";
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "said more than once: " << name;
  }
}

// ---- How much comes in: a log that grows by gigabytes at once, a folder of a hundred thousand
// files, and entries named like logs that are none.

// Reads the server's memory every 10 ms while it lives and kills it before it takes the
// machine's: what a reader that takes everything in would do.
class MemoryWatch {
 public:
  explicit MemoryWatch(ServerProcess& server) : server_(server) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, 10ms, [&] { return stopped_; })) {
        const long rss = ProcStatus(server_.pid(), "VmRSS");
        peak_ = std::max(peak_, rss);
        if (rss > kKillKiB) server_.Signal(SIGKILL);
      }
    });
  }
  ~MemoryWatch() { Stop(); }
  // The most the server held while watched (kB).
  long Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  static constexpr long kKillKiB = 2 * 1024 * 1024;
  ServerProcess& server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  long peak_ = 0;
  std::thread thread_;
};

// The server's resident memory now (kB).
long Resident(ServerProcess& server) { return ProcStatus(server.pid(), "VmRSS"); }

// SIGTERM ends the server within 5 seconds.
void ExpectEndsOnSigterm(ServerProcess& server) {
  ASSERT_TRUE(server.Running()) << server.Output();
  const auto asked = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.Wait(Scaled(5s)).has_value()) << "SIGTERM did not end the server";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(5s));
}

class LogAmountsEndToEndTest : public LogsEndToEndTest {
 protected:
  // The owner, Pal.log, the manager serving the install root, its tail's first pass made.
  void StartWithPalLog(TailWatcher*& tail) {
    ASSERT_NO_FATAL_FAILURE(CreateAccounts());
    Log("Pal.log", "first line\n", 1);
    ASSERT_NO_FATAL_FAILURE(StartManager());
    owner_ = Login("Owner1");
    watcher_ = std::make_unique<TailWatcher>(port_, Ticket(owner_));
    ASSERT_NO_FATAL_FAILURE(Manage());
    // The folder appeared after the tail's first pass: Pal.log comes whole.
    ASSERT_TRUE(watcher_->WaitFor(1)) << server().Output();
    tail = watcher_.get();
  }
  std::unique_ptr<TailWatcher> watcher_;
};

// Pal.log made 8 GiB longer by one ftruncate (sparse: no disk used), no request: the tail says
// once what it skipped and goes on from the end, its memory does not grow, and the server still
// answers and ends on SIGTERM within 5 s.
TEST_F(LogAmountsEndToEndTest, APalLogMadeGigabytesLongerAtOnce) {
  TailWatcher* tail = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartWithPalLog(tail));
  const long idle = Resident(server());
  MemoryWatch watch(server());
  const std::string pal = logs_ + "/Pal.log";
  const uint64_t before = fs::file_size(pal);
  const uint64_t end = before + (uint64_t{8} << 30);
  ASSERT_EQ(::truncate(pal.c_str(), static_cast<off_t>(end)), 0);
  const bool reached = tail->WaitForCursor(Id(pal), std::to_string(end), Scaled(20s));
  const long peak = watch.Stop();
  ASSERT_TRUE(reached) << server().Output();
  size_t notices = 0;
  for (const JSONValue& c : tail->Chunks()) {
    const std::string content = c["content"].get<std::string>();
    if (!content.starts_with("[vesk-server]")) continue;
    ++notices;
    const uint64_t skipped = end - before - (1 << 20);
    EXPECT_EQ(content, "[vesk-server] 8.0 GiB (" + std::to_string(skipped) +
                           " bytes) of Pal.log skipped: it grew faster than the live tail reads\n");
    EXPECT_EQ(c["nextCursor"], std::to_string(end - (1 << 20)));
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_LT(peak - idle, kMaxGrowthKiB) << "kB the tail took in";
  EXPECT_EQ(Status("/api/health"), 200);
  ExpectEndsOnSigterm(server());
  fs::remove(pal);
}

// A log folder of 100,000 files (a million costs the same: no more than the bound is looked at):
// the list answers at most 1,000 of them and how many it did not look at, and the idle server's
// tail passes cost little processor time.
TEST_F(LogAmountsEndToEndTest, ALogFolderOfAHundredThousandFiles) {
  TailWatcher* tail = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartWithPalLog(tail));
  constexpr int kFiles = 100000;
  ASSERT_TRUE(MakeEmptyFiles(logs_, "Pal-", kFiles));
  const long idle = Resident(server());
  MemoryWatch watch(server());
  // Two seconds of tail passes (one each 50 ms) over the full folder, with no request, must not
  // cost half a second of processor time (a pass that lists the whole folder costs far more).
  const double cpu_before = CpuSeconds(server().pid());
  const double budget = kSanitizerBuild ? 1.6 : 0.5;
  EXPECT_FALSE(
      WaitUntil([&] { return CpuSeconds(server().pid()) - cpu_before > budget; }, 2s, 50ms))
      << "processor seconds of idle tail passes: " << CpuSeconds(server().pid()) - cpu_before;
  // Four lists at once.
  std::vector<std::thread> lists;
  std::vector<Result<HttpAnswer>> answers(4, Fail(Error("not asked")));
  for (size_t i = 0; i < answers.size(); ++i) {
    lists.emplace_back(
        [&, i] { answers[i] = HttpsClient(port_).Do("GET", "/api/logs", "", owner_); });
  }
  for (std::thread& t : lists) t.join();
  const long peak = watch.Stop();
  for (const Result<HttpAnswer>& answer : answers) {
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    ASSERT_EQ(answer->status, 200);
    const JSONValue list = JSON(answer);
    EXPECT_LE(list["items"].size(), 1000u);
    EXPECT_EQ(list["items"].size() + list.value("notListed", uint64_t{0}), kFiles + 1u);
  }
  EXPECT_LT(peak - idle, kMaxGrowthKiB) << "kB the lists took";
  ExpectEndsOnSigterm(server());
}

// A FIFO, a link and a socket named like logs, and a file linked in under a second name (the
// database's journal, say): none is listed, read or tailed; Pal.log is.
TEST_F(LogAmountsEndToEndTest, OnlyRegularFilesWithOneNameAreLogs) {
  TailWatcher* tail = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartWithPalLog(tail));
  ASSERT_EQ(::mkfifo((logs_ + "/fifo.log").c_str(), 0644), 0);
  fs::create_symlink(logs_ + "/Pal.log", logs_ + "/link.log");
  const std::string socket_path = logs_ + "/sock.log";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string journal = game_.Sub("vesk.db-journal");
  std::ofstream(journal) << "password hashes";
  fs::create_hard_link(journal, logs_ + "/journal.log");
  // The newest entries of all.
  for (const char* name : {"fifo.log", "link.log", "sock.log", "journal.log"}) {
    struct timespec times[2] = {{1772352309 + 100, 0}, {1772352309 + 100, 0}};
    ::utimensat(AT_FDCWD, (logs_ + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  const JSONValue list = JSON(Get("/api/logs"));
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  EXPECT_EQ(list["items"][0]["label"], "Pal.log");
  EXPECT_FALSE(list.contains("notListed"));
  EXPECT_EQ(Status("/api/logs/" + Id(logs_ + "/journal.log")), 409);
  // The tail goes on with Pal.log, and nothing of the journal is handed on.
  Log("Pal.log", "more\n", 200, true);
  ASSERT_TRUE(tail->WaitForCursor(Id(logs_ + "/Pal.log"), "16"));
  for (const JSONValue& c : tail->Chunks()) {
    EXPECT_EQ(c["content"].get<std::string>().find("password"), std::string::npos);
  }
  ::close(sock);
  ExpectEndsOnSigterm(server());
}

}  // namespace logs_e2e
}  // namespace vesk::testing
