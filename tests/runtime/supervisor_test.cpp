// The supervisor with real processes: copies of the fake game server in a private install root
// R per test (R/PalServer.exe launcher, R/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe
// server), detector ListManagedProcesses(R), shortened watch durations.
#include "runtime/supervisor.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "runtime/recording_control.h"
#include "support/fake_game_process.h"
#include "support/install_root.h"
#include "support/time_scale.h"

namespace vesk::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeGameProcess;
using testing::InstallRoot;
using testing::ProcAlive;
using testing::RecordingControl;
using testing::WaitUntil;

ContextPtr Ctx(std::chrono::milliseconds timeout = 15s) {
  return Context::WithTimeout(Context::Background(), timeout).first;
}

SupervisorOptions Fast() {
  SupervisorOptions o;
  o.handoff_window = 500ms;
  o.handoff_interval = 50ms;
  o.adopted_interval = 100ms;
  o.stop_watch = 300ms;
  return o;
}

std::string ProcFile(int pid, const std::string& leaf) {
  return testing::ReadAll("/proc/" + std::to_string(pid) + "/" + leaf);
}

// The value of a "Key:\tvalue" line of /proc/<pid>/status.
std::string StatusField(int pid, const std::string& key) {
  std::istringstream in(ProcFile(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::string(TrimSpace(std::string_view(line).substr(key.size() + 1)));
    }
  }
  return "";
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override { control_ = std::make_shared<RecordingControl>(); }
  void TearDown() override {
    sup_.reset();
    root_.Cleanup();
  }

  Supervisor& Make(SupervisorOptions options = Fast()) {
    options.processes = control_;
    sup_ = std::make_unique<Supervisor>(options);
    sup_->SetManagedProcessDetector([this](Freshness freshness) {
      if (freshness == Freshness::kFresh) ++fresh_looks_;
      if (no_detection_) return ProcessDetection{};
      if (hide_) return ProcessDetection{{}, true};
      if (freshness == Freshness::kCached && hide_cached_) return ProcessDetection{{}, true};
      if (freshness == Freshness::kCached && stale_server_pid_ > 0) {
        return ProcessDetection{{ProcessInfo{stale_server_pid_.load(), root_.server()}}, true};
      }
      if (freshness == Freshness::kCached && stale_launcher_lists_ > 0) {
        // A detector behind a cache: its list from while the launcher ran names only that.
        --stale_launcher_lists_;
        std::lock_guard lock(mu_);
        if (!changes_.empty() && changes_.front().pid) {
          return ProcessDetection{{ProcessInfo{*changes_.front().pid, root_.launcher()}}, true};
        }
      }
      return ListManagedProcesses(root_.root());
    });
    sup_->SetOnChange([this](const Snapshot& s) {
      std::lock_guard lock(mu_);
      changes_.push_back(s);
    });
    return *sup_;
  }

  std::vector<Snapshot> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  void ClearChanges() {
    std::lock_guard lock(mu_);
    changes_.clear();
  }
  bool WaitStatus(std::string_view status, std::chrono::milliseconds timeout = 10s) {
    return WaitUntil([&] { return sup_->Snapshot().status == status; }, timeout);
  }

  // Serving configuration of the server copy; its pid lands in R/server.ports.
  std::string PortsFile() const { return root_.Sub("server.ports"); }
  void ConfigureServing(const std::string& exe, const std::string& extra = "") {
    std::filesystem::remove(PortsFile());
    root_.Configure(exe, "ports-file=" + PortsFile() + "\n" + extra);
  }
  int ServingPid() { return testing::WaitPidIn(PortsFile(), "pid"); }

  // Starts the server copy by hand, outside the supervisor.
  std::unique_ptr<FakeGameProcess> StartByHand(const std::string& exe) {
    root_.Configure(exe, "");
    auto fake = FakeGameProcess::Start({.executable = exe});
    EXPECT_TRUE(fake) << fake.error().message();
    return fake ? std::move(*fake) : nullptr;
  }

  InstallRoot root_;
  std::shared_ptr<RecordingControl> control_;
  std::unique_ptr<Supervisor> sup_;
  std::atomic<bool> hide_{false};             // the detector lists nothing
  std::atomic<bool> no_detection_{false};     // the detector reports detection not possible
  std::atomic<int> stale_launcher_lists_{0};  // kept lists that still name the exited launcher
  // Kept lists (kCached) show nothing: the list of a moment before the server came up.
  std::atomic<bool> hide_cached_{false};
  std::atomic<int> fresh_looks_{0};  // lists asked for with kFresh
  // Kept lists name this server, which has ended: the list of a moment before it ended.
  std::atomic<int> stale_server_pid_{0};
  std::mutex mu_;
  std::vector<Snapshot> changes_;  // guarded by mu_
};

TEST_F(SupervisorTest, AStaleListNamingTheExitedLauncherDoesNotEndTheHandOff) {
  Supervisor& sup = Make();
  stale_launcher_lists_ = 2;
  root_.Configure(root_.launcher(), "");
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.launcher(), {}));
  const int server = ServingPid();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitUntil([&] { return sup.Snapshot().pid == server; }));
  EXPECT_EQ(sup.Snapshot().status, "running");
  EXPECT_TRUE(sup.Snapshot().adopted);
  ASSERT_TRUE(sup.Stop(Ctx()));
}

