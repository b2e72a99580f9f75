// Process control with real processes: copies of the fake game server in a private install root.
#include "runtime/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/path.h"
#include "base/text.h"
#include "runtime/process_internal.h"
#include "runtime/recording_control.h"
#include "support/fake_game_process.h"
#include "support/install_root.h"
#include "support/temp_dir.h"

namespace vesk::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeGameProcess;
using testing::InstallRoot;
using testing::ProcAlive;
using testing::RecordingControl;
using testing::WaitUntil;

std::string Cwd() { return std::filesystem::current_path().string(); }

// The real control and the same without pidfds (its polling fallback).
std::vector<std::pair<std::string, std::shared_ptr<ProcessControl>>> Controls() {
  // The first element labels failures and becomes part of file names such as "children-polling",
  // so it must stay distinct per control and usable in a path.
  return {{"pidfd", SystemProcessControl()}, {"polling", internal::ProcessControlWithoutPidfds()}};
}

// The cases pin a match on the file name alone, after the last slash or backslash, with letter
// case and surrounding blanks ignored. A matching folder earlier in the path does not count, so
// "/srv/PalServer.exe/other" is refused.
TEST(ManagedExecutableName, Table) {
  struct Case {
    std::string_view name;
    bool managed;
  };
  const Case cases[] = {
      {"PalServer.exe", true},
      {"palserver.exe", true},
      {"PalServer-Win64-Shipping.exe", true},
      {"PALSERVER-WIN64-TEST.EXE", true},
      {"PalServer.sh", true},
      {"PalServer-Linux-Shipping", true},
      {"PalServer-Linux-Test", true},
      {"  PalServer.exe \t", true},
      {"/srv/game/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe", true},
      {"C:\\Games\\PalServer\\PalServer.exe", true},
      {"C:\\Games/PalServer\\Pal/PalServer-Win64-Shipping.exe", true},
      {"PalServer-Win64", false},  // the kernel's 15-character command name
      {"PalServer.exe.bak", false},
      {"PalServer", false},
      {"/srv/PalServer.exe/other", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::IsManagedServerExecutable(c.name), c.managed) << c.name;
  }
}

