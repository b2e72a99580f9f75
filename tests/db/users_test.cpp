// User records and the user operations with the owner protections.
#include "db/users.h"

#include <gtest/gtest.h>

#include "db/owner.h"
#include "db/sessions.h"
#include "db/tickets.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using testing::kDbTestPassword;

// Each test starts with one enabled owner, owner-1, who is also the default actor. The owner rules
// and the user counts below depend on there being no other user at first.
class UsersTest : public testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    InsertUser("owner-1", "Boss", "owner");
    actor_ = Context("owner-1");
  }
  // Update that keeps every field but the ones given.
  Result<UserUpdateResult> Update(const std::string& id, const std::string& username,
                                  const std::string& role, bool enabled,
                                  const std::string& password = "",
                                  const SessionContext* as = nullptr) {
    // With no `as`, owner-1 performs the update. Passing another actor matters where a rule on
    // one's own account would otherwise hide the rule under test. The default empty password
    // leaves the stored hash alone.
    return UpdateUser(*store_, id, as ? *as : actor_, username, password, role, enabled);
  }
  SessionContext actor_;
};

TEST_F(UsersTest, ListOrderAndActiveSessionCount) {
  InsertUser("id-b", "bob", "viewer");
  InsertUser("id-a", "Bob2", "viewer");
  InsertUser("id-c", "alice", "viewer", /*enabled=*/false);
  // The flag is set past the normal 0 and 1 to pin how it is read: exactly 1 means enabled, and
  // any other number does not.
  Exec("UPDATE users SET is_enabled = 2 WHERE id = 'id-a'");
  Issue("id-b");
  AuthSession gone = Issue("id-b");
  Issue("id-b");
  // Of the three sessions issued to id-b, this revokes one, which leaves the count of 2 expected
  // below.
  ASSERT_TRUE(LogoutSession(*store_, gone.refresh_token).has_value());
  clock_->Advance(std::chrono::hours(24 * 60));  // expired but unrevoked sessions still count

  auto users = ListUsers(*store_);
  ASSERT_TRUE(users.has_value()) << users.error().message();
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.username);
  // The order ignores case. By plain byte order "Bob2" and "Boss" would come before "alice". The
  // indexes used below rely on this order: 1 is bob and 2 is Bob2.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "Bob2", "Boss"}));
  EXPECT_EQ((*users)[1].active_session_count, 2);
  EXPECT_FALSE((*users)[2].is_enabled);  // 2 is not 1
  EXPECT_EQ((*users)[1].normalized_username, "bob");

  JSONWriter w;
  // The exact string pins field names and their order. The normalized name is part of the record
  // but is not written out.
  WriteJSON(w, (*users)[0]);
  EXPECT_EQ(w.str(), R"({"id":"id-c","username":"alice","roleId":"viewer","roleName":"Viewer",)"
                     R"("isEnabled":false,"createdAt":"2026-03-01T08:05:09Z",)"
                     R"("updatedAt":"2026-03-01T08:05:09Z","activeSessionCount":0})");
}

