// The account endpoints' shared rules: role rules, the per-field permission rule of an account
// update, sub-route ids, the loopback test and the bootstrap-owner status answer.
#include "api/account_rules.h"

#include <gtest/gtest.h>

#include "api/bootstrap_owner_handlers.h"
#include "auth/password.h"
#include "base/error.h"
#include "base/json.h"

namespace vesk::api {
namespace {

// Calls the account rule functions directly, with no server and no store, and checks their answers
// for hand-built callers, targets and states. Tables put the expected answer beside its input, and
// a trace or the streamed input names the row that failed. The tests share no state and can run in
// any order. The User helper builds accounts for the bootstrap-owner test, which compares the
// answer mostly as text and so fixes the order of its JSON fields as well as their values.
TEST(RoleRulesTest, OwnerAdminAndOthers) {
  struct Case {
    const char* caller;
    const char* other;  // role to assign, target's role, role to change
    // The expected results, in the order of the four calls in the loop. Only the first depends on
    // the caller alone; the other three also weigh the second role, which is why admin against
    // "owner" gives true and then three times false.
    bool manage_users, assign, target, role;
  } cases[] = {
      {"owner", "owner", true, true, true, true},
      {"owner", "viewer", true, true, true, true},
      {"admin", "owner", true, false, false, false},
      {"admin", "admin", true, true, true, true},
      {"admin", "custom", true, true, true, true},
      // Role ids compare byte for byte.
      {"admin", "Owner", true, true, true, true},
      {"Owner", "viewer", false, false, false, false},
      {"moderator", "viewer", false, false, false, false},
      {"custom", "viewer", false, false, false, false},
      {"", "", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " -> " + c.other);
    EXPECT_EQ(MayManageUsers(c.caller), c.manage_users);
    EXPECT_EQ(MayAssignRole(c.caller, c.other), c.assign);
    EXPECT_EQ(MayManageTargetUser(c.caller, c.other), c.target);
    EXPECT_EQ(MayManageRole(c.caller, c.other), c.role);
  }
}

// The target is Ann, a viewer, in every row, so a row is a change only where it departs from that
// name, role or enabled state, or carries a password that is not blank. A caller with none of the
// edit, enable and disable keys is refused even when nothing would change.
TEST(ValidateUserMutationPermissionsTest, EachFieldNeedsItsKey) {
  db::UserRecord target;
  target.username = "Ann";
  target.role_id = "viewer";
  target.is_enabled = true;
  const std::string kNone = "This account may not manage users.";
  const std::string kEdit = "This account may not edit users.";
  const std::string kEnable = "This account may not enable users.";
  const std::string kDisable = "This account may not disable users.";
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    std::string username, role_id;
    bool enabled;
    std::string password;
    // `enabled` is what the request asks for and this is what the account has now; only a
    // difference between them needs a state key. Asking for true on an enabled account passes with
    // "users.disable" alone, while asking for true on a disabled one needs "users.enable".
    bool target_enabled;
    std::string want;  // empty: allowed
  } cases[] = {
      {"no key at all", {"users.view", "users.create"}, "Ann", "viewer", true, "", true, kNone},
      {"a key held with false", {}, "Ann", "viewer", true, "", true, kNone},
      {"nothing changes", {"users.disable"}, "Ann", "viewer", true, "", true, ""},
      {"blanks around the name", {"users.disable"}, "  Ann ", " viewer ", true, "   ", true, ""},
      {"letter case of the name", {"users.disable"}, "ann", "viewer", true, "", true, kEdit},
      {"another role",
       {"users.enable", "users.disable"},
       "Ann",
       "moderator",
       true,
       "",
       true,
       kEdit},
      {"a new password", {"users.disable"}, "Ann", "viewer", true, "NewPass1234", true, kEdit},
      {"details with edit", {"users.edit"}, "Bob", "admin", true, "NewPass1234", true, ""},
      {"disable with disable", {"users.disable"}, "Ann", "viewer", false, "", true, ""},
      {"disable without disable",
       {"users.edit", "users.enable"},
       "Ann",
       "viewer",
       false,
       "",
       true,
       kDisable},
      {"disable and rename needs both", {"users.disable"}, "ANN", "viewer", false, "", true, kEdit},
      {"enable with enable", {"users.enable"}, "Ann", "viewer", true, "", false, ""},
      {"enable without enable",
       {"users.edit", "users.disable"},
       "Ann",
       "viewer",
       true,
       "",
       false,
       kEnable},
      {"edit alone keeps the state", {"users.edit"}, "Ann", "viewer", false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db::SessionContext caller;
    for (const char* key : c.keys) caller.permissions[key] = true;
    // The row with an empty key list stores the key with the value false. It must be refused like
    // a missing key, so the rule has to read the value and not just look for the entry.
    if (c.keys.empty()) caller.permissions["users.edit"] = false;
    // One target serves all rows, so its state is set again before each call; otherwise a row
    // would inherit the state of the row before it.
    target.is_enabled = c.target_enabled;
    auto refusal = ValidateUserMutationPermissions(c.username, c.role_id, c.enabled, c.password,
                                                   caller, target);
    // No refusal becomes an empty string here, which lets the table write "allowed" as an empty
    // `want`.
    EXPECT_EQ(std::string(refusal.value_or("")), c.want);
  }
}

// The results fix the order of the steps: blanks go first, then one slash. " a /" becomes "a /"
// and then "a ", keeping the inner blank, while "a//" becomes "a/", which still holds a slash and
// yields no id. An empty rest yields none either.
TEST(SubrouteIDTest, TrimsAndDropsOneTrailingSlash) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/api/users/", std::nullopt},    {"/api/users/a", "a"},
      {"/api/users/a/", "a"},           {"/api/users/a//", std::nullopt},
      {"/api/users/a/b", std::nullopt}, {"/api/users/ /", std::nullopt},
      {"/api/users/ a ", "a"},          {"/api/users/ a /", "a "},
      {"/api/users//", std::nullopt},   {"/api/usersa", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SubrouteID(c.path, "/api/users/"), c.want) << c.path;
}

TEST(IsLoopbackTest, PeerAddressForms) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1:443", true},
      {"127.0.0.2:1", true},
      {"127.255.255.255:9", true},
      {"[::1]:5", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.3.2.1]:80", true},
      {"localhost:80", true},
      {"LOCALHOST", true},
      {" 127.0.0.1 ", true},
      {"10.0.0.1:2", false},
      {"128.0.0.1:2", false},
      {"[::2]:5", false},
      {"::ffff:10.0.0.1", false},
      {"0.0.0.0:1", false},
      {"localhost.example:80", false},
      {"127.0.0.1.5:1", false},
      {"127.000.0.1:1", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.addr), c.want) << c.addr;
}

