// The fake game server's process behaviours, as later supervisor tests rely on them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "games/palworld/rcon.h"
#include "games/palworld/rest.h"
#include "support/fake_game_process.h"
#include "support/temp_dir.h"

namespace vesk::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened gives an empty string, which StatOf relies on to recognise a
// process that is gone.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks for the file before the clock, so even a zero timeout checks once.
bool WaitForFile(const std::string& path, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// State letter and parent pid from /proc/<pid>/stat ("pid (comm) state ppid ..."); state 0
// when the process is gone.
std::pair<char, pid_t> StatOf(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold blanks or parentheses, so the fields are counted from
  // the last one: "12 (a) b) S 7" gives state S and parent 7.
  auto close = stat.rfind(')');
  char state = 0;
  int ppid = -1;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) {
    return {0, -1};
  }
  return {state, ppid};
}

// Gives -1 once the process is gone; a zombie still has its parent.
pid_t ParentOf(pid_t pid) { return StatOf(pid).second; }

// A zombie waiting for its reaper counts as gone.
bool Alive(pid_t pid) {
  char state = StatOf(pid).first;
  return state != 0 && state != 'Z' && state != 'X';
}

// Each way of stopping gets a process of its own, since each one ends it. Exit code 0 tells an
// orderly stop from death by a signal, which is reported as 128 plus the signal number.
TEST(FakePalserver, StopsOnSigtermRestStopAndRCONDoExit) {
  auto ctx = Context::Background();
  {
    auto fake = FakeGameProcess::Start({});
    ASSERT_TRUE(fake) << fake.error().message();
    EXPECT_TRUE((*fake)->Running());
    EXPECT_EQ((*fake)->Stop(), 0);
  }
  {
    auto fake = FakeGameProcess::Start({.args = {"--fake-password=pw"}});
    ASSERT_TRUE(fake) << fake.error().message();
    auto client = palworld::RESTClient::ForLocalPort((*fake)->rest_port(), "pw");
    ASSERT_TRUE(client.Do(ctx, "POST", "/v1/api/stop", nullptr, nullptr));
    EXPECT_EQ((*fake)->WaitExit(milliseconds(5000)), 0);
  }
  {
    auto fake = FakeGameProcess::Start({.args = {"--fake-password=pw"}});
    ASSERT_TRUE(fake) << fake.error().message();
    auto reply =
        palworld::RCONClient::ForLocalPort((*fake)->rcon_port(), "pw").Execute(ctx, "DoExit");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ((*fake)->WaitExit(milliseconds(5000)), 0);
  }
}

TEST(FakePalserver, ExitsWithTheGivenCode) {
  // Taken before the launch, so the time measured covers the whole 100 ms delay; only a lower
  // bound is checked, which a slow machine cannot break.
  auto start = std::chrono::steady_clock::now();
  auto fake = FakeGameProcess::Start(
      {.args = {"--fake-mode=exit", "--fake-exit-code=3", "--fake-exit-after-ms=100"},
       .wait_for_ports = false});
  ASSERT_TRUE(fake) << fake.error().message();
  EXPECT_EQ((*fake)->WaitExit(milliseconds(5000)), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));

  // Waiting to exit, it ends at once on SIGTERM, as a process without a handler does.
  auto waiting = FakeGameProcess::Start(
      {.args = {"--fake-mode=exit", "--fake-exit-after-ms=20000"}, .wait_for_ports = false});
  ASSERT_TRUE(waiting) << waiting.error().message();
  // Lets the process get going before the signal; 100 ms is far short of its own exit at 20000 ms,
  // so the 143 expected below (128 + 15) can only come from SIGTERM.
  std::this_thread::sleep_for(milliseconds(100));
  (*waiting)->Signal(SIGTERM);
  EXPECT_EQ((*waiting)->WaitExit(milliseconds(3000)), 128 + SIGTERM);
}

