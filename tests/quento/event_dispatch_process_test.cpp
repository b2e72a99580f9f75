// The real program (its test-hooks build) runs the event definitions of a game event that the
// quento mod drops into its outbox: in plan order, each outcome recorded on its definition, the
// globals written, the snapshot kept; a definition that no longer validates is reported at
// start-up; and an interrupt ends the process at once while a script is paused in a wait, also
// with thousands of envelopes waiting (they stay in "pending" for the next start). Entries that
// are not regular files in "pending" (a link to /dev/zero, a FIFO) go to "dead-letter" unread
// while the next envelope is served. The
// runs reach a fake game server started outside the program through the script backend: a
// broadcast, console commands, the player roster, the per-run command budget, RCON switched off
// in the settings file, and the server gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "db/event_definitions.h"
#include "db/managed_server_setup.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "support/db_peek.h"
#include "support/managed_game.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// `message` is JSON string content, escapes included.
void DropEnvelope(const std::string& pending, const std::string& id, int64_t sequence,
                  const std::string& type, const std::string& message = "hello world") {
  fs::create_directories(pending);
  const std::string content = fmt::format(
      R"({{"schemaVersion":1,"eventId":"{}","sequence":{},"producerSessionId":"ps-1",)"
      R"("eventType":"{}","eventTimeUtc":"2026-06-20T17:37:01.25Z","source":"quento",)"
      R"("server":{{"instanceId":"inst-1"}},"player":{{"name":"Ann","playerUid":"uid-ann",)"
      R"("identityConfidence":"stable"}},"payload":{{"message":"{}"}}}})",
      id, sequence, type, message);
  const std::string tmp = pending + "/." + id + ".tmp";
  ASSERT_TRUE(WriteFile(tmp, content, 0644).has_value());
  fs::rename(tmp, fmt::format("{}/{:010d}.json", pending, sequence));
}

// A user definition, written while the program is stopped.
void DefineUserEvent(db::Store& store, const std::string& id, const std::string& key,
                     const std::string& script, int64_t sort_order, bool enabled = true) {
  db::EventDefinition d = db::NewUserEventDefinition();
  d.id = id;
  d.name = id;
  d.enabled = enabled;
  d.event_type_key = key;
  d.sort_order = sort_order;
  d.script = script;
  d.script_version = "NS.v1";
  auto st = db::CreateEventDefinition(store, d);
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

// The fake game's log line of a command it received (as hex, so that any byte shows).
std::string RconLogLine(std::string_view command) {
  std::string out = "hex=";
  for (unsigned char c : command) out += fmt::format("{:02x}", c);
  return out + "\n";
}

// The program's home: its configuration on an ephemeral port, its data folder and the mod's
// outbox.
class EventDispatchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(binary.empty()) << "VESK_BUILD_DIR is not set";
    home.Write("VESK/server/config.json", "{\n  \"listenAddress\": \"127.0.0.1:0\"\n}");
  }
  auto OpenStore() const {
    return db::Store::Open(db_path, std::string(64, '0'), data + "/state.json");
  }
  // The managed server with its outbox override, and what `define` adds, written while the
  // program is stopped.
  void SaveOutboxServer(const std::function<void(db::Store&)>& define = {}) {
    auto store = OpenStore();
    ASSERT_TRUE(store.has_value()) << store.error().message();
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = home.Sub("game");
    in.managed_paths.quento_outbox_path = outbox;
    ASSERT_TRUE(db::SaveManagedServer(**store, db::SessionContext{}, in).has_value());
    if (define) define(**store);
    ASSERT_TRUE((*store)->Close().has_value());
  }

  const std::string binary = TestHooksBinaryPath();
  TempDir home;
  const std::string data = home.Sub("VESK/server");
  const std::string db_path = data + "/vesk.db";
  const std::string outbox = home.Sub("outbox");
  const std::string pending = outbox + "/pending";
};

std::vector<std::string> Column(const std::string& db_path, std::string_view sql) {
  return ColumnAfterExit(db_path, sql);
}

// Peek asked until a read succeeds (within `limit`).
std::vector<std::string> PeekRows(const std::string& db_path, const std::string& sql,
                                  std::chrono::milliseconds limit = Scaled(10s)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto rows = Peek(db_path, sql)) return *rows;
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "no read of the running server's database succeeded: " << sql;
      return {};
    }
    std::this_thread::sleep_for(5ms);
  }
}