TEST_F(SupervisorTest, LauncherHandsOffToTheServer) {
  Supervisor& sup = Make();
  root_.Configure(root_.launcher(), "record=1\n");
  ConfigureServing(root_.server());
  const std::vector<std::string> args = {"-publiclobby", "-port=8211", "two words", "quote\"d"};
  ASSERT_TRUE(sup.Start(Ctx(), root_.launcher(), args));

  const int server = ServingPid();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitUntil([&] { return sup.Snapshot().pid == server; }));
  const std::vector<Snapshot> changes = Changes();
  ASSERT_GE(changes.size(), 2u);
  const Snapshot& launched = changes.front();
  EXPECT_EQ(launched.status, "running");
  EXPECT_FALSE(launched.adopted);
  ASSERT_TRUE(launched.started_at && launched.pid);
  EXPECT_NE(*launched.pid, server);

  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.status, "running");
  EXPECT_TRUE(s.adopted);
  EXPECT_EQ(s.started_at, launched.started_at);
  EXPECT_EQ(s.last_exit_code, std::nullopt);
  EXPECT_TRUE(sup.IsRunning());

  // The launcher was started with argv as given, in its own folder.
  auto record = ParseJSON(testing::ReadAll(root_.launcher() + ".record.json"));
  ASSERT_TRUE(record);
  std::vector<std::string> want_argv = {root_.launcher()};
  want_argv.insert(want_argv.end(), args.begin(), args.end());
  EXPECT_EQ((*record)["argv"].get<std::vector<std::string>>(), want_argv);
  EXPECT_EQ((*record)["cwd"].get<std::string>(), root_.root());

  // A reconcile keeps following the listed server; the adopted watch too.
  sup.Reconcile();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sup.Snapshot(), s);

  ASSERT_TRUE(sup.Stop(Ctx()));
  s = sup.Snapshot();
  EXPECT_EQ(s.status, "stopped");
  EXPECT_EQ(s.last_exit_code, 0);
  EXPECT_FALSE(s.adopted);
  EXPECT_FALSE(s.pid || s.started_at);
  EXPECT_FALSE(ProcAlive(server));
}

// The launcher has ended and the server it started is not listed yet (a slow hand-off, here a
// detector that shows nothing): a stop then could neither reach that server nor see that it
// runs, so it waits for the hand-off to settle and ends the server found.
TEST_F(SupervisorTest, AStopDuringTheHandOffEndsTheServerFound) {
  SupervisorOptions options = Fast();
  options.handoff_window = 10s;
  Supervisor& sup = Make(options);
  hide_ = true;
  root_.Configure(root_.launcher(), "");
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.launcher(), {}));
  const int launcher = sup.Snapshot().pid.value_or(0);
  const int server = ServingPid();
  ASSERT_GT(server, 0);
  // Reaped: the supervisor has seen the launcher end and follows the hand-off.
  ASSERT_TRUE(
      WaitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(launcher)); }));

  auto stopping = std::async(std::launch::async, [&] { return sup.Stop(Ctx()); });
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout)
      << "answered before the hand-off";
  EXPECT_TRUE(ProcAlive(server));
  hide_ = false;
  ASSERT_TRUE(stopping.get());
  EXPECT_FALSE(ProcAlive(server));
  const Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.status, "stopped");
  EXPECT_EQ(s.last_exit_code, 0);
}

// A hand-off that finds no server ends tracking; the stop that waited for it says so instead of
// answering success.
TEST_F(SupervisorTest, AStopDuringAHandOffThatFindsNoServerAnswersAlreadyStopped) {
  SupervisorOptions options = Fast();
  options.handoff_window = 1s;
  Supervisor& sup = Make(options);
  hide_ = true;  // the server copy ends at once; it must not be seen in between either
  root_.Configure(root_.launcher(), "");
  root_.Configure(root_.server(), "mode=exit\n");
  ASSERT_TRUE(sup.Start(Ctx(), root_.launcher(), {}));
  const int launcher = sup.Snapshot().pid.value_or(0);
  ASSERT_TRUE(
      WaitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(launcher)); }));
  for (Status st : {sup.Stop(Ctx()), sup.RequestGracefulStop(Ctx(), 1s, nullptr)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsError(st.error(), kManagedRuntimeAlreadyStopped)) << st.error().message();
  }
  EXPECT_EQ(sup.Snapshot().status, "stopped");
}

// The three ways a server is ended, each from a launched launcher that lingers after starting
// its server (the server runs, the supervisor still tracks the launcher).
enum class Ending { kStop, kGracefulStop, kRestart };

std::string EndingName(Ending e) {
  switch (e) {
    case Ending::kStop:
      return "stop";
    case Ending::kGracefulStop:
      return "graceful stop";
    case Ending::kRestart:
      return "restart";
  }
  return "";
}

Status End(Supervisor& sup, Ending e, const std::string& launcher) {
  switch (e) {
    case Ending::kStop:
      return sup.Stop(Ctx());
    case Ending::kGracefulStop:
      // The game ignores the command; the grace runs out and the tree is ended.
      return sup.RequestGracefulStop(Ctx(), 200ms, [](const ContextPtr&) { return Status{}; });
    case Ending::kRestart:
      return sup.Restart(Ctx(), launcher, {});
  }
  return {};
}

// A detector behind a cache keeps a list from before the server came up. A stop looks afresh: it
// ends the server with the launcher and answers success only once nothing runs; a restart
// launches only then.
TEST_F(SupervisorTest, AStopEndsTheServerAKeptListDoesNotShowYet) {
  Supervisor& sup = Make();
  for (Ending ending : {Ending::kStop, Ending::kGracefulStop, Ending::kRestart}) {
    SCOPED_TRACE(EndingName(ending));
    hide_cached_ = false;
    root_.Configure(root_.launcher(), "exit-after-ms=30000\n");
    ConfigureServing(root_.server());
    ASSERT_TRUE(sup.Start(Ctx(), root_.launcher(), {}));
    const int launcher = sup.Snapshot().pid.value_or(0);
    const int server = ServingPid();
    ASSERT_GT(server, 0);
    hide_cached_ = true;
    ConfigureServing(root_.server());
    fresh_looks_ = 0;
    ASSERT_TRUE(End(sup, ending, root_.launcher()));
    EXPECT_FALSE(ProcAlive(server)) << "the server runs on";
    EXPECT_FALSE(ProcAlive(launcher));
    EXPECT_GT(fresh_looks_.load(), 0);
    if (ending == Ending::kRestart) {
      // Launched anew once the old server was gone.
      const int next = ServingPid();
      EXPECT_GT(next, 0);
      EXPECT_NE(next, server);
      EXPECT_EQ(sup.Snapshot().status, "running");
      ASSERT_TRUE(sup.Stop(Ctx()));
    }
    EXPECT_EQ(sup.Snapshot().status, "stopped");
    EXPECT_EQ(sup.Snapshot().last_exit_code, 0);
  }
}

