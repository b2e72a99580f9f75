// The real binary, end to end over HTTPS and WebSocket: users, roles and operators under the
// role rules, and the bootstrap owner from its choice among several owners to the host-local
// recovery when no enabled owner is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/test_server.h"
#include "base/context.h"
#include "base/json.h"
#include "broker/broker.h"
#include "db/store.h"
#include "support/end_to_end.h"
#include "support/fake_game_process.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace accounts_e2e {

using namespace std::chrono_literals;

// Runs the server binary on a home directory that outlives each stop, so a test can stop the
// server, change the database under it and start it again with the same users and sessions.
// Methods that share a name with the base class add this fixture's password and owner setup.
class AccountsEndToEndTest : public EndToEndTest {
 protected:
  // Starts the binary and waits until it serves; the first start also creates the owner
  // "owner1".
  void StartServer() {
    // Qualified because this method hides the base one of the same name; an unqualified call would
    // recurse.
    ServerProcess& server = EndToEndTest::StartServer();
    // Read on each start and kept, since the recovery test opens the store with it while the
    // server is down.
    fingerprint_ = JSON(Do("GET", "/api/health"))["certificateFingerprint"];
    // A restart finds the owner already stored, so setup runs once per test; the flag is set only
    // after the 200.
    if (owner_created_) return;
    const std::string token = BootstrapToken(server);
    ASSERT_EQ(token.size(), 12u);
    auto init =
        Do("POST", "/api/setup/initialize",
           R"({"token":")" + token + R"(","username":"owner1","password":")" + kPassword + "\"}");
    ASSERT_EQ(init->status, 200) << init->body;
    owner_created_ = true;
  }
  void StopServer() { EndToEndTest::StopServer(server()); }

  // An access token of a new session of `username`.
  std::string Login(const std::string& username) {
    return EndToEndTest::Login(username, kPassword);
  }
  // A push connection of the session, past its hello.
  std::unique_ptr<WsClient> Channel(const std::string& bearer) {
    // The access token buys a ticket that travels in the URL, so the WebSocket handshake carries
    // no bearer token.
    auto ticket = JSON(Do("POST", "/api/auth/ws-ticket", "", bearer));
    auto ws = WsClient::Connect(port_, "/ws/events?ticket=" + ticket.value("ticket", ""));
    EXPECT_TRUE(ws.has_value()) << ws.error().message();
    // EXPECT does not leave the function, so a failed connection needs its own exit; callers test
    // for null.
    if (!ws) return nullptr;
    // Taking the hello here leaves the caller's first Read to the live updates.
    auto hello = (*ws)->Read();
    EXPECT_TRUE(hello.has_value() && hello->find("server.hello") != std::string::npos);
    return std::move(*ws);
  }
  // Reads until the channel delivers `text` (other live updates may come first), then expects
  // it to close.
  void ExpectRevokedAndClosed(WsClient& ws, const std::string& reason) {
    // Compared as raw text, so key order counts: "reason" stands before "type", and the message
    // ends in a newline.
    const std::string want = R"({"reason":")" + reason + R"(","type":"auth.session_revoked"})";
    // Ends on a match or on the first failed read, where the ASSERT returns from this function.
    for (;;) {
      auto msg = ws.Read();
      ASSERT_TRUE(msg.has_value()) << "closed before " << want << ": " << msg.error().message();
      if (*msg == want + "\n") break;
    }
    EXPECT_TRUE(ws.WaitClosed(Scaled(5s)));
  }
  // Checks the code along with the status because different rules answer with the same 403. An
  // answer without a code reads as "" and fails the comparison.
  void ExpectCode(const Result<HttpAnswer>& r, int status, const std::string& code) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, status) << r->body;
    EXPECT_EQ(JSON(r).value("code", ""), code) << r->body;
  }

  // The test bodies repeat this literal in the JSON of the users they create, and Login works for
  // those users only while the two agree.
  static constexpr char kPassword[] = "FirstPass123";
  bool owner_created_ = false;
  std::string fingerprint_;
};

