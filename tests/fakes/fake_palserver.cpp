// A stand-in for the Palworld dedicated server in tests: RCON and the HTTP API on 127.0.0.1,
// the game log, and the process behaviours the supervisor must handle (launcher hand-off,
// plain exit, serving until stopped, a child tree, recording how it was started).
// Modes and settings are described in README.md.
#include "fakes/fake_palserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace fs = std::filesystem;

namespace fakepal {
namespace {

std::string SelfPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// R for R/PalServer.exe and for R/Pal/Binaries/Win64/<anything>; "" otherwise.
std::string DeriveInstallRoot(const std::string& exe) {
  fs::path p(exe);
  fs::path dir = p.parent_path();
  if (LowerAscii(dir.filename().string()) == "win64" &&
      LowerAscii(dir.parent_path().filename().string()) == "binaries" &&
      LowerAscii(dir.parent_path().parent_path().filename().string()) == "pal") {
    return dir.parent_path().parent_path().parent_path().string();
  }
  if (LowerAscii(p.filename().string()) == "palserver.exe") return dir.string();
  return "";
}

// Writes `data` so that a reader never sees half of it.
void WriteFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::rename(tmp.c_str(), path.c_str());
}

void Record(Server& s, const std::vector<std::string>& argv) {
  std::string path = s.config.Get("record");
  if (path.empty()) return;
  if (path == "1") path = s.exe_path + ".record.json";
  std::string json = "{\"exe\":" + JSONEscape(s.exe_path) +
                     ",\"cwd\":" + JSONEscape(fs::current_path().string()) +
                     ",\"pid\":" + std::to_string(::getpid()) + ",\"argv\":[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) json += ",";
    json += JSONEscape(argv[i]);
  }
  json += "]}\n";
  WriteFileAtomic(path, json);
}

// Children start with the default signal mask, not the one this program waits with.
void UnblockSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool IsLauncherOnlyArg(const std::string& a) {
  for (const char* k :
       {"--fake-mode", "--fake-exit-code", "--fake-exit-after-ms", "--fake-record"}) {
    std::string key(k);
    if (a == key || a.rfind(key + "=", 0) == 0) return true;
  }
  return false;
}

// The real launcher starts the shipping binary detached and ends; so does this one.
int RunLauncher(Server& s, const std::vector<std::string>& argv) {
  if (s.install_root.empty()) {
    std::fprintf(stderr, "fake_palserver: launcher mode needs an install root\n");
    return 2;
  }
  fs::path target =
      fs::path(s.install_root) / "Pal" / "Binaries" / "Win64" / "PalServer-Win64-Shipping.exe";
  if (!fs::exists(target)) {
    std::fprintf(stderr, "fake_palserver: %s is missing\n", target.c_str());
    return 2;
  }
  // The server must not become a launcher itself, nor record or exit like this one.
  for (const char* var :
       {"FAKE_PAL_MODE", "FAKE_PAL_EXIT_CODE", "FAKE_PAL_EXIT_AFTER_MS", "FAKE_PAL_RECORD"}) {
    ::unsetenv(var);
  }
  std::vector<std::string> args = {target.string()};
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!IsLauncherOnlyArg(argv[i])) args.push_back(argv[i]);
  }
  s.Log("launcher: starting " + target.string());
  // Closed by a successful exec: once it reads end-of-file the server runs under its own image,
  // so a process listing taken after this launcher ends sees the server, never a copy of the
  // launcher that has not exec'd yet.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return 2;
  pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    UnblockSignals();
    ::close(exec_pipe[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (::chdir(target.parent_path().c_str()) == 0) {
      // A slow hand-off: the server comes up only after this long, and until then nothing
      // with a game server's name runs (the shell that waits is no managed process).
      const int64_t delay_ms = s.config.GetInt("handoff-delay-ms", 0);
      if (delay_ms > 0) {
        args.insert(args.begin(), {"/bin/sh", "-c", "sleep \"$0\" && exec \"$@\"",
                                   std::to_string(delay_ms / 1000) + "." +
                                       std::to_string(1000 + delay_ms % 1000).substr(1)});
      }
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv(cargs[0], cargs.data());
    }
    char failed = 1;
    [[maybe_unused]] auto n = ::write(exec_pipe[1], &failed, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(s.config.GetInt("exec-fail-exit-ms", 0)));
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Read to end-of-file, not just to the failure byte: after a failed exec the copy still runs
  // under this launcher's image, inside the install root, until it exits. Its exit releases
  // the image before it closes the pipe, so once end-of-file arrives no process listing can
  // show that copy any more.
  bool exec_failed = false;
  for (;;) {
    char byte = 0;
    ssize_t got = ::read(exec_pipe[0], &byte, 1);
    if (got > 0) {
      exec_failed = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) exec_failed = true;
    break;
  }
  ::close(exec_pipe[0]);
  if (exec_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "fake_palserver: could not start %s\n", target.c_str());
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(s.config.GetInt("exit-after-ms", 0)));
  return static_cast<int>(s.config.GetInt("exit-code", 0));
}