// A server that outlives being ended (its kills do nothing, as for a process this program may
// not signal): the stop fails saying it still runs, and the server is followed as "external";
// a restart launches nothing beside it.
TEST_F(SupervisorTest, AServerThatOutlivesTheStopFailsIt) {
  Supervisor& sup = Make();
  for (Ending ending : {Ending::kStop, Ending::kGracefulStop, Ending::kRestart}) {
    SCOPED_TRACE(EndingName(ending));
    root_.Configure(root_.launcher(), "exit-after-ms=30000\n");
    ConfigureServing(root_.server());
    ASSERT_TRUE(sup.Start(Ctx(), root_.launcher(), {}));
    const int launcher = sup.Snapshot().pid.value_or(0);
    const int server = ServingPid();
    ASSERT_GT(server, 0);
    control_->Spare(server);
    std::filesystem::remove(PortsFile());

    Status st = End(sup, ending, root_.launcher());
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsError(st.error(), kManagedRuntimeStillRunning)) << st.error().message();
    EXPECT_EQ(st.error().message(), "managed runtime is still running: process " +
                                        std::to_string(server) + " (" + root_.server() + ")");
    EXPECT_TRUE(ProcAlive(server));
    EXPECT_FALSE(ProcAlive(launcher));
    const Snapshot s = sup.Snapshot();
    EXPECT_EQ(s.status, "external");
    EXPECT_EQ(s.pid, server);
    // Nothing else was launched: the server is the only managed process.
    const ProcessDetection running = ListManagedProcesses(root_.root());
    ASSERT_EQ(running.processes.size(), 1u);
    EXPECT_EQ(running.processes[0].pid, server);

    root_.Cleanup();
    ASSERT_TRUE(WaitStatus("stopped"));
  }
}

