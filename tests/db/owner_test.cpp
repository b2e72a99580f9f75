// Owner setup, bootstrap token, login and password change.
#include "db/owner.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "base/text.h"
#include "db/owner_internal.h"
#include "db/sessions.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using testing::kDbTestPassword;

// The tests start without any user, so the first steps run against a server that has not been set
// up. The token tests go from SetupStatus through EnsureOwnerBootstrapToken to InitializeOwner,
// and the others insert users and then log in or change a password. After each refusal the rows
// are read again to show that nothing was written.
class OwnerTest : public testing::DbStoreTest {};

TEST_F(OwnerTest, BootstrapTokenIsRenewedAtEveryStartWhileNoOwnerExists) {
  auto status = SetupStatus(*store_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->state, "owner_bootstrap_required");
  EXPECT_EQ(status->message,
            "Enter the startup bootstrap token to create the first owner account.");
  EXPECT_TRUE(status->bootstrap_required);

  auto first = EnsureOwnerBootstrapToken(*store_);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->made);
  // The token is 12 upper-case hex digits. The store keeps only its hash, so the plain text is
  // available just from the call that made it.
  ASSERT_EQ(first->token.size(), 12u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(*store_->MetaValue("owner_bootstrap_token"), HashToken(first->token));

  // Stands for a restart of the server. While no owner exists the next call replaces the stored
  // hash, which makes the first token useless.
  ReopenStore();
  auto second = EnsureOwnerBootstrapToken(*store_);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->token, first->token);

  // Only the latest token works; a wrong token leaves no row and keeps the token usable.
  auto old = InitializeOwner(*store_, first->token, "Boss", "pw");
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(IsError(old.error(), kBootstrapTokenInvalid));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(*store_->MetaValue("owner_bootstrap_token"), HashToken(second->token));

  // Any letter case, surrounding blanks.
  std::string typed = "  " + ToLower(second->token) + "\t";
  auto init = InitializeOwner(*store_, typed, "Big.Boss", kDbTestPassword);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  // The first owner's id is the username as typed, not a random id as in CreateOperator. Only
  // normalized_username is put in lower case.
  EXPECT_EQ(QueryText("SELECT id || '|' || username || '|' || normalized_username || '|' || "
                      "role_id || '|' || role_name || '|' || is_enabled FROM users"),
            "Big.Boss|Big.Boss|big.boss|owner|Owner|1");
  // A successful setup uses up the token: the stored value is now empty.
  EXPECT_EQ(*store_->MetaValue("owner_bootstrap_token"), "");
  // Nobody is signed in during setup, so the new owner is recorded as the actor, with the internal
  // client in place of a paired one.
  EXPECT_EQ(QueryText("SELECT actor_username || '|' || paired_client_id || '|' || detail_json "
                      "FROM audit_events WHERE action = 'owner.initialize'"),
            R"(Big.Boss|vesk-internal-auth|{"username":"Big.Boss"})");
  EXPECT_EQ(SetupStatus(*store_)->state, "login_available");

  // The owner check comes first: the same token again gets "owner already initialized".
  auto again = InitializeOwner(*store_, typed, "Other", "pw");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsError(again.error(), kOwnerAlreadyInitialized));

  // Also with a password that cannot be hashed.
  auto again_long = InitializeOwner(*store_, typed, "Other", std::string(73, 'p'));
  ASSERT_FALSE(again_long.has_value());
  EXPECT_TRUE(IsError(again_long.error(), kOwnerAlreadyInitialized));

  // Once an enabled owner exists, a start makes no token and returns an empty one with made false.
  auto after = EnsureOwnerBootstrapToken(*store_);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->made);
  EXPECT_EQ(after->token, "");
  EXPECT_EQ(SetupStatus(*store_)->message, "Log in with an owner account to manage this server.");
}

