// The install endpoints over a real store, a real installer (the fake SteamCMD, an https download
// server trusted through the test authority, a quento payload in the working folder) and, for the
// running-server refusals, a copy of the fake game server outside the system's control.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "api/install_handlers.h"
#include "control/install_jobs.h"
#include "control/runtime.h"
#include "control/runtime_tracking.h"
#include "db/managed_server.h"
#include "db/managed_server_internal.h"
#include "db/managed_server_setup.h"
#include "db/pending_changes.h"
#include "fakes/install_fakes.h"
#include "support/fake_game_process.h"
#include "support/install_root.h"

namespace vesk::testing {
// Named for the file: the API tests compile as one unit.
namespace install_api {

using namespace std::chrono_literals;

// Drives the install, update, SteamCMD and UE4SS routes and checks what each request leaves behind
// in four places: the HTTP answer, the broker messages, the audit events and the stored server
// record with its pending changes. The fixture tests call Boot first, which starts the server and
// subscribes to the broker, then save a record straight through the database layer instead of the
// API. A request is followed to its end by polling the install status and matching it against the
// messages collected under a mutex. One plain test needs no server and pins the mapping from
// errors to HTTP answers.
constexpr char kBootstrapPath[] = "/client/installer/steamcmd.zip";
constexpr char kUE4SSPath[] = "/UE4SS-Palworld.zip";
constexpr char kAdminPassword[] = "s3cret-admin";

class InstallApiTest : public ApiFixture {
 protected:
  // The certificate served here has to be accepted by the installer, which is why Boot hands the
  // installer the same test PKI's authority as ca_pem.
  InstallApiTest()
      : downloads_(DownloadServerOptions{true, GetTestPKI().server_cert_pem,
                                         GetTestPKI().server_key_pem}) {}

  // The working folder belongs to the whole process, so this affects everything running in it
  // until TearDown puts the old one back. The payload is written before the change of folder
  // because std::filesystem::current_path throws for a folder that does not exist.
  void SetUp() override {
    ApiFixture::SetUp();
    // The job configuration looks for the quento payload beside the program (the build puts
    // the shipped one there), then in the working folder and the folders above it.
    WriteQuentoPayload(dir_.Sub("app"));
    old_cwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.Sub("app"));
    std::filesystem::create_directories(dir_.Sub("tmp"));
    // The two paths are the ones Boot turns into the installer's download addresses; a path
    // changed in one place only would make the download fail.
    downloads_.Serve(kBootstrapPath, ZipBytes(dir_.Sub("zips"), SteamCMDBootstrapEntries()));
    downloads_.Serve(kUE4SSPath, ZipBytes(dir_.Sub("zips"), UE4SSArchiveEntries()));
  }
  // Unregistering comes first because the broker callback captures this fixture and appends to its
  // members. The working folder is restored only if SetUp got as far as saving it; an empty
  // old_cwd_ means it was never changed.
  void TearDown() override {
    if (unregister_) unregister_();
    ApiFixture::TearDown();
    supervisor_.reset();
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_);
    root_.Cleanup();
  }

  // The installer and the optional supervisor are set before Start because they are not among its
  // arguments. Subscribing comes last, so messages_ holds nothing that was published before the
  // subscription.
  void Boot(bool with_supervisor = false) {
    install::ManagerOptions o;
    o.steam_cmd_bootstrap_url = downloads_.URL(kBootstrapPath);
    o.ue4ss_archive_url = downloads_.URL(kUE4SSPath);
    o.ca_pem = GetTestPKI().ca_pem;
    o.temp_dir = dir_.Sub("tmp");
    o.connect_timeout = 5000ms;
    o.low_speed_time = 2s;
    o.output_grace = 300ms;
    installer_ = std::make_shared<install::Manager>(o);
    if (with_supervisor) supervisor_ = std::make_shared<runtime::Supervisor>();
    TestServerOptions options;
    // Short intervals keep the tests quick and are tied to a wait further down: the 300ms pause
    // after the outside game server ends is longer than both this 200ms and the 100ms probe cache.
    options.control.runtime.reconcile_interval = 200ms;
    options.control.runtime.external_probe_cache = 100ms;
    options.control.runtime.probe_timeout = 1000ms;
    options.control.runtime.rcon_check_timeout = 1000ms;
    Start(true, {}, options);
    owner_token_ = AccessToken("owner");
    unregister_ = broker_->Register(
        "pc", "sid",
        [this](const broker::Message& m) -> Status {
          // Every publisher names its message's own type.
          EXPECT_EQ(m.type(), broker::MessageType(m.json())) << m.json();
          // The callback may run on a different thread from the test reading the messages, so the
          // append takes the same lock as Messages and ClearMessages.
          std::lock_guard lock(mu_);
          // Parse takes an HTTP response, so the message text is wrapped in one; the 200 carries
          // no meaning.
          messages_.push_back(Parse(http::Response{200, {}, m.json()}));
          return {};
        },
        [] { return Status{}; });
  }

