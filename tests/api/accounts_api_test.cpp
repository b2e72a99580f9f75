// Users, roles, operators and the bootstrap owner through the route table: the role rules on top
// of the permission keys, the store's refusals as answers, and the live connections of revoked
// sessions closed before the answer.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.h"
#include "auth/permissions.h"
#include "db/owner.h"
#include "db/roles.h"
#include "db/sessions.h"
#include "db/users.h"

namespace vesk::testing {
namespace {

// Sends requests through the API fixture and checks the answer, the store and what the live
// connections of a session receive. A test starts the server, takes access tokens by account name,
// makes its calls and reads the JSON back. To watch a session end, it registers a listener for
// that session before the request and drains the record afterwards. The revocation message and the
// closing land in one list, so their order is checked too. Tokens taken before an account or its
// role changes may be dead afterwards, so the tests keep logging in again.
class AccountsApiTest : public ApiFixture {
 protected:
  // The id of the account named `username`.
  std::string UserID(const std::string& username) {
    auto users = db::ListUsers(*store_);
    EXPECT_TRUE(users.has_value());
    for (const auto& u : users.value_or(std::vector<db::UserRecord>{})) {
      // The name is compared exactly, including letter case, unlike the login, which accepts "ann"
      // for "Ann".
      if (u.username == username) return u.id;
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the test goes on with an empty id.
    ADD_FAILURE() << "no user " << username;
    return "";
  }

  // Works only while the token is still good, so it has to be called before the request that ends
  // the session. A dead token records a failure and gives an empty id.
  std::string SessionID(const std::string& access_token) {
    auto ctx = db::AuthenticateAccessToken(*store_, access_token);
    EXPECT_TRUE(ctx.has_value());
    return ctx ? ctx->session_id : "";
  }

  // Stands in for a live connection of `session_id`: records what the broker hands it.
  void Listen(const std::string& session_id) {
    // The first callback takes messages, the second the closing of the connection. Both write to
    // the same list, and the returned function is kept so that TearDown can remove the
    // registration.
    unregister_.push_back(broker_->Register(
        "client", session_id,
        [this](const broker::Message& m) -> Status {
          // Every publisher names its message's own type.
          EXPECT_EQ(m.type(), broker::MessageType(m.json())) << m.json();
          std::lock_guard lock(mu_);
          received_.push_back(m.json());
          return {};
        },
        [this]() -> Status {
          std::lock_guard lock(mu_);
          // The closing is stored as a plain word among the messages, so a test can require that
          // the revocation notice came before it.
          received_.push_back("closed");
          return {};
        }));
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    // Hands over the record and leaves it empty, so each call shows only what arrived since the
    // one before. The result is built while the lock is still held.
    return std::exchange(received_, {});
  }

  void TearDown() override {
    // The callbacks hold `this` and write to members of this class, which are destroyed before
    // those of the base. They are therefore unregistered first, while everything they use still
    // exists.
    for (auto& u : unregister_) u();
    ApiFixture::TearDown();
  }

  std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  // Needs no lock: Listen and TearDown use it, and the broker's callbacks do not touch it.
  std::vector<broker::UnregisterFunc> unregister_;
};

// Compared with the whole body, line end included. It is plain text, not JSON, which tells an
// unserved path or method apart from a missing account, whose 404 carries a code.
constexpr char kPlain404[] = "404 page not found\n";

// Builds the exact text of the message, with "reason" before "type", because the record is
// compared as strings and not as parsed JSON.
std::string Revoked(const std::string& reason) {
  return R"({"reason":")" + reason + R"(","type":"auth.session_revoked"})";
}

// One request by an account and the answer it must get. Every case here is refused, so the
// order of the table does not matter. "{viewer}" in a path or body is the viewer's user id.
TEST_F(AccountsApiTest, RefusalsByRoleAndAction) {
  Start(true);
  // The admin role may edit roles here, so that the role rules, not the key, refuse it; a
  // custom role holds every account key but is neither owner nor admin.
  db::PermissionMap admin_keys = auth::BuiltInRoles()["admin"];
  admin_keys["roles.edit"] = true;
  // Both role changes come before the tokens are taken below, since updating a role ends the
  // sessions of the accounts that hold it.
  ASSERT_TRUE(db::UpdateRole(*store_, "admin", "Admin", admin_keys, owner_).has_value());
  ASSERT_TRUE(db::CreateRole(*store_, "keeper", "Keeper",
                             {{"users.view", true},
                              {"users.create", true},
                              {"users.edit", true},
                              {"roles.view", true},
                              {"roles.edit", true}},
                             owner_)
                  .has_value());
  ASSERT_TRUE(db::CreateUser(*store_, "keeper", kTestPassword, "keeper", owner_).has_value());
  const std::string viewer = UserID("viewer");
  auto fill = [&](std::string s) {
    // Replaces every occurrence, and 8 is the length of the placeholder. The loop ends because the
    // id put in does not itself contain the placeholder.
    for (size_t pos; (pos = s.find("{viewer}")) != std::string::npos;) s.replace(pos, 8, viewer);
    return s;
  };
  // Three characters plus 70 make 73 bytes, one more than bcrypt accepts. The "Aa1" supplies an
  // upper-case letter, a lower-case letter and a digit, so the password gets past the rules on its
  // make-up and is refused by the hasher.
  const std::string too_long = "Aa1" + std::string(70, 'x');  // 73 bytes

  // Each row states who asks, what is sent and the refusal expected. Where a request breaks
  // several rules at once, the expected code also fixes which check comes first: the viewer's PUT
  // to "/api/roles/a/b" is refused for the key although no such route is served.
  struct Case {
    const char* caller;  // "" for no session
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* code;  // nullptr: the plain 404
    // Left out, the message is not compared and the row settles only the status and the code. Rows
    // sharing a code need not repeat its text.
    const char* message = nullptr;
  } cases[] = {
      // An admin and the owner's account, the owner role and the role "owner".
      {"admin", "PATCH", "/api/users/owner", R"({"username":"owner","roleId":"owner",
       "isEnabled":true})",
       403, "user_management_forbidden", "This account may not manage that user."},
      {"admin", "DELETE", "/api/users/owner", "", 403, "user_management_forbidden"},
      {"admin", "POST", "/api/users",
       R"({"username":"newowner","password":"Passw0rdTest","roleId":"owner"})", 403,
       "role_assignment_forbidden", "This account may not assign that role."},
      {"admin", "PATCH", "/api/users/{viewer}",
       R"({"username":"viewer","roleId":"owner","isEnabled":true})", 403,
       "role_assignment_forbidden"},
      {"admin", "PUT", "/api/roles/owner", R"({"name":"Owner","permissions":{}})", 403,
       "role_management_forbidden", "This account may not manage that role."},
      {"admin", "DELETE", "/api/roles/owner", "", 403, "role_management_forbidden"},
      {"admin", "DELETE", "/api/roles/moderator?replacementRoleId=%20owner%20", "", 400,
       "role_replacement_invalid", "Choose a replacement role this account is allowed to assign."},
      // A custom role with every key is held back by the role rules.
      {"keeper", "POST", "/api/users",
       R"({"username":"made","password":"Passw0rdTest","roleId":"viewer"})", 403,
       "user_management_forbidden", "This account may not create users."},
      {"keeper", "PATCH", "/api/users/{viewer}",
       R"({"username":"viewer","roleId":"viewer","isEnabled":false})", 403,
       "user_management_forbidden", "This account may not manage that user."},
      {"keeper", "POST", "/api/roles", R"({"name":"Made","permissions":{}})", 403,
       "role_management_forbidden", "This account may not create roles."},
      {"keeper", "DELETE", "/api/roles/viewer", "", 403, "role_management_forbidden"},
      // The keys before the rules; under "/api/roles/" "roles.edit" before the path.
      {"viewer", "PUT", "/api/roles/a/b", "", 403, "permission_denied"},
      {"viewer", "GET", "/api/roles/viewer", "", 403, "permission_denied"},
      {"moderator", "DELETE", "/api/users/{viewer}", "", 403, "permission_denied"},
      // A PATCH by a caller holding none of its keys is refused before the account is looked
      // up: an existing account (the owner's id is its username) and a missing one alike, as a
      // DELETE is.
      {"viewer", "PATCH", "/api/users/{viewer}",
       R"({"username":"viewer","roleId":"viewer","isEnabled":true})", 403, "permission_denied"},
      {"nothing", "PATCH", "/api/users/owner",
       R"({"username":"owner","roleId":"owner","isEnabled":true})", 403, "permission_denied"},
      {"nothing", "PATCH", "/api/users/nobody",
       R"({"username":"nobody","roleId":"viewer","isEnabled":true})", 403, "permission_denied"},
      {"nothing", "DELETE", "/api/users/owner", "", 403, "permission_denied"},
      {"nothing", "DELETE", "/api/users/nobody", "", 403, "permission_denied"},
      // Without a session every method gets 401; with one an unserved method the plain 404.
      {"", "DELETE", "/api/users", "", 401, "session_invalid"},
      {"", "GET", "/api/users/{viewer}", "", 401, "session_invalid"},
      {"", "POST", "/api/auth/bootstrap-owner/status", "", 401, "session_invalid"},
      {"", "GET", "/api/auth/bootstrap-owner/resolve", "", 404, nullptr},
      {"", "GET", "/api/auth/bootstrap-owner/recover", "", 404, nullptr},
      {"nothing", "POST", "/api/auth/bootstrap-owner/status", "", 403, "permission_denied"},
      {"owner", "POST", "/api/auth/bootstrap-owner/status", "", 404, nullptr},
      {"owner", "DELETE", "/api/users", "", 404, nullptr},
      {"owner", "GET", "/api/users/{viewer}", "", 404, nullptr},
      {"owner", "PATCH", "/api/users/", "{}", 404, nullptr},
      {"owner", "PATCH", "/api/users/a/b", "{}", 404, nullptr},
      {"owner", "GET", "/api/roles/viewer", "", 404, nullptr},
      {"owner", "PUT", "/api/operators", "", 404, nullptr},
      {"", "PUT", "/api/operators/x", "", 401, "session_invalid"},
      {"", "POST", "/api/roles/a/b", "", 401, "session_invalid"},
      // Another method or path is refused for the keys its part of the tree needs: none under
      // "/api/users/", "roles.edit" under "/api/roles/", "users.edit" and the owner role under
      // "/api/operators/"; on the exact paths the session alone.
      {"viewer", "GET", "/api/users/a/b", "", 404, nullptr},
      {"viewer", "PUT", "/api/roles", "", 404, nullptr},
      {"admin", "PUT", "/api/operators", "", 404, nullptr},
      {"admin", "GET", "/api/operators/a/b", "", 403, "operators_owner_only"},
      {"viewer", "GET", "/api/operators/x", "", 403, "permission_denied"},
      // Bodies.
      {"owner", "PATCH", "/api/users/{viewer}", "not json", 400, "invalid_json",
       "The request body could not be parsed."},
      {"owner", "PATCH", "/api/users/{viewer}", R"({"username":"viewer","roleId":"viewer"})", 400,
       "user_invalid", "An enabled state is required."},
      {"owner", "PATCH", "/api/users/{viewer}/",
       R"({"username":"viewer","roleId":"viewer","isEnabled":null})", 400, "user_invalid",
       "An enabled state is required."},
      {"owner", "PATCH", "/api/users/{viewer}",
       R"({"username":"viewer","roleId":"viewer","isEnabled":true,"newPassword":"abcdefgh12"})",
       400, "user_invalid", "password must include at least one upper-case letter"},
      {"owner", "PATCH", "/api/users/{viewer}",
       R"({"username":"viewer","roleId":"viewer","isEnabled":true,"newPassword":"Abcdefgh1"})", 400,
       "user_invalid", "password must be at least 10 characters"},
      {"owner", "PATCH", "/api/users/{viewer}",
       R"({"username":"viewer","roleId":" ","isEnabled":true})", 400, "user_invalid",
       "A role is required."},
      {"owner", "POST", "/api/users", R"({"username":"a b","password":"Passw0rdTest",
       "roleId":"viewer"})",
       400, "user_invalid",
       "username may contain only letters, numbers, underscore, dash, and dot"},
      {"owner", "POST", "/api/users", R"({"username":"x","password":"Passw0rdTest","roleId":1})",
       400, "invalid_json"},
      // The hasher's refusals are the caller's mistake.
      {"owner", "POST", "/api/users",
       R"({"username":"long","roleId":"viewer","password":")" + too_long + "\"}", 400,
       "user_invalid", "bcrypt: password length exceeds 72 bytes"},
      {"owner", "PATCH", "/api/users/{viewer}",
       R"({"username":"viewer","roleId":"viewer","isEnabled":true,"newPassword":"Passw0rd\u0000x"})",
       400, "user_invalid", "bcrypt: password contains a NUL byte"},
      {"owner", "POST", "/api/operators", R"({"username":"long","password":")" + too_long + "\"}",
       400, "invalid_operator_create", "bcrypt: password length exceeds 72 bytes"},
      {"owner", "PATCH", "/api/operators/owner",
       R"({"username":"owner","isEnabled":true,"newPassword":")" + too_long + "\"}", 400,
       "invalid_operator_update", "bcrypt: password length exceeds 72 bytes"},
      // The store's refusals.
      {"owner", "PATCH", "/api/users/nobody",
       R"({"username":"x","roleId":"viewer","isEnabled":true})", 404, "user_not_found",
       "That user account no longer exists."},
      {"owner", "POST", "/api/users",
       R"({"username":"VIEWER","password":"Passw0rdTest","roleId":"viewer"})", 409,
       "username_taken", "That username is already in use."},
      {"owner", "POST", "/api/users",
       R"({"username":"made","password":"Passw0rdTest","roleId":"nosuch"})", 400, "role_not_found",
       "That role no longer exists."},
      {"owner", "PATCH", "/api/users/owner",
       R"({"username":"owner","roleId":"owner","isEnabled":false})", 409,
       "user_self_disable_blocked", "Disable a different account or stay signed in with this one."},
      {"owner", "PATCH", "/api/users/owner",
       R"({"username":"owner","roleId":"admin","isEnabled":true})", 409, "owner_required",
       "At least one enabled owner account must remain."},
      {"owner", "DELETE", "/api/users/owner/", "", 409, "user_self_delete_blocked",
       "Sign in with a different account before deleting this one."},
      {"owner", "PUT", "/api/roles/nosuch", R"({"name":"X","permissions":{}})", 404,
       "role_not_found", "That role no longer exists."},
      {"owner", "POST", "/api/roles", R"({"name":" viewer ","permissions":{}})", 409,
       "role_name_taken", "That role name is already in use."},
      {"owner", "POST", "/api/roles", R"({"name":"Made","permissions":{"made.up":true}})", 400,
       "role_invalid", "unknown permission key: made.up"},
      {"owner", "DELETE", "/api/roles/owner", "", 409, "role_delete_forbidden",
       "The Owner role cannot be deleted."},
      {"owner", "DELETE", "/api/roles/viewer", "", 409, "role_replacement_required",
       "Choose a replacement role before deleting a role that still has assigned users."},
      {"owner", "DELETE", "/api/roles/viewer?replacementRoleId=viewer", "", 400,
       "role_replacement_invalid", "Choose a replacement role other than the role being deleted."},
      // Operators.
      {"admin", "GET", "/api/operators", "", 403, "operators_owner_only",
       "Operator compatibility is limited to owner accounts."},
      {"moderator", "DELETE", "/api/operators/a/b", "", 403, "permission_denied"},
      {"owner", "PATCH", "/api/operators/{viewer}", R"({"username":"viewer","isEnabled":true})",
       404, "operator_not_found", "That operator account no longer exists."},
      {"owner", "PATCH", "/api/operators/nobody", R"({"username":"x","isEnabled":true})", 404,
       "operator_not_found"},
      {"owner", "DELETE", "/api/operators/{viewer}", "", 404, "operator_not_found"},
      {"owner", "PATCH", "/api/operators/owner", R"({"username":"owner"})", 400,
       "invalid_operator_update", "An operator enabled state is required."},
      {"owner", "PATCH", "/api/operators/owner", R"({"username":"owner","isEnabled":false})", 409,
       "operator_self_disable_blocked",
       "Disable a different operator account or stay signed in with this one."},
      {"owner", "DELETE", "/api/operators/owner", "", 409, "operator_self_delete_blocked",
       "Sign in with a different operator account before deleting this one."},
      {"owner", "POST", "/api/operators", R"({"username":"Admin","password":"Passw0rdTest"})", 409,
       "operator_username_taken", "That operator username is already in use."},
      {"owner", "POST", "/api/operators", R"({"username":"op","password":"short"})", 400,
       "invalid_operator_create", "password must be at least 10 characters"},
  };
  // One login per account, made before the loop and used for all its rows. This works only as long
  // as every row is refused, because an accepted change could end a session that later rows depend
  // on.
  std::map<std::string, std::string> tokens;
  for (const char* who : {"owner", "admin", "moderator", "viewer", "nothing", "keeper"}) {
    tokens[who] = AccessToken(who);
  }
  for (const auto& c : cases) {
    // Filled in before the trace is set, so a failure names the path that was really requested.
    const std::string target = fill(c.target);
    SCOPED_TRACE(std::string(c.caller) + " " + c.method + " " + target);
    // An empty caller name sends an empty token, which stands for a request without a session.
    auto resp = Call(c.method, target, fill(c.body), *c.caller ? tokens[c.caller] : "");
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (!c.code) {
      EXPECT_EQ(resp.body, kPlain404);
      // The plain answer is not JSON, so the row must leave before the body is parsed.
      continue;
    }
    auto json = Parse(resp);
    EXPECT_EQ(json["code"], c.code) << resp.body;
    if (c.message) {
      EXPECT_EQ(json["message"], c.message);
    }
  }
  // Nothing of it changed an account: every session is still good.
  for (const auto& [who, token] : tokens) {
    // An accepted save through the user routes, even one that changes nothing, or an accepted role
    // update would have ended sessions, as the tests below show. A token that still works is
    // therefore a sign that the refusals had no effect.
    EXPECT_TRUE(db::AuthenticateAccessToken(*store_, token).has_value()) << who;
  }
}

