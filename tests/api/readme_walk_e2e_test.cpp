// README.md's operator path, run as written. The shell lines of the README's operator part (its
// indented code blocks) go, in order, to one bash session, as an operator would type them into a
// terminal: the DATA, PIN and TOKEN lines, the vesk() function, every `vesk …` line and the
// lines between them, against the real vesk-server binary and a fake game install laid out from
// the README's own layout list. Only what must differ on a test machine is put in: the port, the
// install root in place of /srv/palworld, the bootstrap token the server printed, the access
// token of the login answer and the data directory (XDG_CONFIG_HOME). curl is told, through a
// curlrc of the session's own, to write each answer's status to stderr, so every line stays as
// written. Each answer's status and shape are checked; the walk must reach an attached game
// server that runs, a chat event run by a definition, and a backup. A line that cannot run here
// is skipped only by a rule below, which names why; a line no rule expects fails the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/end_to_end.h"
#include "support/game_defaults_file.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kReadmeAdminPassword[] = "walk-admin-pass";
constexpr std::string_view kReadmeRoot = "/srv/palworld";
constexpr std::string_view kReadmePort = "17443";

// ---- The README's shell lines.

struct ReadmeLine {
  int number = 0;
  std::string text;
};

// The lines of the indented code blocks between "# For operators" and the next top-level
// heading, in order.
std::vector<ReadmeLine> OperatorShellLines(const std::string& readme) {
  std::vector<ReadmeLine> out;
  std::istringstream in(readme);
  bool inside = false;
  bool after_blank = false;  // an indented line starts a block only after a blank line
  bool in_block = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.starts_with("# ")) {
      inside = line == "# For operators";
      in_block = false;
      continue;
    }
    if (!inside) continue;
    if (line.empty()) {
      after_blank = true;
      continue;
    }
    if (line.starts_with("    ") && (in_block || after_blank)) {
      in_block = true;
      out.push_back({number, line.substr(4)});
    } else {
      in_block = false;
    }
    after_blank = false;
  }
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- One bash session.

struct StepOutput {
  bool finished = false;  // false: the line did not come back within its limit
  int exit_status = -1;
  std::string out;
  std::string err;
};

// bash reading lines on its standard input, in a process group of its own, which the
// destructor ends (with every curl, openssl or jq it still runs) on every path.
class ShellSession {
 public:
  ShellSession(const std::string& cwd, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("--noprofile"),
                    const_cast<char*>("--norc"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by bash
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/bin/bash", &actions, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) {
      ADD_FAILURE() << "spawn bash: " << std::strerror(spawned);
      return;
    }
    pid_ = pid;
  }

