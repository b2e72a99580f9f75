#include "support/test_children.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <mutex>

#ifdef VESK_SANITIZER_BUILD
#include <sanitizer/common_interface_defs.h>
#endif

namespace vesk::testing {
namespace {

// Read from a signal handler: a fixed array of lock-free slots, no allocation.
std::array<std::atomic<pid_t>, 1024> g_children{};

void KillTestChildren() {
  for (std::atomic<pid_t>& slot : g_children) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

void OnFatalSignal(int sig) {
  KillTestChildren();
  // SA_RESETHAND put the default action back: the signal now ends the process as it would have.
  ::raise(sig);
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction on_fatal {};
    on_fatal.sa_handler = OnFatalSignal;
    sigemptyset(&on_fatal.sa_mask);
    on_fatal.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
      struct sigaction current {};
      // A handler already there (a sanitizer's) stays: it reports, then dies through the
      // death callback below.
      if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      ::sigaction(sig, &on_fatal, nullptr);
    }
#ifdef VESK_SANITIZER_BUILD
    __sanitizer_set_death_callback(KillTestChildren);
#endif
  });
}

}  // namespace

void KeepTestChild(pid_t pid) {
  if (pid <= 0) return;
  InstallOnce();
  for (std::atomic<pid_t>& slot : g_children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void ForgetTestChild(pid_t pid) {
  if (pid <= 0) return;
  for (std::atomic<pid_t>& slot : g_children) {
    pid_t kept = pid;
    if (slot.compare_exchange_strong(kept, 0)) return;
  }
}

}  // namespace vesk::testing