// A global's value as text while the server runs; "<none>" when it is not set.
std::string PeekGlobal(const std::string& db_path, const std::string& name) {
  std::vector<std::string> rows =
      PeekRows(db_path,
               "SELECT CASE value_kind WHEN 'boolean' THEN bool_value WHEN 'number' THEN "
               "CAST(number_value AS INTEGER) ELSE string_value END FROM "
               "event_script_globals WHERE name = '" +
                   name + "'");
  return rows.empty() ? std::string("<none>") : rows[0];
}

std::string One(const std::string& db_path, std::string_view sql) {
  std::vector<std::string> rows = Column(db_path, sql);
  return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
}

TEST_F(EventDispatchProcessTest, AChatEventRunsTheDefinitionsOfItsType) {
  // The managed server with its outbox override and the definitions, written while stopped.
  ASSERT_NO_FATAL_FAILURE(SaveOutboxServer([](db::Store& store) {
    int64_t position = 0;
    auto define = [&](const std::string& id, const std::string& key, const std::string& script,
                      bool enabled = true) {
      DefineUserEvent(store, id, key, script, position++, enabled);
    };
    define("two", "player.chat", "set global.said = $chat_content\nset global.by = $player.name");
    define("boom", "player.chat", "set global.lost = 1\nset local.x = 1 / 0");
    define("stale", "player.chat", "set local.x = $no_such_token");
    define("later", "player.chat", "wait(50)\nset global.after_wait = 1");
    // Its shared state is saved as it pauses, so the mark shows it reached the pause.
    define("parked", "player.chat", "set global.parking = 1\nwait(60000)\nset global.never = 1");
    define("off", "player.chat", "set global.off = 1", false);
    define("Cased", "Player.Chat", "set global.cased = 1");
  }));

  const std::string dispatch_log = home.Sub("dispatched.log");
  const std::vector<std::string> env = {"VESK_TEST_DISPATCH_LOG=" + dispatch_log,
                                        "VESK_TEST_QUENTO_POLL_MS=50"};
  // One file waits at the start so that the first pass reports its clearing.
  DropEnvelope(pending, "ev-stale", 1, "player.chat");
  ServerProcess proc(home.path(), env, binary);
  ASSERT_FALSE(proc.WaitForLine("Quento consumer: cleared (\\d+) stale pending events").empty())
      << proc.Output();
  EXPECT_NE(proc.Output().find("eventing: definition \"stale\" (player.chat) no longer "
                               "validates: line 1: "),
            std::string::npos)
      << proc.Output();

  auto outcome = [&](const std::string& id) {
    return One(db_path,
               "SELECT last_execution_status || '|' || last_execution_error || '|' || "
               "coalesce(last_execution_at, '') || '|' || last_successful_summary FROM "
               "event_definitions WHERE id = '" +
                   id + "'");
  };
  DropEnvelope(pending, "ev-save", 2, "world.save");
  DropEnvelope(pending, "ev-chat", 3, "player.chat");
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto text = ReadFile(dispatch_log);
        return text && text->find("ev-chat\n") != std::string::npos;
      },
      Scaled(30s)))
      << proc.Output();
  // The inline runs ended before the hand-over returned; the one that waits 50 ms follows,
  // and the one that waits a minute has paused.
  for (const char* name : {"after_wait", "parking"}) {
    ASSERT_TRUE(WaitUntil([&] { return PeekGlobal(db_path, name) != "<none>"; }, Scaled(30s)))
        << name << "\n"
        << proc.Output();
  }

  // An interrupt ends the process within seconds although "parked" is paused for a minute.
  const auto stop_started = std::chrono::steady_clock::now();
  proc.Signal(SIGINT);
  ASSERT_EQ(proc.Wait(Scaled(10s)), std::optional<int>(0)) << proc.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, Scaled(8s));
  EXPECT_NE(proc.Output().find("eventing: event definition parked: Pending wait was cancelled "
                               "during shutdown."),
            std::string::npos)
      << proc.Output();

  const std::string at = "2026-06-20T17:37:01.25Z";
  EXPECT_EQ(outcome("two"), "success||" + at + "|2 shared-state changes");
  EXPECT_EQ(outcome("boom"), "runtime_error|line 2: division by zero|" + at + "|");
  EXPECT_EQ(outcome("stale").substr(0, 22), "invalid_script|line 1:");
  EXPECT_EQ(outcome("later"), "success||" + at + "|1 shared-state change");
  EXPECT_EQ(outcome("parked"),
            "runtime_error|line 2: Pending wait was cancelled during shutdown.|" + at + "|");
  EXPECT_EQ(outcome("off"), "never|||");
  EXPECT_EQ(outcome("Cased"), "never|||");

  EXPECT_EQ(
      Column(db_path,
             "SELECT name || '=' || coalesce(string_value, CAST(number_value AS INTEGER)) "
             "|| '@' || updated_at || '/' || coalesce(updated_by_event_definition_id, '') "
             "FROM event_script_globals ORDER BY name"),
      (std::vector<std::string>{"after_wait=1@" + at + "/later", "by=Ann@" + at + "/two",
                                "parking=1@" + at + "/parked", "said=hello world@" + at + "/two"}));
  EXPECT_EQ(One(db_path,
                "SELECT event_type_key || '|' || source || '|' || "
                "json_extract(tokens_json, '$.\"$chat_content\"') FROM "
                "event_script_snapshots"),
            "player.chat|quento_dispatch|hello world");
}

