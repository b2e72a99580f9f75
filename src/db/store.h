// The store: the one handle through which every subsystem reaches the SQLite database.
// Opening it creates or extends the schema, initialises the meta keys (importing the older
// state file once) and prepares the access-control data. After Close every call fails with
// kDatabaseClosed.
//
// This header holds only the handle and the helpers that every record family shares. Each
// family's operations are free functions over `Store&` in a header of their own (owner.h,
// sessions.h, tickets.h, roles.h, users.h, bootstrap_owner.h, audit.h, ...); the helpers they
// run inside a caller's transaction are in the family's <family>_internal.h.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "db/audit_types.h"
#include "db/errors.h"
#include "db/sqlite.h"

namespace vesk::db {

// Meta keys.
inline constexpr std::string_view kMetaServerID = "server_id";
inline constexpr std::string_view kMetaCertificateFingerprint = "certificate_fingerprint";
inline constexpr std::string_view kMetaOwnerBootstrapToken = "owner_bootstrap_token";
inline constexpr std::string_view kMetaRBACBuiltinRolesSeeded = "rbac_builtin_roles_seeded";
inline constexpr std::string_view kMetaRBACMigrationComplete = "rbac_migration_complete";

// The paired client under which login sessions are recorded; Open creates it.
inline constexpr std::string_view kInternalPairedClientID = "vesk-internal-auth";
inline constexpr std::string_view kInternalPairedClientLabel = "Internal auth session transport";

// Lifetime of a WebSocket ticket.
inline constexpr Duration kWSTicketLifetime = std::chrono::seconds(120);

struct StoreOptions {
  // Source of "now"; the system clock when null.
  std::shared_ptr<Clock> clock;
  // Lifetime of WebSocket tickets (tests shorten it).
  Duration ws_ticket_lifetime = kWSTicketLifetime;
  // How long a statement waits for another process's lock on the file (tests shorten it).
  std::chrono::milliseconds busy_timeout = Database::kBusyTimeout;
};

class Store {
 public:
  // Opens the store at `db_path` (creating its folder), migrates the schema, initialises
  // the meta keys (importing `legacy_state_path` while no server id is stored) and runs the
  // access-control start-up. On failure nothing is left open.
  static Result<std::shared_ptr<Store>> Open(const std::string& db_path,
                                             const std::string& certificate_fingerprint,
                                             const std::string& legacy_state_path,
                                             StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; every later call fails with kDatabaseClosed.
  Status Close();

  const std::string& ServerID() const { return server_id_; }
  // The folder that holds the database file, its links resolved when the store was opened: the
  // server's data directory, which nothing read or written in the game's folders may reach.
  const std::string& DataDirectory() const { return data_dir_; }
  const std::string& CertificateFingerprint() const { return fingerprint_; }
  const Clock& clock() const { return *clock_; }
  Time Now() const { return clock_->Now(); }
  // The options the store was opened with (the clock filled in).
  const StoreOptions& options() const { return options_; }

  // ---- Meta keys: a missing row reads as "".
  Result<std::string> MetaValue(std::string_view key);
  Status SetMeta(std::string_view key, std::string_view value);

  // ---- The one connection, for the record families. Acquire holds it until the Conn is
  // dropped; Begin starts a transaction that holds it and rolls back unless committed. Never
  // call either while the same thread holds one: it would wait forever.
  Result<Conn> Acquire() { return db_->Acquire(); }
  Result<Tx> Begin() { return db_->Begin(); }
  // Where the connection stood when last given back, without waiting for it (see
  // Database::LastStamp); this process's writes only.
  ChangeStamp LastStamp() const { return db_->LastStamp(); }
  // Where the file stands now, other processes' commits included (Conn::Stamp): memos of
  // what was read keep it to know they still hold.
  Result<ChangeStamp> CurrentStamp() { return db_->CurrentStamp(); }

 private:
  Store(std::unique_ptr<Database> db, StoreOptions options, std::string data_dir);

  Status InitializeMeta(const std::string& certificate_fingerprint,
                        const std::string& legacy_state_path);

  std::unique_ptr<Database> db_;
  std::shared_ptr<Clock> clock_;
  StoreOptions options_;
  std::string data_dir_;     // fixed at construction
  std::string server_id_;    // fixed before Open returns
  std::string fingerprint_;  // fixed before Open returns
};

// Folder of a database path: the text before the last "/" or "\", else ".".
std::string DatabaseFolder(std::string_view db_path);

// ---- Helpers shared by the record families (all run on a held connection or transaction).

// Creates or extends the schema; errors read "migrate sqlite schema: ...".
Status Migrate(Conn& conn);

Result<std::string> MetaValueTx(Conn& conn, std::string_view key);
Status SetMetaTx(Conn& conn, std::string_view key, std::string_view value);

// NULL for an absent instant, else its stored text (binds as an Arg).
std::optional<std::string> NullableTS(const std::optional<Time>& t);

// Parses a stored timestamp text.
Result<Time> ParseStoredTime(std::string_view text);

// Writes one audit row inside the caller's transaction, so that a change and its entry are
// committed or dropped together: the actor and the paired client are stored as NULL when
// blank after trimming, else as given; the detail as compact JSON with sorted keys. Returns
// the row as stored.
Result<AuditRow> InsertAuditTx(Tx& tx, Time now, std::string_view action,
                               std::string_view actor_username, std::string_view paired_client_id,
                               const JSONValue& detail);
Result<AuditRow> InsertAuditTxWithID(Tx& tx, std::string_view id, Time now, std::string_view action,
                                     std::string_view actor_username,
                                     std::string_view paired_client_id, const JSONValue& detail);

}  // namespace vesk::db
