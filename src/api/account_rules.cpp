/*
 * Decides who may act on accounts and roles, and holds small helpers for the account handlers:
 * finding one user, cutting an id out of a path, recognising a local peer and answering two
 * password failures. The role checks look at role ids alone, while the update check looks at
 * permission keys alone, so passing one says nothing about the other. Nothing here changes the
 * store or keeps state between calls; a refusal is returned as a value for the caller to act on.
 */
#include "api/account_rules.h"

#include "api/response.h"
#include "auth/password.h"
#include "auth/permissions.h"
#include "base/loopback.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/users.h"
#include "http/listen.h"

namespace vesk::api {
namespace {

bool IsOwnerOrAdmin(std::string_view role_id) {
  return role_id == auth::kOwnerRoleID || role_id == auth::kAdminRoleID;
}

// An admin may act on everything but the owner role; owners on everything; others on nothing.
bool MayTouch(std::string_view caller_role_id, std::string_view role_id) {
  if (caller_role_id == auth::kOwnerRoleID) return true;
  if (caller_role_id == auth::kAdminRoleID) return role_id != auth::kOwnerRoleID;
  return false;
}

}  // namespace

bool MayManageUsers(std::string_view caller_role_id) { return IsOwnerOrAdmin(caller_role_id); }

// Judges the role being handed out, while MayManageTargetUser judges the role held now. An admin
// turning an owner into an admin passes here and fails there, so a role change depends on both.
bool MayAssignRole(std::string_view caller_role_id, std::string_view role_id) {
  return MayTouch(caller_role_id, role_id);
}

bool MayManageTargetUser(std::string_view caller_role_id, std::string_view target_role_id) {
  return MayTouch(caller_role_id, target_role_id);
}

bool MayManageRole(std::string_view caller_role_id, std::string_view role_id) {
  return MayTouch(caller_role_id, role_id);
}

std::optional<std::string_view> ValidateUserMutationPermissions(
    std::string_view username, std::string_view role_id, bool is_enabled,
    std::string_view new_password, const db::SessionContext& caller, const db::UserRecord& target) {
  const bool may_edit = caller.Has("users.edit");
  const bool may_enable = caller.Has("users.enable");
  const bool may_disable = caller.Has("users.disable");
  // Without any of the three keys even an update that changes nothing is refused.
  if (!may_edit && !may_enable && !may_disable) return "This account may not manage users.";
  // Both sides are trimmed, so a stored "bob " and a sent "bob" count as equal.
  const bool changes_details = TrimSpace(username) != TrimSpace(target.username) ||
                               TrimSpace(role_id) != TrimSpace(target.role_id) ||
                               !TrimSpace(new_password).empty();
  if (changes_details && !may_edit) return "This account may not edit users.";
  // A caller holding only "users.disable" gets through by sending the same name and role, a blank
  // password and is_enabled false.
  if (is_enabled != target.is_enabled) {
    if (is_enabled && !may_enable) return "This account may not enable users.";
    if (!is_enabled && !may_disable) return "This account may not disable users.";
  }
  return std::nullopt;
}

bool ContainsSessionID(const std::vector<std::string>& ids, std::string_view session_id) {
  for (const std::string& id : ids) {
    if (id == session_id) return true;
  }
  return false;
}

Result<db::UserRecord> LoadUserRecord(const ApiContext& ctx, std::string_view user_id) {
  VESK_ASSIGN_OR_RETURN(std::vector<db::UserRecord> users, db::ListUsers(ctx.store));
  for (db::UserRecord& user : users) {
    if (user.id == user_id) return std::move(user);
  }
  return Fail(db::kUserNotFound);
}

std::optional<std::string> SubrouteID(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  // With prefix "/api/users/", the path "/api/users/42/" gives "42". "/api/users/42//" loses one
  // slash, still holds another and gives nullopt.
  std::string_view id = TrimSpace(path.substr(prefix.size()));
  if (id.ends_with('/')) id.remove_suffix(1);
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

bool IsLoopback(std::string_view remote_addr) {
  std::string host;
  if (auto split = http::internal::SplitHostPort(remote_addr)) {
    host = std::move(split->host);
  } else {
    host = std::string(TrimSpace(remote_addr));
  }
  // The view points into host, which must stay unchanged until the last test. Brackets go first,
  // so "[::1]" is compared as "::1".
  std::string_view h = host;
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!h.empty() && bracket(h.front())) h.remove_prefix(1);
  while (!h.empty() && bracket(h.back())) h.remove_suffix(1);
  if (EqualFold(h, "localhost")) return true;
  // The peer is a socket's address in its standard form: no shorthand or name to read.
  return IsLoopbackAddress(h);
}

std::optional<http::Response> PasswordHashRefusal(const Error& err, std::string_view code) {
  if (IsError(err, auth::kPasswordTooLong) || IsError(err, auth::kPasswordHasNul)) {
    return ErrorResponse(400, code, err.message());
  }
  return std::nullopt;
}

}  // namespace vesk::api
