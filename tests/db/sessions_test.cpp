// Sessions and access tokens against a real database file and a fake clock.
#include "db/sessions.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/ids.h"
#include "db/roles.h"
#include "db/sessions_internal.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Shared fixture: on top of what DbStoreTest prepares, every test starts with one user in the
// owner role and one in the viewer role, and no session. Tests move clock_ by hand instead of
// waiting, so expiry can be checked to the nanosecond, and read the tables directly to see what a
// call wrote.
class SessionsTest : public testing::DbStoreTest {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, because the inserts below need the database it prepares.
    DbStoreTest::SetUp();
    InsertUser("owner-1", "Boss", "owner");
    InsertUser("viewer-1", "Vic", "viewer");
  }
  // Reads the column straight from the row, since the session calls themselves do not report it. A
  // session that was never revoked gives the text "<null>", not an empty string.
  std::string RevokeReason(const std::string& session_id) {
    return QueryText("SELECT revoke_reason FROM sessions WHERE id = ?", {session_id});
  }
};

TEST_F(SessionsTest, IssueStoresOnlyHashesAndAuthenticates) {
  AuthSession s = Issue("viewer-1");
  EXPECT_EQ(s.session_id.size(), 32u);
  EXPECT_EQ(s.paired_client_id, "vesk-internal-auth");
  EXPECT_EQ(s.access_token_expires_at, clock_->Now() + hours(24));
  // Both lifetimes count from the moment of issue: 24 hours for the access token and 24 * 30 = 720
  // hours for the refresh token.
  EXPECT_EQ(s.refresh_token_expires_at, clock_->Now() + hours(24 * 30));
  EXPECT_EQ(QueryText("SELECT access_token_hash FROM sessions WHERE id = ?", {s.session_id}),
            HashToken(s.access_token));
  // Looks for each raw token in the column meant for its hash. A count of 0 shows that neither was
  // written there unhashed.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM sessions WHERE access_token_hash = ? OR "
                     "refresh_token_hash = ?",
                     {s.access_token, s.refresh_token}),
            0);
  // Issuing a session also stamps the paired client it runs under, with the same clock reading.
  EXPECT_EQ(QueryText("SELECT last_used_at FROM paired_clients WHERE id = 'vesk-internal-auth'"),
            ToTS(clock_->Now()));
  // The expected text is built from two raw strings around the id: the first ends with the quote
  // that opens the value, the second begins with the quote that closes it.
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = 'auth.login'"),
            R"({"sessionId":")" + s.session_id + R"("})");

  auto ctx = AuthenticateAccessToken(*store_, s.access_token);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  EXPECT_EQ(ctx->session_id, s.session_id);
  EXPECT_EQ(ctx->user.id, "viewer-1");
  EXPECT_EQ(ctx->user.username, "Vic");
  // The context carries the role's display name, "Viewer", which is distinct from the role id
  // "viewer" given to InsertUser.
  EXPECT_EQ(ctx->user.role_name, "Viewer");
  EXPECT_TRUE(ctx->user.is_enabled);
  EXPECT_EQ(ctx->permissions, auth::BuiltInRoles()["viewer"]);
  EXPECT_TRUE(ctx->Has("server.view"));
  EXPECT_FALSE(ctx->Has("server.start"));
}

TEST_F(SessionsTest, AccessTokenValidAtExpiryAndRefusedOneNanosecondLater) {
  AuthSession s = Issue("viewer-1");
  // The expiry instant itself still counts as valid; a token is refused only once the clock is
  // strictly past it.
  clock_->Set(s.access_token_expires_at);
  EXPECT_TRUE(AuthenticateAccessToken(*store_, s.access_token).has_value());
  clock_->Advance(nanoseconds(1));
  auto r = AuthenticateAccessToken(*store_, s.access_token);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsError(r.error(), kSessionExpired));
  EXPECT_EQ(r.error().message(), "session expired");
  EXPECT_EQ(RevokeReason(s.session_id), "<null>");  // authentication writes nothing
}

