// Roles: the permission lookup of a role, and list, create, update and delete.
#include "db/roles.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "auth/permissions.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/roles_internal.h"
#include "db/sessions_internal.h"

namespace vesk::db {
namespace internal {
namespace {

// The LEFT JOIN keeps a role without users, and COUNT(u.id) skips the NULL it yields, so such a
// role counts 0 rather than 1.
constexpr std::string_view kRoleByID =
    "SELECT r.id, r.name, r.permissions, r.created_at, r.updated_at, COUNT(u.id) "
    "FROM roles r LEFT JOIN users u ON u.role_id = r.id WHERE r.id = ? "
    "GROUP BY r.id, r.name, r.permissions, r.created_at, r.updated_at";

// A role row's columns as read; decoded once the connection is free again.
struct RoleRow {
  std::string id, name, permissions, created_at, updated_at;
  int64_t assigned_user_count = 0;
};

// Reads by position: the column order here, in kRoleByID and in the query of ListRoles must stay
// the same.
RoleRow ReadRoleRow(const Stmt& st) {
  return RoleRow{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Int(5)};
}

// Turns the raw texts into a record, and fails as a whole when the permissions or either time
// cannot be parsed.
Result<RoleRecord> DecodeRoleRow(RoleRow row) {
  RoleRecord r;
  r.id = std::move(row.id);
  r.name = std::move(row.name);
  // Unlike the permission lookup, listing a role refuses a blank permissions text.
  if (TrimSpace(row.permissions).empty()) return Fail(Error("unexpected end of JSON input"));
  // Takes the permissions as stored, without the keys that the permission lookup adds for the
  // owner.
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<const PermissionMap> permissions,
                        StoredRolePermissions(r.id, row.permissions));
  r.permissions = SharedPermissions(std::move(permissions));
  VESK_ASSIGN_OR_RETURN(r.created_at, ParseStoredTime(row.created_at));
  VESK_ASSIGN_OR_RETURN(r.updated_at, ParseStoredTime(row.updated_at));
  r.assigned_user_count = row.assigned_user_count;
  r.is_built_in = auth::IsBuiltInRole(r.id);
  return r;
}

}  // namespace

// Blank text and JSON null both give an empty map, which grants nothing. Any other non-object is a
// type error, and one value that does not decode as a bool fails the whole text. False entries are
// kept: {"a":true,"b":false} gives two entries.
Result<PermissionMap> ParsePermissions(std::string_view text) {
  PermissionMap out;
  if (TrimSpace(text).empty()) return out;
  VESK_ASSIGN_OR_RETURN(JSONValue doc, ParseJSON(text));
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail(JSONTypeError(JSONKindName(doc), "auth.PermissionMap"));
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    bool granted = false;
    VESK_RETURN_IF_ERROR(JSONDecode(it.value(), it.key(), &granted));
    out[it.key()] = granted;
  }
  return out;
}

std::string EncodePermissions(const PermissionMap& permissions) {
  JSONWriter w;
  WriteJSON(w, permissions);
  return w.Take();
}

// Overwrites as well as adds, so a key stored as false becomes true.
void AddAccountManagementKeys(PermissionMap& permissions) {
  for (const std::string& key : auth::AccountManagementKeys()) permissions[key] = true;
}

namespace {

// Parsed permission maps by role id, each with the stored text it came from. Shared by every
// store of the process: an entry is a pure function of its key and text. Each thread keeps the
// entries it used last, so that a request finds its role's map without the shared lock; a
// thread's entries are dropped whenever the shared ones are forgotten.
class PermissionMemo {
 public:
  // An entry is valid only for exactly this text. Lookups compare it, so a role whose stored
  // permissions changed misses and is parsed again.
  struct Entry {
    std::string text;
    std::shared_ptr<const PermissionMap> parsed;       // the stored text as it reads
    std::shared_ptr<const PermissionMap> permissions;  // with the owner's keys added
  };

