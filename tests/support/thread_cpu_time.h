// The processor time the calling thread has used. A test of how long a run went on past its
// limit measures this, the run's own work, rather than the wall clock, which a busy machine
// (the suite at twice the cores) stretches with the time the thread waited for a processor.
#pragma once

#include <time.h>

#include <chrono>

namespace vesk::testing {

inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace vesk::testing
