// Records of the accounts families (owner, sessions, tickets, roles, users, bootstrap owner):
// users as sessions see them, sessions, tickets, roles, users and the bootstrap-owner state;
// and their JSON forms for the API.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/permissions.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace vesk::db {

using auth::PermissionMap;

// A permission map shared with the store's kept copy of its role's map: handing one to a
// request copies a pointer, not the map. Reads as the map; a change copies it first, so no
// other holder sees it.
class SharedPermissions {
 public:
  using iterator = PermissionMap::iterator;
  using const_iterator = PermissionMap::const_iterator;
  using value_type = PermissionMap::value_type;

  SharedPermissions() = default;
  SharedPermissions(PermissionMap map)  // NOLINT: reads as the map it holds
      : map_(std::make_shared<const PermissionMap>(std::move(map))) {}
  SharedPermissions(std::initializer_list<value_type> entries)
      : SharedPermissions(PermissionMap(entries)) {}
  explicit SharedPermissions(std::shared_ptr<const PermissionMap> map) : map_(std::move(map)) {}
  SharedPermissions(const SharedPermissions& other) : map_(other.map_) {}
  SharedPermissions(SharedPermissions&& other) noexcept
      : map_(std::move(other.map_)), own_(std::exchange(other.own_, nullptr)) {}
  SharedPermissions& operator=(const SharedPermissions& other) {
    if (this != &other) {
      map_ = other.map_;
      own_ = nullptr;
    }
    return *this;
  }
  SharedPermissions& operator=(SharedPermissions&& other) noexcept {
    if (this != &other) {
      map_ = std::move(other.map_);
      own_ = std::exchange(other.own_, nullptr);
    }
    return *this;
  }

  const PermissionMap& map() const { return map_ ? *map_ : Empty(); }
  operator const PermissionMap&() const { return map(); }  // NOLINT

  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  const_iterator find(std::string_view key) const { return map().find(key); }
  bool contains(std::string_view key) const { return map().contains(key); }
  size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }

  // Changes copy the map unless this is its only holder.
  PermissionMap& Mutable();
  bool& operator[](const std::string& key) { return Mutable()[key]; }
  iterator begin() { return Mutable().begin(); }
  iterator end() { return Mutable().end(); }

  friend bool operator==(const SharedPermissions& a, const SharedPermissions& b) {
    return a.map() == b.map();
  }
  friend bool operator==(const SharedPermissions& a, const PermissionMap& b) {
    return a.map() == b;
  }

 private:
  static const PermissionMap& Empty();
  std::shared_ptr<const PermissionMap> map_;
  PermissionMap* own_ = nullptr;  // map_ when Mutable made it for this holder
};

// The user as a session sees it.
struct AuthUser {
  std::string id;
  std::string username;
  std::string role_id;
  std::string role_name;
  bool is_enabled = false;
};

// The authenticated caller of a request. Never serialised as a whole.
struct SessionContext {
  std::string session_id;
  std::string paired_client_id;
  AuthUser user;
  SharedPermissions permissions;

  bool Has(std::string_view key) const { return auth::Granted(permissions, key); }
};

// Result of login and refresh; the plain tokens exist only here.
struct AuthSession {
  std::string session_id;        // not written to JSON
  std::string paired_client_id;  // not written to JSON
  std::string access_token;
  Time access_token_expires_at{};
  std::string refresh_token;
  Time refresh_token_expires_at{};
  AuthUser user;
  SharedPermissions permissions;
};

struct PairedClient {
  std::string id;
  std::string label;
  Time first_paired_at{};
  std::optional<Time> last_used_at;
  std::optional<Time> revoked_at;
};

struct WSTicket {
  std::string ticket;
  Time expires_at{};
};

struct WSTicketContext {
  std::string session_id;
  std::string paired_client_id;
  AuthUser user;
};

struct RoleRecord {
  std::string id;
  std::string name;
  SharedPermissions permissions;
  Time created_at{};
  Time updated_at{};
  int64_t assigned_user_count = 0;
  bool is_built_in = false;
};

struct UserRecord {
  std::string id;
  std::string username;
  std::string normalized_username;  // not written to JSON
  std::string role_id;
  std::string role_name;
  bool is_enabled = false;
  Time created_at{};
  Time updated_at{};
  int64_t active_session_count = 0;
};

struct BootstrapOwnerState {
  bool required = true;
  bool resolved = false;
  std::string bootstrap_owner_user_id;
  std::optional<UserRecord> bootstrap_owner;
  int64_t enabled_owner_count = 0;
  std::vector<UserRecord> candidates;
};

// The owner setup state shown before login.
struct SetupState {
  std::string state;  // "owner_bootstrap_required" or "login_available"
  std::string message;
  bool bootstrap_required = false;
};

struct OwnerBootstrapToken {
  std::string token;  // empty when an enabled owner exists
  bool made = false;
};

// Results of operations that revoke sessions: the API closes their live connections.
struct RoleUpdateResult {
  std::vector<std::string> revoked_session_ids;
  RoleRecord role;
};
struct UserUpdateResult {
  std::vector<std::string> revoked_session_ids;
  UserRecord user;
};
struct BootstrapOwnerRecovery {
  BootstrapOwnerState state;
  std::vector<std::string> revoked_session_ids;
};

// JSON forms (field order as the API sends them).
void WriteJSON(JSONWriter& w, const PermissionMap& permissions);
void WriteJSON(JSONWriter& w, const AuthUser& user);
void WriteJSON(JSONWriter& w, const AuthSession& session);
void WriteJSON(JSONWriter& w, const WSTicket& ticket);
void WriteJSON(JSONWriter& w, const RoleRecord& role);
void WriteJSON(JSONWriter& w, const UserRecord& user);

}  // namespace vesk::db
