// The configuration endpoints over a real store, a real supervisor and copies of the fake game
// server: the install choice and its dry run, the settings save (both halves refused together,
// the intentional-stop mark, the keep-alive pass before the answer, the game passwords shown
// only to editors) and the startup arguments (refusals, the wake of the keep-alive loop).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "api/config_handlers.h"
#include "base/wake_queue.h"
#include "control/keep_alive_state.h"
#include "control/runtime.h"
#include "db/managed_server_settings.h"
#include "db/managed_server_setup.h"
#include "support/fake_game_process.h"
#include "support/install_root.h"

namespace vesk::testing {
// Named for the file: the API tests compile as one unit.
namespace config_api {

using namespace std::chrono_literals;

constexpr char kAdminPassword[] = "s3cret-admin";
constexpr char kSettingsRel[] = "Pal/Saved/Config/WindowsServer/PalWorldSettings.ini";

class CountingOutbox : public api::OutboxWake {
 public:
  void Wake() override { ++wakes; }
  std::atomic<int> wakes{0};
};

class ConfigApiTest : public ApiFixture {
 protected:
  void TearDown() override {
    ApiFixture::TearDown();
    supervisor_.reset();
    root_.Cleanup();
  }

  void Boot() {
    supervisor_ = std::make_shared<runtime::Supervisor>();
    TestServerOptions options;
    options.control.runtime.managed_process_cache = 20ms;
    options.control.runtime.external_probe_cache = 20ms;
    options.control.runtime.probe_timeout = 500ms;
    options.control.keep_alive.tick = std::chrono::hours(1);  // only wake-ups drive the loop here
    options.api.outbox_wake = outbox_;
    Start(true, {}, options);
    owner_token_ = AccessToken("owner");
  }
  api::ApiContext& Ctx() { return server_->context(); }

  // The record over the install root; the settings file names free ports so that no game
  // server is found while none runs.
  void SaveRecord() {
    std::string text = ReadAll(std::string(VESK_SETTINGS_FIXTURES) + "/PalWorldSettings.ini");
    text = Replace(text, "RCONPort=25575", "RCONPort=" + std::to_string(rcon_port_));
    text = Replace(text, "RESTAPIPort=8212", "RESTAPIPort=" + std::to_string(rest_port_));
    std::filesystem::create_directories(
        std::filesystem::path(root_.Sub(kSettingsRel)).parent_path());
    std::ofstream(root_.Sub(kSettingsRel), std::ios::trunc) << text;
    db::ManagedServerSetupInput in;
    in.install_mode = "attach_existing";
    in.managed_paths.install_root = root_.root();
    auto saved = db::SaveManagedServer(*store_, owner_, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    ExecSQL("DELETE FROM pending_changes");
    std::ofstream(root_.server() + ".fakeconf", std::ios::trunc)
        << "rcon-port=" << rcon_port_ << "\nrest-port=" << rest_port_
        << "\npassword=" << kAdminPassword << "\nports-file=" << root_.Sub("server.ports") << "\n";
  }
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
  }
  void ExecSQL(const std::string& sql) {
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec(sql).has_value()) << sql;
  }
  int64_t Count(const std::string& sql) {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    return conn->QueryInt(sql).value_or(-1);
  }

  http::Response Post(const std::string& path, const std::string& body) {
    return Call("POST", path, body, owner_token_);
  }
  // A settings save of the current document with `edit` applied to the body.
  JSONValue SaveBody(const std::function<void(JSONValue&)>& edit = nullptr) {
    auto doc = Parse(Call("GET", "/api/server/settings", "", owner_token_));
    JSONValue body = {
        {"palworld",
         {{"baseRevision", doc["palworld"]["revision"]}, {"values", doc["palworld"]["values"]}}},
        {"managedServer",
         {{"baseRevision", doc["managedServer"]["revision"]},
          {"values", doc["managedServer"]["values"]}}}};
    if (edit) edit(body);
    return body;
  }
  db::IntentionalStopState Mark() {
    auto row = db::LoadManagedServerSettingsRow(*store_);
    EXPECT_TRUE(row.has_value());
    return row ? row->intentional_stop : db::IntentionalStopState{};
  }

