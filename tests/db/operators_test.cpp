// Operator accounts on a real SQLite file: check order and texts, revocation only on a real
// change, the last enabled owner and the bootstrap-owner rules.
#include "db/operators.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "db/bootstrap_owner.h"
#include "db/owner.h"
#include "db/sessions.h"
#include "db/tickets.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using testing::kDbTestPassword;

// The tests share one signed-in owner, Boss, who is the caller unless a test passes another
// context. They call the operator functions on the store and then read users, sessions,
// audit_events and server_settings with plain SQL, so a returned value is checked against what was
// really written. Several tests are chains in which each step relies on the rows left by the step
// before, so steps cannot be reordered or dropped freely.
class OperatorsTest : public testing::DbStoreTest {
 protected:
  // The base set-up runs first because the inserts need its database, and the user row goes in
  // before Context opens a session for it. Boss starts as the only enabled owner, which the tests
  // on the last enabled owner build on.
  void SetUp() override {
    DbStoreTest::SetUp();
    InsertUser("owner-1", "Boss", "owner");
    boss_ = Context("owner-1");
  }
  // An empty password means that the stored one is kept. The caller is a pointer with a null
  // default because boss_ is a member and cannot be a default argument.
  Result<OperatorUpdateResult> Update(const std::string& id, const std::string& name, bool enabled,
                                      const std::string& password = "",
                                      const SessionContext* as = nullptr) {
    return UpdateOperator(*store_, id, name, password, enabled, as ? *as : boss_);
  }
  // Counts over the whole database, whoever acted, so a test can expect 0 after refusals to show
  // that they left no audit row.
  int64_t Audits(const std::string& action) {
    return QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = ?", {action});
  }
  // Reads the setting directly instead of asking BootstrapOwnerStatus, so a test can tell a
  // recorded choice from a derived state. With nothing recorded the text is <no row>.
  std::string RecordedBootstrapOwner() {
    return QueryText(
        "SELECT value FROM server_settings WHERE key = 'auth.bootstrap_owner_user_id'");
  }
  // A function that returns a value cannot use ASSERT_TRUE, so a failed status call is noted by
  // EXPECT_TRUE and a default state is returned; the test then goes on but is already marked as
  // failed.
  BootstrapOwnerState State() {
    auto s = BootstrapOwnerStatus(*store_);
    EXPECT_TRUE(s.has_value());
    return s.value_or(BootstrapOwnerState{});
  }

  // Belongs to a real session row, so an update of owner-1 that revokes sessions also returns this
  // session_id.
  SessionContext boss_;
};

// The names are picked so that letter case matters. Compared without case the order is bob, bob2,
// boss, carl; a bytewise sort would put BOB2 and Boss before bob. The viewer aaron would come
// first in either order if the role filter were lost.
TEST_F(OperatorsTest, ListOnlyOwnersByNameThenID) {
  InsertUser("id-b", "bob", "owner");
  InsertUser("id-a", "BOB2", "owner", /*enabled=*/false);
  InsertUser("id-v", "aaron", "viewer");
  InsertUser("id-c", "carl", "owner");
  Exec("UPDATE users SET is_enabled = 2 WHERE id = 'id-c'");
  auto list = ListOperators(*store_);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& a : *list) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"id-b", "id-a", "owner-1", "id-c"}));
  EXPECT_FALSE((*list)[3].is_enabled);  // only 1 counts as enabled

  // The whole text is compared, so the order of the keys and the time format with whole seconds
  // and Z are fixed here too.
  JSONWriter w;
  WriteJSON(w, (*list)[0]);
  EXPECT_EQ(w.str(), R"({"id":"id-b","username":"bob","roleId":"owner","roleName":"Owner",)"
                     R"("isEnabled":true,"createdAt":"2026-03-01T08:05:09Z"})");

  // One row with an unreadable time fails the whole list; the row is not skipped.
  Exec("UPDATE users SET created_at = 'then' WHERE id = 'id-c'");
  EXPECT_FALSE(ListOperators(*store_).has_value());
}

