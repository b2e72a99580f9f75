// The install choice: validation, the dry run over an existing folder and the save that
// replaces the record, the pending changes and writes the audit entry.
#include "db/managed_server_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "db/managed_server.h"
#include "db/managed_server_internal.h"
#include "db/pending_changes.h"
#include "db/server_snapshot.h"
#include "managed_fixture.h"

namespace vesk::db {
namespace {

using testing::ManagedStoreTest;
using testing::ReadAll;
using testing::SettingsFixture;
using testing::WithRoot;

class ManagedServerSetupTest : public ManagedStoreTest {
 protected:
  void SetUp() override {
    ManagedStoreTest::SetUp();
    AddOwner();
  }
  AttachValidationResponse Validate(const ManagedServerSetupInput& input) {
    auto r = ValidateExistingInstall(*store_, input);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(AttachValidationResponse{});
  }
  internal::ManagedServerRecord Stored() {
    auto r = internal::LoadManagedServerRecord(*store_);
    EXPECT_TRUE(r.has_value() && r->has_value());
    return r && *r ? **r : internal::ManagedServerRecord{};
  }
  std::string PendingRows() {
    return QueryText(
        "SELECT group_concat(area || ':' || requires_restart || requires_start, ',') FROM "
        "(SELECT * FROM pending_changes ORDER BY rowid)");
  }
};

TEST_F(ManagedServerSetupTest, InstallModeIsTrimmedButCaseSensitive) {
  MakeCompleteFolder();
  Save(Choice(" attach_existing ", Root()));
  EXPECT_EQ(Stored().install_mode, "attach_existing");

  struct Case {
    std::string mode;
    std::string root;
    std::string want;
  };
  const Case cases[] = {
      {"Install_New", Root(),
       "managed server input invalid: install mode must be install_new or attach_existing"},
      {"", Root(),
       "managed server input invalid: install mode must be install_new or attach_existing"},
      {"install_new", "   ", "managed server input invalid: install root is required"},
  };
  for (const Case& c : cases) {
    auto saved = SaveManagedServer(*store_, owner_, Choice(c.mode, c.root));
    ASSERT_FALSE(saved.has_value()) << c.mode;
    EXPECT_TRUE(IsError(saved.error(), kManagedServerInputInvalid));
    EXPECT_EQ(saved.error().message(), c.want);
    auto validated = ValidateExistingInstall(*store_, Choice(c.mode, c.root));
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().message(), c.want);
  }
  EXPECT_EQ(CountAudit("managed_server.saved"), 1);
}

TEST_F(ManagedServerSetupTest, AttachDraftGivesTheRootWhenThePathsHaveNone) {
  MakeCompleteFolder();
  ManagedServerSetupInput in = Choice("attach_existing", "  ");
  in.attach_draft = ExistingInstallDraft{"  " + Root() + " "};
  EXPECT_EQ(Validate(in).install_root, Root());
  ServerSnapshotResponse snap = Save(in);
  EXPECT_EQ(snap.managed_paths.install_root, Root());
  EXPECT_EQ(Stored().managed_paths.install_root, Root());
}

TEST_F(ManagedServerSetupTest, MissingFolderIsInvalidAndItsSaveWritesNothing) {
  AttachValidationResponse v = Validate(Choice("attach_existing", Root()));
  JSONWriter w;
  WriteAttachValidationResponse(w, v);
  std::string json = w.Take();
  std::string want = WithRoot(
      R"j({"installRoot":"$ROOT","validationStatus":"invalid","findings":[{"severity":"error",)j"
      R"j("code":"install_root_missing","message":"The selected install root does not exist."},)j"
      R"j({"severity":"error","code":"palworld_executable_missing","message":"The selected )j"
      R"j(install root does not contain the expected Palworld server executable."},{"severity":)j"
      R"j("warn","code":"settings_file_missing","message":"The expected PalWorldSettings.ini file )j"
      R"j(is missing and would need a managed repair step."},{"severity":"warn","code":)j"
      R"j("log_path_missing","message":"The expected managed log path is missing and would need a )j"
      R"j(repair step."},{"severity":"warn","code":"save_path_missing","message":"The expected )j"
      R"j(managed save path is missing and would need a repair step."}],"proposedChanges":)j"
      R"j([{"area":"settings","summary":"Create or repair the managed PalWorldSettings.ini file )j"
      R"j(path.","before":"(missing)","after":"$ROOT/Pal/Saved/Config/WindowsServer/)j"
      R"j(PalWorldSettings.ini"},{"area":"paths","summary":"Repair the managed log path )j"
      R"j(derivation for the adopted server.","before":"(missing)","after":)j"
      R"j("$ROOT/Pal/Saved/Logs"},{"area":"paths","summary":"Repair the managed save path )j"
      R"j(derivation for the adopted server.","before":"(missing)","after":)j"
      R"j("$ROOT/Pal/Saved/SaveGames"}],"readinessAfterAdoption":)j",
      Root());
  EXPECT_EQ(json.substr(0, want.size()), want);
  EXPECT_EQ(v.readiness_after_adoption.overall, "needs_attach_validation");
  EXPECT_EQ(v.readiness_after_adoption.checks[1].summary, "Existing server validation failed");

  // Something stored before must survive the refused save untouched.
  Exec(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) "
      "VALUES ('p1', 'runtime_args', 'x', 0, 1)");
  auto saved = SaveManagedServer(*store_, owner_, Choice("attach_existing", Root()));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(IsError(saved.error(), kExistingInstallInvalid));
  EXPECT_EQ(saved.error().message(), "existing install invalid");
  EXPECT_EQ(CountRows("managed_server"), 0);
  EXPECT_EQ(PendingRows(), "runtime_args:01");
  EXPECT_EQ(CountAudit("managed_server.saved"), 0);
}