  ~ShellSession() {
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Runs one line and collects what it wrote until bash reports its exit status.
  StepOutput Run(const std::string& line, std::chrono::milliseconds limit) {
    StepOutput result;
    if (pid_ <= 0) return result;
    const std::string mark = "@@readme-walk-" + std::to_string(++steps_) + "@@";
    const std::string input = line + "\n__walk_rc=$?; printf '\\n" + mark +
                              " %d\\n' \"$__walk_rc\"; printf '\\n" + mark + "\\n' >&2\n";
    if (!WriteAll(input)) return result;
    const std::string out_end = "\n" + mark + " ";
    const std::string err_end = "\n" + mark + "\n";
    std::string out, err;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto complete = [&] {
      size_t o = out.find(out_end);
      return o != std::string::npos && out.find('\n', o + out_end.size()) != std::string::npos &&
             err.find(err_end) != std::string::npos;
    };
    while (!complete()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return result;  // bash is gone
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
    if (!complete()) {
      result.out = out;
      result.err = err;
      return result;
    }
    const size_t o = out.find(out_end);
    result.exit_status = std::stoi(out.substr(o + out_end.size()));
    result.out = out.substr(0, o);
    result.err = err.substr(0, err.find(err_end));
    result.finished = true;
    return result;
  }

 private:
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(in_, data.data(), data.size());
      if (n <= 0) {
        ADD_FAILURE() << "write to bash: " << std::strerror(errno);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int steps_ = 0;
};

// ---- What each kind of line is.

enum class LineKind {
  kRun,      // run in the session and checked
  kLayout,   // the install layout: laid out before the walk
  kSkip,     // cannot run here, for the rule's reason
  kRestore,  // replaces vesk.db: the server is stopped around it, as the README says
};

struct LineRule {
  std::function<bool(std::string_view)> matches;
  LineKind kind;
  std::string_view why;
};

const std::vector<LineRule>& LineRules() {
  static const std::vector<LineRule> rules = {
      {[](std::string_view l) { return l.starts_with(kReadmeRoot); }, LineKind::kLayout,
       "the install layout, laid out before the walk"},
      {[](std::string_view l) { return l.find("make run") != l.npos || l.starts_with("make "); },
       LineKind::kSkip, "builds and starts the server: the walk starts the built binary itself"},
      {[](std::string_view l) {
         return l.find("\"installMode\":\"install_new\"") != l.npos ||
                l.starts_with("vesk /api/server/steamcmd ") ||
                l.starts_with("vesk /api/server/install ") ||
                l.starts_with("vesk /api/server/ue4ss ");
       },
       LineKind::kSkip,
       "downloads SteamCMD, the game or UE4SS, which this machine cannot; the walk attaches"},
      {[](std::string_view l) { return l.starts_with("cp ") && l.find("vesk.db") != l.npos; },
       LineKind::kRestore, "restores vesk.db while the server is stopped"},
  };
  return rules;
}

LineKind Classify(std::string_view line, std::string_view* why) {
  for (const LineRule& rule : LineRules()) {
    if (rule.matches(line)) {
      *why = rule.why;
      return rule.kind;
    }
  }
  return LineKind::kRun;
}

// The method and path of a `vesk …` line, as curl sends it.
struct VeskCall {
  std::string method;
  std::string path;
  std::string redirect;  // the file its answer goes to, if any
};

std::optional<VeskCall> ParseVeskCall(std::string_view line) {
  if (!line.starts_with("vesk /")) return std::nullopt;
  std::istringstream words{std::string(line)};
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  VeskCall call;
  call.path = w[1];
  call.method = "GET";
  for (size_t i = 2; i < w.size(); ++i) {
    if (w[i] == "-d") call.method = "POST";
    if (w[i] == "-X" && i + 1 < w.size()) call.method = w[i + 1];
    if (w[i] == ">" && i + 1 < w.size()) call.redirect = w[i + 1];
  }
  return call;
}

// The "HTTP <status>" lines curl wrote, in order.
std::vector<int> Statuses(const std::string& err) {
  std::vector<int> out;
  static const std::regex kStatus("(^|\\n)HTTP ([0-9]{3})");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), kStatus);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[2]));
  }
  return out;
}

// The value at a JSON pointer ("/a/b"), null when the answer has none there.
JSONValue Member(const JSONValue& v, const char* pointer) {
  const JSONValue::json_pointer at(pointer);
  return v.contains(at) ? v.at(at) : JSONValue();
}