TEST_F(OperatorsTest, Create) {
  InsertUser("id-v", "Vic", "viewer");
  struct Case {
    const char* name;
    const ErrorKind* error;
  } refused[] = {
      {"  ", &kOperatorNotFound},
      {"vic", &kOperatorUsernameExists},  // held by a user of another role
      {" BOSS ", &kOperatorUsernameExists},
  };
  // Names are trimmed and compared without case: two blanks become an empty name, which gets the
  // not-found error, and " BOSS " becomes boss, which owner-1 holds.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = CreateOperator(*store_, c.name, "pw", boss_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), *c.error)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.error->text);
  }
  // bcrypt takes at most 72 bytes, so 73 is the shortest length that must be refused.
  auto too_long = CreateOperator(*store_, "Long", std::string(73, 'p'), boss_);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "bcrypt: password length exceeds 72 bytes");
  // The two rows are Boss and Vic: none of the four refusals above left a user behind, and none
  // was audited.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(Audits("operators.create"), 0);

  // Moves the clock from 08:05:09, the time the fixture's users carry, to 08:05:14, so the times
  // checked below can only come from this creation.
  clock_->Advance(std::chrono::seconds(5));
  auto made = CreateOperator(*store_, "  Ann  ", " two words ", boss_);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->username, "Ann");
  EXPECT_EQ(made->id.size(), 32u);
  EXPECT_EQ(made->role_id, "owner");
  EXPECT_EQ(made->role_name, "Owner");
  EXPECT_TRUE(made->is_enabled);
  EXPECT_EQ(ToTS(made->created_at), "2026-03-01T08:05:14Z");
  // Joining the columns checks them in one go. In SQLite a NULL in any part makes the whole result
  // NULL, so a column left unset fails the comparison as well.
  EXPECT_EQ(QueryText("SELECT normalized_username || '|' || is_enabled || '|' || updated_at FROM "
                      "users WHERE id = ?",
                      {made->id}),
            "ann|1|2026-03-01T08:05:14Z");
  EXPECT_EQ(QueryText("SELECT actor_username || '|' || paired_client_id || '|' || detail_json "
                      "FROM audit_events WHERE action = 'operators.create'"),
            "Boss|" + boss_.paired_client_id + R"(|{"operatorId":")" + made->id +
                R"(","roleId":"owner","username":"Ann"})");
  // The password is stored as given (not trimmed).
  EXPECT_TRUE(LoginOwner(*store_, "ann", " two words ").has_value());
  EXPECT_FALSE(LoginOwner(*store_, "ann", "two words").has_value());
}

// Each refusal in the order the checks run: a case that breaks several rules names the first.
TEST_F(OperatorsTest, UpdateCheckOrder) {
  InsertUser("id-v", "Vic", "viewer");
  InsertUser("id-o", "Olga", "owner", /*enabled=*/false);
  const std::string too_long(73, 'p');
  // Together the cases fix this order: the id must be an owner's, the name must not be blank,
  // callers may not disable themselves, the name must be free, and only then is the password
  // hashed. For example " VIC" with 73 bytes of password is refused for the name, while Olga's own
  // name with the same password gets as far as bcrypt.
  struct Case {
    const char* name;
    const char* id;
    const char* username;
    bool enabled;
    std::string password;
    const ErrorKind* error;  // nullptr: the hasher's refusal
  } cases[] = {
      {"unknown id", "nobody", "", false, too_long, &kOperatorNotFound},
      {"another role", "id-v", "Vic", true, "", &kOperatorNotFound},
      {"blank name", "owner-1", " ", false, too_long, &kOperatorNotFound},
      {"self disable before the name check", "owner-1", "vic", false, "",
       &kOperatorCannotDisableSelf},
      {"name taken", "id-o", " VIC", false, too_long, &kOperatorUsernameExists},
      {"hash after the checks", "id-o", "Olga", true, too_long, nullptr},
  };
  // A snapshot of the columns an update can change. The same text after all the cases shows that
  // no refusal wrote part of its change.
  const std::string before = QueryText(
      "SELECT group_concat(id || username || is_enabled || "
      "password_hash, ',') FROM users");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Update(c.id, c.username, c.enabled, c.password);
    ASSERT_FALSE(r.has_value());
    if (c.error) {
      EXPECT_TRUE(IsError(r.error(), *c.error)) << r.error().message();
      EXPECT_EQ(r.error().message(), c.error->text);
    } else {
      EXPECT_EQ(r.error().message(), "bcrypt: password length exceeds 72 bytes");
    }
  }
  EXPECT_EQ(QueryText("SELECT group_concat(id || username || is_enabled || password_hash, ',') "
                      "FROM users"),
            before);
  EXPECT_EQ(Audits("operators.update"), 0);

  // Another caller disabling the only enabled owner: a taken name is refused first.
  InsertUser("id-a", "Ann", "owner");
  // The rule on the last enabled owner needs a second caller: Boss disabling owner-1 would be
  // stopped earlier by the self check. The context is taken while Ann is still enabled.
  SessionContext ann = Context("id-a");
  ASSERT_TRUE(Update("id-a", "Ann", false).has_value());  // Boss stays the only enabled owner
  auto taken = Update("owner-1", "vic", false, "", &ann);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(IsError(taken.error(), kOperatorUsernameExists));
  // The name is now Boss's own, so the name check passes and the count of enabled owners decides.
  // Ann is disabled at this point, so disabling Boss would leave none.
  auto last = Update("owner-1", "Boss", false, "", &ann);
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(IsError(last.error(), kEnabledOwnerRequired));
  EXPECT_EQ(last.error().message(), "at least one enabled owner is required");
  // Disabling the other enabled owner succeeds while the caller is enabled.
  ASSERT_TRUE(Update("id-a", "Ann", true).has_value());
  ASSERT_TRUE(Update("owner-1", "Boss", false, "", &ann).has_value());
}

