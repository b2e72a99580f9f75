// The managed record's game settings file: bootstrap from the defaults file, the refresh, and
// the store's load and save with their pending change and audit entry.
#include "db/managed_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"
#include "db/managed_server_setup.h"
#include "db/managed_settings_internal.h"
#include "db/pending_changes.h"
#include "managed_fixture.h"
#include "support/racers.h"
#include "support/wait_until.h"

namespace vesk::db {
namespace {

using testing::ManagedStoreTest;
using testing::ReadAll;
using testing::SettingsFixture;
namespace fs = std::filesystem;

// Every entry below `dir` by its relative path, with the digest of each regular file (a folder or
// anything else: empty), except the store's database and its journal, which the store writes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (rel.starts_with("vesk.db")) continue;
    out[rel] =
        entry.is_regular_file() && !entry.is_symlink() ? Sha256Hex(ReadAll(entry.path())) : "";
  }
  return out;
}

// The settings fixture with another server name, as a file outside the install root holds it.
std::string ShapedSettings(const std::string& server_name) {
  std::string text = SettingsFixture("PalWorldSettings.ini");
  const std::string from = R"x(ServerName="Ann's \"Pal\" Server (EU, PvE)")x";
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, from.size(), "ServerName=\"" + server_name + "\"");
  return text;
}

class ManagedSettingsTest : public ManagedStoreTest {
 protected:
  void SetUp() override {
    ManagedStoreTest::SetUp();
    AddOwner();
  }

  palworld::ManagedSettingsDocument Load() {
    auto doc = GetManagedSettingsDocument(*store_);
    EXPECT_TRUE(doc.has_value()) << doc.error().message();
    return doc.value_or(palworld::ManagedSettingsDocument{});
  }
  internal::ManagedServerRecord Refreshed() {
    auto stored = internal::LoadManagedServerRecord(*store_);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    auto r = internal::RefreshManagedServerRecord(*store_, stored.value_or(std::nullopt));
    EXPECT_TRUE(r.has_value());
    return r.value_or(internal::ManagedServerRecord{});
  }
  // The dry run's findings, code to message.
  std::map<std::string, std::string> Findings(const std::string& root) {
    auto v = ValidateExistingInstall(*store_, Choice("attach_existing", root));
    EXPECT_TRUE(v.has_value()) << v.error().message();
    std::map<std::string, std::string> out;
    if (v && v->findings) {
      for (const AttachFinding& f : *v->findings) out[f.code] = f.message;
    }
    return out;
  }
  std::set<std::string> FindingCodes(const std::string& root) {
    std::set<std::string> codes;
    for (const auto& [code, message] : Findings(root)) codes.insert(code);
    return codes;
  }
  std::string SettingsFolder() const { return Root() + "/Pal/Saved/Config/WindowsServer"; }
  std::string SettingsRow() {
    return QueryText(
        "SELECT summary || '|' || requires_restart || '|' || requires_start FROM pending_changes "
        "WHERE area = 'settings'");
  }
};

TEST_F(ManagedSettingsTest, WithoutARecordTheSettingsAreUnavailable) {
  auto doc = GetManagedSettingsDocument(*store_);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(IsError(doc.error(), palworld::kManagedSettingsUnavailable));
  auto saved = ApplyManagedSettings(*store_, owner_, {"x", {}}, false);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(IsError(saved.error(), palworld::kManagedSettingsUnavailable));
  EXPECT_FALSE(internal::RefreshManagedServerRecord(*store_, std::nullopt).has_value());
}

TEST_F(ManagedSettingsTest, MissingSettingsFileIsSeededByteForByte) {
  PutExecutable();
  PutDefaults();
  SaveAttach();
  palworld::ManagedSettingsDocument doc = Load();
  EXPECT_EQ(testing::ReadAll(SettingsPath()), SettingsFixture("DefaultPalWorldSettings.ini"));
  EXPECT_EQ(doc.settings_path, SettingsPath());
  EXPECT_EQ(doc.values.ServerName, "Default Palworld Server");
}

TEST_F(ManagedSettingsTest, BlankSettingsFileIsOverwrittenWithTheDefaults) {
  PutExecutable();
  PutDefaults();
  PutSettings(" \n\t\n");
  SaveAttach();
  internal::ManagedServerRecord r = Refreshed();
  EXPECT_TRUE(r.settings_file_exists) << r.settings_error;
  EXPECT_EQ(testing::ReadAll(SettingsPath()), SettingsFixture("DefaultPalWorldSettings.ini"));
}