size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

size_t CountLines(const std::string& path) {
  auto text = ReadFile(path);
  return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// Waits (up to `limit`) until `done` holds.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = Scaled(30s)) {
  return vesk::testing::WaitUntil(done, limit);
}

TEST_F(EventDispatchProcessTest, LinksAndFIFOsInPendingAreDeadLetteredUnread) {
  ASSERT_NO_FATAL_FAILURE(SaveOutboxServer());
  const std::string dispatch_log = home.Sub("dispatched.log");
  DropEnvelope(pending, "ev-stale", 1, "player.chat");
  ServerProcess proc(home.path(),
                     {"VESK_TEST_DISPATCH_LOG=" + dispatch_log, "VESK_TEST_QUENTO_POLL_MS=50"},
                     binary);
  ASSERT_FALSE(proc.WaitForLine("Quento consumer: cleared (\\d+) stale pending events").empty())
      << proc.Output();
  const long rss_before = ProcStatus(proc.pid(), "VmRSS");

  // A link to /dev/zero (read whole, it would take all memory) and a FIFO (whose open would
  // wait for a writer for ever).
  fs::create_symlink("/dev/zero", pending + "/0019-zero.json");
  ASSERT_EQ(::mkfifo((pending + "/x.json").c_str(), 0644), 0);
  const std::string dead = outbox + "/dead-letter";
  ASSERT_TRUE(WaitFor([&] {
    return fs::is_symlink(dead + "/0019-zero.json") && fs::is_fifo(dead + "/x.json");
  })) << proc.Output();
  // The console line says why.
  EXPECT_TRUE(proc.WaitOutput("Quento consumer: moved unreadable envelope to " + dead +
                              "/x.json: open " + pending + "/x.json: not a regular file\n"))
      << proc.Output();

  // The next envelope is served; memory stayed where it was.
  DropEnvelope(pending, "ev-next", 2, "player.chat");
  ASSERT_TRUE(WaitFor([&] { return CountLines(dispatch_log) == 1; })) << proc.Output();
  EXPECT_EQ(ReadAll(dispatch_log), "ev-next\n");
  const long rss_after = ProcStatus(proc.pid(), "VmRSS");
  EXPECT_LT(rss_after - rss_before, 64 * 1024) << rss_before << " kB -> " << rss_after << " kB";

  // The consumer runs before the server takes its signals (until then an interrupt ends the
  // process as by default): the interrupt waits for the last line logged before that.
  ASSERT_FALSE(proc.WaitForLine("owner bootstrap (token|status)").empty()) << proc.Output();
  const auto stop_started = std::chrono::steady_clock::now();
  proc.Signal(SIGINT);
  ASSERT_EQ(proc.Wait(Scaled(10s)), std::optional<int>(0)) << proc.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, Scaled(5s));
  EXPECT_EQ(Column(db_path,
                   "SELECT failure_kind || '|' || error_text || '|' || coalesce(raw_json, "
                   "'<null>') FROM pal_event_failures ORDER BY source_path"),
            (std::vector<std::string>{
                "invalid_envelope|open " + pending + "/0019-zero.json: not a regular file|<null>",
                "invalid_envelope|open " + pending + "/x.json: not a regular file|<null>"}));
}

