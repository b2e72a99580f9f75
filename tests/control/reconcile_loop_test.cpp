// The reconcile loop's rhythm on the runtime's clock: the supervisor is reconciled at once and
// then once on every interval, never between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "control/control_fixture.h"
#include "runtime/supervisor.h"
#include "support/fake_clock.h"
#include "support/install_root.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

class ReconcileLoopTest : public ControlFixture {};

TEST_F(ReconcileLoopTest, ReconcilesOnEveryIntervalOfTheClock) {
  auto clock = std::make_shared<FakeClock>();
  control::RuntimeOptions options;
  options.clock = clock;
  options.runtime.reconcile_interval = 5s;
  options.keep_alive.tick = 24h;  // the keep-alive loop reconciles too: not within this test
  supervisor_ = std::make_shared<runtime::Supervisor>();
  Boot(options, clock);
  // Both loops have made their first pass and sleep.
  ASSERT_TRUE(clock->AwaitSleepers(2));
  // From here on every reconcile asks this detector, which finds nothing.
  std::atomic<int> looks{0};
  supervisor_->SetManagedProcessDetector([&looks](runtime::Freshness) {
    ++looks;
    return runtime::ProcessDetection{.processes = {}, .possible = true};
  });
  clock->Advance(5s - 1ms);
  EXPECT_EQ(clock->Expirations(), 0u);
  EXPECT_EQ(looks.load(), 0);
  for (int tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE(tick);
    clock->Advance(tick == 1 ? 1ms : 5s);
    ASSERT_TRUE(WaitUntil([&] { return looks.load() == tick; }));
    ASSERT_TRUE(clock->AwaitSleepers(2));
    EXPECT_EQ(looks.load(), tick);
  }
  EXPECT_EQ(supervisor_->Snapshot().status, "stopped");
  rt_.reset();  // before the detector's counter goes
}

}  // namespace
}  // namespace vesk::testing