// The text at a JSON pointer, empty when there is none.
std::string Text(const JSONValue& v, const char* pointer) {
  const JSONValue m = Member(v, pointer);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// ---- The walk.

class ReadmeWalkTest : public InstallRootEndToEndTest {
 protected:
  void SetUp() override {
    // A write to a bash that died must fail the test, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    InstallRootEndToEndTest::SetUp();
    std::filesystem::create_directories(work_.Sub("home"));
    std::filesystem::create_directories(work_.Sub("cwd"));
    // Every answer's status on stderr, whatever the line does with its body.
    work_.Write("curl/.curlrc", "write-out = \"%{stderr}HTTP %{http_code}\\n\"\n");
  }

  std::string Substitute(std::string line) const {
    line = ReplaceAll(line, std::string("127.0.0.1:") + std::string(kReadmePort),
                      "127.0.0.1:" + std::to_string(port_));
    line = ReplaceAll(line, std::string("localhost:") + std::string(kReadmePort),
                      "localhost:" + std::to_string(port_));
    line = ReplaceAll(line, kReadmeRoot, root_.root());
    line = ReplaceAll(line, "<token from the console>", bootstrap_token_);
    line = ReplaceAll(line, "<accessToken of the answer>", access_token_);
    return line;
  }

  // The install the README lists: the two programs (copies of the fake game server), the
  // operator's settings file with the keys the README names, the game's defaults file, and
  // the folders.
  void LayOut(const std::vector<ReadmeLine>& lines) {
    int entries = 0;
    for (const ReadmeLine& line : lines) {
      if (!line.text.starts_with(kReadmeRoot)) continue;
      std::string paths = line.text.substr(0, line.text.find("  "));
      std::istringstream list(ReplaceAll(paths, ", ", "\n"));
      for (std::string path; std::getline(list, path);) {
        SCOPED_TRACE("README line " + std::to_string(line.number) + ": " + path);
        ASSERT_TRUE(path.starts_with(kReadmeRoot));
        const std::string at = root_.root() + path.substr(kReadmeRoot.size());
        const std::string name = std::filesystem::path(at).filename().string();
        ++entries;
        if (name.ends_with(".exe")) {
          // The fixture made both copies; the README must name no other program.
          EXPECT_TRUE(at == root_.launcher() || at == root_.server()) << at;
        } else if (name == "PalWorldSettings.ini") {
          std::filesystem::create_directories(std::filesystem::path(at).parent_path());
          std::ofstream(at) << "[/Script/Pal.PalGameWorldSettings]\n"
                            << "OptionSettings=(RCONEnabled=True,RCONPort=" << rcon_port_
                            << ",RESTAPIEnabled=True,RESTAPIPort=" << rest_port_
                            << ",AdminPassword=\"" << kReadmeAdminPassword << "\")\n";
        } else if (name == "DefaultPalWorldSettings.ini") {
          std::ofstream(at) << GameDefaultSettingsFile();
        } else {
          ASSERT_EQ(name.find('.'), std::string::npos) << "a file the walk cannot make";
          // The install without its log folder: the game has not been started there yet.
          if (without_logs_ && path.ends_with("/Pal/Saved/Logs")) {
            skipped_log_folder_ = true;
            continue;
          }
          std::filesystem::create_directories(at);
        }
      }
    }
    EXPECT_GE(entries, 6) << "the README lists the install layout";
    ServeSettingsPorts(kReadmeAdminPassword);
  }

  std::vector<std::string> SessionEnv() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + work_.Sub("home"),
            "XDG_CONFIG_HOME=" + home_.path(), "CURL_HOME=" + work_.Sub("curl"), "LC_ALL=C.UTF-8"};
  }

  StepOutput RunLine(ShellSession& shell, const std::string& line,
                     std::chrono::milliseconds limit = Scaled(120000ms)) {
    StepOutput step = shell.Run(line, limit);
    EXPECT_TRUE(step.finished) << "no end within the limit\nstdout: " << step.out
                               << "\nstderr: " << step.err;
    return step;
  }

  JSONValue Answer(const std::string& target) {
    auto r = Do("GET", target, "", access_token_);
    if (!r || r->status != 200) return JSONValue();
    auto v = ParseJSON(r->body);
    return v ? *v : JSONValue();
  }

  // Checks one `vesk …` answer; `body` is what it printed (or wrote to its file).
  void CheckAnswer(const VeskCall& call, int status, const JSONValue& body) {
    const std::string key = call.method + " " + call.path;
    const bool created =
        key == "POST /api/roles" || key == "POST /api/users" || key == "POST /api/events";
    EXPECT_EQ(status, created ? 201 : 200) << key << ": " << body.dump();
    ASSERT_TRUE(body.is_object()) << key << ": " << body.dump();
    if (key == "GET /api/health") {
      EXPECT_EQ(Text(body, "/certificateFingerprint"), fingerprint_);
    } else if (key == "GET /api/setup/status") {
      EXPECT_EQ(Text(body, "/authState"), "owner_bootstrap_required");
    } else if (key == "POST /api/setup/initialize") {
      EXPECT_EQ(body.value("initialized", false), true);
    } else if (key == "POST /api/auth/login") {
      access_token_ = Text(body, "/accessToken");
      EXPECT_FALSE(access_token_.empty());
    } else if (key == "POST /api/server/validate-existing" && without_logs_) {
      // The repair it proposes is counted: never "ready" beside it.
      EXPECT_EQ(Text(body, "/validationStatus"), "valid_with_repairs") << body.dump();
      EXPECT_EQ(Text(body, "/findings/0/code"), "log_path_missing") << body.dump();
      EXPECT_EQ(Text(body, "/readinessAfterAdoption/overall"), "needs_restart_or_start");
      EXPECT_EQ(Text(body, "/readinessAfterAdoption/nextAction/kind"), "restart_to_apply_changes");
    } else if (key == "POST /api/server/validate-existing") {
      EXPECT_EQ(Text(body, "/validationStatus"), "valid") << body.dump();
    } else if (key == "POST /api/server/managed-setup") {
      attached_ = Text(body, "/server/installMode") == "attach_existing";
      EXPECT_TRUE(attached_) << body.dump();
      if (without_logs_) {
        EXPECT_EQ(Text(body, "/pendingChanges/items/0/summary"),
                  "Repair the managed log path derivation for the adopted server.")
            << body.dump();
        EXPECT_EQ(Text(body, "/readiness/overall"), "needs_restart_or_start") << body.dump();
      }
    } else if (key == "GET /api/server/settings") {
      EXPECT_EQ(Member(body, "/palworld/values").size(), 119u);
    } else if (key == "POST /api/server/settings") {
      EXPECT_EQ(Text(body, "/palworld/values/serverName"), "My server");
    } else if (key == "POST /api/server/runtime/start") {
      EXPECT_EQ(Text(body, "/runtime/status"), "running") << body.dump();
    } else if (key == "GET /api/server/readiness") {
      running_ = Text(body, "/overall") == "ready";
      EXPECT_TRUE(running_) << body.dump();
      if (without_logs_) {
        // The repair is settled: the game made its log folder when it started.
        EXPECT_TRUE(std::filesystem::is_directory(root_.Sub("Pal/Saved/Logs")));
        EXPECT_EQ(Text(body, "/checks/1/status"), "pass") << body.dump();
        EXPECT_EQ(Text(body, "/checks/5/status"), "pass") << body.dump();
        EXPECT_EQ(Member(Answer("/api/server/snapshot"), "/pendingChanges/items"),
                  JSONValue::array());
      }
    } else if (key == "POST /api/events") {
      EXPECT_EQ(Text(body, "/event/status"), "ready") << body.dump();
      if (Text(body, "/event/eventTypeKey") == "player.chat") {
        chat_definition_ = Text(body, "/event/id");
      }
    } else if (key == "GET /api/events" && event_written_) {
      const JSONValue events = Member(body, "/events");
      for (const JSONValue& e : events) {
        if (Text(e, "/id") != chat_definition_) continue;
        EXPECT_EQ(Text(e, "/lastExecutionStatus"), "success") << e.dump();
        chat_seen_ = Text(e, "/lastExecutionStatus") == "success";
      }
      EXPECT_TRUE(chat_seen_) << "the chat definition did not run: " << body.dump();
      // The game got the definition's broadcast (the fake logs every RCON command): the line
      // itself is waited for, not only the run's status that was recorded beside it.
      const std::string game_log = root_.Sub("Pal/Saved/Logs/Pal.log");
      EXPECT_TRUE(WaitUntil(
          [&] {
            return ReadAll(game_log).find("RCON command: broadcast Ann:") != std::string::npos;
          },
          Scaled(10000ms)))
          << ReadAll(game_log);
    } else if (key == "POST /api/backups") {
      EXPECT_EQ(Text(body, "/status"), "available") << body.dump();
      const std::string archive = Text(body, "/primaryArtifactPath");
      backed_up_ = !archive.empty() && std::filesystem::is_regular_file(archive);
      EXPECT_TRUE(backed_up_) << body.dump();
    }
  }

  // What the walk waits for before a line, as an operator would wait and look again.
  void BeforeLine(const std::string& line) {
    if (line.find(".quento.pendingPath") != std::string::npos) {
      // The snapshot names the outbox once the consumer has looked at it.
      EXPECT_TRUE(
          WaitUntil([&] { return Answer("/api/server/snapshot")["quento"].value("active", false); },
                    Scaled(20000ms), 50ms));
    }
  }

  // What the walk waits for after a line: the chat event of the README handled.
  void AfterLine(const std::string& line) {
    if (line.find(".backup '") != std::string::npos) {
      // The copy holds every password and session-token hash, as vesk.db does: only its owner
      // may read it, whatever the shell's umask (the walk's is the common 022).
      struct stat st {};
      ASSERT_EQ(::stat(work_.Sub("home/vesk-backup.db").c_str(), &st), 0) << "no backup copy";
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "the README's backup copy is readable by others";
    }
    if (line.starts_with("mv ") && line.find("$PENDING/") != std::string::npos &&
        line.ends_with(".json\"")) {
      event_written_ = true;
      EXPECT_TRUE(WaitUntil(
          [&] {
            // Held in a variable: the loop must not run over a member of a temporary.
            const JSONValue all = Answer("/api/events");
            for (const JSONValue& e : Member(all, "/events")) {
              if (Text(e, "/id") == chat_definition_) {
                return Text(e, "/lastExecutionStatus") != "never";
              }
            }
            return false;
          },
          Scaled(30000ms), 50ms))
          << "the chat event was not handled";
    }
  }

  // Runs the README's lines in one shell session; with `until_ready`, only up to the readiness
  // that follows the game's start, looked at again (as the README says to) until it is "ready".
  void Walk(const std::vector<ReadmeLine>& lines, bool until_ready);

  TempDir work_;
  // The walk of an install whose Pal/Saved/Logs does not exist yet.
  bool without_logs_ = false;
  bool skipped_log_folder_ = false;
  std::string bootstrap_token_;
  std::string access_token_;
  std::string fingerprint_;
  std::string chat_definition_;
  bool event_written_ = false;
  bool attached_ = false;
  bool running_ = false;
  bool chat_seen_ = false;
  bool backed_up_ = false;
};

