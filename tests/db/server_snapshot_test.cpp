// Readiness, capabilities, the UE4SS status and the server snapshot, as the JSON the client
// reads, for each state the managed server goes through.
#include "db/server_snapshot.h"

#include <gtest/gtest.h>

#include "db/managed_server.h"
#include "db/managed_settings.h"
#include "games/palworld/startup_args.h"
#include "managed_fixture.h"

namespace vesk::db {
namespace {

using testing::ManagedStoreTest;
using testing::SettingsFixture;
using testing::WithRoot;

// Takes a managed server from no owner through install, first start, saved settings and adoption,
// and compares the JSON built from the store with exact text at each stage. The check entries that
// recur are kept as constants, and Checks joins them in the order the readiness report lists them.
// The Readiness, Capabilities, Snapshot and UE4SS helpers ask the store anew on each call, so a
// test can change a file or a row and simply ask again. Key order, spacing and omitted fields all
// count, because the comparison is of whole strings.
constexpr const char* kOwnerPass =
    R"({"key":"owner_bootstrap","status":"pass","summary":"Owner login available"})";
constexpr const char* kInstallPass =
    R"({"key":"managed_install","status":"pass","summary":"Managed server selection saved"})";
constexpr const char* kExecutablePass =
    R"({"key":"executable_path","status":"pass","summary":"Managed executable path verified"})";
constexpr const char* kRestPass =
    R"({"key":"rest_configuration","status":"pass","summary":"REST configuration verified"})";
constexpr const char* kSettingsPass =
    R"({"key":"settings_file","status":"pass","summary":"Managed settings file verified"})";
constexpr const char* kPendingPass =
    R"({"key":"pending_changes","status":"pass","summary":"No pending managed changes"})";
// The j delimiter is needed because the text itself contains a closing parenthesis followed by a
// quote, in "change(s)", which would end a plain raw string early.
constexpr const char* kPendingOne =
    R"j({"key":"pending_changes","status":"warn","summary":"1 pending managed change(s)"})j";

// Builds a JSON array from entries that are already encoded. The order of the arguments is the
// order expected in the report, and an empty list gives "[]".
std::string Checks(std::initializer_list<std::string> checks) {
  std::string out = "[";
  for (const std::string& c : checks) {
    // The text is longer than the opening bracket once an entry has been added, so a comma goes
    // before the second entry and later ones but not before the first.
    if (out.size() > 1) out += ",";
    out += c;
  }
  return out + "]";
}

// The reading helpers record a failure and still return something, so a test goes on to its own
// comparisons after a failed call.
class ServerSnapshotTest : public ManagedStoreTest {
 protected:
  std::string Readiness() {
    auto r = ServerReadiness(*store_);
    // gtest evaluates the streamed message only when the check fails, so error() is not called on
    // a good result.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // The fallback text matches no expected JSON, so a comparison made with it fails too.
    return r ? EncodeReadinessSnapshot(*r) : "<error>";
  }
  std::string Capabilities() {
    auto c = ServerCapabilities(*store_);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? EncodeCapabilitySnapshot(*c) : "<error>";
  }
  ServerSnapshotResponse Snapshot() {
    auto s = ServerSnapshot(*store_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    // On failure the test gets a default response, whose fields can be read without further
    // checks.
    return s.value_or(ServerSnapshotResponse{});
  }
  std::string UE4SS() {
    JSONWriter w;
    // Encodes only the UE4SS part, which spares those tests from spelling out the rest of the
    // snapshot.
    WriteManagedUE4SSStatus(w, Snapshot().ue4ss);
    return w.Take();
  }
  // A settings save through the store, as the API makes it.
  void SaveSettings(bool running, const std::string& server_name) {
    // The save has to carry the revision it was based on, so the document is read again for each
    // save; a second save then starts from the state the first one left.
    auto doc = GetManagedSettingsDocument(*store_);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    // Only the server name changes; the other values go back as they were read.
    doc->values.ServerName = server_name;
    auto saved = ApplyManagedSettings(*store_, owner_, {doc->revision, doc->values}, running);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }
};

// The folder is complete, yet the report holds the owner check and nothing else: without an owner,
// readiness stops before it looks at the server.
TEST_F(ServerSnapshotTest, WithoutAnOwnerOnlyTheOwnerCheckCounts) {
  MakeCompleteFolder();
  EXPECT_EQ(Readiness(),
            R"({"overall":"needs_owner_bootstrap","checks":[{"key":"owner_bootstrap","status":)"
            R"("fail","summary":"Owner bootstrap required"}],"nextAction":{"kind":)"
            R"("finish_owner_setup","title":"Finish owner bootstrap","description":"Enter the )"
            R"(startup bootstrap token and create the first owner account before normal )"
            R"(management can continue.","primaryActionLabel":"Finish setup"}})");
}

