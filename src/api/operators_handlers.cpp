// Operators: the owner accounts, managed by owners only. The role never changes here (a new
// operator is an enabled owner), an update ends the account's sessions only when its name,
// password or enabled state really changes, and the store refuses to delete an enabled owner
// while the bootstrap owner is unresolved, as the user endpoints do.
#include "api/operators_handlers.h"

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
#include "db/operators.h"

namespace vesk::api {
namespace {

// The single row names no error, so it is the fallback: a failed listing is answered as a 500
// whatever its reason.
constexpr ErrorRow kListErrors[] = {
    {nullptr, 500, "operators_list_failed", "The operator accounts could not be loaded."},
};

// A taken name is the one failure the caller can put right, hence its own 409. A refusal to hash
// the password has no row here, because CreateOperator answers it before it turns to this table.
constexpr ErrorRow kCreateErrors[] = {
    {&db::kOperatorUsernameExists, 409, "operator_username_taken",
     "That operator username is already in use."},
    {nullptr, 500, "operator_create_failed", "The operator account could not be created."},
};

// UpdateOperator sends the errors of two steps through this table, the loading of the target and
// the store's update. Both not-found errors share one code and message, so a client sees the same
// 404 whichever step missed the account.
constexpr ErrorRow kUpdateErrors[] = {
    {&db::kUserNotFound, 404, "operator_not_found", "That operator account no longer exists."},
    {&db::kOperatorNotFound, 404, "operator_not_found", "That operator account no longer exists."},
    {&db::kOperatorCannotDisableSelf, 409, "operator_self_disable_blocked",
     "Disable a different operator account or stay signed in with this one."},
    {&db::kOperatorUsernameExists, 409, "operator_username_taken",
     "That operator username is already in use."},
    {&db::kEnabledOwnerRequired, 409, "operator_last_owner_required",
     "At least one enabled owner account must remain."},
    {nullptr, 500, "operator_update_failed", "The operator account could not be updated."},
};

// The 409 rows are refusals that depend on the state of the accounts, each with a code of its own
// so that a client can tell the caller what to do first.
constexpr ErrorRow kDeleteErrors[] = {
    {&db::kOperatorNotFound, 404, "operator_not_found", "That operator account no longer exists."},
    {&db::kOperatorCannotDeleteSelf, 409, "operator_self_delete_blocked",
     "Sign in with a different operator account before deleting this one."},
    {&db::kEnabledOwnerRequired, 409, "operator_last_owner_required",
     "At least one enabled owner account must remain."},
    {&db::kBootstrapOwnerResolutionRequired, 409, "bootstrap_owner_resolution_required",
     "Resolve the bootstrap owner before deleting enabled owner accounts."},
    {nullptr, 500, "operator_delete_failed", "The operator account could not be removed."},
};

// Operators are the owners' own business: after the permission, a caller of another role is
// refused.
std::optional<http::Response> RequireOwnerRole(const db::SessionContext& caller) {
  // An empty optional lets the request go on, a response ends it. The rows and the guard below
  // share this rule, so a change here alters both.
  if (caller.user.role_id == auth::kOwnerRoleID) return std::nullopt;
  return ErrorResponse(403, "operators_owner_only",
                       "Operator compatibility is limited to owner accounts.");
}

// Without a value for reauth_required the key is left out, as after a creation. An update passes a
// value either way, so a false is written as "reauthRequired":false and not dropped.
http::Response OperatorAnswer(const db::OperatorAccount& account,
                              std::optional<bool> reauth_required = std::nullopt) {
  JSONWriter w;
  w.BeginObject().Key("operator");
  db::WriteJSON(w, account);
  if (reauth_required) w.Field("reauthRequired", *reauth_required);
  w.EndObject();
  return JSONResponse(200, w.Take());
}

// GET /api/operators
http::Response ListOperators(ApiContext& ctx, http::Request&, const db::SessionContext&) {
  auto operators = db::ListOperators(ctx.store);
  if (!operators) return MapError(operators.error(), kListErrors);
  JSONWriter w;
  w.BeginObject().Key("items").BeginArray();
  // With no accounts the loop writes nothing and the answer is {"items":[]}, still an array for
  // the client to walk.
  for (const db::OperatorAccount& account : *operators) db::WriteJSON(w, account);
  w.EndArray().EndObject();
  return JSONResponse(200, w.Take());
}

// POST /api/operators
http::Response CreateOperator(ApiContext& ctx, http::Request& req,
                              const db::SessionContext& caller) {
  auto body = ReadRequestObject(req);
  std::string username, password;
  // The test of body has to stay first, since the calls after it dereference it.
  if (!body || !JSONGet(*body, "username", &username) || !JSONGet(*body, "password", &password)) {
    return InvalidJSON();
  }
  // The trimmed copy is what gets checked and stored, so " anna " becomes "anna". The password is
  // left untrimmed, because blanks in it may be meant.
  const std::string name(TrimSpace(username));
  auto invalid = [](std::string_view msg) {
    return ErrorResponse(400, "invalid_operator_create", msg);
  };
  // The validators return the complaint, and an empty string means accepted. The name goes first,
  // so when both are bad the caller hears about the name.
  if (std::string msg = auth::ValidateUsername(name); !msg.empty()) return invalid(msg);
  if (std::string msg = auth::ValidatePassword(password); !msg.empty()) return invalid(msg);
  auto account = db::CreateOperator(ctx.store, name, password, caller);
  if (!account) {
    // This has to come before MapError: kCreateErrors has no row for a password that cannot be
    // hashed, and the caller's 400 would turn into the fallback 500.
    if (auto refused = PasswordHashRefusal(account.error(), "invalid_operator_create")) {
      return *refused;
    }
    return MapError(account.error(), kCreateErrors);
  }
  return OperatorAnswer(*account);
}

// PATCH /api/operators/{id}
http::Response UpdateOperator(ApiContext& ctx, http::Request& req,
                              const db::SessionContext& caller) {
  const std::string id(req.PathValue("id"));
  // The record is loaded before the body is read, so an unknown id is answered 404 even when the
  // body is malformed. The permission check further down also needs the record, to compare the
  // wanted state with the present one.
  auto target = LoadUserRecord(ctx, id);
  if (!target) return MapError(target.error(), kUpdateErrors);
  auto body = ReadRequestObject(req);
  std::string username, new_password;
  std::optional<bool> is_enabled;
  if (!body || !JSONGet(*body, "username", &username) ||
      !JSONGet(*body, "newPassword", &new_password) || !JSONGet(*body, "isEnabled", &is_enabled)) {
    return InvalidJSON();
  }
  auto invalid = [](std::string_view msg) {
    return ErrorResponse(400, "invalid_operator_update", msg);
  };
  const std::string name(TrimSpace(username));
  // The optional tells a state that was not given from false. Reading a missing value as false
  // would disable the account on a request that never asked for it.
  if (!is_enabled) return invalid("An operator enabled state is required.");
  if (std::string msg = auth::ValidateUsername(name); !msg.empty()) return invalid(msg);
  // A password that is empty or all blanks skips the password rules, so a change of name alone
  // needs no password. Any other text is checked untrimmed, in the form in which the store
  // receives it.
  if (!TrimSpace(new_password).empty()) {
    if (std::string msg = auth::ValidatePassword(new_password); !msg.empty()) return invalid(msg);
  }
  // The role handed over is the owner constant and not something from the request, so the body has
  // no way to ask for another role. A returned text is the reason and goes out as the 403's
  // message.
  if (auto refusal = ValidateUserMutationPermissions(name, auth::kOwnerRoleID, *is_enabled,
                                                     new_password, caller, *target)) {
    return ErrorResponse(403, "operator_permission_forbidden", *refusal);
  }
  auto updated = db::UpdateOperator(ctx.store, id, name, new_password, *is_enabled, caller);
  if (!updated) {
    if (auto refused = PasswordHashRefusal(updated.error(), "invalid_operator_update")) {
      return *refused;
    }
    return MapError(updated.error(), kUpdateErrors);
  }
  // This runs after the store has accepted the change, with the session ids the store reports as
  // revoked. Disconnecting earlier would cut off users for an update that might still fail.
  ctx.DisconnectSessions(updated->revoked_session_ids, "operator_updated");
  // The caller may have changed their own account. If the caller's session is "s1" and the revoked
  // ids are "s1" and "s2", the answer says reauthRequired true; with "s2" alone it says false.
  return OperatorAnswer(updated->account,
                        ContainsSessionID(updated->revoked_session_ids, caller.session_id));
}

// DELETE /api/operators/{id}
http::Response DeleteOperator(ApiContext& ctx, http::Request& req,
                              const db::SessionContext& caller) {
  // Nothing is loaded or checked beforehand: the store gets the caller and decides on
  // self-deletion and on the last owner itself. On success the result is the list of revoked
  // session ids.
  auto revoked = db::DeleteOperator(ctx.store, req.PathValue("id"), caller);
  if (!revoked) return MapError(revoked.error(), kDeleteErrors);
  ctx.DisconnectSessions(*revoked, "operator_deleted");
  JSONWriter w;
  w.BeginObject().Field("deleted", true).EndObject();
  return JSONResponse(200, w.Take());
}

}  // namespace

// Each row carries the owner rule next to its permission, so holding a users permission is not
// enough here. Deleting asks for "users.edit", the same key as an update.
std::vector<Route> OperatorRoutes() {
  return {
      {"GET", "/api/operators", kSession, "users.view", kBodyLimitWithSession, ListOperators,
       RequireOwnerRole},
      {"POST", "/api/operators", kSession, "users.create", kBodyLimitWithSession, CreateOperator,
       RequireOwnerRole},
      {"PATCH", "/api/operators/{id}[/]", kSession, "users.edit", kBodyLimitWithSession,
       UpdateOperator, RequireOwnerRole},
      {"DELETE", "/api/operators/{id}[/]", kSession, "users.edit", kBodyLimitWithSession,
       DeleteOperator, RequireOwnerRole},
  };
}

// These matter for requests that match no row. A PUT to /api/operators/7 from a session without
// "users.edit" gets a 403, and from an owner who holds it the plain 404.
std::vector<Guard> OperatorGuards() {
  return {
      // The session comes before the method; under /api/operators/ the edit permission and the
      // owners' rule too, before the path is looked at.
      {"/api/operators"},
      {"/api/operators/{rest...}", "users.edit", RequireOwnerRole},
  };
}

}  // namespace vesk::api
