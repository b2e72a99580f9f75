// What the runtime knows of the game-server process beyond the supervisor, over real copies of
// the fake game server: the outside-server probe and its cache, the install root, and the wait
// for an outside server to go.
#include "control/runtime_tracking.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "control/runtime_fixture.h"
#include "control/server_views.h"
#include "support/time_scale.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class RuntimeTrackingTest : public RuntimeFixture {};

TEST_F(RuntimeTrackingTest, TwoProbesWithinTheCacheLifetimeMakeOneRequest) {
  control::RuntimeOptions options = FastRuntimeOptions();
  options.runtime.external_probe_cache = 2000ms;
  BootRuntime(options);
  SaveRecord();
  const std::string requests = outside_.Sub("requests.log");
  auto fake = StartOutside({"--fake-request-log=" + requests});
  ASSERT_TRUE(fake);
  auto info_requests = [&] {
    std::string log = ReadAll(requests);
    int n = 0;
    for (size_t pos = 0; (pos = log.find("/v1/api/info", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  EXPECT_TRUE(control::ExternalRuntimeDetected(Rt(), Context::Background()));
  EXPECT_TRUE(control::ExternalRuntimeDetected(Rt(), Context::Background()));
  EXPECT_EQ(info_requests(), 1);
  // The runtime view shares the verdict too.
  EXPECT_EQ(control::RuntimeSnapshotOf(Rt(), Context::Background(), supervisor_->Snapshot()).status,
            "external");
  EXPECT_EQ(info_requests(), 1);
  Rt().external_probe().Invalidate();
  EXPECT_TRUE(control::ExternalRuntimeDetected(Rt(), Context::Background()));
  EXPECT_EQ(info_requests(), 2);
}

TEST_F(RuntimeTrackingTest, ProbeFindsAServerOnlyThroughAnyChannel) {
  BootRuntime();
  // No record: no root, no clients, nothing found.
  EXPECT_FALSE(control::ManagedInstallRoot(*store_).has_value());
  auto none = control::DetectManagedProcesses(Rt());
  EXPECT_FALSE(none.possible);
  EXPECT_FALSE(control::ProbeExternalRuntime(Rt(), Context::Background()));

  SaveRecord();
  EXPECT_EQ(control::ManagedInstallRoot(*store_), root_.root());
  EXPECT_FALSE(control::ProbeExternalRuntime(Rt(), Context::Background()));
  // A server that rejects the password on the HTTP API runs.
  {
    auto fake = StartOutside({"--fake-rest-mode=401", "--fake-rcon=off"});
    ASSERT_TRUE(fake);
    EXPECT_TRUE(control::ProbeExternalRuntime(Rt(), Context::Background()));
  }
  // Only RCON answers.
  {
    auto fake = StartOutside({"--fake-rest=off"});
    ASSERT_TRUE(fake);
    EXPECT_TRUE(control::ProbeExternalRuntime(Rt(), Context::Background()));
  }
  // RCON disabled in the settings and the HTTP API unreachable.
  WriteSettings({{"RCONEnabled=True", "RCONEnabled=False"}});
  {
    auto fake = StartOutside({"--fake-rest=off"});
    ASSERT_TRUE(fake);
    EXPECT_FALSE(control::ProbeExternalRuntime(Rt(), Context::Background()));
  }
}

TEST_F(RuntimeTrackingTest, WaitForAnOutsideServerToStop) {
  // The whole timeline is scaled: the check on the tick before the server goes must have ended
  // before it goes, and in an instrumented build one check can take a few hundred ms. Half a
  // tick on either side leaves room for a check that a loaded machine makes late.
  control::RuntimeOptions options = FastRuntimeOptions();
  options.runtime.external_stop_poll = Scaled(1000ms);
  BootRuntime(options);
  SaveRecord();
  {
    auto fake = StartOutside();
    ASSERT_TRUE(fake);
    // The server goes at 2.5 s (all times scaled): the checks at 0, 1 and 2 s see it, the one
    // at 3 s not.
    const auto start = std::chrono::steady_clock::now();
    std::jthread killer([&] {
      std::this_thread::sleep_until(start + Scaled(2500ms));
      fake->Signal(SIGKILL);
    });
    auto [c, cancel] = Context::WithTimeout(Context::Background(), Scaled(8s));
    Status gone = control::WaitForExternalRuntimeToStop(Rt(), c);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(gone.has_value()) << gone.error().message();
    EXPECT_GE(took, Scaled(2950ms));
    EXPECT_LT(took, Scaled(3900ms));
  }
  // A server that never goes: the caller's deadline ends the wait.
  auto fake = StartOutside();
  ASSERT_TRUE(fake);
  const auto start = std::chrono::steady_clock::now();
  auto [c, cancel] = Context::WithTimeout(Context::Background(), 800ms);
  Status gone = control::WaitForExternalRuntimeToStop(Rt(), c);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsError(gone.error(), kDeadlineExceeded));
  EXPECT_GE(Millis(std::chrono::steady_clock::now() - start), 790);
}

TEST_F(RuntimeTrackingTest, AProbeCutShortByTheDeadlineDoesNotCountAsAStoppedServer) {
  BootRuntime();
  SaveRecord();
  // The HTTP API holds the probe past the caller's deadline; RCON would still answer, but its
  // probe starts with the deadline already gone.
  auto fake = StartOutside({"--fake-rest-mode=hang"});
  ASSERT_TRUE(fake);
  auto [c, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  Status gone = control::WaitForExternalRuntimeToStop(Rt(), c);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsError(gone.error(), kDeadlineExceeded));
  EXPECT_TRUE(fake->Running());
}

TEST_F(RuntimeTrackingTest, ScriptsSeeUnknownWithoutASupervisor) {
  BootRuntime(FastRuntimeOptions(), /*with_supervisor=*/false);
  EXPECT_EQ(control::RuntimeStatusForScripts(Rt()), "unknown");
}

}  // namespace
}  // namespace vesk::testing
