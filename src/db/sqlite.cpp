#include "db/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <unordered_map>

#include "base/log.h"
#include "base/owner_only.h"

namespace vesk::db {

// A kept statement. Its state moves between idle and in use under the connection lock; a
// Stmt may be dropped after a commit released that lock, so the hand-back is atomic, and a
// statement that is still in use when the connection closes is finalised by its last user.
struct CachedStatement {
  enum State : int { kIdle, kInUse, kOrphaned };
  sqlite3_stmt* stmt = nullptr;
  bool plain_read = false;  // may run inside a shared read
  std::atomic<int> state{kIdle};
};

// The statements prepared on one connection, by SQL text. Guarded by the connection lock.
class StatementCache {
 public:
  // Enough for every constant text of the store; texts past it are prepared on each use.
  static constexpr size_t kMaxStatements = 512;

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { FinalizeAll(); }

  CachedStatement* Find(std::string_view sql) {
    auto it = slots_.find(sql);
    return it == slots_.end() ? nullptr : it->second.get();
  }
  bool Full() const { return slots_.size() >= kMaxStatements; }
  // Keeps `stmt` under `sql`, marked in use.
  CachedStatement* Add(std::string_view sql, sqlite3_stmt* stmt, bool plain_read) {
    auto slot = std::make_unique<CachedStatement>();
    slot->stmt = stmt;
    slot->plain_read = plain_read;
    slot->state.store(CachedStatement::kInUse, std::memory_order_relaxed);
    CachedStatement* raw = slot.get();
    slots_.emplace(std::string(sql), std::move(slot));
    return raw;
  }
  // Finalises every idle statement; one still in use is left to the Stmt holding it. The
  // slots stay allocated (a Stmt may still point at one) until the cache is destroyed.
  void FinalizeAll() {
    for (auto& [sql, slot] : slots_) {
      if (slot->stmt == nullptr) continue;
      if (slot->state.exchange(CachedStatement::kOrphaned) == CachedStatement::kIdle) {
        sqlite3_finalize(slot->stmt);
      }
      slot->stmt = nullptr;
    }
  }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<CachedStatement>, TextHash, std::equal_to<>>
      slots_;
};

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Error SqliteError(sqlite3* db) {
  const char* msg = db ? sqlite3_errmsg(db) : "out of memory";
  Error err(msg ? msg : "unknown database error");
  const int code = db ? (sqlite3_errcode(db) & 0xff) : SQLITE_NOMEM;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
    // Each caller answers with its own code and no detail, so the cause is told here, once
    // per failed statement.
    Logf("store: {} (another connection held the database file past the wait)", err);
    return err.AlsoIs(kDatabaseBusy);
  }
  return err;
}

namespace {

// A statement that only reads: one the engine calls read-only that is a query (transaction,
// schema and connection statements such as BEGIN, PRAGMA or ATTACH count as read-only too).
bool IsPlainRead(sqlite3_stmt* stmt, std::string_view sql) {
  if (!sqlite3_stmt_readonly(stmt)) return false;
  size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) {
    ++i;
  }
  auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char c = sql[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[k]) return false;
    }
    return true;
  };
  return starts("SELECT") || starts("WITH") || starts("VALUES");
}

}  // namespace

// ---- Stmt

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_), slot_(other.slot_) {
  other.stmt_ = nullptr;
  other.slot_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    slot_ = other.slot_;
    other.stmt_ = nullptr;
    other.slot_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (slot_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else {
    // The next user finds it as freshly prepared: no row in progress, every parameter NULL.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (slot_->state.exchange(CachedStatement::kIdle, std::memory_order_acq_rel) ==
        CachedStatement::kOrphaned) {
      sqlite3_finalize(stmt_);  // the connection closed while this was in use
    }
  }
  stmt_ = nullptr;
  slot_ = nullptr;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db_));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return "";
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Stmt::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<int64_t> Stmt::NullableInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

double Stmt::Real(int col) const { return sqlite3_column_double(stmt_, col); }

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

// ---- Conn

Conn::Conn(std::unique_lock<std::mutex> lock, Database* owner, bool in_tx)
    : lock_(std::move(lock)), owner_(owner), db_(owner->db_), in_tx_(in_tx) {}

