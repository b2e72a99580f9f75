// The stored startup arguments and their document, and the pending-change rows.
#include "db/managed_startup_args.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/managed_startup_args_internal.h"
#include "db/pending_changes.h"
#include "db/pending_changes_internal.h"
#include "managed_fixture.h"

namespace vesk::db {
namespace {

using testing::ManagedStoreTest;

// Follows the startup arguments from the raw row to the document to a save, together with the
// pending-change rows that saves leave behind. The helpers enter at different depths: one reads
// the bare values, one writes the row by SQL, and one builds the document from the managed record.
// Saves are chained by revision: a save has to name the revision of the values now stored, or it
// is refused as a conflict. Tests that count pending changes after an attach empty that table
// first, so the counts concern only the saves under test.
class ManagedStartupArgsStoreTest : public ManagedStoreTest {
 protected:
  // The owner is added here because the saves pass owner_ as the acting user, and their audit
  // entries name that user.
  void SetUp() override {
    ManagedStoreTest::SetUp();
    AddOwner();
  }
  // Reads the values over a plain connection without looking for a managed record, so it also
  // works before any install is saved.
  Result<palworld::ManagedStartupArgsValues> Values() {
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    return internal::LoadManagedStartupArgsValuesTx(*conn);
  }
  // Writes the row past the checks of a real save, so tests can store what a save would refuse or
  // never produce, such as 2 for the lobby or a JSON object. The old row is deleted first because
  // every call inserts the same id.
  void StoreArgs(int lobby, const std::string& json) {
    Exec("DELETE FROM startup_arguments");
    Exec(
        "INSERT INTO startup_arguments (id, public_lobby_enabled, extra_arguments_json, "
        "updated_at) VALUES ('default', ?, ?, 'x')",
        {lobby, json});
  }
  Result<palworld::ManagedStartupArgsDocument> Document() {
    auto record = internal::LoadManagedServerRecord(*store_);
    EXPECT_TRUE(record.has_value());
    // A missing record is handed on as an empty optional, which leaves it to the builder to answer
    // that the arguments are unavailable.
    return internal::BuildManagedStartupArgsDocument(*store_, record.value_or(std::nullopt));
  }
};

TEST_F(ManagedStartupArgsStoreTest, StoredValuesAreReadNormalised) {
  // With no row stored, the read succeeds and gives the default values.
  auto none = Values();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, palworld::ManagedStartupArgsValues{});

  struct Case {
    int lobby;
    std::string json;
    palworld::ManagedStartupArgsValues want;
  };
  // In the first case four entries become two: the outer spaces of one are trimmed and the two
  // blank ones are dropped. White space alone and a JSON null both read as an empty list.
  const Case cases[] = {
      {1,
       R"([" -useperfthreads ", "", "  ", "-NoAsyncLoadingThread"])",
       {true, {"-useperfthreads", "-NoAsyncLoadingThread"}}},
      {2, "[]", {false, {}}},  // only the value 1 turns the lobby on
      {0, "  \n ", {false, {}}},
      {0, "null", {false, {}}},
  };
  for (const Case& c : cases) {
    StoreArgs(c.lobby, c.json);
    auto v = Values();
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.json;
  }
  // An object, a list holding a number, a cut-off list and a bare text must each fail; reading
  // them as an empty list would hide damaged data.
  for (const char* bad : {R"({"a":1})", R"([1])", "[", "\"-x\""}) {
    StoreArgs(0, bad);
    EXPECT_FALSE(Values().has_value()) << bad;
  }
}

TEST_F(ManagedStartupArgsStoreTest, DocumentTakesThePortFromTheGameSettings) {
  auto none = Document();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsError(none.error(), palworld::kManagedStartupArgsUnavailable));

  MakeCompleteFolder();
  SaveAttach();
  StoreArgs(1, R"(["-useperfthreads"])");
  auto doc = Document();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->executable_path, Root() + "/PalServer.exe");
  // The port comes from the game settings file and not from the startup row. In the preview it
  // stands after the lobby flag and before the extra arguments.
  EXPECT_EQ(doc->derived_public_port, 8211);
  EXPECT_EQ(doc->launch_preview,
            (std::vector<std::string>{"-publiclobby", "-port=8211", "-useperfthreads"}));

  // Settings that need repair (and no defaults to repair them from) only drop the port.
  PutSettings("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(Difficulty=None)\n");
  doc = Document();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_FALSE(doc->derived_public_port.has_value());
  EXPECT_EQ(doc->launch_preview, (std::vector<std::string>{"-publiclobby", "-useperfthreads"}));

  // A settings file that is gone altogether has the same effect as an unusable one: the document
  // is still built, without a port.
  std::filesystem::remove(SettingsPath());
  doc = Document();
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_FALSE(doc->derived_public_port.has_value());

  // Stored arguments that break the model's rules fail the document.
  StoreArgs(0, R"(["-port=1"])");
  // This text decodes well as a list of texts, so the failure comes from the rules on the
  // arguments and not from reading the row.
  doc = Document();
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(IsError(doc.error(), palworld::kManagedStartupArgsInvalid));
}