// The admin first meets each rule that protects owners, then edits its own account and loses its
// session; last, the owner role is shown to resist a change by the owner itself.
TEST_F(AccountsEndToEndTest, AdminUnderTheRoleRules) {
  StartServer();
  const std::string owner = Login("owner1");
  auto created = Do("POST", "/api/users",
                    R"({"username":"admin1","password":"FirstPass123","roleId":"admin"})", owner);
  ASSERT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(JSON(created)["user"]["roleName"], "Admin");
  // Later requests address the user by this id, so it is taken from the answer and not assumed to
  // equal the username.
  const std::string admin_id = JSON(created)["user"]["id"];

  const std::string admin = Login("admin1");
  // These are the values owner1 already has, so the refusal comes from who is edited by whom and
  // not from a changed field.
  const std::string keep_owner = R"({"username":"owner1","roleId":"owner","isEnabled":true})";
  ExpectCode(Do("PATCH", "/api/users/owner1", keep_owner, admin), 403, "user_management_forbidden");
  ExpectCode(Do("DELETE", "/api/users/owner1", "", admin), 403, "user_management_forbidden");
  ExpectCode(Do("POST", "/api/users",
                R"({"username":"owner2","password":"FirstPass123","roleId":"owner"})", admin),
             403, "role_assignment_forbidden");
  ExpectCode(Do("GET", "/api/operators", "", admin), 403, "operators_owner_only");
  ExpectCode(Do("POST", "/api/operators", R"({"username":"op","password":"FirstPass123"})", admin),
             403, "operators_owner_only");
  ExpectCode(
      Do("PATCH", "/api/operators/owner1", R"({"username":"owner1","isEnabled":true})", admin), 403,
      "operators_owner_only");
  ExpectCode(Do("DELETE", "/api/operators/owner1", "", admin), 403, "operators_owner_only");
  // No operator has this id, yet the answer is still the 403: the role is checked before the
  // operator is looked up.
  ExpectCode(Do("DELETE", "/api/operators/no/such", "", admin), 403, "operators_owner_only");

  // Saving one's own account ends one's sessions, and the live connection hears why.
  auto ws = Channel(admin);
  ASSERT_NE(ws, nullptr);
  // The body changes nothing, and the save still ends the session.
  auto own = Do("PATCH", "/api/users/" + admin_id,
                R"({"username":"admin1","roleId":"admin","isEnabled":true})", admin);
  ASSERT_EQ(own->status, 200) << own->body;
  EXPECT_EQ(JSON(own)["reauthRequired"], true);
  ExpectRevokedAndClosed(*ws, "user_updated");
  EXPECT_EQ(Do("GET", "/api/auth/me", "", admin)->status, 401);

  // The request is accepted with 200, but the new name and the empty permission set have no
  // effect: the role stays "Owner" and keeps users.edit.
  auto owner_role = Do("PUT", "/api/roles/owner", R"({"name":"Chief","permissions":{}})", owner);
  ASSERT_EQ(owner_role->status, 200) << owner_role->body;
  EXPECT_EQ(JSON(owner_role)["role"]["name"], "Owner");
  EXPECT_EQ(JSON(owner_role)["role"]["permissions"]["users.edit"], true);
  StopServer();
}

