// Shared pieces of the fake game server (see README.md): its configuration, the game log,
// the exit request and the two network endpoints.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fakepal {

// Settings from (lowest to highest precedence) "<executable>.fakeconf", FAKE_PAL_<KEY>
// environment variables and "--fake-<key>=<value>" arguments.
class Config {
 public:
  void Load(const std::string& exe_path, const std::vector<std::string>& argv);
  std::string Get(const std::string& key, const std::string& fallback = "") const;
  int64_t GetInt(const std::string& key, int64_t fallback) const;
  bool Has(const std::string& key) const { return values_.count(key) != 0; }
  bool GetBool(const std::string& key, bool fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

// Process-wide state of one fake.
struct Server {
  Config config;
  std::string exe_path;      // resolved path of this executable
  std::string install_root;  // "" when unknown (then no game log is written)
  std::string password;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Appends a line to <install root>/Pal/Saved/Logs/<log-file>, and to a file log if set.
  void Log(std::string_view line);
  // Appends one line to the file named by config key `key` (no-op when unset).
  void AppendTo(const std::string& key, std::string_view line);
  // Ends the process with `code` after `delay_ms` (a stop command or a shutdown countdown).
  void RequestExit(int code, int64_t delay_ms);

  std::mutex file_mu;
};

// The code passed to the last RequestExit that fired.
int ExitCodeRequested();

// Both return the bound port, or -1 after printing why.
int StartRCONServer(Server& server);
int StartRestServer(Server& server);

// Socket helpers.
// Listens on 127.0.0.1:port (0: any free port) and runs `serve` on a thread of its own for each
// accepted connection; `serve` closes the connection. Returns the bound port, or -1 after
// printing why (`what` names the endpoint).
int ServeLoopback(const char* what, int port, std::function<void(int)> serve);
bool SendAll(int fd, std::string_view data);
// Reads exactly n bytes; false on EOF or error.
bool RecvAll(int fd, char* buf, size_t n);

std::string Hex(std::string_view bytes);
std::string JSONEscape(std::string_view s);
std::string LowerAscii(std::string_view s);
std::string Trim(std::string_view s);

// The default answers of the game's HTTP API (lower-case keys, as the game writes them).
std::string DefaultPlayersJSON();

}  // namespace fakepal
