// The developer tool as a real process: ns_run --check FILE, runs of a script, and the checks
// of scripts and reusable functions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/time_scale.h"

// Runs the ns_run binary as a child process and compares its exit code, standard output and
// standard error with fixed expectations. A test writes its inputs to a temporary directory, NsRun
// spawns the tool with a pipe on each output stream, and Wait gathers the text and exit status
// into a ToolRunResult. Check and RunWithTokens wrap that path for one script, while the later
// tests build their own argument lists. The expected codes are 0 for success, 1 for usage, file
// and run-time errors, which go to standard error, and 2 for script diagnostics, which go to
// standard output. VESK_BUILD_DIR must name the directory that holds ns_run.
extern char** environ;

namespace vesk::eventing {
namespace {

using namespace std::chrono_literals;

// An unset and an empty VESK_BUILD_DIR both give an empty path. NsRun then spawns nothing, so
// tests assert on this first to fail with a clear message instead of an exit code of -1.
std::string NsRunPath() {
  const char* dir = std::getenv("VESK_BUILD_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) + "/ns_run" : std::string();
}

struct ToolRunResult {
  // The initial -1 stays when the tool was not started, or when Wait gave up before collecting its
  // status.
  int exit_code = -1;  // -signal when killed
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the most resident memory the process held
};

// Runs ns_run with `args` and collects its output. A child still running after the deadline
// is killed, so nothing outlives the test.
class NsRun {
 public:
  // The arguments are taken by value because posix_spawn wants mutable char pointers. The argv
  // entries point into `path` and `args`, so neither may change between building argv and the
  // spawn.
  explicit NsRun(std::vector<std::string> args) {
    std::string path = NsRunPath();
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the spawned program. The copies made by
    // dup2 on descriptors 1 and 2 do not inherit the flag, so those stay open there.
    if (path.empty() || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> argv = {path.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number rather than setting -1. On failure pid_ stays -1, which
    // Wait and the destructor read as no child, while the pipe ends are still stored and closed
    // later.
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    // The parent's write ends must be closed next. While a write end is open anywhere, reading the
    // pipe never reports end of file, and Wait would run to its deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }

  // pid_ is still positive here only if Wait did not reap the child. The check also matters
  // because kill with -1 would signal every process the user may signal. The waitpid after the
  // kill keeps a zombie from being left behind.
  ~NsRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  NsRun(const NsRun&) = delete;
  NsRun& operator=(const NsRun&) = delete;

  // Reads both streams until end of file and then reaps the child. They are polled together
  // because a child blocked on one full pipe would never finish while the parent waited on the
  // other. An early return keeps the text read so far and leaves exit_code at -1.
  ToolRunResult Wait(std::chrono::milliseconds timeout = 20s) {
    ToolRunResult result;
    if (pid_ <= 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      // The time left is computed anew on each pass, so steady output cannot extend the deadline.
      // The cast drops fractions, so less than 1 ms counts as expired, and poll never gets a
      // negative timeout, which would mean waiting forever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return result;  // the destructor kills it
      // A stream that has ended has descriptor -1. poll ignores negative descriptors and reports
      // no events for them, so the other stream can go on alone.
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      // A timeout returns 0 with no events set, so both Drain calls do nothing and the next pass
      // leaves through the deadline check.
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0) return result;
      Drain(fds[0], out_fd_, result.out);
      Drain(fds[1], err_fd_, result.err);
    }
    int status = 0;
    rusage usage{};
    // wait4 is used instead of waitpid because it also returns the resource usage of this one
    // child, which the memory tests need.
    if (::wait4(pid_, &status, 0, &usage) != pid_) return result;
    // Once reaped, the process id may be reused by the system, so it is forgotten before the
    // destructor could send it a signal.
    pid_ = -1;
    // Linux reports ru_maxrss in KiB, which the field's unit relies on.
    result.max_rss_kib = usage.ru_maxrss;
    // A normal exit with status 2 gives 2, and a death by SIGKILL gives -9, so the two kinds
    // cannot be confused.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
  }

 private:
  // Does one read of at most 4096 bytes, and only after poll reported an event, so it does not
  // block; what remains is picked up on the next pass. Any event counts, since a hang-up can
  // arrive without POLLIN. On end of file or error it closes the descriptor and sets the caller's
  // member to -1, which ends the loop in Wait and prevents a second close in the destructor.
  static void Drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || p.revents == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return;
    }
    ::close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// The directory is a local that outlives the Wait call in the return statement, so the script
// exists for as long as the tool may read it.
ToolRunResult Check(const std::string& script) {
  vesk::testing::TempDir dir;
  std::string path = dir.Write("script.ns", script);
  return NsRun({"--check", path}).Wait();
}

TEST(NsRunTest, CheckReportsDiagnosticsInOrder) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    std::string out;
  };
  const Case cases[] = {
      {"clean script",
       "# greet\r\nif $player.name != \"\" then\r\n  log(\"hi {{$player.name}}\")\r\nend\r\n", 0,
       ""},
      {"empty file", "", 0, ""},
      {"one error", "log(1)\nset x = 1\n", 2,
       "line 2: assignment targets must use global. or local.\n"},
      {"recovery and abandon", "log(x) # remark\nif a then\nlog(=)\nelse if (b then\nend\nlog(=)\n",
       2,
       "line 1: unexpected character \"#\"\nline 3: unexpected '=' in expression\n"
       "line 4: missing closing ')'\n"},
      {"stray end", "end\nlog(=)\n", 2, "line 1: unexpected control statement\n"},
  };
  for (const auto& c : cases) {
    ToolRunResult r = Check(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(NsRunTest, DeepNestingEndsWithDiagnostics) {
  std::string deep(1000, '(');
  deep += '1';
  deep.append(1000, ')');
  deep += '\n';
  ToolRunResult parens = Check(deep);
  EXPECT_EQ(parens.exit_code, 2);
  EXPECT_EQ(parens.out, "line 1: expression is nested deeper than 200 levels\n");

  std::string script;
  for (int i = 0; i < 1000; ++i) script += "if x then\n";
  for (int i = 0; i < 1000; ++i) script += "end\n";
  ToolRunResult r = Check(script);
  EXPECT_EQ(r.exit_code, 2);
  // The one finding: the blocks around it lost their ends to the abandon, not to the script.
  EXPECT_EQ(r.out, "line 201: blocks are nested deeper than 200 levels\n");
}

// Keeps the directory together with the paths written into it, so the files last as long as the
// object does.
struct Files {
  vesk::testing::TempDir dir;
  std::string script;
  std::string tokens;
};

// Builds the command line as --tokens FILE, then the extra options, then the script path last. An
// empty token text still produces a file and the option.
ToolRunResult RunWithTokens(const std::string& script, const std::string& tokens,
                            std::vector<std::string> extra = {}) {
  Files files;
  files.script = files.dir.Write("script.ns", script);
  files.tokens = files.dir.Write("tokens.txt", tokens);
  std::vector<std::string> args = {"--tokens", files.tokens};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(files.script);
  return NsRun(args).Wait();
}

TEST(NsRunTest, RunsScripts) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  struct Case {
    const char* name;
    std::string script;
    std::string tokens;
    std::vector<std::string> extra;
    int exit_code;
    std::string out;
    std::string err;
  };
  // The first case mixes CRLF, LF and a blank line in the token file, and splits `$eq=x=y` at the
  // first equals sign, giving the value `x=y`; the loop over $n adds 1 + 2 + 3 = 6. With --repeat,
  // one run's output is printed, not one per run, and both variables still read as empty there. In
  // the failing case log(1) is kept and log(2) is never reached.
  const Case cases[] = {
      {"tokens folded into objects",
       "set local.sum = 0\nfor each local.v in $n\nset local.sum = local.sum + local.v * 1\nend\n"
       "log(local.sum)\ndebug($player.name + \"=\" + $eq)\n",
       "$n.a=1\r\n$n.b=2\n\n$n.c=3\n$player.name=Ann\n$eq=x=y\n",
       {},
       0,
       "log\t6\ndebug\tAnn=x=y\n",
       ""},
      {"each run starts afresh",
       "log(local.n)\nlog(global.g)\nset local.n = 1\nset global.g = 2\n",
       "",
       {"--repeat", "3"},
       0,
       "log\t\nlog\t\n",
       ""},
      {"the failing run's outputs, then its error",
       "log(1)\nlog(1 / 0)\nlog(2)\n",
       "",
       {"--repeat", "2"},
       1,
       "log\t1\n",
       "line 2: division by zero\n"},
      {"diagnostics: nothing runs",
       "log(1)\nset x = 1\n",
       "",
       {},
       2,
       "line 2: assignment targets must use global. or local.\n",
       ""},
  };
  for (const auto& c : cases) {
    ToolRunResult r = RunWithTokens(c.script, c.tokens, c.extra);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// The tool's runs have no backend: the pure built-ins and the time tokens answer, the player
// look-ups fail and the live state reads as unknown and empty.
TEST(NsRunTest, BuiltinsAndTheAnswersWithoutABackend) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  // The byte FF is not valid UTF-8; it counts as one character in the length of 5 and comes back
  // from substring as the replacement character EF BF BD. The timestamp is 17:37:01 in UTC, so
  // $current_time and $weekday have fixed answers, and the time elapsed since 17:35:31Z is 90
  // seconds.
  const std::string tokens = "$bad=h\xFFllo\n$occurred_at_utc=2026-06-20T19:37:01+02:00\n";
  ToolRunResult values = RunWithTokens(
      "log(length($bad))\nlog(substring($bad, 1, 1))\nlog(index_of(\"h\xC3\xA9llo\", \"l\"))\n"
      "log(pad_left(7, 3, 0))\nlog(replace_all(\"abc\", \"\", \"-\"))\nlog(round(-0.4))\n"
      "log(min(1, \"NaN\"))\nlog(max(1, \"Inf\"))\nlog(duration_seconds(\"1h30m\"))\n"
      "log(elapsed_seconds(\"2026-06-20T17:35:31Z\"))\nlog(equals_ignore_case(\"K\", \"k\"))\n"
      "log(format(\"{0} is {1}\", $current_time, $weekday))\nlog($gs_status)\n"
      "log(count($players))\nlog($players)\nlog($uptime)\nlog(player(\" \"))\n",
      tokens);
  EXPECT_EQ(values.exit_code, 0) << values.err;
  // The output lines follow the order of the calls above. For index_of, 3 equals the zero-based
  // byte offset of the first l, as the accented letter takes two bytes; a zero-based character
  // index would be 2. Rounding -0.4 keeps the sign as -0. A blank player name gives an empty
  // value, whereas the look-up of "ann" below fails.
  EXPECT_EQ(values.out,
            "log\t5\nlog\t\xEF\xBF\xBD\nlog\t3\nlog\t007\nlog\t-a-b-c-\nlog\t-0\nlog\tNaN\n"
            "log\t+Inf\nlog\t5400\nlog\t90\nlog\ttrue\nlog\t17:37:01 is Saturday\n"
            "log\tunknown\nlog\t0\nlog\t[]\nlog\t\nlog\t\n");
  EXPECT_EQ(values.err, "");

  struct Case {
    std::string script;
    std::string err;
  };
  // These are run-time errors, so the tool exits with 1. The expected texts are prefixes, which
  // lets the last one leave out the detail that follows an invalid pattern.
  const Case errors[] = {
      {"log(1)\nlog(player(\"ann\"))\n", "line 2: player: player lookup is unavailable\n"},
      {"log(player_online(\"ann\"))\n", "line 1: player_online: player lookup is unavailable\n"},
      {"log(pad_left(\"x\", 2000000))\n", "line 1: pad exceeded the 1048576 byte text limit\n"},
      {"log(substring(\"hello\", 1.5))\n", "line 1: substring requires an integer value\n"},
      {"log(chance(101))\n", "line 1: chance percent must be between 0 and 100\n"},
      {"log(clamp(1, 5, 2))\n", "line 1: clamp requires min to be less than or equal to max\n"},
      {"log(duration_seconds(\"-5s\"))\n",
       "line 1: duration_seconds does not allow negative durations\n"},
      {"log(elapsed_seconds(\"soon\"))\n",
       "line 1: elapsed_seconds requires an RFC3339 timestamp\n"},
      {"log(matches($bad, \"(\"))\n", "line 1: matches pattern is invalid: "},
  };
  for (const Case& c : errors) {
    ToolRunResult r = RunWithTokens(c.script, tokens);
    EXPECT_EQ(r.exit_code, 1) << c.script;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.script << ": " << r.err;
  }
}

// A run that keeps copy after copy of a 1 MiB text ends at its 64 MiB memory budget, and the
// process stays small (without the budget it runs all 2000 copies and grows past 2 GB).
TEST(NsRunTest, MemoryLimitEndsARunEarlyAndSmall) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  std::string script = "set local.s = \"x\"\n";
  for (int i = 0; i < 20; ++i) script += "set local.s = local.s + local.s\n";
  for (int i = 1; i <= 2000; ++i)
    script += "set local.a" + std::to_string(i) + " = local.s + \"\"\n";
  ToolRunResult r = RunWithTokens(script, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "line 84: script memory limit exceeded (64 MiB)\n");  // the 63rd copy
  // Instrumented builds hold shadow memory of their own beside the run's.
  if (!vesk::testing::kSanitizerBuild) {
    // The bound is in KiB, about 195 MiB: room for the 64 MiB budget and the process itself, yet
    // far below what 2000 copies would take.
    EXPECT_LT(r.max_rss_kib, 200 * 1000) << r.max_rss_kib;
  }
}

// One statement whose 1,000 arguments are texts of 1 MiB ends at its 64 MiB budget while the
// arguments are made (checked only after the statement, the process grew past 1 GB).
TEST(NsRunTest, MemoryLimitHoldsInsideAStatement) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  // Each pad_left result is exactly 1048576 bytes, the most a text may hold, so no single argument
  // fails by itself and the error has to come from the sum of them.
  std::string script = "log(length(coalesce(";
  for (int i = 0; i < 1000; ++i)
    script += (i == 0 ? "" : ", ") + std::string("pad_left(\"\", 1048576, \"a\")");
  script += ")))\n";
  const auto start = std::chrono::steady_clock::now();
  ToolRunResult r = RunWithTokens(script, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "line 1: script memory limit exceeded (64 MiB)\n");
  // The clock also covers writing the files and starting the process, so the bound is a loose
  // guard against slow handling of the arguments, not a measurement.
  EXPECT_LT(std::chrono::steady_clock::now() - start, vesk::testing::Scaled(10s));
  if (!vesk::testing::kSanitizerBuild) {
    EXPECT_LT(r.max_rss_kib, 200 * 1000) << r.max_rss_kib;
  }
}

TEST(NsRunTest, RunArgumentErrors) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  vesk::testing::TempDir dir;
  std::string script = dir.Write("s.ns", "log(1)\n");
  // The second line has no equals sign, so the error must carry the file's path and `:2:`.
  std::string bad_tokens = dir.Write("t.txt", "$a=1\nno equals sign\n");
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  // Passing the malformed token file without a script yields the usage text, not the token error,
  // so the command line is judged before that file's content is reported. Unknown options and a
  // second script path are usage errors too.
  const Case cases[] = {
      {{"--repeat", "0", script}, "ns_run: --repeat needs a whole number of at least 1"},
      {{"--repeat", "x", script}, "ns_run: --repeat needs a whole number of at least 1"},
      {{"--tokens", bad_tokens, script}, "ns_run: " + bad_tokens + ":2: a token line must read"},
      {{"--tokens", dir.Sub("missing.txt"), script}, "ns_run: "},
      {{dir.Sub("missing.ns")}, "ns_run: "},
      {{"--tokens", bad_tokens}, "usage: "},
      {{"--verbose", "1", script}, "usage: "},
      {{script, script}, "usage: "},
  };
  for (const auto& c : cases) {
    ToolRunResult r = NsRun(c.args).Wait();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
  }
}

TEST(NsRunTest, UsageAndUnreadableFile) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  vesk::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  // Options that belong to another mode are refused: --tokens with --validate, --event-type with
  // --validate-function or with a plain run. The last case has a valid command line but no file
  // behind it, so its message starts with the tool's name instead of the usage text.
  const Case cases[] = {
      {{}, "usage: ns_run --check FILE"},
      {{"--validate"}, "usage: ns_run --check FILE"},
      {{"--validate", "--name", "x", "f"}, "usage: "},
      {{"--validate", "--tokens", "x", "f"}, "usage: "},
      {{"--validate-function", "--event-type", "x", "f"}, "usage: "},
      {{"--event-type", "x", "f"}, "usage: "},
      {{"--function", "x"}, "usage: "},
      {{"--check"}, "usage: ns_run --check FILE"},
      {{"--run", "x"}, "usage: ns_run --check FILE"},
      {{"--check", dir.Sub("missing.ns")}, "ns_run: "},
  };
  for (const auto& c : cases) {
    ToolRunResult r = NsRun(c.args).Wait();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
  }
}

// A folder of function scripts and a catalogue, for the checks below.
struct Library {
  // Must stay the first member: members are initialized in declaration order, and the ones below
  // write their files through it.
  vesk::testing::TempDir dir;
  // Two call chains are set up: relay calls send_cmd, which calls rcon, and nightly calls
  // backup_now, which calls copy_dir. A capability is thus reached only through a second function.
  std::string relay = dir.Write("relay.ns", "function relay(c)\nreturn send_cmd(c)\nend\n");
  std::string send_cmd = dir.Write("send_cmd.ns", "function send_cmd(c)\nreturn rcon(c)\nend\n");
  std::string nightly = dir.Write("nightly.ns", "function nightly()\nreturn backup_now()\nend\n");
  std::string backup_now =
      dir.Write("backup_now.ns", "function backup_now()\nreturn copy_dir(\"a\", \"b\")\nend\n");
  // The parameter is declared as Name and read as name, so a correct greeting shows that case is
  // ignored.
  std::string greet = dir.Write("greet.ns", "function greet(Name)\nreturn \"hi \" + name\nend\n");
  std::string boom = dir.Write("boom.ns", "# fails\nfunction boom()\nreturn 1 / 0\nend\n");
  std::string broken = dir.Write("broken.ns", "# nothing\n");
  std::string catalog = dir.Write(
      "catalog.json", R"([{"key": "player.chat", "tokens": [{"name": "$chat_content", "kind": ""},)"
                      R"( {"name": "$player", "kind": "object"}]}, {"key": "player.join"}])");
  // Well-formed JSON, but an object where the good catalogue has an array of events.
  std::string bad_catalog = dir.Write("bad.json", R"({"key": "player.chat"})");
};

TEST(NsRunTest, ValidatesScriptsAndFunctions) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  Library lib;
  std::string chat = lib.dir.Write(
      "chat.ns", "if $chat_content != \"\" then\nlog(relay($1 + $player.name))\nend\nWAIT(10)\n");
  std::string archive = lib.dir.Write("archive.ns", "function archive()\nlog(nightly())\nend\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  // Capabilities and the wait flag are printed even when there are diagnostics, as the scheduled
  // case shows. Event types and function names match without regard to case: PLAYER.CHAT is
  // accepted, and Archive fits archive. Without --name no name is compared. A library file that
  // does not parse is reported alone, under its own path, though archive also calls a nightly that
  // was not supplied.
  const Case cases[] = {
      {"a chat script reaching rcon through two functions",
       {"--validate", "--event-type", "player.chat", "--catalog", lib.catalog, "--function",
        lib.relay, "--function", lib.send_cmd, chat},
       0,
       "uses wait: true\ncapability: server.command console.command\n"},
      {"the same as a scheduled script",
       {"--validate", "--function", lib.relay, "--function", lib.send_cmd, chat},
       2,
       "line 1: token $chat_content is not available for this event type\n"
       "line 2: chat argument token $1 is only available for player.chat\n"
       "line 2: token $player.name is not available for this event type\n"
       "uses wait: true\ncapability: server.command console.command\n"},
      {"without the library",
       {"--validate", "--event-type", "PLAYER.CHAT", "--catalog", lib.catalog, chat},
       2,
       "line 2: function relay is not supported\nuses wait: true\n"},
      {"a function reaching copy_dir through another",
       {"--validate-function", "--name", "Archive", "--function", lib.nightly, "--function",
        lib.backup_now, archive},
       0,
       "capability: files.copy files.copy\n"},
      {"a function under another name",
       {"--validate-function", "--name", "other", "--function", lib.nightly, "--function",
        lib.backup_now, archive},
       2,
       "line 1: the script defines \"archive\" but the function is named \"other\"\n"
       "capability: files.copy files.copy\n"},
      {"a function checked against a library of others",
       {"--validate-function", "--function", lib.relay, lib.send_cmd},
       0,
       "capability: server.command console.command\n"},
      {"a library file that does not parse",
       {"--validate-function", "--function", lib.greet, "--function", lib.broken, archive},
       2,
       lib.broken + ": line 1: a reusable function must define one function\n"},
  };
  for (const Case& c : cases) {
    ToolRunResult r = NsRun(c.args).Wait();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }

  // A bad catalogue counts as a failure of the tool's input, not as a finding about the script,
  // hence exit code 1 and a message on standard error.
  ToolRunResult bad = NsRun({"--validate", "--catalog", lib.bad_catalog, chat}).Wait();
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err.rfind("ns_run: " + lib.bad_catalog + ": ", 0), 0u) << bad.err;
}

TEST(NsRunTest, RunsWithFunctions) {
  ASSERT_FALSE(NsRunPath().empty()) << "VESK_BUILD_DIR is not set";
  Library lib;
  // Boom is called with a capital although the file defines boom, and its failure keeps log(2)
  // from running.
  std::string script = lib.dir.Write("s.ns", "log(greet(\"Ann\"))\nlog(Boom())\nlog(2)\n");
  // The options are deliberately interleaved: --function may be repeated, with --repeat between
  // its uses. The error gives the line in the script first and then the line within the function's
  // own file.
  ToolRunResult r =
      NsRun({"--function", lib.greet, "--repeat", "2", "--function", lib.boom, script}).Wait();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "log\thi Ann\n");
  EXPECT_EQ(r.err, "line 2: in function boom, line 3: division by zero\n");

  // Without --function the unknown call fails at run time with code 1, unlike --validate, which
  // reports it as a diagnostic with code 2.
  ToolRunResult none = NsRun({script}).Wait();
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "line 1: unsupported function \"greet\"\n");

  // A broken function file stops the run before the script starts, so its diagnostic is the whole
  // standard output.
  ToolRunResult broken = NsRun({"--function", lib.broken, script}).Wait();
  EXPECT_EQ(broken.exit_code, 2);
  EXPECT_EQ(broken.out, lib.broken + ": line 1: a reusable function must define one function\n");
}

}  // namespace
}  // namespace vesk::eventing
