// The single connection serialises callers from many threads; Close refuses later calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

class ConcurrencyTest : public testing::DbStoreTest {};

TEST_F(ConcurrencyTest, ParallelSessionWorkAndCloseWhileBusy) {
  InsertUser("v1", "Vic", "viewer");
  AuthSession shared = Issue("v1");
  std::atomic<int> failures{0};
  std::atomic<int> closed_refusals{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto ctx = store_->AuthenticateAccessToken(shared.access_token);
          if (!ctx) {
            if (IsError(ctx.error(), kDatabaseClosed)) {
              ++closed_refusals;
              return;
            }
            ++failures;
            continue;
          }
          auto ticket = store_->IssueWSTicket(*ctx);
          auto used = ticket ? store_->ConsumeWSTicket(ticket->ticket)
                             : Result<WSTicketContext>(std::unexpected(ticket.error()));
          if (!used && !IsError(used.error(), kDatabaseClosed)) ++failures;
        }
      });
    }
    // Two refreshes of one token: exactly one wins.
    std::atomic<int> refreshed{0};
    std::vector<std::jthread> refreshers;
    AuthSession own = Issue("v1");
    for (int t = 0; t < 2; ++t) {
      refreshers.emplace_back([&] {
        auto r = store_->RefreshSession(own.refresh_token);
        if (r)
          ++refreshed;
        else if (!IsError(r.error(), kSessionNotFound))
          ++failures;
      });
    }
    refreshers.clear();
    EXPECT_EQ(refreshed.load(), 1);
    ASSERT_TRUE(store_->Close().has_value());
  }
  EXPECT_EQ(failures.load(), 0);
  auto after = store_->ListRoles();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(IsError(after.error(), kDatabaseClosed));
}

}  // namespace
}  // namespace vesk::db