TEST(PathWithinRoot, Table) {
  // Read at run time because one case uses the working folder as its root, and a relative target
  // falls inside it only when both agree.
  const std::string cwd = Cwd();
  struct Case {
    std::string root;
    std::string target;
    bool within;
  };
  // Three rules meet here: blanks around both paths are trimmed, ".." is resolved before
  // comparing, and a prefix counts only when it ends at a folder boundary. So
  // "/srv/games/PalServer2" is outside "/srv/games/PalServer" although the text begins the same,
  // while the root "/" holds every absolute path.
  const Case cases[] = {
      {"/srv/games/PalServer", "/srv/games/PalServer/Pal/Binaries/Win64/x.exe", true},
      {"/srv/games/PalServer", "/srv/games/PalServer", true},
      {"/srv/games/PalServer/", "/srv/games/PalServer/PalServer.exe", true},
      {" /srv/games/PalServer ", " /srv/games/PalServer/a ", true},
      {"/srv/games/PalServer", "/srv/games/PalServer/../PalServer/a", true},
      // Byte for byte: a folder differing only in letter case is another folder.
      {"/srv/games/PalServer", "/srv/games/palserver/PalServer.exe", false},
      {"/srv/games/palserver", "/srv/games/PalServer/PalServer.exe", false},
      {"/srv/games/PalServer", "/srv/games/PalServer2/PalServer.exe", false},
      {"/srv/games/PalServer", "/srv/games", false},
      {"/srv/games/PalServer", "/srv/games/PalServer/../Other/a", false},
      {"/", "/anything/at/all", true},
      // The target is made absolute against the working folder; the root is taken as given.
      {cwd, "sub/PalServer.exe", true},
      {"relative/root", "relative/root/a", false},
      {"", "/srv/a", false},
      {"/srv", "", false},
      {"  ", "/srv/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::PathWithin(c.root, c.target), c.within) << c.root << " | " << c.target;
  }
}

// The order is depth first with each parent after its descendants. In the second case 10 has
// children 30 and 20, and 30 has child 31, which gives 31, 30, 20, 10. The pid asked for is in the
// result even when the listing lacks it, and self-parenting or looping entries must not repeat a
// pid or recurse without end.
TEST(TreeKillOrder, DescendantsFirst) {
  using Entries = std::vector<ProcessEntry>;
  // Only the pid and parent matter to the order, so the name and path are fillers.
  auto e = [](int pid, int parent) { return ProcessEntry{pid, parent, "x", ""}; };
  struct Case {
    std::string name;
    Entries entries;
    int pid;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"chain", {e(10, 1), e(11, 10), e(12, 11)}, 10, {12, 11, 10}},
      {"children in listing order",
       {e(10, 1), e(30, 10), e(20, 10), e(31, 30)},
       10,
       {31, 30, 20, 10}},
      {"not in the listing", {e(11, 1)}, 10, {10}},
      {"own parent ignored", {e(10, 10), e(11, 10)}, 10, {11, 10}},
      {"cycle visited once", {e(10, 12), e(11, 10), e(12, 11)}, 10, {12, 11, 10}},
      {"unrelated processes untouched", {e(10, 1), e(11, 2), e(12, 10)}, 10, {12, 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::TreeKillOrder(c.entries, c.pid), c.order) << c.name;
  }
}

TEST(ProcessListing, ReadsParentAndFullImageName) {
  auto control = SystemProcessControl();
  auto entries = control->ListProcesses();
  ASSERT_TRUE(entries) << entries.error().message();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Guards the name check below: were this test binary's name 15 characters or shorter, the
  // kernel's cut-off name would match as well and the check would prove nothing.
  ASSERT_GT(std::filesystem::path(self).filename().string().size(), 15u);
  bool found = false;
  for (const ProcessEntry& e : *entries) {
    EXPECT_GT(e.pid, 0);
    // The listing leaves the path empty; a caller that needs it asks ResolveProcessPath for the
    // single pid.
    EXPECT_TRUE(e.executable_path.empty());
    if (e.pid != ::getpid()) continue;
    found = true;
    EXPECT_EQ(e.parent_pid, ::getppid());
    // Longer than the kernel's 15-character command name: taken from the image.
    EXPECT_EQ(e.name, std::filesystem::path(self).filename().string());
  }
  EXPECT_TRUE(found);

  // For a live process the result is the target of its /proc exe link, and for a zero or negative
  // pid it is an empty string rather than an error.
  EXPECT_EQ(control->ResolveProcessPath(::getpid()), self);
  EXPECT_EQ(control->ResolveProcessPath(0), "");
  EXPECT_EQ(control->ResolveProcessPath(-3), "");
}

// Each test gets its own fixture object and so its own install root. Processes held in a test's
// local variables are released before TearDown cleans the root, since the test body has returned
// by then.
class ProcessControlTest : public ::testing::Test {
 protected:
  void TearDown() override { root_.Cleanup(); }

  // Starts the server copy serving (no RCON or HTTP API) and waits until it runs.
  std::unique_ptr<FakeGameProcess> StartServer(const std::string& exe, const std::string& conf) {
    // The settings are written before the start so that the new process finds them. A failed start
    // is recorded with EXPECT, because ASSERT cannot be used in a function that returns a value;
    // callers get null and must check it before use.
    root_.Configure(exe, conf);
    auto fake = FakeGameProcess::Start({.executable = exe});
    EXPECT_TRUE(fake) << fake.error().message();
    return fake ? std::move(*fake) : nullptr;
  }

  // Exit codes of started processes as `control` reports them.
  void ExpectExitCodes(ProcessControl& control);

  InstallRoot root_;
};

TEST_F(ProcessControlTest, ListsManagedProcessesInsideTheRootOnly) {
  // A sibling installation whose folder differs only in letter case.
  const std::string sibling_root = root_.tmp().Sub("palserver");
  const std::string sibling = sibling_root + "/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe";
  ASSERT_TRUE(testing::InstallFakeGameBinary(sibling));
  // A copy inside the root under a name that is not the game's.
  const std::string other = root_.Sub("Pal/Binaries/Win64/Other-Tool.exe");
  ASSERT_TRUE(testing::InstallFakeGameBinary(other));

  // An empty result with detection possible means that nothing is running, which callers can tell
  // apart from a listing that could not be made.
  EXPECT_TRUE(ListManagedProcesses(root_.root()).possible);
  EXPECT_TRUE(ListManagedProcesses(root_.root()).processes.empty());

  auto server = StartServer(root_.server(), "");
  auto in_sibling = StartServer(sibling, "");
  auto other_tool = StartServer(other, "");
  // All three must be running, or the two exclusions checked next would hold trivially.
  ASSERT_TRUE(server && in_sibling && other_tool);

  // One entry is expected: the sibling is left out by its folder and the tool by its file name,
  // although the tool runs inside the root.
  const std::vector<ProcessInfo> want = {{server->pid(), root_.server()}};
  ProcessDetection found = ListManagedProcesses(root_.root());
  EXPECT_TRUE(found.possible);
  EXPECT_EQ(found.processes, want);

  // The root is trimmed and made absolute against the working folder.
  const std::string relative = std::filesystem::relative(root_.root(), Cwd()).string();
  // Makes sure the next check really exercises a relative root; an absolute one would pass without
  // any resolving.
  ASSERT_FALSE(relative.starts_with("/"));
  EXPECT_EQ(ListManagedProcesses("  " + relative + "\t").processes, want);

  ProcessDetection sibling_found = ListManagedProcesses(sibling_root);
  ASSERT_EQ(sibling_found.processes.size(), 1u);
  EXPECT_EQ(sibling_found.processes[0].pid, in_sibling->pid());

  // A blank root or an unreadable listing: detection not possible.
  for (std::string_view blank : {"", "   "}) {
    ProcessDetection none = ListManagedProcesses(blank);
    EXPECT_FALSE(none.possible);
    EXPECT_TRUE(none.processes.empty());
  }
  RecordingControl failing;
  failing.FailListing(true);
  EXPECT_FALSE(ListManagedProcesses(failing, root_.root()).possible);
}

TEST_F(ProcessControlTest, ServerWhoseImageWasReplacedIsStillListed) {
  auto server = StartServer(root_.server(), "");
  ASSERT_TRUE(server);
  // An update replaces the file under the running server.
  ASSERT_EQ(::unlink(root_.server().c_str()), 0);
  // The old file is unlinked first because Linux refuses to write to a program file that is being
  // executed. After that the server's /proc exe link carries a " (deleted)" suffix, even with a
  // new file at the same path, yet the listing must report the plain path.
  ASSERT_TRUE(testing::InstallFakeGameBinary(root_.server()));
  const std::vector<ProcessInfo> want = {{server->pid(), root_.server()}};
  EXPECT_EQ(ListManagedProcesses(root_.root()).processes, want);
}

TEST_F(ProcessControlTest, TerminatesTheTreeChildrenFirst) {
  for (const auto& [name, real] : Controls()) {
    // One file per control, so the second round cannot read the pids left by the first.
    const std::string children_file = root_.Sub("children-" + name);
    auto server =
        StartServer(root_.server(), "mode=spawn-children\nchildren-file=" + children_file);
    ASSERT_TRUE(server);
    const int child = testing::WaitPidIn(children_file, "child");
    const int grandchild = testing::WaitPidIn(children_file, "grandchild");
    // The test has no process object for the child and grandchild, so they are registered with the
    // root before the first assertion that could end the test early.
    root_.Track(child);
    root_.Track(grandchild);
    ASSERT_TRUE(ProcAlive(child) && ProcAlive(grandchild));

    // The wrapper notes the order of the kills and passes them to the real control, so both the
    // sequence and the actual deaths can be checked.
    RecordingControl control(real);
    ASSERT_TRUE(TerminateProcessTree(control, server->pid())) << name;
    EXPECT_EQ(control.Terminated(), (std::vector<int>{grandchild, child, server->pid()})) << name;
    EXPECT_FALSE(ProcAlive(grandchild)) << name;
    EXPECT_FALSE(ProcAlive(child)) << name;
    EXPECT_FALSE(ProcAlive(server->pid())) << name;
    // A death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(server->WaitExit(5s), 128 + SIGKILL) << name;
    // Ended and reaped: terminating it again succeeds.
    EXPECT_TRUE(real->TerminatePID(server->pid())) << name;
  }
}

// When the listing fails, the descendants are unknown. The call still succeeds by ending the one
// pid it was given, and the child lives on, which is why it is tracked for cleanup.
TEST_F(ProcessControlTest, WithoutAListingOnlyTheGivenProcessEnds) {
  const std::string children_file = root_.Sub("children");
  auto server = StartServer(root_.server(), "mode=spawn-children\nchildren-file=" + children_file);
  ASSERT_TRUE(server);
  const int child = testing::WaitPidIn(children_file, "child");
  root_.Track(child);
  root_.Track(testing::WaitPidIn(children_file, "grandchild"));

  RecordingControl control;
  control.FailListing(true);
  ASSERT_TRUE(TerminateProcessTree(control, server->pid()));
  EXPECT_EQ(control.Terminated(), std::vector<int>{server->pid()});
  EXPECT_FALSE(ProcAlive(server->pid()));
  EXPECT_TRUE(ProcAlive(child));
}

TEST_F(ProcessControlTest, TerminationErrorsAndEndedProcesses) {
  auto control = SystemProcessControl();
  // Zero and negative pids must never reach kill(): there 0 means the caller's own process group
  // and -1 every process it may signal. Both are treated as nothing to do, which is a success.
  EXPECT_TRUE(control->TerminatePID(0));
  EXPECT_TRUE(TerminateProcessTree(*control, -1));

  // Already ended and reaped: nothing to do.
  root_.Configure(root_.server(), "mode=exit\n");
  // The program exits at once in this mode, so there are no ports to wait for.
  auto exited = FakeGameProcess::Start({.executable = root_.server(), .wait_for_ports = false});
  ASSERT_TRUE(exited);
  ASSERT_EQ((*exited)->WaitExit(5s), 0);
  EXPECT_TRUE(control->TerminatePID((*exited)->pid()));

  // A process that may not be signalled counts as ended (PID 1 of this namespace when the
  // tests do not run as its owner is the common case; as root it is skipped).
  if (::geteuid() != 0) {
    // Success here does not mean that the process is gone: the refused signal is accepted as an
    // outcome and PID 1 keeps running.
    EXPECT_TRUE(control->TerminatePID(1));
    EXPECT_TRUE(ProcAlive(1));
  }

  // A refused kill is reported, and the rest of the tree is still attempted.
  const std::string children_file = root_.Sub("children");
  auto server = StartServer(root_.server(), "mode=spawn-children\nchildren-file=" + children_file);
  ASSERT_TRUE(server);
  root_.Track(testing::WaitPidIn(children_file, "child"));
  root_.Track(testing::WaitPidIn(children_file, "grandchild"));
  RecordingControl refusing;
  refusing.SetKill(RecordingControl::Kill::kFail);
  Status st = TerminateProcessTree(refusing, server->pid());
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "terminate process " + std::to_string(refusing.Terminated().front()) + ": operation refused");
  // Server, child and grandchild were each attempted despite the refusals. The error checked above
  // names the first attempt, so later failures do not replace it.
  EXPECT_EQ(refusing.Terminated().size(), 3u);
}