// The outbox rearranged by whoever can write there: its root a link into the manager's data
// directory, then "pending", "processed" or "dead-letter" a link to another folder (the data
// directory among them). The consumer creates, lists and moves nothing there, logs why once, and
// takes the outbox up as soon as real folders stand in it again. The outbox root named by the
// operator may itself be a link: here each arrangement is swapped in through it at once.
TEST_F(EventDispatchProcessTest, OutboxFoldersThatLeadElsewhereAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(SaveOutboxServer());
  const std::string elsewhere = home.Sub("elsewhere");
  ASSERT_NO_FATAL_FAILURE(DropEnvelope(elsewhere, "ev-elsewhere", 1, "player.chat"));
  home.Write("elsewhere/notes.json", "{}");
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> elsewhere_before = names(elsewhere);
  // Nothing of the outbox's was made in the data directory, nothing of its own taken away.
  auto data_untouched = [&] {
    for (const char* sub : {"pending", "processed", "dead-letter", "unsupported"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/" + sub))) << sub;
    }
    EXPECT_TRUE(fs::exists(data + "/config.json"));
    EXPECT_TRUE(fs::exists(data + "/vesk.db"));
  };
  // `outbox` becomes a link to `target` in one step.
  auto point_outbox_at = [&](const std::string& target) {
    fs::create_symlink(target, outbox + ".next");
    fs::rename(outbox + ".next", outbox);
  };
  // A folder for the outbox with "pending" holding one envelope, and `linked` a link to `to`.
  auto arrangement = [&](const std::string& name, const std::string& linked,
                         const std::string& to) {
    const std::string dir = home.Sub(name);
    for (const char* sub : {"pending", "processed", "dead-letter", "unsupported"}) {
      if (sub == linked) {
        fs::create_directories(dir);
        fs::create_symlink(to, dir + "/" + sub);
      } else {
        fs::create_directories(dir + "/" + sub);
      }
    }
    if (linked != "pending") DropEnvelope(dir + "/pending", "ev-" + name, 2, "player.chat");
    return dir;
  };

  point_outbox_at(data);
  ServerProcess proc(home.path(), {"VESK_TEST_QUENTO_POLL_MS=50"}, binary);
  const std::string refused = "Quento consumer: ensure outbox directories: ";
  EXPECT_TRUE(proc.WaitOutput(refused + "the quento outbox " + outbox +
                              " leads into the server's data directory"))
      << proc.Output();

  struct Case {
    std::string linked;
    std::string to;
  };
  const std::vector<Case> cases = {
      {"pending", data}, {"pending", elsewhere}, {"processed", elsewhere}, {"dead-letter", data}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.linked + " -> " + c.to);
    const std::string dir = arrangement("arrangement-" + std::to_string(i), c.linked, c.to);
    point_outbox_at(dir);
    EXPECT_TRUE(proc.WaitOutput(refused + "the quento outbox folder " + outbox + "/" + c.linked +
                                " is a link, not a folder"))
        << proc.Output();
    if (c.linked != "pending") {
      EXPECT_EQ(names(dir + "/pending"), std::vector<std::string>{"0000000002.json"});
    }
    for (const char* sub : {"processed", "dead-letter"}) {
      if (sub != c.linked) {
        EXPECT_TRUE(names(dir + "/" + sub).empty()) << sub;
      }
    }
  }
  data_untouched();
  EXPECT_EQ(names(elsewhere), elsewhere_before);

  // Real folders again: the envelope waiting since the start is cleared into "processed".
  const std::string good = arrangement("arrangement-good", "", "");
  point_outbox_at(good);
  ASSERT_FALSE(proc.WaitForLine("Quento consumer: cleared (\\d+) stale pending events").empty())
      << proc.Output();
  EXPECT_EQ(names(good + "/processed"), std::vector<std::string>{"0000000002.json"});
  data_untouched();
  EXPECT_EQ(names(elsewhere), elsewhere_before);
  ASSERT_FALSE(proc.WaitForLine("owner bootstrap (token|status)").empty()) << proc.Output();
  proc.Signal(SIGINT);
  ASSERT_EQ(proc.Wait(Scaled(10s)), std::optional<int>(0)) << proc.Output();
}

