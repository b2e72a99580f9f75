#include "base/service_thread.h"

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/time.h"

namespace vesk::internal {

namespace {

std::string Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

// Says on the console that the body of `service` answered `error`.
void ReportFailure(std::string_view service, std::string_view what, const Error& error) noexcept {
  try {
    LogRecord("ERROR", what, {{"service", std::string(service)}, {"error", error.message()}});
  } catch (...) {
    // Nothing more can be said: the console itself failed.
  }
}

// One start of the body: its failure (the exception it threw, said on the console, or the
// failed Status it answered), nothing when it returned.
// No undefined-behaviour check: as RunGuarded's, the forced unwind's handler binds no object.
[[gnu::no_sanitize_undefined]] std::optional<Error> RunOnce(std::string_view service, bool ends,
                                                            const std::function<Status()>& pass) {
  try {
    Status st = pass();
    if (st) return std::nullopt;
    if (ends) ReportFailure(service, "background service ended after a failure", st.error());
    return st.error();
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread's unwinding must go on to the thread's end
  } catch (...) {
    return ReportEscapedException(service, std::current_exception(), ends);
  }
}

// Calls `fn` so that nothing it throws leaves the guard.
template <class F>
void Quietly(std::string_view service, F&& fn) {
  (void)RunGuarded(service, std::forward<F>(fn));
}

}  // namespace

Error ReportEscapedException(std::string_view service, const std::exception_ptr& error,
                             bool ended) noexcept {
  std::string what;
  try {
    what = Describe(error);
    LogRecord("ERROR",
              ended ? "background service ended after an unexpected failure"
                    : "background pass failed; the service goes on with its next pass",
              {{"service", std::string(service)}, {"error", what}});
  } catch (...) {
    // Nothing more can be said: the console itself failed.
  }
  return Errorf("unexpected failure: {}", what);
}

void RunService(std::string_view service, const FailurePolicy& policy, const std::stop_token& stop,
                const std::function<Status()>& pass) {
  switch (policy.kind()) {
    case FailurePolicy::Kind::kPasses:
      (void)RunOnce(service, true, pass);
      return;
    case FailurePolicy::Kind::kEssential: {
      std::optional<Error> failed = RunOnce(service, false, pass);
      if (!failed) return;
      ReportFailure(service, "essential service failed; the server shuts down", *failed);
      if (policy.shut_down()) Quietly(service, [&] { policy.shut_down()(*failed); });
      return;
    }
    case FailurePolicy::Kind::kRestarted:
      break;
  }
  const RestartOptions& options = policy.restart();
  const Clock& clock = options.clock ? *options.clock : *SystemClock::Instance();
  std::chrono::milliseconds pause = std::max(options.first_pause, std::chrono::milliseconds(1));
  for (;;) {
    const SteadyTime began = clock.SteadyNow();
    std::optional<Error> failed = RunOnce(service, false, pass);
    if (!failed || stop.stop_requested()) return;
    if (options.down) Quietly(service, [&] { options.down(*failed); });
    if (clock.SteadyNow() - began >= options.max_pause) pause = options.first_pause;
    ReportFailure(
        service,
        fmt::format("background service failed; it starts again in {}", FormatDuration(pause)),
        *failed);
    if (!clock.SleepUntil(stop, clock.After(pause))) return;
    pause = std::min(pause * 2, std::max(options.max_pause, options.first_pause));
  }
}

}  // namespace vesk::internal
