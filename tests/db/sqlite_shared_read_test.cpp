// Reads that queue for the connection share one read transaction. Nothing else may end up in
// it: a write made while other threads read is committed when its call returns, and another
// process that writes to the file while readers keep the connection busy gets its turn.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using testing::DbStoreTest;

class SqliteSharedReadTest : public DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    Exec("CREATE TABLE scratch (k INTEGER PRIMARY KEY, v TEXT)");
  }

  // Threads reading through the store in a loop until the returned vector is destroyed. A read
  // refused while another process commits ("database is locked": the connection has no busy
  // handler) is not a failure.
  std::vector<std::jthread> StartReaders(std::atomic<int>& reads, std::atomic<int>& failures) {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          auto conn = store_->Acquire();
          if (!conn) {
            ++failures;
            return;
          }
          auto n = conn->QueryInt("SELECT COUNT(*) FROM scratch");
          if (!n && n.error().message() != "database is locked") ++failures;
          ++reads;
        }
      });
    }
    WaitFor(reads, 200);
    return readers;
  }
  static void WaitFor(const std::atomic<int>& count, int at_least) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.load() < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(count.load(), at_least);
  }

  // A second connection to the same file, as another process would open it.
  struct Other {
    explicit Other(const std::string& path) {
      EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      sqlite3_busy_timeout(db, 10000);
    }
    ~Other() { sqlite3_close_v2(db); }
    int Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    int64_t Count() {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM scratch", -1, &st, nullptr);
      int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
      sqlite3_finalize(st);
      return n;
    }
    sqlite3* db = nullptr;
  };
};

TEST_F(SqliteSharedReadTest, WritesAmidQueuedReadsAreCommittedWhenTheCallReturns) {
  Other other(DbPath());
  std::atomic<int> reads{0}, failures{0};
  auto readers = StartReaders(reads, failures);
  for (int i = 1; i <= 20; ++i) {
    {
      auto conn = store_->Acquire();
      ASSERT_TRUE(conn.has_value());
      // A read first, so that the write follows a read on the same hold.
      ASSERT_TRUE(conn->QueryInt("SELECT COUNT(*) FROM scratch").has_value());
      ASSERT_TRUE(conn->Exec("INSERT INTO scratch (v) VALUES ('direct')").has_value());
    }
    // Seen from outside at once: the write did not wait in a transaction of the readers.
    EXPECT_EQ(other.Count(), 2 * i - 1);
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(tx->Exec("INSERT INTO scratch (v) VALUES ('tx')").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
    EXPECT_EQ(other.Count(), 2 * i);
  }
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SqliteSharedReadTest, AnotherProcessWritesWhileReadersKeepTheConnectionBusy) {
  std::atomic<int> reads{0}, failures{0};
  auto readers = StartReaders(reads, failures);
  Other other(DbPath());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(other.Exec("INSERT INTO scratch (v) VALUES ('outside')"), SQLITE_OK)
        << sqlite3_errmsg(other.db);
  }
  // The store's readers see the rows.
  {
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(*conn->QueryInt("SELECT COUNT(*) FROM scratch"), 5);
  }
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vesk::db