TEST_F(ServerSnapshotTest, WithoutARecordEverythingIsUnconfigured) {
  AddOwner();
  // Kept in a variable because the full snapshot further down contains the same text. The pending
  // changes check passes even here, since there is nothing waiting; the four checks on the server
  // itself fail.
  const std::string readiness =
      R"({"overall":"needs_install_choice","checks":)" +
      Checks({kOwnerPass,
              R"({"key":"managed_install","status":"fail","summary":"No managed install choice )"
              R"(saved"})",
              R"({"key":"executable_path","status":"fail","summary":"No managed executable )"
              R"(path has been derived yet"})",
              R"({"key":"rest_configuration","status":"fail","summary":"REST configuration is )"
              R"(not available until a managed server is selected"})",
              R"({"key":"settings_file","status":"fail","summary":"No managed settings file )"
              R"(path has been derived yet"})",
              kPendingPass}) +
      R"(,"nextAction":{"kind":"install_new","title":"Choose install or existing-server )"
      R"(adoption","description":"Select the managed install root and decide whether VESK will )"
      R"(install a new server or adopt an existing server.","primaryActionLabel":"Save install )"
      R"(choice"}})";
  // With no record, each of the seven capabilities is unavailable, with its own summary and no
  // detail.
  const std::string capabilities =
      R"({"processControl":{"status":"unavailable","summary":"No managed server has been )"
      R"(configured yet"},"restApi":{"status":"unavailable","summary":"REST capability is )"
      R"(unavailable until a managed server is configured"},"settingsFile":{"status":)"
      R"("unavailable","summary":"The managed settings file is not configured yet"},)"
      R"("managedLogs":{"status":"unavailable","summary":"Managed log paths are not configured )"
      R"(yet"},"saveFiles":{"status":"unavailable","summary":"Managed save paths are not )"
      R"(configured yet"},"backupAccess":{"status":"unavailable","summary":"Managed backup )"
      R"(paths are not configured yet"},"rcon":{"status":"unavailable","summary":"RCON is )"
      R"(unavailable until a managed server is configured"}})";
  EXPECT_EQ(Readiness(), readiness);
  EXPECT_EQ(Capabilities(), capabilities);

  // The revision is computed from default values rather than written out, so the expected text
  // follows the function that derives it.
  std::string startup_revision = palworld::ManagedStartupArgsRevision({});
  // An unconfigured server still gets a complete answer: placeholder identity, install mode
  // "install_new" and empty text for the install root and the startup executable. The other
  // managed paths and the public port are left out entirely rather than sent as null or empty.
  EXPECT_EQ(EncodeServerSnapshotResponse(Snapshot()),
            R"({"server":{"managedServerId":"unconfigured","displayName":"Managed Palworld )"
            R"(Server","installMode":"install_new","platformTarget":"windows"},"managedPaths":)"
            R"({"installRoot":""},"managedPathStatus":{"installRootExists":false,)"
            R"("steamCmdRootExists":false,"steamCmdExecutableExists":false},"ue4ss":)"
            R"({"supportStatus":"supported","installState":"not_ready","summary":"Save the )"
            R"(managed install settings before managing UE4SS.","lastKnownActionRecommendation":)"
            R"("none","managedByVesk":false},"startupArgs":{"revision":")" +
                startup_revision +
                R"(","executablePath":"","values":{"publicLobby":false,"extraArguments":[]},)"
                R"("launchPreview":[]},"readiness":)" +
                readiness + R"(,"capabilities":)" + capabilities +
                R"(,"runtime":{"status":"stopped","pendingRestartRequired":false,)"
                R"("pendingStartOnlyChanges":false,"keepAliveEnabled":false,)"
                R"("intentionalStopActive":false,"autoRestartAttemptCount":0},"dashboard":)"
                R"({"playersOnline":0},"pendingChanges":{"hasPendingChanges":false,)"
                R"("requiresRestart":false,"requiresStart":false,"items":[]}})");
}

