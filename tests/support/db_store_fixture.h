// A fresh store on a temporary SQLite file with a fake clock, and helpers that put account
// rows in place without going through bcrypt each time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/password.h"
#include "auth/username.h"
#include "base/time.h"
#include "db/sessions.h"
#include "db/store.h"
#include "db/users.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vesk::testing {

// 2026-03-01T08:05:09Z
inline Time DbTestStart() { return FromUnixNanos(1772352309LL * 1000000000LL); }

// One bcrypt hash of kDbTestPassword per test binary (hashing costs ~70 ms).
inline constexpr const char* kDbTestPassword = "correct horse";
// The static is filled on the first call and shared by every later one, so only the first user
// inserted in a test binary pays for the hashing.
inline const std::string& DbTestPasswordHash() {
  static const std::string hash = *auth::HashPassword(kDbTestPassword);
  return hash;
}

// Each test gets its own directory, clock and open store. The store reads its time from clock_, so
// moving that clock changes the time the store sees.
class DbStoreTest : public ::testing::Test {
 protected:
  // How long the store waits for another connection's lock (a test shortens it, then reopens).
  std::chrono::milliseconds busy_timeout_ = db::Database::kBusyTimeout;

  void SetUp() override {
    // The clock must exist before the store is opened, because Options() hands it over.
    clock_ = std::make_shared<FakeClock>(DbTestStart());
    OpenStore();
  }
  void TearDown() override {
    // store_ is null when opening failed, and the result of closing is ignored since the test's
    // verdict no longer depends on it.
    if (store_) (void)store_->Close();
  }

  std::string DbPath() const { return dir_.Sub("data/vesk.db"); }
  std::string LegacyPath() const { return dir_.Sub("data/state.json"); }

  // Read anew at each open, so a changed busy_timeout_ takes effect only after a reopen.
  db::StoreOptions Options() const {
    db::StoreOptions o;
    o.clock = clock_;
    o.busy_timeout = busy_timeout_;
    return o;
  }

  void OpenStore() { OpenStoreAt(DbPath()); }
  void OpenStoreAt(const std::string& path) {
    // The second argument is the same on every open, so a reopened store gets the value its file
    // was created with.
    auto s = db::Store::Open(path, std::string(64, 'a'), LegacyPath(), Options());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = *s;
  }
  // Closes and drops the old store before opening the file again, keeping the same clock_, so time
  // goes on from where it was. If closing fails, the helper returns early and the old store stays
  // in store_.
  void ReopenStore() {
    if (store_) {
      ASSERT_TRUE(store_->Close().has_value());
    }
    store_.reset();
    OpenStore();
  }
  void ReopenStoreAt(const std::string& path) {
    if (store_) {
      ASSERT_TRUE(store_->Close().has_value());
    }
    store_.reset();
    OpenStoreAt(path);
  }

  // Runs one statement on the store's connection or fails the test.
  void Exec(const std::string& sql, db::Args args = {}) {
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto r = conn->Exec(sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  // Gives the first column of the first row, or a marker: "<error>" when the query can't be
  // prepared, "<no row>" when stepping fails or finds nothing, "<null>" for SQL NULL. A check
  // against a wrong row therefore shows what happened. The statement is declared after the
  // connection, so it is destroyed first.
  std::string QueryText(const std::string& sql, db::Args args = {}) {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = conn->Query(sql, args);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().message();
    if (!st) return "<error>";
    auto row = st->Step();
    if (!row || !*row) return "<no row>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }
  // A failed query gives -1 and also marks the test as failed, so a -1 without such a failure is a
  // stored value.
  int64_t QueryInt(const std::string& sql, db::Args args = {}) {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto v = conn->QueryInt(sql, args);
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error().message();
    return v ? *v : -1;
  }

  // Inserts a user row with the shared test password.
  void InsertUser(const std::string& id, const std::string& username, const std::string& role_id,
                  bool enabled = true) {
    std::string ts = ToTS(clock_->Now());
    // The four known ids get their display name, such as "moderator" giving "Moderator"; any other
    // id serves as its own name.
    std::string role_name = role_id == "owner"       ? "Owner"
                            : role_id == "admin"     ? "Admin"
                            : role_id == "moderator" ? "Moderator"
                            : role_id == "viewer"    ? "Viewer"
                                                     : role_id;
    Exec(
        "INSERT INTO users (id, username, normalized_username, password_hash, role_id, "
        "role_name, is_enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, username, auth::NormalizeUsername(username), DbTestPasswordHash(), role_id, role_name,
         enabled ? 1 : 0, ts, ts});
  }

  // A signed-in session of a stored user, issued through the internal paired client.
  db::AuthSession Issue(const std::string& user_id) {
    // Looks the user up by id in the full list, so the row must have been inserted beforehand; the
    // session then carries the stored role and enabled flag.
    auto users = ListUsers(*store_);
    EXPECT_TRUE(users.has_value());
    db::AuthUser user;
    for (const auto& u : *users) {
      if (u.id == user_id) user = {u.id, u.username, u.role_id, u.role_name, u.is_enabled};
    }
    auto client = RequireActivePairedClient(*store_, db::kInternalPairedClientID);
    EXPECT_TRUE(client.has_value());
    auto s = IssueSession(*store_, "auth.login", user, *client);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : db::AuthSession{};
  }
  // Signs the user in and authenticates with the resulting access token, so the context comes from
  // the stored session and isn't put together by hand.
  db::SessionContext Context(const std::string& user_id) {
    auto s = Issue(user_id);
    auto ctx = AuthenticateAccessToken(*store_, s.access_token);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().message();
    return ctx ? *ctx : db::SessionContext{};
  }

  // Declared first and so destroyed last, after the store whose files lie in it.
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<db::Store> store_;
};

}  // namespace vesk::testing