// Ids are compared whole and by case, and an empty id is not found in an empty list.
TEST(ContainsSessionIDTest, ExactMatchOnly) {
  const std::vector<std::string> ids = {"abc", "def"};
  EXPECT_TRUE(ContainsSessionID(ids, "def"));
  EXPECT_FALSE(ContainsSessionID(ids, "DEF"));
  EXPECT_FALSE(ContainsSessionID(ids, "ab"));
  EXPECT_FALSE(ContainsSessionID({}, ""));
}

// The caller passes in the error code, so one helper serves both the user and the operator
// endpoints. An error that does not come from the password itself, such as a disk failure, gives
// no answer here and is left to the caller.
TEST(PasswordHashRefusalTest, OnlyTheHashersRefusals) {
  auto too_long = PasswordHashRefusal(Error(auth::kPasswordTooLong), "user_invalid");
  ASSERT_TRUE(too_long.has_value());
  EXPECT_EQ(too_long->status, 400);
  EXPECT_EQ(too_long->body,
            "{\"code\":\"user_invalid\",\"message\":\"bcrypt: password length exceeds 72 "
            "bytes\"}\n");
  auto nul = PasswordHashRefusal(Error(auth::kPasswordHasNul), "invalid_operator_create");
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ(nul->status, 400);
  EXPECT_FALSE(PasswordHashRefusal(Error("disk I/O error"), "user_invalid").has_value());
}

// The id doubles as the username and the role id as the role name. The times and the session count
// keep their defaults, which the expected JSON shows as 1970-01-01T00:00:00Z and 0.
db::UserRecord User(const std::string& id, const std::string& role) {
  db::UserRecord u;
  u.id = id;
  u.username = id;
  u.role_id = role;
  u.role_name = role;
  u.is_enabled = true;
  return u;
}

