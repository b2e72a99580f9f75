// Runs the fake game server (tests/fakes/fake_palserver) as a child process: start it with
// flags, wait for its ports, stop or kill it. The destructor kills and reaps it, so a failing
// test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::testing {

struct FakeGameOptions {
  // Program to run; empty means FakeGameProcess::BinaryPath(). Later tests pass a copy placed
  // in a temporary install root (e.g. R/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe).
  std::string executable;
  // Arguments after argv[0]: game arguments and "--fake-<key>=<value>" settings.
  std::vector<std::string> args;
  // Extra environment variables (FAKE_PAL_<KEY>=...) on top of the test's own environment.
  std::map<std::string, std::string> env;
  // Working folder of the child; empty keeps the test's.
  std::string working_dir;
  // Wait for the ports file (serve modes); false for the exit and launcher modes.
  bool wait_for_ports = true;
  std::chrono::milliseconds start_timeout{10000};
};

class FakeGameProcess {
 public:
  // The built fake: $VESK_BUILD_DIR/tests/fakes/fake_palserver, else found beside the test
  // binary's build folder.
  static std::string BinaryPath();

  // Starts the fake. With `wait_for_ports` it sets FAKE_PAL_PORTS_FILE=<temp file> and
  // returns once the serving process has written its ports (a launcher passes the argument on
  // to the server it starts, so this also waits through a hand-off).
  static Result<std::unique_ptr<FakeGameProcess>> Start(FakeGameOptions options);

  FakeGameProcess(const FakeGameProcess&) = delete;
  FakeGameProcess& operator=(const FakeGameProcess&) = delete;
  ~FakeGameProcess();

  // The process started (for the launcher mode: the launcher, which exits after the hand-off).
  pid_t pid() const { return pid_; }
  // The process that serves RCON and the HTTP API (the handed-off server for a launcher).
  pid_t server_pid() const { return server_pid_; }
  int rcon_port() const { return rcon_port_; }
  int rest_port() const { return rest_port_; }

  // Sends a signal (SIGTERM asks the fake to stop, SIGKILL ends it).
  void Signal(int sig) const;
  // Waits up to `timeout` for the exit; the exit code (128 + signal when killed by one), or
  // nullopt when it is still running. Reaps the child once.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; returns the exit code.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  bool Running();

 private:
  FakeGameProcess() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  int rcon_port_ = 0;
  int rest_port_ = 0;
  pid_t server_pid_ = -1;
  std::string ports_file_;
};

// A loopback port nobody holds (bound, then closed): connections to it are refused. It lies
// below the ephemeral range, so no outgoing connection takes it before the caller binds it,
// and no other test program picks it while this one runs.
int UnusedLoopbackPort();

// Copies the fake to `dest` (creating folders) as a real file with mode 0755, as the
// process detector needs (a symlink would resolve to the original image).
Status InstallFakeGameBinary(const std::string& dest);

// SIGKILLs every live process whose image or working folder lies inside `root` (a copy of the
// fake started by code under test, e.g. a launched or handed-off server, or the shell of a slow
// hand-off) and returns how many it signalled.
// For a fixture's teardown: each test has its own install root, so nothing else is touched.
// Killed processes that are not this test's children are reaped by their own parent (or PID 1).
int KillProcessesUnder(const std::string& root);

}  // namespace vesk::testing