// An "admin" whose role may switch accounts off but not edit them.
TEST_F(AccountsApiTest, EnabledStateNeedsItsOwnKey) {
  Start(true);
  db::PermissionMap keys = {{"users.view", true}, {"users.disable", true}};
  // Done before the admin logs in, because a role update ends the sessions of its holders.
  ASSERT_TRUE(db::UpdateRole(*store_, "admin", "Admin", keys, owner_).has_value());
  const std::string admin = AccessToken("admin");
  const std::string target = "/api/users/" + UserID("viewer");

  // Two changes in one request: switching off, which the role allows, and "viewer" to "Viewer",
  // which it does not. A difference in letter case alone counts as a new name, and the missing
  // edit key refuses the whole request.
  auto renamed = Call("PATCH", target, R"({"username":"Viewer","roleId":"viewer",
                      "isEnabled":false})",
                      admin);
  EXPECT_EQ(renamed.status, 403) << renamed.body;
  EXPECT_EQ(Parse(renamed)["code"], "user_permission_forbidden");
  EXPECT_EQ(Parse(renamed)["message"], "This account may not edit users.");

  // Blanks around the name and the role, and a blank password, change no detail.
  auto off = Call("PATCH", target, R"({"username":" viewer ","roleId":"viewer ",
                  "isEnabled":false,"newPassword":"   "})",
                  admin);
  ASSERT_EQ(off.status, 200) << off.body;
  // Also shows that the refused request before it did not stand in the way: this one, with the
  // same state but no change of detail, goes through.
  EXPECT_EQ(Parse(off)["user"]["isEnabled"], false);
  // A new login is asked for only when the caller's own account was changed; here the admin
  // changed another one.
  EXPECT_EQ(Parse(off)["reauthRequired"], false);

  // The account is off by now, so asking for true is a change and needs "users.enable". The same
  // body sent before the previous step would have changed nothing.
  auto on =
      Call("PATCH", target, R"({"username":"viewer","roleId":"viewer","isEnabled":true})", admin);
  EXPECT_EQ(on.status, 403) << on.body;
  EXPECT_EQ(Parse(on)["message"], "This account may not enable users.");
  // The blank password was kept.
  EXPECT_TRUE(db::LoginOwner(*store_, "owner", kTestPassword).has_value());
}