  static PermissionMemo& Instance() {
    static auto* memo = new PermissionMemo();  // never destroyed: threads may outlive main
    return *memo;
  }

  // Looks in the thread's own list first, then in the shared map, which parses on a miss. The
  // pointer returned points into the thread's list and holds only until this thread's next call,
  // which may clear the list, erase from it or grow it. Callers copy a shared_ptr out of it at
  // once.
  Result<const Entry*> Get(std::string_view role_id, std::string_view text) {
    Local& local = ThisThread();
    // A Clear that comes just after this load goes unnoticed until the next call. The entry found
    // is still right for the text asked for, because the text is compared too.
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    if (local.generation != generation) {
      local.entries.clear();
      local.generation = generation;
    }
    for (auto& [id, entry] : local.entries) {
      // Both id and text must match. After a change of text the old entry may stay in the list,
      // but it no longer answers for the new text.
      if (id == role_id && entry.text == text) return &entry;
    }
    VESK_ASSIGN_OR_RETURN(Entry shared, Shared(role_id, text));
    // Makes room by dropping the entry added first; a hit does not move an entry. With eight kept,
    // adding a ninth removes the first.
    if (local.entries.size() >= kLocalEntries) local.entries.erase(local.entries.begin());
    local.entries.emplace_back(std::string(role_id), std::move(shared));
    return &local.entries.back().second;
  }

  // Other threads' lists cannot be reached from here. Raising the generation makes each thread
  // empty its own list at its next Get.
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

  // Looks only at the shared map and ignores the text, so an entry whose text is out of date
  // counts as well.
  bool Contains(std::string_view role_id) {
    std::lock_guard lock(mu_);
    return entries_.contains(role_id);
  }

 private:
  static constexpr size_t kMaxRoles = 256;
  static constexpr size_t kLocalEntries = 8;
  struct Local {
    uint64_t generation = 0;
    std::vector<std::pair<std::string, Entry>> entries;
  };
  static Local& ThisThread() {
    thread_local Local local;
    return local;
  }

  // Parses outside the lock so that other roles are not held up. Two threads that miss together
  // may both parse the same text; their results are equal and the later one is kept. The entry is
  // returned by value because another thread may replace it in the map once the lock is released.
  Result<Entry> Shared(std::string_view role_id, std::string_view text) {
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(role_id);
      if (it != entries_.end() && it->second.text == text) return it->second;
    }
    Entry e;
    e.text = std::string(text);
    // A text that does not parse returns here and is not kept, so each later lookup parses it
    // again and gives the error again.
    VESK_ASSIGN_OR_RETURN(PermissionMap parsed, ParsePermissions(text));
    // This copy is made before the owner's keys are added below, which keeps `parsed` true to the
    // stored text.
    e.parsed = std::make_shared<const PermissionMap>(parsed);
    if (role_id == auth::kOwnerRoleID) {
      AddAccountManagementKeys(parsed);
      e.permissions = std::make_shared<const PermissionMap>(std::move(parsed));
    } else {
      // For roles other than the owner both pointers share one map.
      e.permissions = e.parsed;
    }
    std::lock_guard lock(mu_);
    // Roles are few; ids of deleted roles are dropped by starting over now and then.
    if (entries_.size() >= kMaxRoles && !entries_.contains(role_id)) entries_.clear();
    // Assignment, not insertion: an entry kept for an older text of this role must be replaced.
    entries_[std::string(role_id)] = e;
    return e;
  }

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  // Starts above the 0 of a new Local, so a thread's first lookup always takes over the current
  // generation.
  std::atomic<uint64_t> generation_{1};
};

}  // namespace

