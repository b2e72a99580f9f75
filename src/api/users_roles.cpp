// Users and roles: list, create, edit, enable, disable and delete accounts, and define roles.
// The store enforces the account invariants inside its transactions (one enabled owner
// remains, a resolved bootstrap owner before owner accounts change, nobody disables or deletes
// their own account), revokes the affected sessions and writes the audit entries; these
// handlers add the role rules, the per-field permission rule and the password rules, and close
// the live connections of revoked sessions after the store committed, before answering.
#include "api/users_roles.h"

#include <optional>
#include <string>

#include "api/account_rules.h"
#include "api/body.h"
#include "api/error_map.h"
#include "api/response.h"
#include "auth/permissions.h"
#include "auth/username.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "db/errors.h"
#include "db/roles.h"
#include "db/users.h"

namespace vesk::api {
namespace {

constexpr ErrorRow kUsersListErrors[] = {
    {nullptr, 500, "users_list_failed", "User accounts could not be loaded."},
};

constexpr ErrorRow kUserCreateErrors[] = {
    {&db::kUsernameExists, 409, "username_taken", "That username is already in use."},
    {&db::kRoleNotFound, 400, "role_not_found", "That role no longer exists."},
    {nullptr, 500, "user_create_failed", "The user account could not be created."},
};

constexpr ErrorRow kUserUpdateErrors[] = {
    {&db::kUserNotFound, 404, "user_not_found", "That user account no longer exists."},
    {&db::kUsernameExists, 409, "username_taken", "That username is already in use."},
    {&db::kRoleNotFound, 400, "role_not_found", "That role no longer exists."},
    {&db::kCannotDisableOwnAccount, 409, "user_self_disable_blocked",
     "Disable a different account or stay signed in with this one."},
    {&db::kEnabledOwnerRequired, 409, "owner_required",
     "At least one enabled owner account must remain."},
    {&db::kBootstrapOwnerResolutionRequired, 409, "bootstrap_owner_resolution_required",
     "Resolve the bootstrap owner before changing enabled owner accounts."},
    {nullptr, 500, "user_update_failed", "The user account could not be updated."},
};

constexpr ErrorRow kUserDeleteErrors[] = {
    {&db::kUserNotFound, 404, "user_not_found", "That user account no longer exists."},
    {&db::kCannotDeleteOwnAccount, 409, "user_self_delete_blocked",
     "Sign in with a different account before deleting this one."},
    {&db::kEnabledOwnerRequired, 409, "owner_required",
     "At least one enabled owner account must remain."},
    {&db::kBootstrapOwnerResolutionRequired, 409, "bootstrap_owner_resolution_required",
     "Resolve the bootstrap owner before deleting enabled owner accounts."},
    {nullptr, 500, "user_delete_failed", "The user account could not be removed."},
};

constexpr ErrorRow kRolesListErrors[] = {
    {nullptr, 500, "roles_list_failed", "Roles could not be loaded."},
};

constexpr ErrorRow kRoleDeleteErrors[] = {
    {&db::kRoleNotFound, 404, "role_not_found", "That role no longer exists."},
    {&db::kOwnerRoleCannotBeDeleted, 409, "role_delete_forbidden",
     "The Owner role cannot be deleted."},
    {&db::kRoleDeleteRequiresReplacement, 409, "role_replacement_required",
     "Choose a replacement role before deleting a role that still has assigned users."},
    // Naming the deleted role itself as replacement is the operator's mistake, not ours.
    {&db::kRoleReplacementIsSelf, 400, "role_replacement_invalid",
     "Choose a replacement role other than the role being deleted."},
    {nullptr, 500, "role_delete_failed", "The role could not be deleted."},
};

http::Response UserInvalid(std::string_view message) {
  return ErrorResponse(400, "user_invalid", message);
}

http::Response RoleRuleRefused(std::string_view code, std::string_view message) {
  return ErrorResponse(403, code, message);
}

// {"<key>": <record>} and, when given, "reauthRequired" (keys in byte order).
template <class T>
http::Response RecordAnswer(int status, std::string_view key, const T& record,
                            std::optional<bool> reauth_required = std::nullopt) {
  JSONWriter w;
  w.BeginObject();
  if (reauth_required) w.Field("reauthRequired", *reauth_required);
  w.Key(key);
  db::WriteJSON(w, record);
  w.EndObject();
  return JSONResponse(status, w.Take());
}

template <class T>
http::Response ItemsAnswer(const std::vector<T>& items) {
  JSONWriter w;
  w.BeginObject().Key("items").BeginArray();
  for (const T& item : items) db::WriteJSON(w, item);
  w.EndArray().EndObject();
  return JSONResponse(200, w.Take());
}

http::Response DeletedAnswer() {
  JSONWriter w;
  w.BeginObject().Field("deleted", true).EndObject();
  return JSONResponse(200, w.Take());
}

// "permissions": an object from key to boolean. Every member naming the field applies in
// document order: null empties the map, an object adds its keys (a null value reads false).
Status ReadPermissions(const JSONValue& obj, db::PermissionMap* out) {
  for (const JSONValue* v : JSONFields(obj, "permissions")) {
    if (v->is_null()) {
      out->clear();
      continue;
    }
    if (!v->is_object()) return Failf("permissions: not an object");
    for (const auto& [key, value] : v->items()) {
      bool granted = false;
      VESK_RETURN_IF_ERROR(JSONDecode(value, key, &granted));
      (*out)[key] = granted;
    }
  }
  return {};
}

// GET /api/users
http::Response ListUsers(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto users = db::ListUsers(ctx.store);
  if (!users) return MapError(users.error(), kUsersListErrors);
  return ItemsAnswer(*users);
}

// POST /api/users
http::Response CreateUser(ApiContext& ctx, http::Request& req, const db::SessionContext& caller) {
  auto body = ReadRequestObject(req);
  std::string username, password, role_id;
  if (!body || !JSONGet(*body, "username", &username) || !JSONGet(*body, "password", &password) ||
      !JSONGet(*body, "roleId", &role_id)) {
    return InvalidJSON();
  }
  if (std::string msg = auth::ValidateUsername(username); !msg.empty()) return UserInvalid(msg);
  if (std::string msg = auth::ValidatePassword(password); !msg.empty()) return UserInvalid(msg);
  const std::string role(TrimSpace(role_id));
  if (role.empty()) return UserInvalid("A role is required.");
  const std::string& caller_role = caller.user.role_id;
  if (!MayManageUsers(caller_role)) {
    return RoleRuleRefused("user_management_forbidden", "This account may not create users.");
  }
  if (!MayAssignRole(caller_role, role)) {
    return RoleRuleRefused("role_assignment_forbidden", "This account may not assign that role.");
  }
  auto user = db::CreateUser(ctx.store, TrimSpace(username), password, role, caller);
  if (!user) {
    if (auto refused = PasswordHashRefusal(user.error(), "user_invalid")) return *refused;
    return MapError(user.error(), kUserCreateErrors);
  }
  return RecordAnswer(201, "user", *user);
}

// PATCH /api/users/{id}
http::Response UpdateUser(ApiContext& ctx, http::Request& req, const db::SessionContext& caller) {
  const std::string id(req.PathValue("id"));
  auto target = LoadUserRecord(ctx, id);
  if (!target) return MapError(target.error(), kUserUpdateErrors);
  const std::string& caller_role = caller.user.role_id;
  if (!MayManageTargetUser(caller_role, target->role_id)) {
    return RoleRuleRefused("user_management_forbidden", "This account may not manage that user.");
  }
  auto body = ReadRequestObject(req);
  std::string username, new_password, role_id;
  std::optional<bool> is_enabled;
  if (!body || !JSONGet(*body, "username", &username) ||
      !JSONGet(*body, "newPassword", &new_password) || !JSONGet(*body, "roleId", &role_id) ||
      !JSONGet(*body, "isEnabled", &is_enabled)) {
    return InvalidJSON();
  }
  if (!is_enabled) return UserInvalid("An enabled state is required.");
  if (std::string msg = auth::ValidateUsername(username); !msg.empty()) return UserInvalid(msg);
  if (!TrimSpace(new_password).empty()) {
    if (std::string msg = auth::ValidatePassword(new_password); !msg.empty()) {
      return UserInvalid(msg);
    }
  }
  const std::string role(TrimSpace(role_id));
  if (role.empty()) return UserInvalid("A role is required.");
  if (auto refusal = ValidateUserMutationPermissions(username, role, *is_enabled, new_password,
                                                     caller, *target)) {
    return ErrorResponse(403, "user_permission_forbidden", *refusal);
  }
  if (!MayAssignRole(caller_role, role)) {
    return RoleRuleRefused("role_assignment_forbidden", "This account may not assign that role.");
  }
  auto updated =
      db::UpdateUser(ctx.store, id, caller, TrimSpace(username), new_password, role, *is_enabled);
  if (!updated) {
    if (auto refused = PasswordHashRefusal(updated.error(), "user_invalid")) return *refused;
    return MapError(updated.error(), kUserUpdateErrors);
  }
  ctx.DisconnectSessions(updated->revoked_session_ids, "user_updated");
  return RecordAnswer(200, "user", updated->user,
                      ContainsSessionID(updated->revoked_session_ids, caller.session_id));
}

// DELETE /api/users/{id}
http::Response DeleteUser(ApiContext& ctx, http::Request& req, const db::SessionContext& caller) {
  const std::string id(req.PathValue("id"));
  auto target = LoadUserRecord(ctx, id);
  if (!target) return MapError(target.error(), kUserDeleteErrors);
  if (!MayManageTargetUser(caller.user.role_id, target->role_id)) {
    return RoleRuleRefused("user_management_forbidden", "This account may not manage that user.");
  }
  auto revoked = db::DeleteUser(ctx.store, id, caller);
  if (!revoked) return MapError(revoked.error(), kUserDeleteErrors);
  ctx.DisconnectSessions(*revoked, "user_deleted");
  return DeletedAnswer();
}

// GET /api/roles
http::Response ListRoles(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto roles = db::ListRoles(ctx.store);
  if (!roles) return MapError(roles.error(), kRolesListErrors);
  return ItemsAnswer(*roles);
}

// The answer to a refused role creation or update: a taken name is a conflict, a blank name
// or a taken id the caller's input, the database kept locked by another process is our
// failure, and every other refusal (an unknown permission key) is shown with the store's own
// text.
http::Response RoleSaveRefused(const Error& err, bool creating) {
  if (IsError(err, db::kRoleNameExists)) {
    return ErrorResponse(409, "role_name_taken", "That role name is already in use.");
  }
  if (IsError(err, db::kRoleNameRequired)) {
    return ErrorResponse(400, "role_invalid", "A role name is required.");
  }
  if (IsError(err, db::kRoleIDExists)) {
    return ErrorResponse(400, "role_invalid", "That role id is already in use.");
  }
  if (IsError(err, db::kDatabaseBusy)) {
    return WithCause(
        creating ? ErrorResponse(500, "role_create_failed", "The role could not be created.")
                 : ErrorResponse(500, "role_update_failed", "The role could not be updated."),
        err);
  }
  return ErrorResponse(400, "role_invalid", err.message());
}

// Roles are created by owners and admins only, whatever keys another role holds.
std::optional<http::Response> MayCreateRoles(const db::SessionContext& caller) {
  if (MayManageUsers(caller.user.role_id)) return std::nullopt;
  return RoleRuleRefused("role_management_forbidden", "This account may not create roles.");
}

// POST /api/roles
http::Response CreateRole(ApiContext& ctx, http::Request& req, const db::SessionContext& caller) {
  auto body = ReadRequestObject(req);
  std::string id, name;
  db::PermissionMap permissions;
  if (!body || !JSONGet(*body, "id", &id) || !JSONGet(*body, "name", &name) ||
      !ReadPermissions(*body, &permissions)) {
    return InvalidJSON();
  }
  auto role = db::CreateRole(ctx.store, TrimSpace(id), TrimSpace(name), permissions, caller);
  if (!role) return RoleSaveRefused(role.error(), true);
  return RecordAnswer(201, "role", *role);
}

// PUT /api/roles/{id}
http::Response UpdateRole(ApiContext& ctx, http::Request& req, const db::SessionContext& caller) {
  const std::string id(req.PathValue("id"));
  if (!MayManageRole(caller.user.role_id, id)) {
    return RoleRuleRefused("role_management_forbidden", "This account may not manage that role.");
  }
  auto body = ReadRequestObject(req);
  std::string name;
  db::PermissionMap permissions;
  if (!body || !JSONGet(*body, "name", &name) || !ReadPermissions(*body, &permissions)) {
    return InvalidJSON();
  }
  name = std::string(TrimSpace(name));
  // The owner role keeps its built-in name whatever is sent.
  if (id == auth::kOwnerRoleID) name = *auth::BuiltInRoleName(auth::kOwnerRoleID);
  auto updated = db::UpdateRole(ctx.store, id, name, permissions, caller);
  if (!updated) {
    if (IsError(updated.error(), db::kRoleNotFound)) {
      return ErrorResponse(404, "role_not_found", "That role no longer exists.");
    }
    return RoleSaveRefused(updated.error(), false);
  }
  ctx.DisconnectSessions(updated->revoked_session_ids, "role_updated");
  return RecordAnswer(200, "role", updated->role);
}

// DELETE /api/roles/{id}?replacementRoleId=...
http::Response DeleteRole(ApiContext& ctx, http::Request& req, const db::SessionContext& caller) {
  const std::string id(req.PathValue("id"));
  const std::string& caller_role = caller.user.role_id;
  if (!MayManageRole(caller_role, id)) {
    return RoleRuleRefused("role_management_forbidden", "This account may not manage that role.");
  }
  const std::string replacement(TrimSpace(req.Query("replacementRoleId")));
  if (!replacement.empty() && !MayAssignRole(caller_role, replacement)) {
    return ErrorResponse(400, "role_replacement_invalid",
                         "Choose a replacement role this account is allowed to assign.");
  }
  auto revoked = db::DeleteRole(ctx.store, id, replacement, caller);
  if (!revoked) return MapError(revoked.error(), kRoleDeleteErrors);
  ctx.DisconnectSessions(*revoked, "role_deleted");
  return DeletedAnswer();
}

}  // namespace

std::vector<Route> UserRoleRoutes() {
  return {
      {"GET", "/api/users", kSession, "users.view", kBodyLimitWithSession, ListUsers},
      {"POST", "/api/users", kSession, "users.create", kBodyLimitWithSession, CreateUser},
      // Which of the keys an update needs depends on what it changes: the handler judges them.
      // A caller with none of them is refused before the account is looked up, so that it
      // learns nothing of which accounts exist.
      {"PATCH", "/api/users/{id}[/]", kSession, "users.edit|users.enable|users.disable",
       kBodyLimitWithSession, UpdateUser},
      {"DELETE", "/api/users/{id}[/]", kSession, "users.edit", kBodyLimitWithSession, DeleteUser},
      {"GET", "/api/roles", kSession, "roles.view", kBodyLimitWithSession, ListRoles},
      {"POST", "/api/roles", kSession, "roles.edit", kBodyLimitWithSession, CreateRole,
       MayCreateRoles},
      {"PUT", "/api/roles/{id}[/]", kSession, "roles.edit", kBodyLimitWithSession, UpdateRole},
      {"DELETE", "/api/roles/{id}[/]", kSession, "roles.edit", kBodyLimitWithSession, DeleteRole},
  };
}

std::vector<Guard> UserRoleGuards() {
  return {
      // The session comes before the method; under /api/roles/ the edit permission too, before
      // the path is looked at.
      {"/api/users"},
      {"/api/users/{rest...}"},
      {"/api/roles"},
      {"/api/roles/{rest...}", "roles.edit"},
  };
}

}  // namespace vesk::api