TEST_F(AccountsApiTest, CreatesAndChangesAccountsAndRoles) {
  Start(true);
  const std::string owner = AccessToken("owner");

  // The blanks around both values are there to be trimmed: the account is stored as "Ann" and the
  // role is found as "viewer".
  auto created =
      Call("POST", "/api/users",
           R"({"username":" Ann ","password":"Passw0rdTest","roleId":" viewer "})", owner);
  ASSERT_EQ(created.status, 201) << created.body;
  auto user = Parse(created)["user"];
  EXPECT_EQ(user["username"], "Ann");
  EXPECT_EQ(user["roleId"], "viewer");
  EXPECT_EQ(user["roleName"], "Viewer");
  EXPECT_EQ(user["isEnabled"], true);
  const std::string ann_id = user["id"];
  // The stored spelling stays "Ann", but the login finds the account without regard to letter
  // case.
  EXPECT_TRUE(db::LoginOwner(*store_, "ann", kTestPassword).has_value());

  auto listed = Parse(Call("GET", "/api/users", "", owner));
  std::vector<std::string> names;
  for (const auto& u : listed["items"]) names.push_back(u["username"]);
  // The list is sorted without regard to letter case. By bytes "Ann" would come first, since a
  // capital A sorts before a small one; here it follows "admin".
  EXPECT_EQ(names,
            (std::vector<std::string>{"admin", "Ann", "moderator", "nothing", "owner", "viewer"}));

  // A role: a key outside the catalogue set to false is ignored.
  auto role =
      Call("POST", "/api/roles",
           R"({"name":" Helpers ","permissions":{"chat.view":true,"made.up":false}})", owner);
  // The same unknown key set to true is refused with 400 in the refusals test, so only the value
  // false lets it pass.
  ASSERT_EQ(role.status, 201) << role.body;
  const std::string role_id = Parse(role)["role"]["id"];
  EXPECT_EQ(Parse(role)["role"]["name"], "Helpers");

  // Moving Ann to it ends Ann's sessions, not the caller's.
  const std::string ann = AccessToken("Ann");
  // The listener is tied to this one session and has to be in place before the request. The next
  // steps each need a new login and a new listener, because the session watched here is gone
  // afterwards.
  Listen(SessionID(ann));
  auto moved = Call("PATCH", "/api/users/" + ann_id + "/",
                    R"({"username":"Ann","roleId":")" + role_id + R"(","isEnabled":true})", owner);
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Position 0 means the body begins with this text, so the order of the two fields is checked and
  // not just their presence. The value is false because the owner changed someone else's account.
  EXPECT_EQ(moved.body.find(R"({"reauthRequired":false,"user":{)"), 0u) << moved.body;
  EXPECT_EQ(Parse(moved)["user"]["roleName"], "Helpers");
  // Read straight after the call without waiting, which holds only because the session's
  // connection is closed before the answer is sent.
  EXPECT_EQ(Received(), (std::vector<std::string>{Revoked("user_updated"), "closed"}));

  // A role update ends the sessions of its holders; the answer has no "reauthRequired".
  const std::string ann2 = AccessToken("Ann");
  Listen(SessionID(ann2));
  auto renamed =
      Call("PUT", "/api/roles/" + role_id, R"({"name":"Aides","permissions":{}})", owner);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.body.find("reauthRequired"), std::string::npos);
  // Ann's own account was not touched; holding the changed role is enough to end the session, and
  // the reason names the role update.
  EXPECT_EQ(Received(), (std::vector<std::string>{Revoked("role_updated"), "closed"}));

  // The owner role keeps its name whatever is sent.
  auto owner_role = Call("PUT", "/api/roles/owner", R"({"name":"Boss","permissions":{}})", owner);
  ASSERT_EQ(owner_role.status, 200) << owner_role.body;
  // The request succeeds instead of being refused, and the name sent with it is dropped.
  EXPECT_EQ(Parse(owner_role)["role"]["name"], "Owner");
  // That update also sent an empty set of permissions, yet this login still deletes a role and an
  // account below, so the owner did not lose the keys for it.
  const std::string owner2 = AccessToken("owner");  // the role update ended the owner's session

  // Deleting the role moves Ann to the replacement.
  const std::string ann3 = AccessToken("Ann");
  Listen(SessionID(ann3));
  // The query value decodes to " viewer" and is trimmed before the role is looked up. Without a
  // replacement the request would be refused, since Ann still holds the role.
  auto deleted =
      Call("DELETE", "/api/roles/" + role_id + "?replacementRoleId=%20viewer", "", owner2);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\"deleted\":true}\n");
  // Moving to another role changes what Ann may do, so the session ends here as well, with the
  // deletion of the role as its reason.
  EXPECT_EQ(Received(), (std::vector<std::string>{Revoked("role_deleted"), "closed"}));

  const std::string ann4 = AccessToken("Ann");
  Listen(SessionID(ann4));
  auto gone = Call("DELETE", "/api/users/" + ann_id, "", owner2);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "{\"deleted\":true}\n");
  EXPECT_EQ(Received(), (std::vector<std::string>{Revoked("user_deleted"), "closed"}));
  // A repeated delete is not treated as a success: the account is gone, so the second request gets
  // 404.
  EXPECT_EQ(Call("DELETE", "/api/users/" + ann_id, "", owner2).status, 404);
}