void ReadmeWalkTest::Walk(const std::vector<ReadmeLine>& lines, bool until_ready) {
  StartServer();
  bootstrap_token_ = BootstrapToken(server());
  ASSERT_FALSE(bootstrap_token_.empty());
  fingerprint_ = Text(JSON(Do("GET", "/api/health")), "/certificateFingerprint");

  ShellSession shell(work_.Sub("cwd"), SessionEnv());
  // The common umask of an operator's shell, whatever the test runner's.
  ASSERT_EQ(RunLine(shell, "umask 022").exit_status, 0);
  static const std::regex kPlaceholder("<[A-Za-z][A-Za-z ]*>");
  static const std::regex kAssignment("^([A-Z][A-Z_]*)=");
  int skipped = 0;
  for (const ReadmeLine& readme_line : lines) {
    std::string_view why;
    const LineKind kind = Classify(readme_line.text, &why);
    const std::string where =
        "README line " + std::to_string(readme_line.number) + ": " + readme_line.text;
    SCOPED_TRACE(where);
    if (kind == LineKind::kLayout) continue;
    if (kind == LineKind::kSkip) {
      ++skipped;
      std::cout << "[ SKIPPED  ] " << where << "\n             (" << why << ")\n";
      continue;
    }
    const std::string line = Substitute(readme_line.text);
    std::smatch unknown;
    ASSERT_FALSE(std::regex_search(line, unknown, kPlaceholder))
        << "a placeholder the walk cannot fill: " << unknown.str();
    if (kind == LineKind::kRestore) {
      // "To restore: stop the server, replace the file ..., start again".
      StopServer(server());
      StepOutput step = RunLine(shell, line);
      ASSERT_EQ(step.exit_status, 0) << step.err;
      StartServer();
      // The restored database holds the session of the walk.
      StepOutput me = RunLine(shell, "vesk /api/auth/me");
      EXPECT_EQ(Statuses(me.err), std::vector<int>{200}) << me.out << me.err;
      continue;
    }

    BeforeLine(line);
    StepOutput step = RunLine(shell, line);
    ASSERT_TRUE(step.finished);
    if (until_ready && line == "vesk /api/server/readiness") {
      // "start or restart the game server, then look again" (docs/API.md, readiness).
      auto ready = [](const StepOutput& s) {
        return s.out.find("\"overall\":\"ready\"") != std::string::npos;
      };
      EXPECT_TRUE(WaitUntil(
          [&] {
            if (ready(step)) return true;
            step = RunLine(shell, line);
            return step.finished && ready(step);
          },
          Scaled(30000ms), 100ms))
          << step.out;
    }
    EXPECT_EQ(step.exit_status, 0) << step.out << step.err;
    const std::vector<int> statuses = Statuses(step.err);
    for (int status : statuses) EXPECT_LT(status, 300) << step.out << step.err;

    if (auto call = ParseVeskCall(line)) {
      ASSERT_EQ(statuses.size(), 1u) << step.err;
      std::string body = step.out;
      if (!call->redirect.empty()) body = ReadAll(work_.Sub("cwd/" + call->redirect));
      auto json = ParseJSON(body);
      ASSERT_TRUE(json.has_value()) << body;
      CheckAnswer(*call, statuses[0], *json);
    } else if (line.starts_with("curl ")) {
      EXPECT_EQ(statuses, std::vector<int>{200});
      auto json = ParseJSON(step.out);
      ASSERT_TRUE(json.has_value()) << step.out;
      EXPECT_EQ(Text(*json, "/certificateFingerprint"), fingerprint_);
    } else if (line.find("sha256sum") != std::string::npos) {
      EXPECT_EQ(step.out.substr(0, step.out.find(' ')), fingerprint_);
    } else if (std::smatch m; std::regex_search(line, m, kAssignment) && m[1] != "TOKEN") {
      // A variable the later lines use: set, and to something.
      StepOutput value = RunLine(shell, "printf '%s' \"$" + m[1].str() + "\"");
      EXPECT_FALSE(value.out.empty()) << m[1] << " is empty";
      EXPECT_NE(value.out, "null") << m[1];
    }
    AfterLine(line);
    if (until_ready && running_) break;
  }
  RecordProperty("skipped_readme_lines", skipped);
}