TEST(BootstrapOwnerStatusResponseTest, FieldsMessagesAndCandidates) {
  db::SessionContext owner;
  owner.user.role_id = "owner";
  owner.permissions = {{"users.view", true}, {"users.edit", true}};
  // Copying the owner keeps the permission keys equal, so any difference between the two answers
  // comes from the role alone.
  db::SessionContext admin = owner;
  admin.user.role_id = "admin";
  db::SessionContext viewer;
  viewer.user.role_id = "viewer";
  viewer.permissions = {{"users.view", true}};
  const std::vector<db::UserRecord> users = {User("a", "owner"), User("b", "admin")};
  const std::string kUserA = R"({"id":"a","username":"a","roleId":"owner","roleName":"owner",)"
                             R"("isEnabled":true,"createdAt":"1970-01-01T00:00:00Z",)"
                             R"("updatedAt":"1970-01-01T00:00:00Z","activeSessionCount":0})";
  const std::string kUserB = R"({"id":"b","username":"b","roleId":"admin","roleName":"admin",)"
                             R"("isEnabled":true,"createdAt":"1970-01-01T00:00:00Z",)"
                             R"("updatedAt":"1970-01-01T00:00:00Z","activeSessionCount":0})";
  const std::string kBlocked =
      R"("blockedActions":["delete_owner_user","disable_owner_user","demote_owner_user",)"
      R"("delete_owner_role"])";

  // Once settled, even the owner gets mayResolve false and a loopback address opens no recovery.
  // The message and the list of blocked actions are absent from the answer rather than empty.
  db::BootstrapOwnerState settled;
  settled.required = false;
  settled.resolved = true;
  settled.bootstrap_owner_user_id = "a";
  settled.bootstrap_owner = users[0];
  settled.enabled_owner_count = 1;
  settled.candidates = {users[0]};
  EXPECT_EQ(BuildBootstrapOwnerStatusResponse(settled, owner, "127.0.0.1:1", users),
            R"({"required":false,"resolved":true,"mayResolve":false,)"
            R"("hostLocalRecoveryAllowed":false,"bootstrapOwnerUserId":"a","bootstrapOwner":)" +
                kUserA + R"(,"enabledOwnerCount":1,"candidates":[)" + kUserA + "]}");

  // A default state already means required and not resolved; only the count and the candidates are
  // filled in.
  db::BootstrapOwnerState two;
  two.enabled_owner_count = 2;
  two.candidates = {users[0], User("c", "owner")};
  std::string owner_view = BuildBootstrapOwnerStatusResponse(two, owner, "10.0.0.1:1", users);
  // Only the beginning is compared, up to the id of the second candidate.
  EXPECT_TRUE(owner_view.starts_with(
      R"({"required":true,"resolved":false,"mayResolve":true,"hostLocalRecoveryAllowed":false,)"
      R"("enabledOwnerCount":2,"message":"Select the permanent bootstrap owner before protected )"
      R"(owner changes continue.",)" +
      kBlocked + R"(,"candidates":[)" + kUserA + ",{\"id\":\"c\""))
      << owner_view;
  // The request comes from loopback, so the address cannot be what denies recovery to this admin.
  auto admin_view = ParseJSON(BuildBootstrapOwnerStatusResponse(two, admin, "[::1]:1", users));
  ASSERT_TRUE(admin_view.has_value());
  EXPECT_EQ((*admin_view)["mayResolve"], false);
  EXPECT_EQ((*admin_view)["hostLocalRecoveryAllowed"], false);  // owners exist
  EXPECT_EQ((*admin_view)["message"],
            "Bootstrap-owner selection is still required before protected owner changes may "
            "continue.");
  EXPECT_EQ((*admin_view)["candidates"].size(), 2u);

  db::BootstrapOwnerState none;  // no enabled owner at all
  struct Case {
    const db::SessionContext* caller;
    const char* remote;
    bool recovery;
  } cases[] = {
      {&admin, "127.0.0.1:9", true},  {&admin, "[::1]:9", true},
      {&admin, "10.0.0.1:9", false},  {&viewer, "127.0.0.1:9", false},
      {&owner, "127.0.0.1:9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller->user.role_id + " from " + c.remote);
    std::string out = BuildBootstrapOwnerStatusResponse(none, *c.caller, c.remote, users);
    // The caller is recognised by its address in memory, not by its role, so the table must point
    // at the `owner` object itself.
    if (c.caller == &owner) {
      // An owner whose own account is no enabled owner still sees the owner's sentence.
      EXPECT_NE(out.find("\"mayResolve\":true"), std::string::npos) << out;
      continue;
    }
    if (c.recovery) {
      // The state holds no candidates, so both accounts come from `users`: when recovery is
      // allowed, any account on that list can be offered, not just owners.
      EXPECT_EQ(out, R"({"required":true,"resolved":false,"mayResolve":false,)"
                     R"("hostLocalRecoveryAllowed":true,"enabledOwnerCount":0,"message":"No )"
                     R"(enabled owner can resolve this upgrade. Recover access from the )"
                     R"(host-local session by promoting a user to owner.",)" +
                         kBlocked + R"(,"candidates":[)" + kUserA + "," + kUserB + "]}");
    } else {
      // Without recovery the candidates are null, not an empty array. The viewer lands here even
      // from loopback, so the address alone is not enough.
      EXPECT_EQ(out, R"({"required":true,"resolved":false,"mayResolve":false,)"
                     R"("hostLocalRecoveryAllowed":false,"enabledOwnerCount":0,"message":)"
                     R"("Bootstrap-owner selection is still required before protected owner )"
                     R"(changes may continue.",)" +
                         kBlocked + R"(,"candidates":null})");
    }
  }
}

}  // namespace
}  // namespace vesk::api