TEST_F(ServerSnapshotTest, NewInstallWaitsForTheInstallThenTheFirstStart) {
  AddOwner();
  SaveInstallNew();
  // The saved choice passes its own check and leaves one pending item. While the executable is
  // missing, the REST and settings checks count as failures, not warnings, and the overall state
  // asks for the install.
  EXPECT_EQ(Readiness(),
            R"({"overall":"needs_install","checks":)" +
                Checks({kOwnerPass, kInstallPass,
                        R"({"key":"executable_path","status":"fail","summary":"Managed )"
                        R"(executable path still needs repair"})",
                        R"({"key":"rest_configuration","status":"fail","summary":"REST )"
                        R"(configuration still needs repair"})",
                        R"({"key":"settings_file","status":"fail","summary":"Managed settings )"
                        R"(file still needs repair","detail":"The managed settings file does not )"
                        R"(exist yet."})",
                        kPendingOne}) +
                R"(,"nextAction":{"kind":"install_new","title":"Run the managed install",)"
                R"("description":"The managed install root is saved, but the Palworld server )"
                R"(files have not been installed into it yet.","primaryActionLabel":"Install new )"
                R"(server"}})");

  // The install job put the server files in place and its success cleared the 'install' item.
  PutExecutable();
  // Without this delete the last check would still warn about one pending change.
  Exec("DELETE FROM pending_changes WHERE area = 'install'");
  // Only the executable was added, but the two checks that depend on the settings file soften from
  // fail to warn, because the game writes that file itself on its first start.
  EXPECT_EQ(Readiness(),
            R"({"overall":"needs_first_start","checks":)" +
                Checks({kOwnerPass, kInstallPass, kExecutablePass,
                        R"({"key":"rest_configuration","status":"warn","summary":"REST readiness )"
                        R"(can be reviewed after the first successful server start"})",
                        R"({"key":"settings_file","status":"warn","summary":"Managed settings )"
                        R"(file will be created after the first successful server start"})",
                        kPendingPass}) +
                R"(,"nextAction":{"kind":"start_server","title":"Start the server for the first )"
                R"(time","description":"The managed server files are installed. Start the )"
                R"(Palworld server so it can generate its first settings file before VESK )"
                R"(manages those settings.","primaryActionLabel":"Start server"}})");
}

TEST_F(ServerSnapshotTest, SettingsSavesAskForARestartOrAStart) {
  AddOwner();
  SaveInstallNew();
  PutExecutable();
  // The settings file has to be there before the saves: the saves read their document from the
  // managed settings, and the REST and settings checks pass only with it in place.
  PutSettingsFixture();
  // Clears the item left by the install choice, so the single pending change counted below is the
  // one from the settings save.
  Exec("DELETE FROM pending_changes WHERE area = 'install'");
  // Both saves must give this same beginning; only the next action after it differs.
  const std::string complete =
      R"({"overall":"needs_restart_or_start","checks":)" +
      Checks({kOwnerPass, kInstallPass, kExecutablePass, kRestPass, kSettingsPass, kPendingOne});

  // A save made while the server runs takes effect only after a restart, so the next action is a
  // restart rather than a start.
  SaveSettings(/*running=*/true, "Saved while running");
  EXPECT_EQ(Readiness(), complete +
                             R"(,"nextAction":{"kind":"restart_to_apply_changes","title":"Restart )"
                             R"(to apply changes","description":"Managed changes are saved and )"
                             R"(require a restart before they take effect.","primaryActionLabel":)"
                             R"("Restart server"}})");
  // The two runtime flags exclude each other here: a restart is needed, so the change is not one
  // that waits for a plain start.
  ServerSnapshotResponse snap = Snapshot();
  EXPECT_TRUE(snap.runtime.pending_restart_required);
  EXPECT_FALSE(snap.runtime.pending_start_only_changes);

  // The second save takes the place of the first one's pending item instead of adding to it: the
  // report still counts one change, and the kind of action switches from restart to start.
  SaveSettings(/*running=*/false, "Saved while stopped");
  EXPECT_EQ(Readiness(), complete +
                             R"(,"nextAction":{"kind":"start_server","title":"Start the server",)"
                             R"("description":"Managed changes are saved and will take effect the )"
                             R"(next time the server starts.","primaryActionLabel":"Start )"
                             R"(server"}})");
  // The earlier snapshot is a copy from before this save, so it has to be taken again.
  snap = Snapshot();
  EXPECT_FALSE(snap.runtime.pending_restart_required);
  EXPECT_TRUE(snap.runtime.pending_start_only_changes);
  // One item for the settings area, although settings were saved twice, and its wording is that of
  // the later save.
  EXPECT_EQ(EncodePendingChangeSummary(snap.pending_changes),
            R"({"hasPendingChanges":true,"requiresRestart":false,"requiresStart":true,"items":)"
            R"([{"area":"settings","summary":"Managed settings were updated and will apply the )"
            R"(next time the Palworld server starts."}]})");
}