// Thousands of envelopes waiting, each running a definition that waits 20 seconds, and an
// interrupt: the program ends within seconds, the consumer takes no file after the signal but
// the one in hand, and the rest waits in "pending" for the next start (which clears it unread).
TEST_F(EventDispatchProcessTest, AnInterruptLeavesTheBacklogInPending) {
  ASSERT_NO_FATAL_FAILURE(SaveOutboxServer([](db::Store& store) {
    DefineUserEvent(store, "parked", "player.chat", "wait(20000)\nset global.never = 1", 0);
  }));
  const std::string dispatch_log = home.Sub("dispatched.log");
  const std::vector<std::string> env = {"VESK_TEST_DISPATCH_LOG=" + dispatch_log,
                                        "VESK_TEST_QUENTO_POLL_MS=50"};
  DropEnvelope(pending, "ev-stale", 1, "player.chat");
  auto proc = std::make_unique<ServerProcess>(home.path(), env, binary);
  ASSERT_FALSE(proc->WaitForLine("Quento consumer: cleared (\\d+) stale pending events").empty())
      << proc->Output();

  // The backlog, written beside "pending" and renamed into it at once.
  constexpr int kBacklog = 2928;
  const std::string staging = outbox + "/staging";
  for (int i = 0; i < kBacklog; ++i) {
    ASSERT_NO_FATAL_FAILURE(DropEnvelope(staging, fmt::format("ev-{}", i), i + 2, "player.chat"));
  }
  for (const auto& e : fs::directory_iterator(staging)) {
    fs::rename(e.path(), pending + "/" + e.path().filename().string());
  }
  ASSERT_TRUE(WaitFor([&] { return CountLines(dispatch_log) >= 20; })) << proc->Output();
  const long rss = ProcStatus(proc->pid(), "VmRSS");
  EXPECT_LT(rss, 512 * 1024) << rss << " kB";

  const auto stop_started = std::chrono::steady_clock::now();
  proc->Signal(SIGINT);
  ASSERT_EQ(proc->Wait(Scaled(10s)), std::optional<int>(0)) << proc->Output();
  const auto stop_took = std::chrono::steady_clock::now() - stop_started;
  EXPECT_LT(stop_took, Scaled(5s));
  std::cout << "stopped in " << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took)
            << " with " << CountEntries(pending) << " envelopes pending, VmRSS " << rss << " kB\n";
  EXPECT_NE(proc->Output().find("Pending wait was cancelled during shutdown."), std::string::npos)
      << proc->Output();

  // Every envelope is either dispatched and archived, or still pending; most still wait.
  const size_t left = CountEntries(pending);
  const size_t dispatched = CountLines(dispatch_log);
  EXPECT_GT(left, static_cast<size_t>(kBacklog / 2));
  EXPECT_EQ(dispatched + left, static_cast<size_t>(kBacklog));
  EXPECT_EQ(CountEntries(outbox + "/processed"), dispatched + 1);  // and the stale one

  // The next start clears what waited, unread, and serves the next envelope.
  proc = std::make_unique<ServerProcess>(home.path(), env, binary);
  EXPECT_EQ(proc->WaitForLine("Quento consumer: cleared (\\d+) stale pending events"),
            std::to_string(left))
      << proc->Output();
  DropEnvelope(pending, "ev-next", kBacklog + 10, "world.save");
  ASSERT_TRUE(WaitFor([&] { return CountLines(dispatch_log) == dispatched + 1; }))
      << proc->Output();
  EXPECT_TRUE(ReadAll(dispatch_log).ends_with("\nev-next\n"));
  proc->Signal(SIGINT);
  ASSERT_EQ(proc->Wait(Scaled(10s)), std::optional<int>(0)) << proc->Output();
}

