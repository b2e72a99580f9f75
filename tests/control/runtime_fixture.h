// A control::Runtime with a real supervisor over a managed game (support/managed_game.h: a private
// install root with copies of the fake game server, its record and settings, outside servers in
// a folder of their own). Time limits are shortened through the runtime's options; the clock is
// the real one, as processes run in real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/control_fixture.h"
#include "control/keep_alive_state.h"
#include "control/runtime_tracking.h"
#include "support/managed_game.h"
#include "support/time_scale.h"

namespace vesk::testing {

inline control::RuntimeOptions FastRuntimeOptions() {
  using namespace std::chrono_literals;
  control::RuntimeOptions o;
  o.runtime.reconcile_interval = 200ms;
  // Short enough for the supervisor's hand-off polling to see the server the launcher started.
  o.runtime.managed_process_cache = 20ms;
  o.runtime.external_probe_cache = 100ms;
  o.runtime.probe_timeout = Scaled(1000ms);
  o.runtime.rcon_check_timeout = Scaled(1000ms);
  o.runtime.external_stop_poll = 100ms;
  return o;
}

class RuntimeFixture : public ControlFixture, public ManagedGame {
 protected:
  void TearDown() override {
    ControlFixture::TearDown();
    supervisor_.reset();
    root_.Cleanup();
  }

  // The runtime with a supervisor (unless told otherwise). The keep-alive loop's first pass
  // stores and publishes its state ("disabled"); those messages come first, so that the tests
  // see only the messages of what they do.
  void BootRuntime(control::RuntimeOptions options = FastRuntimeOptions(),
                   bool with_supervisor = true) {
    if (with_supervisor) {
      runtime::SupervisorOptions supervisor_options = FastSupervisorOptions();
      supervisor_options.processes = processes_;
      supervisor_ = std::make_shared<runtime::Supervisor>(supervisor_options);
    }
    Boot(std::move(options));
    if (!with_supervisor) return;
    ASSERT_TRUE(WaitUntil([&] { return !Rt().keep_alive_state().Current().state.empty(); }));
    ASSERT_TRUE(WaitForBootMessages()) << ::testing::PrintToString(MessageTypes());
    ClearMessages();
  }
  // Waits until the messages of the keep-alive loop's first pass have all come: the runtime's
  // status, then the operator views it publishes with it, in this order.
  bool WaitForBootMessages() {
    static const std::vector<std::string> kBoot = {
        "runtime.status_changed", "server.readiness_changed", "server.capabilities_changed",
        "server.pending_changes_changed"};
    return WaitUntil(
        [&] {
          const std::vector<std::string> types = MessageTypes();
          auto at = types.begin();
          for (const std::string& want : kBoot) {
            at = std::find(at, types.end(), want);
            if (at == types.end()) return false;
            ++at;
          }
          return true;
        },
        Scaled(std::chrono::milliseconds(10000)));
  }

  void SaveRecord(const Edits& edits = {}) { SaveManagedRecord(*store_, owner_, edits); }
  // The supervisor's process control; null: the real one.
  std::shared_ptr<runtime::ProcessControl> processes_;

  // An outside server (ManagedGame) the runtime's probe sees at once: a verdict cached before
  // it started would hide it for the cache's lifetime.
  std::unique_ptr<FakeGameProcess> StartOutside(std::vector<std::string> args = {}) {
    auto fake = StartOutsideServer(std::move(args));
    if (rt_) Rt().external_probe().Invalidate();
    return fake;
  }
};

}  // namespace vesk::testing