TEST_F(ManagedSettingsTest, SettingsFileLackingAKeyIsRepairedFromTheDefaults) {
  PutExecutable();
  PutDefaults();
  std::string text = SettingsFixture("PalWorldSettings.ini");
  size_t key = text.find(",RCONPort=25575");
  ASSERT_NE(key, std::string::npos);
  text.erase(key, std::string(",RCONPort=25575").size());
  PutSettings(text);
  SaveAttach();
  palworld::ManagedSettingsDocument doc = Load();
  EXPECT_EQ(doc.values.RCONPort, 25575);
  EXPECT_NE(testing::ReadAll(SettingsPath()).find("RCONPort=25575)"), std::string::npos);
}

TEST_F(ManagedSettingsTest, BothFilesMissingLeaveTheSettingsUnavailable) {
  PutExecutable();
  SaveAttach();
  auto doc = GetManagedSettingsDocument(*store_);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "managed settings unavailable");
  internal::ManagedServerRecord r = Refreshed();
  EXPECT_FALSE(r.settings_file_exists);
  EXPECT_EQ(r.settings_error, "The managed settings file does not exist yet.");
  EXPECT_TRUE(r.executable_exists);
  EXPECT_FALSE(r.log_path_exists);
  EXPECT_FALSE(FileExists(SettingsPath()));
}

TEST_F(ManagedSettingsTest, RefreshEvaluatesRestAndRCON) {
  MakeCompleteFolder();
  SaveAttach();
  internal::ManagedServerRecord r = Refreshed();
  EXPECT_TRUE(r.settings_file_exists);
  EXPECT_TRUE(r.rest_configured);
  EXPECT_TRUE(r.rcon_configured);
  EXPECT_TRUE(r.log_path_exists);
  EXPECT_TRUE(r.save_path_exists);

  // The defaults keep both channels off; an unusable file ends up in the error text.
  PutSettings(SettingsFixture("DefaultPalWorldSettings.ini"));
  r = Refreshed();
  EXPECT_FALSE(r.rest_configured);
  EXPECT_EQ(r.rest_error, "The managed settings file still has REST API access disabled.");
  EXPECT_FALSE(r.rcon_configured);
  EXPECT_EQ(r.rcon_error, "RCON is disabled in the managed settings.");

  PutSettings("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(Difficulty=None)\n");
  r = Refreshed();
  EXPECT_FALSE(r.settings_file_exists);
  EXPECT_TRUE(HasPrefix(r.settings_error, "managed settings repair required")) << r.settings_error;
}

TEST_F(ManagedSettingsTest, UnchangedSaveRecordsNothing) {
  MakeCompleteFolder();
  SaveAttach();
  Exec("DELETE FROM pending_changes");
  palworld::ManagedSettingsDocument doc = Load();
  auto saved = ApplyManagedSettings(*store_, owner_, {doc.revision, doc.values}, true);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->revision, doc.revision);
  EXPECT_EQ(CountRows("pending_changes"), 0);
  EXPECT_EQ(CountAudit("managed_settings.saved"), 0);
  EXPECT_EQ(testing::ReadAll(SettingsPath()), SettingsFixture("PalWorldSettings.ini"));
}

TEST_F(ManagedSettingsTest, RunningThenStoppedSavesLeaveOneSettingsRowWithFlagsSwapped) {
  MakeCompleteFolder();
  SaveAttach();
  palworld::ManagedSettingsDocument doc = Load();
  doc.values.ServerName = "Running save";
  auto first = ApplyManagedSettings(*store_, owner_, {doc.revision, doc.values}, true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_NE(first->revision, doc.revision);
  EXPECT_EQ(SettingsRow(),
            "Managed settings were updated and require a restart before they take effect.|1|0");

  doc.values.ServerName = "Stopped save";
  auto second = ApplyManagedSettings(*store_, owner_, {first->revision, doc.values}, false);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pending_changes WHERE area = 'settings'"), 1);
  EXPECT_EQ(SettingsRow(),
            "Managed settings were updated and will apply the next time the Palworld server "
            "starts.|0|1");
  EXPECT_EQ(Load().values.ServerName, "Stopped save");

  EXPECT_EQ(CountAudit("managed_settings.saved"), 2);
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = "
                      "'managed_settings.saved' LIMIT 1"),
            "{\"settingsPath\":\"" + SettingsPath() + "\"}");
  EXPECT_EQ(QueryText("SELECT actor_username FROM audit_events WHERE action = "
                      "'managed_settings.saved' LIMIT 1"),
            "ann");

  // The first revision is stale now.
  auto stale = ApplyManagedSettings(*store_, owner_, {first->revision, doc.values}, false);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(IsError(stale.error(), palworld::kManagedSettingsRevisionConflict));
}

