// What the account endpoints (users, roles, operators, the bootstrap owner) share: the role
// rules that sit on top of the permission keys, the per-field rule of an account update, the
// id of a sub-route, and whether a request comes from this machine.
//
// Role rules: only a caller whose role id is "owner" or "admin" creates or changes accounts
// and roles; an "admin" may not touch owner accounts, hand out the owner role or change the
// owner role. Role ids are compared byte for byte; no other role id is special.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "base/error.h"
#include "db/account_types.h"
#include "http/message.h"

namespace vesk::api {

// The caller may create users and roles at all.
bool MayManageUsers(std::string_view caller_role_id);
// The caller may give an account the role `role_id`.
bool MayAssignRole(std::string_view caller_role_id, std::string_view role_id);
// The caller may change or delete an account whose current role is `target_role_id`.
bool MayManageTargetUser(std::string_view caller_role_id, std::string_view target_role_id);
// The caller may change or delete the role `role_id`.
bool MayManageRole(std::string_view caller_role_id, std::string_view role_id);

// Which of "users.edit", "users.enable" and "users.disable" an account update needs, judged
// against the target's current record: a changed name (trimmed, letter case counts) or role
// (trimmed) or a non-blank new password needs "users.edit"; switching the account on needs
// "users.enable", switching it off "users.disable". nullopt when the caller may; else the
// refusal message.
std::optional<std::string_view> ValidateUserMutationPermissions(
    std::string_view username, std::string_view role_id, bool is_enabled,
    std::string_view new_password, const db::SessionContext& caller, const db::UserRecord& target);

// True when `ids` holds `session_id` exactly.
bool ContainsSessionID(const std::vector<std::string>& ids, std::string_view session_id);

// The entry of the store's user list whose id is `user_id` exactly; db::kUserNotFound when none
// is, a failure of the list unchanged.
Result<db::UserRecord> LoadUserRecord(const ApiContext& ctx, std::string_view user_id);

// The id that a sub-route path names under `prefix` ("/api/users/"): the rest of the path,
// trimmed of white space, without one trailing "/". nullopt when that is empty or still holds
// a "/" (the caller answers the plain 404).
std::optional<std::string> SubrouteID(std::string_view path, std::string_view prefix);

// True when the peer address ("host:port", or a bare host) is this machine: "localhost" in
// any letter case, an address in 127.0.0.0/8 (also IPv4-mapped in IPv6) or ::1. Text that
// does not parse is not. Always the connection's peer, never a header.
bool IsLoopback(std::string_view remote_addr);

// The 400 answer with `code` and the hasher's own text when the store refused a password that
// bcrypt cannot take whole (over 72 bytes, or holding a NUL byte); nullopt for any other
// failure.
std::optional<http::Response> PasswordHashRefusal(const Error& err, std::string_view code);

}  // namespace vesk::api
