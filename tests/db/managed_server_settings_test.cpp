// The manager's own server settings, the intentional-stop mark and the combined settings save.
#include "db/managed_server_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "db/managed_settings.h"
#include "managed_fixture.h"

namespace vesk::db {
namespace {

using testing::ManagedStoreTest;

// Revision of the default values, keep-alive off and a 30 second wait. A store without a row
// already answers it, so the tests use it as the base of a first save. Changing the defaults or
// the layout of the hashed JSON changes this hash too.
constexpr const char* kDefaultManagerRevision =
    "37ede991a05306b11876971c493c213e3565f1fbd3b2a93a9d1241d160422f3a";

class ManagedServerSettingsTest : public ManagedStoreTest {
 protected:
  void SetUp() override {
    ManagedStoreTest::SetUp();
    AddOwner();
  }
  // A failed read is recorded as a test failure and an empty document returned, so the caller goes
  // on instead of reading a missing value. The streamed error() is evaluated when the expectation
  // fails, not on success.
  ManagedServerSettingsDocument Document() {
    auto doc = GetManagedServerSettingsDocument(*store_);
    EXPECT_TRUE(doc.has_value()) << doc.error().message();
    return doc.value_or(ManagedServerSettingsDocument{});
  }
  // Passes the base revision and the wait on unaltered, so tests can send stale revisions and
  // waits outside the range and look at the refusal themselves.
  Result<ManagedServerSettingsDocument> SaveManager(const std::string& base, bool keep_alive,
                                                    int64_t wait) {
    return ApplyManagedServerSettings(*store_, {base, {keep_alive, wait}}, owner_);
  }
  // Reads the columns straight from the table, past the loading code, so it also shows stored
  // values that the loader changes or refuses. The coalesce calls are needed because joining NULL
  // with || makes the whole text NULL. "1|90|0|NULL|NULL" is keep-alive on, a 90 second wait and
  // no mark.
  std::string Row() {
    return QueryText(
        "SELECT keep_alive_enabled || '|' || graceful_shutdown_wait_seconds || '|' || "
        "intentional_stop_active || '|' || coalesce(intentional_stop_by, 'NULL') || '|' || "
        "coalesce(intentional_stop_at, 'NULL') FROM managed_server_settings WHERE id = 'default'");
  }
};

TEST(ManagedServerSettingsRevisionTest, IsTheHashOfTheCompactValues) {
  EXPECT_EQ(ManagedServerSettingsRevision({false, 30}), kDefaultManagerRevision);
  // Pins what is hashed: keepAlive before the wait, with no spaces. Another key order would give
  // another revision for the same settings.
  EXPECT_EQ(ManagedServerSettingsRevision({false, 30}),
            Sha256Hex(R"({"keepAlive":false,"gracefulShutdownWaitSeconds":30})"));
  // A negative wait is raised to 0 before hashing, so -7 and 0 share one revision.
  EXPECT_EQ(ManagedServerSettingsRevision({true, -7}), ManagedServerSettingsRevision({true, 0}));
  EXPECT_TRUE(ValidateManagedServerSettingsValues({false, 0}).has_value());
  EXPECT_TRUE(ValidateManagedServerSettingsValues({false, 3600}).has_value());
  // Both ends of the range are allowed, so 3601 is the first wait that is too long.
  auto bad = ValidateManagedServerSettingsValues({false, 3601});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsError(bad.error(), palworld::kManagedSettingsInvalid));
}

TEST_F(ManagedServerSettingsTest, FreshStoreReadsTheDefaultsWithoutARow) {
  ManagedServerSettingsDocument doc = Document();
  EXPECT_EQ(doc.revision, kDefaultManagerRevision);
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // further macro arguments.
  EXPECT_EQ(doc.values, (ManagedServerSettingsValues{false, 30}));
  auto row = LoadManagedServerSettingsRow(*store_);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, ManagedServerSettingsRow{});
  // The comparison above would hold whatever the struct's default is, so the 30 is checked on its
  // own.
  EXPECT_EQ(row->graceful_shutdown_wait_seconds, 30);
  EXPECT_EQ(CountRows("managed_server_settings"), 0);

  // An unchanged save answers the same document and writes nothing.
  auto same = SaveManager(kDefaultManagerRevision, false, 30);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(*same, doc);
  EXPECT_EQ(CountRows("managed_server_settings"), 0);
  EXPECT_EQ(CountAudit("managed_server_settings.saved"), 0);
}

