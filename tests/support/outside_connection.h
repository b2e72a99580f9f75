// Another connection to a database file, as another process (an operator's sqlite3 shell, a
// backup tool) has it: statements in their own transactions, and a read held open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "db/sqlite.h"

namespace vesk::testing {

class OutsideConnection {
 public:
  explicit OutsideConnection(const std::string& path) {
    auto db = db::Database::Open(path);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    if (db) db_ = std::move(*db);
  }
  ~OutsideConnection() {
    if (db_) {
      EXPECT_TRUE(db_->Close().has_value());
    }
  }

  // One statement in its own transaction; fails the test on an error.
  void Exec(const std::string& sql) {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn.has_value());
    auto done = conn->Exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
  }
  int64_t Count(const std::string& sql) {
    auto conn = db_->Acquire();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return -1;
    auto n = conn->QueryInt(sql);
    EXPECT_TRUE(n.has_value()) << sql;
    return n ? *n : -1;
  }
  std::string Text(const std::string& sql) {
    auto conn = db_->Acquire();
    EXPECT_TRUE(conn.has_value());
    if (!conn) return "";
    auto rows = conn->QueryTexts(sql);
    EXPECT_TRUE(rows.has_value()) << sql;
    return rows && !rows->empty() ? rows->front() : "";
  }

  // An open read transaction, as "BEGIN; SELECT count(*) FROM users;" in the shell leaves it:
  // the file's shared lock is held until Release (or the object's end). The connection's lock
  // belongs to the thread that took it: release it on that thread.
  class Read {
   public:
    Read(db::Database& db, const std::string& query) {
      auto conn = db.Acquire();
      EXPECT_TRUE(conn.has_value());
      if (!conn) return;
      conn_ = std::make_unique<db::Conn>(std::move(*conn));
      EXPECT_TRUE(conn_->Exec("BEGIN").has_value());
      EXPECT_TRUE(conn_->QueryInt(query).has_value()) << query;
    }
    ~Read() { Release(); }
    void Release() {
      if (!conn_) return;
      EXPECT_TRUE(conn_->Exec("COMMIT").has_value());
      conn_.reset();
    }

   private:
    std::unique_ptr<db::Conn> conn_;
  };
  std::unique_ptr<Read> HoldRead(const std::string& query = "SELECT count(*) FROM sqlite_master") {
    return std::make_unique<Read>(*db_, query);
  }

 private:
  std::unique_ptr<db::Database> db_;
};

}  // namespace vesk::testing
