// The processes a test starts end with it, also when the test process itself dies: of an abort
// (a failed assertion, std::terminate), of a crash, or of a sanitizer's report. Destructors do
// not run then, and a process left behind would keep running on the machine and hold the output
// pipe that ctest waits on until its timeout.
#pragma once

#include <sys/types.h>

namespace vesk::testing {

// Records `pid`, a process this test started; it is sent SIGKILL if the test process dies.
void KeepTestChild(pid_t pid);
// Forgets `pid` once it has been reaped or killed, so that a later process given the same id is
// never signalled.
void ForgetTestChild(pid_t pid);

}  // namespace vesk::testing