  InstallRoot root_;
  int rcon_port_ = UnusedLoopbackPort();
  int rest_port_ = UnusedLoopbackPort();
  std::string owner_token_;
  std::shared_ptr<CountingOutbox> outbox_ = std::make_shared<CountingOutbox>();
};

TEST_F(ConfigApiTest, ManagedSetupAndItsDryRun) {
  Boot();
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;  // the whole error body
  };
  const Case refusals[] = {
      {"/api/server/managed-setup", "{}", 400,
       R"({"code":"managed_server_input_invalid","message":"managed server input invalid: install mode must be install_new or attach_existing"})"},
      {"/api/server/managed-setup", R"({"installMode":"install_new"})", 400,
       R"({"code":"managed_server_input_invalid","message":"managed server input invalid: install root is required"})"},
      {"/api/server/managed-setup", "[]", 400,
       R"({"code":"invalid_json","message":"The request body could not be parsed."})"},
      {"/api/server/managed-setup",
       R"({"installMode":"attach_existing","managedPaths":{"installRoot":")" +
           root_.Sub("missing") + "\"}}",
       409,
       R"({"code":"existing_install_invalid","message":"The selected existing server root failed validation."})"},
      // The dry run checks the install mode it forces, never the one sent.
      {"/api/server/validate-existing", R"({"installMode":"nonsense"})", 400,
       R"({"code":"managed_server_input_invalid","message":"managed server input invalid: install root is required"})"},
      {"/api/server/validate-existing", "nope", 400,
       R"({"code":"invalid_json","message":"The request body could not be parsed."})"},
  };
  for (const Case& c : refusals) {
    auto resp = Post(c.path, c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.answer + "\n") << c.body;
  }
  EXPECT_EQ(outbox_->wakes, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_server"), 0);

  auto dry = Post(
      "/api/server/validate-existing",
      R"({"installMode":"install_new","managedPaths":{"installRoot":")" + root_.root() + "\"}}");
  ASSERT_EQ(dry.status, 200) << dry.body;
  // Checked as an existing folder: a list of findings (a new install would have none at all).
  EXPECT_TRUE(Parse(dry)["findings"].is_array()) << dry.body;
  EXPECT_EQ(Parse(dry)["validationStatus"], "valid_with_repairs");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_server"), 0);

  auto saved = Post("/api/server/managed-setup",
                    R"({"installMode":"install_new","managedPaths":{"installRoot":")" +
                        root_.Sub("new") + "\"}}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto snapshot = Parse(saved);
  EXPECT_FALSE(snapshot.contains("quento"));
  EXPECT_EQ(snapshot["runtime"]["status"], "stopped");
  EXPECT_FALSE(snapshot["runtime"].contains("autoRestartState"));
  EXPECT_EQ(snapshot["pendingChanges"]["items"][0]["area"], "install");
  EXPECT_EQ(outbox_->wakes, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'managed_server.saved'"), 1);
}