// The cases form a chain on one account: each starts from the name, state and password the
// previous one left. That is why previousUsername turns from Ann to ANN after the rename, and why
// the same disabling update revokes the first time and not the second.
TEST_F(OperatorsTest, RevocationOnlyOnARealChange) {
  InsertUser("id-a", "Ann", "owner");
  struct Case {
    const char* name;
    const char* username;
    bool enabled;
    const char* password;
    bool revokes;
    const char* detail;
  } cases[] = {
      {"nothing changes", "Ann", true, "", false,
       R"({"isEnabled":true,"operatorId":"id-a","passwordChanged":false,)"
       R"("previousUsername":"Ann","username":"Ann"})"},
      {"blank password is no password", " Ann ", true, " \t ", false,
       R"({"isEnabled":true,"operatorId":"id-a","passwordChanged":false,)"
       R"("previousUsername":"Ann","username":"Ann"})"},
      {"letter case is a rename", "ANN", true, "", true,
       R"({"isEnabled":true,"operatorId":"id-a","passwordChanged":false,)"
       R"("previousUsername":"Ann","username":"ANN"})"},
      {"new password", "ANN", true, "next secret", true,
       R"({"isEnabled":true,"operatorId":"id-a","passwordChanged":true,)"
       R"("previousUsername":"ANN","username":"ANN"})"},
      {"disable", "ANN", false, "", true,
       R"({"isEnabled":false,"operatorId":"id-a","passwordChanged":false,)"
       R"("previousUsername":"ANN","username":"ANN"})"},
      {"still disabled", "ANN", false, "", false,
       R"({"isEnabled":false,"operatorId":"id-a","passwordChanged":false,)"
       R"("previousUsername":"ANN","username":"ANN"})"},
      {"enable", "ANN", true, "", true,
       R"({"isEnabled":true,"operatorId":"id-a","passwordChanged":false,)"
       R"("previousUsername":"ANN","username":"ANN"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh session to lose. This includes the cases that start with the account
    // disabled, so Issue has to work for a disabled user too.
    AuthSession live = Issue("id-a");
    // Gives each case its own time, so the check of updated_at below shows that the row is stamped
    // even when nothing else changes.
    clock_->Advance(std::chrono::seconds(1));
    const std::string hash_before = QueryText("SELECT password_hash FROM users WHERE id = 'id-a'");
    auto r = Update("id-a", c.username, c.enabled, c.password);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->account.username, TrimSpace(c.username));
    EXPECT_EQ(r->account.is_enabled, c.enabled);
    EXPECT_EQ(r->account.role_name, "Owner");
    EXPECT_EQ(QueryText("SELECT updated_at FROM users WHERE id = 'id-a'"), ToTS(clock_->Now()));
    // The highest rowid is the row this case added. An update that changes nothing is audited as
    // well, with passwordChanged false.
    EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = 'operators.update' "
                        "ORDER BY rowid DESC LIMIT 1"),
              c.detail);
    const int64_t unrevoked = QueryInt(
        "SELECT COUNT(*) FROM sessions WHERE id = ? AND revoked_at IS NULL", {live.session_id});
    if (c.revokes) {
      // Exactly one id is expected: Boss's session belongs to another user, and sessions of
      // earlier cases are already ended and must not be reported again.
      EXPECT_EQ(r->revoked_session_ids, std::vector<std::string>{live.session_id});
      EXPECT_EQ(unrevoked, 0);
      EXPECT_EQ(QueryText("SELECT revoke_reason FROM sessions WHERE id = ?", {live.session_id}),
                "operator_updated");
    } else {
      EXPECT_TRUE(r->revoked_session_ids.empty());
      EXPECT_EQ(unrevoked, 1);
    }
    // Hashing draws a new salt, so even hashing the same password again would change the stored
    // text. The hash may differ only in the case that sets next secret. The std::string is needed
    // because comparing two char pointers would compare addresses.
    EXPECT_EQ(QueryText("SELECT password_hash FROM users WHERE id = 'id-a'") != hash_before,
              std::string(c.password) == "next secret");
    // End this case's session so that the next case starts from one live session.
    Exec("UPDATE sessions SET revoked_at = 'x' WHERE user_id = 'id-a'");
  }
  // The password set in the fourth case outlives the later updates with an empty one, and the last
  // case has enabled the account again.
  EXPECT_TRUE(LoginOwner(*store_, "ann", "next secret").has_value());
}