TEST_F(ManagedServerSetupTest, ExecutableWithoutSettingsAndLogsIsValidWithRepairs) {
  PutExecutable();
  MakeSaves();
  AttachValidationResponse v = Validate(Choice("attach_existing", Root()));
  EXPECT_EQ(v.validation_status, "valid_with_repairs");
  ASSERT_TRUE(v.findings.has_value() && v.proposed_changes.has_value());
  ASSERT_EQ(v.findings->size(), 2u);
  EXPECT_EQ((*v.findings)[0].code, "settings_file_missing");
  EXPECT_EQ((*v.findings)[1].code, "log_path_missing");
  ASSERT_EQ(v.proposed_changes->size(), 2u);
  EXPECT_EQ((*v.proposed_changes)[0].area, "settings");
  EXPECT_EQ((*v.proposed_changes)[1].area, "paths");

  Save(Choice("attach_existing", Root()));
  EXPECT_EQ(PendingRows(), "settings:10,paths:10");
  internal::ManagedServerRecord r = Stored();
  EXPECT_EQ(r.last_validation_status, "valid_with_repairs");
  EXPECT_TRUE(r.executable_exists);
  EXPECT_FALSE(r.settings_file_exists);
  EXPECT_FALSE(r.log_path_exists);
  EXPECT_TRUE(r.save_path_exists);
  EXPECT_FALSE(r.rest_configured);
  EXPECT_EQ(
      QueryText("SELECT detail_json FROM audit_events WHERE action = "
                "'managed_server.saved'"),
      WithRoot(R"({"installMode":"attach_existing","installRoot":"$ROOT","proposedChangeCount":)"
               R"(2,"validation":"valid_with_repairs"})",
               Root()));
}

TEST_F(ManagedServerSetupTest, CompleteFolderIsValidAndReadyAsTheSaveWillFindIt) {
  MakeCompleteFolder();
  AttachValidationResponse v = Validate(Choice("attach_existing", Root()));
  EXPECT_EQ(v.validation_status, "valid");
  JSONWriter w;
  WriteAttachValidationResponse(w, v);
  EXPECT_NE(w.str().find(R"("findings":[],"proposedChanges":[],)"), std::string::npos) << w.str();
  // The dry run reads the settings file, so the readiness it shows is the one after the save.
  EXPECT_EQ(v.readiness_after_adoption.overall, "ready");
  EXPECT_EQ(v.readiness_after_adoption.checks[3].status, "pass");

  ServerSnapshotResponse snap = Save(Choice("attach_existing", Root()));
  EXPECT_EQ(snap.readiness, v.readiness_after_adoption);
  EXPECT_EQ(CountRows("pending_changes"), 0);
}