// The permissions in force for a role, with the owner's account-management keys included. The
// shared_ptr keeps the map alive even after the memo drops its entry.
Result<std::shared_ptr<const PermissionMap>> RolePermissions(std::string_view role_id,
                                                             std::string_view text) {
  VESK_ASSIGN_OR_RETURN(const PermissionMemo::Entry* e,
                        PermissionMemo::Instance().Get(role_id, text));
  return e->permissions;
}

// The same lookup, but giving the map as the text reads; used where a role is shown rather than
// checked.
Result<std::shared_ptr<const PermissionMap>> StoredRolePermissions(std::string_view role_id,
                                                                   std::string_view text) {
  VESK_ASSIGN_OR_RETURN(const PermissionMemo::Entry* e,
                        PermissionMemo::Instance().Get(role_id, text));
  return e->parsed;
}

void ForgetRolePermissions() { PermissionMemo::Instance().Clear(); }

bool RolePermissionsKept(std::string_view role_id) {
  return PermissionMemo::Instance().Contains(role_id);
}

// An unknown role is kRoleNotFound, whereas a role with a blank text is found and later parses to
// no permissions.
Result<std::string> StoredPermissionsTx(Conn& conn, std::string_view role_id) {
  VESK_ASSIGN_OR_RETURN(Stmt st,
                        conn.Query("SELECT permissions FROM roles WHERE id = ?", {role_id}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kRoleNotFound);
  return st.Text(0);
}

Result<PermissionMap> PermissionsForRoleTx(Conn& conn, std::string_view role_id) {
  VESK_ASSIGN_OR_RETURN(std::string text, StoredPermissionsTx(conn, role_id));
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<const PermissionMap> permissions,
                        RolePermissions(role_id, text));
  return *permissions;
}

// Keeps the granted keys only. False entries are skipped before the key is checked, so an unknown
// key set to false is dropped silently while the same key set to true is an error. The owner's
// account-management keys are put back even if the caller left them out.
Result<PermissionMap> ValidateRolePermissions(const PermissionMap& permissions,
                                              std::string_view role_id) {
  PermissionMap out;
  for (const auto& [key, granted] : permissions) {
    if (!granted) continue;
    if (!auth::IsKnownPermission(key)) return Failf("unknown permission key: {}", key);
    out[key] = true;
  }
  if (role_id == auth::kOwnerRoleID) AddAccountManagementKeys(out);
  return out;
}

// Run inside a transaction, it sees that transaction's earlier writes, which create and update
// rely on to return the role as just written.
Result<RoleRecord> LoadRoleRecordTx(Conn& conn, std::string_view id) {
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kRoleByID, {id}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Fail(kRoleNotFound);
  return DecodeRoleRow(ReadRoleRow(st));
}

// NOCASE folds ASCII letters only: "Admin" clashes with "admin", but names that differ in the case
// of an accented letter do not clash. The excluded id lets a role keep its own name in an update.
Result<bool> RoleNameExistsTx(Conn& conn, std::string_view name, std::string_view excluded_id) {
  VESK_ASSIGN_OR_RETURN(
      Stmt st, conn.Query("SELECT 1 FROM roles WHERE name = ? COLLATE NOCASE AND id <> ? LIMIT 1",
                          {name, excluded_id}));
  return st.Step();
}

// Call this before the sessions are revoked; afterwards the revoked_at filter would leave nothing
// to report.
Result<std::vector<std::string>> ActiveSessionIDsForRoleTx(Conn& conn, std::string_view role_id) {
  return conn.QueryTexts(
      "SELECT id FROM sessions WHERE user_id IN (SELECT id FROM users WHERE role_id = ?) AND "
      "revoked_at IS NULL",
      {role_id});
}

}  // namespace internal

namespace {

// Uses the same filter as ActiveSessionIDsForRoleTx, so the ids listed just before are the rows
// changed here. Sessions revoked earlier keep their first time and reason. The users must still
// hold the role when this runs.
Status RevokeRoleSessionsTx(Conn& conn, std::string_view role_id, Time now,
                            std::string_view reason) {
  VESK_RETURN_IF_ERROR(conn.Exec(
      "UPDATE sessions SET revoked_at = ?, revoke_reason = ? WHERE user_id IN (SELECT id FROM "
      "users WHERE role_id = ?) AND revoked_at IS NULL",
      {ToTS(now), reason, role_id}));
  return {};
}

}  // namespace

