// A thin RAII layer over the SQLite C API: one connection serialised by one mutex, a
// transaction that holds that lock and rolls back unless committed, and statements that are
// finalised on every path. SQL texts are constants with "?" parameters; values are bound.
//
// The connection keeps each SQL text it has prepared, so that a text run again skips the
// parser: Query hands out the kept statement (its bindings cleared and reset when the Stmt is
// dropped), or a statement of its own while the kept one is still in use, e.g. by an outer
// loop over the same query. Callers see no difference. Close finalises every kept statement.
//
// The file is shared with other processes (an operator's shell, a backup tool): a statement that
// meets another process's lock waits through SQLite's busy handler (StoreOptions::busy_timeout,
// 5 s), transactions begin IMMEDIATE so they wait for the write lock at their start instead of
// failing on an upgrade, and a lock held past the wait fails as kDatabaseBusy. CurrentStamp reads
// the engine's data version (which moves with another process's commit) beside the connection's
// own count of changes; what is kept across requests (sessions, the role list) compares it, so
// an outside write reaches the very next request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vesk::db {

class Database;
class StatementCache;
struct CachedStatement;

// Refusal of every call after Close (database/sql's text for a closed handle).
inline const ErrorKind kDatabaseClosed{"sql: database is closed"};
// The engine's refusal when another connection (an operator's shell, a backup tool) kept the
// file locked past the connection's wait: an internal failure, never the caller's input.
inline const ErrorKind kDatabaseBusy{"database is locked"};

// One bound parameter value.
class Arg {
 public:
  enum class Kind { kNull, kInt, kReal, kText };
  Arg(std::nullptr_t) : kind_(Kind::kNull) {}                  // NOLINT
  Arg(int v) : kind_(Kind::kInt), int_(v) {}                   // NOLINT
  Arg(int64_t v) : kind_(Kind::kInt), int_(v) {}               // NOLINT
  Arg(bool v) : kind_(Kind::kInt), int_(v ? 1 : 0) {}          // NOLINT
  Arg(double v) : kind_(Kind::kReal), real_(v) {}              // NOLINT
  Arg(std::string_view v) : kind_(Kind::kText), text_(v) {}    // NOLINT
  Arg(const std::string& v) : kind_(Kind::kText), text_(v) {}  // NOLINT
  Arg(const char* v) : kind_(Kind::kText), text_(v) {}         // NOLINT
  // NULL when absent.
  Arg(const std::optional<std::string>& v)  // NOLINT
      : kind_(v ? Kind::kText : Kind::kNull), text_(v ? std::string_view(*v) : "") {}

  Kind kind() const { return kind_; }
  int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  std::string_view text_value() const { return text_; }

 private:
  Kind kind_;
  int64_t int_ = 0;
  double real_ = 0;
  std::string_view text_;
};

using Args = std::initializer_list<Arg>;

// One prepared statement; finalised by the destructor, or reset and handed back to the
// connection's cache when it came from there. Drop it before the Conn or Tx it came from.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Moves to the next row: true when a row is available, false when done.
  Result<bool> Step();

  bool IsNull(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  std::optional<std::string> NullableText(int col) const;
  int64_t Int(int col) const;  // NULL reads as 0
  std::optional<int64_t> NullableInt(int col) const;
  double Real(int col) const;
  int ColumnCount() const;

 private:
  friend class Conn;
  Stmt(sqlite3* db, sqlite3_stmt* stmt, CachedStatement* slot)
      : db_(db), stmt_(stmt), slot_(slot) {}
  // Finalises the statement, or resets it and returns it to its slot.
  void Release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CachedStatement* slot_ = nullptr;  // non-null when the statement belongs to the cache
};

// Where a connection stands in its history of writes: the connection (by a number no other
// connection of the process has had), the rows its statements changed so far and, in a stamp
// that Conn::Stamp took, the engine's count of commits that other connections (other
// processes) made to the file. Equal stamps of the same kind mean nothing was written in
// between.
struct ChangeStamp {
  uint64_t database = 0;
  int64_t changes = -1;
  int64_t outside = -1;  // -1 in a LastStamp, which cannot see other connections
  bool operator==(const ChangeStamp&) const = default;
};