TEST_F(ManagedStartupArgsStoreTest, ReplacingAnAreaKeepsTheOthers) {
  auto empty = GetPendingChangeSummary(*store_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(EncodePendingChangeSummary(*empty),
            R"({"hasPendingChanges":false,"requiresRestart":false,"requiresStart":false,)"
            R"("items":[]})");

  // Each replacement commits in its own transaction, so the second call works on rows the first
  // has already stored.
  auto replace = [&](std::string_view area, std::string_view summary, bool restart, bool start) {
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(internal::ReplacePendingChangeTx(*tx, area, summary, restart, start).has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  };
  // Two rows share the settings area, so the replacement has to remove both of them; updating just
  // one would leave an old summary behind.
  Exec(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) "
      "VALUES ('a', 'settings', 'old 1', 0, 1), ('b', 'settings', 'old 2', 0, 1)");
  replace("runtime_args", "args", false, true);
  replace("settings", "new", true, false);
  // The summary's flags combine those of its rows: runtime_args needs only a start and settings
  // only a restart, so both flags are true although no single row sets both.
  auto summary = GetPendingChangeSummary(*store_);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(EncodePendingChangeSummary(*summary),
            R"({"hasPendingChanges":true,"requiresRestart":true,"requiresStart":true,"items":)"
            R"([{"area":"runtime_args","summary":"args"},{"area":"settings","summary":"new"}]})");
  // A length of 32 shows that the row has a newly made id instead of the old 'a' or 'b'.
  EXPECT_EQ(QueryText("SELECT length(id) FROM pending_changes WHERE area = 'settings'"), "32");

  // A rolled-back replacement leaves the rows as they were.
  {
    // This transaction leaves its scope without a commit, and that is what undoes the replacement.
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(
        internal::ReplacePendingChangeTx(*tx, "settings", "gone", false, false).has_value());
  }
  EXPECT_EQ(QueryText("SELECT summary FROM pending_changes WHERE area = 'settings'"), "new");
}

// The revision of {"publicLobby":false,"extraArguments":[]}.
constexpr char kDefaultStartupArgsRevision[] =
    "d7edd12fc53007848fc14427b8f084c7b62abbbedefbcc26ae919ae97f97b7d5";

// Pairs the values with the revision the caller bases them on. Nothing is tidied here, so tests
// can pass padded revisions and blank arguments to the save as they are.
palworld::ManagedStartupArgsUpdateInput Update(std::string base, bool lobby,
                                               std::vector<std::string> extra) {
  return {std::move(base), {lobby, std::move(extra)}};
}

TEST_F(ManagedStartupArgsStoreTest, WithoutARecordNothingIsReadOrSaved) {
  auto doc = GetManagedStartupArgsDocument(*store_);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(IsError(doc.error(), palworld::kManagedStartupArgsUnavailable));
  // The base revision is the right one for the defaults, so the refusal can only be about the
  // missing record.
  auto saved = ApplyManagedStartupArgs(*store_, Update(kDefaultStartupArgsRevision, true, {}),
                                       false, owner_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(IsError(saved.error(), palworld::kManagedStartupArgsUnavailable));
  EXPECT_EQ(CountRows("startup_arguments"), 0);
}

TEST_F(ManagedStartupArgsStoreTest, SaveFromTheDefaultsCreatesTheRowChangeAndAudit) {
  MakeCompleteFolder();
  SaveAttach();
  Exec("DELETE FROM pending_changes");
  auto doc = GetManagedStartupArgsDocument(*store_);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Nothing is stored yet, but the document already carries the revision of the default values,
  // which gives the first save a base to name.
  EXPECT_EQ(doc->revision, kDefaultStartupArgsRevision);
  EXPECT_EQ(doc->values, palworld::ManagedStartupArgsValues{});
  EXPECT_EQ(doc->launch_preview, (std::vector<std::string>{"-port=8211"}));

  // The base revision is accepted with spaces around it, and the arguments are normalised before
  // they are stored: the blank one disappears and the padded one is trimmed.
  auto saved = ApplyManagedStartupArgs(
      *store_, Update("  " + doc->revision + " ", true, {" -useperfthreads ", "", "-EpicApp=x"}),
      false, owner_);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->values,
            (palworld::ManagedStartupArgsValues{true, {"-useperfthreads", "-EpicApp=x"}}));
  EXPECT_EQ(saved->revision, palworld::ManagedStartupArgsRevision(saved->values));
  EXPECT_EQ(saved->launch_preview, (std::vector<std::string>{"-publiclobby", "-port=8211",
                                                             "-useperfthreads", "-EpicApp=x"}));
  EXPECT_EQ(QueryText("SELECT id || ' ' || public_lobby_enabled || ' ' || extra_arguments_json "
                      "|| ' ' || updated_at FROM startup_arguments"),
            R"(default 1 ["-useperfthreads","-EpicApp=x"] 2026-03-01T08:05:09Z)");
  // The digits are requires_restart and then requires_start. The save was made for a stopped
  // server, so "01" asks for a start only.
  EXPECT_EQ(QueryText("SELECT summary || ' ' || requires_restart || requires_start FROM "
                      "pending_changes WHERE area = 'runtime_args'"),
            std::string(kManagedStartupArgsSavedStoppedSummary) + " 01");
  // The audit entry holds the number of extra arguments, not their text.
  EXPECT_EQ(QueryText("SELECT actor_username || ' ' || detail_json FROM audit_events WHERE "
                      "action = 'managed_startup_args.saved'"),
            R"(ann {"extraArgCount":2,"managedServerId":"palworld-main","publicLobby":true})");
  auto again = GetManagedStartupArgsDocument(*store_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->revision, saved->revision);
}

TEST_F(ManagedStartupArgsStoreTest, RefusalsWriteNothing) {
  MakeCompleteFolder();
  SaveAttach();
  Exec("DELETE FROM pending_changes");
  // Setting up the install may write audit entries of its own, so later checks compare with this
  // count instead of zero.
  const int64_t audits = CountRows("audit_events");
  struct Case {
    palworld::ManagedStartupArgsUpdateInput input;
    const ErrorKind* want;  // nullptr: an unchanged save, which succeeds
  };
  // The invalid cases name the correct base revision, so that their arguments alone cause the
  // refusal. "-a" with "-A" is refused because repeats are found regardless of letter case.
  const Case cases[] = {
      // A blank base revision conflicts even while nothing is stored.
      {Update("", true, {}), &palworld::kManagedStartupArgsRevisionConflict},
      {Update("   ", false, {}), &palworld::kManagedStartupArgsRevisionConflict},
      {Update(std::string(64, '0'), true, {}), &palworld::kManagedStartupArgsRevisionConflict},
      {Update(kDefaultStartupArgsRevision, false, {"-port=9000"}),
       &palworld::kManagedStartupArgsInvalid},
      {Update(kDefaultStartupArgsRevision, false, {"-a", "-A"}),
       &palworld::kManagedStartupArgsInvalid},
      // Equivalent to the stored values once normalised.
      {Update(kDefaultStartupArgsRevision, false, {"  ", ""}), nullptr},
  };
  for (const Case& c : cases) {
    auto r = ApplyManagedStartupArgs(*store_, c.input, true, owner_);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.input.base_revision;
      EXPECT_TRUE(IsError(r.error(), *c.want)) << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->revision, kDefaultStartupArgsRevision);
    }
  }
  EXPECT_EQ(CountRows("startup_arguments"), 0);
  EXPECT_EQ(CountRows("pending_changes"), 0);
  EXPECT_EQ(CountRows("audit_events"), audits);

  // The same arguments with extra white space after a real save: still nothing written.
  auto first = ApplyManagedStartupArgs(*store_, Update(kDefaultStartupArgsRevision, false, {"-a"}),
                                       true, owner_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Five seconds later, a rewritten row would carry 08:05:14 and not 08:05:09.
  clock_->Advance(std::chrono::seconds(5));
  // This save says the server is stopped, while the first said it was running. If it wrote
  // anything, requires_restart would turn from 1 to 0.
  auto same = ApplyManagedStartupArgs(*store_, Update(first->revision, false, {" -a ", " "}), false,
                                      owner_);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->revision, first->revision);
  EXPECT_EQ(QueryText("SELECT updated_at FROM startup_arguments"), "2026-03-01T08:05:09Z");
  EXPECT_EQ(QueryText("SELECT requires_restart FROM pending_changes"), "1");
  EXPECT_EQ(CountRows("audit_events"), audits + 1);

  // Stored text that is not a list of texts fails the save with the decoding error.
  StoreArgs(0, R"({"a":1})");
  // The base is the last good revision, but the stored text can no longer be decoded, so the error
  // must not pass for a conflict.
  auto broken = ApplyManagedStartupArgs(*store_, Update(first->revision, true, {}), true, owner_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(IsError(broken.error(), palworld::kManagedStartupArgsRevisionConflict));
}

