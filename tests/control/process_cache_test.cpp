/*
 * Checks which process listing a ManagedProcessCache hands back for a root. Set stores a listing
 * with the time it was taken and its expiry, Invalidate names a moment before which listings no
 * longer count, and Get looks at a given time. Times are passed in as offsets from one t0, so
 * nothing here sleeps and the listings' ages are exact.
 */
#include <gtest/gtest.h>

#include "control/runtime_tracking.h"

namespace vesk::control {
namespace {

using namespace std::chrono_literals;

runtime::ProcessDetection Listing(std::vector<int> pids) {
  runtime::ProcessDetection d;
  d.possible = true;
  for (int pid : pids) d.processes.push_back({pid, "/srv/game/PalServer.exe"});
  return d;
}

// An absent detection and an empty listing both give an empty vector, so callers that must tell
// them apart check has_value() first.
std::vector<int> Pids(const std::optional<runtime::ProcessDetection>& d) {
  std::vector<int> out;
  if (d) {
    for (const auto& p : d->processes) out.push_back(p.pid);
  }
  return out;
}

// Listings run side by side; what a look is served depends on when each listing began.
TEST(ManagedProcessCacheTest, ServesTheListingTakenLast) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  const auto expiry = [&](SteadyTime taken) { return taken + 1s; };
  struct Case {
    std::string name;
    std::function<void(ManagedProcessCache&)> arrange;
    std::optional<std::vector<int>> want;  // absent: nothing served
  };
  const std::vector<Case> cases = {
      {"a slow older listing written after a newer one",
       [&](ManagedProcessCache& c) {
         c.Set("/srv/game", Listing({42}), t0 + 20ms, expiry(t0 + 20ms));
         c.Set("/srv/game", Listing({}), t0, expiry(t0));
       },
       std::vector<int>{42}},
      {"a newer listing replaces an older one",
       [&](ManagedProcessCache& c) {
         c.Set("/srv/game", Listing({}), t0, expiry(t0));
         c.Set("/srv/game", Listing({42}), t0 + 20ms, expiry(t0 + 20ms));
       },
       std::vector<int>{42}},
      {"a listing begun before an invalidation",
       [&](ManagedProcessCache& c) {
         // The cache is still empty here, so it has to remember the invalidation's time itself to
         // turn away the listing from t0 that arrives afterwards.
         c.Invalidate(t0 + 20ms);
         c.Set("/srv/game", Listing({42}), t0, expiry(t0));
       },
       std::nullopt},
      {"a listing begun after an invalidation",
       [&](ManagedProcessCache& c) {
         c.Set("/srv/game", Listing({7}), t0, expiry(t0));
         c.Invalidate(t0 + 20ms);
         c.Set("/srv/game", Listing({42}), t0 + 30ms, expiry(t0 + 30ms));
       },
       std::vector<int>{42}},
      {"a listing of another root",
       [&](ManagedProcessCache& c) { c.Set("/srv/other", Listing({42}), t0, expiry(t0)); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedProcessCache cache;
    c.arrange(cache);
    // 100 ms lies after every start time above (30 ms at most) and well before the earliest expiry
    // at 1 s, so expiry decides none of these cases.
    auto got = cache.Get("/srv/game", t0 + 100ms);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(Pids(got), *c.want);
    }
  }
}

TEST(ManagedProcessCacheTest, ALookAtOrAfterTheExpiryFindsNothing) {
  const SteadyTime t0 = std::chrono::steady_clock::now();
  ManagedProcessCache cache;
  cache.Set("/srv/game", Listing({42}), t0, t0 + 1s);
  EXPECT_EQ(Pids(cache.Get("/srv/game", t0 + 999ms)), std::vector<int>{42});
  EXPECT_FALSE(cache.Get("/srv/game", t0 + 1s).has_value());
}

}  // namespace
}  // namespace vesk::control