// Returns a copy that the caller may change without touching the shared map.
Result<PermissionMap> PermissionsForRole(Store& store, std::string_view role_id) {
  std::string text;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    VESK_ASSIGN_OR_RETURN(text, internal::StoredPermissionsTx(conn, role_id));
  }  // the connection is free before a new text is parsed
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<const PermissionMap> permissions,
                        internal::RolePermissions(role_id, text));
  return *permissions;
}

// The connection is held while the rows are read; their permissions (kept parsed per stored
// text) and times are decoded after.
namespace {

// The last role list read, with the stamp of the file it was read at: the list (and the counts
// of users in each role) changes only with a write (of this process or another one), and the
// client asks for it often.
class RoleListMemo {
 public:
  static RoleListMemo& Instance() {
    static RoleListMemo memo;
    return memo;
  }
  // Null means a miss, either because the stamp differs or because nothing is kept yet. A stamp
  // with a negative change count never matches. The returned pointer keeps its list alive if
  // another thread replaces it meanwhile.
  std::shared_ptr<const std::vector<RoleRecord>> Find(const ChangeStamp& stamp) {
    std::lock_guard lock(mu_);
    return stamp.changes >= 0 && stamp == stamp_ ? roles_ : nullptr;
  }
  // Only one list is held, so reads with different stamps replace each other's entry.
  void Keep(const ChangeStamp& stamp, std::shared_ptr<const std::vector<RoleRecord>> roles) {
    std::lock_guard lock(mu_);
    stamp_ = stamp;
    roles_ = std::move(roles);
  }

 private:
  std::mutex mu_;
  ChangeStamp stamp_;                                     // guarded by mu_
  std::shared_ptr<const std::vector<RoleRecord>> roles_;  // guarded by mu_
};

}  // namespace

Result<std::vector<RoleRecord>> ListRoles(Store& store) {
  std::vector<internal::RoleRow> rows;
  ChangeStamp stamp;
  {
    VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
    // Must come before the query. If a write lands in between, the list is kept under the older
    // stamp and the next call reads afresh; a stamp taken afterwards could mark an old list as
    // current.
    VESK_ASSIGN_OR_RETURN(stamp, conn.Stamp());
    if (auto kept = RoleListMemo::Instance().Find(stamp)) return *kept;
    // Built-in roles come first in a fixed order, then the rest by name. A custom role named
    // "alpha" ranks 4 and so follows viewer, which ranks 3.
    VESK_ASSIGN_OR_RETURN(
        Stmt st,
        conn.Query("SELECT r.id, r.name, r.permissions, r.created_at, r.updated_at, COUNT(u.id) "
                   "FROM roles r LEFT JOIN users u ON u.role_id = r.id "
                   "GROUP BY r.id, r.name, r.permissions, r.created_at, r.updated_at "
                   "ORDER BY CASE r.id WHEN 'owner' THEN 0 WHEN 'admin' THEN 1 "
                   "WHEN 'moderator' THEN 2 WHEN 'viewer' THEN 3 ELSE 4 END, "
                   "r.name COLLATE NOCASE ASC, r.id ASC"));
    while (true) {
      VESK_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      rows.push_back(internal::ReadRoleRow(st));
    }
  }
  std::vector<RoleRecord> roles;
  roles.reserve(rows.size());
  for (internal::RoleRow& row : rows) {
    // One role that does not decode fails the whole list, and nothing is kept for the next call.
    VESK_ASSIGN_OR_RETURN(RoleRecord r, internal::DecodeRoleRow(std::move(row)));
    roles.push_back(std::move(r));
  }
  // What was read belongs to the stamp taken before it, whatever was written since.
  RoleListMemo::Instance().Keep(stamp, std::make_shared<const std::vector<RoleRecord>>(roles));
  return roles;
}

