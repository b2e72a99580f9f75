// Bootstrap-owner state, resolution, recovery and reconciliation.
#include "db/bootstrap_owner.h"

#include <gtest/gtest.h>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

// The tests set up user rows and then drive the status, resolve and recover calls on a real store,
// checking both the returned state and the rows left in users, sessions, server_settings and
// audit_events. Reading the status derives the owner from the enabled owners or the stored record.
// Resolving or recovering writes that record, and reopening the store runs the reconciliation that
// keeps or deletes it. Each test therefore ends with a reopen, to show what survives a restart.
class BootstrapOwnerTest : public testing::DbStoreTest {
 protected:
  std::string Setting(const std::string& key) {
    return QueryText("SELECT value FROM server_settings WHERE key = ?", {key});
  }
  // Built by hand rather than from an issued session, so the name passed here is what later shows
  // up as auth.bootstrap_owner_resolved_by.
  SessionContext Actor(const std::string& name) {
    SessionContext ctx;
    ctx.user.id = "actor";
    ctx.user.username = name;
    ctx.paired_client_id = "vesk-internal-auth";
    return ctx;
  }
};

TEST_F(BootstrapOwnerTest, StateFromTheEnabledOwners) {
  auto empty = BootstrapOwnerStatus(*store_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->required);
  EXPECT_FALSE(empty->resolved);
  EXPECT_EQ(empty->enabled_owner_count, 0);
  EXPECT_TRUE(empty->candidates.empty());

  // One enabled owner is enough to resolve the state with no record stored. The row count below
  // shows that reading the status does not save that answer.
  InsertUser("o1", "Zed", "owner");
  auto single = BootstrapOwnerStatus(*store_);
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->resolved);
  EXPECT_EQ(single->bootstrap_owner_user_id, "o1");
  ASSERT_TRUE(single->bootstrap_owner.has_value());
  EXPECT_EQ(single->bootstrap_owner->username, "Zed");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM server_settings"), 0);  // nothing written

  // Three owner rows now exist but o3 is disabled, so the count is 2 and neither candidate is
  // picked over the other.
  InsertUser("o2", "amy", "owner");
  InsertUser("o3", "Off", "owner", /*enabled=*/false);
  auto two = BootstrapOwnerStatus(*store_);
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(two->resolved);
  EXPECT_TRUE(two->required);
  EXPECT_EQ(two->enabled_owner_count, 2);
  ASSERT_EQ(two->candidates.size(), 2u);
  // Candidates are not in insertion order, which would give Zed first, nor in byte order, where
  // "Z" also sorts before "a".
  EXPECT_EQ(two->candidates[0].username, "amy");

  // A stored id that names a disabled owner leaves the state unresolved, and the next
  // reconciliation (at start) deletes the record.
  Exec(
      "INSERT INTO server_settings (key, value, updated_at) VALUES "
      "('auth.bootstrap_owner_user_id', 'o3', 'x'), ('auth.bootstrap_owner_resolved_by', 'z', "
      "'x')");
  EXPECT_FALSE(BootstrapOwnerStatus(*store_)->resolved);
  ReopenStore();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM server_settings"), 0);
}

TEST_F(BootstrapOwnerTest, ResolveRecordsOneOfTheEnabledOwners) {
  InsertUser("o1", "Ann", "owner");
  InsertUser("o2", "Ben", "owner");
  InsertUser("o3", "Off", "owner", false);
  InsertUser("v1", "Vic", "viewer");
  // Each id breaks one condition: o3 is an owner but disabled, v1 is not an owner. Both give the
  // same error, while an unknown id has its own.
  for (const char* bad : {"o3", "v1"}) {
    auto r = ResolveBootstrapOwner(*store_, bad, Actor("Ann"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), kBootstrapOwnerTargetInvalid));
  }
  auto missing = ResolveBootstrapOwner(*store_, "ghost", Actor("Ann"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kUserNotFound));

  auto ok = ResolveBootstrapOwner(*store_, "o2", Actor("Ann"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->resolved);
  EXPECT_EQ(ok->bootstrap_owner_user_id, "o2");
  EXPECT_EQ(Setting("auth.bootstrap_owner_resolved_by"), "Ann");
  EXPECT_EQ(Setting("auth.bootstrap_owner_resolved_at"), ToTS(clock_->Now()));
  // The detail is compared as text, so the order of its keys counts too.
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = "
                      "'bootstrap_owner.resolve'"),
            R"({"bootstrapOwner":"Ben","bootstrapOwnerUserId":"o2"})");

  // Already resolved: the current state, nothing written.
  auto again = ResolveBootstrapOwner(*store_, "o1", Actor("Ben"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bootstrap_owner_user_id, "o2");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = "
                     "'bootstrap_owner.resolve'"),
            1);
  ReopenStore();  // the choice holds across restarts
  // Ann and Ben are both still enabled owners, so o2 can only come from the stored record.
  EXPECT_EQ(BootstrapOwnerStatus(*store_)->bootstrap_owner_user_id, "o2");
  EXPECT_EQ(Setting("auth.bootstrap_owner_resolved_by"), "Ann");
}

TEST_F(BootstrapOwnerTest, RecoverPromotesAnyUserWhenNoEnabledOwnerExists) {
  InsertUser("o1", "Ann", "owner", false);
  // Vic is disabled as well as a viewer, so recovery has to change both the role and the enabled
  // flag.
  InsertUser("v1", "Vic", "viewer", false);
  std::string s1 = Issue("v1").session_id;

  auto r = RecoverBootstrapOwner(*store_, "v1", Actor("local"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->state.resolved);
  EXPECT_EQ(r->state.bootstrap_owner_user_id, "v1");
  EXPECT_EQ(r->revoked_session_ids, std::vector<std::string>{s1});
  EXPECT_EQ(QueryText("SELECT role_id || '|' || role_name || '|' || is_enabled FROM users WHERE "
                      "id = 'v1'"),
            "owner|Owner|1");
  EXPECT_EQ(QueryText("SELECT revoke_reason FROM sessions WHERE id = ?", {s1}),
            "bootstrap_owner_recovered");
  EXPECT_EQ(Setting("auth.bootstrap_owner_resolved_by"), "local");

  // Once resolved, recovery changes nothing.
  auto again = RecoverBootstrapOwner(*store_, "o1", Actor("local"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->revoked_session_ids.empty());
  // Ann stays disabled: the second call succeeds but returns the existing state without promoting
  // its target.
  EXPECT_EQ(QueryInt("SELECT is_enabled FROM users WHERE id = 'o1'"), 0);

  // A later reconciliation keeps the name of whoever resolved it.
  ReopenStore();
  // Vic is now the single enabled owner and could be derived without a record, yet the reopen must
  // not replace the stored name.
  EXPECT_EQ(Setting("auth.bootstrap_owner_resolved_by"), "local");
}

}  // namespace
}  // namespace vesk::db