TEST_F(ReadmeWalkTest, OperatorPathRunsAsWritten) {
  const std::string readme = ReadAll(std::string(VESK_SOURCE_README));
  const std::vector<ReadmeLine> lines = OperatorShellLines(readme);
  ASSERT_FALSE(lines.empty());
  ASSERT_NO_FATAL_FAILURE(LayOut(lines));
  ASSERT_NO_FATAL_FAILURE(Walk(lines, false));
  EXPECT_TRUE(attached_) << "the README no longer attaches the game server";
  EXPECT_TRUE(running_) << "the README no longer leads to a running game server";
  EXPECT_TRUE(chat_seen_) << "the README no longer leads to a chat event run by a definition";
  EXPECT_TRUE(backed_up_) << "the README no longer leads to a backup";
}

// An install the game has never run in lacks Pal/Saved/Logs, which the README lists as a repair
// when missing. The same steps lead to "ready": the repair waits for the start the README makes,
// and settles once the game has made the folder.
TEST_F(ReadmeWalkTest, AnAttachWithoutTheLogFolderComesToReady) {
  without_logs_ = true;
  const std::string readme = ReadAll(std::string(VESK_SOURCE_README));
  const std::vector<ReadmeLine> lines = OperatorShellLines(readme);
  ASSERT_FALSE(lines.empty());
  ASSERT_NO_FATAL_FAILURE(LayOut(lines));
  ASSERT_TRUE(skipped_log_folder_) << "the README no longer lists Pal/Saved/Logs";
  ASSERT_FALSE(std::filesystem::exists(root_.Sub("Pal/Saved/Logs")));
  ASSERT_NO_FATAL_FAILURE(Walk(lines, true));
  EXPECT_TRUE(attached_) << "the README no longer attaches the game server";
  EXPECT_TRUE(running_) << "the attach without a log folder does not come to ready";
}

}  // namespace
}  // namespace vesk::testing