// The managed game of ManagedGame with the outbox of the dispatch test in its record.
class ScriptedGame : public ManagedGame {
 public:
  void Save(db::Store& store, const std::string& outbox, const Edits& edits = {}) {
    WriteSettings(edits);
    db::ManagedServerSetupInput in;
    in.install_mode = "attach_existing";
    in.managed_paths.install_root = root_.root();
    in.managed_paths.quento_outbox_path = outbox;
    auto saved = db::SaveManagedServer(store, db::SessionContext{}, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }
  // The launcher's server comes up `delay_ms` after the launcher ended.
  void SlowHandOff(int delay_ms) {
    root_.Configure(root_.launcher(), "handoff-delay-ms=" + std::to_string(delay_ms) + "\n");
  }
  // Written by the server copy as it starts when configured with "record=1".
  std::string ServerRecord() const { return root_.server() + ".record.json"; }
};

TEST_F(EventDispatchProcessTest, ScriptsReachTheGameServerThroughTheBackend) {
  ScriptedGame game;
  {
    auto store = OpenStore();
    ASSERT_TRUE(store.has_value()) << store.error().message();
    game.Save(**store, outbox);
    int64_t position = 0;
    auto define = [&](const std::string& id, const std::string& key, const std::string& script) {
      DefineUserEvent(**store, id, key, script, position++);
    };
    define("effects", "player.chat",
           "set global.sent = get(sendGlobalMessage($chat_content), \"ok\")\n"
           "set global.info = @@(\"Info\")\n"
           "set global.roster = count(get(getLivePlayerRoster(), \"items\"))\n"
           "set global.alice = get(player(\"Alice\"), \"displayName\")\n"
           "set global.resolved = get(resolvePlayerIdentity(\"Alice\"), \"matched\")");
    define("probe", "player.chat",
           "set local.r = rcon(\"Info\")\n"
           "if get(local.r, \"ok\") then\n  set global.probe = \"ok\"\nelse\n"
           "  set global.probe = get(local.r, \"errorCode\")\nend");
    std::string budget;
    for (int i = 0; i < 25; ++i) budget += "set local.x = rcon(\"Info\")\n";
    budget += "set global.budget = get(rcon(\"Info\"), \"errorMessage\")";
    define("budget", "player.join", budget);
    ASSERT_TRUE((*store)->Close().has_value());
  }
  const std::string rcon_log = home.Sub("rcon.log");
  std::unique_ptr<FakeGameProcess> fake = game.StartOutsideServer({"--fake-rcon-log=" + rcon_log});
  ASSERT_NE(fake, nullptr);

  ServerProcess proc(home.path(), {"VESK_TEST_QUENTO_POLL_MS=50"}, binary);
  ASSERT_FALSE(proc.WaitForLine("vesk-server listening on").empty()) << proc.Output();
  auto global = [&](const std::string& name) { return PeekGlobal(db_path, name); };
  // Drops events of `type` until global `name` reads `want` (the outside-server probe's verdict
  // is cached for a moment, so a change of the game's state shows at a later event).
  int64_t sequence = 0;
  auto await = [&](const std::string& type, const std::string& message, const std::string& name,
                   const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + Scaled(30s);
    while (true) {
      ++sequence;
      DropEnvelope(pending, "ev-" + std::to_string(sequence), sequence, type, message);
      const auto event_until = std::chrono::steady_clock::now() + Scaled(3s);
      while (std::chrono::steady_clock::now() < event_until) {
        if (global(name) == want) return;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << name << " = " << global(name) << "\n"
                                                         << proc.Output();
    }
  };

  ASSERT_NO_FATAL_FAILURE(await("player.chat", R"(hi\r\nthere\tnow)", "probe", "ok"));
  EXPECT_EQ(global("sent"), "1");
  EXPECT_EQ(global("info"), "Welcome to Pal Server[v0.3.4.56710] Fake Palworld Server");
  EXPECT_EQ(global("roster"), "2");
  EXPECT_EQ(global("alice"), "Alice");
  EXPECT_EQ(global("resolved"), "1");
  // The broadcast reached the game with its control characters as spaces (sent, like every
  // space of a broadcast, as Latin-1 no-break spaces).
  const std::string log = ReadAll(rcon_log);
  EXPECT_NE(log.find(RconLogLine("broadcast hi\xa0\xa0there\xa0now")), std::string::npos) << log;

  ASSERT_NO_FATAL_FAILURE(await("player.join", "", "budget",
                                "script exceeded the 25 server command limit for a single run"));

  // RCON switched off in the settings file: the next event's command cannot be sent.
  game.WriteSettings({{"RCONEnabled=True", "RCONEnabled=False"}});
  ASSERT_NO_FATAL_FAILURE(await("player.chat", "again", "probe", "rcon_unavailable"));

  // With the game gone, commands are refused before anything is sent.
  fake->Stop();
  ASSERT_NO_FATAL_FAILURE(await("player.chat", "gone", "probe", "server_not_running"));

  proc.Signal(SIGINT);
  ASSERT_EQ(proc.Wait(Scaled(10s)), std::optional<int>(0)) << proc.Output();
}

// The server built-ins in the real program against a game server started outside it: the
// status, the broadcasts, a countdown started, refused and cancelled, and a short countdown
// whose milestones reach the game and whose restart at zero is refused and logged.
TEST_F(EventDispatchProcessTest, ServerBuiltinsBroadcastAndCountDown) {
  ScriptedGame game;
  {
    auto store = OpenStore();
    ASSERT_TRUE(store.has_value()) << store.error().message();
    game.Save(**store, outbox);
    DefineUserEvent(**store, "server", "player.chat",
                    "set global.status = gs_status()\n"
                    "if $chat_content == \"say\" then\n"
                    "  set global.say = get(gs_broadcast(\"hello say\"), \"ok\")\n"
                    "  set global.all = get(gs_broadcast(\"hello all\", \"all\"), \"ok\")\n"
                    "end\n"
                    "if $chat_content == \"count\" then\n"
                    "  set global.first = get(gs_countdown(9.7, \"stop\"), \"seconds\")\n"
                    "  set global.second = get(gs_countdown(5, \"stop\"), \"errorCode\")\n"
                    "  set global.cancel = get(gs_countdown_cancel(\"Countdown off.\"), \"ok\")\n"
                    "  set global.again = get(gs_countdown_cancel(), \"errorCode\")\n"
                    "end\n"
                    "if $chat_content == \"short\" then\n"
                    "  set global.short = get(gs_countdown(2, \"restart\", \"\", 1), \"ok\")\n"
                    "end",
                    0);
    ASSERT_TRUE((*store)->Close().has_value());
  }
  const std::string rcon_log = home.Sub("rcon.log");
  std::unique_ptr<FakeGameProcess> fake = game.StartOutsideServer({"--fake-rcon-log=" + rcon_log});
  ASSERT_NE(fake, nullptr);

  ServerProcess proc(home.path(), {"VESK_TEST_QUENTO_POLL_MS=50"}, binary);
  ASSERT_FALSE(proc.WaitForLine("vesk-server listening on").empty()) << proc.Output();
  auto global = [&](const std::string& name) { return PeekGlobal(db_path, name); };
  int64_t sequence = 0;
  auto drop = [&](const std::string& message) {
    ++sequence;
    DropEnvelope(pending, "ev-" + std::to_string(sequence), sequence, "player.chat", message);
  };
  auto wait_for = [&](const std::function<bool()>& done) { return WaitFor(done); };
  auto in_game = [&](std::string_view text) {
    return ReadAll(rcon_log).find(RconLogLine(text)) != std::string::npos;
  };

  // The outside-server probe's verdict is cached for a moment: events until it shows.
  ASSERT_TRUE(wait_for([&] {
    drop("status");
    for (int i = 0; i < 50 && global("status") == "<none>"; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return global("status") == "external";
  })) << global("status")
      << "\n"
      << proc.Output();

  drop("say");
  ASSERT_TRUE(wait_for([&] { return global("all") != "<none>"; })) << proc.Output();
  EXPECT_EQ(global("say"), "1");
  EXPECT_EQ(global("all"), "1");
  EXPECT_TRUE(in_game("broadcast hello\xa0say"));
  EXPECT_TRUE(
      in_game("broadcast hello\xa0"
              "all"));
  EXPECT_TRUE(wait_for([&] {
    return proc.Output().find("eventing: broadcast: \"hello all\"") != std::string::npos;
  })) << proc.Output();

  drop("count");
  ASSERT_TRUE(wait_for([&] { return global("again") != "<none>"; })) << proc.Output();
  EXPECT_EQ(global("first"), "9");
  EXPECT_EQ(global("second"), "countdown_active");
  EXPECT_EQ(global("cancel"), "1");
  EXPECT_EQ(global("again"), "countdown_cancel_failed");
  EXPECT_TRUE(wait_for([&] { return in_game("broadcast Countdown\xa0off."); }))
      << ReadAll(rcon_log);

  drop("short");
  ASSERT_TRUE(wait_for([&] { return global("short") == "1"; })) << proc.Output();
  EXPECT_TRUE(wait_for([&] {
    return in_game(
               "broadcast The\xa0server\xa0will\xa0restart\xa0in\xa0"
               "1\xa0second.") &&
           in_game("broadcast The\xa0server\xa0will\xa0restart\xa0now.");
  })) << ReadAll(rcon_log);
  EXPECT_TRUE(wait_for([&] {
    return proc.Output().find("eventing: countdown restart failed: ") != std::string::npos;
  })) << proc.Output();
  EXPECT_TRUE(fake->Running());

  proc.Signal(SIGINT);
  ASSERT_EQ(proc.Wait(Scaled(10s)), std::optional<int>(0)) << proc.Output();
}

// gs_stop while the supervisor follows the launcher's hand-off: the launcher has ended and its
// server is not up yet. The stop waits for the server to show and ends it; it never answers
// success while the server runs on.
TEST_F(EventDispatchProcessTest, AStopDuringTheLaunchersHandOffEndsTheServer) {
  ScriptedGame game;
  {
    auto store = OpenStore();
    ASSERT_TRUE(store.has_value()) << store.error().message();
    game.Save(**store, outbox);
    DefineUserEvent(**store, "cycle", "player.chat",
                    "set local.started = gs_start()\n"
                    "set global.started = coalesce(get(local.started, \"errorMessage\"), \"ok\")\n"
                    "wait(1500)\n"
                    "set local.stopped = gs_stop(\"hand-off\")\n"
                    "set global.stopped = coalesce(get(local.stopped, \"errorMessage\"), \"ok\")",
                    0);
    ASSERT_TRUE((*store)->Close().has_value());
  }
  // The supervisor looks for the server for 5 seconds after the launcher ends; the stop comes
  // 1.5 seconds after the start, the server 3.5 seconds after the launcher ended.
  game.ConfigureManagedServer("record=1\n");
  game.SlowHandOff(3500);

  // What waits at the consumer's start is cleared: the chat event goes in after that.
  DropEnvelope(pending, "ev-stale", 1, "player.chat");
  ServerProcess proc(home.path(), {"VESK_TEST_QUENTO_POLL_MS=50"}, binary);
  ASSERT_FALSE(proc.WaitForLine("Quento consumer: cleared (\\d+) stale pending events").empty())
      << proc.Output();
  DropEnvelope(pending, "ev-cycle", 2, "player.chat", "cycle");
  ASSERT_TRUE(WaitFor([&] { return PeekGlobal(db_path, "stopped") != "<none>"; })) << proc.Output();
  EXPECT_EQ(PeekGlobal(db_path, "started"), "ok");
  EXPECT_EQ(PeekGlobal(db_path, "stopped"), "ok");
  // The server came up during the stop and was ended by it.
  ASSERT_TRUE(WaitUntil([&] {
    return fs::exists(game.ServerRecord()) && ParseJSON(ReadAll(game.ServerRecord())).has_value();
  })) << proc.Output();
  const int server = (*ParseJSON(ReadAll(game.ServerRecord())))["pid"];
  EXPECT_TRUE(WaitUntil([&] { return !ProcAlive(server); })) << "the game server runs on";
  EXPECT_EQ(PeekRows(db_path,
                     "SELECT intentional_stop_active FROM managed_server_settings "
                     "WHERE id = 'default'"),
            std::vector<std::string>{"1"});

  proc.Signal(SIGINT);
  ASSERT_EQ(proc.Wait(Scaled(10s)), std::optional<int>(0)) << proc.Output();
}

}  // namespace
}  // namespace vesk::testing
