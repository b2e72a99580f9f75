// One-time import of the JSON state file that earlier versions kept: the server id, the
// paired clients and the owner account. The file is only read.
#include <sys/stat.h>

#include <cerrno>

#include "auth/username.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "db/legacy_state_internal.h"
#include "db/roles_internal.h"

namespace vesk::db {
namespace {

// Copies the server id, the paired clients and the owner from the JSON state file into the
// database. The file is decoded completely before the transaction begins, so a malformed one fails
// without writing anything. A server id in the file replaces the stored one, whereas clients and
// the owner give way to rows already there.
struct LegacyClient {
  std::string id;
  std::string label;
  Time first_paired_at = kZeroTime;
};

struct LegacyOwner {
  std::string username;
  std::string password_hash;
  Time created_at = kZeroTime;
};

struct LegacyState {
  std::string server_id;
  std::optional<LegacyOwner> owner;
  std::vector<LegacyClient> clients;
};

// Leaves *out untouched when the member is missing or null. Any other text has to parse, so an
// empty text is not taken as "no time".
Status DecodeTime(const JSONValue& obj, std::string_view name, Time* out) {
  std::string text;
  VESK_RETURN_IF_ERROR(JSONGet(obj, name, &text));
  // The member is looked up again because an absent one and an empty text both leave `text` empty.
  const JSONValue* v = JSONField(obj, name);
  if (v == nullptr || v->is_null()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return Fail(t.error());
  *out = *t;
  return {};
}

Result<LegacyState> DecodeLegacyState(std::string_view text) {
  VESK_ASSIGN_OR_RETURN(JSONValue doc, ParseJSON(text));
  LegacyState state;
  // A file that holds just null counts as an empty state, and the import then writes no rows.
  if (doc.is_null()) return state;
  if (!doc.is_object())
    return Failf("json: cannot unmarshal {} into legacy state", doc.type_name());
  VESK_RETURN_IF_ERROR(JSONGet(doc, "serverId", &state.server_id));
  if (const JSONValue* owner = JSONField(doc, "owner"); owner && !owner->is_null()) {
    if (!owner->is_object()) return Fail(Error("json: cannot unmarshal owner"));
    LegacyOwner o;
    VESK_RETURN_IF_ERROR(JSONGet(*owner, "username", &o.username));
    VESK_RETURN_IF_ERROR(JSONGet(*owner, "passwordHash", &o.password_hash));
    VESK_RETURN_IF_ERROR(DecodeTime(*owner, "createdAt", &o.created_at));
    state.owner = std::move(o);
  }
  if (const JSONValue* list = JSONField(doc, "pairedClients"); list && !list->is_null()) {
    if (!list->is_array()) return Fail(Error("json: cannot unmarshal pairedClients"));
    for (const JSONValue& item : *list) {
      LegacyClient c;
      // A null entry is not skipped: it is appended as a client with empty texts and the zero
      // time.
      if (!item.is_null()) {
        if (!item.is_object()) return Fail(Error("json: cannot unmarshal paired client"));
        VESK_RETURN_IF_ERROR(JSONGet(item, "id", &c.id));
        VESK_RETURN_IF_ERROR(JSONGet(item, "label", &c.label));
        VESK_RETURN_IF_ERROR(DecodeTime(item, "firstPairedAt", &c.first_paired_at));
      }
      state.clients.push_back(std::move(c));
    }
  }
  return state;
}

}  // namespace

namespace internal {

Status MigrateLegacyState(Store& store, const std::string& legacy_state_path) {
  if (legacy_state_path.empty()) return {};
  struct stat sb;
  if (::stat(legacy_state_path.c_str(), &sb) != 0) {
    // Only a missing file means there is nothing to import. Other failures, such as a denied
    // permission, are returned.
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("stat", legacy_state_path, errno));
  }
  VESK_ASSIGN_OR_RETURN(std::string text, ReadFile(legacy_state_path));
  VESK_ASSIGN_OR_RETURN(LegacyState state, DecodeLegacyState(text));

  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // Trimming serves the test alone; the id is stored as the file has it. A blank one leaves the
  // stored id in place.
  if (!TrimSpace(state.server_id).empty()) {
    VESK_RETURN_IF_ERROR(tx.Exec("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)",
                                 {kMetaServerID, state.server_id}));
  }
  for (const LegacyClient& c : state.clients) {
    // A client that collides with a stored row is skipped, so the stored label and pairing time
    // win.
    VESK_RETURN_IF_ERROR(tx.Exec(
        "INSERT OR IGNORE INTO paired_clients (id, label, first_paired_at) VALUES (?, ?, ?)",
        {c.id, c.label, ToTS(c.first_paired_at)}));
  }
  if (state.owner) {
    const LegacyOwner& o = *state.owner;
    std::string created = ToTS(o.created_at);
    // The username doubles as the row id, and the creation time also serves as the update time. An
    // account that collides with a stored one is left out, so its stored password hash is kept.
    VESK_RETURN_IF_ERROR(tx.Exec(
        "INSERT OR IGNORE INTO users (id, username, normalized_username, password_hash, role_id, "
        "role_name, is_enabled, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
        {o.username, o.username, auth::NormalizeUsername(o.username), o.password_hash, "owner",
         "Owner", created, created}));
  }
  VESK_RETURN_IF_ERROR(tx.Commit());
  // Reached only once the commit has succeeded; a failed import returns earlier.
  internal::ForgetRolePermissions();
  return {};
}

}  // namespace internal
}  // namespace vesk::db