// What the readiness after the save would report about the settings file, the dry run reports
// before it, in one answer, and writes nothing: every managed key the file lacks (none taken
// from a defaults file that has them), the HTTP API settings' reason, and what stands in the
// file's place when that is not a regular file.
TEST_F(ManagedServerSetupTest, DryRunReportsTheSettingsFileAsTheSaveWillFindIt) {
  PutExecutable();
  MakeLogs();
  MakeSaves();
  std::string lacking = SettingsFixture("PalWorldSettings.ini");
  for (const char* key : {"Difficulty", "ExpRate", "bUseAuth"}) {
    const size_t at = lacking.find(std::string(key) + "=");
    ASSERT_NE(at, std::string::npos) << key;
    lacking.erase(at, lacking.find_first_of(",)", at) + 1 - at);
  }
  PutSettings(lacking);

  struct Checked {
    std::string overall, settings_status, settings_detail, rest_status, rest_detail;
  };
  auto check = [&]() -> Checked {
    AttachValidationResponse v = Validate(Choice("attach_existing", Root()));
    EXPECT_EQ(v.validation_status, "valid");
    const auto& checks = v.readiness_after_adoption.checks;
    EXPECT_EQ(checks.size(), 6u);
    if (checks.size() != 6u) return {};
    return {v.readiness_after_adoption.overall, checks[4].status, checks[4].detail,
            checks[3].status, checks[3].detail};
  };

  // No defaults file: every missing key at once.
  Checked c = check();
  EXPECT_EQ(c.overall, "needs_repair");
  EXPECT_EQ(c.settings_status, "fail");
  EXPECT_EQ(c.settings_detail,
            "managed settings repair required: 3 managed settings are missing: Difficulty, "
            "ExpRate, bUseAuth");
  EXPECT_EQ(ReadAll(SettingsPath()), lacking);
  // The readiness after the save says the same.
  ServerSnapshotResponse snap = Save(Choice("attach_existing", Root()));
  EXPECT_EQ(snap.readiness.checks[4].detail, c.settings_detail);

  // A defaults file that has them: the file is fine once repaired, which the dry run does not
  // do; the HTTP API settings of the fixture are usable.
  PutDefaults();
  c = check();
  EXPECT_EQ(c.settings_status, "pass");
  EXPECT_EQ(c.settings_detail, "");
  EXPECT_EQ(c.rest_status, "pass");
  EXPECT_EQ(ReadAll(SettingsPath()), lacking);

  // The HTTP API switched off: its reason, before the save.
  std::string no_rest = SettingsFixture("PalWorldSettings.ini");
  const size_t rest_at = no_rest.find("RESTAPIEnabled=True");
  ASSERT_NE(rest_at, std::string::npos);
  no_rest.replace(rest_at, 19, "RESTAPIEnabled=False");
  PutSettings(no_rest);
  c = check();
  EXPECT_EQ(c.overall, "needs_repair");
  EXPECT_EQ(c.rest_status, "fail");
  EXPECT_EQ(c.rest_detail, "The managed settings file still has REST API access disabled.");

  // A FIFO in the file's place is reported, not waited on.
  std::filesystem::remove(SettingsPath());
  ASSERT_EQ(::mkfifo(SettingsPath().c_str(), 0644), 0);
  c = check();
  EXPECT_EQ(c.settings_status, "fail");
  EXPECT_EQ(c.settings_detail, "open " + SettingsPath() + ": not a regular file");
}

