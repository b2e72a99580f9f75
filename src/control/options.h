// The settings of the server operations: the time limits of start, stop and restart, the
// rhythm of the tracking of the game-server process and of the keep-alive loop, and the clock
// every one of them runs on. The defaults are the shipped values; tests shorten them or give a
// fake clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/time.h"

namespace vesk::eventing {
struct Candidate;
}

namespace vesk::control {

// The time limits of the runtime operations and of the tracking of the game-server process.
struct RuntimeTimings {
  // The reconcile loop's rhythm.
  std::chrono::milliseconds reconcile_interval{5000};
  // Lifetimes of the managed-process list and of the outside-server verdict.
  std::chrono::milliseconds managed_process_cache{1000};
  std::chrono::milliseconds external_probe_cache{2000};
  // Each probe of the game's HTTP API and RCON port for an outside server.
  std::chrono::milliseconds probe_timeout{3000};
  // The live RCON check of the capability view.
  std::chrono::milliseconds rcon_check_timeout{3000};
  // How often WaitForExternalRuntimeToStop looks again.
  std::chrono::milliseconds external_stop_poll{500};
  // Deadlines laid on the caller's context: start; forced stop; graceful stop = (graceful-
  // shutdown wait + warning) seconds + stop_extra; restart = wait seconds + restart_extra; the
  // last two never below minimum_limit.
  std::chrono::milliseconds start_limit{10000};
  std::chrono::milliseconds forced_stop_limit{15000};
  std::chrono::milliseconds stop_extra{15000};
  std::chrono::milliseconds restart_extra{10000};
  std::chrono::milliseconds minimum_limit{15000};
  // A forced stop of the managed server: from the accepted "doexit" to ending the process tree.
  std::chrono::milliseconds immediate_stop_grace{5000};
  // One console command's whole exchange with the game (connect, authenticate, reply).
  std::chrono::milliseconds console_command_limit{15000};
  // The unit of the graceful-shutdown wait and the warning (tests make a "second" shorter).
  std::chrono::milliseconds second{1000};
};

// The keep-alive loop's rhythm, its back-off after failed starts and the limit of one start.
struct KeepAliveTimings {
  std::chrono::milliseconds tick{15000};
  // The wait after attempts 1, 2, 3 and 4-or-later.
  std::chrono::milliseconds backoff[4] = {
      std::chrono::milliseconds(5000), std::chrono::milliseconds(10000),
      std::chrono::milliseconds(30000), std::chrono::milliseconds(60000)};
  std::chrono::milliseconds start_limit{15000};
};

// The installer as keep-alive sees it: whether a job is queued or running. Without one the
// check is skipped.
class InstallActivity {
 public:
  virtual ~InstallActivity() = default;
  virtual bool JobActive() = 0;
};

struct RuntimeOptions {
  RuntimeTimings runtime;
  KeepAliveTimings keep_alive;
  // The clock of the loops, of the caches' lifetimes and of the keep-alive record's instants;
  // null: the store's clock.
  std::shared_ptr<Clock> clock;
  // The installer's job activity (keep-alive stands down while a job is queued or running);
  // null: the services' installer, when there is one.
  std::shared_ptr<InstallActivity> install_activity;
  // Called after each event candidate of the outbox consumer was handed on, on the consumer's
  // thread. Only the process tests set it (to record what was dispatched).
  std::function<void(const eventing::Candidate&)> on_candidate_dispatched;
};

}  // namespace vesk::control
