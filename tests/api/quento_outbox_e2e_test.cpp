// The real binary's outbox consumer against a writer of the outbox's folders: an install root
// attached through the API, its derived outbox passed over every 10 ms and cleaned up as often,
// while another program exchanges one of the outbox's folders with a link to the manager's data
// directory (or another folder) as fast as it can and keeps feeding the real folder. Nothing
// outside the outbox is removed, replaced or moved, and the manager still serves. Also what the
// snapshot shows of an outbox the consumer refuses. Every process started here ends in the
// teardown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/end_to_end.h"
#include "support/folder_writer.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace quento_outbox_e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPassword[] = "FirstPass123";
const std::vector<std::string> kDataNames = {"vesk.db", "server-key.pem", "server-cert.pem",
                                             "config.json", "discord-token.txt"};

// A file of the data directory: which file it is, and its bytes.
struct DataFile {
  uint64_t inode = 0;
  std::string bytes;
  bool operator==(const DataFile&) const = default;
};
void PrintTo(const DataFile& file, std::ostream* os) {
  *os << "inode " << file.inode << ", " << file.bytes.size() << " bytes";
}

class QuentoOutboxEndToEndTest : public InstallRootEndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestHooksBinaryPath().empty()) << "VESK_BUILD_DIR is not set";
    InstallRootEndToEndTest::SetUp();
    data_ = home_.Sub("VESK/server");
    outbox_ = root_.root() + "/Pal/Binaries/Win64/ue4ss/Mods/Quento/Runtime/Outbox";
  }

  // The owner, the install root and a bot token in the data directory; the manager attached to
  // the root, its outbox made and read, and the data directory as it is then.
  void StartAttached() {
    ASSERT_NO_FATAL_FAILURE(CreateAccounts(kPassword));
    PrepareInstallRoot();
    std::ofstream(data_ + "/discord-token.txt") << "bot-token-secret";
    StartManager();
    auto setup = Call("POST", "/api/server/managed-setup",
                      R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                          root_.root() + "\"}}");
    ASSERT_EQ(setup->status, 200) << setup->body;
    ASSERT_TRUE(WaitUntil([&] { return Quento().value("active", false); }, Scaled(20s)))
        << server().Output();
    before_ = DataFiles();
    for (const std::string& name : kDataNames) ASSERT_TRUE(before_.contains(name)) << name;
  }
  void StartManager() {
    StartServer({"VESK_TEST_QUENTO_POLL_MS=10", "VESK_TEST_QUENTO_CLEANUP_MS=1"},
                TestHooksBinaryPath());
    owner_ = Login("Owner1", kPassword);
  }
  Result<HttpAnswer> Call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return Do(method, target, body, owner_);
  }
  // The consumer's part of the snapshot.
  JSONValue Quento() {
    JSONValue snapshot = JSON(Call("GET", "/api/server/snapshot"));
    return snapshot.is_object() && snapshot.contains("quento") ? snapshot["quento"]
                                                               : JSONValue::object();
  }

  // The files of the data directory (the database's journal, which comes and goes, left out).
  // The database is taken by identity alone: the manager writes to it all along.
  std::map<std::string, DataFile> DataFiles() {
    std::map<std::string, DataFile> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("vesk.db-")) continue;
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << name;
      out[name] = {st.st_ino, name == "vesk.db" ? "" : ReadAll(e.path().string())};
    }
    return out;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Every file of the data directory as it was, none added, and the manager still serving.
  void ExpectDataDirectoryUntouched() {
    EXPECT_EQ(DataFiles(), before_);
    auto snapshot = Call("GET", "/api/server/snapshot");
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    EXPECT_EQ(snapshot->status, 200) << snapshot->body;
  }

  // Races `feed` and an exchange of `folder` with a link to `target` against the consumer until
  // `done`.
  void Race(const std::string& folder, const std::string& target, const std::function<void()>& feed,
            const std::function<bool()>& done) {
    std::atomic<int> exchanges{0};
    EXPECT_TRUE(RaceWithLink(folder, target, feed, done, Scaled(60s), exchanges))
        << server().Output().substr(0, 4000);
    EXPECT_GT(exchanges.load(), 0);
  }

  std::string data_;
  std::string outbox_;
  std::string owner_;
  std::map<std::string, DataFile> before_;
};

// Files named like the data directory's, eight days old, kept in the real "processed", which is
// exchanged with a link to the data directory: at least 30 cleanups remove the decoys and never
// a file of the data directory. The manager starts again on its data afterwards.
TEST_F(QuentoOutboxEndToEndTest, CleanupsOfProcessedExchangedWithTheDataDirectory) {
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  FolderWriter processed(outbox_ + "/processed");
  ASSERT_TRUE(processed.ok());
  std::atomic<int> cleanups{0};
  auto feed = [&] {
    for (const std::string& name : kDataNames) {
      if (processed.Has(name)) continue;
      if (name == kDataNames[0]) cleanups.fetch_add(1);
      processed.Put(name, "decoy " + name, 8 * 24h);
    }
  };
  feed();
  cleanups.store(0);
  Race(outbox_ + "/processed", data_, feed, [&] { return cleanups.load() >= 30; });
  ASSERT_NO_FATAL_FAILURE(ExpectDataDirectoryUntouched());

  StopServer(server());
  StartManager();
  EXPECT_FALSE(owner_.empty());
  EXPECT_EQ(server().Output().find("owner bootstrap token"), std::string::npos)
      << server().Output();
}

