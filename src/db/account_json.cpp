/*
 * Gives the account records their JSON form and holds the copy-on-write half of SharedPermissions.
 * The writers append to the caller's JSONWriter, and records with nested values call the overloads
 * for the inner ones, so field order is the order of the calls.
 */
#include "db/account_types.h"

namespace vesk::db {

// Copies unless this holder made the map itself and nobody else holds it. After b = a, a change to
// a sees a use count of 2 and copies, so b keeps the old entries.
PermissionMap& SharedPermissions::Mutable() {
  if (own_ == nullptr || map_.use_count() > 1) {
    auto copy = std::make_shared<PermissionMap>(map());
    // Taken before the move empties copy; map_ points to const, so own_ is the writable way in.
    own_ = copy.get();
    map_ = std::move(copy);
  }
  return *own_;
}

const PermissionMap& SharedPermissions::Empty() {
  // Static because map() hands out a reference to it when no map is held.
  static const PermissionMap empty;
  return empty;
}

void WriteJSON(JSONWriter& w, const PermissionMap& permissions) {
  w.BeginObject();
  for (const auto& [key, granted] : permissions) w.Field(key, granted);
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const AuthUser& user) {
  w.BeginObject()
      .Field("id", user.id)
      .Field("username", user.username)
      .Field("roleId", user.role_id)
      .Field("roleName", user.role_name)
      .Field("isEnabled", user.is_enabled)
      .EndObject();
}

void WriteJSON(JSONWriter& w, const AuthSession& session) {
  w.BeginObject()
      .Field("accessToken", session.access_token)
      .Field("accessTokenExpiresAt", ToTS(session.access_token_expires_at))
      .Field("refreshToken", session.refresh_token)
      .Field("refreshTokenExpiresAt", ToTS(session.refresh_token_expires_at));
  w.Key("user");
  WriteJSON(w, session.user);
  w.Key("permissions");
  // Converts to the held PermissionMap by reference, so nothing is copied.
  WriteJSON(w, session.permissions);
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const WSTicket& ticket) {
  w.BeginObject()
      .Field("ticket", ticket.ticket)
      .Field("expiresAt", ToTS(ticket.expires_at))
      .EndObject();
}

void WriteJSON(JSONWriter& w, const RoleRecord& role) {
  w.BeginObject().Field("id", role.id).Field("name", role.name);
  w.Key("permissions");
  WriteJSON(w, role.permissions);
  w.Field("createdAt", ToTS(role.created_at))
      .Field("updatedAt", ToTS(role.updated_at))
      .Field("assignedUserCount", role.assigned_user_count)
      .Field("isBuiltIn", role.is_built_in)
      .EndObject();
}

void WriteJSON(JSONWriter& w, const UserRecord& user) {
  w.BeginObject()
      .Field("id", user.id)
      .Field("username", user.username)
      .Field("roleId", user.role_id)
      .Field("roleName", user.role_name)
      .Field("isEnabled", user.is_enabled)
      .Field("createdAt", ToTS(user.created_at))
      .Field("updatedAt", ToTS(user.updated_at))
      .Field("activeSessionCount", user.active_session_count)
      .EndObject();
}

}  // namespace vesk::db