TEST_F(OwnerTest, NoStoredTokenAndOverlongPasswordAreRefused) {
  // The text has the right form, so it is refused only because no token has been stored yet.
  auto none = InitializeOwner(*store_, "ABCDEF123456", "Boss", "pw");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsError(none.error(), kBootstrapTokenInvalid));

  auto token = EnsureOwnerBootstrapToken(*store_);
  ASSERT_TRUE(token.has_value());
  // The token is right and only the password fails. The token's hash must still be there
  // afterwards, so that the user can try again with a shorter password.
  auto long_pw = InitializeOwner(*store_, token->token, "Boss", std::string(73, 'p'));
  ASSERT_FALSE(long_pw.has_value());
  EXPECT_EQ(long_pw.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(*store_->MetaValue("owner_bootstrap_token"), HashToken(token->token));
}

// With every owner disabled the start makes a token and the status asks for it; the step it
// leads to takes it, under a name no other account holds.
TEST_F(OwnerTest, EveryOwnerDisabledTheTokenMakesANewOne) {
  // A disabled owner does not count as an owner for the setup, so the server asks for a token
  // again although the users table is not empty.
  InsertUser("off-1", "Gone", "owner", /*enabled=*/false);
  EXPECT_TRUE(SetupStatus(*store_)->bootstrap_required);
  auto token = EnsureOwnerBootstrapToken(*store_);
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(token->made);
  // The first name matches Gone without regard to case. The second matches no username but an
  // existing id, and since the new owner's id is the name itself, it would collide.
  for (const char* taken : {"gone", "off-1"}) {
    auto refused = InitializeOwner(*store_, token->token, taken, "pw");
    ASSERT_FALSE(refused.has_value()) << taken;
    EXPECT_TRUE(IsError(refused.error(), kUsernameExists)) << refused.error().message();
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 1);
  // The same token works after two refusals, because a taken name does not use it up.
  auto made = InitializeOwner(*store_, token->token, "Boss", kDbTestPassword);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(SetupStatus(*store_)->state, "login_available");
  EXPECT_TRUE(LoginOwner(*store_, "boss", kDbTestPassword).has_value());
  auto again = InitializeOwner(*store_, token->token, "Other", "pw");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsError(again.error(), kOwnerAlreadyInitialized));
}

TEST_F(OwnerTest, LoginMatchesNamesWithoutRegardToCase) {
  InsertUser("owner-1", "Boss", "owner");
  InsertUser("viewer-1", "Vic", "viewer");
  InsertUser("off-1", "Gone", "owner", /*enabled=*/false);

  // Trimmed and put in lower case, the input becomes boss, the normalized name of owner-1.
  auto s = LoginOwner(*store_, "  bOSS ", kDbTestPassword);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->user.id, "owner-1");
  EXPECT_EQ(s->user.role_name, "Owner");
  EXPECT_TRUE(auth::Granted(s->permissions, "roles.edit"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.login'"), 1);

  // Any enabled user may log in, whatever the role.
  EXPECT_TRUE(LoginOwner(*store_, "vic", kDbTestPassword).has_value());

  // A wrong password, an unknown name and a disabled account get the same error and text, so the
  // reply does not tell which of them it was.
  struct Case {
    const char* user;
    const char* password;
  } refused[] = {{"Boss", "wrong"}, {"nobody", kDbTestPassword}, {"Gone", kDbTestPassword}};
  for (const auto& c : refused) {
    auto r = LoginOwner(*store_, c.user, c.password);
    ASSERT_FALSE(r.has_value()) << c.user;
    EXPECT_TRUE(IsError(r.error(), kInvalidCredentials)) << c.user;
    EXPECT_EQ(r.error().message(), "invalid credentials");
  }
  // The two rows are the logins of Boss and Vic; the three refusals opened no session.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions"), 2);

  // The password is right here, but a login also needs a paired client that is not revoked, and it
  // reports that with an error of its own.
  Exec("UPDATE paired_clients SET revoked_at = '2026-01-01T00:00:00Z'");
  auto revoked = LoginOwner(*store_, "Boss", kDbTestPassword);
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(IsError(revoked.error(), kPairedClientRevoked));
}

TEST_F(OwnerTest, PasswordChangeRevokesEverySessionOfTheUser) {
  InsertUser("viewer-1", "Vic", "viewer");
  InsertUser("owner-1", "Boss", "owner");
  SessionContext caller = Context("viewer-1");
  AuthSession other = Issue("viewer-1");
  AuthSession owner = Issue("owner-1");
  std::string old_hash = QueryText("SELECT password_hash FROM users WHERE id = 'viewer-1'");
  std::string updated = QueryText("SELECT updated_at FROM users WHERE id = 'viewer-1'");

  auto wrong = ChangeOwnerPassword(*store_, "nope", "new-pass", caller);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(IsError(wrong.error(), kInvalidCredentials));

  // Without this step the unchanged updated_at below would prove nothing, since a write at the
  // same time would store the same text.
  clock_->Advance(std::chrono::minutes(5));
  // The caller's own session is among those revoked, so the user has to log in again after
  // changing the password.
  auto revoked = ChangeOwnerPassword(*store_, kDbTestPassword, "new-pass", caller);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
  std::sort(revoked->begin(), revoked->end());
  std::vector<std::string> want = {caller.session_id, other.session_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*revoked, want);
  EXPECT_NE(QueryText("SELECT password_hash FROM users WHERE id = 'viewer-1'"), old_hash);
  // Changing one's own password leaves updated_at alone, whereas UpdateOperator stamps it on each
  // successful update.
  EXPECT_EQ(QueryText("SELECT updated_at FROM users WHERE id = 'viewer-1'"), updated);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions WHERE revoke_reason = 'password_changed'"), 2);
  for (const auto& id : want) {
    EXPECT_EQ(QueryText("SELECT revoked_at FROM sessions WHERE id = ?", {id}), ToTS(clock_->Now()));
  }
  auto refused = AuthenticateAccessToken(*store_, other.access_token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), kSessionNotFound));
  // Only the sessions of the user whose password changed are ended; the owner's goes on.
  EXPECT_TRUE(AuthenticateAccessToken(*store_, owner.access_token).has_value());
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = "
                      "'auth.password_changed'"),
            R"({"userId":"viewer-1"})");
  EXPECT_TRUE(LoginOwner(*store_, "Vic", "new-pass").has_value());
}