TEST_F(SessionsTest, RefreshRotatesBothTokens) {
  AuthSession s = Issue("viewer-1");
  // 30 hours lies beyond the 24 hour access lifetime but well inside the 720 hour refresh
  // lifetime.
  clock_->Advance(hours(30));  // the access token has expired; the refresh token has not
  auto r = RefreshSession(*store_, s.refresh_token);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->session_id, s.session_id);
  EXPECT_NE(r->access_token, s.access_token);
  EXPECT_NE(r->refresh_token, s.refresh_token);
  // The new lifetime starts at the refresh, not at the original issue: 30 + 24 = 54 hours after
  // the session began.
  EXPECT_EQ(r->access_token_expires_at, clock_->Now() + hours(24));
  EXPECT_EQ(QueryText("SELECT last_used_at FROM paired_clients WHERE id = 'vesk-internal-auth'"),
            ToTS(clock_->Now()));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = 'auth.refresh' AND "
                     "actor_username = 'Vic'"),
            1);
  EXPECT_TRUE(AuthenticateAccessToken(*store_, r->access_token).has_value());

  // Rotation replaces the tokens of the same session, so the old ones no longer match it. That is
  // why the old access token gives kSessionNotFound here and not kSessionExpired, although its
  // time has also run out.
  for (auto res : {AuthenticateAccessToken(*store_, s.access_token).error(),
                   RefreshSession(*store_, s.refresh_token).error()}) {
    EXPECT_TRUE(IsError(res, kSessionNotFound)) << res.message();
  }
  // The failed reuse left the session untouched.
  EXPECT_TRUE(AuthenticateAccessToken(*store_, r->access_token).has_value());
}

TEST_F(SessionsTest, LateRefreshRevokesTheSession) {
  AuthSession s = Issue("viewer-1");
  // A refresh exactly at expiry still succeeds and hands out a new refresh token with its own
  // expiry, which the next step then oversteps by one nanosecond.
  clock_->Set(s.refresh_token_expires_at);
  auto at_expiry = RefreshSession(*store_, s.refresh_token);
  ASSERT_TRUE(at_expiry.has_value());
  clock_->Set(at_expiry->refresh_token_expires_at + nanoseconds(1));
  auto late = RefreshSession(*store_, at_expiry->refresh_token);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsError(late.error(), kSessionExpired));
  // Unlike authentication, a late refresh does write: it revokes the session and records why, even
  // though the call itself returns an error.
  EXPECT_EQ(RevokeReason(s.session_id), "refresh_expired");
  // Same token and same clock, but the error changes from expired to not found, because the first
  // late attempt revoked the session. Revocation therefore takes precedence over expiry.
  auto again = RefreshSession(*store_, at_expiry->refresh_token);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsError(again.error(), kSessionNotFound));
}

TEST_F(SessionsTest, LogoutRevokesOnce) {
  AuthSession s = Issue("viewer-1");
  clock_->Advance(hours(24 * 31));  // expiry is not consulted on logout
  auto id = LogoutSession(*store_, s.refresh_token);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, s.session_id);
  EXPECT_EQ(RevokeReason(s.session_id), "session_revoked");
  // The logout event has no actor name. COALESCE is needed because in SQL joining NULL with ||
  // makes the whole result NULL, which would hide the client id as well.
  EXPECT_EQ(QueryText("SELECT COALESCE(actor_username, 'NULL') || '|' || paired_client_id FROM "
                      "audit_events WHERE action = 'auth.logout'"),
            "NULL|vesk-internal-auth");
  // Logout is not idempotent for the caller: a repeat with the same token finds no active session
  // and fails. The access token of that session stops working too.
  auto second = LogoutSession(*store_, s.refresh_token);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(IsError(second.error(), kSessionNotFound));
  EXPECT_FALSE(AuthenticateAccessToken(*store_, s.access_token).has_value());
}

