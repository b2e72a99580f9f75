// What the system knows about the game-server process beyond the supervisor: the managed
// processes under the install root (the supervisor's detector), a loop that keeps the
// supervisor in line with them, and the detection of a game server that runs outside the
// system's control (found in the process list, else through the game's HTTP API, else through
// RCON). Two small caches keep the probes cheap; neither lock is held across a probe. Their
// lifetimes and the loop's rhythm run on the runtime's clock.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "control/runtime.h"
#include "runtime/process.h"
#include "runtime/supervisor.h"

namespace vesk::db {
class Store;
}

namespace vesk::control {

// The managed-process list of one install root, served while the current time is before its
// expiry and only for that root: a list taken under another root, or under none (detection not
// possible), says nothing about the processes below this one.
// Listings run outside the lock, so a slow one can end after a later one: the list kept is the
// one taken last, not the one written last, and a list taken before an Invalidate is never kept.
// Otherwise the older picture would come back, and a process adopted from the newer one would be
// taken for gone.
class ManagedProcessCache {
 public:
  std::optional<runtime::ProcessDetection> Get(std::string_view root, SteadyTime now) const;
  // `taken_at`: when the listing began.
  void Set(std::string root, runtime::ProcessDetection detection, SteadyTime taken_at,
           SteadyTime expires_at);
  void Invalidate(SteadyTime now);

 private:
  mutable std::mutex mu_;
  std::string root_;                      // guarded by mu_; "" for none
  runtime::ProcessDetection detection_;   // guarded by mu_
  std::optional<SteadyTime> expires_at_;  // guarded by mu_; absent: empty
  SteadyTime newest_;                     // guarded by mu_; no list taken before it is kept
};

// The last verdict of the outside-server probe, served unless the current time is past its
// expiry.
class ExternalProbeCache {
 public:
  std::optional<bool> Get(SteadyTime now) const;
  void Set(bool detected, SteadyTime expires_at);
  void Invalidate();

 private:
  mutable std::mutex mu_;
  bool detected_ = false;                 // guarded by mu_
  std::optional<SteadyTime> expires_at_;  // guarded by mu_; absent: empty
};

// The install root to look for managed processes under: the record's root, else the folder of
// its executable, else the folder of the startup-argument document's executable.
std::optional<std::string> ManagedInstallRoot(db::Store& store);

// The supervisor's detector: ListManagedProcesses of the install root, cached for a second
// under that root. Without a root, detection is not possible. kFresh lists now, whatever the
// cache holds, and keeps that list for the others.
runtime::ProcessDetection DetectManagedProcesses(
    Runtime& rt, runtime::Freshness freshness = runtime::Freshness::kCached);
void InvalidateManagedProcessCache(Runtime& rt);

// False while the supervisor is active; else the cached verdict or a new probe.
bool ExternalRuntimeDetected(Runtime& rt, const ContextPtr& c);
// First positive answer wins: a managed process, the game's HTTP API (an answer or a rejected
// password), RCON (likewise). Every failure counts as nothing found on that channel.
bool ProbeExternalRuntime(Runtime& rt, const ContextPtr& c);

// Checks at once and then on every tick until no game server is found (both caches emptied,
// the supervisor reconciled, a new probe) and the supervisor is not active. Only the context
// bounds the wait (on the real steady clock, as the context's deadline is); its failure is
// returned when it ends first.
Status WaitForExternalRuntimeToStop(Runtime& rt, const ContextPtr& c);

// Reconciles the supervisor at once and then on every interval of rt's clock until destroyed.
// control::Runtime owns it, and destroys it before anything its thread touches.
class RuntimeReconcileLoop {
 public:
  explicit RuntimeReconcileLoop(Runtime& rt);
  ~RuntimeReconcileLoop();
  RuntimeReconcileLoop(const RuntimeReconcileLoop&) = delete;
  RuntimeReconcileLoop& operator=(const RuntimeReconcileLoop&) = delete;

 private:
  ServiceThread thread_;
};

}  // namespace vesk::control
