// The one way a service starts a thread of its own. An exception that leaves a std::thread's
// body ends the process (std::terminate), so one throwing pass of a background loop (a library
// that throws, a bad_alloc on a hostile input, a bug) would take the whole manager with it. A
// ServiceThread catches at its boundary and does what its failure policy says, which every
// service states when it starts its thread (FailurePolicy):
//
//   - Passes: a loop of passes. Each pass runs through GuardedPass, which catches and lets the
//     loop take its next pass; what still escapes the body is said on the console and the thread
//     ends, the process going on.
//   - Restarted: the body is the service (a connection's I/O loop, a watch): when it throws or
//     answers a failure, the service is told it is down (so its status no longer says it works),
//     and the body starts again after a pause that doubles with each failure in a row.
//   - Essential: the process is no use without it (the HTTPS server): a failure is said on the
//     console and handed to the policy's shutdown, which ends the process in order with a
//     non-zero status, so that a supervisor such as systemd starts the whole again.
//
// A body may answer a Status: a failed one counts as a failure under the policy, as a throw does.
// The unwinding of a cancelled thread (pthread_cancel, pthread_exit) is never caught: it is let
// through by its type.
//
// scripts/check-threads.sh refuses a bare std::thread or std::jthread in src/ outside this
// file, so no service thread is started without the guard.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vesk {

class Clock;

// How a Restarted service starts again.
struct RestartOptions {
  // Told (on the service's thread) each time the body failed, before the pause: the service's
  // status says from then on that it does not work, until the body makes it so again.
  std::function<void(const Error&)> down;
  // The first pause; each failure in a row doubles it up to `max_pause`. A body that ran for
  // `max_pause` or longer before it failed starts the count again.
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds max_pause{60000};
  // The clock of the pauses; null is the system clock.
  std::shared_ptr<const Clock> clock;
};

// What the failure of a service thread means (see the top of this file).
class FailurePolicy {
 public:
  enum class Kind { kPasses, kRestarted, kEssential };

  static FailurePolicy Passes() { return FailurePolicy(Kind::kPasses); }
  static FailurePolicy Restarted(RestartOptions options = {}) {
    FailurePolicy p(Kind::kRestarted);
    p.restart_ = std::move(options);
    return p;
  }
  // `shut_down` is called once, on the failed thread, with the cause; it must start the
  // process's orderly shutdown and return.
  static FailurePolicy Essential(std::function<void(const Error&)> shut_down) {
    FailurePolicy p(Kind::kEssential);
    p.shut_down_ = std::move(shut_down);
    return p;
  }

  Kind kind() const { return kind_; }
  const RestartOptions& restart() const { return restart_; }
  const std::function<void(const Error&)>& shut_down() const { return shut_down_; }

 private:
  explicit FailurePolicy(Kind kind) : kind_(kind) {}

  Kind kind_;
  RestartOptions restart_;
  std::function<void(const Error&)> shut_down_;
};

namespace internal {
// Says on the console (one line) that a pass of `service` threw `error` and was left; `ended`
// says whether the service's thread ends with it. Answers the failure as an error.
Error ReportEscapedException(std::string_view service, const std::exception_ptr& error,
                             bool ended) noexcept;
// Runs `pass` (the body, once per start) under `policy` until it returns, the policy ends it or
// `stop` is requested during a pause.
void RunService(std::string_view service, const FailurePolicy& policy, const std::stop_token& stop,
                const std::function<Status()>& pass);
}  // namespace internal

// Runs `pass` once; whatever it throws is caught and said on the console with the service's
// name, and the answer is an error naming the exception's text ("unexpected failure: ...").
// The forced unwind of a cancelled thread carries no object for its handler's reference to bind
// to: the undefined-behaviour checker, which sees a null one, is told so.
template <class F>
[[gnu::no_sanitize_undefined]] Status RunGuarded(std::string_view service, F&& pass) {
  try {
    std::forward<F>(pass)();
    return {};
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread's unwinding must go on to the thread's end
  } catch (...) {
    return Fail(internal::ReportEscapedException(service, std::current_exception(), false));
  }
}

// One pass of a loop that goes on after a failed pass: true when the pass returned, false when
// it threw (and that was said on the console).
template <class F>
bool GuardedPass(std::string_view service, F&& pass) {
  return RunGuarded(service, std::forward<F>(pass)).has_value();
}

// A std::jthread whose body cannot end the process and whose failure means what its policy
// says. The body takes the thread's stop token or nothing, and returns nothing or a Status. Like
// std::jthread, the destructor and a move assignment ask the old body to stop and join it.
class ServiceThread {
 public:
  ServiceThread() noexcept = default;

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ServiceThread>)
      ServiceThread(std::string_view service, FailurePolicy policy, F&& body)
      : thread_([service = std::string(service), policy = std::move(policy),
                 body = std::forward<F>(body)](std::stop_token stop) mutable {
          internal::RunService(service, policy, stop, [&]() -> Status {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) {
              using R = std::invoke_result_t<F&, std::stop_token>;
              if constexpr (std::is_same_v<R, Status>) {
                return body(stop);
              } else {
                body(stop);
                return {};
              }
            } else {
              using R = std::invoke_result_t<F&>;
              if constexpr (std::is_same_v<R, Status>) {
                return body();
              } else {
                body();
                return {};
              }
            }
          });
        }) {}

  ServiceThread(ServiceThread&&) noexcept = default;
  ServiceThread& operator=(ServiceThread&&) noexcept = default;
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  ~ServiceThread() = default;

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  std::jthread::native_handle_type native_handle() { return thread_.native_handle(); }
  bool request_stop() noexcept { return thread_.request_stop(); }
  std::stop_token get_stop_token() const noexcept { return thread_.get_stop_token(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

 private:
  std::jthread thread_;
};

}  // namespace vesk
