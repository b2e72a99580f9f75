// Roles: list, create, update, delete with their checks and revocations.
#include "db/roles.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/bootstrap_owner.h"
#include "db/operators.h"
#include "db/owner.h"
#include "db/roles_internal.h"
#include "db/sessions.h"
#include "support/db_store_fixture.h"
#include "support/temp_dir.h"

namespace vesk::db {
namespace {

// Fixture for the role tests: it seeds one owner account and keeps that account's context in
// actor_, which the tests pass to each store write as the one who makes the change. The store, the
// clock and the raw SQL helpers come from DbStoreTest.
class RolesTest : public testing::DbStoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the user row and the context below are made
    // against its store.
    DbStoreTest::SetUp();
    // This account is also the one user counted for the Owner role in the list test, so a second
    // owner added here would change that number.
    InsertUser("owner-1", "Boss", "owner");
    actor_ = Context("owner-1");
  }
  // Keeps the order in which ListRoles returned the roles, so one comparison checks both the order
  // and which roles exist.
  std::vector<std::string> ListedIDs() {
    auto roles = ListRoles(*store_);
    EXPECT_TRUE(roles.has_value());
    std::vector<std::string> ids;
    for (const auto& r : *roles) ids.push_back(r.id);
    return ids;
  }
  SessionContext actor_;
};

TEST_F(RolesTest, ListOrdersBuiltInsFirstThenByName) {
  // The ids run against the names on purpose. Sorting by id would give a, b, zz, and a
  // case-sensitive sort by name would put "Beta" before "aardvark"; the expected zz, b, a comes
  // only from names compared without case.
  ASSERT_TRUE(CreateRole(*store_, "zz", "aardvark", {}, actor_).has_value());
  ASSERT_TRUE(CreateRole(*store_, "b", "Beta", {}, actor_).has_value());
  ASSERT_TRUE(CreateRole(*store_, "a", "beta2", {}, actor_).has_value());
  EXPECT_EQ(ListedIDs(),
            (std::vector<std::string>{"owner", "admin", "moderator", "viewer", "zz", "b", "a"}));
  auto roles = *ListRoles(*store_);
  EXPECT_TRUE(roles[0].is_built_in);
  EXPECT_EQ(roles[0].name, "Owner");
  EXPECT_EQ(roles[0].assigned_user_count, 1);
  // Index 4 is the first place after the four built-in roles, here the role named aardvark.
  EXPECT_FALSE(roles[4].is_built_in);

  // A custom role with a built-in id is listed in that place and counts as built in.
  Exec("DELETE FROM roles WHERE id = 'admin'");
  // The id is trimmed before it is stored, so " admin " becomes the built-in id "admin". The place
  // in the list follows from the id: the new name "Staff" does not move the role from index 1.
  auto admin = CreateRole(*store_, " admin ", "Staff", {{"server.view", true}}, actor_);
  ASSERT_TRUE(admin.has_value()) << admin.error().message();
  EXPECT_EQ(ListedIDs()[1], "admin");
  EXPECT_TRUE(admin->is_built_in);
}

// A stored permissions text that is not an object fails with the decoder's own type names
// ("bool", not the library's "boolean").
TEST(ParsePermissionsTest, ANonObjectNamesItsKindAsTheDecoderDoes) {
  struct Case {
    const char* text;
    const char* kind;
  } cases[] = {{"true", "bool"}, {"[1]", "array"}, {"\"x\"", "string"}, {"5", "number"}};
  for (const auto& c : cases) {
    // Each text is valid JSON, so the failure comes from the kind of the top-level value and not
    // from a syntax error.
    auto got = internal::ParsePermissions(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), std::string("json: cannot unmarshal ") + c.kind +
                                         " into Go value of type auth.PermissionMap");
  }
  // JSON null is the exception among the values that are no object: it is accepted.
  EXPECT_TRUE(internal::ParsePermissions("null").has_value());
}

