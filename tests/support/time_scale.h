// Room for timing limits in tests: instrumented (sanitizer) builds run several times slower,
// so a limit a test sets or a duration it checks is scaled there.
#pragma once

#include <chrono>

namespace vesk::testing {

#ifdef VESK_SANITIZER_BUILD
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
inline constexpr int kTimeScale = kSanitizerBuild ? 5 : 1;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTimeScale;
}

}  // namespace vesk::testing