// A relative folder would be looked up from the server's working folder, which the operator does
// not see (the root folder under the service unit): refused with the field it concerns.
TEST_F(ManagedServerSetupTest, RelativeFoldersAreRefused) {
  MakeCompleteFolder();
  struct Case {
    std::string root, steam, outbox, want;
  };
  const Case cases[] = {
      {"servers/Palworld", "", "", "install root must be an absolute path"},
      {"./Palworld", "", "", "install root must be an absolute path"},
      {Root(), " steam ", "", "SteamCMD root must be an absolute path"},
      {Root(), "", "outbox", "quento outbox path must be an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + " " + c.root);
    for (const char* mode : {"attach_existing", "install_new"}) {
      ManagedServerSetupInput in = Choice(mode, c.root);
      in.managed_paths.steam_cmd_root = c.steam;
      in.managed_paths.quento_outbox_path = c.outbox;
      auto saved = SaveManagedServer(*store_, owner_, in);
      ASSERT_FALSE(saved.has_value());
      EXPECT_TRUE(IsError(saved.error(), kManagedServerInputInvalid));
      EXPECT_EQ(saved.error().message(), "managed server input invalid: " + c.want);
      auto validated = ValidateExistingInstall(*store_, in);
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error().message(), saved.error().message());
    }
    // The attach draft's root is held to the same rule.
    ManagedServerSetupInput drafted = Choice("attach_existing", "");
    drafted.attach_draft = ExistingInstallDraft{c.root};
    drafted.managed_paths.steam_cmd_root = c.steam;
    drafted.managed_paths.quento_outbox_path = c.outbox;
    EXPECT_FALSE(SaveManagedServer(*store_, owner_, drafted).has_value());
  }
  EXPECT_EQ(CountRows("managed_server"), 0);
  EXPECT_EQ(CountAudit("managed_server.saved"), 0);
}

// The game makes its log (and save) folder when it starts: the repair an adoption proposed for
// it is settled once the folder exists, so the readiness that pointed at a restart comes to
// "ready". The dry run already answers with the pending change its save writes.
TEST_F(ManagedServerSetupTest, AFolderRepairSettlesOnceTheFolderExists) {
  PutExecutable();
  PutSettingsFixture();
  MakeSaves();
  AttachValidationResponse v = Validate(Choice("attach_existing", Root()));
  EXPECT_EQ(v.validation_status, "valid_with_repairs");
  EXPECT_EQ(v.readiness_after_adoption.overall, "needs_restart_or_start");
  EXPECT_EQ(v.readiness_after_adoption.next_action.kind, "restart_to_apply_changes");
  EXPECT_EQ(v.readiness_after_adoption.checks[5].summary, "1 pending managed change(s)");
  ServerSnapshotResponse snap = Save(Choice("attach_existing", Root()));
  EXPECT_EQ(snap.readiness, v.readiness_after_adoption);
  EXPECT_EQ(PendingRows(), "paths:10");
  // A restart that found no folder yet (the game has not made it) clears nothing.
  ASSERT_TRUE(ClearPendingChanges(*store_, {kPendingAreaSettings, kPendingAreaRuntimeArgs}));
  auto readiness = ServerReadiness(*store_);
  ASSERT_TRUE(readiness.has_value());
  EXPECT_EQ(readiness->overall, "needs_restart_or_start");
  EXPECT_EQ(PendingRows(), "paths:10");

  // The game made the folder: settled at the next look, the adoption no longer waits.
  MakeLogs();
  readiness = ServerReadiness(*store_);
  ASSERT_TRUE(readiness.has_value());
  EXPECT_EQ(readiness->overall, "ready");
  EXPECT_EQ(readiness->checks[1].status, "pass");
  EXPECT_EQ(readiness->checks[5].status, "pass");
  EXPECT_EQ(CountRows("pending_changes"), 0);
  EXPECT_EQ(Stored().last_validation_status, "valid");
  auto again = ServerSnapshot(*store_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->readiness, *readiness);
  EXPECT_FALSE(again->pending_changes.has_pending_changes);
  EXPECT_FALSE(again->runtime.pending_restart_required);
}

