// Guards callbacks that other services hold into the server operations (the supervisor's change
// listener and process detector, the installer's change listener, the outbox consumer's hooks).
// The services may call them on their own threads at any time, also while control::Runtime is
// being closed: a call runs only while the gate is open, and closing the gate waits for the
// calls already inside, so none of them touches the runtime's state after it is gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace vesk::control {

class CallbackGate {
 public:
  // Runs `fn` unless the gate is closed; false when it did not run.
  template <class F>
  bool Run(F&& fn) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      ++inside_;
    }
    struct Leave {
      CallbackGate* gate;
      ~Leave() {
        std::lock_guard lock(gate->mu_);
        if (--gate->inside_ == 0) gate->cv_.notify_all();
      }
    } leave{this};
    std::forward<F>(fn)();
    return true;
  }

  // Refuses every later call and waits until the calls inside have returned. Must not be called
  // from inside a call.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  size_t inside_ = 0;    // guarded by mu_
};

}  // namespace vesk::control
