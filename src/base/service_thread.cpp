#include "base/service_thread.h"

#include <cxxabi.h>

#include <string>

#include "base/log.h"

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

}  // namespace

bool IsForcedUnwind(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (abi::__forced_unwind&) {
    return true;
  } catch (...) {
    return false;
  }
}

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

}  // namespace vesk::internal