// Two saves based on one revision: one wins and the file holds its values; the other is told
// of the conflict instead of silently overwriting the winner.
TEST_F(ManagedSettingsTest, ConcurrentSavesFromOneRevisionConflict) {
  MakeCompleteFolder();
  SaveAttach();
  for (int round = 0; round < 20; ++round) {
    palworld::ManagedSettingsDocument base = Load();
    palworld::ManagedSettingsUpdateInput inputs[2] = {{base.revision, base.values},
                                                      {base.revision, base.values}};
    inputs[0].values.ServerName = "Server A " + std::to_string(round);
    inputs[1].values.ServerName = "Server B " + std::to_string(round);
    Result<palworld::ManagedSettingsDocument> results[2] = {Fail(Error("not run")),
                                                            Fail(Error("not run"))};
    std::atomic<int> ready{0};
    {
      std::jthread threads[2];
      for (int i = 0; i < 2; ++i) {
        threads[i] = std::jthread([&, i] {
          ready.fetch_add(1);
          while (ready.load() < 2) {
          }
          results[i] = ApplyManagedSettings(*store_, owner_, inputs[i], false);
        });
      }
    }
    int winners = 0;
    int winner = -1;
    for (int i = 0; i < 2; ++i) {
      if (results[i]) {
        ++winners;
        winner = i;
      } else {
        EXPECT_TRUE(IsError(results[i].error(), palworld::kManagedSettingsRevisionConflict))
            << results[i].error().message();
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    palworld::ManagedSettingsDocument now = Load();
    EXPECT_EQ(now.values.ServerName, inputs[winner].values.ServerName);
    EXPECT_EQ(now.revision, results[winner]->revision);
  }
}

// A folder of the record that is a link out of the install root or into the data directory is
// not there for the manager, however real what it leads to: the record's flags and the dry run
// say it is missing, and the settings file through such a folder is neither read nor seeded.
// The same folders real are there.
TEST_F(ManagedSettingsTest, FoldersThatLeadOutOrIntoTheDataDirectoryAreNotThere) {
  PutExecutable();
  PutDefaults();
  const std::string outside = dir_.Sub("outside");
  dir_.Write("outside/WindowsServer/PalWorldSettings.ini", ShapedSettings("Outside"));
  fs::create_directories(outside + "/SaveGames");
  MakeDir("Pal/Saved/Config");
  const std::string logs = Root() + "/Pal/Saved/Logs";
  const std::string saves = Root() + "/Pal/Saved/SaveGames";
  fs::create_symlink(store_->DataDirectory(), logs);
  fs::create_symlink(outside + "/SaveGames", saves);
  fs::create_symlink(outside + "/WindowsServer", SettingsFolder());
  const auto data_before = Contents(store_->DataDirectory());
  const auto outside_before = Contents(outside);

  EXPECT_EQ(FindingCodes(Root()), (std::set<std::string>{"settings_file_missing",
                                                         "log_path_missing", "save_path_missing"}));
  SaveAttach();
  internal::ManagedServerRecord r = Refreshed();
  EXPECT_TRUE(r.executable_exists);
  EXPECT_FALSE(r.log_path_exists);
  EXPECT_FALSE(r.save_path_exists);
  EXPECT_FALSE(r.settings_file_exists);
  EXPECT_EQ(r.settings_error, "managed settings repair required: the managed settings folder " +
                                  SettingsFolder() + " leads outside the install root");
  auto doc = GetManagedSettingsDocument(*store_);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(IsError(doc.error(), palworld::kManagedSettingsRepairRequired));
  EXPECT_EQ(Contents(store_->DataDirectory()), data_before);
  EXPECT_EQ(Contents(outside), outside_before);

  for (const std::string& link : {logs, saves, SettingsFolder()}) fs::remove(link);
  MakeCompleteFolder();
  EXPECT_EQ(FindingCodes(Root()), std::set<std::string>{});
  r = Refreshed();
  EXPECT_TRUE(r.log_path_exists);
  EXPECT_TRUE(r.save_path_exists);
  EXPECT_TRUE(r.settings_file_exists) << r.settings_error;
}

// The data directory placed inside the install root, in the settings file's folder: that folder
// is refused (nothing read, seeded or rewritten in it), and the install root, which holds the
// data directory, is not there for the manager either.
TEST_F(ManagedSettingsTest, ADataDirectoryInsideTheInstallRootIsNeverTheSettingsFolder) {
  MakeCompleteFolder();
  PutDefaults();
  fs::remove(SettingsPath());
  ASSERT_TRUE(store_->Close().has_value());
  OpenStoreAt(SettingsFolder() + "/vesk.db");
  AddOwner();
  const auto data_before = Contents(SettingsFolder());

  // Said as it is: the install root is there, but holds the data directory.
  EXPECT_EQ(Findings(Root())["install_root_missing"],
            "The selected install root cannot be used: the install root " + Root() +
                " contains the server's data directory.");
  Save(Choice("install_new", Root()));
  const std::string why = "managed settings repair required: the managed settings folder " +
                          SettingsFolder() + " leads into the server's data directory";
  auto doc = GetManagedSettingsDocument(*store_);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), why);
  auto saved = ApplyManagedSettings(*store_, owner_, {"x", {}}, false);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), why);
  internal::ManagedServerRecord r = Refreshed();
  EXPECT_FALSE(r.settings_file_exists);
  EXPECT_EQ(r.settings_error, why);
  EXPECT_FALSE(r.executable_exists);
  EXPECT_TRUE(r.log_path_exists);
  EXPECT_TRUE(r.save_path_exists);
  EXPECT_EQ(Contents(SettingsFolder()), data_before);
}