TEST_F(UsersTest, CreateChecksNameAndRole) {
  // Name and role are trimmed before use, while the case of the name is kept for display.
  auto u = CreateUser(*store_, "  Vic  ", "pw one", " viewer ", actor_);
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->username, "Vic");
  EXPECT_EQ(u->id.size(), 32u);
  EXPECT_EQ(u->role_name, "Viewer");
  EXPECT_TRUE(u->is_enabled);
  EXPECT_EQ(u->active_session_count, 0);
  EXPECT_EQ(
      QueryText("SELECT detail_json FROM audit_events WHERE action = 'users.create'"),
      R"({"roleId":"viewer","roleName":"Viewer","userId":")" + u->id + R"(","username":"Vic"})");
  // The login finds "Vic" by "vic", since names are compared in normalized form. Despite its name,
  // LoginOwner accepts a viewer here.
  EXPECT_TRUE(LoginOwner(*store_, "vic", "pw one").has_value());

  struct Case {
    const char* name;
    const char* role;
    const char* error;
  } refused[] = {
      {"vic", "viewer", "username already exists"},
      {" VIC ", "viewer", "username already exists"},
      {"Other", "ghost", "role not found"},
  };
  // " VIC " clashes with "Vic" once trimmed and lower-cased. The last case has a free name, so its
  // refusal can come from the role alone.
  for (const auto& c : refused) {
    auto r = CreateUser(*store_, c.name, "pw", c.role, actor_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The name is free and the role exists, so the error of the hashing is what surfaces: 80 bytes
  // are over bcrypt's limit of 72.
  auto long_pw = CreateUser(*store_, "Other", std::string(80, 'x'), "viewer", actor_);
  ASSERT_FALSE(long_pw.has_value());
  EXPECT_EQ(long_pw.error().message(), "bcrypt: password length exceeds 72 bytes");
  // The password is hashed before the transaction, but the name and role refusals still
  // come first.
  auto taken_long = CreateUser(*store_, "vic", std::string(80, 'x'), "viewer", actor_);
  ASSERT_FALSE(taken_long.has_value());
  EXPECT_EQ(taken_long.error().message(), "username already exists");
  // The same order holds for an update: the unknown id is reported although the password is too
  // long as well.
  auto ghost_long = Update("nobody", "Nobody", "viewer", true, std::string(80, 'x'));
  ASSERT_FALSE(ghost_long.has_value());
  EXPECT_EQ(ghost_long.error().message(), "user not found");
  // Just the owner and Vic exist, so none of the refused calls left a user behind.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 2);
}

TEST_F(UsersTest, UpdateRevokesSessionsAndKeepsBlankPassword) {
  InsertUser("bob", "Bob", "viewer");
  InsertUser("al", "Al", "viewer");
  std::string s1 = Issue("bob").session_id;
  std::string hash = QueryText("SELECT password_hash FROM users WHERE id = 'bob'");
  // The clock moves on so that updated_at can be told from the creation time.
  clock_->Advance(std::chrono::minutes(3));

  // " BOB " normalizes to the name this user already has, so the check for a taken name must not
  // count the user being updated. A password of spaces counts as blank and keeps the old hash, and
  // the audit row says passwordChanged false.
  auto r = Update("bob", " BOB ", "moderator", true, "   ");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->revoked_session_ids, std::vector<std::string>{s1});
  EXPECT_EQ(r->user.username, "BOB");
  EXPECT_EQ(r->user.role_name, "Moderator");
  EXPECT_EQ(r->user.updated_at, clock_->Now());
  EXPECT_EQ(QueryText("SELECT password_hash FROM users WHERE id = 'bob'"), hash);
  EXPECT_EQ(QueryText("SELECT revoke_reason FROM sessions WHERE id = ?", {s1}), "user_updated");
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = 'users.update'"),
            R"({"isEnabled":true,"passwordChanged":false,"previousUsername":"Bob",)"
            R"("roleId":"moderator","roleName":"Moderator","userId":"bob","username":"BOB"})");

  // An update that changes nothing still revokes, and returns no ids when none were active.
  auto again = Update("bob", "BOB", "moderator", true);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->revoked_session_ids.empty());

  struct Case {
    const char* id;
    const char* name;
    const char* role;
    bool enabled;
    const ErrorKind* error;
  } refused[] = {
      {"bob", "al", "viewer", true, &kUsernameExists},
      {"bob", "Bob", "ghost", true, &kRoleNotFound},
      {"ghost", "G", "viewer", true, &kUserNotFound},
      {"owner-1", "Boss", "owner", false, &kCannotDisableOwnAccount},
  };
  // The last case breaks two rules at once: Boss is the actor and also the one enabled owner. The
  // own-account error comes first. OwnerProtections uses another actor to reach the other rule.
  for (const auto& c : refused) {
    auto res = Update(c.id, c.name, c.role, c.enabled);
    ASSERT_FALSE(res.has_value()) << c.id;
    EXPECT_TRUE(IsError(res.error(), *c.error)) << res.error().message();
  }
}

