// Running SteamCMD: started like the game (argv, never a shell, own process group, no descriptor
// of ours but its two pipes), its standard output and error read line by line into the job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>

#include "base/directory.h"
#include "base/service_thread.h"
#include "base/text.h"
#include "base/time.h"
#include "install/internal.h"

namespace vesk::install::internal {
namespace {

// The name the console gives a reader of SteamCMD's output when it throws.
constexpr std::string_view kOutputService = "steamcmd output reader";

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Counts the readers still running so the job thread can wait for them with a deadline.
class ReaderLatch {
 public:
  explicit ReaderLatch(int n) : left_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    --left_;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;  // guarded by mu_
};

// When SteamCMD last printed anything, on either stream, on the job's clock.
class LastOutput {
 public:
  explicit LastOutput(const Clock& clock) : clock_(clock), at_(Ticks(clock.SteadyNow())) {}
  void Heard() { at_.store(Ticks(clock_.SteadyNow()), std::memory_order_relaxed); }
  SteadyTime At() const { return SteadyTime(Duration(at_.load(std::memory_order_relaxed))); }

 private:
  static Duration::rep Ticks(SteadyTime t) {
    return std::chrono::duration_cast<Duration>(t.time_since_epoch()).count();
  }
  const Clock& clock_;
  std::atomic<Duration::rep> at_;
};

// Reads one stream to its end, or, once `wake` is signalled, takes what is buffered and stops.
// Reading never pauses for the job: a line is handed over and the next read follows at once.
void ConsumeOutput(JobState& state, const std::string& job_id, std::string_view stream, int fd,
                   int wake, LastOutput& last) {
  LineSplitter lines([&](std::string_view line) { state.ApplyProgress(job_id, stream, line); });
  std::array<char, 64 * 1024> buf{};
  bool draining = false;
  for (;;) {
    if (!draining) {
      std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) draining = true;
      if (fds[0].revents == 0) continue;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !draining) continue;
      break;  // drained, or the pipe failed
    }
    if (n == 0) break;
    last.Heard();
    lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  lines.Finish();
}

// Waits until `pid` has exited, leaving it to be reaped. SteamCMD that has printed nothing for
// `silence` (on the job's clock) has its process group killed first, and the answer is false.
bool AwaitExitWhileItSpeaks(pid_t pid, const LastOutput& last, const Clock& clock,
                            Duration silence) {
  // Where pidfds are unavailable, the exit is looked for every 100 ms.
  constexpr std::chrono::milliseconds kLookAgain{100};
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // nothing left to wait for
    }
    if (info.si_pid == pid) return true;
    const SteadyTime deadline =
        last.At() + std::chrono::duration_cast<SteadyTime::duration>(silence);
    if (clock.SteadyNow() >= deadline) break;
    // Until the silence would be over; output that came meanwhile moves it on, seen then.
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(clock.BlockingSlice(deadline));
    if (exited.get() < 0) slice = std::min(slice, kLookAgain);
    slice = std::clamp(slice, std::chrono::milliseconds(1),
                       std::chrono::milliseconds(std::numeric_limits<int>::max()));
    pollfd p{exited.get(), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(slice.count()));
  }
  ::kill(-pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return false;
}

std::string SignalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : fmt::format("signal {}", sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

}  // namespace

Status RunCommand(JobRun& run, const runtime::LaunchCommand& cmd) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "stdout", errno));
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err.data(), O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", "stderr", errno));
  UniqueFd err_read(err[0]), err_write(err[1]);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Fail(ErrnoError("eventfd", "", errno));
  for (int fd : {out_read.get(), err_read.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  Result<int> started = runtime::SpawnProcess(
      cmd, runtime::ProcessOutput{out_write.get(), err_write.get()}, "steamcmd");
  // Only the child holds the write ends now, so its exit ends the streams.
  out_write.Reset();
  err_write.Reset();
  if (!started) return Fail(started.error());
  const pid_t pid = *started;

  const Clock& clock = run.state.clock();
  LastOutput last(clock);
  ReaderLatch latch(2);
  ServiceThread stdout_reader(kOutputService, FailurePolicy::Passes(), [&] {
    GuardedPass(kOutputService, [&] {
      ConsumeOutput(run.state, run.job_id, "stdout", out_read.get(), wake.get(), last);
    });
    latch.Done();
  });
  ServiceThread stderr_reader(kOutputService, FailurePolicy::Passes(), [&] {
    GuardedPass(kOutputService, [&] {
      ConsumeOutput(run.state, run.job_id, "stderr", err_read.get(), wake.get(), last);
    });
    latch.Done();
  });

  const Duration silence = run.state.options().steamcmd_silence_limit;
  bool spoke = true;
  {
    // The Manager is going away: end SteamCMD and whatever it started in its group. The child
    // is not reaped before the wait below, so its group id cannot have been reused.
    std::stop_callback on_stop(run.stop, [pid] { ::kill(-pid, SIGKILL); });
    spoke = AwaitExitWhileItSpeaks(pid, last, clock, silence);
  }
  // SteamCMD has exited: its last lines are still in the pipes. A process it left behind may
  // hold them open, so after the grace the readers take what is there and stop.
  if (!latch.WaitFor(run.state.options().output_grace)) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }
  stdout_reader.join();
  stderr_reader.join();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (run.stop.stop_requested()) return Fail(kInstallJobStopped);
  if (!spoke)
    return Failf("SteamCMD printed nothing for {}; it was stopped", FormatDuration(silence));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Failf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Failf("signal: {}", SignalName(WTERMSIG(status)));
  return Failf("exit status {}", status);
}

}  // namespace vesk::install::internal