TEST_F(SupervisorTest, LaunchedProcessStartsClean) {
  Supervisor& sup = Make();
  const std::string record = root_.server() + ".record.json";
  root_.Configure(root_.server(), "mode=exit\nexit-after-ms=30000\nrecord=1\n");

  // What a manager's thread carries: blocked interrupt and termination signals, an ignored
  // signal and descriptors without close-on-exec.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_hup{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  Status started = sup.Start(Ctx(), root_.server(), {"-port=8211"});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::close(leaked_socket);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  ASSERT_TRUE(started) << started.error().message();
  const int pid = *sup.Snapshot().pid;
  // Past its start-up: the record is written and the log line that precedes its wait too.
  const std::string log = root_.Sub("Pal/Saved/Logs/Pal.log");
  ASSERT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(record) && std::filesystem::exists(log) &&
           testing::ReadAll(log).find("exiting") != std::string::npos;
  }));

  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  // Only the SIGPIPE the fake ignores itself.
  EXPECT_EQ(StatusField(pid, "SigIgn"), "0000000000001000");
  // A process group of its own: "pid (comm) state ppid pgrp ...".
  const std::string stat = ProcFile(pid, "stat");
  std::vector<std::string_view> fields = Fields(std::string_view(stat).substr(stat.rfind(')') + 1));
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[2], std::to_string(pid));
  std::set<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
    EXPECT_EQ(std::filesystem::read_symlink(entry.path()).string(), "/dev/null");
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  auto rec = ParseJSON(testing::ReadAll(record));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["cwd"].get<std::string>(), DirPath(root_.server()));
  EXPECT_EQ((*rec)["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{root_.server(), "-port=8211"}));
}

// The console lines of the supervisor while it lives, without their date and time.
class LogLines {
 public:
  LogLines() {
    SetLogSinkForTesting([this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line.substr(std::min(line.size(), sizeof("2026/01/02 03:04:05"))));
      }
      printed_.notify_all();
    });
  }
  ~LogLines() { SetLogSinkForTesting(nullptr); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // The lines once `count` of them were printed, or those there are when `timeout` has passed:
  // the status an exit sets comes before the line that tells it.
  std::vector<std::string> TakeOnce(size_t count,
                                    std::chrono::milliseconds timeout = testing::Scaled(10000ms)) {
    std::unique_lock lock(mu_);
    printed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable printed_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// How long it ran, as the sentence writes it ("120ms", "1.5s", "1m2s").
const std::string kRan = "[0-9][0-9.ms]*s after its start without being asked to";

// A launched server that ends unasked tells the operator how long it ran and its code, in the
// runtime view and in one console line; the launcher's code is named as the launcher's.
TEST_F(SupervisorTest, ExitCodesOfALaunchedServer) {
  LogLines log;
  struct Case {
    std::string program;  // "launcher" or "server"
    std::string conf;
    bool kill;  // the test SIGKILLs it unasked
    std::string status;
    int code;
    std::string summary;  // a regular expression
  };
  const std::string server_said = "The game server stopped " + kRan + "; exit code ";
  const Case cases[] = {
      {"server", "mode=exit\n", false, "stopped", 0, server_said + "0\\."},
      {"server", "mode=exit\nexit-code=3\n", false, "error", 3, server_said + "3\\."},
      {"server", "", true, "error", 128 + SIGKILL, server_said + "137\\."},
      // PalServer.exe hands over and ends: its code is never the game server's.
      {"launcher", "mode=exit\n", false, "stopped", 0,
       "The game server stopped " + kRan +
           "; exit code 0 is that of the launcher PalServer.exe, not of the game server, whose "
           "own code is not known\\."},
      {"launcher", "mode=exit\nexit-code=2\n", false, "error", 2,
       "The game server stopped " + kRan + "; exit code 2 is that of the launcher PalServer.exe.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.conf);
    Supervisor& sup = Make();
    const std::string exe = c.program == "launcher" ? root_.launcher() : root_.server();
    ConfigureServing(exe, c.conf);
    ASSERT_TRUE(sup.Start(Ctx(), exe, {}));
    if (c.kill) ::kill(ServingPid(), SIGKILL);
    ASSERT_TRUE(WaitStatus(c.status));
    Snapshot s = sup.Snapshot();
    EXPECT_EQ(s.last_exit_code, c.code);
    EXPECT_TRUE(s.last_exit_at.has_value());
    EXPECT_FALSE(s.pid || s.started_at || s.adopted);
    EXPECT_FALSE(sup.IsRunning());
    EXPECT_TRUE(std::regex_match(s.last_exit_summary, std::regex(c.summary)))
        << s.last_exit_summary;
    EXPECT_EQ(log.TakeOnce(1), std::vector<std::string>{"runtime: " + s.last_exit_summary + "\n"});
    EXPECT_NE(EncodeSnapshot(s).find(R"("lastExitSummary":)"), std::string::npos);
  }
}

// The server a launcher handed over to is no child of this process: when it ends unasked its
// code is not known, which the line says; a stop that was asked for tells nothing, and a new
// launch keeps the last exit's sentence until the next exit.
TEST_F(SupervisorTest, AHandedOverServerThatEndsUnaskedIsToldOnce) {
  LogLines log;
  Supervisor& sup = Make();
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.launcher(), {}));
  const int server = ServingPid();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitUntil([&] { return sup.Snapshot().pid == server; }));
  ::kill(server, SIGKILL);
  ASSERT_TRUE(WaitStatus("stopped"));
  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.last_exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      s.last_exit_summary,
      std::regex("The game server \\(process " + std::to_string(server) + "\\) stopped " + kRan +
                 "; its exit code is not known \\(the launcher started it\\), 0 is recorded\\.")))
      << s.last_exit_summary;
  EXPECT_EQ(log.TakeOnce(1), std::vector<std::string>{"runtime: " + s.last_exit_summary + "\n"});

  // Launched again: the last exit's sentence stays beside its code until the next exit.
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  EXPECT_EQ(sup.Snapshot().last_exit_summary, s.last_exit_summary);
  ASSERT_GT(ServingPid(), 0);
  // Asked to stop (the stop command, then the end of the tree): nothing to tell.
  ASSERT_TRUE(sup.Stop(Ctx()));
  EXPECT_EQ(sup.Snapshot().last_exit_summary, "");
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Restart(Ctx(), root_.server(), {}));
  ASSERT_GT(ServingPid(), 0);
  ASSERT_TRUE(sup.Restart(Ctx(), root_.server(), {}));
  ASSERT_TRUE(sup.Stop(Ctx()));
  EXPECT_EQ(sup.Snapshot().last_exit_summary, "");
  // A server started by hand and adopted was never this supervisor's to tell about.
  auto by_hand = StartByHand(root_.server());
  ASSERT_TRUE(by_hand);
  sup.Reconcile();
  ASSERT_EQ(sup.Snapshot().status, "external");
  by_hand->Signal(SIGKILL);
  ASSERT_TRUE(WaitStatus("stopped"));
  EXPECT_EQ(sup.Snapshot().last_exit_summary, "");
  EXPECT_TRUE(log.Take().empty());
}

TEST_F(SupervisorTest, FailedStarts) {
  Supervisor& sup = Make();
  // Not configured: refused, nothing changes.
  Status st = sup.Start(Ctx(), "", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kManagedRuntimeNotConfigured));
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(sup.Snapshot(), Snapshot{"stopped"});

  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string plain = root_.tmp().Write("PalServer/PalServer-Win64-Test.exe", "text");
  ::chmod(plain.c_str(), 0644);
  const Case cases[] = {
      {plain, {}, "fork/exec " + plain + ": permission denied"},
      {root_.server(),
       {"-ok", std::string("a\0b", 3)},
       R"(managed runtime argument 2 "a\x00b" contains a NUL byte)"},
  };
  for (const Case& c : cases) {
    ClearChanges();
    st = sup.Start(Ctx(), c.path, c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    const std::vector<Snapshot> changes = Changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].status, "error");
    EXPECT_EQ(changes[0].last_exit_code, -1);
    EXPECT_TRUE(changes[0].last_exit_at.has_value());
    EXPECT_EQ(sup.Snapshot(), changes[0]);
  }
  EXPECT_TRUE(ListManagedProcesses(root_.root()).processes.empty());

  // Still usable: a good start runs and keeps the last failure's record.
  ConfigureServing(root_.server());
  const Snapshot failed = sup.Snapshot();
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.last_exit_code, -1);
  EXPECT_EQ(s.last_exit_at, failed.last_exit_at);
}

