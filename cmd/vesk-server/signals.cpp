#include "signals.h"

#include <pthread.h>
#include <signal.h>

namespace vesk {
namespace {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWaiter::SignalWaiter() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = ServiceThread("signal waiter", FailurePolicy::Passes(), [this] { Loop(); });
}

SignalWaiter::~SignalWaiter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWaiter::Register() {
  std::lock_guard lock(mu_);
  registered_ = true;
}

int SignalWaiter::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return received_ != 0; });
  return received_;
}

void SignalWaiter::Loop() {
  const sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(mu_);
    if (stopping_) return;
    if (!registered_) {
      // Not yet registered: the default action, which ends the process.
      lock.unlock();
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      continue;
    }
    if (received_ == 0) {
      received_ = sig;
      cv_.notify_all();
    }
  }
}

}  // namespace vesk