  // A new server to install into `install_root` (SteamCMD beside it); leaves the pending
  // "install" change that the save writes.
  void SaveNewInstall(const std::string& install_root, const std::string& outbox_override = "") {
    // No SteamCMD folder is given, so the one beside the install root has to be derived by the
    // save. For an install root of "Game Root" in the test folder, the audit events later show
    // "SteamCMD" in that same folder.
    db::ManagedServerSetupInput in;
    in.install_mode = "install_new";
    in.managed_paths.install_root = install_root;
    in.managed_paths.quento_outbox_path = outbox_override;
    auto saved = db::SaveManagedServer(*store_, owner_, in);
    // A failed ASSERT returns from this helper only. The calling test carries on with the failure
    // recorded, and its next check of the pending changes or the job configuration then stops it.
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }
  // The fake game copies in root_ adopted as they are, the settings naming the fake's ports.
  void SaveExisting() {
    std::string text = ReadAll(std::string(VESK_SETTINGS_FIXTURES) + "/PalWorldSettings.ini");
    // Replaces the first occurrence only and fails if the text is absent, so a change to the
    // settings fixture shows up here and not as a probe that quietly looks at the wrong port.
    auto replace = [&text](const std::string& from, const std::string& to) {
      size_t pos = text.find(from);
      ASSERT_NE(pos, std::string::npos) << from;
      text.replace(pos, from.size(), to);
    };
    replace("RCONPort=25575", "RCONPort=" + std::to_string(rcon_port_));
    replace("RESTAPIPort=8212", "RESTAPIPort=" + std::to_string(rest_port_));
    const std::string settings = root_.Sub("Pal/Saved/Config/WindowsServer/PalWorldSettings.ini");
    std::filesystem::create_directories(std::filesystem::path(settings).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before the save below runs.
    std::ofstream(settings, std::ios::trunc) << text;
    std::filesystem::create_directories(root_.Sub("Pal/Saved/Logs"));
    std::filesystem::create_directories(root_.Sub("Pal/Saved/SaveGames"));
    db::ManagedServerSetupInput in;
    in.install_mode = "attach_existing";
    in.managed_paths.install_root = root_.root();
    // Set explicitly because an adopted server without a saved SteamCMD folder cannot start a
    // SteamCMD or update job; both requests would answer 500.
    in.managed_paths.steam_cmd_root = dir_.Sub("SteamCMD");
    auto saved = db::SaveManagedServer(*store_, owner_, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }

  http::Response Post(const std::string& path) { return Call("POST", path, "", owner_token_); }
  JSONValue InstallStatus() {
    auto resp = Call("GET", "/api/server/install-status", "", owner_token_);
    // EXPECT and not ASSERT, since ASSERT can only be used in functions returning void.
    EXPECT_EQ(resp.status, 200) << resp.body;
    return Parse(resp);
  }
  // Waits until the job has ended and its final "job.updated" went out; the last job.
  JSONValue WaitForJob(const std::string& job_id) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      JSONValue s = InstallStatus();
      // An ended job in the status is not enough, because its message may still be on the way. The
      // loop also wants a "job.updated" whose job equals the whole lastJob, so an earlier queued
      // or running update with the same id does not count. Clearing the messages after a job has
      // started could therefore make this wait time out.
      if (!s.contains("currentJob") && s.contains("lastJob") && s["lastJob"]["jobId"] == job_id) {
        for (const JSONValue& m : Messages()) {
          if (m["type"] == "job.updated" && m["job"] == s["lastJob"]) return s["lastJob"];
        }
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "job " << job_id << " did not end: " << s.dump();
        // After a timeout the caller gets the whole status object, not a job, so its check for
        // "succeeded" fails as well.
        return s;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<JSONValue> Messages() {
    // Returns a copy made under the lock, so a caller can walk the list while the callback goes on
    // appending.
    std::lock_guard lock(mu_);
    return messages_;
  }
  void ClearMessages() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }
  std::vector<std::string> PendingAreas() {
    auto summary = db::GetPendingChangeSummary(*store_);
    EXPECT_TRUE(summary.has_value());
    std::vector<std::string> areas;
    if (summary) {
      // Areas are neither sorted nor made unique, so a comparison with {"install"} also fails on a
      // duplicate or an additional change.
      for (const auto& item : summary->items) areas.push_back(item.area);
    }
    return areas;
  }
  // Key order aside: the details as stored.
  std::vector<nlohmann::json> AuditDetails(const std::string& action) {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto texts = conn->QueryTexts(
        "SELECT detail_json FROM audit_events WHERE action = ? ORDER BY created_at", {action});
    EXPECT_TRUE(texts.has_value());
    std::vector<nlohmann::json> out;
    // A failed query has been reported just above; the empty fallback only keeps the loop from
    // reading a value that is not there.
    for (const auto& t : texts.value_or(std::vector<std::string>{})) {
      out.push_back(nlohmann::json::parse(t));
    }
    return out;
  }
  db::internal::ManagedServerRecord Record() {
    auto r = db::internal::LoadManagedServerRecord(*store_);
    EXPECT_TRUE(r.has_value() && r->has_value());
    // Two things can be absent: the load can fail, or it can succeed and find no record. Either
    // way the failure is recorded and an empty record returned, so callers can read its fields
    // without a further check.
    return r && *r ? **r : db::internal::ManagedServerRecord{};
  }

  DownloadServer downloads_;
  InstallRoot root_;
  // Both ports are picked once per fixture, because the same numbers must end up in the settings
  // file and in the fake game server's arguments.
  int rcon_port_ = UnusedLoopbackPort();
  int rest_port_ = UnusedLoopbackPort();
  std::string old_cwd_;
  std::string owner_token_;
  broker::UnregisterFunc unregister_;
  std::mutex mu_;
  std::vector<JSONValue> messages_;  // guarded by mu_
};

TEST(InstallErrorWritersTest, CodesAndMessages) {
  struct Case {
    Error err;
    std::string_view kind;
    int status;
    std::string body;
  };
  // A recognised install error decides the code whatever the kind, and also when wrapped: "ue4ss"
  // with a job in progress gives install_operation_in_progress. Otherwise the kind is put into the
  // code, so "update" gives install_update_failed with status 500, and an unknown kind such as
  // "other" gets the general "managed action" wording.
  const Case cases[] = {
      {Error(install::kInstallInProgress), "ue4ss", 409,
       R"({"code":"install_operation_in_progress","message":"Another install, SteamCMD, UE4SS, or update job is already running."})"},
      {Error(install::kInstallActionInvalid), "install", 409,
       R"({"code":"install_mode_invalid","message":"This action is not allowed for the current managed install mode."})"},
      {Wrap(Error(install::kInstallChannelUnsupported), "start"), "update", 409,
       R"({"code":"install_channel_unsupported","message":"Only the stable managed install channel is supported right now."})"},
      // The installer's own "not configured" (a blank path or mode) is not the record missing.
      {Error(install::kInstallNotConfigured), "install", 500,
       R"({"code":"install_install_failed","message":"The managed install request could not be started."})"},
      {Failf("x").error(), "update", 500,
       R"({"code":"install_update_failed","message":"The managed update request could not be started."})"},
      {Failf("x").error(), "steamcmd", 500,
       R"({"code":"install_steamcmd_failed","message":"The managed SteamCMD request could not be started."})"},
      {Failf("x").error(), "ue4ss", 500,
       R"({"code":"install_ue4ss_failed","message":"The managed UE4SS request could not be started."})"},
      {Failf("x").error(), "other", 500,
       R"({"code":"install_other_failed","message":"The managed action request could not be started."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    auto resp = api::WriteInstallActionError(c.err, c.kind);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body + "\n");
  }
  // The same error that gives 500 from the action writer gives 409 here, since at this step it
  // means that no configuration has been saved. Wrapping must not hide it.
  auto missing = api::WriteInstallConfigError(Wrap(Error(install::kInstallNotConfigured), "x"));
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(
      missing.body,
      R"({"code":"install_not_configured","message":"Save the managed install configuration before running install or update."})"
      "\n");
  auto other = api::WriteInstallConfigError(Failf("disk on fire").error());
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(
      other.body,
      R"({"code":"install_configuration_failed","message":"The managed install configuration could not be loaded."})"
      "\n");
}

TEST_F(InstallApiTest, NothingToReportAndNothingToStartWithoutARecord) {
  Boot();
  auto status = Call("GET", "/api/server/install-status", "", owner_token_);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{}\n");
  for (const char* path :
       {"/api/server/install", "/api/server/update", "/api/server/steamcmd", "/api/server/ue4ss"}) {
    SCOPED_TRACE(path);
    auto resp = Post(path);
    EXPECT_EQ(resp.status, 409);
    EXPECT_EQ(Parse(resp)["code"], "install_not_configured");
  }
  // The refusal has to come before anything is published or audited, so even a single message of
  // another type fails this.
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(AuditDetails("install.started").empty());
  EXPECT_EQ(InstallStatus(), JSONValue::object());
}

TEST_F(InstallApiTest, InstallRunsItsFollowUpsOncePerFinishedJob) {
  Boot();
  const std::string install_root = dir_.Sub("Game Root");
  const std::string steam_root = dir_.Sub("SteamCMD");
  SaveNewInstall(install_root);
  ASSERT_EQ(PendingAreas(), std::vector<std::string>{"install"});
  // The bootstrapped SteamCMD waits for a file, so the job can be seen running.
  const std::string go = dir_.Sub("go");
  // Written before the request, so the settings are already beside the executable's place when the
  // fake SteamCMD first starts. Without the wait the job could end before the busy checks below.
  dir_.Write("SteamCMD/steamcmd.exe.fakeconf", "FAKE_WAIT_FOR_FILE='" + go + "'\n");

  auto started = Post("/api/server/install");
  ASSERT_EQ(started.status, 202) << started.body;
  JSONValue body = Parse(started);
  ASSERT_TRUE(body.contains("currentJob")) << started.body;
  EXPECT_EQ(body["currentJob"]["state"], "queued");
  EXPECT_EQ(body["currentJob"]["kind"], "install");
  const std::string job_id = body["currentJob"]["jobId"];
  // The queued job went out before the answer.
  {
    auto seen = Messages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front()["type"], "job.updated");
    EXPECT_EQ(seen.front()["job"]["jobId"], job_id);
    EXPECT_EQ(seen.front()["job"]["state"], "queued");
  }
  EXPECT_EQ(
      AuditDetails("install.started"),
      std::vector<nlohmann::json>{nlohmann::json(
          {{"installRoot", install_root}, {"steamCmdRoot", steam_root}, {"channel", "stable"}})});

  // One job at a time, whatever the kinds.
  for (const char* path :
       {"/api/server/install", "/api/server/update", "/api/server/steamcmd", "/api/server/ue4ss"}) {
    SCOPED_TRACE(path);
    auto busy = Post(path);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(Parse(busy)["code"], "install_operation_in_progress");
  }
  // The refused install request must not have left a second event, and the pending change stays
  // until the job has succeeded, not merely started.
  EXPECT_EQ(AuditDetails("install.started").size(), 1u);
  EXPECT_EQ(PendingAreas(), std::vector<std::string>{"install"});

  dir_.Write("go", "");
  // The store is read right after this returns, so the follow-ups must be finished before the
  // final message goes out. Publishing it earlier would make the checks below unreliable.
  JSONValue done = WaitForJob(job_id);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["managedUe4ssApplied"], true);
  EXPECT_EQ(done["managedUe4ssSource"], downloads_.URL(kUE4SSPath));
  // The quento payload was deployed with the record's instance id.
  const db::internal::ManagedServerRecord record = Record();
  EXPECT_FALSE(record.quento_server_instance_id.empty());
  EXPECT_NE(ReadAll(install_root + "/Pal/Binaries/Win64/ue4ss/Mods/Quento/Scripts/config.lua")
                .find(record.quento_server_instance_id),
            std::string::npos);
  // The follow-ups: the pending install is gone, the package is recorded.
  EXPECT_TRUE(PendingAreas().empty());
  EXPECT_EQ(record.ue4ss_managed_source_tag, done["managedUe4ssTag"]);
  EXPECT_EQ(record.ue4ss_managed_asset_name, done["managedUe4ssAsset"]);
  EXPECT_EQ(record.ue4ss_managed_asset_id, downloads_.URL(kUE4SSPath));
  ASSERT_TRUE(record.ue4ss_last_applied_at.has_value());
  const Time applied_at = *record.ue4ss_last_applied_at;
  // The final "job.updated" carries the finished job, followed by the operator state.
  std::vector<std::string> types;
  for (const JSONValue& m : Messages()) types.push_back(m["type"]);
  for (const char* type : {"server.readiness_changed", "server.capabilities_changed",
                           "server.pending_changes_changed"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  }

  // A later job leaves a change made since and the time the package was applied alone.
  SaveNewInstall(install_root);
  ASSERT_EQ(PendingAreas(), std::vector<std::string>{"install"});
  std::filesystem::remove(dir_.Sub("SteamCMD/steamcmd.exe.fakeconf"));
  // Lets the clock move on, so that a time of application wrongly written again would differ from
  // applied_at.
  std::this_thread::sleep_for(20ms);
  // Drops the first job's messages, so the loop further down sees only what was published from
  // here on.
  ClearMessages();
  auto steamcmd = Post("/api/server/steamcmd");
  ASSERT_EQ(steamcmd.status, 202) << steamcmd.body;
  JSONValue second = WaitForJob(Parse(steamcmd)["currentJob"]["jobId"]);
  EXPECT_EQ(second["state"], "succeeded") << second.dump();
  EXPECT_EQ(PendingAreas(), std::vector<std::string>{"install"});
  EXPECT_EQ(Record().ue4ss_last_applied_at, applied_at);
  EXPECT_EQ(AuditDetails("install.steamcmd_started"),
            std::vector<nlohmann::json>{
                nlohmann::json({{"steamCmdRoot", steam_root}, {"channel", "stable"}})});
  // Every job.updated of the second job reports it, never the first.
  for (const JSONValue& m : Messages()) {
    if (m["type"] == "job.updated") {
      EXPECT_EQ(m["job"]["jobId"], second["jobId"]);
    }
  }

  // UE4SS again, forced over the installed one: a new time of application.
  auto ue4ss = Post("/api/server/ue4ss");
  ASSERT_EQ(ue4ss.status, 202) << ue4ss.body;
  JSONValue third = WaitForJob(Parse(ue4ss)["currentJob"]["jobId"]);
  EXPECT_EQ(third["state"], "succeeded") << third.dump();
  // An absent time compares less than a present one, so this also fails if the record has lost its
  // time.
  EXPECT_GT(Record().ue4ss_last_applied_at, applied_at);
  EXPECT_EQ(PendingAreas(), std::vector<std::string>{"install"});
  EXPECT_EQ(AuditDetails("install.ue4ss_started"),
            std::vector<nlohmann::json>{
                nlohmann::json({{"installRoot", install_root}, {"channel", "stable"}})});
}

// The outbox the consumer watches is where the mod is told to write: an override's root (as
// the consumer resolves it) goes into the job's configuration, and so into config.lua.
TEST_F(InstallApiTest, TheOutboxOverrideReachesTheJobConfiguration) {
  Boot();
  const std::string install_root = dir_.Sub("Game Root");
  SaveNewInstall(install_root);
  auto derived = control::InstallJobConfig(server_->control().services());
  ASSERT_TRUE(derived.has_value()) << derived.error().message();
  EXPECT_EQ(derived->quento_output_root, "") << "the mod's own Runtime/Outbox";
  EXPECT_FALSE(derived->quento_server_instance_id.empty());

  // The surrounding spaces must be trimmed while the one inside the folder name stays. The second
  // call has to pick up the newly saved record without a restart, and saving again must keep the
  // instance id.
  SaveNewInstall(install_root, "  " + dir_.Sub("Outbox Override") + "  ");
  auto overridden = control::InstallJobConfig(server_->control().services());
  ASSERT_TRUE(overridden.has_value()) << overridden.error().message();
  EXPECT_EQ(overridden->quento_output_root, dir_.Sub("Outbox Override"));
  EXPECT_EQ(overridden->quento_server_instance_id, derived->quento_server_instance_id);
}

TEST_F(InstallApiTest, AnAdoptedServerIsUpdatedNeverInstalledAndNotWhileItRuns) {
  Boot(/*with_supervisor=*/true);
  SaveExisting();

  // A game server outside the system's control serves the record's ports.
  {
    // The outside server gets a folder of its own, different from the managed root, so it has to
    // be recognised by the ports it serves and not by where it is installed.
    TempDir outside_root;
    auto outside =
        FakeGameProcess::Start({.args = {"--fake-rcon-port=" + std::to_string(rcon_port_),
                                         "--fake-rest-port=" + std::to_string(rest_port_),
                                         std::string("--fake-password=") + kAdminPassword,
                                         "--fake-install-root=" + outside_root.path()}});
    ASSERT_TRUE(outside.has_value()) << outside.error().message();
    // Drops a probe result that may have been cached before the fake server was up and would still
    // say that nothing runs.
    server_->control().external_probe().Invalidate();
    const struct {
      const char* path;
      const char* code;
    } refused[] = {
        {"/api/server/install", "server_running_install_forbidden"},
        {"/api/server/update", "server_running_update_forbidden"},
        {"/api/server/ue4ss", "server_running_ue4ss_forbidden"},
    };
    // While the game runs, an install is refused for that reason, although this adopted server's
    // mode forbids it too. The mode's own code, install_mode_invalid, appears only in the later
    // request, once the game has ended.
    for (const auto& r : refused) {
      SCOPED_TRACE(r.path);
      auto resp = Post(r.path);
      EXPECT_EQ(resp.status, 409);
      EXPECT_EQ(Parse(resp), JSONValue({{"code", r.code},
                                        {"message",
                                         "Stop the managed server before running install or "
                                         "update."}}));
    }
    // Refused before anything was queued: no job to report.
    const std::vector<JSONValue> seen = Messages();
    // Only job messages are ruled out, since other types may be published while the outside server
    // is noticed.
    EXPECT_TRUE(std::none_of(seen.begin(), seen.end(),
                             [](const JSONValue& m) { return m["type"] == "job.updated"; }));
    EXPECT_EQ(InstallStatus(), JSONValue::object());
    // SteamCMD is never refused for a running game.
    auto steamcmd = Post("/api/server/steamcmd");
    ASSERT_EQ(steamcmd.status, 202) << steamcmd.body;
    // The job must end before the update below is requested, or that request would be refused as
    // another operation in progress.
    EXPECT_EQ(WaitForJob(Parse(steamcmd)["currentJob"]["jobId"])["state"], "succeeded");
  }
  server_->control().external_probe().Invalidate();
  std::this_thread::sleep_for(300ms);

  auto install = Post("/api/server/install");
  EXPECT_EQ(install.status, 409);
  EXPECT_EQ(Parse(install)["code"], "install_mode_invalid");
  EXPECT_TRUE(AuditDetails("install.started").empty());
  auto update = Post("/api/server/update");
  ASSERT_EQ(update.status, 202) << update.body;
  EXPECT_EQ(Parse(update)["currentJob"]["kind"], "update");
  EXPECT_EQ(AuditDetails("install.update_started"),
            std::vector<nlohmann::json>{nlohmann::json({{"installRoot", root_.root()},
                                                        {"steamCmdRoot", dir_.Sub("SteamCMD")},
                                                        {"channel", "stable"}})});
  JSONValue done = WaitForJob(Parse(update)["currentJob"]["jobId"]);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  // The key is left out altogether, not set to false, when an update of an adopted server applies
  // no UE4SS package.
  EXPECT_FALSE(done.contains("managedUe4ssApplied"));
}

}  // namespace install_api
}  // namespace vesk::testing