TEST_F(SupervisorTest, ServerStartedByHandIsAdoptedAndLetGo) {
  // The real adopted-process watch interval (2 s).
  SupervisorOptions options = Fast();
  options.adopted_interval = 2s;
  Supervisor& sup = Make(options);
  sup.Reconcile();
  EXPECT_TRUE(Changes().empty());

  // A copy in a sibling folder that differs only in letter case is never listed.
  const std::string sibling =
      root_.tmp().Sub("palserver/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe");
  ASSERT_TRUE(testing::InstallFakeGameBinary(sibling));
  auto other = StartByHand(sibling);
  ASSERT_TRUE(other);
  sup.Reconcile();
  EXPECT_EQ(sup.Snapshot().status, "stopped");

  auto server = StartByHand(root_.server());
  ASSERT_TRUE(server);
  sup.Reconcile();
  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.status, "external");
  EXPECT_EQ(s.pid, server->pid());
  EXPECT_TRUE(s.adopted);
  EXPECT_FALSE(s.started_at.has_value());
  EXPECT_TRUE(sup.IsRunning());
  ASSERT_EQ(Changes().size(), 1u);

  server->Signal(SIGKILL);
  ASSERT_EQ(server->WaitExit(5s), 128 + SIGKILL);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitStatus("stopped", 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 3s);
  s = sup.Snapshot();
  EXPECT_EQ(s.last_exit_code, 0);
  EXPECT_FALSE(s.pid || s.adopted);
  EXPECT_TRUE(other->Running());
}

// A kept list taken just before a server ended still names it: the look that would take it up
// as "external" is made afresh, so the ended server is not adopted (and a start is not refused).
TEST_F(SupervisorTest, AKeptListNamingAnEndedServerAdoptsNothing) {
  Supervisor& sup = Make();
  auto server = StartByHand(root_.server());
  ASSERT_TRUE(server);
  const int pid = server->pid();
  server->Signal(SIGKILL);
  ASSERT_EQ(server->WaitExit(5s), 128 + SIGKILL);
  stale_server_pid_ = pid;
  sup.Reconcile();
  EXPECT_EQ(sup.Snapshot().status, "stopped");
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(fresh_looks_.load(), 1);
}

TEST_F(SupervisorTest, ReconcileFollowsAndLetsGoOfAnAdoptedServer) {
  SupervisorOptions options = Fast();
  options.adopted_interval = 60s;  // only Reconcile looks
  Supervisor& sup = Make(options);
  auto first = StartByHand(root_.server());
  ASSERT_TRUE(first);
  sup.Reconcile();
  ASSERT_EQ(sup.Snapshot().pid, first->pid());

  // A second server under another managed name; the first one goes away.
  const std::string test_exe = root_.Sub("Pal/Binaries/Win64/PalServer-Win64-Test.exe");
  ASSERT_TRUE(testing::InstallFakeGameBinary(test_exe));
  auto second = StartByHand(test_exe);
  ASSERT_TRUE(second);
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->WaitExit(5s));
  sup.Reconcile();
  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.status, "external");
  EXPECT_EQ(s.pid, second->pid());

  second->Signal(SIGKILL);
  ASSERT_TRUE(second->WaitExit(5s));
  sup.Reconcile();
  s = sup.Snapshot();
  EXPECT_EQ(s.status, "stopped");
  EXPECT_EQ(s.last_exit_code, 0);
}

TEST_F(SupervisorTest, StopNeverReachesASiblingFolder) {
  Supervisor& sup = Make();
  const std::string sibling =
      root_.tmp().Sub("palserver/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe");
  ASSERT_TRUE(testing::InstallFakeGameBinary(sibling));
  auto other = StartByHand(sibling);
  ASSERT_TRUE(other);
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  const int server = ServingPid();

  ASSERT_TRUE(sup.Stop(Ctx()));
  EXPECT_FALSE(ProcAlive(server));
  EXPECT_TRUE(other->Running());
  for (int pid : control_->Terminated()) EXPECT_NE(pid, other->pid());
}

TEST_F(SupervisorTest, WithoutDetection) {
  SupervisorOptions options = Fast();
  options.handoff_window = 5s;
  Supervisor& sup = Make(options);
  no_detection_ = true;

  // Reconcile sees nothing to adopt.
  auto by_hand = StartByHand(root_.server());
  ASSERT_TRUE(by_hand);
  sup.Reconcile();
  EXPECT_EQ(sup.Snapshot().status, "stopped");
  by_hand.reset();

  // The hand-off search ends at once.
  const std::string exiting = root_.Sub("Pal/Binaries/Win64/PalServer-Win64-Test.exe");
  ASSERT_TRUE(testing::InstallFakeGameBinary(exiting));
  root_.Configure(exiting, "mode=exit\nexit-code=3\n");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sup.Start(Ctx(), exiting, {}));
  ASSERT_TRUE(WaitStatus("error", 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(sup.Snapshot().last_exit_code, 3);

  // The stop watch goes back to the previous status.
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  ASSERT_TRUE(sup.RequestGracefulStop(Ctx(), 0s, [](const ContextPtr&) { return Status{}; }));
  ASSERT_TRUE(WaitStatus("running", 3s));
  sup_.reset();
  root_.Cleanup();

  // An adopted server is followed by whether it is alive.
  Supervisor& next = Make(options);
  no_detection_ = false;
  by_hand = StartByHand(root_.server());
  ASSERT_TRUE(by_hand);
  next.Reconcile();
  ASSERT_EQ(next.Snapshot().status, "external");
  no_detection_ = true;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(next.Snapshot().status, "external");
  by_hand->Signal(SIGKILL);
  ASSERT_TRUE(by_hand->WaitExit(5s));
  ASSERT_TRUE(WaitStatus("stopped", 2s));
  EXPECT_EQ(next.Snapshot().last_exit_code, 0);
}

TEST_F(SupervisorTest, StopEndsGrandchildChildThenServer) {
  Supervisor& sup = Make();
  const std::string children = root_.Sub("children");
  ConfigureServing(root_.server(), "mode=spawn-children\nchildren-file=" + children + "\n");
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  const int server = ServingPid();
  const int child = testing::WaitPidIn(children, "child");
  const int grandchild = testing::WaitPidIn(children, "grandchild");
  root_.Track(child);
  root_.Track(grandchild);

  ASSERT_TRUE(sup.Stop(Ctx()));
  const std::vector<int> terminated = control_->Terminated();
  ASSERT_GE(terminated.size(), 3u);
  EXPECT_EQ(std::vector<int>(terminated.begin(), terminated.begin() + 3),
            (std::vector<int>{grandchild, child, server}));
  EXPECT_FALSE(ProcAlive(grandchild));
  EXPECT_FALSE(ProcAlive(child));
  EXPECT_FALSE(ProcAlive(server));
  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.status, "stopped");
  EXPECT_EQ(s.last_exit_code, 0);  // SIGKILL gave 137, but the stop was asked for

  const std::vector<Snapshot> changes = Changes();
  std::vector<std::string> statuses;
  for (const Snapshot& c : changes) statuses.push_back(c.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "stopping", "stopped"}));
}

