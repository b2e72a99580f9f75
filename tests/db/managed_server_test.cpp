// The managed-server record: path rules, loading with canonical paths and the accessors.
#include "db/managed_server.h"

#include <gtest/gtest.h>

#include "db/managed_server_internal.h"
#include "managed_fixture.h"

namespace vesk::db {
namespace {

using internal::NormalizeManagedPaths;
using testing::ManagedStoreTest;

// Checks how the stored managed-server row becomes a record with usable paths, and what the
// accessors answer with and without that row. The first two tests call the path functions directly
// on values in memory. The fixture tests go through the store: they write rows by SQL or through a
// saved install, then read them back through the accessors. Loading applies the same normalisation
// as the direct tests, so stale stored paths do not reach the caller. Recording an instance id or
// provenance takes effect only on an existing row, so those tests save an install first.
TEST(ManagedPathsTest, NormalizationDerivesPathsAndKeepsTheOperatorsOwn) {
  // The five paths from executable to backup point outside the root, so keeping any one of them
  // fails a comparison below. The root and the outbox path both carry spaces, to show that the
  // first is trimmed and the second is not.
  ManagedPathConfigDraft junk;
  junk.install_root = "  /srv/Servers/Palworld  ";
  junk.executable_path = "/elsewhere/evil.exe";
  junk.settings_path = "/elsewhere/settings.ini";
  junk.save_path = "/elsewhere/saves";
  junk.log_path = "/elsewhere/logs";
  junk.backup_path = "/elsewhere/backups";
  junk.quento_outbox_path = " /outbox ";

  ManagedPathConfigDraft derived = NormalizeManagedPaths("install_new", std::nullopt, junk);
  EXPECT_EQ(derived.install_root, "/srv/Servers/Palworld");
  EXPECT_EQ(derived.executable_path, "/srv/Servers/Palworld/PalServer.exe");
  EXPECT_EQ(derived.settings_path,
            "/srv/Servers/Palworld/Pal/Saved/Config/WindowsServer/PalWorldSettings.ini");
  EXPECT_EQ(derived.save_path, "/srv/Servers/Palworld/Pal/Saved/SaveGames");
  EXPECT_EQ(derived.log_path, "/srv/Servers/Palworld/Pal/Saved/Logs");
  EXPECT_EQ(derived.backup_path, "/srv/Servers/Palworld/Pal/Saved/SaveGames/Backups");
  EXPECT_EQ(derived.quento_outbox_path, " /outbox ");  // the override is kept as given
  // The draft names no SteamCMD root, so a new install gets one beside the install root: the
  // parent of /srv/Servers/Palworld plus SteamCMD.
  EXPECT_EQ(derived.steam_cmd_root, "/srv/Servers/SteamCMD");

  struct Case {
    std::string mode;
    std::string steam_cmd_root;
    std::string root;
    // Its root is a fallback, used only when the draft's own install root is blank.
    std::optional<ExistingInstallDraft> attach;
    std::string want_root;
    std::string want_steam_cmd;
  };
  // A blank SteamCMD root is filled in for install_new and becomes empty for attach_existing,
  // while a given one keeps even its spaces. For the root, three spaces with an attach root of "
  // /e/Palworld " give "/e/Palworld", but "/a" wins over an attach root of "/b".
  const Case cases[] = {
      {"attach_existing", "", "/srv/Palworld", std::nullopt, "/srv/Palworld", ""},
      {"attach_existing", " ", "/srv/Palworld", std::nullopt, "/srv/Palworld", ""},
      {"install_new", "  ", "/srv/Palworld", std::nullopt, "/srv/Palworld", "/srv/SteamCMD"},
      {"install_new", " /opt/steam ", "/srv/Palworld", std::nullopt, "/srv/Palworld",
       " /opt/steam "},
      {"attach_existing", "", "   ", ExistingInstallDraft{" /e/Palworld "}, "/e/Palworld", ""},
      {"attach_existing", "", "/a", ExistingInstallDraft{"/b"}, "/a", ""},
      // An install mode in another letter case is not a new install.
      {"Install_New", "", "/srv/Palworld", std::nullopt, "/srv/Palworld", ""},
  };
  for (const Case& c : cases) {
    ManagedPathConfigDraft in;
    in.install_root = c.root;
    in.steam_cmd_root = c.steam_cmd_root;
    ManagedPathConfigDraft out = NormalizeManagedPaths(c.mode, c.attach, in);
    EXPECT_EQ(out.install_root, c.want_root) << c.mode << " " << c.root;
    EXPECT_EQ(out.steam_cmd_root, c.want_steam_cmd) << c.mode << " " << c.root;
  }
}

TEST(ManagedPathsTest, OutboxLayoutFromOverrideOrInstallRoot) {
  internal::ManagedServerRecord r;
  r.managed_paths.install_root = "/srv/Palworld";
  // Normalisation leaves the override untrimmed, so the layout must trim it itself before it
  // appends the four subfolders.
  r.managed_paths.quento_outbox_path = "  /data/outbox  ";
  QuentoOutboxLayout o = internal::QuentoOutboxLayoutForRecord(r);
  EXPECT_EQ(
      o, (QuentoOutboxLayout{"/data/outbox", "/data/outbox/pending", "/data/outbox/processed",
                             "/data/outbox/dead-letter", "/data/outbox/unsupported", "override"}));

  // An override of nothing but spaces counts as none, and the layout falls back to the install
  // root, which it then also reports as its last member.
  r.managed_paths.quento_outbox_path = "   ";
  o = internal::QuentoOutboxLayoutForRecord(r);
  const std::string root = "/srv/Palworld/Pal/Binaries/Win64/ue4ss/Mods/Quento/Runtime/Outbox";
  EXPECT_EQ(o,
            (QuentoOutboxLayout{root, root + "/pending", root + "/processed", root + "/dead-letter",
                                root + "/unsupported", "derived", "/srv/Palworld"}));
  // The layout above uses the Win64 folder; asking for Linux changes only that one folder below
  // Binaries.
  EXPECT_EQ(internal::DerivedQuentoOutboxRoot("/srv/Palworld", Platform::kLinux),
            "/srv/Palworld/Pal/Binaries/Linux/ue4ss/Mods/Quento/Runtime/Outbox");
}

TEST_F(ManagedStoreTest, WithoutARecordNothingIsConfigured) {
  // Two levels are checked here: the call itself succeeds, and the optional inside it is empty. A
  // missing record is an ordinary answer for these readers, not an error.
  auto paths = ManagedPaths(*store_);
  ASSERT_TRUE(paths.has_value()) << paths.error().message();
  EXPECT_FALSE(paths->has_value());
  auto choice = ManagedInstallConfig(*store_);
  ASSERT_TRUE(choice.has_value());
  EXPECT_FALSE(choice->has_value());
  auto outbox = QuentoOutboxPaths(*store_);
  ASSERT_TRUE(outbox.has_value());
  EXPECT_FALSE(outbox->has_value());

  auto id = EnsureManagedQuentoServerInstanceID(*store_);
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(IsError(id.error(), kManagedServerNotConfigured));
  EXPECT_EQ(id.error().message(), "managed server is not configured");
  // Unlike the instance id, provenance without a record is reported as success, yet it must not
  // create a row.
  EXPECT_TRUE(RecordManagedUE4SSProvenance(*store_, "v1", "a.zip", "src", kZeroTime).has_value());
  EXPECT_EQ(CountRows("managed_server"), 0);
}

TEST_F(ManagedStoreTest, LoadingDerivesPathsFromTheStoredRoot) {
  // A row written by an older version with stale derived paths and no SteamCMD root.
  Exec(
      "INSERT INTO managed_server (id, display_name, install_mode, install_root, steamcmd_root, "
      "executable_path, settings_path, save_path, log_path, backup_path, install_channel, "
      "executable_exists, settings_exists, log_path_exists, save_path_exists, rest_configured, "
      "validation_status, updated_at) VALUES ('palworld-main', 'Managed Palworld Server', "
      "'install_new', '/srv/Palworld', '', 'old.exe', 'old.ini', 'old', 'old', 'old', 'beta', 1, "
      "2, 0, 0, 0, 'install_pending', 'x')");
  auto choice = ManagedInstallConfig(*store_);
  ASSERT_TRUE(choice.has_value() && choice->has_value());
  const ManagedInstallChoice& c = **choice;
  EXPECT_EQ(c.install_mode, "install_new");
  EXPECT_EQ(c.channel, "beta");
  // None of the stored 'old' values survives: the paths equal those derived afresh from the stored
  // mode and root alone.
  EXPECT_EQ(c.managed_paths, NormalizeManagedPaths("install_new", std::nullopt,
                                                   ManagedPathConfigDraft{"/srv/Palworld"}));
  EXPECT_EQ(c.managed_paths.steam_cmd_root, "/srv/SteamCMD");

  auto record = internal::LoadManagedServerRecord(*store_);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_TRUE((*record)->executable_exists);
  EXPECT_FALSE((*record)->settings_file_exists);  // only the value 1 reads as true

  // One unreadable time fails the whole load, even for a caller that asks only for the paths, and
  // the error quotes the offending text.
  Exec("UPDATE managed_server SET ue4ss_last_applied_at = 'yesterday'");
  auto broken = ManagedPaths(*store_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("yesterday"), std::string::npos)
      << broken.error().message();
}

TEST_F(ManagedStoreTest, InstanceIdIsMadeOnceAndKept) {
  AddOwner();
  SaveInstallNew();
  auto first = EnsureManagedQuentoServerInstanceID(*store_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  std::string written_at = QueryText("SELECT updated_at FROM managed_server");

  // The clock moves on so that a second write would show up as a different updated_at.
  clock_->Advance(std::chrono::minutes(5));
  auto second = EnsureManagedQuentoServerInstanceID(*store_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(QueryText("SELECT updated_at FROM managed_server"), written_at);  // nothing written

  // A stored id is answered trimmed.
  Exec("UPDATE managed_server SET quento_server_instance_id = '  abc  '");
  // A stored id is not checked against the 32 characters of a generated one; three are accepted.
  EXPECT_EQ(*EnsureManagedQuentoServerInstanceID(*store_), "abc");
}

TEST_F(ManagedStoreTest, ProvenanceIsRecordedTrimmedAndAtNowWhenZero) {
  AddOwner();
  SaveInstallNew();
  ASSERT_TRUE(
      RecordManagedUE4SSProvenance(*store_, " v3.0.1 ", " UE4SS.zip ", " https://x/y ", kZeroTime)
          .has_value());
  auto record = internal::LoadManagedServerRecord(*store_);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->ue4ss_managed_source_tag, "v3.0.1");
  EXPECT_EQ((*record)->ue4ss_managed_asset_name, "UE4SS.zip");
  EXPECT_EQ((*record)->ue4ss_managed_asset_id, "https://x/y");
  EXPECT_EQ((*record)->ue4ss_last_applied_at, clock_->Now());

  // A time that is not zero is stored as given, here two hours before the clock, and replaces the
  // earlier one.
  Time applied = clock_->Now() - std::chrono::hours(2);
  ASSERT_TRUE(RecordManagedUE4SSProvenance(*store_, "v4", "b.zip", "id", applied).has_value());
  EXPECT_EQ(QueryText("SELECT ue4ss_last_applied_at FROM managed_server"), ToTS(applied));
}

}  // namespace
}  // namespace vesk::db
