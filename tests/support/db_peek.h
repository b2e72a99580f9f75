// Reading the SQLite file of a running server process from a test. The server keeps one
// connection and no busy handler, so a reader that took the file's shared lock could make one of
// its commits fail: Peek takes no lock at all. A read that meets a commit half done fails (no
// value) and is asked again; verdicts come from ColumnAfterExit once the process has ended.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace vesk::testing {

// The first column of every row of `sql` (with `args` bound as texts); nothing when the read
// failed.
inline std::optional<std::vector<std::string>> Peek(const std::string& db_path,
                                                    const std::string& sql,
                                                    const std::vector<std::string>& args = {}) {
  sqlite3* db = nullptr;
  std::optional<std::vector<std::string>> out;
  const std::string uri = "file:" + db_path + "?mode=ro&nolock=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      for (size_t i = 0; i < args.size(); ++i) {
        sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
      }
      std::vector<std::string> rows;
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      if (rc == SQLITE_DONE) out = std::move(rows);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// The first column of every row of `sql`, read once the server process has ended.
inline std::vector<std::string> ColumnAfterExit(const std::string& db_path, std::string_view sql) {
  auto db = db::Database::Open(db_path);
  EXPECT_TRUE(db.has_value());
  if (!db) return {};
  std::vector<std::string> out;
  {
    auto conn = (*db)->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto rows = conn->QueryTexts(sql);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message());
    if (rows) out = *rows;
  }
  EXPECT_TRUE((*db)->Close().has_value());
  return out;
}

}  // namespace vesk::testing