TEST_F(RolesTest, CreateChecksNamesAndPermissions) {
  // The cases share one store and run in order. The fourth creates "Moderators", and the fifth is
  // refused just because that role then exists, so the two must not be swapped.
  struct Case {
    const char* name;
    PermissionMap permissions;
    std::string error;  // empty = success
  } cases[] = {
      {"   ", {}, "role name is required"},
      {"viewer", {}, "role name already exists"},  // NOCASE against "Viewer"
      {"Ops", {{"server.view", true}, {"made.up", true}}, "unknown permission key: made.up"},
      {" Moderators ", {{"server.view", true}, {"made.up", false}}, ""},
      {"moderators", {}, "role name already exists"},
  };
  for (const auto& c : cases) {
    auto r = CreateRole(*store_, "", c.name, c.permissions, actor_);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->id.size(), 32u);
      // The stored name is the trimmed one, which is why "moderators" in the next case collides
      // with it.
      EXPECT_EQ(r->name, "Moderators");
      // The key made.up was given as false, so it is neither refused nor stored. The third case
      // passes the same key as true and fails.
      EXPECT_EQ(r->permissions, (PermissionMap{{"server.view", true}}));
      EXPECT_EQ(QueryText("SELECT permissions FROM roles WHERE id = ?", {r->id}),
                R"({"server.view":true})");
      // The detail is compared as raw text, so the key order and the missing spaces are part of
      // what is checked.
      EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = 'roles.create'"),
                R"({"name":"Moderators","roleId":")" + r->id + R"("})");
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // An id in use is the store's own refusal, not the engine's constraint text.
  auto dup = CreateRole(*store_, " viewer ", "Other", {}, actor_);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsError(dup.error(), kRoleIDExists)) << dup.error().message();
  // The name "Other" is free, so the trimmed id "viewer" alone caused the refusal, and no row may
  // be left from the attempt.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roles WHERE name = 'Other'"), 0);
}

TEST_F(RolesTest, UpdateRevokesEverySessionOfTheRole) {
  InsertUser("v1", "Vee", "viewer");
  InsertUser("v2", "Wes", "viewer");
  // Three live sessions over two users: v1 holds two of them, so a revocation that stopped after
  // one session per user would be noticed.
  std::vector<std::string> sessions = {Issue("v1").session_id, Issue("v1").session_id,
                                       Issue("v2").session_id};
  // A fourth session that is logged out before the update. It must not turn up among the revoked
  // ids, and its own revoke reason must survive.
  AuthSession old = Issue("v2");
  ASSERT_TRUE(LogoutSession(*store_, old.refresh_token).has_value());
  // Moves the time on, so that updated_at of v1 below can match only if the update rewrote the
  // user row.
  clock_->Advance(std::chrono::minutes(1));

  // Same name in another case, same permissions: still an update that revokes.
  auto r = UpdateRole(*store_, "viewer", "VIEWER", auth::BuiltInRoles()["viewer"], actor_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The order of the revoked ids is not part of the check, so both lists are sorted before they
  // are compared.
  std::sort(r->revoked_session_ids.begin(), r->revoked_session_ids.end());
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(r->revoked_session_ids, sessions);
  EXPECT_EQ(r->role.name, "VIEWER");
  EXPECT_EQ(r->role.assigned_user_count, 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions WHERE revoke_reason = 'role_updated'"), 3);
  EXPECT_EQ(QueryText("SELECT revoke_reason FROM sessions WHERE id = ?", {old.session_id}),
            "session_revoked");
  // Users carry a copy of their role's name, and a rename has to write that copy too.
  EXPECT_EQ(QueryText("SELECT role_name || '|' || updated_at FROM users WHERE id = 'v1'"),
            "VIEWER|" + ToTS(clock_->Now()));
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = 'roles.update'"),
            R"({"name":"VIEWER","previousName":"Viewer","roleId":"viewer"})");

  // "admin" meets the built-in "Admin" because names are compared without case. The role's own
  // name in another case was accepted above, so the check leaves out the role being updated.
  auto taken = UpdateRole(*store_, "viewer", "admin", {}, actor_);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(IsError(taken.error(), kRoleNameExists));
  // UpdateRole takes the id as given: "viewer " with a trailing space is not found, whereas
  // CreateRole trims its id.
  auto missing = UpdateRole(*store_, "viewer ", "X", {}, actor_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kRoleNotFound));
}