TEST_F(SessionsTest, RefusalsByAccountAndClientState) {
  // One row per refusal. A null setup_sql marks the unknown token case, and a null error pointer
  // falls back to kSessionNotFound in the checks below. A deleted user, a disabled user and a
  // revoked session all give that same error, so a caller cannot tell them apart, while a revoked
  // client and a missing role have errors of their own.
  struct Case {
    const char* name;
    const char* setup_sql;  // run after the session is issued
    const ErrorKind* auth_err;
    const ErrorKind* refresh_err;
  } cases[] = {
      {"unknown token", nullptr, nullptr, nullptr},
      {"user deleted", "DELETE FROM users WHERE id = 'viewer-1'", &kSessionNotFound,
       &kSessionNotFound},
      {"user disabled", "UPDATE users SET is_enabled = 0 WHERE id = 'viewer-1'", &kSessionNotFound,
       &kSessionNotFound},
      {"enabled flag 2", "UPDATE users SET is_enabled = 2 WHERE id = 'viewer-1'", &kSessionNotFound,
       &kSessionNotFound},
      {"client revoked",
       "UPDATE paired_clients SET revoked_at = '2026-01-01T00:00:00Z' WHERE id = "
       "'vesk-internal-auth'",
       &kPairedClientRevoked, &kPairedClientRevoked},
      {"session revoked", "UPDATE sessions SET revoked_at = 'x'", &kSessionNotFound,
       &kSessionNotFound},
      {"role gone", "DELETE FROM roles WHERE id = 'viewer'", &kRoleNotFound, &kRoleNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round first undoes what an earlier case may have changed, so the cases do not depend on
    // their order. The role is put back only if it is gone, since OR IGNORE leaves an existing row
    // alone.
    Exec("UPDATE paired_clients SET revoked_at = NULL");
    Exec(
        "INSERT OR IGNORE INTO roles (id, name, permissions, created_at, updated_at) VALUES "
        "('viewer', 'Viewer', '{\"server.view\":true}', 'x', 'x')");
    // Deleting and inserting again covers a user that is missing as well as one left disabled.
    Exec("DELETE FROM users WHERE id = 'viewer-1'");
    InsertUser("viewer-1", "Vic", "viewer");
    AuthSession s = Issue("viewer-1");
    if (c.setup_sql == nullptr) {
      // Freshly made ids that were never issued, so their hashes match no session row.
      s.access_token = RandomID();
      s.refresh_token = RandomID();
    } else {
      // Accepted first, so that the refusal below must see past what was read then.
      ASSERT_TRUE(AuthenticateAccessToken(*store_, s.access_token).has_value());
      // Some of these values are deliberately odd. An enabled flag of 2 is refused just like 0,
      // and revoked_at = 'x' shows that a non-null value revokes a session even when it is not a
      // timestamp.
      Exec(c.setup_sql);
    }
    auto a = AuthenticateAccessToken(*store_, s.access_token);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(IsError(a.error(), c.auth_err ? *c.auth_err : kSessionNotFound))
        << a.error().message();
    auto r = RefreshSession(*store_, s.refresh_token);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsError(r.error(), c.refresh_err ? *c.refresh_err : kSessionNotFound))
        << r.error().message();
  }
}

// A token read while nothing was written is answered again without a change, by another
// store only from its own rows, and not at all once the store is closed.
TEST_F(SessionsTest, AuthenticationAgainSeesOnlyItsOwnStoreAndNothingAfterClose) {
  AuthSession s = Issue("viewer-1");
  // The second pass repeats the call with no write in between and must give the same answer.
  for (int i = 0; i < 2; ++i) {
    auto ctx = AuthenticateAccessToken(*store_, s.access_token);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
    EXPECT_EQ(ctx->session_id, s.session_id);
  }

  // A second database holding the same session row, then changed apart from the first.
  ::vesk::testing::TempDir other_dir;
  const std::string other_path = other_dir.Sub("other.db");
  // VACUUM INTO writes a full copy of the database to a new file. It runs after Issue, so the copy
  // holds the session row and the same token is known to both stores.
  Exec("VACUUM INTO ?", {other_path});
  auto other = Store::Open(other_path, std::string(64, 'a'), LegacyPath(), Options());
  ASSERT_TRUE(other.has_value()) << other.error().message();
  {
    // The inner block gives the connection back before the other store is used again and closed.
    auto conn = (*other)->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("UPDATE sessions SET revoked_at = 'x'").has_value());
  }
  auto refused = AuthenticateAccessToken(**other, s.access_token);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), kSessionNotFound));
  // The revocation went only into the copy, so the first store must still accept the token it
  // shares with it.
  EXPECT_TRUE(AuthenticateAccessToken(*store_, s.access_token).has_value());
  ASSERT_TRUE((*other)->Close().has_value());

  // The token was accepted just before, so this shows that an earlier success is not replayed once
  // the store is closed.
  ASSERT_TRUE(store_->Close().has_value());
  auto closed = AuthenticateAccessToken(*store_, s.access_token);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(IsError(closed.error(), kDatabaseClosed)) << closed.error().message();
  store_.reset();
}

