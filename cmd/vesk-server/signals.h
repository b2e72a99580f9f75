// Interrupt and termination signals for the program entry. Both are blocked in every thread
// from the start and received by one thread of their own, so that no thread started later can
// be hit by them; until Register() that thread gives them their default action (the process
// ends at once), afterwards the first one is handed to Wait() and later ones are absorbed.
// A blocked mask is inherited across fork and exec: every program this process starts must
// be given an empty signal mask, or it could not be interrupted or terminated.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/service_thread.h"

namespace vesk {

class SignalWaiter {
 public:
  // Call first in main, before any other thread exists.
  SignalWaiter();
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  void Register();
  // The first signal received after Register().
  int Wait();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool registered_ = false;  // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
  int received_ = 0;         // guarded by mu_
  ServiceThread thread_;
};

}  // namespace vesk