TEST_F(ProcessControlTest, AliveUntilEndedOrZombie) {
  auto control = SystemProcessControl();
  EXPECT_TRUE(control->ProcessAlive(::getpid()));
  EXPECT_FALSE(control->ProcessAlive(0));
  EXPECT_FALSE(control->ProcessAlive(-1));

  auto server = StartServer(root_.server(), "");
  ASSERT_TRUE(server);
  EXPECT_TRUE(control->ProcessAlive(server->pid()));
  ::kill(server->pid(), SIGKILL);
  // Our unreaped child stays a zombie: not alive.
  EXPECT_TRUE(WaitUntil([&] { return !control->ProcessAlive(server->pid()); }));
  EXPECT_EQ(server->WaitExit(5s), 128 + SIGKILL);
  // After WaitExit has reaped the child there is no zombie left either, so this covers a pid
  // without any process, unlike the check before it.
  EXPECT_FALSE(control->ProcessAlive(server->pid()));
}

TEST_F(ProcessControlTest, StartedProcessExitCodes) {
  for (const auto& [name, control] : Controls()) {
    SCOPED_TRACE(name);
    ExpectExitCodes(*control);
  }
}

// Runs the whole table against one control. A failing ASSERT leaves only this helper, so the
// caller's loop still goes on to the next control.
void ProcessControlTest::ExpectExitCodes(ProcessControl& control) {
  struct Case {
    std::string conf;
    int signal;  // sent by the test, 0 for none
    int code;
  };
  const Case cases[] = {
      {"mode=exit\n", 0, 0},
      {"mode=exit\nexit-code=3\n", 0, 3},
      {"mode=exit\nexit-code=255\n", 0, 255},
      {"", SIGKILL, 128 + SIGKILL},
      {"", SIGTERM, 0},  // the serving fake ends cleanly on SIGTERM
  };
  for (const Case& c : cases) {
    root_.Configure(root_.server(), c.conf);
    // Started through the control itself and not through FakeGameProcess, because waiting and
    // reaping are what is being tested and nothing else may collect the exit status.
    auto pid = control.StartProcess({root_.server(), {}, DirPath(root_.server())});
    ASSERT_TRUE(pid) << pid.error().message();
    if (c.signal != 0) {
      // The signal waits for the "started" log line. A SIGTERM that arrived before the program was
      // ready to handle it could end it by default action, giving 128 + 15 = 143 instead of 0.
      ASSERT_TRUE(WaitUntil([&] {
        return std::filesystem::exists(root_.Sub("Pal/Saved/Logs/Pal.log")) &&
               testing::ReadAll(root_.Sub("Pal/Saved/Logs/Pal.log")).find("started") !=
                   std::string::npos;
      }));
      ::kill(*pid, c.signal);
    }
    // A default stop_token can never request a stop, so this returns only once the process has
    // ended or the wait has failed.
    std::optional<int> code = control.WaitProcessExit(*pid, std::stop_token());
    EXPECT_EQ(code, c.code) << c.conf << " signal " << c.signal;
    // Left unreaped until ReapProcess: the id stays taken.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(*pid)));
    control.ReapProcess(*pid);
    EXPECT_TRUE(
        WaitUntil([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }));
    // Otherwise the next case would find "started" from this run and send its signal too early.
    // Removing a file that does not exist is no error.
    std::filesystem::remove(root_.Sub("Pal/Saved/Logs/Pal.log"));
  }
  // Not our child: the wait fails.
  EXPECT_EQ(control.WaitProcessExit(::getppid(), std::stop_token()), -1);
}

