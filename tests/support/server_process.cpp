/*
 * Starts a server binary with its standard output and standard error joined in one pipe, and lets
 * tests wait on what it prints, on its port and on its exit. A reader thread moves the pipe's
 * bytes into output_ under mu_ and wakes the output waits, which search everything collected so
 * far. Exit status goes through Reap, which stores it once under status_mu_ for Wait, Running and
 * the destructor to share. Timeouts pass through Scaled before they become deadlines.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "support/test_children.h"
#include "support/time_scale.h"

extern char** environ;

namespace vesk::testing {

using namespace std::chrono_literals;

std::string ServerBinaryPath() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  return std::string(dir) + "/vesk-server";
}

std::string TestHooksBinaryPath() {
  std::string path = ServerBinaryPath();
  // An unknown build folder stays empty instead of becoming "-test-hooks", so the constructor
  // still sees that there is no binary.
  return path.empty() ? path : path + "-test-hooks";
}

// Parsed by hand, not with std::regex: tests read it from a watch thread beside the main one, and
// compiling a std::regex writes the shared locale's narrowing cache (a race TSan reports).
long ProcStatus(pid_t pid, const std::string& field) {
  const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  // The colon makes the whole field name match: "VmRSS" finds "VmRSS:    1234 kB" and gives 1234,
  // the unit being ignored.
  const std::string key = field + ":";
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    const std::string_view line(status.data() + at, end - at);
    if (line.starts_with(key)) {
      size_t i = key.size();
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      long value = 0;
      // Tells a real 0 from a field whose value does not start with a digit, which gives -1.
      bool digits = false;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
        digits = true;
      }
      return digits ? value : -1;
    }
    at = end + 1;
  }
  return -1;
}

bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool ServerProcess::WaitAccepting(uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + Scaled(timeout);
  while (!CanConnect(port)) {
    // Running also reaps, so a server that dies while starting ends the wait at once instead of
    // using up the timeout.
    if (!Running() || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

ServerProcess::ServerProcess(const std::string& config_home,
                             const std::vector<std::string>& extra_env, std::string binary,
                             std::vector<std::string> args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies dup2 puts on 1 and 2 lack the
  // flag and stay open there.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("VESK_TEST_", 0) == 0) continue;
    env_store.push_back(kv);
  }
  env_store.push_back("XDG_CONFIG_HOME=" + config_home);
  // Added after the filter above, so a VESK_TEST_ setting reaches the child only when the test
  // passes it here.
  for (const auto& kv : extra_env) env_store.push_back(kv);
  std::vector<char*> envp;
  // The pointers are taken once env_store is complete, because a later push_back could move the
  // strings they point into.
  for (auto& kv : env_store) envp.push_back(kv.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // A blocked or ignored signal is inherited through exec, so both the mask and the two actions
  // are set explicitly.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = std::move(binary);
  std::vector<char*> argv = {path.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = path.empty()
               ? ENOENT
               : posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0) << "cannot start " << path;
  if (rc == 0 && pid > 0) {
    pid_ = pid;
    KeepTestChild(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once the last holder of the child's output
  // is gone, and that ends this thread.
  reader_ = std::thread([this, fd = fds[0]] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard l(mu_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  });
}

// The child is ended before the join, since the reader stops only at the end of the pipe; the join
// comes before the mutex and buffer it uses are destroyed.
ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !Reap()) {
    Signal(SIGKILL);
    Wait(5s);
  }
  if (reader_.joinable()) reader_.join();
}

bool ServerProcess::WaitOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, Scaled(timeout), [&] { return output_.find(text) != std::string::npos; });
}

std::string ServerProcess::WaitForLine(const std::string& pattern,
                                       std::chrono::milliseconds timeout) {
  const std::regex re(pattern);
  std::string found;
  std::unique_lock l(mu_);
  cv_.wait_for(l, Scaled(timeout), [&] {
    size_t start = 0;
    // Only lines ended by a newline are tried: with "port (\d+)", a chunk ending in "port 80" must
    // not answer 80 when "80\n" is still to come.
    for (size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::smatch m;
      const std::string line = output_.substr(start, end - start);
      if (std::regex_search(line, m, re)) {
        found = m.size() > 1 ? m[1].str() : m[0].str();
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string ServerProcess::Output() {
  std::lock_guard l(mu_);
  return output_;
}

void ServerProcess::Signal(int sig) {
  std::lock_guard l(status_mu_);
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ServerProcess::Reap() {
  std::lock_guard l(status_mu_);
  if (status_) return status_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    ForgetTestChild(pid_);
    // An exit code of 3 is stored as 3, an end by SIGKILL as -9.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  return status_;
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;  // never started
  const auto until = std::chrono::steady_clock::now() + Scaled(timeout);
  for (;;) {
    // Reaping comes before the deadline check, so a zero timeout still polls once, which Running
    // relies on.
    if (std::optional<int> status = Reap()) return status;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vesk::testing