TEST_F(ManagedServerSettingsTest, WaitIsRaisedToZeroAndCappedAt3600) {
  // The two ends are treated differently: -5 is accepted and stored as 0, while 3601 below is
  // refused.
  auto saved = SaveManager(kDefaultManagerRevision, true, -5);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->values, (ManagedServerSettingsValues{true, 0}));
  EXPECT_EQ(Row(), "1|0|0|NULL|NULL");

  // Sent with the current revision, so that the range and not a revision conflict is the reason
  // for the refusal.
  auto too_long = SaveManager(saved->revision, true, 3601);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "managed settings invalid: graceful shutdown wait must be between 0 and 3600 seconds");
  EXPECT_EQ(Row(), "1|0|0|NULL|NULL");

  // The refused save did not move the revision, so the one from the first save still fits.
  auto longest = SaveManager(saved->revision, true, 3600);
  ASSERT_TRUE(longest.has_value()) << longest.error().message();
  EXPECT_EQ(Document().values.graceful_shutdown_wait_seconds, 3600);
  // The saves with -5 and 3600 count; the refused one left no audit entry.
  EXPECT_EQ(CountAudit("managed_server_settings.saved"), 2);
  EXPECT_EQ(QueryText("SELECT detail_json FROM audit_events WHERE action = "
                      "'managed_server_settings.saved' ORDER BY rowid DESC LIMIT 1"),
            R"({"gracefulShutdownWaitSeconds":3600,"keepAlive":true})");
}

TEST_F(ManagedServerSettingsTest, StaleOrBlankRevisionIsRefusedEvenForEqualValues) {
  auto first = SaveManager(kDefaultManagerRevision, true, 60);
  ASSERT_TRUE(first.has_value());
  // The revision from before the first save, an empty one, and the current one with a leading
  // space: the base is compared exactly, without trimming.
  for (const std::string& base :
       {std::string(kDefaultManagerRevision), std::string(""), " " + first->revision}) {
    // These values equal the stored ones, so the revision check has to come before the shortcut
    // that answers an unchanged save without writing.
    auto r = SaveManager(base, true, 60);
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_TRUE(IsError(r.error(), palworld::kManagedSettingsRevisionConflict));
    EXPECT_EQ(r.error().message(), "managed settings revision conflict");
  }
  EXPECT_EQ(CountAudit("managed_server_settings.saved"), 1);
}

TEST_F(ManagedServerSettingsTest, MarkSetThenClearedKeepsTheSettings) {
  // The first mark creates the row with the default settings.
  Time at = clock_->Now();
  // The call returns the state it replaced, which is the empty one for a first mark.
  auto previous = SetIntentionalStopState(*store_, {true, "ann", at});
  ASSERT_TRUE(previous.has_value()) << previous.error().message();
  EXPECT_EQ(*previous, IntentionalStopState{});
  EXPECT_EQ(Row(), "0|30|1|ann|" + ToTS(at));

  // The row exists by now, but the mark is not part of the revision, so the default revision still
  // fits as the base.
  auto saved = SaveManager(kDefaultManagerRevision, true, 90);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(Row(), "1|90|1|ann|" + ToTS(at));  // the save keeps the mark

  // A blank name and an absent time are both stored as NULL, as the row below shows.
  previous = SetIntentionalStopState(*store_, {false, "  ", std::nullopt});
  ASSERT_TRUE(previous.has_value());
  // The returned time equals the one set, so it survives being stored as text and read back.
  EXPECT_EQ(*previous, (IntentionalStopState{true, "ann", at}));
  EXPECT_EQ(Row(), "1|90|0|NULL|NULL");
  EXPECT_EQ(Document().revision, saved->revision);
  EXPECT_EQ(CountAudit("managed_server_settings.saved"), 1);  // marks are not audited
}

TEST_F(ManagedServerSettingsTest, StoredNegativeWaitReadsAsZero) {
  // Inserted directly because a save would raise the -1 to 0 before storing it.
  Exec(
      "INSERT INTO managed_server_settings (id, keep_alive_enabled, "
      "graceful_shutdown_wait_seconds, intentional_stop_active, updated_at) VALUES ('default', "
      "1, -1, 0, 'x')");
  ManagedServerSettingsDocument doc = Document();
  EXPECT_EQ(doc.values.graceful_shutdown_wait_seconds, 0);
  // The revision is taken from the raised wait. A client that read 0 can therefore save on top of
  // it, although the table still holds -1.
  EXPECT_EQ(doc.revision, ManagedServerSettingsRevision({true, 0}));
  // The row loader, unlike the document, hands out the stored number as it is.
  EXPECT_EQ(LoadManagedServerSettingsRow(*store_)->graceful_shutdown_wait_seconds, -1);
  EXPECT_TRUE(SaveManager(doc.revision, true, 5).has_value());

  // A mark writes the wait back raised to zero.
  Exec("UPDATE managed_server_settings SET graceful_shutdown_wait_seconds = -1");
  ASSERT_TRUE(SetIntentionalStopState(*store_, {true, "ann", std::nullopt}).has_value());
  EXPECT_EQ(Row(), "1|0|1|ann|NULL");
}