TEST_F(ProcessControlTest, StopEndsTheWaitAndLeavesTheProcessRunning) {
  root_.Configure(root_.server(), "");
  for (const auto& [name, control] : Controls()) {
    auto pid = control->StartProcess({root_.server(), {}, DirPath(root_.server())});
    ASSERT_TRUE(pid);
    std::stop_source stop;
    // Starts as 0 so that the nullopt expected below can only come from the waiter.
    std::optional<int> code = 0;
    // The init-capture gives the thread its own shared_ptr instead of a reference to the
    // structured binding.
    std::thread waiter(
        [&, control = control] { code = control->WaitProcessExit(*pid, stop.get_token()); });
    // Gives the waiter time to enter the wait, so that the stop has to interrupt it and is not
    // merely seen on entry.
    std::this_thread::sleep_for(100ms);
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    // The join also makes it safe to read the code written by the other thread.
    waiter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << name;
    EXPECT_EQ(code, std::nullopt) << name;
    EXPECT_TRUE(ProcAlive(*pid)) << name;
    ::kill(*pid, SIGKILL);
    // A stopped wait must not consume the exit status: a second wait on the same pid still gets
    // it, and only then is the process reaped.
    EXPECT_EQ(control->WaitProcessExit(*pid, std::stop_token()), 128 + SIGKILL) << name;
    control->ReapProcess(*pid);
  }
}