TEST_F(ManagedStartupArgsStoreTest, ActiveThenStoppedSavesKeepOneRuntimeArgsRow) {
  MakeCompleteFolder();
  SaveAttach();
  Exec("DELETE FROM pending_changes");
  auto active =
      ApplyManagedStartupArgs(*store_, Update(kDefaultStartupArgsRevision, true, {}), true, owner_);
  ASSERT_TRUE(active.has_value()) << active.error().message();
  EXPECT_EQ(QueryText("SELECT summary || ' ' || requires_restart || requires_start FROM "
                      "pending_changes"),
            std::string(kManagedStartupArgsSavedRunningSummary) + " 10");
  // The second save builds on the revision the first one returned. Its row replaces the earlier
  // one, so the flags go from "10" to "01" and the count stays at one.
  auto stopped =
      ApplyManagedStartupArgs(*store_, Update(active->revision, false, {}), false, owner_);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(CountRows("pending_changes"), 1);
  EXPECT_EQ(QueryText("SELECT area || ' ' || requires_restart || requires_start FROM "
                      "pending_changes"),
            "runtime_args 01");
  // Pending changes are replaced, but audit entries add up, one for each save.
  EXPECT_EQ(CountAudit("managed_startup_args.saved"), 2);
}

TEST_F(ManagedStartupArgsStoreTest, UnusableSettingsDropTheDerivedPortOfASave) {
  MakeCompleteFolder();
  SaveAttach();
  // Losing the settings file after the attach must not block a save; only the port is missing from
  // the answer.
  std::filesystem::remove(SettingsPath());
  auto saved = ApplyManagedStartupArgs(*store_, Update(kDefaultStartupArgsRevision, true, {"-x"}),
                                       false, owner_);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_FALSE(saved->derived_public_port.has_value());
  EXPECT_EQ(saved->launch_preview, (std::vector<std::string>{"-publiclobby", "-x"}));
}