TEST_F(SessionsTest, RequireActivePairedClient) {
  // An id made only of blanks counts as not given, which is a different error from an id that
  // matches no client.
  auto empty = RequireActivePairedClient(*store_, "  ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(IsError(empty.error(), kPairedClientRequired));
  auto missing = RequireActivePairedClient(*store_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kPairedClientNotFound));
  auto ok = RequireActivePairedClient(*store_, "vesk-internal-auth");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->label, "Internal auth session transport");
  EXPECT_EQ(ok->first_paired_at, testing::DbTestStart());
  // No session is issued in this test, and issuing is what fills last_used_at, so it is still
  // unset.
  EXPECT_FALSE(ok->last_used_at.has_value());
  Exec("UPDATE paired_clients SET revoked_at = '2026-01-01T00:00:00Z'");
  auto revoked = RequireActivePairedClient(*store_, "vesk-internal-auth");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(IsError(revoked.error(), kPairedClientRevoked));
}

TEST_F(SessionsTest, ActiveSessionIDsIncludeExpiredUnrevokedSessions) {
  AuthSession a = Issue("viewer-1");
  AuthSession b = Issue("viewer-1");
  ASSERT_TRUE(LogoutSession(*store_, b.refresh_token).has_value());
  // 40 days is past both lifetimes. Session a is still listed because expiry alone writes nothing
  // to its row; b is left out because logout revoked it.
  clock_->Advance(hours(24 * 40));
  auto conn = store_->Acquire();
  ASSERT_TRUE(conn.has_value());
  auto ids = internal::ActiveSessionIDsTx(*conn, "viewer-1");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::string>{a.session_id});
}

// Authentication serves a role's parsed permissions without parsing them again, yet any
// change of the stored text, even one made outside the store, shows on the next request.
TEST_F(SessionsTest, AuthenticationFollowsTheRolesStoredPermissions) {
  // Both sessions are issued before any role changes, so a new result must come from the role's
  // current text and not from something fixed at login.
  const AuthSession viewer = Issue("viewer-1");
  const AuthSession owner = Issue("owner-1");
  PermissionMap owner_keys;
  for (const auto& k : auth::AccountManagementKeys()) owner_keys[k] = true;
  // The order of the rows matters, since each starts from the text the previous one left: the
  // second writes an identical text again, and the valid text after "[1]" shows that a parse error
  // does not stick.
  struct Case {
    const char* name;
    const char* role;
    const char* text;
    std::optional<PermissionMap> want;  // nullopt: the parse error
  } cases[] = {
      {"granted key", "viewer", R"({"chat.view":true})", PermissionMap{{"chat.view", true}}},
      {"same text again", "viewer", R"({"chat.view":true})", PermissionMap{{"chat.view", true}}},
      {"false kept", "viewer", R"({"chat.view":false,"a":true})",
       PermissionMap{{"a", true}, {"chat.view", false}}},
      {"blank", "viewer", "  ", PermissionMap{}},
      {"not an object", "viewer", "[1]", std::nullopt},
      {"back to a valid text", "viewer", "{}", PermissionMap{}},
      {"owner keys added", "owner", "{}", owner_keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("UPDATE roles SET permissions = ? WHERE id = ?", {c.text, c.role});
    // The string_view makes this compare characters; == on two const char* would compare
    // addresses.
    const AuthSession& s = std::string_view(c.role) == "owner" ? owner : viewer;
    // Asking twice covers both the first read after the change and a repeat with nothing written
    // since. A text that fails to parse must fail both times.
    for (int i = 0; i < 2; ++i) {
      auto ctx = AuthenticateAccessToken(*store_, s.access_token);
      if (!c.want) {
        EXPECT_FALSE(ctx.has_value());
        continue;
      }
      ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
      EXPECT_EQ(ctx->permissions, *c.want);
    }
  }
}

TEST_F(SessionsTest, PermissionLookup) {
  // With the stored text emptied, the keys expected for the owner below can only be added by the
  // lookup itself.
  Exec("UPDATE roles SET permissions = '{}' WHERE id = 'owner'");
  Exec(
      "INSERT INTO roles (id, name, permissions, created_at, updated_at) VALUES ('blank', "
      "'Blank', '  ', 'x', 'x'), ('mixed', 'Mixed', '{\"server.view\":true,\"chat.view\":false}', "
      "'x', 'x'), ('bad', 'Bad', '[1]', 'x', 'x')");
  auto owner = PermissionsForRole(*store_, "owner");
  ASSERT_TRUE(owner.has_value());
  PermissionMap want;
  for (const auto& k : auth::AccountManagementKeys()) want[k] = true;
  EXPECT_EQ(*owner, want);
  EXPECT_EQ(*PermissionsForRole(*store_, "blank"), PermissionMap{});
  EXPECT_EQ(*PermissionsForRole(*store_, "mixed"),
            (PermissionMap{{"server.view", true}, {"chat.view", false}}));
  // Role ids are matched exactly: the trailing blank is not trimmed, so no role is found.
  auto trailing = PermissionsForRole(*store_, "owner ");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(IsError(trailing.error(), kRoleNotFound));
  // A blank text means no permissions, but valid JSON that is not an object is an error, not an
  // empty map.
  EXPECT_FALSE(PermissionsForRole(*store_, "bad").has_value());
}

}  // namespace
}  // namespace vesk::db

