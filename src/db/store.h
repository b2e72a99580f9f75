// The store: the one handle through which every subsystem reaches the SQLite database.
// Opening it creates or extends the schema, initialises the meta keys (importing the older
// state file once) and prepares the access-control data. Every record operation is a
// method; operations of several statements run in one transaction. After Close every call
// fails with kDatabaseClosed.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/account_types.h"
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

// The paired client under which login sessions are recorded.
inline constexpr std::string_view kInternalPairedClientID = "vesk-internal-auth";
inline constexpr std::string_view kInternalPairedClientLabel = "Internal auth session transport";

// Session and ticket lifetimes.
inline constexpr Duration kAccessTokenLifetime = std::chrono::hours(24);
inline constexpr Duration kRefreshTokenLifetime = std::chrono::hours(24 * 30);
inline constexpr Duration kWSTicketLifetime = std::chrono::seconds(120);

struct StoreOptions {
  // Source of "now"; the system clock when null.
  std::shared_ptr<Clock> clock;
  // Lifetime of WebSocket tickets (tests shorten it).
  Duration ws_ticket_lifetime = kWSTicketLifetime;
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
  const std::string& CertificateFingerprint() const { return fingerprint_; }
  const Clock& clock() const { return *clock_; }
  Time Now() const { return clock_->Now(); }

  // ---- Meta keys: a missing row reads as "".
  Result<std::string> MetaValue(std::string_view key);
  Status SetMeta(std::string_view key, std::string_view value);

  // ---- Owner setup and login.
  Result<SetupState> SetupStatus();
  Result<OwnerBootstrapToken> EnsureOwnerBootstrapToken();
  Status InitializeOwner(std::string_view bootstrap_token, std::string_view username,
                         std::string_view password);
  Result<AuthSession> LoginOwner(std::string_view username, std::string_view password);
  // Returns the ids of every session of the caller that was revoked (the caller's own too).
  Result<std::vector<std::string>> ChangeOwnerPassword(std::string_view current_password,
                                                       std::string_view new_password,
                                                       const SessionContext& caller);

  // ---- Sessions. Tokens are hashed exactly as passed (the API trims them first).
  Result<SessionContext> AuthenticateAccessToken(std::string_view access_token);
  Result<AuthSession> RefreshSession(std::string_view refresh_token);
  // Returns the id of the revoked session.
  Result<std::string> LogoutSession(std::string_view refresh_token);
  Result<PairedClient> RequireActivePairedClient(std::string_view paired_client_id);
  // Issues a session inside one transaction with its audit row (login uses "auth.login").
  Result<AuthSession> IssueSession(std::string_view audit_action, const AuthUser& user,
                                   const PairedClient& client);

  // ---- WebSocket tickets.
  Result<WSTicket> IssueWSTicket(const SessionContext& caller);
  Result<WSTicketContext> ConsumeWSTicket(std::string_view ticket);

  // ---- Roles.
  Result<std::vector<RoleRecord>> ListRoles();
  Result<RoleRecord> CreateRole(std::string_view id, std::string_view name,
                                const PermissionMap& permissions, const SessionContext& actor);
  Result<RoleUpdateResult> UpdateRole(std::string_view id, std::string_view name,
                                      const PermissionMap& permissions,
                                      const SessionContext& actor);
  Result<std::vector<std::string>> DeleteRole(std::string_view id,
                                              std::string_view replacement_role_id,
                                              const SessionContext& actor);
  // Permission map of a role, outside a transaction ("role not found" when missing).
  Result<PermissionMap> PermissionsForRole(std::string_view role_id);

  // ---- Users.
  Result<std::vector<UserRecord>> ListUsers();
  Result<UserRecord> CreateUser(std::string_view username, std::string_view password,
                                std::string_view role_id, const SessionContext& actor);
  // All fields are written; pass the current values for fields that do not change. A blank
  // password keeps the current one. Every update revokes all the user's sessions.
  Result<UserUpdateResult> UpdateUser(std::string_view user_id, const SessionContext& actor,
                                      std::string_view username, std::string_view password,
                                      std::string_view role_id, bool is_enabled);
  // Returns the ids of the user's sessions that were still unrevoked (now deleted).
  Result<std::vector<std::string>> DeleteUser(std::string_view user_id,
                                              const SessionContext& actor);

  // ---- Bootstrap owner.
  Result<BootstrapOwnerState> BootstrapOwnerStatus();
  Result<BootstrapOwnerState> ResolveBootstrapOwner(std::string_view target_user_id,
                                                    const SessionContext& actor);
  Result<BootstrapOwnerRecovery> RecoverBootstrapOwner(std::string_view target_user_id,
                                                       const SessionContext& actor);

  // ---- Audit log (append-only; entries that belong to a change are written by that change).
  // Writes one entry on its own: the actor's user name and paired-client id (NULL when blank),
  // the detail as JSON; returns the entry as read back. A failing read-back is returned while
  // the entry stays stored.
  Result<AuditEventRecord> RecordAuditEvent(std::string_view action,
                                            const nlohmann::ordered_json& detail,
                                            const SessionContext& actor);
  // kAuditEventNoRows for an unknown id (trimmed).
  Result<AuditEventRecord> AuditEventByID(std::string_view id);
  // One page, newest first (ties by id descending). A limit of 0 or less means 50, above 200
  // means 200. A non-blank cursor must come from an earlier page, else kInvalidAuditCursor. A
  // non-blank player filter keeps entries whose trimmed target equals it ignoring case.
  Result<AuditListResponse> ListAuditEvents(std::string_view cursor, std::string_view player_filter,
                                            int limit);

  // ---- Store-internal plumbing, used by the record families of the store.
  Result<Conn> Acquire() { return db_->Acquire(); }
  Result<Tx> Begin() { return db_->Begin(); }

 private:
  Store(std::unique_ptr<Database> db, std::shared_ptr<Clock> clock, StoreOptions options);

  Status InitializeMeta(const std::string& certificate_fingerprint,
                        const std::string& legacy_state_path);
  Status MigrateLegacyState(const std::string& legacy_state_path);
  Status EnsureRBACReady();

  std::unique_ptr<Database> db_;
  std::shared_ptr<Clock> clock_;
  StoreOptions options_;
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

// Writes one audit row inside the caller's transaction: the actor and the paired client are
// stored as NULL when blank after trimming, else as given; the detail as compact JSON with
// sorted keys. Returns the row as stored.
Result<AuditRow> InsertAuditTx(Tx& tx, Time now, std::string_view action,
                               std::string_view actor_username, std::string_view paired_client_id,
                               const nlohmann::ordered_json& detail);
Result<AuditRow> InsertAuditTxWithID(Tx& tx, std::string_view id, Time now, std::string_view action,
                                     std::string_view actor_username,
                                     std::string_view paired_client_id,
                                     const nlohmann::ordered_json& detail);

// Parses a stored timestamp text.
Result<Time> ParseStoredTime(std::string_view text);

}  // namespace vesk::db
