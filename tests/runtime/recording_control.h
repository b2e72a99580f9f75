// The real process control with a few knobs for tests: records the order of terminations,
// can fail the process listing, and can turn terminations into failures or no-ops (all of them,
// or those of chosen processes: a server this program may not signal, whose kill the real
// control counts as done).
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/process.h"

namespace vesk::testing {

class RecordingControl final : public runtime::ProcessControl {
 public:
  enum class Kill { kReal, kFail, kIgnore };

  explicit RecordingControl(
      std::shared_ptr<runtime::ProcessControl> real = runtime::SystemProcessControl())
      : real_(std::move(real)) {}

  void FailListing(bool fail) {
    std::lock_guard lock(mu_);
    fail_listing_ = fail;
  }
  void SetKill(Kill kill) {
    std::lock_guard lock(mu_);
    kill_ = kill;
  }
  // Terminations of `pid` succeed without touching it.
  void Spare(int pid) {
    std::lock_guard lock(mu_);
    spared_.insert(pid);
  }
  std::vector<int> Terminated() const {
    std::lock_guard lock(mu_);
    return terminated_;
  }

  Result<std::vector<runtime::ProcessEntry>> ListProcesses() override {
    {
      std::lock_guard lock(mu_);
      if (fail_listing_) return Fail(Error("open /proc: permission denied"));
    }
    return real_->ListProcesses();
  }
  std::string ResolveProcessPath(int pid) override { return real_->ResolveProcessPath(pid); }
  Status TerminatePID(int pid) override {
    Kill kill;
    {
      std::lock_guard lock(mu_);
      terminated_.push_back(pid);
      kill = spared_.contains(pid) ? Kill::kIgnore : kill_;
    }
    switch (kill) {
      case Kill::kFail:
        return Fail(Error("terminate process " + std::to_string(pid) + ": operation refused"));
      case Kill::kIgnore:
        return {};
      case Kill::kReal:
        break;
    }
    return real_->TerminatePID(pid);
  }
  bool ProcessAlive(int pid) override { return real_->ProcessAlive(pid); }
  Result<int> StartProcess(const runtime::LaunchCommand& cmd) override {
    return real_->StartProcess(cmd);
  }
  std::optional<int> WaitProcessExit(int pid, std::stop_token stop) override {
    return real_->WaitProcessExit(pid, stop);
  }
  void ReapProcess(int pid) override { real_->ReapProcess(pid); }

 private:
  std::shared_ptr<runtime::ProcessControl> real_;
  mutable std::mutex mu_;
  bool fail_listing_ = false;    // guarded by mu_
  Kill kill_ = Kill::kReal;      // guarded by mu_
  std::vector<int> terminated_;  // guarded by mu_
  std::set<int> spared_;         // guarded by mu_
};

}  // namespace vesk::testing