// Only disabling oneself is refused. A caller who changes their own name or password loses all
// their sessions, the one making the request included.
TEST_F(OperatorsTest, SelfUpdateMayRenameAndRevokesOwnSessions) {
  AuthSession other = Issue("owner-1");
  auto r = Update("owner-1", "TheBoss", true, "fresh secret");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::string> revoked = r->revoked_session_ids;
  // Both lists are sorted because the order of the returned ids is not part of what is tested.
  std::sort(revoked.begin(), revoked.end());
  std::vector<std::string> want{boss_.session_id, other.session_id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(revoked, want);
  EXPECT_FALSE(AuthenticateAccessToken(*store_, other.access_token).has_value());
  EXPECT_TRUE(LoginOwner(*store_, "theboss", "fresh secret").has_value());
}

TEST_F(OperatorsTest, DeleteChecksAndOrder) {
  InsertUser("id-v", "Vic", "viewer");
  InsertUser("id-d", "Dora", "owner", /*enabled=*/false);
  // The self case would also break the rule on the last enabled owner, since Dora is disabled and
  // Boss is the only one left; the self check has to answer first.
  struct Case {
    const char* name;
    const char* id;
    const ErrorKind* error;
  } cases[] = {
      {"unknown", "nobody", &kOperatorNotFound},
      {"another role", "id-v", &kOperatorNotFound},
      {"self", "owner-1", &kOperatorCannotDeleteSelf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DeleteOperator(*store_, c.id, boss_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), *c.error)) << r.error().message();
    EXPECT_EQ(r.error().message(), c.error->text);
  }

  // The disabled owner goes, with its sessions, their tickets and its pairing codes.
  AuthSession live = Issue("id-d");
  // A session that is logged out keeps its row. The deletion must remove both rows, yet return
  // only the live id, because the other session had already ended.
  AuthSession ended = Issue("id-d");
  ASSERT_TRUE(LogoutSession(*store_, ended.refresh_token).has_value());
  SessionContext ctx;
  ctx.session_id = live.session_id;
  ctx.paired_client_id = live.paired_client_id;
  ASSERT_TRUE(IssueWSTicket(*store_, ctx).has_value());
  Exec(
      "INSERT INTO pairing_codes (id, created_by_user_id, expires_at, created_at) VALUES ('pc', "
      "'id-d', 'x', 'x')");
  auto ids = DeleteOperator(*store_, "id-d", boss_);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, std::vector<std::string>{live.session_id});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions WHERE user_id = 'id-d'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ws_tickets"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pairing_codes"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM users WHERE id = 'id-d'"), 0);
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = 'operators.delete'"),
            R"({"operatorId":"id-d","username":"Dora"})");

  // The only enabled owner, deleted on a disabled owner's request.
  InsertUser("id-x", "Xena", "owner", /*enabled=*/false);
  SessionContext xena;  // a disabled account cannot authenticate; the caller as the API knew it
  xena.user.id = "id-x";
  xena.user.username = "Xena";
  // The caller's id has to differ from owner-1, or the self check would answer before the count of
  // enabled owners is looked at.
  auto last = DeleteOperator(*store_, "owner-1", xena);
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(IsError(last.error(), kEnabledOwnerRequired));
  // The one row is Dora's deletion; the refused one added none.
  EXPECT_EQ(Audits("operators.delete"), 1);
}