TEST_F(ServerSnapshotTest, CompleteAdoptedServerIsReady) {
  AddOwner();
  // The files are put in place before the choice is saved, so the response to the save already
  // describes a complete server.
  MakeCompleteFolder();
  // Saving returns a whole snapshot, which is compared with the expected text and then with a
  // fresh read.
  ServerSnapshotResponse saved = Save(Choice("attach_existing", Root()));
  // With the next action "none" there is no button to show, so primaryActionLabel is left out.
  std::string readiness =
      R"({"overall":"ready","checks":)" +
      Checks({kOwnerPass, kInstallPass, kExecutablePass, kRestPass, kSettingsPass, kPendingPass}) +
      R"(,"nextAction":{"kind":"none","title":"Managed server ready","description":"The managed )"
      R"(server configuration is ready for the next foundation steps."}})";
  EXPECT_EQ(Readiness(), readiness);

  std::string startup_revision = palworld::ManagedStartupArgsRevision({});
  // The install root is a folder of this test, so the expected text is written with $ROOT and
  // WithRoot fills in the real path. Every managed path lies below that root. The public port
  // comes from the settings and not from the startup values, which are still the defaults:
  // derivedPublicPort 8211 turns into the launch argument "-port=8211".
  EXPECT_EQ(
      EncodeServerSnapshotResponse(saved),
      WithRoot(R"({"server":{"managedServerId":"palworld-main","displayName":"Managed Palworld )"
               R"(Server","installMode":"attach_existing","platformTarget":"windows"},)"
               R"("managedPaths":{"installRoot":"$ROOT","executablePath":"$ROOT/PalServer.exe",)"
               R"("settingsPath":"$ROOT/Pal/Saved/Config/WindowsServer/PalWorldSettings.ini",)"
               R"("savePath":"$ROOT/Pal/Saved/SaveGames","logPath":"$ROOT/Pal/Saved/Logs",)"
               R"("backupPath":"$ROOT/Pal/Saved/SaveGames/Backups"},"managedPathStatus":)"
               R"({"installRootExists":true,"steamCmdRootExists":false,)"
               R"("steamCmdExecutableExists":false},"ue4ss":{"supportStatus":"supported",)"
               R"("installState":"not_installed","summary":"UE4SS is not installed.",)"
               R"("targetRoot":"$ROOT/Pal/Binaries/Win64","lastKnownActionRecommendation":)"
               R"("install_or_update_ue4ss","managedByVesk":false},"startupArgs":{"revision":")" +
                   startup_revision +
                   R"(","executablePath":"$ROOT/PalServer.exe","derivedPublicPort":8211,)"
                   R"("values":{"publicLobby":false,"extraArguments":[]},"launchPreview":)"
                   R"(["-port=8211"]},"readiness":)" +
                   readiness +
                   R"(,"capabilities":{"processControl":{"status":"available","summary":)"
                   R"("Managed runtime control is available."},"restApi":{"status":"available",)"
                   R"("summary":"REST configuration is available"},"settingsFile":{"status":)"
                   R"("available","summary":"The managed settings file is available"},)"
                   R"("managedLogs":{"status":"available","summary":"The managed log path )"
                   R"(exists"},"saveFiles":{"status":"available","summary":"The managed save )"
                   R"(path exists"},"backupAccess":{"status":"available","summary":"The managed )"
                   R"(backup path is configured"},"rcon":{"status":"available","summary":"RCON )"
                   R"(configuration is available"}},"runtime":{"status":"stopped",)"
                   R"("pendingRestartRequired":false,"pendingStartOnlyChanges":false,)"
                   R"("keepAliveEnabled":false,"intentionalStopActive":false,)"
                   R"("autoRestartAttemptCount":0},"dashboard":{"playersOnline":0},)"
                   R"("pendingChanges":{"hasPendingChanges":false,"requiresRestart":false,)"
                   R"("requiresStart":false,"items":[]}})",
               Root()));
  // What the save answered must be what any later read gives, so the client can use the response
  // without asking again.
  EXPECT_EQ(EncodeServerSnapshotResponse(Snapshot()), EncodeServerSnapshotResponse(saved));
}

