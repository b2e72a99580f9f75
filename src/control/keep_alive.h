// Keep-alive: while the operator has it switched on, the game server is started again whenever it
// is found stopped without an intentional stop, waiting longer after each failed start. One pass
// (ReconcileKeepAlive) decides and records the outcome in the keep-alive record that the runtime
// view shows; the loop runs a pass at once, then on a fixed tick or a wake-up, and a settings save
// runs one on its request thread. No lock spans a pass: overlapping passes meet at the
// supervisor's one-operation lock, and the last one to store its state wins until the pass that
// its own publication wakes puts the state in line with the server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/service_thread.h"
#include "control/keep_alive_state.h"
#include "control/options.h"
#include "control/runtime.h"
#include "runtime/supervisor.h"

namespace vesk::control {

// What a pass needs of the game server's runtime. control::Runtime's own implementation goes to
// its supervisor and its runtime tracking; tests give a fake.
class KeepAliveRuntime {
 public:
  virtual ~KeepAliveRuntime() = default;
  // The supervisor reconciled with the processes it can see, then its snapshot.
  virtual runtime::Snapshot CurrentStatus() = 0;
  // A game server runs outside the system's control.
  virtual bool ExternalRuntimeDetected(const ContextPtr& c) = 0;
  // The executable (which must exist) and the launch arguments.
  virtual Result<RuntimeLaunchConfiguration> LaunchConfig() = 0;
  virtual Status Start(const ContextPtr& c, const std::string& path,
                       const std::vector<std::string>& args) = 0;
  // Broadcasts the runtime view of the supervisor's current snapshot (now showing the keep-alive
  // record) with the operator state, and wakes the keep-alive loop.
  virtual void PublishStatus() = 0;
};

// Summaries of the keep-alive record.
inline constexpr std::string_view kKeepAliveSettingsUnreadable =
    "Keep alive settings could not be loaded.";
inline constexpr std::string_view kKeepAliveDisabled = "Keep alive is disabled.";
inline constexpr std::string_view kKeepAliveStopUnreadable =
    "Keep alive could not read intentional stop state.";
inline constexpr std::string_view kKeepAliveIntentionalStop =
    "Keep alive is standing down after an intentional stop.";
inline constexpr std::string_view kKeepAliveInstalling =
    "Keep alive is paused while install or update work is running.";
inline constexpr std::string_view kKeepAliveExternal =
    "Keep alive will not take over while the game server is running outside VESK.";
inline constexpr std::string_view kKeepAliveMonitoring =
    "Keep alive is monitoring the managed server.";
inline constexpr std::string_view kKeepAliveRuntimeAction =
    "Keep alive is waiting for the current runtime action to finish.";
inline constexpr std::string_view kKeepAliveUnconfigured =
    "Keep alive is waiting for the managed runtime configuration to be ready.";
inline constexpr std::string_view kKeepAliveStarting = "Keep alive is starting the managed server.";
inline constexpr std::string_view kKeepAliveRestarted = "Keep alive restarted the managed server.";

// The runtime of `rt`'s own supervisor; null without one.
std::shared_ptr<KeepAliveRuntime> SupervisorKeepAliveRuntime(Runtime& rt);

// The wait after start attempt `attempt` (1 or less, 2, 3, 4 and later).
std::chrono::milliseconds KeepAliveBackoff(const KeepAliveTimings& timings, int64_t attempt);

// One pass over `runtime` (nothing without one). `c` bounds the outside-server probe and the
// start; callers pass a context that is never cancelled.
void ReconcileKeepAlive(Runtime& rt, KeepAliveRuntime* runtime, const ContextPtr& c);
// One pass over `rt`'s own supervisor.
void ReconcileKeepAlive(Runtime& rt, const ContextPtr& c);

// Stores the record when it differs from the current one and then publishes it through
// `runtime`; an unchanged record publishes nothing.
void SetKeepAliveState(Runtime& rt, KeepAliveRuntime& runtime, KeepAliveStateSnapshot state);

// The loop: a pass at once, then one per tick or wake-up (rt.keep_alive_wake()) until destroyed,
// sleeping on rt's clock. The tick keeps its rhythm; a wake-up does not reset it. Without a
// runtime nothing runs.
class KeepAliveLoop {
 public:
  KeepAliveLoop(Runtime& rt, std::shared_ptr<KeepAliveRuntime> runtime);
  // Stops the loop and waits for a pass that runs.
  ~KeepAliveLoop();
  KeepAliveLoop(const KeepAliveLoop&) = delete;
  KeepAliveLoop& operator=(const KeepAliveLoop&) = delete;

 private:
  const std::shared_ptr<KeepAliveRuntime> runtime_;
  ServiceThread thread_;
};

}  // namespace vesk::control