TEST_F(RolesTest, OwnerRoleAlwaysKeepsTheAccountKeys) {
  // An empty map asks for all permissions to be removed; the account keys have to come back all
  // the same.
  auto r = UpdateRole(*store_, "owner", "Owner", {}, actor_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  PermissionMap want;
  for (const auto& k : auth::AccountManagementKeys()) want[k] = true;
  EXPECT_EQ(r->role.permissions, want);
  auto stored = QueryText("SELECT permissions FROM roles WHERE id = 'owner'");
  // The text is spelled out with its keys in sorted order. A change to the set of account
  // management keys needs a change here, while the map above follows by itself.
  EXPECT_EQ(stored,
            R"({"roles.edit":true,"roles.view":true,"users.create":true,"users.disable":true,)"
            R"("users.edit":true,"users.enable":true,"users.view":true})");
}

// The list shows each role's stored text as it reads now, written through the store or not;
// the owner's account keys that authentication adds are not shown where the text lacks them.
TEST_F(RolesTest, ListFollowsTheStoredTextAndShowsItAsStored) {
  // The return type is written out because a bare {} gives the compiler nothing to deduce it from.
  auto permissions_of = [&](std::string_view id) -> PermissionMap {
    auto roles = ListRoles(*store_);
    EXPECT_TRUE(roles.has_value());
    if (!roles) return {};
    for (const auto& r : *roles) {
      if (r.id == id) return r.permissions;
    }
    // Without this failure a missing role would look like a role with an empty permission map.
    ADD_FAILURE() << "no role " << id;
    return {};
  };
  Exec("UPDATE roles SET permissions = ? WHERE id = 'owner'", {R"({"server.view":true})"});
  const PermissionMap just_view{{"server.view", true}};
  // Reads twice, so that both a fresh read and one that can be answered from the kept list are
  // checked.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(permissions_of("owner"), just_view);
  auto auth = PermissionsForRole(*store_, "owner");
  ASSERT_TRUE(auth.has_value());
  // The stored text holds only server.view, so users.edit was added by the lookup that
  // authentication uses.
  EXPECT_TRUE(auth->contains("users.edit"));
  // Lists once more after that lookup, to show that the added keys did not find their way into the
  // list.
  EXPECT_EQ(permissions_of("owner"), just_view);

  Exec("UPDATE roles SET permissions = ? WHERE id = 'viewer'", {R"({"chat.view":false})"});
  // A false entry written straight to the table is shown as it is, although CreateRole would have
  // dropped it.
  EXPECT_EQ(permissions_of("viewer"), (PermissionMap{{"chat.view", false}}));
  Exec("UPDATE roles SET permissions = ? WHERE id = 'viewer'", {"[1]"});
  // One role whose permissions cannot be decoded fails the whole list; it is not skipped.
  EXPECT_FALSE(ListRoles(*store_).has_value());
  Exec("UPDATE roles SET permissions = ? WHERE id = 'viewer'", {" "});
  // A lone space is no JSON text and is refused too, not read as an empty map.
  EXPECT_FALSE(ListRoles(*store_).has_value());
}

// The list is kept between writes; any row written, through the store or by a plain
// statement, shows at the next read, and a kept list never answers for another database.
TEST_F(RolesTest, ListIsReadAgainAfterEveryWrite) {
  // Returns -1 for a role that is not listed, which keeps it apart from a listed role without
  // users, 0.
  auto count_of = [&](db::Store& store, std::string_view id) -> int64_t {
    auto roles = ListRoles(store);
    EXPECT_TRUE(roles.has_value());
    if (!roles) return -1;
    for (const auto& r : *roles) {
      if (r.id == id) return r.assigned_user_count;
    }
    return -1;
  };
  EXPECT_EQ(count_of(*store_, "viewer"), 0);
  // No write lies between this read and the one before, so the kept list may answer here and must
  // give the same count.
  EXPECT_EQ(count_of(*store_, "viewer"), 0);
  InsertUser("v1", "Vee", "viewer");
  // The count comes from the users, so a kept list has to give way after a write to users as well
  // as after one to roles.
  EXPECT_EQ(count_of(*store_, "viewer"), 1);
  Exec("UPDATE users SET role_id = 'moderator' WHERE id = 'v1'");
  EXPECT_EQ(count_of(*store_, "viewer"), 0);
  EXPECT_EQ(count_of(*store_, "moderator"), 1);
  ASSERT_TRUE(CreateRole(*store_, "c1", "Custom", {}, actor_).has_value());
  EXPECT_EQ(count_of(*store_, "c1"), 0);

  // Another database answers with its own list, and this one's stays as it was.
  testing::TempDir other;
  auto second = db::Store::Open(other.Sub("vesk.db"), std::string(64, 'a'), other.Sub("state.json"),
                                Options());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The reads alternate between the stores: c1 is missing in the second (-1) and present without
  // users in the first (0). A list kept without regard to its store would give a wrong answer to
  // one of them.
  EXPECT_EQ(count_of(**second, "c1"), -1);
  EXPECT_EQ(count_of(*store_, "c1"), 0);
  EXPECT_EQ(count_of(**second, "c1"), -1);
  // Closed by hand so that an error on closing is reported, and while the directory that holds its
  // files still exists.
  ASSERT_TRUE((*second)->Close().has_value());
}

TEST_F(RolesTest, DeleteMovesUsersToTheReplacement) {
  InsertUser("m1", "Mo", "moderator");
  std::string s1 = Issue("m1").session_id;

  // The moderator role has a user, so a blank replacement is refused. An unknown replacement and
  // an unknown role to delete both give kRoleNotFound.
  struct Case {
    const char* id;
    const char* replacement;
    const ErrorKind* error;
  } refused[] = {
      {"owner", "admin", &kOwnerRoleCannotBeDeleted},
      {"moderator", "  ", &kRoleDeleteRequiresReplacement},
      {"moderator", "nope", &kRoleNotFound},
      {"moderator", "moderator", &kRoleReplacementIsSelf},
      {"nope", "admin", &kRoleNotFound},
  };
  for (const auto& c : refused) {
    auto r = DeleteRole(*store_, c.id, c.replacement, actor_);
    ASSERT_FALSE(r.has_value()) << c.id << "/" << c.replacement;
    EXPECT_TRUE(IsError(r.error(), *c.error)) << r.error().message();
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM roles WHERE id = 'moderator'"), 1);
  // QueryText shows a NULL column as "<null>", so the session is still live after the five
  // refusals.
  EXPECT_EQ(QueryText("SELECT revoked_at FROM sessions WHERE id = ?", {s1}), "<null>");

  auto r = DeleteRole(*store_, "moderator", "admin", actor_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The result lists the sessions that the deletion revoked, here the single one of m1.
  EXPECT_EQ(*r, std::vector<std::string>{s1});
  EXPECT_EQ(QueryText("SELECT revoke_reason FROM sessions WHERE id = ?", {s1}), "role_deleted");
  EXPECT_EQ(QueryText("SELECT role_id || '|' || role_name FROM users WHERE id = 'm1'"),
            "admin|Admin");
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = 'roles.delete'"),
            R"({"name":"Moderator","replacementName":"Admin","replacementRoleId":"admin",)"
            R"("roleId":"moderator"})");

  // Without users a replacement is optional, but one that is named must exist.
  auto bad = DeleteRole(*store_, "viewer", "ghost", actor_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsError(bad.error(), kRoleNotFound));
  auto ok = DeleteRole(*store_, "viewer", "", actor_);
  ASSERT_TRUE(ok.has_value());
  // Nobody held the viewer role, so there was no session to revoke.
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"owner", "admin"}));
}

