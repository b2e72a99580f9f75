// The connection keeps the statements it prepared: a text run again reuses its statement,
// yet each use starts as from a fresh one (no row in progress, no binding left over), a query
// that runs inside a loop over the same text gets a statement of its own, and a statement
// still held after its transaction ended is safe to drop, also after Close.
#include <gtest/gtest.h>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using testing::DbStoreTest;

class SqliteStmtCacheTest : public DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    Exec("CREATE TABLE scratch (k TEXT PRIMARY KEY, v INTEGER)");
    Exec("INSERT INTO scratch (k, v) VALUES ('a', 1), ('b', 2), ('c', 3)");
  }
};

constexpr std::string_view kAll = "SELECT k FROM scratch ORDER BY k";

TEST_F(SqliteStmtCacheTest, EachUseStartsAfresh) {
  auto conn = store_->Acquire();
  ASSERT_TRUE(conn.has_value());
  // Bindings do not carry over: a parameter left unbound is NULL, as on a new statement.
  constexpr std::string_view kIsNull = "SELECT ? IS NULL";
  EXPECT_EQ(*conn->QueryInt(kIsNull, {5}), 0);
  EXPECT_EQ(*conn->QueryInt(kIsNull), 1);
  // A read stopped after its first row starts again from the first row.
  {
    auto st = conn->Query(kAll);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->Text(0), "a");
  }
  EXPECT_EQ(*conn->QueryTexts(kAll), (std::vector<std::string>{"a", "b", "c"}));
  // A statement that failed runs again with other values.
  constexpr std::string_view kInsert = "INSERT INTO scratch (k, v) VALUES (?, ?)";
  EXPECT_FALSE(conn->Exec(kInsert, {"a", 9}).has_value());
  EXPECT_EQ(*conn->Exec(kInsert, {"d", 4}), 1);
  // A changed table is seen by a text prepared before the change.
  constexpr std::string_view kStar = "SELECT * FROM scratch WHERE k = 'a'";
  EXPECT_EQ(conn->Query(kStar)->ColumnCount(), 2);
  ASSERT_TRUE(conn->Exec("ALTER TABLE scratch ADD COLUMN w TEXT").has_value());
  auto widened = conn->Query(kStar);
  ASSERT_TRUE(widened.has_value());
  ASSERT_TRUE(*widened->Step());
  EXPECT_EQ(widened->ColumnCount(), 3);
}

TEST_F(SqliteStmtCacheTest, TheSameTextInsideALoopOverItGetsItsOwnStatement) {
  auto conn = store_->Acquire();
  ASSERT_TRUE(conn.has_value());
  auto outer = conn->Query(kAll);
  ASSERT_TRUE(outer.has_value());
  std::vector<std::string> seen;
  while (*outer->Step()) {
    seen.push_back(outer->Text(0));
    // The inner run neither disturbs the outer one nor is disturbed by it.
    EXPECT_EQ(*conn->QueryTexts(kAll), (std::vector<std::string>{"a", "b", "c"}));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SqliteStmtCacheTest, AStatementHeldPastItsTransactionAndCloseIsSafeToDrop) {
  std::optional<Stmt> held;
  {
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    auto st = tx->Query(kAll);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(*st->Step());
    held = std::move(*st);
    ASSERT_TRUE(tx->Commit().has_value());
  }
  // The connection is free for others while the statement is still held.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM scratch"), 3);
  EXPECT_EQ(QueryText(std::string(kAll)), "a");
  ASSERT_TRUE(store_->Close().has_value());
  held.reset();
}

}  // namespace
}  // namespace vesk::db