TEST_F(AccountsApiTest, OwnUpdatesNeedANewLogin) {
  Start(true);
  const std::string owner = AccessToken("owner");
  Listen(SessionID(owner));
  // Saved unchanged, the account's sessions still end.
  auto same = Call("PATCH", "/api/users/owner",
                   R"({"username":"owner","roleId":"owner","isEnabled":true})", owner);
  ASSERT_EQ(same.status, 200) << same.body;
  // True because the caller and the changed account are the same; the owner's token used for this
  // request is no longer good afterwards.
  EXPECT_EQ(Parse(same)["reauthRequired"], true);
  EXPECT_EQ(Received(), (std::vector<std::string>{Revoked("user_updated"), "closed"}));

  // Operators: nothing changed, nothing ends; a new name ends one's own sessions.
  const std::string owner2 = AccessToken("owner");
  Listen(SessionID(owner2));
  // The operator route compares before it acts. The name and the state are as stored and the
  // password is blank, so nothing counts as changed, where the user route above ended the session
  // for an equally unchanged save.
  auto unchanged = Call("PATCH", "/api/operators/owner",
                        R"({"username":"owner","isEnabled":true,"newPassword":"  "})", owner2);
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  // The comparison stops where the creation time begins, because that value differs from run to
  // run.
  EXPECT_EQ(unchanged.body.find(R"({"operator":{"id":"owner","username":"owner","roleId":)"
                                R"("owner","roleName":"Owner","isEnabled":true,"createdAt":")"),
            0u)
      << unchanged.body;
  EXPECT_EQ(Parse(unchanged)["reauthRequired"], false);
  EXPECT_TRUE(Received().empty());
  // The same token is used again, which is possible only because the unchanged save left the
  // session alive. The blanks around the new name are trimmed, and the path may end in a slash.
  auto renamed =
      Call("PATCH", "/api/operators/owner/", R"({"username":" Chief ","isEnabled":true})", owner2);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Parse(renamed)["operator"]["username"], "Chief");
  EXPECT_EQ(Parse(renamed)["reauthRequired"], true);
  EXPECT_EQ(Received(), (std::vector<std::string>{Revoked("operator_updated"), "closed"}));

  // The rename ended the session, so the list is asked for with a fresh login under the new name,
  // here in small letters.
  auto listed = Parse(Call("GET", "/api/operators", "", AccessToken("chief")));
  // Accounts of other roles exist in the store but do not appear: the operator list shows only
  // owners.
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["username"], "Chief");
}