// A child and a grandchild that sleep until killed ("sleep", never a managed name).
void SpawnChildren(Server& s) {
  // Both ends close on exec: reading end-of-file means both children run /bin/sleep, so no
  // process listing taken after this returns can show a copy of this program as a child.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::string seconds = std::to_string(s.config.GetInt("children-sleep-s", 300));
  pid_t child = ::fork();
  if (child == 0) {
    UnblockSignals();
    ::close(fds[0]);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string text = std::to_string(grandchild);
    [[maybe_unused]] auto written = ::write(fds[1], text.data(), text.size());
    ::execl("/bin/sleep", "sleep", seconds.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[32];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  std::string line = "child=" + std::to_string(child) + "\ngrandchild=" + text + "\n";
  s.Log("spawned children: " + std::to_string(child) + " " + text);
  if (std::string path = s.config.Get("children-file"); !path.empty()) {
    WriteFileAtomic(path, line);
  }
}

int Serve(Server& s, sigset_t* waited) {
  if (LowerAscii(s.config.Get("mode")) == "spawn-children") SpawnChildren(s);
  int rcon = s.config.GetBool("rcon", true) ? StartRCONServer(s) : 0;
  int rest = s.config.GetBool("rest", true) ? StartRestServer(s) : 0;
  if (rcon < 0 || rest < 0) return 2;
  std::string ports = "rcon=" + std::to_string(rcon) + "\nrest=" + std::to_string(rest) +
                      "\npid=" + std::to_string(::getpid()) + "\n";
  if (std::string path = s.config.Get("ports-file"); !path.empty()) WriteFileAtomic(path, ports);
  std::printf("FAKE_PALSERVER pid=%d rcon=%d rest=%d\n", ::getpid(), rcon, rest);
  std::fflush(stdout);
  s.Log("Fake Palworld server started, rcon " + std::to_string(rcon) + ", rest " +
        std::to_string(rest));
  if (int64_t every = s.config.GetInt("log-interval-ms", 0); every > 0) {
    std::thread([&s, every] {
      for (int64_t n = 1;; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(every));
        s.Log("heartbeat " + std::to_string(n));
      }
    }).detach();
  }
  if (int64_t after = s.config.GetInt("exit-after-ms", -1); after >= 0) {
    s.RequestExit(static_cast<int>(s.config.GetInt("exit-code", 0)), after);
  }
  for (;;) {
    int sig = 0;
    if (::sigwait(waited, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      s.Log("Fake Palworld server stopped");
      return ExitCodeRequested();
    }
    s.Log(sig == SIGTERM ? "received SIGTERM" : "received SIGINT");
    return static_cast<int>(s.config.GetInt("term-exit-code", 0));
  }
}

}  // namespace
}  // namespace fakepal

int main(int argc, char** argv) {
  using namespace fakepal;
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  static Server server;  // outlives the detached connection threads
  server.exe_path = SelfPath();
  server.config.Load(server.exe_path, args);
  server.install_root = server.config.Get("install-root", DeriveInstallRoot(server.exe_path));
  server.password = server.config.Get("password", "fake-admin-password");

  Record(server, args);
  std::string mode = LowerAscii(server.config.Get(
      "mode", LowerAscii(fs::path(server.exe_path).filename().string()) == "palserver.exe"
                  ? "launcher"
                  : "serve"));
  int code = 0;
  if (mode == "launcher") {
    code = RunLauncher(server, args);
  } else if (mode == "exit") {
    server.Log("Fake Palworld server exiting");
    std::this_thread::sleep_for(
        std::chrono::milliseconds(server.config.GetInt("exit-after-ms", 0)));
    code = static_cast<int>(server.config.GetInt("exit-code", 0));
  } else if (mode == "serve" || mode == "spawn-children") {
    // Signals are taken by sigwait in this thread; every thread started later inherits the
    // mask. The other modes keep the default actions, so a signal ends them at once.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    code = Serve(server, &waited);
  } else {
    std::fprintf(stderr, "fake_palserver: unknown mode %s\n", mode.c_str());
    code = 2;
  }
  std::fflush(stdout);
  std::_Exit(code);  // detached connection threads may still be blocked in accept/recv
}
