// Process control under the supervisor: list processes with their parents and image paths,
// find the managed game-server processes below an install root, start the game, wait for it,
// end a process tree children first and test whether a process is alive.
//
// The calls sit behind one small interface (`ProcessControl`) so that the supervisor can be
// given a wrapped implementation; `SystemProcessControl()` is the real one over /proc,
// posix_spawn, pidfds and signals.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::runtime {

// One managed game-server process.
struct ProcessInfo {
  int pid = 0;
  std::string executable_path;  // full image path

  bool operator==(const ProcessInfo&) const = default;
};

// The managed game-server processes running now, and whether they could be looked for at all
// (no install root known, or the process list unreadable, means "not possible").
struct ProcessDetection {
  std::vector<ProcessInfo> processes;
  bool possible = false;
};

// One row of a process listing.
struct ProcessEntry {
  int pid = 0;
  int parent_pid = 0;
  // File name of the process's image (from its /proc/<pid>/exe link, so not cut short like the
  // kernel's 15-character command name); the command name when the link cannot be read.
  std::string name;
  std::string executable_path;  // the listing leaves it empty
};

// How a process is launched: the program exactly as given, one element per argument, and the
// working folder.
struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
  // The program's folder, held open (a descriptor the caller keeps open until the start
  // returns). When set, the child's working folder is set from it and the program is run by its
  // name relative to it, so neither is looked up by path again: a folder on the way exchanged
  // for a link after the folder was held cannot redirect the start. `dir` is then not used.
  int dir_fd = -1;
  // The program ends when the thread that starts it ends (a parent-death signal, SIGKILL): for a
  // program whose starter waits for it on a thread of its own (an install job's SteamCMD), so it
  // never outlives the manager, however the manager ends. The game itself keeps running.
  bool end_with_parent = false;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // Every process (id above 0) in listing order.
  virtual Result<std::vector<ProcessEntry>> ListProcesses() = 0;
  // The full image path of a process; empty when it cannot be read (gone, a zombie, access
  // denied, an id of 0 or less).
  virtual std::string ResolveProcessPath(int pid) = 0;
  // Kills one process and waits up to 5 seconds for it to be gone. A process that is gone or
  // may not be signalled counts as ended (success); only a failing kill is reported.
  virtual Status TerminatePID(int pid) = 0;
  // True while the process exists and is not a zombie.
  virtual bool ProcessAlive(int pid) = 0;
  // Starts `cmd` as a child of this process: argv (never a shell), working folder `cmd.dir`,
  // of this process's environment only what the game needs (PATH, HOME, the language, Wine's
  // settings: SpawnProcess), stdin/stdout/stderr on /dev/null and no other descriptor, an empty
  // signal mask, default signal actions and a process group of its own. A NUL byte in the
  // program or an argument is refused before anything starts, and so is a program that is a
  // link or not a regular file. Returns the process id.
  virtual Result<int> StartProcess(const LaunchCommand& cmd) = 0;
  // Waits until a child started by StartProcess has ended and returns its code: the exit code,
  // 128 + the signal number when a signal ended it, -1 when the wait fails. The child is left
  // unreaped, so its id cannot be reused before ReapProcess. nullopt when `stop` was requested
  // first.
  virtual std::optional<int> WaitProcessExit(int pid, std::stop_token stop) = 0;
  // Reaps a child whose end WaitProcessExit reported; never blocks.
  virtual void ReapProcess(int pid) = 0;
};

// Where a started process's standard output and standard error go: a descriptor of this
// process for each (it becomes the child's 1 or 2), or /dev/null (-1).
struct ProcessOutput {
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts `cmd` as ProcessControl::StartProcess does (argv, never a shell; working folder; of
// this process's environment only what a game or SteamCMD needs; an empty signal mask, default
// signal actions, a process group of its own; no descriptor but 0, 1 and 2), with standard output
// and error as `output` says. A NUL byte in the program, an argument or the folder is refused
// before anything starts, naming the program as `what` ("managed runtime argument 2 ... contains a
// NUL byte"), and so is a program that is a link or not a regular file; the program started is the
// very file judged.
Result<int> SpawnProcess(const LaunchCommand& cmd, const ProcessOutput& output,
                         std::string_view what);

// The real process control (shared, stateless).
std::shared_ptr<ProcessControl> SystemProcessControl();

// The managed game-server processes whose image lies inside the install root `root` (after
// trimming and making it absolute), in listing order. A blank root or an unreadable process
// list gives an empty list with detection not possible.
ProcessDetection ListManagedProcesses(std::string_view root);
ProcessDetection ListManagedProcesses(ProcessControl& control, std::string_view root);

// Ends `pid` and all its descendants, every process after its descendants and `pid` last.
// Every termination is attempted; the first error is returned. When the process list cannot be
// read only `pid` itself is ended.
Status TerminateProcessTree(ProcessControl& control, int pid);

}  // namespace vesk::runtime