// Deleting an enabled owner needs a resolved bootstrap owner; disabling one does not. The
// recorded choice follows deletions and disabling.
TEST_F(OperatorsTest, BootstrapOwnerRules) {
  InsertUser("id-a", "Ann", "owner");  // two enabled owners, none recorded
  // With two enabled owners and no recorded choice, nothing tells which of them is the bootstrap
  // owner, so the state is unresolved.
  EXPECT_FALSE(State().resolved);
  auto refused = DeleteOperator(*store_, "id-a", boss_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), kBootstrapOwnerResolutionRequired));
  EXPECT_EQ(refused.error().message(), "bootstrap owner resolution required");
  // The own-account check comes first.
  EXPECT_TRUE(
      IsError(DeleteOperator(*store_, "owner-1", boss_).error(), kOperatorCannotDeleteSelf));

  // Disabling stays allowed and records the one enabled owner left.
  ASSERT_TRUE(Update("id-a", "Ann", false).has_value());
  EXPECT_EQ(RecordedBootstrapOwner(), "owner-1");
  // Enabling Ann again brings back two enabled owners, but the record made by the step before
  // stays, so the state remains resolved, unlike at the start of the test.
  ASSERT_TRUE(Update("id-a", "Ann", true).has_value());
  EXPECT_TRUE(State().resolved);  // Boss is recorded among two enabled owners

  // Deleting the recorded owner (by Ann) leaves Ann alone: she is recorded.
  SessionContext ann = Context("id-a");
  ASSERT_TRUE(DeleteOperator(*store_, "owner-1", ann).has_value());
  EXPECT_EQ(RecordedBootstrapOwner(), "id-a");
  // A further enabled owner does not disturb the record: Ann stays the bootstrap owner while the
  // count rises to 2.
  auto added = CreateOperator(*store_, "Cleo", "pw", ann);
  ASSERT_TRUE(added.has_value());
  BootstrapOwnerState s = State();
  EXPECT_TRUE(s.resolved);
  EXPECT_EQ(s.bootstrap_owner_user_id, "id-a");
  EXPECT_EQ(s.enabled_owner_count, 2);
  // Resolved again, so another enabled owner can be deleted.
  ASSERT_TRUE(DeleteOperator(*store_, added->id, ann).has_value());
}

// The counterpart of the case where disabling leaves a single owner, who is then recorded. Here
// three are enabled and two remain, so no one can be picked and the record is removed.
TEST_F(OperatorsTest, DisablingTheRecordedOwnerClearsTheChoice) {
  InsertUser("id-a", "Ann", "owner");
  InsertUser("id-c", "Cleo", "owner");
  // The caller need not be the one chosen: Boss records Ann.
  ASSERT_TRUE(ResolveBootstrapOwner(*store_, "id-a", boss_).has_value());
  EXPECT_EQ(RecordedBootstrapOwner(), "id-a");
  // Two enabled owners remain and neither is recorded: the choice is open again.
  ASSERT_TRUE(Update("id-a", "Ann", false).has_value());
  EXPECT_EQ(RecordedBootstrapOwner(), "<no row>");
  EXPECT_FALSE(State().resolved);
  // Cleo is enabled, so deleting her needs a resolved choice, which has just been lost.
  EXPECT_TRUE(
      IsError(DeleteOperator(*store_, "id-c", boss_).error(), kBootstrapOwnerResolutionRequired));
  // A disabled owner is deleted without a resolution; the deletion reconciles nothing new.
  ASSERT_TRUE(DeleteOperator(*store_, "id-a", boss_).has_value());
  EXPECT_FALSE(State().resolved);
}

}  // namespace
}  // namespace vesk::db
