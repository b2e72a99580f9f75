// One-time WebSocket tickets.
#include "db/tickets.h"

#include <gtest/gtest.h>

#include "base/ids.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using std::chrono::seconds;
using testing::FakeClock;

class TicketsTest : public testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    // The caller is an ordinary viewer, so nothing in these tests depends on owner rights.
    InsertUser("viewer-1", "Vic", "viewer");
    caller_ = Context("viewer-1");
  }
  SessionContext caller_;
};

TEST_F(TicketsTest, ConsumedOnceAndStoredOnlyAsHash) {
  auto t = IssueWSTicket(*store_, caller_);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->ticket.size(), 32u);
  EXPECT_EQ(t->expires_at, clock_->Now() + seconds(120));
  // The row's id is the hash of the ticket. The plain ticket is handed out in the result, and
  // consuming it means hashing it again to find the row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM ws_tickets WHERE id = ?", {HashToken(t->ticket)}), 1);

  auto ctx = ConsumeWSTicket(*store_, t->ticket);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  EXPECT_EQ(ctx->session_id, caller_.session_id);
  EXPECT_EQ(ctx->paired_client_id, "vesk-internal-auth");
  EXPECT_EQ(ctx->user.username, "Vic");
  EXPECT_TRUE(ctx->user.is_enabled);
  // Consuming marks the row with the time instead of deleting it.
  EXPECT_EQ(QueryText("SELECT consumed_at FROM ws_tickets"), ToTS(clock_->Now()));

  // A used ticket and an unknown one give the same error, so the answer does not reveal which of
  // the two it was.
  auto again = ConsumeWSTicket(*store_, t->ticket);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsError(again.error(), kSessionNotFound));
  auto never = ConsumeWSTicket(*store_, RandomID());
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(IsError(never.error(), kSessionNotFound));
}

TEST_F(TicketsTest, ValidUntilItsOwnExpiryOnly) {
  auto t = IssueWSTicket(*store_, caller_);
  ASSERT_TRUE(t.has_value());
  // One second past the 120 second lifetime. The late attempt fails and leaves consumed_at NULL,
  // so a refused ticket is not marked as used.
  clock_->Advance(seconds(121));
  auto late = ConsumeWSTicket(*store_, t->ticket);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsError(late.error(), kSessionExpired));
  EXPECT_EQ(QueryText("SELECT consumed_at FROM ws_tickets"), "<null>");

  // Exactly at the expiry is still in time, even after the session's access token expired.
  clock_->Set(testing::DbTestStart() + std::chrono::hours(24) - seconds(60));
  auto t2 = IssueWSTicket(*store_, caller_);
  ASSERT_TRUE(t2.has_value());
  clock_->Set(t2->expires_at);
  EXPECT_TRUE(ConsumeWSTicket(*store_, t2->ticket).has_value());
}

TEST_F(TicketsTest, RefusedForRevokedSessionOrDisabledUser) {
  for (const char* sql :
       {"UPDATE sessions SET revoked_at = 'x', revoke_reason = 'user_updated'",
        "UPDATE users SET is_enabled = 0", "UPDATE paired_clients SET revoked_at = 'x'"}) {
    // Each round undoes the changes of the earlier ones, so that a refusal can come from this
    // round's statement alone.
    Exec("UPDATE sessions SET revoked_at = NULL");
    Exec("UPDATE users SET is_enabled = 1");
    Exec("UPDATE paired_clients SET revoked_at = NULL");
    auto t = IssueWSTicket(*store_, caller_);
    ASSERT_TRUE(t.has_value());
    // The change falls between issue and use: session, user and client are checked again when the
    // ticket is consumed.
    Exec(sql);
    auto r = ConsumeWSTicket(*store_, t->ticket);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_TRUE(IsError(r.error(), kSessionNotFound)) << sql;
  }
}

TEST(TicketLifetimeTest, LifetimeIsInjectable) {
  // Declared before the store, so the folder is destroyed after it.
  testing::TempDir dir;
  auto clock = std::make_shared<FakeClock>(testing::DbTestStart());
  StoreOptions options;
  options.clock = clock;
  options.ws_ticket_lifetime = seconds(2);
  auto store = Store::Open(dir.Sub("vesk.db"), "fp", "", options);
  ASSERT_TRUE(store.has_value());
  SessionContext ctx;
  // No session "s" was created in this store, yet issuing succeeds: the ids are taken from the
  // context as given.
  ctx.session_id = "s";
  ctx.paired_client_id = "vesk-internal-auth";
  auto t = IssueWSTicket(**store, ctx);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->expires_at, clock->Now() + seconds(2));
}

}  // namespace
}  // namespace vesk::db
