// The single connection serialises callers from many threads; Close refuses later calls;
// bcrypt never runs while the connection is held.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "db/owner.h"
#include "db/roles.h"
#include "db/sessions.h"
#include "db/tickets.h"
#include "db/users.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

class ConcurrencyTest : public testing::DbStoreTest {
 protected:
  // A temporary folder in /dev/shm, removed at the end; an empty path where there is none.
  struct MemoryFolder {
    MemoryFolder() {
      std::string templ = "/dev/shm/vesk-test-XXXXXX";
      if (::mkdtemp(templ.data()) != nullptr) path = templ;
    }
    ~MemoryFolder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
  };
  // Outlives the store, which TearDown closes.
  std::optional<MemoryFolder> memory_;
};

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
          auto ctx = AuthenticateAccessToken(*store_, shared.access_token);
          if (!ctx) {
            if (IsError(ctx.error(), kDatabaseClosed)) {
              ++closed_refusals;
              return;
            }
            ++failures;
            continue;
          }
          auto ticket = IssueWSTicket(*store_, *ctx);
          auto used = ticket ? ConsumeWSTicket(*store_, ticket->ticket)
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
        auto r = RefreshSession(*store_, own.refresh_token);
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
  auto after = ListRoles(*store_);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(IsError(after.error(), kDatabaseClosed));
}

// Each change that ends a session's right to the API holds from the very next request on,
// while other threads authenticate the same token in a loop: no authentication that starts
// after the change returned succeeds, every refusal carries the change's error, and the
// permission map served before the change is the role's. After a change of the role's
// permissions a new session gets the new map at once.
TEST_F(ConcurrencyTest, RefusalsHoldFromTheNextRequestUnderConcurrentLoad) {
  using std::chrono::steady_clock;
  InsertUser("owner-1", "Boss", "owner");
  const SessionContext owner = Context("owner-1");
  const PermissionMap ops{{"server.view", true}};
  const PermissionMap ops_changed{{"chat.view", true}, {"server.view", true}};
  ASSERT_TRUE(CreateRole(*store_, "ops", "Ops", ops, owner).has_value());

  struct Case {
    const char* name;
    std::function<void(const std::string& user_id, const AuthSession& s)> change;
    const ErrorKind* want;
  };
  const Case cases[] = {
      {"session revoked",
       [&](const std::string&, const AuthSession& s) {
         ASSERT_TRUE(LogoutSession(*store_, s.refresh_token).has_value());
       },
       &kSessionNotFound},
      {"session expired",
       [&](const std::string&, const AuthSession&) {
         clock_->Advance(kAccessTokenLifetime + std::chrono::nanoseconds(1));
       },
       &kSessionExpired},
      {"user disabled",
       [&](const std::string& id, const AuthSession& s) {
         ASSERT_TRUE(UpdateUser(*store_, id, owner, s.user.username, "", "ops", false));
       },
       &kSessionNotFound},
      {"role's permissions changed",
       [&](const std::string&, const AuthSession&) {
         ASSERT_TRUE(UpdateRole(*store_, "ops", "Ops", ops_changed, owner).has_value());
       },
       &kSessionNotFound},
      {"user moved to another role",
       [&](const std::string& id, const AuthSession& s) {
         ASSERT_TRUE(UpdateUser(*store_, id, owner, s.user.username, "", "viewer", true));
       },
       &kSessionNotFound},
  };
  constexpr int kThreads = 4;
  constexpr int kEnough = 50;  // authentications on each side of the change
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user_id = "u" + std::to_string(++n);
    InsertUser(user_id, "User" + std::to_string(n), "ops");
    ASSERT_TRUE(UpdateRole(*store_, "ops", "Ops", ops, owner).has_value());
    const AuthSession s = Issue(user_id);
    std::atomic<bool> changed{false};
    std::atomic<int> before{0}, after{0}, late_successes{0}, wrong{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const bool change_done = changed.load();
            auto ctx = AuthenticateAccessToken(*store_, s.access_token);
            if (ctx) {
              if (change_done) ++late_successes;
              if (ctx->permissions != ops || ctx->user.id != user_id) ++wrong;
              ++before;
            } else {
              // Before the change returned, only its own refusal may show (it has committed).
              if (!IsError(ctx.error(), *c.want)) ++wrong;
              if (change_done) ++after;
            }
          }
        });
      }
      const auto deadline = steady_clock::now() + std::chrono::seconds(20);
      while (before.load() < kEnough && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_GE(before.load(), kEnough);
      c.change(user_id, s);
      changed.store(true);
      while (after.load() < kEnough && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_GE(after.load(), kEnough);
    EXPECT_EQ(late_successes.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
  }
  // The role's permissions were last changed by the fourth case; a new session sees them.
  ASSERT_TRUE(UpdateRole(*store_, "ops", "Ops", ops_changed, owner).has_value());
  EXPECT_EQ(Context("u1").permissions, ops_changed);
}

// A password change runs bcrypt twice (check and new hash, about 70 ms each). Sessions
// authenticated on other threads meanwhile must not wait for it: the store's one connection
// is free while bcrypt runs. Were bcrypt run under the connection, nearly every call made
// during the changes would wait for it; the rare long wait that a busy machine's scheduler
// causes is tolerated by looking at the 95th percentile rather than the maximum.
TEST_F(ConcurrencyTest, PasswordChangesDoNotHoldUpAuthenticatedRequests) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::microseconds;
  // The database goes to memory-backed storage where there is one: a commit's disk flush holds
  // the connection, as it must, and on a busy disk it would stand in for the wait looked for.
  memory_.emplace();
  if (!memory_->path.empty()) ReopenStoreAt(memory_->path + "/vesk.db");
  InsertUser("owner-1", "Boss", "owner");
  InsertUser("v1", "Vic", "viewer");
  const SessionContext caller = Context("owner-1");
  const AuthSession reader = Issue("v1");

  constexpr int kReaders = 4;
  std::vector<std::vector<Clock::duration>> latencies(kReaders);
  std::atomic<int> failures{0};
  std::vector<Clock::duration> change_times;
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < kReaders; ++t) {
      // Each reader stops when `readers` is destroyed, also when an assertion ends the test.
      readers.emplace_back([&, t](std::stop_token stop) {
        while (!stop.stop_requested()) {
          const auto start = Clock::now();
          auto ctx = AuthenticateAccessToken(*store_, reader.access_token);
          latencies[t].push_back(Clock::now() - start);
          if (!ctx) ++failures;
          std::this_thread::sleep_for(microseconds(200));
        }
      });
    }
    std::string current = testing::kDbTestPassword;
    for (int i = 0; i < 5; ++i) {
      const std::string next = "changed password " + std::to_string(i);
      const auto start = Clock::now();
      auto revoked = ChangeOwnerPassword(*store_, current, next, caller);
      change_times.push_back(Clock::now() - start);
      ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
      current = next;
    }
  }
  std::vector<Clock::duration> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(failures.load(), 0);
  std::sort(all.begin(), all.end());
  const auto p95 = std::chrono::duration_cast<microseconds>(all[all.size() * 95 / 100]).count();
  const auto max = std::chrono::duration_cast<microseconds>(all.back()).count();
  // One hash's time on this machine, under the same load: half the fastest change.
  const auto hash = std::chrono::duration_cast<microseconds>(
                        *std::min_element(change_times.begin(), change_times.end()) / 2)
                        .count();
  EXPECT_LT(p95, hash / 2) << all.size() << " authentications: 95% within " << p95
                           << " us, the slowest " << max << " us; one bcrypt hash takes " << hash
                           << " us";
}

}  // namespace
}  // namespace vesk::db