TEST_F(ServerSnapshotTest, RestOffNeedsRepairAndRCONOffIsReduced) {
  AddOwner();
  MakeCompleteFolder();
  SaveAttach();
  // The game's defaults keep the HTTP API and RCON switched off.
  PutSettings(SettingsFixture("DefaultPalWorldSettings.ini"));
  // The settings file itself still passes, because it exists and can be read; only its REST
  // setting fails the check, and that alone is enough for "needs_repair". RCON being off does not
  // show in readiness at all.
  EXPECT_EQ(Readiness(),
            R"({"overall":"needs_repair","checks":)" +
                Checks({kOwnerPass, kInstallPass, kExecutablePass,
                        R"({"key":"rest_configuration","status":"fail","summary":"REST )"
                        R"(configuration still needs repair","detail":"The managed settings file )"
                        R"(still has REST API access disabled."})",
                        kSettingsPass, kPendingPass}) +
                R"(,"nextAction":{"kind":"repair_configuration","title":"Repair managed )"
                R"(configuration","description":"The managed server record exists, but one or )"
                R"(more required paths or REST settings still need repair.",)"
                R"("primaryActionLabel":"Repair configuration"}})");
  // The two switched-off features are graded differently: REST is "misconfigured", because
  // management depends on it, while RCON is merely "reduced". The capabilities based on paths stay
  // available.
  EXPECT_EQ(Capabilities(),
            R"({"processControl":{"status":"available","summary":"Managed runtime control is )"
            R"(available."},"restApi":{"status":"misconfigured","summary":"REST configuration )"
            R"(still needs repair","detail":"The managed settings file still has REST API access )"
            R"(disabled."},"settingsFile":{"status":"available","summary":"The managed settings )"
            R"(file is available"},"managedLogs":{"status":"available","summary":"The managed )"
            R"(log path exists"},"saveFiles":{"status":"available","summary":"The managed save )"
            R"(path exists"},"backupAccess":{"status":"available","summary":"The managed backup )"
            R"(path is configured"},"rcon":{"status":"reduced","summary":"RCON is disabled in the )"
            R"(managed settings","detail":"RCON is disabled in the managed settings."}})");
}