TEST_F(ManagedServerSettingsTest, UnreadableStopTimeFailsEveryOperation) {
  Exec(
      "INSERT INTO managed_server_settings (id, keep_alive_enabled, "
      "graceful_shutdown_wait_seconds, intentional_stop_active, intentional_stop_at, updated_at) "
      "VALUES ('default', 0, 30, 1, 'soon', 'x')");
  EXPECT_FALSE(GetManagedServerSettingsDocument(*store_).has_value());
  EXPECT_FALSE(LoadManagedServerSettingsRow(*store_).has_value());
  // The stored 0 and 30 match this base revision, so the refusal comes from the unreadable time
  // and not from a conflict.
  EXPECT_FALSE(SaveManager(kDefaultManagerRevision, true, 30).has_value());
  // Clearing the mark fails as well: the call has to answer with the previous state, which cannot
  // be read.
  EXPECT_FALSE(SetIntentionalStopState(*store_, {}).has_value());
  EXPECT_EQ(Row(), "0|30|1|NULL|soon");
}

// Saves and marks racing: each side checks that the other never undid its columns (a lost
// keep-alive or wait shows as a revision conflict on the next save, a lost mark as a wrong
// previous state).
TEST_F(ManagedServerSettingsTest, SavesAndMarksNeverUndoEachOther) {
  // An even count, so the last round clears the mark: round 60 stores active false with the name
  // "op-60".
  constexpr int kRounds = 60;
  std::atomic<int> lost{0};
  {
    // Both threads are joined at the end of the enclosing block, so the checks after it see the
    // final state.
    std::jthread saver([&] {
      std::string revision = kDefaultManagerRevision;
      for (int i = 1; i <= kRounds; ++i) {
        // The wait differs in each round, so each save is a real change with a new revision, and
        // the next round builds on the revision this one returned.
        auto r = SaveManager(revision, i % 2 == 1, i);
        if (!r) {
          lost.fetch_add(1);
          ADD_FAILURE() << "save " << i << ": " << r.error().message();
          // Once a round is lost the chain is broken and later rounds would fail for the same
          // reason, so the thread stops here.
          return;
        }
        revision = r->revision;
      }
    });
    std::jthread marker([&] {
      IntentionalStopState last;
      for (int i = 1; i <= kRounds; ++i) {
        IntentionalStopState next{i % 2 == 1, "op-" + std::to_string(i),
                                  clock_->Now() + std::chrono::seconds(i)};
        auto previous = SetIntentionalStopState(*store_, next);
        // The marks form a chain too: each must find exactly the state the round before it wrote,
        // starting from the empty one.
        if (!previous || *previous != last) {
          lost.fetch_add(1);
          ADD_FAILURE() << "mark " << i << " found another previous state";
          return;
        }
        last = next;
      }
    });
  }
  EXPECT_EQ(lost.load(), 0);
  auto row = LoadManagedServerSettingsRow(*store_);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->graceful_shutdown_wait_seconds, kRounds);
  // A cleared mark keeps a name that is not blank.
  EXPECT_EQ(row->intentional_stop.by, "op-" + std::to_string(kRounds));
}

// Adds an adopted game folder, which the combined document needs for its game half. The folder is
// completed before the attach is saved, because attaching to a missing folder is refused.
class ServerSettingsTest : public ManagedServerSettingsTest {
 protected:
  void SetUp() override {
    ManagedServerSettingsTest::SetUp();
    MakeCompleteFolder();
    SaveAttach();
  }
  ServerSettingsDocument Combined() {
    auto doc = GetServerSettingsDocument(*store_);
    EXPECT_TRUE(doc.has_value()) << doc.error().message();
    return doc.value_or(ServerSettingsDocument{});
  }
};

