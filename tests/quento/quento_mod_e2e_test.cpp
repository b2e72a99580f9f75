// The quento mod end to end: the payload shipped beside the program deployed into a temporary
// install root with the installer's config.lua, one session of play run under the UE4SS stub
// (tests/quento_mod/scenario.lua, Lua 5.4), and the real outbox consumer on a real store file
// taking every file the mod wrote, with the outbox derived from the install root and with an
// override that the installer rendered into config.lua.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "db/managed_server.h"
#include "db/managed_server_setup.h"
#include "install/internal.h"
#include "quento/service.h"
#include "support/db_store_fixture.h"
#include "ue4ss/paths.h"

extern char** environ;

namespace vesk::quento {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kAnnUID[] = "28F2DED7000000000000000000000000";
// What scenario.lua plays: mod.ready, Ann's join, two chats, her death and respawn, Bob's join,
// Ann's leave, 245 chats of Bob's, and the back-pressure they cause.
constexpr int kScenarioEvents = 254;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The payload as the build ships it beside the program.
std::string ShippedPayload() { return Env("VESK_BUILD_DIR") + "/Mods/Quento"; }
// The source tree comes compiled in: ctest's environment carries the build folder only.
std::string LuaTests() { return std::string(VESK_SOURCE_DIR) + "/tests/quento_mod"; }

// Runs the scenario script on the deployed mod and answers what it printed, or fails the test.
std::string RunScenario(const std::string& mod_dir, const std::string& mode) {
  const std::string script = LuaTests() + "/scenario.lua";
  const std::string source = std::string(VESK_SOURCE_DIR) + "/Mods/Quento";
  const std::string tests = LuaTests();
  std::vector<char*> argv = {const_cast<char*>(VESK_LUA54),
                             const_cast<char*>(script.c_str()),
                             const_cast<char*>(source.c_str()),
                             const_cast<char*>(tests.c_str()),
                             const_cast<char*>(mod_dir.c_str()),
                             const_cast<char*>(mode.c_str()),
                             nullptr};
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, VESK_LUA54, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_EQ(rc, 0) << "cannot start " << VESK_LUA54;
  if (rc != 0) return "";
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "scenario " << mode << " failed: " << out;
  return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class QuentoModEndToEnd : public testing::DbStoreTest {
 protected:
  void SetUp() override {
    DbStoreTest::SetUp();
    // The store's (and so the consumer's) clock near the real time: the files the mod writes
    // are young for the consumer's cleanup.
    clock_->Set(std::chrono::floor<std::chrono::seconds>(Now()));
  }
  void TearDown() override {
    service_.reset();
    DbStoreTest::TearDown();
  }

  std::string InstallRoot() const { return dir_.Sub("Game Root"); }
  std::string ModDir() const { return ue4ss::QuentoRoot(InstallRoot(), Platform::kWindows); }

  // Saves the managed server, deploys the shipped payload as the installer does and renders
  // config.lua with the record's instance id and the outbox root the consumer will watch.
  void Deploy(const std::string& override_root) {
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = InstallRoot();
    in.managed_paths.quento_outbox_path = override_root;
    auto saved = db::SaveManagedServer(*store_, db::SessionContext{}, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    auto id = db::EnsureManagedQuentoServerInstanceID(*store_);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    instance_id_ = *id;
    auto layout = db::QuentoOutboxPaths(*store_);
    ASSERT_TRUE(layout.has_value() && layout->has_value());
    layout_ = **layout;
    const std::string output_root =
        layout_.source_mode == db::kQuentoOutboxSourceOverride ? layout_.root : "";

    ASSERT_TRUE(
        install::internal::ValidateBundledQuentoSource(*FileSystem::Default(), ShippedPayload()))
        << "no payload beside the program at " << ShippedPayload();
    auto mod_root = vesk::testing::OpenMadeFolder(ModDir());
    ASSERT_TRUE(
        install::internal::CopyBundledQuento(*FileSystem::Default(), ShippedPayload(), *mod_root));
    ASSERT_TRUE(install::internal::WriteManagedQuentoConfig(*mod_root, instance_id_, output_root));
  }

  void StartConsumer() {
    ServiceOptions options;
    options.poll_interval = 1h;  // every pass is one the test asks for
    service_ = std::make_unique<Service>(store_, options);
    Callbacks hooks;
    hooks.publish = [this](std::string_view type, const std::string&) {
      std::lock_guard l(mu_);
      published_.emplace_back(type);
    };
    hooks.dispatch_candidate = [this](const eventing::Candidate& c) {
      std::lock_guard l(mu_);
      candidates_.push_back(c);
    };
    hooks.player_history_updated = [this](const std::string& id) {
      std::lock_guard l(mu_);
      history_.push_back(id);
    };
    service_->SetCallbacks(hooks);
    service_->Start();
    // After its first pass: that pass moves whatever waits in "pending" away unread.
    ASSERT_TRUE(WaitUntil([&] { return service_->Status().active; }));
  }

  // Plays the scenario and has the consumer take every file.
  void PlayAndConsume() {
    ASSERT_EQ(RunScenario(ModDir(), "session"), std::to_string(kScenarioEvents));
    ASSERT_EQ(Names(layout_.pending_path).size(), static_cast<size_t>(kScenarioEvents))
        << "the mod wrote into the folder the consumer watches";
    service_->Wake();
    ASSERT_TRUE(WaitUntil([&] {
      StatusSnapshot s = service_->Status();
      return s.dispatched_event_count + s.duplicate_count + s.dead_letter_count +
                 s.unsupported_count >=
             kScenarioEvents;
    })) << EncodeStatusSnapshot(service_->Status());
  }

  std::vector<eventing::Candidate> Candidates() {
    std::lock_guard l(mu_);
    return candidates_;
  }
  int Published(std::string_view type) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(published_.begin(), published_.end(), type));
  }

  // Everything that must hold once the consumer took the session's files.
  void ExpectIngested() {
    EXPECT_EQ(Names(layout_.pending_path), std::vector<std::string>{});
    EXPECT_EQ(Names(layout_.processed_path).size(), static_cast<size_t>(kScenarioEvents));
    EXPECT_EQ(Names(layout_.dead_letter_path), std::vector<std::string>{});
    EXPECT_EQ(Names(layout_.unsupported_path), std::vector<std::string>{});
    StatusSnapshot status = service_->Status();
    EXPECT_EQ(status.dispatched_event_count, kScenarioEvents);
    EXPECT_EQ(status.duplicate_count, 0);
    EXPECT_EQ(status.last_retryable_failure_summary, "");

    // One ledger row per event, each with the instance id, and no failure or mismatch.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pal_events"), kScenarioEvents);
    EXPECT_EQ(
        QueryInt("SELECT COUNT(*) FROM pal_events WHERE server_instance_id = ?", {instance_id_}),
        kScenarioEvents);
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pal_event_failures"), 0);
    EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT producer_session_id) FROM pal_events"), 1);
    EXPECT_EQ(Published("quento.instance_id_mismatch"), 0);
    EXPECT_EQ(Published("quento.mod_ready"), 1);
    EXPECT_EQ(Published("quento.backpressure"), 1);

    // Ann (stable) was projected on her join and leave; Bob (no player id yet) was not.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM players"), 1);
    EXPECT_EQ(QueryText("SELECT player_id FROM player_history"), kAnnUID);
    EXPECT_EQ(QueryText("SELECT latest_display_name FROM players WHERE player_id = ?", {kAnnUID}),
              "Ann");
    EXPECT_EQ(QueryInt("SELECT last_known_online FROM players WHERE player_id = ?", {kAnnUID}), 0)
        << "the leave came last";
    {
      std::lock_guard l(mu_);
      EXPECT_GE(std::count(history_.begin(), history_.end(), kAnnUID), 2) << "join and leave";
    }

    // The hostile chat line reads back through the system's JSON reader.
    const std::string payload = QueryText(
        "SELECT payload_json FROM pal_events WHERE event_type = 'player.chat' ORDER BY sequence "
        "LIMIT 1 OFFSET 1");
    auto parsed = ParseJSON(payload);
    ASSERT_TRUE(parsed.has_value()) << payload;
    EXPECT_EQ((*parsed)["message"].get<std::string>(),
              "ctl\x01\x1f \"q\" \\ bad\xEF\xBF\xBD \xE2\x80\xA8 end");
    EXPECT_EQ((*parsed)["category"].get<std::string>(), "Guild");

    // The candidates, in the order the mod emitted the events.
    std::vector<eventing::Candidate> cands = Candidates();
    ASSERT_EQ(cands.size(), static_cast<size_t>(kScenarioEvents));
    std::vector<std::string> first_types;
    for (size_t i = 0; i < cands.size(); ++i) {
      const auto& tokens = cands[i].tokens;
      EXPECT_EQ(tokens.at("$sequence"), std::to_string(i + 1));
      EXPECT_EQ(tokens.at("$server_instance_id"), instance_id_);
      EXPECT_EQ(tokens.at("$source"), "palworld.ue4ss.lua");
      if (i < 8) first_types.push_back(cands[i].key);
    }
    EXPECT_EQ(first_types, (std::vector<std::string>{
                               "mod.ready", "player.join", "player.chat", "player.chat",
                               "player.death", "player.respawn", "player.join", "player.leave"}));
    EXPECT_EQ(cands.back().key, "transport.backpressure");
    const auto& join = cands[1].tokens;
    EXPECT_EQ(join.at("$player.uid"), kAnnUID);
    EXPECT_EQ(join.at("$player.name"), "Ann");
    EXPECT_EQ(join.at("$player.runtimeId"), "12");
    EXPECT_EQ(join.at("$player.identityConfidence"), "stable");
    const auto& bob = cands[6].tokens;
    EXPECT_EQ(bob.at("$player.identityConfidence"), "provisional");
    EXPECT_EQ(bob.count("$player.uid"), 0u);

    // The alias tokens event scripts read, from the payload keys the mod writes.
    EXPECT_EQ(cands[0].tokens.at("$outbox_path"), layout_.root);
    EXPECT_EQ(join.at("$joined_via"), "baseline");
    EXPECT_EQ(bob.at("$joined_via"), "possession_hook");
    const auto& command = cands[2].tokens;
    EXPECT_EQ(command.at("$chat_content"), "!give Ann 5");
    EXPECT_EQ(command.at("$0"), "!give");
    EXPECT_EQ(command.at("$1"), "!give");
    EXPECT_EQ(command.at("$2"), "Ann");
    EXPECT_EQ(command.at("$3"), "5");
    EXPECT_EQ(command.count("$4"), 0u);
    EXPECT_EQ(cands[4].tokens.at("$death_reason"), "FallDamage");
    EXPECT_EQ(cands[5].tokens.at("$respawn_reason"), "respawn");
    EXPECT_EQ(cands[7].tokens.at("$leave_reason"), "disconnect");
    // Every file but the back-pressure one itself was waiting in "pending".
    EXPECT_EQ(cands.back().tokens.at("$threshold"), "250");
    EXPECT_EQ(cands.back().tokens.at("$pending_count"), std::to_string(kScenarioEvents - 1));
  }