// Of several repairs each settles on its own: a folder once it exists, the settings file's at
// the start or restart that clears its area; the adoption counts as valid after the last one.
// Other pending changes, and a repair of a record saved since, are left alone.
TEST_F(ManagedServerSetupTest, EachRepairSettlesOnItsOwn) {
  PutExecutable();
  PutDefaults();
  Save(Choice("attach_existing", Root()));
  EXPECT_EQ(PendingRows(), "settings:10,paths:10,paths:10");
  Exec(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) "
      "VALUES ('r', 'runtime_args', 'r', 0, 1)");

  MakeSaves();
  auto snap = ServerSnapshot(*store_);
  ASSERT_TRUE(snap.has_value());
  ASSERT_EQ(snap->pending_changes.items.size(), 3u);
  EXPECT_EQ(snap->pending_changes.items[1].summary,
            "Repair the managed log path derivation for the adopted server.");
  MakeLogs();
  ASSERT_TRUE(ServerReadiness(*store_).has_value());
  EXPECT_EQ(PendingRows(), "settings:10,runtime_args:01");
  EXPECT_EQ(Stored().last_validation_status, "valid_with_repairs");

  // The start clears the settings file's repair (the settings file was made from the defaults
  // at the first look; the operator has since set it up for the game's HTTP API) and the
  // startup arguments.
  PutSettingsFixture();
  ASSERT_TRUE(ClearPendingChanges(*store_, {kPendingAreaSettings, kPendingAreaRuntimeArgs}));
  auto readiness = ServerReadiness(*store_);
  ASSERT_TRUE(readiness.has_value());
  EXPECT_EQ(readiness->overall, "ready");
  EXPECT_EQ(Stored().last_validation_status, "valid");

  // A later adoption of the same folder with its log folder gone again proposes it anew.
  std::filesystem::remove_all(Root() + "/Pal/Saved/Logs");
  SaveAttach();
  EXPECT_EQ(PendingRows(), "paths:10");
  EXPECT_EQ(ServerReadiness(*store_)->overall, "needs_restart_or_start");
  EXPECT_EQ(PendingRows(), "paths:10");
}

TEST_F(ManagedServerSetupTest, NewInstallValidatesWithoutFindingListsAndSavesAnInstallItem) {
  AttachValidationResponse v = Validate(Choice("install_new", Root()));
  EXPECT_EQ(v.validation_status, "valid");
  EXPECT_FALSE(v.findings.has_value());
  JSONWriter w;
  WriteAttachValidationResponse(w, v);
  EXPECT_NE(w.str().find(R"("findings":null,"proposedChanges":null,)"), std::string::npos)
      << w.str();
  EXPECT_EQ(v.readiness_after_adoption.overall, "needs_install");

  PutExecutable();
  ManagedServerSetupInput in = Choice("install_new", Root());
  // A channel the installer refuses is refused here, before it is saved.
  in.install_draft = InstallDraft{"  beta "};
  auto refused_save = SaveManagedServer(*store_, owner_, in);
  auto refused_check = ValidateExistingInstall(*store_, in);
  ASSERT_FALSE(refused_save.has_value());
  ASSERT_FALSE(refused_check.has_value());
  for (const Error* refused : {&refused_save.error(), &refused_check.error()}) {
    EXPECT_EQ(refused->message(), "managed server input invalid: install channel must be stable");
  }
  EXPECT_EQ(PendingRows(), "<null>");
  in.install_draft = InstallDraft{"  stable "};
  Save(in);
  internal::ManagedServerRecord r = Stored();
  EXPECT_EQ(r.last_validation_status, "install_pending");
  EXPECT_EQ(r.install_channel, "stable");
  EXPECT_TRUE(r.executable_exists);
  EXPECT_FALSE(r.settings_file_exists);
  EXPECT_EQ(r.managed_paths.steam_cmd_root, dir_.Sub("servers/SteamCMD"));
  EXPECT_EQ(PendingRows(), "install:00");
  EXPECT_EQ(QueryText("SELECT summary FROM pending_changes"),
            "Managed install paths are saved, but the server binaries still need to be installed.");
  EXPECT_EQ(
      QueryText("SELECT detail_json FROM audit_events WHERE action = "
                "'managed_server.saved'"),
      WithRoot(R"({"installMode":"install_new","installRoot":"$ROOT","proposedChangeCount":0,)"
               R"("validation":"install_pending"})",
               Root()));
}