namespace vesk::db {
namespace {

TEST(AccountJSONTest, SessionTicketAndRoleForms) {
  AuthSession s;
  // Neither id appears in the expected text below, so a leak of either would break the comparison.
  s.session_id = "hidden";
  s.paired_client_id = "hidden";
  s.access_token = "a";
  // The 250 ms come out as ".25Z", without the trailing zero, while a time on a whole second has
  // no fraction at all.
  s.access_token_expires_at = testing::DbTestStart() + std::chrono::milliseconds(250);
  s.refresh_token = "r";
  s.refresh_token_expires_at = testing::DbTestStart();
  s.user = {"u1", "Vic", "viewer", "Viewer", true};
  // Given with server.view first, but written in key order, so chat.view leads in the output. A
  // permission that is false is written, not dropped.
  s.permissions = {{"server.view", true}, {"chat.view", false}};
  JSONWriter w;
  WriteJSON(w, s);
  EXPECT_EQ(w.str(), R"({"accessToken":"a","accessTokenExpiresAt":"2026-03-01T08:05:09.25Z",)"
                     R"("refreshToken":"r","refreshTokenExpiresAt":"2026-03-01T08:05:09Z",)"
                     R"("user":{"id":"u1","username":"Vic","roleId":"viewer","roleName":"Viewer",)"
                     R"("isEnabled":true},"permissions":{"chat.view":false,"server.view":true}})");

  JSONWriter t;
  WriteJSON(t, WSTicket{"tk", testing::DbTestStart()});
  EXPECT_EQ(t.str(), R"({"ticket":"tk","expiresAt":"2026-03-01T08:05:09Z"})");

  // Permissions are left unset here and still appear, as an empty object.
  RoleRecord r;
  r.id = "ops";
  r.name = "Ops";
  r.created_at = r.updated_at = testing::DbTestStart();
  r.assigned_user_count = 2;
  JSONWriter rw;
  WriteJSON(rw, r);
  EXPECT_EQ(rw.str(),
            R"({"id":"ops","name":"Ops","permissions":{},"createdAt":"2026-03-01T08:05:09Z",)"
            R"("updatedAt":"2026-03-01T08:05:09Z","assignedUserCount":2,"isBuiltIn":false})");
}

}  // namespace
}  // namespace vesk::db
