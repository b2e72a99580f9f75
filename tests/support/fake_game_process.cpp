#include "support/fake_game_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "support/test_children.h"

extern char** environ;

namespace vesk::testing {
namespace fs = std::filesystem;

namespace {

using std::chrono::steady_clock;

// Reads "rcon=<port>\nrest=<port>\npid=<pid>\n"; false until all lines are there.
bool ReadPorts(const std::string& path, int* rcon, int* rest, pid_t* pid) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  bool have_rcon = false, have_rest = false, have_pid = false;
  while (std::getline(in, line)) {
    if (line.rfind("rcon=", 0) == 0) {
      *rcon = std::atoi(line.c_str() + 5);
      have_rcon = true;
    } else if (line.rfind("rest=", 0) == 0) {
      *rest = std::atoi(line.c_str() + 5);
      have_rest = true;
    } else if (line.rfind("pid=", 0) == 0) {
      *pid = std::atoi(line.c_str() + 4);
      have_pid = true;
    }
  }
  return have_rcon && have_rest && have_pid;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string FakeGameProcess::BinaryPath() {
  if (const char* build = std::getenv("VESK_BUILD_DIR"); build != nullptr && *build != '\0') {
    fs::path p = fs::path(build) / "tests" / "fakes" / "fake_palserver";
    if (fs::exists(p)) return p.string();
  }
  // Test binaries live in <build>/tests/<folder>/.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path p = self.parent_path().parent_path() / "fakes" / "fake_palserver";
    if (fs::exists(p)) return p.string();
  }
  return "";
}

Result<std::unique_ptr<FakeGameProcess>> FakeGameProcess::Start(FakeGameOptions options) {
  std::string exe = options.executable.empty() ? BinaryPath() : options.executable;
  if (exe.empty()) return Fail(Error("fake_palserver binary not found (set VESK_BUILD_DIR)"));

  std::unique_ptr<FakeGameProcess> proc(new FakeGameProcess());
  std::vector<std::string> args = {exe};
  args.insert(args.end(), options.args.begin(), options.args.end());
  if (options.wait_for_ports) {
    std::string tmpl_text = (fs::temp_directory_path() / "fake-palserver-ports-XXXXXX").string();
    char* tmpl = tmpl_text.data();
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return Fail(Error(std::string("mkstemp: ") + std::strerror(errno)));
    ::close(fd);
    ::unlink(tmpl);  // the fake creates it once its ports are known
    proc->ports_file_ = tmpl;
    // Through the environment, so that the game arguments the fake records stay as given.
    options.env["FAKE_PAL_PORTS_FILE"] = proc->ports_file_;
  }

  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) {
      env_map[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(Error(std::string("spawn fake_palserver: ") + std::strerror(rc)));
  proc->pid_ = pid;
  KeepTestChild(pid);

  if (options.wait_for_ports) {
    auto deadline = steady_clock::now() + options.start_timeout;
    while (
        !ReadPorts(proc->ports_file_, &proc->rcon_port_, &proc->rest_port_, &proc->server_pid_)) {
      // A launcher ends with 0 after the hand-off; its server writes the ports.
      if (auto code = proc->WaitExit(std::chrono::milliseconds(0)); code && *code != 0) {
        return Fail(Error("fake_palserver exited with code " + std::to_string(*code) +
                          " before reporting its ports"));
      }
      if (steady_clock::now() >= deadline) {
        return Fail(Error("fake_palserver did not report its ports in time"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (proc->server_pid_ != proc->pid_) KeepTestChild(proc->server_pid_);
  }
  return proc;
}

FakeGameProcess::~FakeGameProcess() {
  if (server_pid_ > 0 && server_pid_ != pid_) {
    ::kill(server_pid_, SIGKILL);
    ForgetTestChild(server_pid_);
  }
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ForgetTestChild(pid_);
  }
  if (!ports_file_.empty()) ::unlink(ports_file_.c_str());
}

void FakeGameProcess::Signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> FakeGameProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (reaped_) return exit_code_;
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      ForgetTestChild(pid_);
      exit_code_ = DecodeStatus(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int FakeGameProcess::Stop(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto code = WaitExit(grace)) return *code;
  Signal(SIGKILL);
  return WaitExit(std::chrono::milliseconds(10000)).value_or(-1);
}

bool FakeGameProcess::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

namespace {

// True when nothing on the machine holds `port` on the loopback address (0: any free port,
// which `port` then receives).
bool ProbeLoopbackPort(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  if (free) port = ntohs(sa.sin_port);
  ::close(fd);
  return free;
}

// The lowest port of the kernel's ephemeral range (what bind(0) and every outgoing
// connection draw from).
int EphemeralLow() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return low;
}

}  // namespace

// The caller binds the port only later, often in a process yet to start (slow under the
// sanitizers). A port from the ephemeral range can be taken in that gap by any outgoing
// connection on the machine, e.g. a parallel test's client, and the fake then fails with
// "Address already in use". Ports below that range are only ever taken by an explicit bind.
// Test programs run side by side and each picks ports at random, often long before the fake
// binds them: a lock file per port, held until this process ends, keeps two of them from
// picking the same one (the lock goes with the process, however it ends).
bool ReservePortForThisProcess(int port) {
  const std::string dir = "/tmp/vesk-test-ports";
  ::mkdir(dir.c_str(), 0777);
  const std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock to be had: the bind probe still guards
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, for the process's life
}

int UnusedLoopbackPort() {
  constexpr int kSpan = 10000;
  const int high = EphemeralLow();
  if (high - kSpan >= 1024) {
    static std::mutex mu;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard lock(mu);
    std::uniform_int_distribution<int> pick(high - kSpan, high - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      int port = pick(rng);
      if (ReservePortForThisProcess(port) && ProbeLoopbackPort(port)) return port;
    }
  }
  int port = 0;
  return ProbeLoopbackPort(port) ? port : -1;
}

int KillProcessesUnder(const std::string& root) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec || base.empty() || base == base.root_path()) return 0;
  const std::string prefix = base.string() + "/";
  int killed = 0;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // Fails for zombies and for processes that are gone: both count as ended.
    const std::string image = fs::read_symlink(entry.path() / "exe", link_ec).string();
    const bool inside = !link_ec && image.rfind(prefix, 0) == 0;
    // Or working there: the fake launcher's slow hand-off waits in a shell before it becomes
    // the server.
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", link_ec).string() + "/";
    if (!inside && (link_ec || cwd.rfind(prefix, 0) != 0)) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid > 0 && pid != ::getpid() && ::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

Status InstallFakeGameBinary(const std::string& dest) {
  std::string src = FakeGameProcess::BinaryPath();
  if (src.empty()) return Fail(Error("fake_palserver binary not found (set VESK_BUILD_DIR)"));
  std::error_code ec;
  fs::create_directories(fs::path(dest).parent_path(), ec);
  if (ec)
    return Fail(Error("create " + fs::path(dest).parent_path().string() + ": " + ec.message()));
  fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(Error("copy fake_palserver to " + dest + ": " + ec.message()));
  fs::permissions(dest, fs::perms(0755), ec);
  if (ec) return Fail(Error("chmod " + dest + ": " + ec.message()));
  return {};
}

}  // namespace vesk::testing