TEST_F(ManagedStartupArgsStoreTest, OfTwoSavesFromOneRevisionExactlyOneIsStored) {
  MakeCompleteFolder();
  SaveAttach();
  Exec("DELETE FROM pending_changes");
  for (int round = 0; round < 10; ++round) {
    auto doc = GetManagedStartupArgsDocument(*store_);
    ASSERT_TRUE(doc.has_value());
    std::atomic<int> ok{0}, conflicts{0};
    std::atomic<bool> go{false};
    // Declared after the counters and the flag, so that on leaving the scope the threads are
    // joined before the variables they refer to are destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // The lobby flag and the argument differ between the two threads, and the round number
        // makes both differ from what is stored. Otherwise a save could count as unchanged and
        // succeed without writing.
        auto r = ApplyManagedStartupArgs(
            *store_,
            Update(doc->revision, t == 0,
                   {"-round" + std::to_string(round) + "-t" + std::to_string(t)}),
            false, owner_);
        if (r) {
          ++ok;
        } else if (IsError(r.error(), palworld::kManagedStartupArgsRevisionConflict)) {
          ++conflicts;
        }
      });
    }
    // Both threads wait for this flag, which makes their saves more likely to overlap.
    go = true;
    // Destroying the threads joins them, so both counters are final when they are read below.
    threads.clear();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_EQ(conflicts.load(), 1) << "round " << round;
  }
  // Ten rounds with one winner each give ten entries; a refused save leaves none.
  EXPECT_EQ(CountAudit("managed_startup_args.saved"), 10);
  EXPECT_EQ(CountRows("startup_arguments"), 1);
}

TEST_F(ManagedStartupArgsStoreTest, ClearPendingChangesKeepsOtherAreas) {
  Exec(
      "INSERT INTO pending_changes (id, area, summary, requires_restart, requires_start) VALUES "
      "('a', 'settings', 's', 1, 0), ('b', 'runtime_args', 'r', 0, 1), ('c', 'install', 'i', 0, "
      "0), ('d', 'settings', 's2', 0, 1)");
  // An empty list of areas means clear nothing, not clear everything, so all four rows stay.
  ASSERT_TRUE(ClearPendingChanges(*store_, {}).has_value());
  EXPECT_EQ(CountRows("pending_changes"), 4);
  // Both settings rows go, whatever their flags, together with the one for runtime_args.
  ASSERT_TRUE(
      ClearPendingChanges(*store_, {kPendingAreaSettings, kPendingAreaRuntimeArgs}).has_value());
  EXPECT_EQ(QueryText("SELECT group_concat(area) FROM pending_changes"), "install");

  ASSERT_TRUE(store_->Close().has_value());
  EXPECT_TRUE(ClearPendingChanges(*store_, {}).has_value());  // nothing touched
  // Naming an area needs the database, so on a closed store the call fails, while the empty list
  // still succeeds.
  EXPECT_FALSE(ClearPendingChanges(*store_, {kPendingAreaInstall}).has_value());
}

}  // namespace
}  // namespace vesk::db
