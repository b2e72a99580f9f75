// The one way a service starts a thread of its own. An exception that leaves a std::thread's
// body ends the process (std::terminate), so one throwing pass of a background loop (a library
// that throws, a bad_alloc on a hostile input, a bug) would take the whole manager with it. A
// ServiceThread catches at its boundary: what escapes its body is said on the console, naming
// the service and the exception's text, and the thread ends; the process goes on. A loop that
// must go on after a failed pass runs each pass through GuardedPass, which catches the same way
// and lets the loop take its next pass.
//
// scripts/check-threads.sh refuses a bare std::thread or std::jthread in src/ outside this
// file, so no service thread is started without the guard.
#pragma once

#include <exception>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vesk {

namespace internal {
// Says on the console (one line) that a pass of `service` threw `error` and was left; `ended`
// says whether the service's thread ends with it. Answers the failure as an error.
Error ReportEscapedException(std::string_view service, const std::exception_ptr& error,
                             bool ended) noexcept;
// Whether `error` is the unwinding of a cancelled thread, which must go on (never swallowed).
bool IsForcedUnwind(const std::exception_ptr& error) noexcept;
}  // namespace internal

// Runs `pass` once; whatever it throws is caught and said on the console with the service's
// name, and the answer is an error naming the exception's text ("unexpected failure: ...").
template <class F>
Status RunGuarded(std::string_view service, F&& pass) {
  try {
    std::forward<F>(pass)();
    return {};
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (internal::IsForcedUnwind(error)) throw;
    return Fail(internal::ReportEscapedException(service, error, false));
  }
}

// One pass of a loop that goes on after a failed pass: true when the pass returned, false when
// it threw (and that was said on the console).
template <class F>
bool GuardedPass(std::string_view service, F&& pass) {
  return RunGuarded(service, std::forward<F>(pass)).has_value();
}

// A std::jthread whose body cannot end the process. The body takes the thread's stop token or
// nothing. Like std::jthread, the destructor and a move assignment ask the old body to stop and
// join it.
class ServiceThread {
 public:
  ServiceThread() noexcept = default;

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ServiceThread>)
      ServiceThread(std::string_view service, F&& body)
      : thread_([service = std::string(service),
                 body = std::forward<F>(body)](std::stop_token stop) mutable {
          try {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) {
              body(std::move(stop));
            } else {
              body();
            }
          } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (internal::IsForcedUnwind(error)) throw;
            (void)internal::ReportEscapedException(service, error, true);
          }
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