// Invalid envelopes named config.json dropped into "pending" while "dead-letter" is exchanged
// with a link to the data directory (and the real one emptied, so the name is free there): each
// lands in the real "dead-letter"; the data directory's config.json is never replaced.
TEST_F(QuentoOutboxEndToEndTest, DeadLetterExchangedWithTheDataDirectory) {
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  FolderWriter pending(outbox_ + "/pending");
  FolderWriter dead_letter(outbox_ + "/dead-letter");
  ASSERT_TRUE(pending.ok() && dead_letter.ok());
  std::atomic<int> drops{0};
  Race(
      outbox_ + "/dead-letter", data_,
      [&] {
        if (pending.Has("config.json")) return;
        dead_letter.Remove("config.json");
        if (pending.Put("config.json", R"({"listenAddress": "0.0.0.0:8443"})")) {
          drops.fetch_add(1);
        }
      },
      [&] { return drops.load() >= 30; });
  EXPECT_TRUE(WaitUntil([&] { return !pending.Has("config.json"); }, Scaled(10s)));
  EXPECT_TRUE(dead_letter.Has("config.json"));
  ASSERT_NO_FATAL_FAILURE(ExpectDataDirectoryUntouched());
}

// "pending" exchanged with a link to another folder holding victim.json while envelopes keep
// arriving in the real one: at least 30 of them are taken, victim.json never.
TEST_F(QuentoOutboxEndToEndTest, PendingExchangedWithAnotherFolder) {
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  const std::string elsewhere = home_.Sub("elsewhere");
  home_.Write("elsewhere/victim.json", "{}");
  FolderWriter pending(outbox_ + "/pending");
  FolderWriter dead_letter(outbox_ + "/dead-letter");
  ASSERT_TRUE(pending.ok() && dead_letter.ok());
  std::atomic<int> taken{0};
  int dropped = 0;
  std::string waiting;
  Race(
      outbox_ + "/pending", elsewhere,
      [&] {
        if (!waiting.empty()) {
          if (pending.Has(waiting)) return;
          if (dead_letter.Has(waiting)) taken.fetch_add(1);
        }
        waiting = std::to_string(1000 + dropped++) + ".json";
        pending.Put(waiting, "{}");
      },
      [&] { return taken.load() >= 30; });
  EXPECT_EQ(ReadAll(elsewhere + "/victim.json"), "{}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"victim.json"});
  EXPECT_FALSE(dead_letter.Has("victim.json"));
  ASSERT_NO_FATAL_FAILURE(ExpectDataDirectoryUntouched());
}

// An outbox saved inside the data directory is taken (200) and refused at use: the snapshot
// shows it refused, with the console's reason and no folder to write into, not the outbox read
// before. Saved back, the derived outbox is read again.
TEST_F(QuentoOutboxEndToEndTest, ARefusedOutboxIsShownRefused) {
  ASSERT_NO_FATAL_FAILURE(StartAttached());
  EXPECT_EQ(Quento()["pendingPath"], outbox_ + "/pending");
  const std::string inside = data_ + "/outbox";
  auto saved = Call("POST", "/api/server/managed-setup",
                    R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                        root_.root() + R"(","quentoOutboxPath":")" + inside + "\"}}");
  ASSERT_EQ(saved->status, 200) << saved->body;
  const std::string reason =
      "the quento outbox " + inside + " leads into the server's data directory";
  ASSERT_TRUE(WaitUntil([&] { return Quento().value("refusedReason", "") == reason; }, Scaled(20s)))
      << Quento().dump();
  JSONValue refused = Quento();
  EXPECT_EQ(refused["active"], false);
  EXPECT_EQ(refused["sourceMode"], "override");
  EXPECT_EQ(refused["resolvedOutboxRoot"], inside);
  for (const char* key :
       {"pendingPath", "processedPath", "deadLetterPath", "unsupportedPath", "lastPollAt"}) {
    EXPECT_FALSE(refused.contains(key)) << key;
  }
  EXPECT_EQ(refused["backlogCount"], 0);
  EXPECT_TRUE(server().WaitOutput("Quento consumer: ensure outbox directories: " + reason));
  EXPECT_FALSE(fs::exists(inside));

  saved = Call("POST", "/api/server/managed-setup",
               R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
                   root_.root() + "\"}}");
  ASSERT_EQ(saved->status, 200) << saved->body;
  ASSERT_TRUE(WaitUntil([&] { return Quento().value("active", false); }, Scaled(20s)))
      << Quento().dump();
  JSONValue read = Quento();
  EXPECT_FALSE(read.contains("refusedReason"));
  EXPECT_EQ(read["pendingPath"], outbox_ + "/pending");
  EXPECT_EQ(read["sourceMode"], "derived");
}

}  // namespace quento_outbox_e2e
}  // namespace vesk::testing