// Calls the committing half directly, with the hash the password was checked against, to replay a
// change made between check and commit. The commit goes through only if the stored hash is still
// the checked one and the user is enabled.
TEST_F(OwnerTest, PasswordChangeRefusedWhenTheHashChangedDuringTheCheck) {
  InsertUser("viewer-1", "Vic", "viewer");
  SessionContext caller = Context("viewer-1");
  const std::string checked = QueryText("SELECT password_hash FROM users WHERE id = 'viewer-1'");
  // While the current password was checked against `checked`, the account's password was
  // set again: the same password under a new salt, so only the hash tells.
  const std::string meanwhile = *auth::HashPassword(kDbTestPassword);
  Exec("UPDATE users SET password_hash = ? WHERE id = 'viewer-1'", {meanwhile});

  // The new hash is passed in ready-made and stored as given, so a short made-up text will do.
  auto stale = internal::CommitPasswordChange(*store_, caller, checked, "$2b$10$new");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(IsError(stale.error(), kInvalidCredentials));
  EXPECT_EQ(QueryText("SELECT password_hash FROM users WHERE id = 'viewer-1'"), meanwhile);
  // A refused commit must not end sessions either; the last step needs the caller's session still
  // live.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions WHERE revoked_at IS NOT NULL"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.password_changed'"),
            0);

  // A user disabled meanwhile is refused the same way.
  Exec("UPDATE users SET is_enabled = 0 WHERE id = 'viewer-1'");
  // The hash passed is now the stored one, so only the disabled account can cause this refusal.
  auto disabled = internal::CommitPasswordChange(*store_, caller, meanwhile, "$2b$10$new");
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(IsError(disabled.error(), kInvalidCredentials));
  Exec("UPDATE users SET is_enabled = 1 WHERE id = 'viewer-1'");

  // With the current hash and the user enabled again, the same call succeeds, which shows that the
  // two refusals came from those conditions alone.
  auto current = internal::CommitPasswordChange(*store_, caller, meanwhile, "$2b$10$new");
  ASSERT_TRUE(current.has_value()) << current.error().message();
  EXPECT_EQ(*current, std::vector<std::string>{caller.session_id});
  EXPECT_EQ(QueryText("SELECT password_hash FROM users WHERE id = 'viewer-1'"), "$2b$10$new");
}

}  // namespace
}  // namespace vesk::db