TEST_F(UsersTest, OwnerProtections) {
  InsertUser("viewer-1", "Vic", "viewer");
  SessionContext vic = Context("viewer-1");

  // The only enabled owner cannot be disabled, by anyone.
  auto only = Update("owner-1", "Boss", "owner", false, "", &vic);
  ASSERT_FALSE(only.has_value());
  EXPECT_TRUE(IsError(only.error(), kEnabledOwnerRequired));

  // With one enabled owner, promotion needs no choice (the single owner is resolved).
  ASSERT_TRUE(Update("viewer-1", "Vic", "owner", true).has_value());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM server_settings"), 0);  // nothing recorded yet

  // Two enabled owners, none recorded: demotion and deletion wait for a resolution;
  // disabling stays possible.
  auto demote = Update("viewer-1", "Vic", "viewer", true);
  ASSERT_FALSE(demote.has_value());
  EXPECT_TRUE(IsError(demote.error(), kBootstrapOwnerResolutionRequired));
  auto del = DeleteUser(*store_, "viewer-1", actor_);
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(IsError(del.error(), kBootstrapOwnerResolutionRequired));
  // Disabling is the way out of the deadlock: it leaves owner-1 as the one enabled owner, which
  // can then be recorded without asking.
  ASSERT_TRUE(Update("viewer-1", "Vic", "owner", false).has_value());
  // Disabling reconciled: one enabled owner remains and is recorded.
  EXPECT_EQ(QueryText("SELECT value FROM server_settings WHERE key = "
                      "'auth.bootstrap_owner_user_id'"),
            "owner-1");

  // A disabled owner is deleted without a resolution.
  auto ids = DeleteUser(*store_, "viewer-1", actor_);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // The own-account rule answers first, even though owner-1 is by now also the recorded and last
  // enabled owner.
  auto self = DeleteUser(*store_, "owner-1", actor_);
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(IsError(self.error(), kCannotDeleteOwnAccount));
}

TEST_F(UsersTest, DeleteRemovesSessionsTicketsAndPairingCodes) {
  InsertUser("bob", "Bob", "viewer");
  AuthSession live = Issue("bob");
  // The second session is logged out before the deletion. Its row must go as well, but its id is
  // not returned: the result lists just the sessions that were still active.
  AuthSession ended = Issue("bob");
  ASSERT_TRUE(LogoutSession(*store_, ended.refresh_token).has_value());
  // The context is built by hand from the live session, so that the ticket hangs on a session of
  // the user being deleted.
  SessionContext ctx;
  ctx.session_id = live.session_id;
  ctx.paired_client_id = live.paired_client_id;
  ASSERT_TRUE(IssueWSTicket(*store_, ctx).has_value());
  // The times are mere placeholders, because the test counts rows and does not redeem the code.
  Exec(
      "INSERT INTO pairing_codes (id, created_by_user_id, expires_at, created_at) VALUES ('pc', "
      "'bob', 'x', 'x')");

  auto ids = DeleteUser(*store_, "bob", actor_);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, std::vector<std::string>{live.session_id});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions WHERE user_id = 'bob'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ws_tickets"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pairing_codes"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users WHERE id = 'bob'"), 0);
  // The audit row outlives the user, so it carries the username and role itself rather than
  // relying on the deleted row.
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = 'users.delete'"),
            R"({"roleId":"viewer","userId":"bob","username":"Bob"})");
  auto missing = DeleteUser(*store_, "bob", actor_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kUserNotFound));
}

TEST_F(UsersTest, PasswordUpdateChangesTheHash) {
  InsertUser("bob", "Bob", "viewer");
  auto r = Update("bob", "Bob", "viewer", true, "brand new");
  ASSERT_TRUE(r.has_value());
  // Logging in shows that the new hash really verifies the new password, which a comparison of
  // hashes alone would not.
  EXPECT_TRUE(LoginOwner(*store_, "Bob", "brand new").has_value());
  EXPECT_NE(QueryText("SELECT detail_json FROM audit_events WHERE action = 'users.update'")
                .find(R"("passwordChanged":true)"),
            std::string::npos);
}

}  // namespace
}  // namespace vesk::db