// Exclusive use of the connection for as long as the object lives.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  virtual ~Conn();

  // Prepares `sql` and binds `args`; step it for rows.
  Result<Stmt> Query(std::string_view sql, Args args = {});
  // Runs a statement that returns no rows; returns the number of rows changed.
  Result<int64_t> Exec(std::string_view sql, Args args = {});
  // Runs a query that yields at most one integer (COUNT(*) and the like).
  Result<int64_t> QueryInt(std::string_view sql, Args args = {});
  // The first column of every row, as text.
  Result<std::vector<std::string>> QueryTexts(std::string_view sql, Args args = {});
  // Where the file stands now, other processes' commits included (one step of a kept
  // statement: inside a shared read it costs no file access). Memos of what was read keep it
  // to know they still hold.
  Result<ChangeStamp> Stamp();

 protected:
  friend class Database;
  Conn(std::unique_lock<std::mutex> lock, Database* owner, bool in_tx);
  // Gives the connection back (see Database on shared reads).
  void Release();
  // Records the rows changed for Database::LastStamp and unlocks; the lock must be held.
  void GiveBack();
  std::unique_lock<std::mutex> lock_;
  Database* owner_ = nullptr;
  sqlite3* db_ = nullptr;
  bool in_tx_ = false;  // a Tx: its own BEGIN, no shared read
};

// A transaction: holds the connection from BEGIN to COMMIT or ROLLBACK (which release it);
// rolls back on destruction unless committed. No statement may run after either.
class Tx : public Conn {
 public:
  Tx(Tx&& other) noexcept : Conn(std::move(other)), done_(other.done_) { other.done_ = true; }
  Tx& operator=(Tx&&) = delete;
  ~Tx() override;

  Status Commit();
  void Rollback();

 private:
  friend class Database;
  using Conn::Conn;
  bool done_ = false;
};

// The one connection. Reads made through Acquire while other threads wait for the connection
// share one read transaction (a "shared read"): the engine then takes and checks its file lock
// once for the lot instead of once per statement, which would otherwise be most of the time
// the connection is held. It ends when nobody waits, after kSharedReadUses uses or
// kSharedReadAge, before any statement that is not a plain read (writes, schema and
// transaction statements run outside it exactly as before), and before every Begin and Close.
// Every write of this process thus ends it first, so a read in it sees all that the process
// committed; another process waits for its commit at most that long.
class Database {
 public:
  static constexpr int kSharedReadUses = 64;
  static constexpr std::chrono::microseconds kSharedReadAge{2000};
  // How long a statement waits for a lock that another connection holds on the file before
  // it fails with kDatabaseBusy.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens (creating if needed) the database file as given, with no options or pragmas; a
  // statement that finds the file locked by another connection retries for up to
  // `busy_timeout` (the engine's busy handling) before it fails.
  static Result<std::unique_ptr<Database>> Open(
      const std::string& path, std::chrono::milliseconds busy_timeout = kBusyTimeout);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the connection; kDatabaseClosed after Close.
  Result<Conn> Acquire();
  // The stamp the connection had when it was last given back, read without waiting for it
  // (a write still in progress counts once its holder gives the connection back); never equal
  // to a stamp taken before Close. It sees this process's writes only: what must also see
  // another process's commits takes CurrentStamp.
  ChangeStamp LastStamp() const {
    return {serial_, released_changes_.load(std::memory_order_acquire)};
  }
  // Conn::Stamp on the connection, held just for that.
  Result<ChangeStamp> CurrentStamp();
  // A transaction that takes the file's write lock at once (waiting for other connections as
  // any statement does), so that a read in it never has to be upgraded to a write while
  // another connection writes.
  Result<Tx> Begin();
  // Waits for the connection, then closes it. Later calls return success.
  Status Close();

 private:
  friend class Conn;
  explicit Database(sqlite3* db);
  // All below run with mu_ held.
  // Called before each statement of an Acquire'd connection: opens a shared read for a plain
  // read while others wait, ends it before anything else.
  void BeforeStatement(bool plain_read);
  void OnRelease();
  void EndSharedRead();
  // Records the rows changed so far for LastStamp; called before each give-back.
  void PublishChanges();

  // Takes mu_, trying for a short while before it sleeps (see Lock in the .cpp).
  std::unique_lock<std::mutex> Lock();
  static constexpr int kSpinTries = 200;

  const uint64_t serial_;  // see ChangeStamp
  std::mutex mu_;
  std::atomic<int> waiting_{0};               // threads waiting for mu_ in Acquire or Begin
  std::atomic<int64_t> released_changes_{0};  // see LastStamp; -1 once closed
  sqlite3* db_;                               // guarded by mu_; nullptr once closed
  std::unique_ptr<StatementCache> cache_;     // guarded by mu_
  bool shared_read_ = false;                  // guarded by mu_
  int shared_read_uses_ = 0;                  // guarded by mu_
  std::chrono::steady_clock::time_point shared_read_start_;  // guarded by mu_
};

// The engine's error text for the last failure on `db`.
Error SqliteError(sqlite3* db);

}  // namespace vesk::db