// Goes through the owner states in order: two enabled owners and no choice, a choice made, the
// chosen owner deleted, and finally no enabled owner. Each phase builds on the users left by the
// one before.
TEST_F(AccountsEndToEndTest, BootstrapOwnerChoiceAndHostLocalRecovery) {
  StartServer();
  std::string owner = Login("owner1");
  ASSERT_EQ(Do("POST", "/api/users",
               R"({"username":"admin1","password":"FirstPass123","roleId":"admin"})", owner)
                ->status,
            201);
  // This one token serves the rest of the test, including the in-process server and the restarted
  // binary, until recovery revokes it.
  const std::string admin = Login("admin1");

  // An operator is created as an owner without naming a role. With owner1 that makes two enabled
  // owners, which is what opens the choice.
  auto second =
      Do("POST", "/api/operators", R"({"username":"owner2","password":"FirstPass123"})", owner);
  ASSERT_EQ(second->status, 200) << second->body;
  EXPECT_EQ(JSON(second)["operator"]["roleId"], "owner");
  EXPECT_EQ(JSON(second)["operator"]["roleName"], "Owner");
  const std::string second_id = JSON(second)["operator"]["id"];

  auto status = JSON(Do("GET", "/api/auth/bootstrap-owner/status", "", owner));
  EXPECT_EQ(status["required"], true);
  EXPECT_EQ(status["resolved"], false);
  EXPECT_EQ(status["mayResolve"], true);
  EXPECT_EQ(status["hostLocalRecoveryAllowed"], false);
  EXPECT_EQ(status["enabledOwnerCount"], 2);
  EXPECT_EQ(status["candidates"].size(), 2u);
  // Array comparison is ordered, so the server must list the actions in this sequence.
  EXPECT_EQ(status["blockedActions"], JSONValue::array({"delete_owner_user", "disable_owner_user",
                                                        "demote_owner_user", "delete_owner_role"}));
  EXPECT_EQ(status["message"],
            "Select the permanent bootstrap owner before protected owner changes continue.");

  ExpectCode(Do("POST", "/api/auth/bootstrap-owner/resolve", R"({"userId":"owner1"})", admin), 403,
             "bootstrap_owner_forbidden");
  // The caller is an owner, so this is a conflict and not a missing right: the same DELETE
  // succeeds below once the choice is made.
  ExpectCode(Do("DELETE", "/api/operators/" + second_id, "", owner), 409,
             "bootstrap_owner_resolution_required");
  auto resolved = Do("POST", "/api/auth/bootstrap-owner/resolve", R"({"userId":"owner1"})", owner);
  ASSERT_EQ(resolved->status, 200) << resolved->body;
  EXPECT_EQ(JSON(resolved)["resolved"], true);
  EXPECT_EQ(JSON(resolved)["bootstrapOwnerUserId"], "owner1");
  auto deleted = Do("DELETE", "/api/operators/" + second_id, "", owner);
  EXPECT_EQ(deleted->status, 200) << deleted->body;

  // The recorded owner goes; a new operator does not reopen the choice.
  ASSERT_EQ(
      Do("POST", "/api/operators", R"({"username":"owner3","password":"FirstPass123"})", owner)
          ->status,
      200);
  // owner1 is deleted from another owner's session, so owner3 has to exist and log in first.
  const std::string third = Login("owner3");
  auto gone = Do("DELETE", "/api/operators/owner1", "", third);
  ASSERT_EQ(gone->status, 200) << gone->body;
  ASSERT_EQ(
      Do("POST", "/api/operators", R"({"username":"owner4","password":"FirstPass123"})", third)
          ->status,
      200);
  // owner3 and owner4 are both enabled, the same count of two that required a choice before; now
  // required stays false.
  status = JSON(Do("GET", "/api/auth/bootstrap-owner/status", "", third));
  EXPECT_EQ(status["required"], false) << status.dump();
  EXPECT_EQ(status["resolved"], true);
  // The two fallbacks differ, so the comparison also fails when both ids are missing.
  EXPECT_EQ(status.value("bootstrapOwnerUserId", ""), status["bootstrapOwner"].value("id", "?"));
  StopServer();

  // Every owner switched off behind the server's back.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(home_.Sub("VESK/server/vesk.db").c_str(), &db, SQLITE_OPEN_READWRITE,
                              nullptr),
              SQLITE_OK);
    // Closes the connection at the end of this block, before the store opens the same file.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> hold(db, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE users SET is_enabled = 0 WHERE role_id = 'owner'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    // owner3 and owner4; owner1 and owner2 were deleted earlier.
    EXPECT_EQ(sqlite3_changes(db), 2);
  }

  // From another machine (an in-process request with a remote peer) nobody may recover.
  {
    // The binary is stopped, so this process can open its database and state file, with the
    // fingerprint the binary reported.
    auto store = db::Store::Open(home_.Sub("VESK/server/vesk.db"), fingerprint_,
                                 home_.Sub("VESK/server/state.json"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    config::Config cfg;
    cfg.RootDir = home_.Sub("VESK/server");
    cfg.ListenAddress = "127.0.0.1:" + std::to_string(port_);
    auto api =
        std::make_unique<TestServer>(cfg, *store, std::make_shared<broker::Broker>(), fingerprint_);
    http::Handler handler = api->Routes();
    // Passes the request straight to the routes without a socket, which lets the test choose the
    // peer address.
    auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
      http::Request req;
      req.method = method;
      req.target = req.path = path;
      req.headers.emplace_back("Authorization", "Bearer " + admin);
      req.SetBody(body);
      req.remote_ip = "192.0.2.7";
      req.remote_port = 40000;
      req.ctx = Context::Background();
      return handler(req);
    };
    // The status can still be read from afar, but recovery is not offered and the candidate list
    // is null.
    auto far = call("GET", "/api/auth/bootstrap-owner/status", "");
    ASSERT_EQ(far.status, 200) << far.body;
    auto far_json = ParseJSON(far.body);
    ASSERT_TRUE(far_json.has_value());
    EXPECT_EQ((*far_json)["required"], true);
    EXPECT_EQ((*far_json)["hostLocalRecoveryAllowed"], false);
    EXPECT_TRUE((*far_json)["candidates"].is_null()) << far.body;
    auto refused = call("POST", "/api/auth/bootstrap-owner/recover", R"({"userId":"admin1"})");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.body.find("bootstrap_owner_recovery_forbidden"), std::string::npos);
    // Lets go of the routes and the server before closing the store they work on; the binary
    // reopens that database next.
    handler = nullptr;
    api.reset();
    ASSERT_TRUE((*store)->Close().has_value());
  }

  // From this machine the admin recovers itself.
  StartServer();
  status = JSON(Do("GET", "/api/auth/bootstrap-owner/status", "", admin));
  EXPECT_EQ(status["required"], true);
  EXPECT_EQ(status["enabledOwnerCount"], 0);
  EXPECT_EQ(status["hostLocalRecoveryAllowed"], true);
  EXPECT_EQ(status["message"],
            "No enabled owner can resolve this upgrade. Recover access from the host-local "
            "session by promoting a user to owner.");
  auto users = JSON(Do("GET", "/api/users", "", admin));
  // The candidates are all users and not just enabled ones: owner3 and owner4 are switched off and
  // still counted.
  ASSERT_EQ(status["candidates"].size(), users["items"].size());
  EXPECT_EQ(status["candidates"].size(), 3u);  // admin1, owner3, owner4
  std::string admin_id;
  for (const auto& u : users["items"]) {
    if (u["username"] == "admin1") admin_id = u["id"];
  }
  auto ws = Channel(admin);
  ASSERT_NE(ws, nullptr);
  // The id is sent with a space on each side, and the answer must hold it without them, so the
  // server trims it.
  auto recovered = Do("POST", "/api/auth/bootstrap-owner/recover",
                      R"({"userId":" )" + admin_id + R"( "})", admin);
  ASSERT_EQ(recovered->status, 200) << recovered->body;
  EXPECT_EQ(JSON(recovered)["required"], false);
  EXPECT_EQ(JSON(recovered)["resolved"], true);
  EXPECT_EQ(JSON(recovered)["bootstrapOwnerUserId"], admin_id);
  ExpectRevokedAndClosed(*ws, "bootstrap_owner_recovered");
  EXPECT_EQ(Do("GET", "/api/auth/me", "", admin)->status, 401);
  // Recovery revoked the old session, so the new role is read through a fresh login.
  auto me = JSON(Do("GET", "/api/auth/me", "", Login("admin1")));
  EXPECT_EQ(me["user"]["roleId"], "owner");
  StopServer();
}

}  // namespace accounts_e2e
}  // namespace vesk::testing