// Every write of a role or a user through the store drops the kept permission maps once it has
// committed, so the next lookup builds them from the stored text again; one that fails its
// checks keeps them.
TEST_F(RolesTest, EveryRoleOrUserWriteDropsTheKeptPermissionMaps) {
  ASSERT_TRUE(CreateRole(*store_, "ops", "Ops", {{"server.view", true}}, actor_).has_value());
  InsertUser("u-ops", "Opsie", "ops");
  InsertUser("owner-2", "Second", "owner");
  struct Case {
    const char* name;
    std::function<void()> prepare;  // raw rows the write needs, before the maps are kept
    std::function<bool()> write;    // true when the write succeeded
    // True: the write has to succeed and drop both maps. False: it has to fail and leave both in
    // place.
    bool drops = true;
  };
  auto ok = [](const auto& r) { return r.has_value(); };
  // The cases build on each other and must keep their order: r2 is created first and deleted in
  // the third case, and u-ops is moved to viewer before it is deleted. The reopening comes last
  // because it replaces the store.
  const Case cases[] = {
      {"role created", {}, [&] { return ok(CreateRole(*store_, "r2", "R2", {}, actor_)); }},
      {"role's permissions changed",
       {},
       [&] {
         return ok(UpdateRole(*store_, "ops", "Ops", {{"chat.view", true}}, actor_));
       }},
      {"role deleted", {}, [&] { return ok(DeleteRole(*store_, "r2", "", actor_)); }},
      {"role name taken: nothing written",
       {},
       [&] { return ok(CreateRole(*store_, "r3", "Ops", {}, actor_)); },
       false},
      {"user created",
       {},
       [&] { return ok(CreateUser(*store_, "Newbie", "long enough pw", "viewer", actor_)); }},
      {"user moved to another role",
       {},
       [&] { return ok(UpdateUser(*store_, "u-ops", actor_, "Opsie", "", "viewer", true)); }},
      {"user deleted", {}, [&] { return ok(DeleteUser(*store_, "u-ops", actor_)); }},
      {"operator created",
       {},
       [&] { return ok(CreateOperator(*store_, "Op", "long enough pw", actor_)); }},
      {"operator updated",
       {},
       [&] { return ok(UpdateOperator(*store_, "owner-2", "Second", "", false, actor_)); }},
      {"operator deleted", {}, [&] { return ok(DeleteOperator(*store_, "owner-2", actor_)); }},
      {"owner password changed",
       {},
       [&] {
         return ok(ChangeOwnerPassword(*store_, testing::kDbTestPassword, "another pass", actor_));
       }},
      {"bootstrap owner recovered",
       [&] {
         // Disables all owner accounts by a raw statement, so that the recovery runs without an
         // enabled owner. The context taken in SetUp is still passed as the actor.
         Exec("UPDATE users SET is_enabled = 0 WHERE role_id = 'owner'");
         InsertUser("v-rec", "Rescuer", "viewer");
       },
       [&] { return ok(RecoverBootstrapOwner(*store_, "v-rec", actor_)); }},
      {"store opened: built-in roles seeded",
       {},
       [&] {
         ReopenStore();
         return store_ != nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    // These lookups fill the kept maps again after the previous case dropped them. The two checks
    // that follow make sure of it; otherwise "not kept" after the write would prove nothing.
    ASSERT_TRUE(PermissionsForRole(*store_, "owner").has_value());
    ASSERT_TRUE(PermissionsForRole(*store_, "viewer").has_value());
    ASSERT_TRUE(internal::RolePermissionsKept("owner"));
    ASSERT_TRUE(internal::RolePermissionsKept("viewer"));
    EXPECT_EQ(c.write(), c.drops);
    EXPECT_EQ(internal::RolePermissionsKept("owner"), !c.drops);
    EXPECT_EQ(internal::RolePermissionsKept("viewer"), !c.drops);
  }
}

}  // namespace
}  // namespace vesk::db