TEST(FakePalserver, LauncherHandsOverToTheServerBinary) {
  TempDir root;
  const std::string launcher = root.path() + "/PalServer.exe";
  const std::string win64 = root.path() + "/Pal/Binaries/Win64";
  const std::string server = win64 + "/PalServer-Win64-Shipping.exe";
  ASSERT_TRUE(InstallFakeGameBinary(launcher));
  ASSERT_TRUE(InstallFakeGameBinary(server));
  // Each copy reads its own settings file; the launcher needs none (its name decides).
  const std::string record = server + ".record.json";
  {
    // The server's settings go through its file rather than the command line, because the
    // arguments it receives are compared exactly further down.
    std::ofstream conf(server + ".fakeconf");
    conf << "record=1\npassword=pw\n";
  }

  auto fake = FakeGameProcess::Start(
      {.executable = launcher, .args = {"-publiclobby", "-port=8211", "a b"}});
  ASSERT_TRUE(fake) << fake.error().message();
  // The launcher's exit is awaited first, so the checks that follow show a server that outlives it
  // under a different pid.
  EXPECT_EQ((*fake)->WaitExit(milliseconds(3000)), 0);
  const pid_t pid = (*fake)->server_pid();
  EXPECT_NE(pid, (*fake)->pid());
  EXPECT_TRUE(Alive(pid));
  EXPECT_NE(ParentOf(pid), (*fake)->pid()) << "detached from the launcher";
  auto ctx = Context::Background();
  EXPECT_TRUE(palworld::RCONClient::ForLocalPort((*fake)->rcon_port(), "pw").Check(ctx));

  ASSERT_TRUE(WaitForFile(record, milliseconds(5000)));
  auto rec = ParseJSON(Slurp(record));
  ASSERT_TRUE(rec) << rec.error().message();
  // The expected paths are canonical, so a temporary directory reached through a symlink still
  // matches. The argv[0] checked below is the path as it was built, unresolved.
  EXPECT_EQ((*rec)["cwd"], fs::canonical(win64).string());
  EXPECT_EQ((*rec)["exe"], fs::canonical(server).string());
  EXPECT_EQ((*rec)["pid"], pid);
  std::vector<std::string> argv = (*rec)["argv"];
  // The argument "a b" must arrive as one element, which shows that no step splits the command
  // line at blanks.
  EXPECT_EQ(argv, (std::vector<std::string>{server, "-publiclobby", "-port=8211", "a b"}));

  ::kill(pid, SIGTERM);
  // WaitExit has already been used up on the launcher, so the server's end is polled through
  // /proc, for about 3 seconds at least (300 times 10 ms) before giving up.
  for (int i = 0; i < 300 && Alive(pid); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(KillProcessesUnder(root.path()), 0);  // nothing left

  // Launcher and server write to the same log under the install root, so one file shows the whole
  // sequence from handover to signal.
  std::string log = Slurp(root.path() + "/Pal/Saved/Logs/Pal.log");
  EXPECT_NE(log.find("launcher: starting"), std::string::npos) << log;
  EXPECT_NE(log.find("Fake Palworld server started"), std::string::npos) << log;
  EXPECT_NE(log.find("received SIGTERM"), std::string::npos) << log;
}

// Image paths of the live processes whose image lies inside `root`.
std::vector<std::string> ImagesUnder(const std::string& root) {
  // The closing slash keeps a sibling out: with root /tmp/x, an image in /tmp/xy does not match.
  const std::string prefix = fs::canonical(root).string() + "/";
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // Entries that are not processes, processes that have just ended and those this user may not
    // inspect all fail here; the error code makes them skipped instead of throwing.
    std::string image = fs::read_symlink(entry.path() / "exe", ec).string();
    if (!ec && image.rfind(prefix, 0) == 0) out.push_back(image);
  }
  return out;
}