// Another program exchanges the settings file's folder with a link beside it as fast as it can,
// the link leading into the data directory (which holds no settings file: a seed through it
// would create one) and, in a second case, to an outside folder holding a settings-shaped file,
// during loads and saves: each answer is about the real file or the refusal, and nothing outside
// the install root is created or changed.
TEST_F(ManagedSettingsTest, SettingsFolderExchangedWithALinkDuringLoadsAndSaves) {
  MakeCompleteFolder();
  PutDefaults();
  SaveAttach();
  const std::string outside = dir_.Sub("outside");
  dir_.Write("outside/PalWorldSettings.ini", ShapedSettings("Outside"));
  const std::string link = SettingsFolder() + "-link";
  const palworld::ManagedSettingsDocument start = Load();
  palworld::ManagedSettingsValues current = start.values;
  std::string revision = start.revision;
  for (const std::string& target : {store_->DataDirectory(), outside}) {
    SCOPED_TRACE(target);
    const auto data_before = Contents(store_->DataDirectory());
    const auto outside_before = Contents(outside);
    fs::create_symlink(target, link);
    std::atomic<int> exchanges{0};
    int loaded = 0;
    int saved = 0;
    int refused = 0;
    {
      testing::Racers racers;
      racers.Start([&] { testing::ExchangeWithLinks({SettingsFolder()}, exchanges); });
      ASSERT_TRUE(testing::WaitUntil([&] { return exchanges.load() > 0; }));
      auto refusal = [&](const Error& err) {
        EXPECT_TRUE(IsError(err, palworld::kManagedSettingsRepairRequired)) << err.message();
        ++refused;
      };
      for (int i = 0; i < 100; ++i) {
        auto doc = GetManagedSettingsDocument(*store_);
        if (!doc) {
          refusal(doc.error());
        } else {
          ++loaded;
          EXPECT_TRUE(doc->values == current) << doc->values.ServerName;
          EXPECT_EQ(doc->settings_path, SettingsPath());
          revision = doc->revision;
        }
        palworld::ManagedSettingsValues values = current;
        values.ServerName = "Saved " + std::to_string(i);
        auto save = ApplyManagedSettings(*store_, owner_, {revision, values}, false);
        if (!save) {
          refusal(save.error());
        } else {
          ++saved;
          EXPECT_TRUE(save->values == values) << save->values.ServerName;
          current = values;
          revision = save->revision;
        }
      }
    }
    if (fs::is_symlink(SettingsFolder())) {
      ASSERT_EQ(
          ::renameat2(AT_FDCWD, SettingsFolder().c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
          0);
    }
    fs::remove(link);
    EXPECT_GT(exchanges.load(), 100);
    EXPECT_EQ(loaded + saved + refused, 200);
    EXPECT_TRUE(Load().values == current) << current.ServerName;
    EXPECT_EQ(Contents(store_->DataDirectory()), data_before);
    EXPECT_EQ(Contents(outside), outside_before);
  }
}

}  // namespace
}  // namespace vesk::db
