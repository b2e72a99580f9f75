// The bootstrap owner: the one owner account treated as the permanent owner. With exactly one
// enabled owner the store settles it by itself; with several, an owner chooses; with none,
// access is recovered from this machine by promoting a user to owner. The state is read
// afresh on every request; the store's resolve and recover look again inside their own
// transaction, so a choice made meanwhile by another request is never overwritten.
#include "api/bootstrap_owner_handlers.h"

#include <string>

#include "api/account_rules.h"
#include "api/body.h"
#include "api/error_map.h"
#include "api/response.h"
#include "auth/permissions.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "db/bootstrap_owner.h"
#include "db/errors.h"
#include "db/users.h"

namespace vesk::api {
namespace {

constexpr std::string_view kBlockedActions[] = {"delete_owner_user", "disable_owner_user",
                                                "demote_owner_user", "delete_owner_role"};

constexpr ErrorRow kStatusErrors[] = {
    {nullptr, 500, "bootstrap_owner_status_unavailable",
     "Bootstrap-owner status could not be loaded."},
};

constexpr ErrorRow kResolveErrors[] = {
    {&db::kBootstrapOwnerTargetInvalid, 400, "bootstrap_owner_target_invalid",
     "Choose an enabled owner account."},
    {nullptr, 500, "bootstrap_owner_resolve_failed", "The bootstrap owner could not be resolved."},
};

constexpr ErrorRow kRecoverErrors[] = {
    {&db::kUserNotFound, 400, "bootstrap_owner_target_invalid",
     "Choose an existing user account for recovery."},
    {nullptr, 500, "bootstrap_owner_recover_failed", "The bootstrap owner could not be recovered."},
};

// 200 with the status of `state` for this caller, after reading the user list.
http::Response StatusAnswer(ApiContext& ctx, http::Request& req,
                            const db::BootstrapOwnerState& state,
                            const db::SessionContext& caller) {
  auto users = db::ListUsers(ctx.store);
  if (!users) return MapError(users.error(), kStatusErrors);
  return JSONResponse(200,
                      BuildBootstrapOwnerStatusResponse(state, caller, req.RemoteAddr(), *users));
}

// The trimmed "userId" of a resolve or recover body; nullopt when the body does not decode.
std::optional<std::string> ReadTargetUserID(http::Request& req) {
  auto body = ReadRequestObject(req);
  std::string user_id;
  if (!body || !JSONGet(*body, "userId", &user_id)) return std::nullopt;
  return std::string(TrimSpace(user_id));
}

// GET /api/auth/bootstrap-owner/status
http::Response HandleBootstrapOwnerStatus(ApiContext& ctx, http::Request& req,
                                          const db::SessionContext& session) {
  auto state = db::BootstrapOwnerStatus(ctx.store);
  if (!state) return MapError(state.error(), kStatusErrors);
  return StatusAnswer(ctx, req, *state, session);
}

// POST /api/auth/bootstrap-owner/resolve
http::Response HandleBootstrapOwnerResolve(ApiContext& ctx, http::Request& req,
                                           const db::SessionContext& session) {
  auto state = db::BootstrapOwnerStatus(ctx.store);
  if (!state) return MapError(state.error(), kStatusErrors);
  // Nothing to choose: the body is not even read.
  if (!state->required) return StatusAnswer(ctx, req, *state, session);
  if (session.user.role_id != auth::kOwnerRoleID) {
    return ErrorResponse(403, "bootstrap_owner_forbidden",
                         "Bootstrap-owner resolution is not allowed for this account.");
  }
  auto user_id = ReadTargetUserID(req);
  if (!user_id) return InvalidJSON();
  auto resolved = db::ResolveBootstrapOwner(ctx.store, *user_id, session);
  if (!resolved) return MapError(resolved.error(), kResolveErrors);
  return StatusAnswer(ctx, req, *resolved, session);
}

// POST /api/auth/bootstrap-owner/recover
http::Response HandleBootstrapOwnerRecover(ApiContext& ctx, http::Request& req,
                                           const db::SessionContext& session) {
  auto state = db::BootstrapOwnerStatus(ctx.store);
  if (!state) return MapError(state.error(), kStatusErrors);
  if (!state->required) return StatusAnswer(ctx, req, *state, session);
  // Only with no enabled owner left, and only from this machine: whoever holds "users.edit"
  // there may promote any user, the caller's role does not matter.
  if (state->enabled_owner_count != 0 || !IsLoopback(req.RemoteAddr())) {
    return ErrorResponse(403, "bootstrap_owner_recovery_forbidden",
                         "Host-local bootstrap-owner recovery is not allowed.");
  }
  auto user_id = ReadTargetUserID(req);
  if (!user_id) return InvalidJSON();
  auto recovered = db::RecoverBootstrapOwner(ctx.store, *user_id, session);
  if (!recovered) return MapError(recovered.error(), kRecoverErrors);
  ctx.DisconnectSessions(recovered->revoked_session_ids, "bootstrap_owner_recovered");
  return StatusAnswer(ctx, req, recovered->state, session);
}

}  // namespace

std::string BuildBootstrapOwnerStatusResponse(const db::BootstrapOwnerState& state,
                                              const db::SessionContext& caller,
                                              std::string_view remote_addr,
                                              const std::vector<db::UserRecord>& users) {
  const bool may_edit = caller.Has("users.edit");
  const bool may_resolve = state.required && caller.user.role_id == auth::kOwnerRoleID && may_edit;
  const bool host_local_recovery =
      state.required && state.enabled_owner_count == 0 && IsLoopback(remote_addr) && may_edit;
  const std::vector<db::UserRecord>* candidates = &state.candidates;
  std::string_view message;
  const bool blocked = state.required && !state.resolved;
  if (blocked) {
    if (may_resolve) {
      message = "Select the permanent bootstrap owner before protected owner changes continue.";
    } else if (host_local_recovery) {
      message =
          "No enabled owner can resolve this upgrade. Recover access from the host-local session "
          "by promoting a user to owner.";
      candidates = &users;
    } else {
      message =
          "Bootstrap-owner selection is still required before protected owner changes may "
          "continue.";
    }
  }

  JSONWriter w;
  w.BeginObject()
      .Field("required", state.required)
      .Field("resolved", state.resolved)
      .Field("mayResolve", may_resolve)
      .Field("hostLocalRecoveryAllowed", host_local_recovery);
  if (!state.bootstrap_owner_user_id.empty()) {
    w.Field("bootstrapOwnerUserId", state.bootstrap_owner_user_id);
  }
  if (state.bootstrap_owner) {
    w.Key("bootstrapOwner");
    db::WriteJSON(w, *state.bootstrap_owner);
  }
  w.Field("enabledOwnerCount", state.enabled_owner_count);
  if (!message.empty()) w.Field("message", message);
  if (blocked) {
    w.Key("blockedActions").BeginArray();
    for (std::string_view action : kBlockedActions) w.String(action);
    w.EndArray();
  }
  w.Key("candidates");
  if (candidates->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const db::UserRecord& user : *candidates) db::WriteJSON(w, user);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::vector<Route> BootstrapOwnerRoutes() {
  return {
      {"GET", "/api/auth/bootstrap-owner/status", kSession, "users.view", kBodyLimitWithSession,
       HandleBootstrapOwnerStatus},
      {"POST", "/api/auth/bootstrap-owner/resolve", kSession, "users.edit", kBodyLimitWithSession,
       HandleBootstrapOwnerResolve},
      {"POST", "/api/auth/bootstrap-owner/recover", kSession, "users.edit", kBodyLimitWithSession,
       HandleBootstrapOwnerRecover},
  };
}

std::vector<Guard> BootstrapOwnerGuards() {
  return {
      // The status refuses another method only after the session and its permission.
      {"/api/auth/bootstrap-owner/status", "users.view"},
  };
}

}  // namespace vesk::api