TEST(FakePalserver, LauncherEndsOnlyOnceTheServerRunsUnderItsOwnImage) {
  TempDir root;
  const std::string launcher = root.path() + "/PalServer.exe";
  const std::string server = root.path() + "/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe";
  ASSERT_TRUE(InstallFakeGameBinary(launcher));
  ASSERT_TRUE(InstallFakeGameBinary(server));
  // The handover is a matter of timing, so it is repeated to give a launcher that ends too early
  // several chances to show.
  for (int i = 0; i < 5; ++i) {
    auto fake = FakeGameProcess::Start({.executable = launcher, .wait_for_ports = false});
    ASSERT_TRUE(fake) << fake.error().message();
    ASSERT_EQ((*fake)->WaitExit(milliseconds(5000)), 0);
    // What a detector sees right after the launcher ended: the server, no launcher copy.
    EXPECT_EQ(ImagesUnder(root.path()), std::vector<std::string>{fs::canonical(server).string()});
    EXPECT_EQ(KillProcessesUnder(root.path()), 1);
    // The killed server may stay visible for a moment; waiting until the root is empty keeps it
    // out of the next round's listing.
    for (int j = 0; j < 300 && !ImagesUnder(root.path()).empty(); ++j) {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
}

TEST(FakePalserver, LauncherWithoutAServerCopyFails) {
  TempDir root;
  const std::string launcher = root.path() + "/PalServer.exe";
  ASSERT_TRUE(InstallFakeGameBinary(launcher));
  auto fake = FakeGameProcess::Start({.executable = launcher, .wait_for_ports = false});
  ASSERT_TRUE(fake) << fake.error().message();
  EXPECT_EQ((*fake)->WaitExit(milliseconds(5000)), 2);
  // A server copy that cannot be executed. The detached copy that tried to run it lingers
  // (as a descheduled one would under load): the launcher still ends only after it, so a
  // listing taken then shows no copy of the launcher inside the root.
  const std::string server = root.path() + "/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe";
  ASSERT_TRUE(InstallFakeGameBinary(server));
  // Without any execute bit the kernel refuses to run the file, even for root.
  fs::permissions(server, fs::perms(0644));
  fake = FakeGameProcess::Start(
      {.executable = launcher, .args = {"--fake-exec-fail-exit-ms=300"}, .wait_for_ports = false});
  ASSERT_TRUE(fake) << fake.error().message();
  EXPECT_EQ((*fake)->WaitExit(milliseconds(5000)), 2);
  // Checked once, without polling: a launcher that ended before its lingering copy would leave
  // that copy's image in this list.
  EXPECT_TRUE(ImagesUnder(root.path()).empty());
  EXPECT_EQ(KillProcessesUnder(root.path()), 0);
}

TEST(FakePalserver, LeftoversUnderAnInstallRootAreKilled) {
  // Both roots have the same layout and binary name, so only the path can tell the two servers
  // apart.
  TempDir root, other;
  const std::string server = root.path() + "/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe";
  const std::string elsewhere = other.path() + "/Pal/Binaries/Win64/PalServer-Win64-Shipping.exe";
  ASSERT_TRUE(InstallFakeGameBinary(server));
  ASSERT_TRUE(InstallFakeGameBinary(elsewhere));
  auto inside = FakeGameProcess::Start({.executable = server});
  ASSERT_TRUE(inside) << inside.error().message();
  auto outside = FakeGameProcess::Start({.executable = elsewhere});
  ASSERT_TRUE(outside) << outside.error().message();

  EXPECT_EQ(KillProcessesUnder(root.path()), 1);
  // Reports 137 (128 + 9). Waiting also reaps the process, which is why the second sweep below
  // counts 0.
  EXPECT_EQ((*inside)->WaitExit(milliseconds(5000)), 128 + SIGKILL);
  EXPECT_TRUE((*outside)->Running()) << "a sibling install root is not touched";
  EXPECT_EQ(KillProcessesUnder(root.path()), 0);  // the reaped one is gone
  EXPECT_EQ((*outside)->Stop(), 0);
}

TEST(FakePalserver, SpawnsAChildAndAGrandchild) {
  TempDir dir;
  const std::string children = dir.path() + "/children";
  auto fake = FakeGameProcess::Start(
      {.args = {"--fake-mode=spawn-children", "--fake-children-file=" + children}});
  ASSERT_TRUE(fake) << fake.error().message();
  ASSERT_TRUE(WaitForFile(children, milliseconds(5000)));
  std::string text = Slurp(children);
  pid_t child = 0, grandchild = 0;
  // Both numbers must be read, as in "child=120" followed by "grandchild=121"; a pid left at 0
  // would make the kill calls below signal the test's own process group.
  ASSERT_EQ(std::sscanf(text.c_str(), "child=%d\ngrandchild=%d", &child, &grandchild), 2) << text;
  // Parentage is checked while all three run: once the child ended, the grandchild would be handed
  // to another parent.
  EXPECT_EQ(ParentOf(child), (*fake)->pid());
  EXPECT_EQ(ParentOf(grandchild), child);
  // Both already run /bin/sleep: a detector sees only the fake itself.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/exe"),
            fs::canonical("/bin/sleep"));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(grandchild) + "/exe"),
            fs::canonical("/bin/sleep"));
  ::kill(grandchild, SIGKILL);
  ::kill(child, SIGKILL);
  EXPECT_EQ((*fake)->Stop(), 0);
}

}  // namespace
}  // namespace vesk::testing
