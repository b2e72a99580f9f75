// The managed record's game settings file: bootstrap from the defaults file, the refresh, and
// the store's load and save with their pending change and audit entry.
#include "db/managed_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "db/managed_settings_internal.h"
#include "db/pending_changes.h"
#include "managed_fixture.h"

namespace vesk::db {
namespace {

using testing::ManagedStoreTest;
using testing::SettingsFixture;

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

}  // namespace
}  // namespace vesk::db