  std::string instance_id_;
  db::QuentoOutboxLayout layout_;
  std::unique_ptr<Service> service_;
  std::mutex mu_;
  std::vector<std::string> published_;           // guarded by mu_
  std::vector<eventing::Candidate> candidates_;  // guarded by mu_
  std::vector<std::string> history_;             // guarded by mu_
};

TEST_F(QuentoModEndToEnd, DerivedOutbox) {
  ASSERT_NO_FATAL_FAILURE(Deploy(""));
  ASSERT_EQ(layout_.source_mode, db::kQuentoOutboxSourceDerived);
  EXPECT_EQ(layout_.root, ModDir() + "/Runtime/Outbox");
  ASSERT_NO_FATAL_FAILURE(StartConsumer());
  ASSERT_NO_FATAL_FAILURE(PlayAndConsume());
  ExpectIngested();
}

TEST_F(QuentoModEndToEnd, OverrideRenderedIntoConfig) {
  ASSERT_NO_FATAL_FAILURE(Deploy(dir_.Sub("Outbox Override")));
  ASSERT_EQ(layout_.source_mode, db::kQuentoOutboxSourceOverride);
  ASSERT_NO_FATAL_FAILURE(StartConsumer());
  ASSERT_NO_FATAL_FAILURE(PlayAndConsume());
  ExpectIngested();
  EXPECT_FALSE(fs::exists(ModDir() + "/Runtime")) << "nothing went to the mod's own folder";
}