// Two enabled owners leave the bootstrap owner unresolved until an owner chooses.
TEST_F(AccountsApiTest, BootstrapOwnerChoice) {
  Start(true);
  const std::string owner = AccessToken("owner");
  // Expects 200 for whichever account asks and returns the parsed answer, so the steps below can
  // compare the state before and after a change.
  auto status = [&](const std::string& token) {
    auto r = Call("GET", "/api/auth/bootstrap-owner/status", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  };
  // With a single enabled owner nobody has to choose: that account is already recorded as the
  // bootstrap owner.
  auto settled = status(owner);
  EXPECT_EQ(settled["required"], false);
  EXPECT_EQ(settled["bootstrapOwnerUserId"], "owner");
  EXPECT_FALSE(settled.contains("message"));
  EXPECT_FALSE(settled.contains("blockedActions"));
  // Nothing to resolve or recover: the body is not read.
  for (const char* path :
       {"/api/auth/bootstrap-owner/resolve", "/api/auth/bootstrap-owner/recover"}) {
    auto r = Call("POST", path, "not json", owner);
    EXPECT_EQ(r.status, 200) << path << r.body;
    // Both routes answer with the current status, the same JSON that the GET gave, and change
    // nothing.
    EXPECT_EQ(Parse(r), settled);
  }

  // An account made through the operator route gets the owner role without naming it, which raises
  // the enabled owners from one to two and reopens the question. This route answers 200, where
  // creating a user answers 201.
  auto second =
      Call("POST", "/api/operators", R"({"username":"second","password":"Passw0rdTwo"})", owner);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Parse(second)["operator"]["roleName"], "Owner");
  const std::string second_id = Parse(second)["operator"]["id"];
  auto open = status(owner);
  EXPECT_EQ(open["required"], true);
  EXPECT_EQ(open["mayResolve"], true);
  EXPECT_EQ(open["candidates"].size(), 2u);

  // The user endpoints and the operator endpoints alike refuse to delete an enabled owner now;
  // switching one off stays allowed.
  const char* kDeleteMessage =
      "Resolve the bootstrap owner before deleting enabled owner accounts.";
  // The same account is addressed through both trees and must be refused with the same code and
  // text, so neither route is a way around the rule. As both are refused, the second round still
  // finds the account.
  for (const std::string& path : {"/api/operators/" + second_id, "/api/users/" + second_id}) {
    auto refused = Call("DELETE", path, "", owner);
    EXPECT_EQ(refused.status, 409) << path << refused.body;
    EXPECT_EQ(Parse(refused)["code"], "bootstrap_owner_resolution_required");
    EXPECT_EQ(Parse(refused)["message"], kDeleteMessage);
  }
  // Taking the owner role away is held back like a deletion, with the same status but a message
  // about changing instead of deleting.
  auto demote = Call("PATCH", "/api/users/" + second_id,
                     R"({"username":"second","roleId":"admin","isEnabled":true})", owner);
  EXPECT_EQ(demote.status, 409) << demote.body;
  EXPECT_EQ(Parse(demote)["message"],
            "Resolve the bootstrap owner before changing enabled owner accounts.");

  const std::string admin = AccessToken("admin");
  auto admin_view = status(admin);
  // The admin may read the status but is told that the choice is not theirs; the request that
  // follows confirms it with a 403.
  EXPECT_EQ(admin_view["mayResolve"], false);
  auto forbidden =
      Call("POST", "/api/auth/bootstrap-owner/resolve", R"({"userId":"owner"})", admin);
  EXPECT_EQ(forbidden.status, 403) << forbidden.body;
  EXPECT_EQ(Parse(forbidden)["code"], "bootstrap_owner_forbidden");

  // Sent by an owner, who may choose, so these rows reach the checks of the body itself. Text that
  // is not JSON passed unread while nothing was open, but now it is parsed and refused.
  struct Case {
    const char* body;
    int status;
    const char* code;
  } bad[] = {
      {"not json", 400, "invalid_json"},
      {R"({"userId":"VIEWER_ID"})", 400, "bootstrap_owner_target_invalid"},
      {R"({"userId":"nobody"})", 500, "bootstrap_owner_resolve_failed"},
  };
  for (const auto& c : bad) {
    std::string body = c.body;
    if (auto pos = body.find("VIEWER_ID"); pos != std::string::npos) {
      // The id comes from the store, so it can only be filled in at run time; 9 is the length of
      // the placeholder. The viewer exists but is no owner, and that makes it an invalid choice.
      body.replace(pos, 9, UserID("viewer"));
    }
    auto r = Call("POST", "/api/auth/bootstrap-owner/resolve", body, owner);
    EXPECT_EQ(r.status, c.status) << body << r.body;
    EXPECT_EQ(Parse(r)["code"], c.code);
  }
  // Not required, recovery is refused while an enabled owner exists, from anywhere.
  auto no_recovery =
      Call("POST", "/api/auth/bootstrap-owner/recover", R"({"userId":"owner"})", owner);
  EXPECT_EQ(no_recovery.status, 403) << no_recovery.body;
  EXPECT_EQ(Parse(no_recovery)["code"], "bootstrap_owner_recovery_forbidden");

  // The id is trimmed, and the answer is the new status, so no second request is needed to see
  // that the choice was recorded.
  auto resolved =
      Call("POST", "/api/auth/bootstrap-owner/resolve", R"({"userId":" owner "})", owner);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(Parse(resolved)["required"], false);
  EXPECT_EQ(Parse(resolved)["bootstrapOwnerUserId"], "owner");
  // The same deletion that was refused twice above succeeds now that the choice is made, though
  // the account is still an enabled owner.
  auto removed = Call("DELETE", "/api/operators/" + second_id, "", owner);
  EXPECT_EQ(removed.status, 200) << removed.body;

  // Switching the recorded owner off leaves two enabled owners and drops the choice; switching
  // another one off through the operator routes stays allowed meanwhile.
  std::map<std::string, std::string> ids;
  // Together with the first owner this makes three enabled owners, so switching one off still
  // leaves two.
  for (const char* name : {"third", "fourth"}) {
    auto made =
        Call("POST", "/api/operators",
             R"({"username":")" + std::string(name) + R"(","password":")" + kTestPassword + "\"}",
             owner);
    ASSERT_EQ(made.status, 200) << made.body;
    ids[name] = Parse(made)["operator"]["id"];
  }
  // Another owner has to send the next request, because an account may not switch itself off.
  const std::string third = AccessToken("third");
  auto off = Call("PATCH", "/api/users/owner",
                  R"({"username":"owner","roleId":"owner","isEnabled":false})", third);
  ASSERT_EQ(off.status, 200) << off.body;
  // The recorded owner is no longer enabled and two others are, so no single account follows from
  // the state and a choice is needed again.
  EXPECT_EQ(status(third)["required"], true);
  // Sent while the choice is open. Deleting or demoting an enabled owner would be refused at this
  // point, but switching one off is not.
  auto op_off = Call("PATCH", "/api/operators/" + ids["fourth"],
                     R"({"username":"fourth","isEnabled":false})", third);
  EXPECT_EQ(op_off.status, 200) << op_off.body;
  EXPECT_EQ(Parse(op_off)["operator"]["isEnabled"], false);
}