// A refused half leaves the settings file, the pending changes and the audit log as they were.
TEST_F(ConfigApiTest, SettingsSaveRefusals) {
  Boot();
  SaveRecord();
  const std::string file = ReadAll(root_.Sub(kSettingsRel));
  const int64_t audits = Count("SELECT COUNT(*) FROM audit_events");
  struct Case {
    const char* name;
    std::function<void(JSONValue&)> edit;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"wait too long",
       [](JSONValue& b) {
         b["palworld"]["values"]["serverName"] = "Changed";
         b["managedServer"]["values"]["gracefulShutdownWaitSeconds"] = 3601;
       },
       400,
       R"({"code":"managed_settings_invalid","message":"managed settings invalid: graceful shutdown wait must be between 0 and 3600 seconds"})"},
      {"stale game revision",
       [](JSONValue& b) {
         b["palworld"]["values"]["serverName"] = "Changed";
         b["palworld"]["baseRevision"] = std::string(64, '0');
       },
       409,
       R"({"code":"managed_settings_revision_conflict","message":"The managed settings file changed before this save completed."})"},
      {"stale manager revision",
       [](JSONValue& b) {
         b["palworld"]["values"]["serverName"] = "Changed";
         b["managedServer"]["baseRevision"] = std::string(64, '0');
       },
       409,
       R"({"code":"managed_settings_revision_conflict","message":"The managed settings file changed before this save completed."})"},
      {"empty manager revision",
       [](JSONValue& b) {
         b["palworld"]["values"]["serverName"] = "Changed";
         b["managedServer"]["baseRevision"] = "";
       },
       409,
       R"({"code":"managed_settings_revision_conflict","message":"The managed settings file changed before this save completed."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Post("/api/server/settings", SaveBody(c.edit).dump());
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.answer + "\n");
    EXPECT_EQ(ReadAll(root_.Sub(kSettingsRel)), file);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events"), audits);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_changes"), 0);
  }
  EXPECT_EQ(Post("/api/server/settings", "{").status, 400);

  // The manager's settings are read before the body: a malformed body cannot hide that.
  ExecSQL(
      "INSERT INTO managed_server_settings (id, keep_alive_enabled, graceful_shutdown_wait_seconds,"
      " intentional_stop_active, intentional_stop_at, updated_at) VALUES ('default', 0, 30, 0, "
      "'not a time', '2026-01-01T00:00:00Z') ON CONFLICT(id) DO UPDATE SET intentional_stop_at = "
      "'not a time'");
  auto resp = Post("/api/server/settings", "{");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body,
            "{\"code\":\"managed_server_settings_unavailable\",\"message\":\"Managed server "
            "settings could not be loaded.\"}\n");
}

TEST_F(ConfigApiTest, GamePasswordsOnlyForEditors) {
  Boot();
  SaveRecord();
  auto owner = Parse(Call("GET", "/api/server/settings", "", owner_token_));
  auto viewer = Parse(Call("GET", "/api/server/settings", "", AccessToken("viewer")));
  EXPECT_EQ(owner["palworld"]["values"]["adminPassword"], "s3cret-admin");
  EXPECT_EQ(viewer["palworld"]["values"]["adminPassword"], "");
  EXPECT_EQ(viewer["palworld"]["values"]["serverPassword"], "");
  EXPECT_EQ(viewer["palworld"]["revision"], owner["palworld"]["revision"]);
  EXPECT_EQ(viewer["managedServer"], owner["managedServer"]);
  // The save answers an editor, so with the passwords.
  auto saved = Post("/api/server/settings", SaveBody().dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Parse(saved)["palworld"]["values"]["adminPassword"], "s3cret-admin");
}

// Switching keep-alive on while nothing runs marks an intentional stop with the caller's name,
// so the pass before the answer stands down and nothing starts.
TEST_F(ConfigApiTest, KeepAliveSwitchedOnWhileStopped) {
  Boot();
  SaveRecord();
  auto resp =
      Post("/api/server/settings",
           SaveBody([](JSONValue& b) { b["managedServer"]["values"]["keepAlive"] = true; }).dump());
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Parse(resp)["managedServer"]["values"]["keepAlive"], true);
  EXPECT_TRUE(Mark().active);
  EXPECT_EQ(Mark().by, "owner");
  EXPECT_EQ(Ctx().control.keep_alive_state().Current().state, "blocked_intentional_stop");
  EXPECT_EQ(supervisor_->Snapshot().status, "stopped");
  // Saving again with keep-alive already on leaves the mark as it is.
  ASSERT_TRUE(db::SetIntentionalStopState(*store_, {true, "someone", std::nullopt}).has_value());
  ASSERT_EQ(Post("/api/server/settings", SaveBody().dump()).status, 200);
  EXPECT_EQ(Mark().by, "someone");
}