Conn::Conn(Conn&& other) noexcept
    : lock_(std::move(other.lock_)), owner_(other.owner_), db_(other.db_), in_tx_(other.in_tx_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    lock_ = std::move(other.lock_);
    owner_ = other.owner_;
    db_ = other.db_;
    in_tx_ = other.in_tx_;
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::GiveBack() {
  owner_->PublishChanges();
  lock_.unlock();
}

void Conn::Release() {
  if (!lock_.owns_lock()) return;
  if (!in_tx_) owner_->OnRelease();
  GiveBack();
}

Result<Stmt> Conn::Query(std::string_view sql, Args args) {
  if (!lock_.owns_lock()) {
    return Fail(Error("sql: transaction has already been committed or rolled back"));
  }
  StatementCache* cache = owner_->cache_.get();
  sqlite3_stmt* raw = nullptr;
  CachedStatement* slot = cache->Find(sql);
  int rc = SQLITE_OK;
  if (slot != nullptr) {
    int idle = CachedStatement::kIdle;
    if (slot->state.compare_exchange_strong(idle, CachedStatement::kInUse,
                                            std::memory_order_acq_rel)) {
      raw = slot->stmt;
    } else {
      slot = nullptr;  // in use further up this caller's stack: take a statement of its own
    }
  }
  if (raw == nullptr) {
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
      if (raw) sqlite3_finalize(raw);
      return Fail(SqliteError(db_));
    }
    if (raw == nullptr) return Fail(Error("empty SQL statement"));
    if (!cache->Full() && cache->Find(sql) == nullptr) {
      slot = cache->Add(sql, raw, IsPlainRead(raw, sql));
    }
  }
  Stmt stmt(db_, raw, slot);
  if (!in_tx_) owner_->BeforeStatement(slot != nullptr ? slot->plain_read : IsPlainRead(raw, sql));
  int idx = 1;
  for (const Arg& a : args) {
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(raw, idx);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(raw, idx, a.int_value());
        break;
      case Arg::Kind::kReal:
        rc = sqlite3_bind_double(raw, idx, a.real_value());
        break;
      case Arg::Kind::kText: {
        std::string_view t = a.text_value();
        // The engine binds NULL for a null pointer; an empty text must stay an empty text.
        const char* data = t.data() != nullptr ? t.data() : "";
        rc = sqlite3_bind_text64(raw, idx, data, t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return Fail(SqliteError(db_));
    ++idx;
  }
  return stmt;
}

Result<int64_t> Conn::Exec(std::string_view sql, Args args) {
  VESK_ASSIGN_OR_RETURN(Stmt stmt, Query(sql, args));
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Result<int64_t> Conn::QueryInt(std::string_view sql, Args args) {
  VESK_ASSIGN_OR_RETURN(Stmt stmt, Query(sql, args));
  VESK_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return int64_t{0};
  return stmt.Int(0);
}

Result<std::vector<std::string>> Conn::QueryTexts(std::string_view sql, Args args) {
  VESK_ASSIGN_OR_RETURN(Stmt stmt, Query(sql, args));
  std::vector<std::string> out;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return out;
    out.push_back(stmt.Text(0));
  }
}

Result<ChangeStamp> Conn::Stamp() {
  // The engine's data version moves with every commit of another connection that it has
  // seen, and it looks at the file whenever a read begins (here, unless a read is open, in
  // which case no other connection can have committed since it began).
  VESK_ASSIGN_OR_RETURN(int64_t outside, QueryInt("SELECT data_version FROM pragma_data_version"));
  return ChangeStamp{owner_->serial_, sqlite3_total_changes64(db_), outside};
}

// ---- Tx

Tx::~Tx() { Rollback(); }

Status Tx::Commit() {
  if (done_) return Fail(Error("sql: transaction has already been committed or rolled back"));
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db_);
    // A failed COMMIT (the file still locked past the wait, for one) leaves the transaction
    // open; end it so that nothing of it stays and the connection is clean.
    Rollback();
    return Fail(std::move(e));
  }
  done_ = true;
  if (lock_.owns_lock()) GiveBack();  // the connection is free again
  return {};
}