TEST_F(SupervisorTest, StopRefusedWhenNothingIsActive) {
  Supervisor& sup = Make();
  for (int round = 0; round < 2; ++round) {
    Status st = sup.Stop(Ctx());
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsError(st.error(), kManagedRuntimeAlreadyStopped));
    st = sup.RequestGracefulStop(Ctx(), 1s, [](const ContextPtr&) { return Status{}; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsError(st.error(), kManagedRuntimeAlreadyStopped));
    // The second round from "error".
    ASSERT_FALSE(sup.Start(Ctx(), root_.Sub("missing.exe"), {}));
    ASSERT_EQ(sup.Snapshot().status, "error");
  }
}

TEST_F(SupervisorTest, OneOperationAtATime) {
  Supervisor& sup = Make();
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  Status st = sup.Start(Ctx(), root_.server(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kManagedRuntimeAlreadyActive));

  // A stop whose process does not go away holds the operation lock until its context ends.
  control_->SetKill(RecordingControl::Kill::kIgnore);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Status stopped;
  std::thread stopper([&, ctx = ctx] { stopped = sup.Stop(ctx); });
  ASSERT_TRUE(WaitStatus("stopping"));
  std::this_thread::sleep_for(50ms);
  const auto no_stop = [](const ContextPtr&) { return Status{}; };
  for (Status busy :
       {sup.Start(Ctx(), root_.server(), {}), sup.Stop(Ctx()),
        sup.RequestGracefulStop(Ctx(), 0s, no_stop), sup.Restart(Ctx(), root_.server(), {})}) {
    ASSERT_FALSE(busy);
    EXPECT_TRUE(IsError(busy.error(), kManagedRuntimeBusy)) << busy.error().message();
  }
  cancel();
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(IsError(stopped.error(), kContextCanceled));
  EXPECT_EQ(sup.Snapshot().status, "stopping");

  st = sup.Start(Ctx(), root_.server(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kManagedRuntimeAlreadyActive));

  // A stop whose context expires: the deadline error, still "stopping".
  st = sup.Stop(Ctx(200ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kDeadlineExceeded));
  EXPECT_EQ(sup.Snapshot().status, "stopping");

  // The process is still tracked; a stop that can kill finishes the job.
  control_->SetKill(RecordingControl::Kill::kReal);
  ASSERT_TRUE(sup.Stop(Ctx()));
  EXPECT_EQ(sup.Snapshot().status, "stopped");
  EXPECT_EQ(sup.Snapshot().last_exit_code, 0);
}