// Keep-alive already on, the server stopped without a mark: the save's own pass starts it
// before the answer.
TEST_F(ConfigApiTest, SettingsSaveRunsAKeepAlivePassBeforeAnswering) {
  Boot();
  SaveRecord();
  auto doc = db::GetManagedServerSettingsDocument(*store_);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(
      db::ApplyManagedServerSettings(*store_, {doc->revision, {true, 30}}, owner_).has_value());
  ASSERT_TRUE(db::SetIntentionalStopState(*store_, {true, "owner", std::nullopt}).has_value());
  (void)Ctx().control.keep_alive_wake().Wake();
  ASSERT_TRUE(WaitUntil([&] {
    return Ctx().control.keep_alive_state().Current().state == "blocked_intentional_stop";
  }));
  ASSERT_TRUE(db::SetIntentionalStopState(*store_, {}).has_value());  // behind the loop's back

  auto resp = Post("/api/server/settings", SaveBody().dump());
  ASSERT_EQ(resp.status, 200) << resp.body;
  // The loop, woken by the pass's own "starting", may run a competing attempt: one of the two
  // starts goes ahead (possibly still launching as the answer leaves), the other is refused, and
  // the pass its publication wakes puts the record in line with the server.
  EXPECT_TRUE(WaitUntil([&] { return supervisor_->IsRunning(); }));
  EXPECT_TRUE(
      WaitUntil([&] { return Ctx().control.keep_alive_state().Current().state == "running"; }));
  // The pass that started the server records it after its start returns, which can be after the
  // other pass has already seen the server running.
  const auto auto_restarts = [&] {
    return Count(
        "SELECT COUNT(*) FROM audit_events WHERE action = 'runtime.auto_restart' AND "
        "actor_username IS NULL");
  };
  EXPECT_TRUE(WaitUntil([&] { return auto_restarts() >= 1; }));
  EXPECT_EQ(auto_restarts(), 1);
  const int server = WaitPidIn(root_.Sub("server.ports"), "pid");
  root_.Track(server);
}

TEST_F(ConfigApiTest, StartupArgumentsSaveAndWake) {
  Boot();
  SaveRecord();
  auto doc = Parse(Call("GET", "/api/server/startup-args", "", owner_token_));
  const std::string revision = doc["revision"];
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"baseRevision":")" + revision + R"(","values":{"extraArguments":["-port=1"]}})", 400,
       R"({"code":"managed_startup_args_invalid","message":"managed startup args invalid: -port is derived from managed settings and cannot be supplied as an extra argument"})"},
      {R"({"baseRevision":"stale","values":{"extraArguments":["-x"]}})", 409,
       R"({"code":"managed_startup_args_revision_conflict","message":"The managed startup arguments changed before this save completed."})"},
      {R"({"values":5})", 400,
       R"({"code":"invalid_json","message":"The request body could not be parsed."})"},
  };
  for (const Case& c : cases) {
    auto resp = Post("/api/server/startup-args", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.answer + "\n") << c.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_changes"), 0);

  // Keep-alive switched on behind the loop's back, with an intentional stop: only a wake-up
  // makes the loop notice before its hour-long tick. An unchanged save still sends one.
  ASSERT_TRUE(
      WaitUntil([&] { return Ctx().control.keep_alive_state().Current().state == "disabled"; }));
  auto settings = db::GetManagedServerSettingsDocument(*store_);
  ASSERT_TRUE(settings.has_value());
  ASSERT_TRUE(db::ApplyManagedServerSettings(*store_, {settings->revision, {true, 30}}, owner_)
                  .has_value());
  ASSERT_TRUE(db::SetIntentionalStopState(*store_, {true, "owner", std::nullopt}).has_value());
  auto same = Post("/api/server/startup-args",
                   R"({"baseRevision":")" + revision + R"(","values":{"extraArguments":["  "]}})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Parse(same)["revision"], revision);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_changes"), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return Ctx().control.keep_alive_state().Current().state == "blocked_intentional_stop";
  }));
}

}  // namespace config_api
}  // namespace vesk::testing