TEST_F(ServerSnapshotTest, UE4SSStatusFollowsTheMarkersAndTheProvenance) {
  AddOwner();
  SaveInstallNew();
  // Relative to the test folder, as dir_.Write expects, whereas the JSON holds the full path.
  const std::string win64 = std::string(kRootRel) + "/Pal/Binaries/Win64";
  // Begins with a comma so that it can be placed straight after the summary or the detail in the
  // texts below.
  const std::string target = R"(,"targetRoot":"$ROOT/Pal/Binaries/Win64")";
  // The target folder is reported as soon as an install root is saved, even though the server
  // files are not there and the state is "not_ready".
  EXPECT_EQ(UE4SS(), WithRoot(R"({"supportStatus":"supported","installState":"not_ready",)"
                              R"("summary":"Install the managed server files before managing )"
                              R"(UE4SS.")" +
                                  target +
                                  R"(,"lastKnownActionRecommendation":"none","managedByVesk":)"
                                  R"(false})",
                              Root()));

  // The server executable alone moves the state from "not_ready" to "not_installed", and the
  // recommendation from "none" to an install.
  PutExecutable();
  EXPECT_EQ(UE4SS(), WithRoot(R"({"supportStatus":"supported","installState":"not_installed",)"
                              R"("summary":"UE4SS is not installed.")" +
                                  target +
                                  R"(,"lastKnownActionRecommendation":"install_or_update_ue4ss",)"
                                  R"("managedByVesk":false})",
                              Root()));

  dir_.Write(win64 + "/dwmapi.dll", "loader");  // one marker of three
  // Some markers without the others means a partial install. No provenance has been recorded, so
  // it does not count as managed by VESK.
  EXPECT_EQ(UE4SS(), WithRoot(R"({"supportStatus":"supported","installState":"needs_attention",)"
                              R"("summary":"UE4SS needs attention.","detail":"Managed UE4SS )"
                              R"(files are incomplete or partially missing.")" +
                                  target +
                                  R"(,"lastKnownActionRecommendation":"install_or_update_ue4ss",)"
                                  R"("managedByVesk":false})",
                              Root()));

  // Together with the loader written above, this file is enough for the markers to count as
  // complete.
  dir_.Write(win64 + "/ue4ss/UE4SS.dll", "runtime");
  // Kept so that the expected lastManagedAt is the very time that was recorded.
  Time applied = clock_->Now();
  // The provenance is what makes the install a managed one: the tag, the asset name and the time
  // come back in the status, while the "src" argument does not appear in it.
  ASSERT_TRUE(RecordManagedUE4SSProvenance(*store_, "v3.0.1", "UE4SS-Palworld.zip", "src", applied)
                  .has_value());
  EXPECT_EQ(UE4SS(), WithRoot(R"({"supportStatus":"supported","installState":"installed",)"
                              R"("summary":"UE4SS is installed and managed by VESK.")" +
                                  target +
                                  R"(,"lastKnownActionRecommendation":"none","managedByVesk":)"
                                  R"(true,"managedSourceTag":"v3.0.1","managedAssetName":)"
                                  R"("UE4SS-Palworld.zip","lastManagedAt":")" +
                                  ToTS(applied) + R"("})",
                              Root()));

  // Removes the markers but not the provenance in the database or PalServer.exe in the install
  // root. That is why the answer is a missing managed install, and neither "not_installed" nor
  // "not_ready".
  std::filesystem::remove_all(Root() + "/Pal/Binaries");
  EXPECT_EQ(UE4SS(), WithRoot(R"({"supportStatus":"supported","installState":"needs_attention",)"
                              R"("summary":"UE4SS needs attention.","detail":"A previously )"
                              R"(managed UE4SS install is now missing.")" +
                                  target +
                                  R"(,"lastKnownActionRecommendation":"install_or_update_ue4ss",)"
                                  R"("managedByVesk":true,"managedSourceTag":"v3.0.1",)"
                                  R"("managedAssetName":"UE4SS-Palworld.zip","lastManagedAt":")" +
                                  ToTS(applied) + R"("})",
                              Root()));
}

TEST_F(ServerSnapshotTest, PathStatusLooksForSteamCmdBesideANewInstall) {
  AddOwner();
  SaveInstallNew();
  // Saving the choice only records it: the install root is not created, so all three answers are
  // false.
  ManagedPathStatus status = Snapshot().managed_path_status;
  EXPECT_FALSE(status.install_root_exists);
  EXPECT_FALSE(status.steam_cmd_root_exists);
  EXPECT_FALSE(status.steam_cmd_executable_exists);

  PutExecutable();
  // This path starts at the test folder, not at the install root, so SteamCMD lies outside the
  // server's own files.
  dir_.Write("servers/SteamCMD/steamcmd.exe", "#!/bin/sh\n");
  // Nothing was saved between the two snapshots, so the change in the answers comes from looking
  // at the disk on each call.
  status = Snapshot().managed_path_status;
  EXPECT_TRUE(status.install_root_exists);
  EXPECT_TRUE(status.steam_cmd_root_exists);
  EXPECT_TRUE(status.steam_cmd_executable_exists);
}

TEST_F(ServerSnapshotTest, AdoptedServerWithoutSteamCmdRootIgnoresTheWorkingFolder) {
  AddOwner();
  MakeCompleteFolder();
  SaveAttach();
  // A steamcmd.exe in the working folder says nothing about the managed server.
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_.path());
  // An adopted server has no SteamCMD root. If the file name were joined to an empty root, it
  // would become the relative path "steamcmd.exe" and find this file.
  dir_.Write("steamcmd.exe", "x");
  // The snapshot has to be taken while the working folder is switched, otherwise the file written
  // above would be out of reach and the test would prove nothing.
  ManagedPathStatus status = Snapshot().managed_path_status;
  // Put back before the checks, which need only the status already copied.
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(status.steam_cmd_root_exists);
  EXPECT_FALSE(status.steam_cmd_executable_exists);
}

}  // namespace
}  // namespace vesk::db
