// Operator accounts: the owner-role users seen through the owners' own management surface. An
// owner lists, creates, renames, re-passwords, enables, disables and deletes owner accounts;
// no operation changes a role. Nobody disables or deletes their own account, one enabled owner
// always remains, deleting an enabled owner needs a resolved bootstrap owner (as for users), and
// a real change of name, password or enabled flag ends the account's sessions. bcrypt never runs
// while the store's connection is held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "db/account_types.h"

namespace vesk::db {

class Store;

struct OperatorAccount {
  std::string id;           // "id"
  std::string username;     // "username"
  std::string role_id;      // "roleId", always "owner"
  std::string role_name;    // "roleName"
  bool is_enabled = false;  // "isEnabled": only a stored 1 counts
  Time created_at{};        // "createdAt"

  bool operator==(const OperatorAccount&) const = default;
};

struct OperatorUpdateResult {
  OperatorAccount account;
  // The operator's sessions ended by a change of name, password or enabled flag.
  std::vector<std::string> revoked_session_ids;
};

// The owner accounts, by name ignoring ASCII letter case, then by id.
Result<std::vector<OperatorAccount>> ListOperators(Store& store);

// A new enabled owner with the trimmed name (kOperatorNotFound when blank,
// kOperatorUsernameExists when any user holds the name).
Result<OperatorAccount> CreateOperator(Store& store, std::string_view username,
                                       std::string_view password, const SessionContext& caller);

// Renames (trimmed), re-passwords (a blank password keeps the current one) and enables or
// disables an owner account. Checks in order: the account (kOperatorNotFound), a blank name
// (kOperatorNotFound), disabling oneself (kOperatorCannotDisableSelf), a changed name taken by
// another user (kOperatorUsernameExists), disabling the last enabled owner
// (kEnabledOwnerRequired).
Result<OperatorUpdateResult> UpdateOperator(Store& store, std::string_view operator_id,
                                            std::string_view username, std::string_view password,
                                            bool is_enabled, const SessionContext& caller);

// Deletes an owner account with its sessions, their tickets and its pairing codes; returns the
// ids of the sessions that were still unrevoked. Checks in order: the account
// (kOperatorNotFound), deleting oneself (kOperatorCannotDeleteSelf), and for an enabled owner a
// resolved bootstrap owner (kBootstrapOwnerResolutionRequired) and another enabled owner
// (kEnabledOwnerRequired).
Result<std::vector<std::string>> DeleteOperator(Store& store, std::string_view operator_id,
                                                const SessionContext& caller);

void WriteJSON(JSONWriter& w, const OperatorAccount& account);

}  // namespace vesk::db
