// A private game install root per test with copies of the fake game server under the game's
// names, and the clean-up that ends every process a test started there.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_game_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace vesk::testing {

// True while /proc shows the process and it is not a zombie.
inline bool ProcAlive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// "key=value" lines of a small file (ports and children files of the fake).
inline std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Waits for a file the fake writes atomically and returns the value of `key` as a pid.
inline int WaitPidIn(const std::string& path, const std::string& key) {
  int pid = 0;
  WaitUntil([&] {
    auto kv = ReadKeyValues(path);
    auto it = kv.find(key);
    if (it == kv.end() || it->second.empty()) return false;
    pid = std::stoi(it->second);
    return true;
  });
  return pid;
}

class InstallRoot {
 public:
  // `rel` names the root inside the temporary folder (sibling-folder tests need two roots).
  explicit InstallRoot(const std::string& rel = "PalServer") : root_(tmp_.Sub(rel)) {
    launcher_ = root_ + "/PalServer.exe";
    server_ = root_ + "/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe";
    auto a = InstallFakeGameBinary(launcher_);
    EXPECT_TRUE(a) << a.error().message();
    auto b = InstallFakeGameBinary(server_);
    EXPECT_TRUE(b) << b.error().message();
  }
  ~InstallRoot() { Cleanup(); }
  InstallRoot(const InstallRoot&) = delete;
  InstallRoot& operator=(const InstallRoot&) = delete;

  const std::string& root() const { return root_; }
  const std::string& launcher() const { return launcher_; }  // R/PalServer.exe
  const std::string& server() const { return server_; }      // R/Pal/Binaries/Win64/...
  const TempDir& tmp() const { return tmp_; }
  std::string Sub(const std::string& rel) const { return root_ + "/" + rel; }

  // Settings of one copy (its .fakeconf file), e.g. "mode=exit\nexit-code=3\n".
  void Configure(const std::string& exe, const std::string& lines) const {
    std::ofstream(exe + ".fakeconf", std::ios::trunc) << "rcon=off\nrest=off\n" << lines;
  }

  // A process outside the root (children of the fake) to kill at clean-up.
  void Track(int pid) {
    if (pid > 0) tracked_.insert(pid);
  }

  // SIGKILLs everything running from the root and every tracked process, then reaps this
  // process's own finished children. Idempotent.
  void Cleanup() {
    for (int round = 0; round < 50 && KillProcessesUnder(root_) > 0; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int pid : tracked_) ::kill(pid, SIGKILL);
    tracked_.clear();
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }

 private:
  TempDir tmp_;
  std::string root_;
  std::string launcher_;
  std::string server_;
  std::set<int> tracked_;
};

}  // namespace vesk::testing
