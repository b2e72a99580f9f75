/*
 * Provides what the fake server's parts share: settings, text helpers, log output, a loopback
 * listener and socket transfers of full length. Config::Load merges three sources into values_,
 * and the Server methods look their paths and names up there. ServeLoopback runs each connection
 * on a detached thread, which is why Log and AppendTo write under file_mu. RequestExit leaves the
 * exit code in an atomic and then raises a signal, so the code can be picked up through
 * ExitCodeRequested once the signal has arrived.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_palserver.h"

namespace fakepal {

namespace {
// Atomic because a detached thread stores it and another thread may read it; it stays 0 until an
// exit is requested.
std::atomic<int> g_exit_code{0};
}  // namespace

int ExitCodeRequested() { return g_exit_code.load(); }

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 text pass through untouched.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) {
  // The range [b, e) shrinks from both ends, and a text of nothing but blanks ends with b == e and
  // gives "". The casts are needed because isspace is undefined for negative values.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // Looping with unsigned char keeps c >> 4 within 0 to 15; byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The result includes the surrounding quotes, so callers paste it straight in as a JSON value.
std::string JSONEscape(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x80) {
          // Bytes outside ASCII are written as \u00XX so the line stays valid JSON whatever
          // the peer sent; tests compare bytes through the "hex" fields where it matters.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Later sources overwrite earlier ones: the .fakeconf file beside the executable, then the
// environment, then the command line. A file that is absent simply yields no lines.
void Config::Load(const std::string& exe_path, const std::vector<std::string>& argv) {
  std::ifstream file(exe_path + ".fakeconf");
  std::string line;
  while (std::getline(file, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    // The split is at the first "=", so a value may contain more of them.
    values_[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
  }
  for (char** env = environ; *env != nullptr; ++env) {
    std::string_view e(*env);
    if (e.rfind("FAKE_PAL_", 0) != 0) continue;
    auto eq = e.find('=');
    if (eq == std::string_view::npos) continue;
    // "FAKE_PAL_" has 9 characters. FAKE_PAL_REST_PORT=8212 becomes the key "rest-port" with the
    // value "8212"; unlike values from the file, this one is not trimmed.
    std::string key = LowerAscii(e.substr(9, eq - 9));
    for (char& c : key) {
      if (c == '_') c = '-';
    }
    values_[key] = std::string(e.substr(eq + 1));
  }
  for (const std::string& a : argv) {
    if (a.rfind("--fake-", 0) != 0) continue;
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      // "--fake-" has 7 characters. A flag without "=" is stored as "1", which GetBool reads as
      // true.
      values_[a.substr(7)] = "1";
    } else {
      values_[a.substr(7, eq - 7)] = a.substr(eq + 1);
    }
  }
}

// A key that is present with an empty value gives "", not the fallback.
std::string Config::Get(const std::string& key, const std::string& fallback) const {
  auto it = values_.find(key);
  return it == values_.end() ? fallback : it->second;
}

int64_t Config::GetInt(const std::string& key, int64_t fallback) const {
  auto it = values_.find(key);
  // A missing or empty value gives the fallback, and so does trailing text: "10s" stops strtoll at
  // the "s", while "-5" is accepted.
  if (it == values_.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  return *end == '\0' ? v : fallback;
}

bool Config::GetBool(const std::string& key, bool fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  std::string v = LowerAscii(it->second);
  // Any value but these four counts as true, the empty one included.
  return !(v == "0" || v == "false" || v == "off" || v == "no");
}

void Server::Log(std::string_view line) {
  // Without an install root there is no place for the log, and the line is dropped.
  if (install_root.empty()) return;
  std::lock_guard lock(file_mu);
  std::filesystem::path dir = std::filesystem::path(install_root) / "Pal" / "Saved" / "Logs";
  std::error_code ec;
  // The error_code form does not throw; if the folder cannot be made, the open below fails and the
  // line is lost quietly.
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir / config.Get("log-file", "Pal.log"), std::ios::app | std::ios::binary);
  std::time_t now = std::time(nullptr);
  char stamp[32];
  // gmtime returns storage shared by the whole process; file_mu keeps two Log calls on this server
  // from overwriting it.
  std::strftime(stamp, sizeof stamp, "[%Y.%m.%d-%H.%M.%S]", std::gmtime(&now));
  out << stamp << " " << line << "\n";
}

void Server::AppendTo(const std::string& key, std::string_view line) {
  // The key names a setting whose value is the file's path, so output that is not configured is
  // skipped.
  std::string path = config.Get(key);
  if (path.empty()) return;
  std::lock_guard lock(file_mu);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line << "\n";
}

// Returns at once and waits on a thread of its own, so the caller can still finish its connection.
void Server::RequestExit(int code, int64_t delay_ms) {
  Log("exit requested with code " + std::to_string(code));
  std::thread([code, delay_ms] {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Stored before the signal is sent, so that whoever wakes up from it finds the code in place.
    g_exit_code.store(code);
    ::kill(::getpid(), SIGUSR1);  // the main thread waits for this signal and exits
  }).detach();
}

// Listens on the loopback address only and returns the bound port, or -1 after printing the
// reason. The descriptor passed to serve belongs to serve, which has to close it.
int ServeLoopback(const char* what, int port, std::function<void(int)> serve) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  // The chain stops at the first call that fails, so errno still describes that call when it is
  // printed. getsockname comes last because it reads back the port the kernel chose for port 0.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::fprintf(stderr, "fake_palserver: %s listen: %s\n", what, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::thread([fd, serve = std::move(serve)] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // These two errors concern a single attempt; any other one ends the accepting thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Each thread gets its own copy of serve, so connections do not wait for one another.
      std::thread(serve, c).detach();
    }
  }).detach();
  return ntohs(sa.sin_port);
}

bool SendAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Blocks until exactly n bytes have arrived. On false, buf may already hold the first part of
// them.
bool RecvAll(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, buf + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The two players differ in form as well: Alice has an address and fractional numbers, Bob an
// empty ip, whole numbers and a negative coordinate.
std::string DefaultPlayersJSON() {
  return R"({"players":[)"
         R"({"name":"Alice","accountName":"alice_acc","playerId":"A1B2C3D4",)"
         R"("userId":"steam_76561190000000001","ip":"127.0.0.1","ping":12.5,)"
         R"("location_x":100.5,"location_y":-200.25,"level":12,"building_count":3},)"
         R"({"name":"Bob","accountName":"bob_acc","playerId":"0000BEEF",)"
         R"("userId":"steam_76561190000000002","ip":"","ping":40,)"
         R"("location_x":-1,"location_y":2,"level":1,"building_count":0}]})";
}

}  // namespace fakepal