// config.lua is read by Lua: whatever the instance id and the outbox path hold, the mod reads
// back the same texts. A character GoQuote writes as \uXXXX (which Lua does not know) included.
TEST_F(QuentoModEndToEnd, ConfigRenderingReadsBackUnderLua) {
  const std::string mod = dir_.Sub("Mods/Quento");
  ASSERT_TRUE(install::internal::CopyBundledQuento(*FileSystem::Default(), ShippedPayload(),
                                                   *vesk::testing::OpenMadeFolder(mod)));
  struct Case {
    std::string id, root;
  };
  const std::vector<Case> cases = {
      {"3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4", ""},
      {"3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4", "C:\\Pal Server\\Quento Outbox"},
      {"id \"quoted\"", "D:\\odd\t\"path\"\n\x01\x7f \xC2\x85 \xE2\x80\x8B \xF0\x9F\x98\x80 \xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    ASSERT_TRUE(install::internal::WriteManagedQuentoConfig(*vesk::testing::OpenMadeFolder(mod),
                                                            c.id, c.root));
    auto got = ParseJSON(RunScenario(mod, "settings"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["server_instance_id"].get<std::string>(), c.id);
    // The mod's JSON writer turns the one invalid byte into U+FFFD; all else is the same.
    std::string want = c.root;
    if (!want.empty() && want.back() == '\xFF') want = want.substr(0, want.size() - 1) + "\uFFFD";
    EXPECT_EQ((*got)["output_root"].get<std::string>(), want);
    // Nothing about the settings is logged: only the load line, and that the outbox folder
    // (which the server creates) is not there yet.
    int other_lines = 0;
    for (const auto& line : (*got)["logs"]) {
      const std::string text = line.get<std::string>();
      if (!text.starts_with("Quento ") && !text.starts_with("cannot write to ")) ++other_lines;
    }
    EXPECT_EQ(other_lines, 0) << got->dump() << "\n"
                              << testing::ReadAll(mod + "/Scripts/config.lua");
  }
}

}  // namespace
}  // namespace vesk::quento