TEST_F(SupervisorTest, GracefulStopWhoseSendFailsGoesBack) {
  struct Case {
    bool external;
    std::string status;
  };
  for (const Case& c : {Case{false, "running"}, Case{true, "external"}}) {
    Supervisor& sup = Make();
    std::unique_ptr<FakeGameProcess> by_hand;
    if (c.external) {
      by_hand = StartByHand(root_.server());
      ASSERT_TRUE(by_hand);
      sup.Reconcile();
    } else {
      ConfigureServing(root_.server());
      ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
    }
    const Snapshot before = sup.Snapshot();
    ASSERT_EQ(before.status, c.status);
    ClearChanges();
    Status st = sup.RequestGracefulStop(Ctx(), 5s, [](const ContextPtr&) -> Status {
      return Fail(Error("palworld rcon request failed: connection refused"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "palworld rcon request failed: connection refused");
    EXPECT_EQ(sup.Snapshot(), before);
    std::vector<std::string> statuses;
    for (const Snapshot& s : Changes()) statuses.push_back(s.status);
    EXPECT_EQ(statuses, (std::vector<std::string>{"stopping", c.status}));
    sup_.reset();
    by_hand.reset();
    root_.Cleanup();
  }
}

TEST_F(SupervisorTest, GracefulStopWithGracePeriod) {
  Supervisor& sup = Make();
  // The game obeys the request.
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  const int pid = ServingPid();
  ContextPtr seen;
  ASSERT_TRUE(sup.RequestGracefulStop(Ctx(), 10s, [&](const ContextPtr& ctx) {
    seen = ctx;
    ::kill(pid, SIGTERM);
    return Status{};
  }));
  EXPECT_TRUE(seen != nullptr);
  EXPECT_EQ(sup.Snapshot().status, "stopped");
  EXPECT_EQ(sup.Snapshot().last_exit_code, 0);
  EXPECT_TRUE(control_->Terminated().empty());

  // The game ignores it: after the grace period it is ended.
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  const int second = ServingPid();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(sup.RequestGracefulStop(Ctx(), 300ms, [](const ContextPtr&) { return Status{}; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(sup.Snapshot().status, "stopped");
  EXPECT_EQ(sup.Snapshot().last_exit_code, 0);
  EXPECT_FALSE(ProcAlive(second));
}

TEST_F(SupervisorTest, GracefulStopWithoutGraceSettlesByTheStopWatch) {
  const auto no_stop = [](const ContextPtr&) { return Status{}; };
  // Still listed after the stop watch: back to the previous status.
  {
    Supervisor& sup = Make();
    ConfigureServing(root_.server());
    ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(sup.RequestGracefulStop(Ctx(), 0s, no_stop));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms);
    EXPECT_EQ(sup.Snapshot().status, "stopping");
    ASSERT_TRUE(WaitStatus("running", 3s));
    EXPECT_TRUE(ProcAlive(ServingPid()));
    sup_.reset();
    root_.Cleanup();
  }
  // None listed any more: "stopped" with code 0.
  {
    SupervisorOptions options = Fast();
    options.adopted_interval = 60s;
    Supervisor& sup = Make(options);
    auto server = StartByHand(root_.server());
    ASSERT_TRUE(server);
    sup.Reconcile();
    ASSERT_EQ(sup.Snapshot().status, "external");
    ASSERT_TRUE(sup.RequestGracefulStop(Ctx(), -1s, [&](const ContextPtr&) {
      hide_ = true;
      return Status{};
    }));
    ASSERT_TRUE(WaitStatus("stopped", 3s));
    EXPECT_EQ(sup.Snapshot().last_exit_code, 0);
    hide_ = false;
    sup_.reset();
    server.reset();
    root_.Cleanup();
  }
  // The operation lock is free while the stop watch runs: a forced stop follows.
  {
    SupervisorOptions options = Fast();
    options.stop_watch = 60s;
    Supervisor& sup = Make(options);
    ConfigureServing(root_.server());
    ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
    const int pid = ServingPid();
    ASSERT_TRUE(sup.RequestGracefulStop(Ctx(), 0s, no_stop));
    ASSERT_TRUE(sup.Stop(Ctx()));
    EXPECT_EQ(sup.Snapshot().status, "stopped");
    EXPECT_FALSE(ProcAlive(pid));
  }
}

TEST_F(SupervisorTest, Restart) {
  Supervisor& sup = Make();
  ConfigureServing(root_.server());
  // From "stopped" a restart is a plain launch.
  ASSERT_TRUE(sup.Restart(Ctx(), root_.server(), {}));
  const int first = ServingPid();
  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.pid, first);

  // An active server is ended, then launched anew.
  ConfigureServing(root_.server());
  ClearChanges();
  ASSERT_TRUE(sup.Restart(Ctx(), root_.server(), {}));
  const int second = ServingPid();
  EXPECT_NE(second, first);
  EXPECT_FALSE(ProcAlive(first));
  s = sup.Snapshot();
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.pid, second);
  EXPECT_EQ(s.last_exit_code, 0);
  std::vector<std::string> statuses;
  for (const Snapshot& c : Changes()) statuses.push_back(c.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"restarting", "stopped", "running"}));

  // A termination failure: the error, "restarting" stays and nothing is launched.
  control_->SetKill(RecordingControl::Kill::kFail);
  Status st = sup.Restart(Ctx(), root_.server(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "terminate process " + std::to_string(second) + ": operation refused");
  EXPECT_EQ(sup.Snapshot().status, "restarting");
  EXPECT_EQ(sup.Snapshot().pid, second);
  st = sup.Start(Ctx(), root_.server(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kManagedRuntimeAlreadyActive));

  // With an empty path the server is ended first, then the launch is refused.
  control_->SetKill(RecordingControl::Kill::kReal);
  st = sup.Restart(Ctx(), "", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kManagedRuntimeNotConfigured));
  EXPECT_FALSE(ProcAlive(second));
  EXPECT_EQ(sup.Snapshot().status, "stopped");
}

// A restart holds the server from its stop to its launch: a start from elsewhere (keep-alive's)
// that finds the game down in between is refused as busy and launches nothing; the restart's
// own launch is the one server that runs afterwards. Both kinds: the restart of the server
// this supervisor runs, and that of one it does not (brought down by the caller's step).
TEST_F(SupervisorTest, ARestartIsOneOperationFromItsStopToItsLaunch) {
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "outside server" : "managed server");
    std::vector<Status> meddling;  // the starts tried inside the restart
    SupervisorOptions options = Fast();
    options.on_restart_stopped = [&] {
      meddling.push_back(sup_->Start(Ctx(), root_.server(), {}));
    };
    Supervisor& sup = Make(options);
    std::unique_ptr<FakeGameProcess> by_hand;
    int first = 0;
    if (outside) {
      hide_ = true;  // only the caller's step knows of it
      by_hand = StartByHand(root_.server());
      ASSERT_TRUE(by_hand);
    } else {
      ConfigureServing(root_.server());
      ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
      first = ServingPid();
      ASSERT_GT(first, 0);
    }
    ConfigureServing(root_.server());
    Status restarted;
    if (outside) {
      restarted = sup.RestartAfter(Ctx(),
                                   [&](const ContextPtr&) -> Status {
                                     meddling.push_back(sup.Start(Ctx(), root_.server(), {}));
                                     by_hand->Signal(SIGTERM);
                                     if (!by_hand->WaitExit(10s))
                                       return Failf("the outside server did not go");
                                     hide_ = false;
                                     return {};
                                   },
                                   root_.server(), {});
    } else {
      restarted = sup.Restart(Ctx(), root_.server(), {});
    }
    ASSERT_TRUE(restarted) << restarted.error().message();
    ASSERT_EQ(meddling.size(), outside ? 2u : 1u);
    for (const Status& st : meddling) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(IsError(st.error(), kManagedRuntimeBusy)) << st.error().message();
    }
    const int second = ServingPid();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(sup.Snapshot().status, "running");
    EXPECT_EQ(sup.Snapshot().pid, second);
    auto listed = ListManagedProcesses(root_.root());
    ASSERT_TRUE(listed.possible);
    EXPECT_EQ(listed.processes.size(), 1u);
    ASSERT_TRUE(sup.Stop(Ctx()));
    sup_.reset();
  }
}