// With no enabled owner, only a request from this machine may promote a user.
TEST_F(AccountsApiTest, HostLocalRecovery) {
  Start(true);
  {
    // Written straight to the database, because the API keeps at least one enabled owner and would
    // not lead to this state. The braces end the life of the connection before the requests below
    // begin.
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("UPDATE users SET is_enabled = 0 WHERE role_id = 'owner'").has_value());
  }
  const std::string admin = AccessToken("admin");
  const std::string admin_id = UserID("admin");

  // Sets the address the next requests appear to come from. Account, token and body stay the same
  // in both halves of the test, so a different answer is due to the address alone.
  remote_ip_ = "10.0.0.1";
  auto far = Parse(Call("GET", "/api/auth/bootstrap-owner/status", "", admin));
  EXPECT_EQ(far["hostLocalRecoveryAllowed"], false);
  // A caller who may not recover is given null in place of the list of accounts.
  EXPECT_TRUE(far["candidates"].is_null());
  auto refused =
      Call("POST", "/api/auth/bootstrap-owner/recover", R"({"userId":")" + admin_id + "\"}", admin);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Parse(refused)["code"], "bootstrap_owner_recovery_forbidden");

  remote_ip_ = "::1";
  auto near = Parse(Call("GET", "/api/auth/bootstrap-owner/status", "", admin));
  EXPECT_EQ(near["hostLocalRecoveryAllowed"], true);
  // The five are admin, moderator, nothing, owner and viewer: every account is offered, including
  // the owner that was switched off.
  EXPECT_EQ(near["candidates"].size(), 5u);
  // The address is now accepted, so the request gets as far as the id. An unknown one is refused
  // with 400 and leaves recovery open for the next attempt.
  auto unknown = Call("POST", "/api/auth/bootstrap-owner/recover", R"({"userId":"nobody"})", admin);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(Parse(unknown)["message"], "Choose an existing user account for recovery.");

  Listen(SessionID(admin));
  // The admin promotes their own account. That makes it the one enabled owner, so it is recorded
  // as the bootstrap owner in the same step and nothing remains to be chosen.
  auto recovered =
      Call("POST", "/api/auth/bootstrap-owner/recover", R"({"userId":")" + admin_id + "\"}", admin);
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_EQ(Parse(recovered)["required"], false);
  EXPECT_EQ(Parse(recovered)["bootstrapOwnerUserId"], admin_id);
  EXPECT_EQ(Received(), (std::vector<std::string>{Revoked("bootstrap_owner_recovered"), "closed"}));
  // The session was opened under the admin role, so it ends with the promotion and the new owner
  // has to log in again.
  EXPECT_FALSE(db::AuthenticateAccessToken(*store_, admin).has_value());
}

}  // namespace
}  // namespace vesk::testing
