// The transaction type: a failed statement undoes only itself and leaves the transaction open
// (the ledger counts a duplicate after a failed insert in the same transaction); an engine
// that ended the transaction itself leaves the connection usable.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/log.h"
#include "db/unwritten.h"
#include "support/db_store_fixture.h"
#include "support/outside_connection.h"

namespace vesk::db {
namespace {

using testing::DbStoreTest;

class SqliteTxTest : public DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    Exec("CREATE TABLE scratch (k TEXT PRIMARY KEY, v INTEGER NOT NULL)");
  }
  int64_t Rows() { return QueryInt("SELECT COUNT(*) FROM scratch"); }
};

TEST_F(SqliteTxTest, AFailedStatementLeavesTheTransactionOpen) {
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON scratch WHEN NEW.k = 'refused' BEGIN SELECT "
      "RAISE(ABORT, 'refused by trigger'); END");
  struct Case {
    const char* name;
    std::string_view sql;
    bool unique;
  };
  const Case cases[] = {
      {"unique constraint", "INSERT INTO scratch (k, v) VALUES ('a', 2)", true},
      {"not null constraint", "INSERT INTO scratch (k, v) VALUES ('c', NULL)", false},
      {"trigger abort", "INSERT INTO scratch (k, v) VALUES ('refused', 1)", false},
      // A multi-row statement that fails half-way keeps none of its rows.
      {"multi-row statement", "INSERT INTO scratch (k, v) VALUES ('d', 1), ('a', 3)", true},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM scratch");
    {
      auto tx = store_->Begin();
      ASSERT_TRUE(tx.has_value()) << c.name;
      ASSERT_TRUE(tx->Exec("INSERT INTO scratch (k, v) VALUES ('a', 1)").has_value()) << c.name;
      auto failed = tx->Exec(c.sql);
      ASSERT_FALSE(failed.has_value()) << c.name;
      EXPECT_EQ(IsUniqueConstraintError(failed.error()), c.unique) << failed.error().message();
      // The earlier row is still there and later statements run in the same transaction.
      EXPECT_EQ(*tx->QueryInt("SELECT COUNT(*) FROM scratch"), 1) << c.name;
      ASSERT_TRUE(tx->Exec("UPDATE scratch SET v = v + 10 WHERE k = 'a'").has_value()) << c.name;
      ASSERT_TRUE(tx->Exec("INSERT INTO scratch (k, v) VALUES ('b', 1)").has_value()) << c.name;
      ASSERT_TRUE(tx->Commit().has_value()) << c.name;
    }
    EXPECT_EQ(QueryText("SELECT group_concat(k || v) FROM (SELECT * FROM scratch ORDER BY k)"),
              "a11,b1")
        << c.name;
  }
}

TEST_F(SqliteTxTest, AnUncommittedTransactionKeepsNothingOfItsStatements) {
  {
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO scratch (k, v) VALUES ('a', 1)").has_value());
    ASSERT_FALSE(tx->Exec("INSERT INTO scratch (k, v) VALUES ('a', 1)").has_value());
  }  // destroyed without Commit
  EXPECT_EQ(Rows(), 0);
}

TEST_F(SqliteTxTest, ATransactionTheEngineRolledBackFailsToCommitAndFreesTheConnection) {
  Exec(
      "CREATE TRIGGER undo BEFORE INSERT ON scratch WHEN NEW.k = 'undo' BEGIN SELECT "
      "RAISE(ROLLBACK, 'undone by trigger'); END");
  {
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO scratch (k, v) VALUES ('a', 1)").has_value());
    auto failed = tx->Exec("INSERT INTO scratch (k, v) VALUES ('undo', 1)");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "undone by trigger");
    EXPECT_FALSE(tx->Commit().has_value());
  }
  EXPECT_EQ(Rows(), 0);
  // The connection is free and outside any transaction.
  auto tx = store_->Begin();
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  ASSERT_TRUE(tx->Exec("INSERT INTO scratch (k, v) VALUES ('b', 1)").has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(Rows(), 1);
}

// The stamp read without the connection moves with every give-back after a write (a plain
// statement, a commit, a rollback of a write), stays through reads, and after Close matches
// no stamp taken before it.
TEST_F(SqliteTxTest, TheLastStampMovesWithEveryWriteGivenBack) {
  const ChangeStamp start = store_->LastStamp();
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(store_->LastStamp(), start) << "a read";

  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"plain statement", [&] { Exec("INSERT INTO scratch (k, v) VALUES ('a', 1)"); }},
      {"committed transaction",
       [&] {
         auto tx = store_->Begin();
         ASSERT_TRUE(tx.has_value());
         ASSERT_TRUE(tx->Exec("UPDATE scratch SET v = 2").has_value());
         ASSERT_TRUE(tx->Commit().has_value());
       }},
      {"rolled-back write",
       [&] {
         auto tx = store_->Begin();
         ASSERT_TRUE(tx.has_value());
         ASSERT_TRUE(tx->Exec("UPDATE scratch SET v = 3").has_value());
       }},
  };
  ChangeStamp before = start;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    const ChangeStamp after = store_->LastStamp();
    EXPECT_NE(after, before);
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    auto held = conn->Stamp();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->database, after.database) << "the stamp taken holding the connection";
    EXPECT_EQ(held->changes, after.changes) << "the stamp taken holding the connection";
    before = after;
  }

  // A write not yet given back is not counted.
  {
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("DELETE FROM scratch").has_value());
    EXPECT_EQ(store_->LastStamp(), before);
    ASSERT_TRUE(tx->Commit().has_value());
  }
  const ChangeStamp open = store_->LastStamp();
  EXPECT_NE(open, before);

  ASSERT_TRUE(store_->Close().has_value());
  for (const ChangeStamp& earlier : {start, before, open}) EXPECT_NE(store_->LastStamp(), earlier);
}

