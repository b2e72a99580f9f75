// The real vesk-server binary as a child process, with its console output collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

// $VESK_BUILD_DIR/vesk-server, empty when the build folder is unknown.
std::string ServerBinaryPath();
// The same program built with its test hooks (VESK_TEST_* settings): vesk-server-test-hooks.
std::string TestHooksBinaryPath();

// True when something accepts TCP connections on 127.0.0.1:port.
bool CanConnect(uint16_t port);

// The number of a field of /proc/<pid>/status ("VmRSS" and "VmHWM" in kB, "Threads"), -1 when
// unreadable.
long ProcStatus(pid_t pid, const std::string& field);

class ServerProcess {
 public:
  // Starts the binary with XDG_CONFIG_HOME = config_home (other XDG_CONFIG_HOME and
  // VESK_TEST_* variables of this process are dropped), plus `extra_env` ("KEY=value"), and
  // `args` after the program's name. SIGINT and SIGTERM start with their default action and
  // unblocked.
  explicit ServerProcess(const std::string& config_home,
                         const std::vector<std::string>& extra_env = {},
                         std::string binary = ServerBinaryPath(),
                         std::vector<std::string> args = {});
  ~ServerProcess();  // kills a child that still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Every wait's limit below is a deadline for a state, never a measured duration: it
  // stretches by kTimeScale in an instrumented build, where the server starts several times
  // slower.
  //
  // Waits until the console output contains `text`.
  bool WaitOutput(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first console line matching the regular expression `pattern`: its first group when
  // it has one, else the whole match; empty when none appeared within `timeout`.
  std::string WaitForLine(const std::string& pattern,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Output();
  // Waits until the server accepts connections on 127.0.0.1:port; false when it exited first
  // or did not get there within `timeout`. A first start makes its TLS key, which takes
  // seconds on a loaded machine: the default leaves room for that.
  bool WaitAccepting(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Signal(int sig);
  // The exit status (or -signal), nullopt when still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

 private:
  // Reaps the child when it has ended and answers its status (nullopt while it runs).
  std::optional<int> Reap();

  pid_t pid_ = -1;  // only a child that really started is ever signalled or waited for
  // One thread may wait for the server while another asks whether it still runs: the reaping
  // and the signals are one at a time, so that no signal goes to a reaped (reusable) id and two
  // waits cannot both reap it.
  std::mutex status_mu_;
  std::optional<int> status_;  // guarded by status_mu_
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;  // guarded by mu_
};

}  // namespace vesk::testing