void Tx::Rollback() {
  if (done_) return;
  done_ = true;
  if (db_ != nullptr && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (lock_.owns_lock()) GiveBack();
}

// ---- Database

namespace {

// The file holds every password and session-token hash: it is made owner-only before the engine
// opens it (the engine would make it with the umask's mode), so that no other account can read it
// even for a moment, and the engine gives its journal and write-ahead files the file's mode. A
// file left wider (by an earlier version, a copy put back) is narrowed, and so are those it keeps
// beside it. A failure here is left to the engine's open to report.
void MakeOwnerOnly(const std::string& path) {
  (void)CreateOwnerOnly(path);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    NarrowToOwnerLogged("store", path + suffix);
  }
}

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::string& path,
                                                 std::chrono::milliseconds busy_timeout) {
  MakeOwnerOnly(path);
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError(db);
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  // Another process may read the file at any time (an operator's shell, a backup copy): a
  // statement that meets its lock retries instead of failing at once. The connection's own
  // setting, not a pragma: the journal mode and the rest stay the engine's defaults.
  const auto ms = std::clamp<int64_t>(busy_timeout.count(), 0, std::numeric_limits<int>::max());
  sqlite3_busy_timeout(db, static_cast<int>(ms));
  return std::unique_ptr<Database>(new Database(db));
}

namespace {
std::atomic<uint64_t> next_database_serial{1};
}  // namespace

Database::Database(sqlite3* db)
    : serial_(next_database_serial.fetch_add(1, std::memory_order_relaxed)),
      db_(db),
      cache_(std::make_unique<StatementCache>()) {}

Database::~Database() {
  cache_->FinalizeAll();
  if (db_) sqlite3_close_v2(db_);
}

std::unique_lock<std::mutex> Database::Lock() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  // The connection is held for a few microseconds at a time (one step of a kept statement on
  // the common path): a caller that finds it taken keeps trying for about as long before it
  // sleeps, so that it takes the connection the moment it is free instead of being woken by
  // the holder and waiting for a processor.
  for (int i = 0; i < kSpinTries; ++i) {
    for (int k = 0; k < 16; ++k) CpuRelax();
    if (lock.try_lock()) break;
  }
  if (!lock.owns_lock()) lock.lock();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return lock;
}

Result<Conn> Database::Acquire() {
  std::unique_lock lock = Lock();
  if (db_ == nullptr) return Fail(kDatabaseClosed);
  return Conn(std::move(lock), this, false);
}

Result<Tx> Database::Begin() {
  std::unique_lock lock = Lock();
  if (db_ == nullptr) return Fail(kDatabaseClosed);
  EndSharedRead();
  // IMMEDIATE: the engine does not wait for a lock that a read of the transaction would have
  // to upgrade while another connection writes (it fails at once to avoid a deadlock), but
  // it does wait for the write lock taken here.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(SqliteError(db_));
  }
  return Tx(std::move(lock), this, true);
}

Result<ChangeStamp> Database::CurrentStamp() {
  VESK_ASSIGN_OR_RETURN(Conn conn, Acquire());
  return conn.Stamp();
}

void Database::BeforeStatement(bool plain_read) {
  // The engine may have ended the transaction itself (after an I/O error, for one).
  if (shared_read_ && sqlite3_get_autocommit(db_)) shared_read_ = false;
  if (!plain_read) {
    EndSharedRead();
    return;
  }
  if (shared_read_ || waiting_.load(std::memory_order_relaxed) == 0) return;
  if (!sqlite3_get_autocommit(db_)) return;
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
    shared_read_ = true;
    shared_read_uses_ = 0;
    shared_read_start_ = std::chrono::steady_clock::now();
  }
}

void Database::OnRelease() {
  if (!shared_read_) return;
  ++shared_read_uses_;
  if (waiting_.load(std::memory_order_relaxed) == 0 || shared_read_uses_ >= kSharedReadUses ||
      std::chrono::steady_clock::now() - shared_read_start_ >= kSharedReadAge) {
    EndSharedRead();
  }
}

void Database::PublishChanges() {
  if (db_ != nullptr)
    released_changes_.store(sqlite3_total_changes64(db_), std::memory_order_release);
}

void Database::EndSharedRead() {
  if (!shared_read_) return;
  shared_read_ = false;
  if (sqlite3_get_autocommit(db_)) return;
  // It holds reads only, so ending it either way changes nothing in the database.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Status Database::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return {};
  EndSharedRead();
  cache_->FinalizeAll();
  int rc = sqlite3_close_v2(db_);
  Error e = rc == SQLITE_OK ? Error() : SqliteError(db_);
  db_ = nullptr;
  released_changes_.store(-1, std::memory_order_release);
  if (rc != SQLITE_OK) return Fail(std::move(e));
  return {};
}

}  // namespace vesk::db