// The stamp taken on the connection moves with another connection's commit (which this
// connection's own count of changes never sees), and only then.
TEST_F(SqliteTxTest, TheCurrentStampSeesAnotherConnectionsCommit) {
  vesk::testing::OutsideConnection other(DbPath());
  auto first = store_->CurrentStamp();
  ASSERT_TRUE(first.has_value());
  auto again = store_->CurrentStamp();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  other.Exec("INSERT INTO scratch (k, v) VALUES ('outside', 1)");
  auto after = store_->CurrentStamp();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *first);
  EXPECT_EQ(after->changes, first->changes);
  EXPECT_EQ(store_->LastStamp(), store_->LastStamp());
}

// A write that meets another connection's open read waits for it; held past the wait, the
// write fails as kDatabaseBusy and leaves nothing behind, whether it was a transaction or a
// plain statement.
TEST_F(SqliteTxTest, AWriteWaitsForAnotherConnectionsReadUpToTheWait) {
  busy_timeout_ = std::chrono::milliseconds(100);
  ReopenStore();
  Exec("INSERT INTO scratch (k, v) VALUES ('a', 1)");
  vesk::testing::OutsideConnection other(DbPath());

  auto write_in_tx = [&]() -> Status {
    VESK_ASSIGN_OR_RETURN(Tx tx, store_->Begin());
    VESK_RETURN_IF_ERROR(tx.Exec("INSERT INTO scratch (k, v) VALUES ('b', 2)"));
    VESK_RETURN_IF_ERROR(tx.Exec("UPDATE scratch SET v = 9"));
    return tx.Commit();
  };
  auto plain_write = [&]() -> Status {
    VESK_ASSIGN_OR_RETURN(Conn conn, store_->Acquire());
    VESK_RETURN_IF_ERROR(conn.Exec("UPDATE scratch SET v = 9"));
    return {};
  };
  for (const auto& [name, write] :
       {std::pair<const char*, std::function<Status()>>{"transaction", write_in_tx},
        std::pair<const char*, std::function<Status()>>{"plain statement", plain_write}}) {
    SCOPED_TRACE(name);
    auto read = other.HoldRead("SELECT COUNT(*) FROM scratch");
    Status st = write();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsError(st.error(), kDatabaseBusy)) << st.error().message();
    EXPECT_EQ(st.error().message(), "database is locked");
    read->Release();
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM scratch WHERE v = 1"), 1) << "nothing half-written";
    EXPECT_EQ(Rows(), 1);
  }

  // The read ends while the write waits: the write goes through.
  busy_timeout_ = std::chrono::milliseconds(5000);
  ReopenStore();
  // The reading thread takes and gives back its own connection: the connection's lock belongs
  // to the thread that holds it.
  std::promise<void> holding;
  std::thread reader([&] {
    auto read = other.HoldRead("SELECT COUNT(*) FROM scratch");
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // how long the read lasts
    read->Release();
  });
  holding.get_future().wait();
  Status st = write_in_tx();
  reader.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Rows(), 2);
}

// A write whose failure changes no answer, failed by another connection's lock past the wait:
// logged once, with what it was about and the engine's error; one that succeeds logs nothing.
TEST_F(SqliteTxTest, AnUnansweredWriteThatFailsIsLoggedOnce) {
  busy_timeout_ = std::chrono::milliseconds(50);
  ReopenStore();
  vesk::testing::OutsideConnection other(DbPath());
  std::string log;
  SetLogSinkForTesting([&](std::string_view line) { log += line; });
  auto write = [&](const char* key) -> Result<int64_t> {
    VESK_ASSIGN_OR_RETURN(Conn conn, store_->Acquire());
    return conn.Exec("INSERT INTO scratch (k, v) VALUES (?, 1)", {key});
  };
  {
    auto read = other.HoldRead("SELECT COUNT(*) FROM scratch");
    LogIfUnwritten(write("c"), "test: note {}", "c");
    read->Release();
  }
  LogIfUnwritten(write("d"), "test: note {}", "d");
  SetLogSinkForTesting(nullptr);

  const std::string line = "test: note c: database is locked\n";
  const size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << log;
  EXPECT_EQ(log.find("test: note d"), std::string::npos) << log;
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
}  // namespace vesk::db