TEST_F(ManagedServerSetupTest, SaveReplacesEveryPendingChangeAndKeepsTheInstanceId) {
  MakeCompleteFolder();
  SaveAttach();
  auto id = EnsureManagedQuentoServerInstanceID(*store_);
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(
      RecordManagedUE4SSProvenance(*store_, "v1", "UE4SS.zip", "src", kZeroTime).has_value());
  Exec(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) "
      "VALUES ('a', 'settings', 's', 1, 0), ('b', 'runtime_args', 'r', 0, 1)");

  // Same root: the UE4SS package and the instance id stay.
  SaveAttach();
  internal::ManagedServerRecord r = Stored();
  EXPECT_EQ(r.ue4ss_managed_source_tag, "v1");
  EXPECT_EQ(r.ue4ss_last_applied_at, clock_->Now());
  EXPECT_EQ(r.quento_server_instance_id, *id);
  EXPECT_EQ(CountRows("pending_changes"), 0);

  // A new root: the package recorded for the old one no longer applies; the id stays.
  std::string other = dir_.Sub("servers/Other");
  Save(Choice("install_new", other));
  r = Stored();
  EXPECT_EQ(r.managed_paths.install_root, other);
  EXPECT_EQ(r.ue4ss_managed_source_tag, "");
  EXPECT_EQ(r.ue4ss_managed_asset_name, "");
  EXPECT_FALSE(r.ue4ss_last_applied_at.has_value());
  EXPECT_TRUE(QueryText("SELECT ue4ss_last_applied_at FROM managed_server") == "<null>");
  EXPECT_EQ(r.quento_server_instance_id, *id);
  EXPECT_EQ(CountRows("managed_server"), 1);
  EXPECT_EQ(PendingRows(), "install:00");
}

// An instance id made while a save checks the folder is carried over, not dropped: the mod's
// configuration already holds it. Both calls are held at the store's connection and released
// together, so the id is made between the save's first read and its transaction in many rounds.
TEST_F(ManagedServerSetupTest, InstanceIdMadeDuringASaveSurvivesIt) {
  MakeCompleteFolder();
  SaveAttach();
  for (int round = 0; round < 8; ++round) {
    Exec("UPDATE managed_server SET quento_server_instance_id = ''");
    Result<std::string> made = Fail(Error("not run"));
    {
      auto blocker = store_->Begin();
      ASSERT_TRUE(blocker.has_value());
      std::jthread saver([&] { SaveAttach(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::jthread installer([&] { made = EnsureManagedQuentoServerInstanceID(*store_); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      blocker->Rollback();
    }
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_EQ(Stored().quento_server_instance_id, *made) << "round " << round;
  }
}

TEST_F(ManagedServerSetupTest, DecodesTheRequestBody) {
  auto body = ParseJSON(
      R"({"InstallMode":"attach_existing","managedPaths":{"installroot":"/srv/a",)"
      R"("steamCmdRoot":"/opt/steam","executablePath":"ignored"},"installDraft":{"channel":)"
      R"("beta"},"attachDraft":{"installRoot":"/srv/b"},"extra":1})");
  ASSERT_TRUE(body.has_value());
  ManagedServerSetupInput in;
  ASSERT_TRUE(DecodeManagedServerSetupInput(*body, &in).has_value());
  EXPECT_EQ(in.install_mode, "attach_existing");
  EXPECT_EQ(in.managed_paths.install_root, "/srv/a");
  EXPECT_EQ(in.managed_paths.steam_cmd_root, "/opt/steam");
  ASSERT_TRUE(in.install_draft.has_value());
  EXPECT_EQ(in.install_draft->channel, "beta");
  ASSERT_TRUE(in.attach_draft.has_value());
  EXPECT_EQ(in.attach_draft->install_root, "/srv/b");

  auto nulls = ParseJSON(R"({"installDraft":null,"attachDraft":null})");
  ASSERT_TRUE(DecodeManagedServerSetupInput(*nulls, &in).has_value());
  EXPECT_FALSE(in.install_draft.has_value());
  EXPECT_FALSE(in.attach_draft.has_value());

  auto wrong = ParseJSON(R"({"installMode":5})");
  EXPECT_FALSE(DecodeManagedServerSetupInput(*wrong, &in).has_value());
}

}  // namespace
}  // namespace vesk::db