TEST_F(ProcessControlTest, NulByteRefusedBeforeStart) {
  auto control = SystemProcessControl();
  const std::string record = root_.server() + ".record.json";
  // With recording on, a program that did run would leave the record file, so its absence at the
  // end shows that nothing was started.
  root_.Configure(root_.server(), "mode=exit\nrecord=1\n");
  struct Case {
    LaunchCommand cmd;
    std::string message;
  };
  const std::string dir = DirPath(root_.server());
  // The explicit lengths keep the bytes after the NUL, where a plain literal would be cut short.
  // Arguments are counted from 1 without the program, so the bad one after "-port=8211" is
  // argument 2.
  const Case cases[] = {
      {{root_.server(), {"-port=8211", std::string("-bad\0arg", 8)}, dir},
       R"(managed runtime argument 2 "-bad\x00arg" contains a NUL byte)"},
      {{root_.server() + std::string("\0x", 2), {}, dir},
       "managed runtime executable path " + GoQuote(root_.server() + std::string("\0x", 2)) +
           " contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto pid = control->StartProcess(c.cmd);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message(), c.message);
  }
  // Leaves time for a wrongly started program to write its record before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(ProcessControlTest, UnstartableProgramsFail) {
  auto control = SystemProcessControl();
  // Without any execute bit the start is refused even for root, so the test does not depend on the
  // user running it.
  const std::string plain = root_.tmp().Write("PalServer/plain.exe", "not a program");
  ::chmod(plain.c_str(), 0644);
  auto not_executable = control->StartProcess({plain, {}, DirPath(plain)});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().message(), "fork/exec " + plain + ": permission denied");

  const std::string missing = root_.Sub("missing.exe");
  auto not_there = control->StartProcess({missing, {}, DirPath(missing)});
  ASSERT_FALSE(not_there);
  EXPECT_EQ(not_there.error().message(), "fork/exec " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace vesk::runtime

namespace vesk::runtime {
namespace {

// A program started from its held folder runs from that folder, with it as its working folder,
// even when the folder's path leads elsewhere by the time the process is made; a command
// without a held folder keeps starting by its path.
TEST(SpawnFromHeldFolder, TheHeldFolderIsTheWorkingFolderAndHoldsTheProgram) {
  testing::TempDir dir;
  // The scripts print their folder with links resolved, so the expected base must be resolved too
  // in case the temporary folder lies behind a link.
  const std::string base = std::filesystem::canonical(dir.path()).string();
  // Each script writes two lines to the file named by its first argument: its physical working
  // folder and a fixed word. The first shows where it ran, the second which of the two programs it
  // was.
  auto program = [&](const std::string& folder, const std::string& says) {
    const std::string path =
        dir.Write(folder + "/prog", "#!/bin/sh\n{ pwd -P; echo " + says + "; } > \"$1\"\n");
    ::chmod(path.c_str(), 0755);
  };
  program("game", "held");
  program("other", "elsewhere");
  // The descriptor refers to the folder itself and not to its name, so it still leads to the same
  // folder after the rename below.
  const int fd = ::open((base + "/game").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The folder is exchanged for a link to another one after it was held.
  std::filesystem::rename(base + "/game", base + "/game-held");
  std::filesystem::create_directory_symlink(base + "/other", base + "/game");

  auto run = [&](int dir_fd) {
    // The descriptor number keeps the output files of the two runs apart.
    const std::string out = base + "/out-" + std::to_string(dir_fd);
    auto pid = SpawnProcess({base + "/game/prog", {out}, base + "/game", dir_fd}, ProcessOutput{},
                            "test program");
    EXPECT_TRUE(pid) << pid.error().message();
    if (!pid) return std::string();
    int status = 0;
    // The caller reaps the spawned process, and waiting first ensures that the script has finished
    // writing before its output is read.
    EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
    return testing::ReadAll(out);
  };
  // Both runs are given the same path, which now leads to "other". The held descriptor wins over
  // it, and the folder reports its new name, "game-held".
  EXPECT_EQ(run(fd), base + "/game-held\nheld\n");
  // With -1 there is no held folder, so the path is followed through the link and both the program
  // and the working folder come from "other".
  EXPECT_EQ(run(-1), base + "/other\nelsewhere\n");
  ::close(fd);
}

}  // namespace
}  // namespace vesk::runtime