// A restart whose stop ended the server and whose launch then failed says that the game is
// down, with the launch's own failure; a restart that stopped nothing is a plain start's failure.
TEST_F(SupervisorTest, ARestartThatStoppedTheServerAndCouldNotStartItSaysSo) {
  Supervisor& sup = Make();
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  const int first = ServingPid();
  ASSERT_GT(first, 0);
  // The file is there but can no longer be run.
  std::filesystem::permissions(root_.server(),
                               std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::remove);
  Status st = sup.Restart(Ctx(), root_.server(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kManagedRuntimeRestartNotStarted)) << st.error().message();
  EXPECT_NE(st.error().message().find("ermission denied"), std::string::npos)
      << st.error().message();
  EXPECT_FALSE(ProcAlive(first));
  EXPECT_EQ(sup.Snapshot().status, "error");

  // Nothing ran: the same failure, without the word that a server was stopped.
  st = sup.Restart(Ctx(), root_.server(), {});
  ASSERT_FALSE(st);
  EXPECT_FALSE(IsError(st.error(), kManagedRuntimeRestartNotStarted)) << st.error().message();

  // An outside stop that succeeded and a server that is up again when the launch comes.
  std::filesystem::permissions(root_.server(), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  std::unique_ptr<FakeGameProcess> again;
  st = sup.RestartAfter(Ctx(),
                        [&](const ContextPtr&) -> Status {
                          again = StartByHand(root_.server());
                          return {};
                        },
                        root_.server(), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kManagedRuntimeAlreadyActive));
  EXPECT_TRUE(IsError(st.error(), kManagedRuntimeRestartNotStarted));
  // A refused stop step is returned as it is, nothing launched.
  ASSERT_TRUE(sup.Stop(Ctx()));
  st = sup.RestartAfter(Ctx(), [](const ContextPtr&) -> Status { return Failf("rcon said no"); },
                        root_.server(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rcon said no");
  EXPECT_FALSE(IsError(st.error(), kManagedRuntimeRestartNotStarted));
  EXPECT_EQ(sup.Snapshot().status, "stopped");
}

// A graceful stop whose command fails while the launcher ends after handing over: the stop
// goes on with the server the launcher started instead of ending it, and when the command's
// failure takes the stop back, that server runs on, tracked.
TEST_F(SupervisorTest, AFailedGracefulStopLeavesTheServerALauncherHandedOverTo) {
  Supervisor& sup = Make();
  // The launcher ends a moment after its server serves: inside the stop below.
  root_.Configure(root_.launcher(), "exit-after-ms=300\n");
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.launcher(), {}));
  const int launcher = sup.Snapshot().pid.value_or(0);
  const int server = ServingPid();
  ASSERT_GT(server, 0);
  Status st = sup.RequestGracefulStop(Ctx(), 0s, [&](const ContextPtr&) -> Status {
    // The command is still on its way when the launcher ends.
    EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(launcher); }));
    EXPECT_TRUE(WaitUntil([&] { return sup.Snapshot().pid == server; }));
    return Failf("rcon is off");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rcon is off");
  EXPECT_TRUE(ProcAlive(server));
  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s.status, "running");
  EXPECT_EQ(s.pid, server);
  EXPECT_TRUE(s.adopted);
  // A stop that follows ends it.
  ASSERT_TRUE(sup.Stop(Ctx()));
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(server); }));
}

TEST_F(SupervisorTest, DestroyingLeavesTheGameRunning) {
  SupervisorOptions options = Fast();
  options.adopted_interval = 60s;
  options.stop_watch = 60s;
  Supervisor& sup = Make(options);
  ConfigureServing(root_.server());
  ASSERT_TRUE(sup.Start(Ctx(), root_.server(), {}));
  const int launched = ServingPid();
  ASSERT_TRUE(sup.RequestGracefulStop(Ctx(), 0s, [](const ContextPtr&) { return Status{}; }));

  const auto asked = std::chrono::steady_clock::now();
  sup_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_TRUE(ProcAlive(launched));

  // An adopted server likewise.
  Supervisor& next = Make(options);
  next.Reconcile();
  ASSERT_EQ(next.Snapshot().status, "external");
  ASSERT_EQ(next.Snapshot().pid, launched);
  const auto again = std::chrono::steady_clock::now();
  sup_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
  EXPECT_TRUE(ProcAlive(launched));
}

TEST(SupervisorSnapshot, IsACopyAndEncodes) {
  Supervisor sup;
  Snapshot s = sup.Snapshot();
  EXPECT_EQ(s, Snapshot{"stopped"});
  EXPECT_FALSE(sup.IsRunning());
  s.status = "running";
  s.pid = 7;
  EXPECT_EQ(sup.Snapshot(), Snapshot{"stopped"});
  // No detector: detection is not possible and a reconcile changes nothing.
  sup.Reconcile();
  EXPECT_EQ(sup.Snapshot(), Snapshot{"stopped"});

  EXPECT_EQ(EncodeSnapshot(Snapshot{"stopped"}), R"({"status":"stopped"})");
  Snapshot full;
  full.status = "running";
  full.pid = 4242;
  full.started_at = ParseRFC3339("2026-06-20T17:35:00.120Z").value();
  full.last_exit_at = ParseRFC3339("2026-06-20T17:30:00Z").value();
  full.last_exit_code = -1;
  full.adopted = true;
  EXPECT_EQ(EncodeSnapshot(full),
            R"({"status":"running","pid":4242,"startedAt":"2026-06-20T17:35:00.12Z",)"
            R"("lastExitAt":"2026-06-20T17:30:00Z","lastExitCode":-1,"adopted":true})");
}

}  // namespace
}  // namespace vesk::runtime
