// The store handle: opening and closing, meta keys and the helpers every record family uses.
#include "db/store.h"

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/legacy_state_internal.h"
#include "db/rbac_internal.h"

namespace vesk::db {

// Turns a database path into a ready store handle and supplies the meta and audit helpers used on
// it. Open runs in a fixed order: the folder, the database, the schema, the meta keys, then the
// access-control data, each step relying on the one before. There is one connection, so the Store
// methods take it for a single call and pass it to the Tx helpers, while code already holding a
// connection or transaction must call those helpers directly.
bool IsUniqueConstraintError(const Error& err) {
  return AsciiToLower(err.message()).find("unique constraint failed") != std::string::npos;
}

// Accepts both separators: "data/a.db" gives "data" and "a.db" gives ".". A file in the root,
// "/a.db", gives an empty string, which Open handles itself.
std::string DatabaseFolder(std::string_view db_path) {
  size_t pos = db_path.find_last_of("/\\");
  if (pos == std::string_view::npos) return ".";
  return std::string(db_path.substr(0, pos));
}

std::optional<std::string> NullableTS(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return ToTS(*t);
}

Result<Time> ParseStoredTime(std::string_view text) { return ParseRFC3339(text); }

// The clock is copied out of the options before they are moved. This holds because clock_ is
// declared before options_ in the class, and members are initialised in declaration order.
Store::Store(std::unique_ptr<Database> db, StoreOptions options, std::string data_dir)
    : db_(std::move(db)),
      clock_(options.clock),
      options_(std::move(options)),
      data_dir_(std::move(data_dir)) {}

Store::~Store() = default;

Result<std::shared_ptr<Store>> Store::Open(const std::string& db_path,
                                           const std::string& certificate_fingerprint,
                                           const std::string& legacy_state_path,
                                           StoreOptions options) {
  std::string folder = DatabaseFolder(db_path);
  // An empty folder means the file sits in the root, so there is nothing to create.
  if (!folder.empty()) VESK_RETURN_IF_ERROR(MkdirAll(folder, 0755));
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Database> db,
                        Database::Open(db_path, options.busy_timeout));
  // Must be set before the Store is built, since the constructor copies this pointer and Now()
  // dereferences it without a check.
  if (!options.clock) options.clock = SystemClock::Instance();
  // Made above, so it resolves; as written (made absolute) should it not. A database file in
  // "/" has "/" for its folder.
  if (folder.empty()) folder = "/";
  auto data_dir = ResolveThroughExistingAncestor(*FileSystem::Default(), folder);
  if (!data_dir) data_dir = AbsolutePath(folder);
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Store> store(
      new Store(std::move(db), std::move(options), data_dir.value_or(std::move(folder))));

  // Closes the database before reporting, and drops the result of Close so that the caller sees
  // the error that stopped the opening.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Store>> {
    (void)store->Close();
    return Fail(std::move(err));
  };
  Status migrated = [&]() -> Status {
    VESK_ASSIGN_OR_RETURN(Conn conn, store->Acquire());
    return Migrate(conn);
  }();  // the connection is released here, before a failure closes the store
  if (!migrated) return fail(migrated.error());
  // Needs the migrated schema, because it reads and writes the meta and paired_clients tables.
  if (auto st = store->InitializeMeta(certificate_fingerprint, legacy_state_path); !st) {
    return fail(st.error());
  }
  if (auto st = internal::EnsureRBACReady(*store); !st) return fail(st.error());
  return store;
}

Status Store::Close() { return db_->Close(); }

Status Store::InitializeMeta(const std::string& certificate_fingerprint,
                             const std::string& legacy_state_path) {
  VESK_ASSIGN_OR_RETURN(std::string server_id, MetaValue(kMetaServerID));
  if (server_id.empty()) {
    // Older versions kept their state in a JSON file; import it once, on the first start
    // that finds no server id.
    VESK_RETURN_IF_ERROR(internal::MigrateLegacyState(*this, legacy_state_path));
    // Read again because the import may have stored an id; a random one is made only if it did
    // not.
    VESK_ASSIGN_OR_RETURN(server_id, MetaValue(kMetaServerID));
    if (server_id.empty()) {
      server_id = RandomID();
      VESK_RETURN_IF_ERROR(SetMeta(kMetaServerID, server_id));
    }
  }
  // Written on each opening, so the stored fingerprint follows the certificate in use, while the
  // server id stays as first stored.
  VESK_RETURN_IF_ERROR(SetMeta(kMetaCertificateFingerprint, certificate_fingerprint));
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, Acquire());
    // On later starts the row exists and is ignored, which keeps its first pairing time.
    VESK_RETURN_IF_ERROR(conn.Exec(
        "INSERT OR IGNORE INTO paired_clients (id, label, first_paired_at) VALUES (?, ?, ?)",
        {kInternalPairedClientID, kInternalPairedClientLabel, ToTS(Now())}));
  }
  server_id_ = server_id;
  fingerprint_ = certificate_fingerprint;
  return {};
}

// ---- meta

Result<std::string> MetaValueTx(Conn& conn, std::string_view key) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query("SELECT value FROM meta WHERE key = ?", {key}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::string();
  return st.Text(0);
}

Status SetMetaTx(Conn& conn, std::string_view key, std::string_view value) {
  VESK_RETURN_IF_ERROR(conn.Exec(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      {key, value}));
  return {};
}

Result<std::string> Store::MetaValue(std::string_view key) {
  VESK_ASSIGN_OR_RETURN(Conn conn, Acquire());
  return MetaValueTx(conn, key);
}

Status Store::SetMeta(std::string_view key, std::string_view value) {
  VESK_ASSIGN_OR_RETURN(Conn conn, Acquire());
  return SetMetaTx(conn, key, value);
}

// ---- audit

Result<AuditRow> InsertAuditTx(Tx& tx, Time now, std::string_view action,
                               std::string_view actor_username, std::string_view paired_client_id,
                               const JSONValue& detail) {
  return InsertAuditTxWithID(tx, RandomID(), now, action, actor_username, paired_client_id, detail);
}

Result<AuditRow> InsertAuditTxWithID(Tx& tx, std::string_view id, Time now, std::string_view action,
                                     std::string_view actor_username,
                                     std::string_view paired_client_id, const JSONValue& detail) {
  AuditRow row;
  // Encoded before the insert, so a detail that cannot be encoded writes no row.
  VESK_ASSIGN_OR_RETURN(row.detail_json, EncodeJSON(detail));
  row.id = std::string(id);
  row.action = std::string(action);
  if (!TrimSpace(actor_username).empty()) row.actor_username = std::string(actor_username);
  if (!TrimSpace(paired_client_id).empty()) row.paired_client_id = std::string(paired_client_id);
  row.created_at = now;
  VESK_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO audit_events (id, action, actor_username, paired_client_id, detail_json, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?)",
      {row.id, row.action, row.actor_username, row.paired_client_id, row.detail_json, ToTS(now)}));
  return row;
}

}  // namespace vesk::db
