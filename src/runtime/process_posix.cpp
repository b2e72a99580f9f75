// The real process control: /proc for the process list and image paths, fork and exec of the
// judged program for launches, pidfds (with a polling fallback where they are unavailable) for
// waits and kills.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/directory.h"
#include "base/path.h"
#include "base/text.h"
#include "runtime/process.h"
#include "runtime/process_internal.h"

extern char** environ;

namespace vesk::runtime {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTerminateWait{5000};
// Pause between looks where no pidfd can be had.
constexpr std::chrono::milliseconds kPollInterval{20};
// What the kernel appends to the exe link of a process whose image file was removed or
// replaced (as an update does to a running server); the process still runs that image.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Closes a descriptor on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string ProcPath(int pid, std::string_view leaf) {
  return fmt::format("/proc/{}/{}", pid, leaf);
}

// The target of /proc/<pid>/exe; empty when it cannot be read (gone, zombie, other user).
std::string ReadExeLink(int pid) {
  const std::string link = ProcPath(pid, "exe");
  std::array<char, PATH_MAX + 1> buf{};
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  std::string path(buf.data(), static_cast<size_t>(n));
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
  return path;
}

struct StatLine {
  std::string comm;
  char state = '?';
  int parent_pid = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ...". The command name may hold spaces and
// parentheses, so the fields after it are read from the last ")".
bool ReadStat(int pid, StatLine* out) {
  UniqueFd fd(::open(ProcPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::array<char, 1024> buf{};
  ssize_t n;
  while ((n = ::read(fd.get(), buf.data(), buf.size() - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  std::string_view text(buf.data(), static_cast<size_t>(n));
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  out->comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> fields = Fields(rest);
  if (fields.size() < 2 || fields[0].empty()) return false;
  out->state = fields[0][0];
  int ppid = 0;
  for (char c : fields[1]) {
    if (c < '0' || c > '9') return false;
    ppid = ppid * 10 + (c - '0');
  }
  out->parent_pid = ppid;
  return true;
}

// Through syscall(): this C library's <sys/pidfd.h> is not usable from C++.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int PidfdKill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u));
}

bool IsGoneState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

bool StatAlive(int pid) {
  StatLine st;
  return ReadStat(pid, &st) && !IsGoneState(st.state);
}

// Parses a /proc entry name; 0 for anything that is not a process id.
int ParsePid(const char* name) {
  int pid = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    if (pid > (INT_MAX - 9) / 10) return 0;
    pid = pid * 10 + (*p - '0');
  }
  return pid;
}

// Waits until `pidfd` reports its process ended, up to `timeout`.
void PollPidfd(int pidfd, std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{pidfd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    return;
  }
}

std::optional<std::string> FindNul(const LaunchCommand& cmd, std::string_view what) {
  if (cmd.program.find('\0') != std::string::npos) {
    return fmt::format("{} executable path {} contains a NUL byte", what, GoQuote(cmd.program));
  }
  for (size_t i = 0; i < cmd.args.size(); ++i) {
    if (cmd.args[i].find('\0') != std::string::npos) {
      return fmt::format("{} argument {} {} contains a NUL byte", what, i + 1,
                         GoQuote(cmd.args[i]));
    }
  }
  if (cmd.dir.find('\0') != std::string::npos) {
    return fmt::format("{} working folder {} contains a NUL byte", what, GoQuote(cmd.dir));
  }
  return std::nullopt;
}

int DecodeWaitInfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return info.si_status;
    case CLD_KILLED:
    case CLD_DUMPED:
      return 128 + info.si_status;
    default:
      return -1;
  }
}

class SystemControl final : public ProcessControl {
 public:
  explicit SystemControl(bool use_pidfd) : use_pidfd_(use_pidfd) {}

  Result<std::vector<ProcessEntry>> ListProcesses() override {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return Fail(ErrnoError("open", "/proc", errno));
    std::vector<ProcessEntry> entries;
    entries.reserve(128);
    errno = 0;
    while (dirent* de = ::readdir(dir)) {
      const int pid = ParsePid(de->d_name);
      if (pid <= 0) continue;
      StatLine st;
      if (!ReadStat(pid, &st)) continue;  // ended while the list was read
      std::string name = BasePath(ReadExeLink(pid));
      if (name.empty() || name == "." || name == "/") name = st.comm;
      entries.push_back(ProcessEntry{pid, st.parent_pid, std::move(name), ""});
    }
    ::closedir(dir);
    return entries;
  }

  std::string ResolveProcessPath(int pid) override {
    if (pid <= 0) return "";
    return ReadExeLink(pid);
  }

  Status TerminatePID(int pid) override {
    if (pid <= 0) return {};
    // A pidfd pins the process, so the signal and the wait cannot reach a process that took
    // over a reused id.
    UniqueFd pidfd(openPidfd(pid));
    if (!pidfd.valid()) {
      if (errno == ESRCH) return {};
      return terminateWithoutPidfd(pid);
    }
    if (PidfdKill(pidfd.get()) != 0) {
      const int err = errno;
      if (err == ESRCH || err == EPERM) return {};
      return Fail(ErrnoError("terminate process", std::to_string(pid), err));
    }
    PollPidfd(pidfd.get(), kTerminateWait);
    return {};
  }

  bool ProcessAlive(int pid) override { return pid > 0 && StatAlive(pid); }

  Result<int> StartProcess(const LaunchCommand& cmd) override {
    return SpawnProcess(cmd, ProcessOutput{}, "managed runtime");
  }

  std::optional<int> WaitProcessExit(int pid, std::stop_token stop) override {
    siginfo_t info{};
    int rc;
    // Only a child of this process can be waited for; anything else fails at once.
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) !=
               0 &&
           errno == EINTR) {
    }
    if (rc != 0) return -1;
    if (!waitEnded(pid, stop)) return std::nullopt;
    info = siginfo_t{};
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0) return -1;
    return DecodeWaitInfo(info);
  }

  void ReapProcess(int pid) override {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }

 private:
  int openPidfd(int pid) const {
    if (use_pidfd_) return PidfdOpen(pid);
    errno = ENOSYS;
    return -1;
  }

  // Where pidfds are unavailable (an old kernel, a syscall filter): a plain kill, then looks
  // at /proc until the process is gone or the wait is over.
  Status terminateWithoutPidfd(int pid) {
    if (::kill(pid, SIGKILL) != 0) {
      const int err = errno;
      if (err == ESRCH || err == EPERM) return {};
      return Fail(ErrnoError("terminate process", std::to_string(pid), err));
    }
    const auto deadline = steady_clock::now() + kTerminateWait;
    while (StatAlive(pid) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
    return {};
  }

  // Blocks until the child `pid` has ended (or waiting is pointless); false when `stop` came
  // first.
  bool waitEnded(int pid, const std::stop_token& stop) {
    UniqueFd pidfd(openPidfd(pid));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (pidfd.valid() && wake.valid()) {
      // Declared after the descriptors, so it is gone before they close.
      std::stop_callback on_stop(stop, [fd = wake.get()] {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
      for (;;) {
        if (stop.stop_requested()) return false;
        std::array<pollfd, 2> fds{pollfd{pidfd.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
        int rc = ::poll(fds.data(), fds.size(), -1);
        if (rc < 0) {
          if (errno == EINTR) continue;
          return !stop.stop_requested();  // the wait itself reports the failure
        }
        if (fds[0].revents != 0) return true;
        if (fds[1].revents != 0) return false;
      }
    }
    // Where pidfds are unavailable: looks at the child's state until it has ended.
    for (;;) {
      siginfo_t info{};
      int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (rc != 0 && errno != EINTR) return true;  // not our child: the wait reports it
      if (rc == 0 && info.si_pid == pid) return true;
      if (!internal::SleepFor(stop, kPollInterval)) return false;
    }
  }

  const bool use_pidfd_;
};

}  // namespace

namespace {

// Whether the variable `entry` ("NAME=value") is one a started program is given. The game and
// SteamCMD run as this account but need little of its environment: where to find programs and
// their home, the language, the time zone and Wine's own settings. What the manager alone
// should know (XDG_CONFIG_HOME, which leads to its data directory, and anything else an
// operator's shell put there) stays with it. The sanitizer runtime's own options (*SAN_OPTIONS)
// pass too: they mean nothing to a program built without it, and an instrumented build's
// children report as it does.
bool PassedToChild(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  static constexpr std::string_view kNames[] = {
      "PATH", "HOME",     "USER",         "LOGNAME",       "SHELL",        "TMPDIR",      "TZ",
      "LANG", "LANGUAGE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  static constexpr std::string_view kPrefixes[] = {"LC_", "WINE"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  for (std::string_view p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// What a child that could not start writes to its parent before it ends.
struct ChildFailure {
  enum Stage : int { kSetup, kReplaced, kExec } stage;
  int err;
};

// Closes every descriptor from `from` on but `keep`.
void CloseFrom(int from, int keep) {
  auto close_range = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    rlimit lim{};
    unsigned top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                       ? static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur, 1u << 20))
                       : 65536u;
    for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
  };
  close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep) - 1);
  close_range(static_cast<unsigned>(keep) + 1, ~0u);
}

[[noreturn]] void ChildFailed(int report, ChildFailure::Stage stage, int err) {
  const ChildFailure failure{stage, err};
  [[maybe_unused]] ssize_t n = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

Result<int> SpawnProcess(const LaunchCommand& cmd, const ProcessOutput& output,
                         std::string_view what) {
  if (auto nul = FindNul(cmd, what)) return Fail(Error(*nul));
  // A relative program names a file relative to this process's working folder (where it was
  // checked to exist), not relative to the child's working folder. From a held folder the
  // program is its name in that folder, which the child's working folder then is.
  std::string exec_path = cmd.program;
  if (cmd.dir_fd >= 0) {
    exec_path = "./" + BasePath(cmd.program);
  } else if (!IsAbsPath(exec_path)) {
    std::array<char, PATH_MAX> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
      exec_path = std::string(cwd.data()) + "/" + exec_path;
    }
  }

  // The program is judged here, its last name not followed: a link at the program's name (to a
  // script of anyone's, say) is refused with the reason, as is anything but a regular file. The
  // child starts it by the same name, and only when that name still leads to the very file judged
  // (device and inode). The start is by name rather than by the descriptor (execveat) because
  // the game's Windows programs and scripts start through an interpreter (binfmt_misc, "#!"),
  // which is handed "/dev/fd/N" for a start by descriptor: the game would not know its folder.
  const int judge_at = cmd.dir_fd >= 0 ? cmd.dir_fd : AT_FDCWD;
  struct stat judged {};
  {
    UniqueFd program(::openat(judge_at, exec_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!program.valid()) return Fail(ErrnoError("fork/exec", cmd.program, errno));
    if (::fstat(program.get(), &judged) != 0) {
      return Fail(ErrnoError("fork/exec", cmd.program, errno));
    }
  }
  if (S_ISLNK(judged.st_mode)) {
    return Fail(
        Error(fmt::format("{} executable {} is a symbolic link and is not started: the "
                          "program run must be the file itself, not one it leads to",
                          what, cmd.program)));
  }
  if (!S_ISREG(judged.st_mode)) {
    return Fail(Error(fmt::format("{} executable {} is not a regular file and is not started", what,
                                  cmd.program)));
  }

  std::vector<std::string> args;
  args.reserve(cmd.args.size() + 1);
  args.push_back(cmd.program);
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (PassedToChild(*e)) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  // The child tells why it could not start through this pipe; its close on exec says it did.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", cmd.program, errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t parent = ::getpid();

  // No signal handler of this process may run in the child before it resets them all.
  sigset_t all, was;
  // Every bit set, not sigfillset(): that leaves out the two signals the C library reserves
  // for itself, and the child would then keep them as they were.
  std::memset(&all, 0xff, sizeof all);
  ::pthread_sigmask(SIG_SETMASK, &all, &was);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after a fork of a threaded process from here on.
    const int out = report_write.get();
    // A process group of its own, so a Ctrl-C aimed at the manager does not reach it and it
    // outlives the manager; every signal at its default and none blocked.
    ::setpgid(0, 0);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      if (::sigaction(sig, &dfl, nullptr) == 0) continue;
      // The C library refuses the two signals it reserves for itself; an ignored one would
      // still pass to the program, so the kernel is asked directly (the kernel's own layout:
      // handler, flags, restorer, mask).
      struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        uint64_t mask;
      } kernel_dfl{SIG_DFL, 0, nullptr, 0};
      ::syscall(SYS_rt_sigaction, sig, &kernel_dfl, nullptr, sizeof kernel_dfl.mask);
    }
    if (cmd.end_with_parent) {
      // Killed when the thread that started it ends, which waits for it to end: so when the
      // manager ends, however it ends. A manager already gone before this was set is seen here.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFailed(out, ChildFailure::kSetup, errno);
      if (::getppid() != parent) ::_exit(127);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, 0) < 0) ChildFailed(out, ChildFailure::kSetup, errno);
    for (auto [from, to] : {std::pair{output.stdout_fd, 1}, std::pair{output.stderr_fd, 2}}) {
      const int fd = from >= 0 ? from : ::open("/dev/null", O_WRONLY);
      // dup2 clears close-on-exec on the copy, so the caller's pipe ends may carry it.
      if (fd < 0 || ::dup2(fd, to) < 0) ChildFailed(out, ChildFailure::kSetup, errno);
    }
    // Before the descriptors above 2 are closed below: the working folder is the held folder
    // itself, whatever its path leads to by now.
    if (cmd.dir_fd >= 0) {
      if (::fchdir(cmd.dir_fd) != 0) ChildFailed(out, ChildFailure::kSetup, errno);
    } else if (!cmd.dir.empty()) {
      if (::chdir(cmd.dir.c_str()) != 0) ChildFailed(out, ChildFailure::kSetup, errno);
    }
    // Listening sockets, the database and any descriptor another thread opened without
    // close-on-exec stay with the manager.
    CloseFrom(3, out);
    // Still the file judged above, its name not followed.
    const int again = ::open(exec_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat now {};
    if (again < 0 || ::fstat(again, &now) != 0 || now.st_dev != judged.st_dev ||
        now.st_ino != judged.st_ino) {
      ChildFailed(out, ChildFailure::kReplaced, 0);
    }
    ::close(again);
    ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exec_path.c_str(), argv.data(), envp.data());
    ChildFailed(out, ChildFailure::kExec, errno);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  if (pid < 0) return Fail(ErrnoError("fork/exec", cmd.program, fork_errno));
  report_write.Reset();

  ChildFailure failure{};
  ssize_t n;
  while ((n = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return static_cast<int>(pid);  // started: the exec closed the pipe
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == sizeof failure && failure.stage == ChildFailure::kReplaced) {
    return Fail(
        Error(fmt::format("{} executable {} was replaced since it was judged and is not "
                          "started",
                          what, cmd.program)));
  }
  return Fail(ErrnoError("fork/exec", cmd.program, n == sizeof failure ? failure.err : EIO));
}

std::shared_ptr<ProcessControl> SystemProcessControl() {
  static const std::shared_ptr<ProcessControl> control = std::make_shared<SystemControl>(true);
  return control;
}

namespace internal {

std::shared_ptr<ProcessControl> ProcessControlWithoutPidfds() {
  return std::make_shared<SystemControl>(false);
}

}  // namespace internal

}  // namespace vesk::runtime