// The checks, the insert and the audit entry share one transaction, and an early return leaves
// before the commit. Refusals come in a fixed order: blank name, name in use, unknown permission,
// id in use.
Result<RoleRecord> CreateRole(Store& store, std::string_view id, std::string_view name,
                              const PermissionMap& permissions, const SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  std::string trimmed_name(TrimSpace(name));
  if (trimmed_name.empty()) return Fail(kRoleNameRequired);
  VESK_ASSIGN_OR_RETURN(bool taken, internal::RoleNameExistsTx(tx, trimmed_name, ""));
  if (taken) return Fail(kRoleNameExists);
  VESK_ASSIGN_OR_RETURN(PermissionMap validated,
                        internal::ValidateRolePermissions(permissions, ""));
  std::string role_id(TrimSpace(id));
  // A blank id gets a random one; a given id is stored trimmed.
  if (role_id.empty()) role_id = RandomID();
  // Checked here so that the refusal is the store's own, not the engine's constraint text.
  VESK_ASSIGN_OR_RETURN(int64_t same_id,
                        tx.QueryInt("SELECT COUNT(*) FROM roles WHERE id = ?", {role_id}));
  if (same_id > 0) return Fail(kRoleIDExists);
  Time now = store.Now();
  std::string ts = ToTS(now);
  VESK_RETURN_IF_ERROR(tx.Exec(
      "INSERT INTO roles (id, name, permissions, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      {role_id, trimmed_name, internal::EncodePermissions(validated), ts, ts}));
  VESK_RETURN_IF_ERROR(InsertAuditTx(tx, now, "roles.create", actor.user.username,
                                     actor.paired_client_id,
                                     JSONValue{{"roleId", role_id}, {"name", trimmed_name}}));
  // Read back before the commit, so the caller gets the role as decoded from its row, and a row
  // that cannot be decoded is never committed.
  VESK_ASSIGN_OR_RETURN(RoleRecord role, internal::LoadRoleRecordTx(tx, role_id));
  VESK_RETURN_IF_ERROR(tx.Commit());
  // Comes after the commit, so a failed creation leaves the parsed permissions in place.
  internal::ForgetRolePermissions();
  return role;
}

// Renames the role, replaces its whole permission set and revokes every open session of its users,
// even when the new values equal the old ones. The result carries the revoked session ids next to
// the new role.
Result<RoleUpdateResult> UpdateRole(Store& store, std::string_view id, std::string_view name,
                                    const PermissionMap& permissions, const SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // Gives kRoleNotFound for an unknown id before anything is written, and keeps the old name for
  // the audit entry.
  VESK_ASSIGN_OR_RETURN(RoleRecord previous, internal::LoadRoleRecordTx(tx, id));
  std::string trimmed_name(TrimSpace(name));
  if (trimmed_name.empty()) return Fail(kRoleNameRequired);
  // Passing the role's own id allows a change of letter case alone, such as "mods" to "Mods".
  VESK_ASSIGN_OR_RETURN(bool taken, internal::RoleNameExistsTx(tx, trimmed_name, id));
  if (taken) return Fail(kRoleNameExists);
  VESK_ASSIGN_OR_RETURN(PermissionMap validated,
                        internal::ValidateRolePermissions(permissions, id));
  Time now = store.Now();
  std::string ts = ToTS(now);
  VESK_RETURN_IF_ERROR(
      tx.Exec("UPDATE roles SET name = ?, permissions = ?, updated_at = ? WHERE id = ?",
              {trimmed_name, internal::EncodePermissions(validated), ts, id}));
  // Users carry a copy of the role's name, which has to change in the same transaction as the
  // role.
  VESK_RETURN_IF_ERROR(tx.Exec("UPDATE users SET role_name = ?, updated_at = ? WHERE role_id = ?",
                               {trimmed_name, ts, id}));
  RoleUpdateResult result;
  // The ids are collected first because the revocation on the next line removes these sessions
  // from the query's result.
  VESK_ASSIGN_OR_RETURN(result.revoked_session_ids, internal::ActiveSessionIDsForRoleTx(tx, id));
  VESK_RETURN_IF_ERROR(RevokeRoleSessionsTx(tx, id, now, internal::kReasonRoleUpdated));
  VESK_RETURN_IF_ERROR(InsertAuditTx(
      tx, now, "roles.update", actor.user.username, actor.paired_client_id,
      JSONValue{{"roleId", id}, {"previousName", previous.name}, {"name", trimmed_name}}));
  VESK_ASSIGN_OR_RETURN(result.role, internal::LoadRoleRecordTx(tx, id));
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  return result;
}

// Revokes the sessions of the role's users, moves the users to the replacement if there is one,
// then deletes the role, all in one transaction. Returns the ids of the revoked sessions.
Result<std::vector<std::string>> DeleteRole(Store& store, std::string_view id,
                                            std::string_view replacement_role_id,
                                            const SessionContext& actor) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  VESK_ASSIGN_OR_RETURN(RoleRecord role, internal::LoadRoleRecordTx(tx, id));
  if (id == auth::kOwnerRoleID) return Fail(kOwnerRoleCannotBeDeleted);
  std::string replacement_id(TrimSpace(replacement_role_id));
  // A replacement is required only while users hold the role: with three users a blank one is
  // refused, with none the role is simply deleted.
  if (role.assigned_user_count > 0 && replacement_id.empty()) {
    return Fail(kRoleDeleteRequiresReplacement);
  }
  std::optional<RoleRecord> replacement;
  if (!replacement_id.empty()) {
    VESK_ASSIGN_OR_RETURN(RoleRecord r, internal::LoadRoleRecordTx(tx, replacement_role_id));
    // Moving the users onto the role being deleted would leave them with no role at all.
    if (r.id == role.id) return Fail(kRoleReplacementIsSelf);
    replacement = std::move(r);
  }
  Time now = store.Now();
  std::string ts = ToTS(now);
  // Listing and revoking must both precede the move of the users below. They find sessions through
  // the users' role_id, and after the move they would match none.
  VESK_ASSIGN_OR_RETURN(std::vector<std::string> revoked,
                        internal::ActiveSessionIDsForRoleTx(tx, id));
  VESK_RETURN_IF_ERROR(RevokeRoleSessionsTx(tx, id, now, internal::kReasonRoleDeleted));
  // Without a replacement there is nobody to move, since the check above has refused a role that
  // still has users.
  if (replacement) {
    VESK_RETURN_IF_ERROR(
        tx.Exec("UPDATE users SET role_id = ?, role_name = ?, updated_at = ? WHERE role_id = ?",
                {replacement->id, replacement->name, ts, id}));
  }
  VESK_RETURN_IF_ERROR(tx.Exec("DELETE FROM roles WHERE id = ?", {id}));
  // Written from the record loaded at the start, because the role's row is already gone. Without a
  // replacement its name is logged as an empty text.
  VESK_RETURN_IF_ERROR(InsertAuditTx(
      tx, now, "roles.delete", actor.user.username, actor.paired_client_id,
      JSONValue{{"roleId", id},
                {"name", role.name},
                {"replacementRoleId", replacement_id},
                {"replacementName", replacement ? replacement->name : std::string()}}));
  VESK_RETURN_IF_ERROR(tx.Commit());
  internal::ForgetRolePermissions();
  // Reached only after the commit, so the caller never hears of a revocation that did not take
  // effect.
  return revoked;
}

}  // namespace vesk::db
