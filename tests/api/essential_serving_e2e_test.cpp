// The HTTPS server is essential: when its accept loop fails (here one accept that throws, from a
// library preloaded into the real binary), the binary says the cause and shuts down in order,
// ending with a non-zero status, so that a supervisor (systemd) starts it again. It never stays
// up without HTTPS, deaf to SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/end_to_end.h"
#include "support/time_scale.h"

namespace vesk::testing {
// Named for the file: the end-to-end tests compile as one unit.
namespace essential_serving_e2e {

class EssentialServingEndToEndTest : public EndToEndTest {};

TEST_F(EssentialServingEndToEndTest, AThrowFromTheAcceptLoopEndsTheServerInOrderWithItsCause) {
  if (kSanitizerBuild) {
    GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
  }
  const std::string trigger = home_.Sub("accept-throws");
  ServerProcess& manager = StartServer(
      {std::string("LD_PRELOAD=") + VESK_THROWING_ACCEPT, "VESK_THROWING_ACCEPT_WHEN=" + trigger});
  std::ofstream(trigger) << "now\n";
  // The next connection makes the accept loop's accept throw.
  (void)CanConnect(port_);
  const std::optional<int> status = manager.Wait(Scaled(std::chrono::milliseconds(15000)));
  const std::string out = manager.Output();
  ASSERT_TRUE(status.has_value()) << "still running without HTTPS:\n" << out;
  EXPECT_EQ(*status, 1) << out;
  EXPECT_NE(out.find("essential service failed; the server shuts down"), std::string::npos) << out;
  EXPECT_NE(out.find("service=\"https server\""), std::string::npos) << out;
  EXPECT_NE(out.find("accept4 threw (test fault)"), std::string::npos) << out;
  EXPECT_NE(out.find("ended because the HTTPS server failed"), std::string::npos) << out;
}

}  // namespace essential_serving_e2e
}  // namespace vesk::testing