TEST_F(ServerSettingsTest, CombinedDocumentAndSave) {
  ServerSettingsDocument doc = Combined();
  EXPECT_EQ(doc.palworld.settings_path, SettingsPath());
  EXPECT_EQ(doc.managed_server.revision, kDefaultManagerRevision);
  std::string json = EncodeServerSettingsDocument(doc);
  EXPECT_TRUE(HasPrefix(json, R"({"palworld":{"revision":")" + doc.palworld.revision + "\""));
  EXPECT_TRUE(HasSuffix(json, std::string(R"(},"managedServer":{"revision":")") +
                                  kDefaultManagerRevision +
                                  R"(","values":{"keepAlive":false,"gracefulShutdownWaitSeconds":)"
                                  R"(30}}})"));

  // Both halves carry their own base revision, taken from the document just read.
  ServerSettingsUpdateInput in{{doc.palworld.revision, doc.palworld.values},
                               {doc.managed_server.revision, {true, 45}}};
  in.palworld.values.ServerName = "Combined";
  auto saved = ApplyServerSettings(*store_, owner_, in, /*running=*/true);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->palworld.values.ServerName, "Combined");
  EXPECT_EQ(saved->managed_server.values, (ManagedServerSettingsValues{true, 45}));
  EXPECT_EQ(Combined().palworld.revision, saved->palworld.revision);
  EXPECT_EQ(CountAudit("managed_settings.saved"), 1);
  EXPECT_EQ(CountAudit("managed_server_settings.saved"), 1);
  // The game half was saved with running set, and the pending change it leaves asks for a restart.
  EXPECT_EQ(QueryInt("SELECT requires_restart FROM pending_changes WHERE area = 'settings'"), 1);
}

// A combined save whose manager half is refused must leave the game's file as it was.
TEST_F(ServerSettingsTest, RefusedManagerHalfLeavesTheGameFileUntouched) {
  ServerSettingsDocument doc = Combined();
  std::string before = testing::ReadAll(SettingsPath());
  ServerSettingsUpdateInput in{{doc.palworld.revision, doc.palworld.values}, {"stale", {true, 45}}};
  // A changed name makes a write visible: with equal values, the comparison of the file's text
  // below could pass even after one.
  in.palworld.values.ServerName = "Never written";
  auto saved = ApplyServerSettings(*store_, owner_, in, false);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(IsError(saved.error(), palworld::kManagedSettingsRevisionConflict));
  EXPECT_EQ(testing::ReadAll(SettingsPath()), before);

  // The revision is right this time, so the wait of 4000 is what gets refused.
  in.managed_server = {doc.managed_server.revision, {true, 4000}};
  saved = ApplyServerSettings(*store_, owner_, in, false);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(IsError(saved.error(), palworld::kManagedSettingsInvalid));
  EXPECT_EQ(testing::ReadAll(SettingsPath()), before);
  EXPECT_EQ(CountRows("pending_changes"), 0);
  EXPECT_EQ(CountAudit("managed_settings.saved"), 0);

  // A refused game half leaves the manager's settings alone too.
  in.palworld.base_revision = "stale";
  // The manager half is now acceptable by itself, which leaves the game half's stale revision as
  // the cause.
  in.managed_server = {doc.managed_server.revision, {true, 45}};
  saved = ApplyServerSettings(*store_, owner_, in, false);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(CountRows("managed_server_settings"), 0);
}

TEST_F(ServerSettingsTest, DecodesTheRequestBody) {
  // "ManagedServer" is capitalised on purpose: keys are matched without regard to case.
  auto body = ParseJSON(
      R"({"palworld":{"baseRevision":"r1","values":{"ServerName":"X"}},"ManagedServer":)"
      R"({"baseRevision":"r2","values":{"keepAlive":true,"gracefulShutdownWaitSeconds":12}}})");
  ASSERT_TRUE(body.has_value());
  ServerSettingsUpdateInput in;
  ASSERT_TRUE(DecodeServerSettingsUpdateInput(*body, &in).has_value());
  EXPECT_EQ(in.palworld.base_revision, "r1");
  EXPECT_EQ(in.palworld.values.ServerName, "X");
  EXPECT_EQ(in.managed_server.base_revision, "r2");
  EXPECT_EQ(in.managed_server.values, (ManagedServerSettingsValues{true, 12}));
  // The wait is a whole number of seconds, so 1.5 is refused and not rounded.
  auto wrong = ParseJSON(R"({"managedServer":{"values":{"gracefulShutdownWaitSeconds":1.5}}})");
  EXPECT_FALSE(DecodeServerSettingsUpdateInput(*wrong, &in).has_value());
}

}  // namespace
}  // namespace vesk::db
