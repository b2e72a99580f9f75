// Backup settings and the backup catalogue on a real SQLite file.
#include "db/backups.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "db/backups_internal.h"
#include "support/db_store_fixture.h"
#include "support/json_text.h"

namespace vesk::db {
namespace {

using namespace std::chrono_literals;

using testing::JSON;

// Exercises saving and reading backup settings, and recording, listing, deleting and pruning
// backups, by calling the public functions and then looking at the tables with plain SQL. SQL is
// also used to plant values that a normal save would not write, and triggers make chosen writes
// fail. The fixture's helpers work on the store and a clock the tests move by hand, so expected
// times are exact. Creation time decides the listing order, so a test that relies on that order
// must advance the clock between records. The tests that use plain TEST cover normalising and JSON
// decoding and need no database.
class BackupsTest : public testing::DbStoreTest {
 protected:
  // A managed server whose backup path follows from `root`.
  void PutManagedServer(const std::string& root) {
    // The root is the one bound value and backup_path is stored blank, so any backup path a test
    // sees has to be derived from install_root.
    Exec(
        "INSERT INTO managed_server (id, display_name, install_mode, install_root, "
        "steamcmd_root, executable_path, settings_path, save_path, log_path, backup_path, "
        "install_channel, executable_exists, settings_exists, log_path_exists, save_path_exists, "
        "rest_configured, validation_status, updated_at) VALUES ('palworld-main', 'Managed', "
        "'attach_existing', ?, '', '', '', '', '', '', 'stable', 0, 0, 0, 0, 0, '', 'x')",
        {root});
  }
  // A failed read marks the test as failed but still returns default settings, so the test runs
  // on. The streamed error text is evaluated only when the expectation fails, so error() is not
  // called on a good result.
  BackupSettingsResponse Settings() {
    auto s = GetBackupSettings(*store_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(BackupSettingsResponse{});
  }
  // Like Settings(), this reports a failure without stopping; the caller then sees a default
  // summary with an empty id.
  BackupRecordSummary Record(BackupSuccessInput in) {
    auto r = RecordBackupSuccess(*store_, in);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(BackupRecordSummary{});
  }
  // A backup named `name` one minute after the previous one.
  std::string RecordNamed(const std::string& name) {
    // Advancing first gives every record its own creation time: from 08:05:09 the first gets
    // 08:06:09 and the second 08:07:09. With equal times the order would fall back to the
    // generated ids, which a test cannot predict.
    clock_->Advance(1min);
    BackupSuccessInput in;
    in.name = name;
    // One available copy of 10 bytes with a blank copy id, so an id is generated. The artifact
    // path contains the name, which lets a test recognise the copy later.
    in.copies.push_back({"", "D:/b", "/b", "/b/" + name + ".zip", true, 10, ""});
    return Record(in).backup_id;
  }
  // Keeps the order ListBackups returns, because callers compare order as well as content. A
  // failed listing gives an empty vector after the failure is noted.
  std::vector<std::string> Names() {
    auto list = ListBackups(*store_);
    EXPECT_TRUE(list.has_value()) << list.error().message();
    std::vector<std::string> names;
    if (list) {
      for (const auto& r : list->items) names.push_back(r.name);
    }
    return names;
  }
  // Same for summaries already in hand, such as the deleted ones from a prune, whose order is
  // checked too.
  std::vector<std::string> Names(const std::vector<BackupRecordSummary>& items) {
    std::vector<std::string> names;
    for (const auto& r : items) names.push_back(r.name);
    return names;
  }
};

TEST(BackupNormalizeTest, Destinations) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
    const char* primary;
    std::vector<std::string> want;
  };
  // The primary goes first, then the list in its order. Entries are trimmed, blanks dropped, and
  // repeats found without regard to letter case, the first spelling winning. With primary "A" and
  // the list "a ", "A", "C", the first two repeat the primary and the result is A, C. The unicode
  // case would keep two entries if only ASCII letters were folded.
  const Case cases[] = {
      {"nothing", {}, "", {}},
      {"blank primary and entries", {" ", "\t"}, "  ", {}},
      {"primary first, trimmed", {"B"}, "  A  ", {"A", "B"}},
      {"case and blanks repeat the primary", {"a ", "A", "C"}, "A", {"A", "C"}},
      {"first spelling kept",
       {"D:/Backups", "d:/backups ", "", "E:/x"},
       "",
       {"D:/Backups", "E:/x"}},
      {"unicode lower case", {"\xC3\x84rchiv", "\xC3\xA4rchiv"}, "", {"\xC3\x84rchiv"}},
      {"letter case of paths differs only", {"/srv/B", "/srv/b"}, "/srv/a", {"/srv/a", "/srv/B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::NormalizeBackupDestinations(c.list, c.primary), c.want);
  }
  EXPECT_EQ(internal::BackupDestinationsJSON({" a", "A", "<b>"}), R"(["a","\u003cb\u003e"])");
  EXPECT_EQ(internal::BackupDestinationsJSON({}), "[]");
}

TEST(BackupNormalizeTest, WarningsAndStoredLists) {
  // Warnings are trimmed and blanks dropped, but unlike destinations repeats stay: " x " and "x"
  // give two entries.
  EXPECT_EQ(internal::NormalizeBackupWarnings({" x ", "", " ", "x", "y"}),
            (std::vector<std::string>{"x", "x", "y"}));
  EXPECT_EQ(internal::BackupWarningsJSON({}), "[]");
  EXPECT_EQ(internal::BackupWarningsJSON({" w "}), R"(["w"])");

  // Text that is not a JSON array of strings decodes to an empty list instead of an error. One
  // element of the wrong type discards the whole list, so ["a",2] gives nothing rather than "a". A
  // null element is accepted and becomes an empty string.
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  ", {}},
      {"null", {}},
      {"[", {}},
      {"{}", {}},
      {"[1]", {}},
      {R"(["a",2])", {}},
      {R"(["a",null])", {"a", ""}},
      {R"(["a"])", {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::DecodeStoredTextList(c.text), c.want) << c.text;
  }
}

TEST_F(BackupsTest, DefaultsWithoutARow) {
  // No managed server: no destination at all.
  EXPECT_EQ(JSON(Settings()), R"({"enabled":false,"destinationFolder":"","destinationFolders":[],)"
                              R"("intervalMinutes":60,"deleteBackups":true,"maxBackups":10,)"
                              R"("backupInProgress":false})");
  // Having no managed server is a success with an empty path, so callers must test for the empty
  // string and not just for an error.
  auto path = ManagedBackupPath(*store_);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, "");

  // The blanks around the root must be trimmed before the fixed subfolders are appended, or they
  // would end up inside the path.
  PutManagedServer("  /srv/Palworld ");
  EXPECT_EQ(*ManagedBackupPath(*store_), "/srv/Palworld/Pal/Saved/SaveGames/Backups");
  BackupSettingsResponse s = Settings();
  EXPECT_EQ(s.destination_folder, "/srv/Palworld/Pal/Saved/SaveGames/Backups");
  EXPECT_EQ(s.destination_folders,
            std::vector<std::string>{"/srv/Palworld/Pal/Saved/SaveGames/Backups"});
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.delete_backups);
  EXPECT_EQ(s.interval_minutes, 60);
  EXPECT_EQ(s.max_backups, 10);
  EXPECT_FALSE(s.last_successful_backup_at);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_settings"), 0);  // reading writes nothing

  // The API's fields, once filled.
  s.backup_in_progress = true;
  s.resolved_destination_path = "/r";
  // The first entry has an empty detail and the second has one, so the JSON below shows that the
  // key is left out when empty. The default JSON above likewise has no resolvedDestinations key,
  // while destinationFolders is written as [] even when empty.
  s.resolved_destinations = {{"D", "/r", "ok", "Ready", ""}, {"E", "/e", "error", "No", "gone"}};
  s.last_successful_backup_at = testing::DbTestStart();
  EXPECT_EQ(JSON(s),
            R"({"enabled":false,"destinationFolder":"/srv/Palworld/Pal/Saved/SaveGames/Backups",)"
            R"("destinationFolders":["/srv/Palworld/Pal/Saved/SaveGames/Backups"],)"
            R"("intervalMinutes":60,"deleteBackups":true,"maxBackups":10,)"
            R"("lastSuccessfulBackupAt":"2026-03-01T08:05:09Z","backupInProgress":true,)"
            R"("resolvedDestinationPath":"/r","resolvedDestinations":[)"
            R"({"destinationFolder":"D","resolvedPath":"/r","status":"ok","summary":"Ready"},)"
            R"({"destinationFolder":"E","resolvedPath":"/e","status":"error","summary":"No",)"
            R"("detail":"gone"}]})");
}

TEST_F(BackupsTest, SaveNormalisesDestinations) {
  BackupSettingsInput in;
  in.enabled = true;
  in.destination_folder = " E:/Third ";
  // With the primary trimmed to "E:/Third", "D:/Saves" is new, "d:/saves " repeats it, the blank
  // is dropped and "E:/third" repeats the primary. Two destinations remain, in the spelling first
  // seen.
  in.destination_folders = {"D:/Saves", "d:/saves ", "  ", "E:/third"};
  in.interval_minutes = 15;
  in.delete_backups = false;
  in.max_backups = 3;
  auto saved = SaveBackupSettings(*store_, in);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->destination_folders, (std::vector<std::string>{"E:/Third", "D:/Saves"}));
  EXPECT_EQ(saved->destination_folder, "E:/Third");
  EXPECT_TRUE(saved->enabled);
  EXPECT_FALSE(saved->delete_backups);
  // Joining the columns checks the row in one comparison. In SQL, || with a NULL gives NULL, so
  // last_backup_at, still NULL here, has to be queried on its own.
  EXPECT_EQ(QueryText("SELECT destination_folder || '|' || destination_folders_json || '|' || "
                      "interval_minutes || '|' || max_backups || '|' || delete_backups || '|' || "
                      "updated_at FROM backup_settings WHERE id = 'default'"),
            R"(E:/Third|["E:/Third","D:/Saves"]|15|3|0|2026-03-01T08:05:09Z)");
  // Saving settings is not a backup, so no backup time is made up for a new row.
  EXPECT_EQ(QueryText("SELECT last_backup_at FROM backup_settings"), "<null>");

  // Below 1 keeps the stored interval and maximum; no destinations keep the stored ones.
  BackupSettingsInput keep;
  keep.interval_minutes = 0;
  keep.max_backups = -1;
  saved = SaveBackupSettings(*store_, keep);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->interval_minutes, 15);
  EXPECT_EQ(saved->max_backups, 3);
  EXPECT_EQ(saved->destination_folders, (std::vector<std::string>{"E:/Third", "D:/Saves"}));
  // The switch has no "unset" value as the numbers do: a default input turns backups off even
  // though the stored row had them on.
  EXPECT_FALSE(saved->enabled);
}

TEST_F(BackupsTest, SaveFallsBackToDefaultsAndTheManagedPath) {
  BackupSettingsInput in;  // interval 0, maximum 0, no destination
  // With no destination in the input, no stored row and no managed server there is nothing to fall
  // back to, so the save is refused and no row is created.
  auto refused = SaveBackupSettings(*store_, in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsError(refused.error(), kBackupDestinationRequired));
  EXPECT_EQ(refused.error().message(), "at least one backup destination is required");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_settings"), 0);

  PutManagedServer("/srv/P");
  // The same input now succeeds, because the managed server supplies a destination. The numbers
  // have no stored value to keep yet and take the defaults 60 and 10.
  auto saved = SaveBackupSettings(*store_, in);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->destination_folders,
            std::vector<std::string>{"/srv/P/Pal/Saved/SaveGames/Backups"});
  EXPECT_EQ(saved->interval_minutes, 60);
  EXPECT_EQ(saved->max_backups, 10);

  // Stored values below 1 (written by other means) fall back to the defaults too.
  Exec("UPDATE backup_settings SET interval_minutes = 0, max_backups = -4");
  // The input still holds 0 and 0, so the order of choice shows: input, then the stored 0 and -4,
  // then the defaults. The stored value must pass the same "at least 1" test as the input.
  saved = SaveBackupSettings(*store_, in);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->interval_minutes, 60);
  EXPECT_EQ(saved->max_backups, 10);
}

TEST_F(BackupsTest, StoredRowIsReadLeniently) {
  PutManagedServer("/srv/P");
  // No column list is given, so SQLite expects a value for each column in table order; a new
  // column in backup_settings means changing this statement. The unreadable destination list
  // counts as empty, which leaves the trimmed folder as the one destination.
  Exec(
      "INSERT INTO backup_settings VALUES ('default', 2, ' D:/x ', 'not json', 5, 7, 4, '  ', "
      "'x')");
  BackupSettingsResponse s = Settings();
  EXPECT_TRUE(s.enabled);  // any non-zero value
  EXPECT_TRUE(s.delete_backups);
  EXPECT_EQ(s.destination_folders, std::vector<std::string>{"D:/x"});  // managed path not added
  EXPECT_FALSE(s.last_successful_backup_at);                           // blank is absent

  // The offset is applied and the fraction kept: 08:05:09 at +01:00 is 07:05:09 UTC, with all nine
  // digits.
  Exec("UPDATE backup_settings SET last_backup_at = '2026-03-01T08:05:09.123456789+01:00'");
  EXPECT_EQ(ToTS(*Settings().last_successful_backup_at), "2026-03-01T07:05:09.123456789Z");

  // A blank time reads as absent, but text that is not a time is an error, and the message quotes
  // the value so the bad row can be found.
  Exec("UPDATE backup_settings SET last_backup_at = 'yesterday'");
  auto broken = GetBackupSettings(*store_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("yesterday"), std::string::npos);
  BackupSettingsInput in;
  in.destination_folder = "D:/y";
  // Saving and recording fail on the same unreadable time, even though this input has a usable
  // destination. The count below shows that the refused recording leaves no record.
  EXPECT_FALSE(SaveBackupSettings(*store_, in).has_value());
  EXPECT_FALSE(RecordBackupSuccess(*store_, {}).has_value());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_records"), 0);

  // A managed record that cannot be read fails every settings read.
  Exec("UPDATE backup_settings SET last_backup_at = NULL");
  // The backup time was cleared just before, so this is the remaining unreadable value and the
  // failures below must come from the managed record.
  Exec("UPDATE managed_server SET ue4ss_last_applied_at = 'soon'");
  EXPECT_FALSE(GetBackupSettings(*store_).has_value());
  EXPECT_FALSE(ManagedBackupPath(*store_).has_value());
}

TEST_F(BackupsTest, RecordAPartialBackup) {
  BackupSuccessInput in;
  in.created_by = "  ann ";
  in.warnings = {" save folder busy ", " ", "save folder busy"};
  in.copies = {
      {"  ", "D:/a", "/a", "/a/x.zip", false, 100, "  disk full  "},
      {"copy-2", "D:/b", "/b", "/b/x.zip", true, 50, "  "},
  };
  BackupRecordSummary r = Record(in);
  EXPECT_EQ(r.backup_id.size(), 32u);
  // No name was given, so one is built from the creation time, in UTC.
  EXPECT_EQ(r.name, "Backup 2026-03-01 08:05:09 UTC");
  EXPECT_EQ(r.kind, "manual");
  // One of two copies is available. All available gives "available", as the test with no copies
  // shows; a mix gives "partial".
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.created_by, "ann");
  // 100 + 50: the size of the unavailable copy is counted as well.
  EXPECT_EQ(r.total_size_bytes, 150);
  EXPECT_EQ(r.copy_count, 2);
  EXPECT_EQ(r.available_copy_count, 1);
  // The first copy is unavailable, so the primary path comes from the second.
  EXPECT_EQ(r.primary_artifact_path, "/b/x.zip");
  ASSERT_EQ(r.copies.size(), 2u);
  EXPECT_EQ(r.copies[0].copy_id.size(), 32u);  // a blank copy id gets a new one
  // The error text was two blanks. It is trimmed to nothing and stored as NULL, and the JSON below
  // has no error key for that copy.
  EXPECT_EQ(QueryText("SELECT error_text FROM backup_copies WHERE id = 'copy-2'"), "<null>");
  EXPECT_EQ(JSON(r),
            R"({"backupId":")" + r.backup_id +
                R"(","name":"Backup 2026-03-01 08:05:09 UTC","kind":"manual",)"
                R"("status":"partial","createdAt":"2026-03-01T08:05:09Z","createdBy":"ann",)"
                R"("primaryArtifactPath":"/b/x.zip","totalSizeBytes":150,"warningCount":2,)"
                R"("warnings":["save folder busy","save folder busy"],"copyCount":2,)"
                R"("availableCopyCount":1,"copies":[{"copyId":")" +
                r.copies[0].copy_id +
                R"(","destinationFolder":"D:/a","resolvedPath":"/a","artifactPath":"/a/x.zip",)"
                R"("available":false,"sizeBytes":100,"error":"disk full"},)"
                R"({"copyId":"copy-2","destinationFolder":"D:/b","resolvedPath":"/b",)"
                R"("artifactPath":"/b/x.zip","available":true,"sizeBytes":50}]})");

  // The first backup created the settings row with the defaults and the backup time.
  EXPECT_EQ(QueryText("SELECT enabled || '|' || destination_folder || '|' || "
                      "destination_folders_json || '|' || interval_minutes || '|' || "
                      "delete_backups || '|' || max_backups || '|' || last_backup_at || '|' || "
                      "updated_at FROM backup_settings"),
            "0||[]|60|1|10|2026-03-01T08:05:09Z|2026-03-01T08:05:09Z");
}

TEST_F(BackupsTest, RecordStampsOnlyTheTimeAndSaveKeepsIt) {
  BackupSettingsInput in;
  in.enabled = true;
  in.destination_folder = "D:/x";
  in.interval_minutes = 30;
  ASSERT_TRUE(SaveBackupSettings(*store_, in).has_value());
  // Separates the save from the backup: 08:05:09 plus 90 seconds is the 08:06:39 expected as the
  // backup time.
  clock_->Advance(90s);

  BackupSuccessInput done;
  done.name = " Nightly ";  // kept as given
  done.kind = "scheduled";
  BackupRecordSummary r = Record(done);
  EXPECT_EQ(r.name, " Nightly ");
  EXPECT_EQ(r.kind, "scheduled");
  EXPECT_EQ(r.status, "available");  // no copies: every copy is available
  EXPECT_TRUE(r.copies.empty());
  EXPECT_EQ(r.primary_artifact_path, "");
  // A summary recorded without copies writes "copies":null, not an empty array, so readers of the
  // JSON must accept null here.
  EXPECT_NE(JSON(r).find(R"("copyCount":0,"availableCopyCount":0,"copies":null})"),
            std::string::npos)
      << JSON(r);
  EXPECT_EQ(JSON(r).find("primaryArtifactPath"), std::string::npos);

  // Recording updates an existing settings row without resetting it: the switch and the interval
  // of 30 are as saved.
  BackupSettingsResponse s = Settings();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.interval_minutes, 30);
  EXPECT_EQ(ToTS(*s.last_successful_backup_at), "2026-03-01T08:06:39Z");

  // Saving writes back the time it read.
  clock_->Advance(1h);
  in.enabled = false;
  auto saved = SaveBackupSettings(*store_, in);
  ASSERT_TRUE(saved.has_value());
  // One hour passes before this save, so the backup time stays at 08:06:39 while updated_at moves
  // to 09:06:39. If a save stamped or cleared the backup time, the two values would show it.
  EXPECT_EQ(ToTS(*saved->last_successful_backup_at), "2026-03-01T08:06:39Z");
  EXPECT_EQ(QueryText("SELECT updated_at FROM backup_settings"), "2026-03-01T09:06:39Z");
}

TEST_F(BackupsTest, RecordFailureStoresNothing) {
  // The trigger refuses just the copy for /bad, so the failure comes while the backup is being
  // written. In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open,
  // so the three zero counts below depend on the function rolling back the record, the other copy
  // and the settings row itself.
  Exec(
      "CREATE TRIGGER refuse_copy BEFORE INSERT ON backup_copies WHEN NEW.resolved_path = '/bad' "
      "BEGIN SELECT RAISE(ABORT, 'copy refused'); END");
  BackupSuccessInput in;
  in.copies = {{"", "D:/a", "/a", "/a/x.zip", true, 1, ""},
               {"", "D:/b", "/bad", "/bad/x.zip", true, 1, ""}};
  auto r = RecordBackupSuccess(*store_, in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "copy refused");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_records"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_copies"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_settings"), 0);
}

TEST_F(BackupsTest, ListNewestFirstWithCopiesInOrder) {
  auto empty = ListBackups(*store_);
  ASSERT_TRUE(empty.has_value());
  // An empty catalogue is a success and writes items as [], not null. Coverage comes back blank
  // from the listing.
  EXPECT_EQ(JSON(*empty), R"({"coverage":{"status":"","summary":"","entries":[]},"items":[],)"
                          R"("backupInProgress":false})");

  RecordNamed("one");
  RecordNamed("two");
  BackupSuccessInput in;
  in.name = "three";
  // The copies are given in the order z, b, a, so reading them back as /m/a.zip, /m/b.zip,
  // /z/3.zip shows that they are sorted by path and not by insertion or copy id. The unavailable
  // one sorts last.
  in.copies = {{"c1", "D", "/z", "/z/3.zip", false, 1, ""},
               {"c2", "D", "/m", "/m/b.zip", true, 2, ""},
               {"c3", "D", "/m", "/m/a.zip", true, 3, ""}};
  clock_->Advance(1min);
  std::string three = Record(in).backup_id;
  EXPECT_EQ(Names(), (std::vector<std::string>{"three", "two", "one"}));

  // A record without a stored primary takes the first available copy in list order.
  Exec(
      "UPDATE backup_records SET primary_artifact_path = NULL, warnings_json = 'oops' WHERE id "
      "= ?",
      {three});
  // The id is trimmed before the lookup, so surrounding blanks and a newline still find the
  // record.
  auto got = BackupByID(*store_, "  " + three + "\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->copies.size(), 3u);
  EXPECT_EQ(got->copies[0].artifact_path, "/m/a.zip");
  EXPECT_EQ(got->copies[1].artifact_path, "/m/b.zip");
  EXPECT_EQ(got->copies[2].artifact_path, "/z/3.zip");
  EXPECT_EQ(got->primary_artifact_path, "/m/a.zip");
  EXPECT_EQ(got->available_copy_count, 2);
  EXPECT_TRUE(got->warnings.empty());  // unreadable warnings read as none
  EXPECT_EQ(got->warning_count, 0);
  EXPECT_NE(JSON(*got).find(R"("warningCount":0,"warnings":[],)"), std::string::npos);

  // Ties on the creation time fall back to the id, descending.
  Exec("UPDATE backup_records SET created_at = '2026-03-01T09:00:00Z'");
  // The new ids make the tie-break visible: descending c, b, a is two, three, one, which differs
  // from the earlier order three, two, one.
  Exec("UPDATE backup_records SET id = 'a' WHERE name = 'one'");
  Exec("UPDATE backup_records SET id = 'c' WHERE name = 'two'");
  Exec("UPDATE backup_records SET id = 'b' WHERE name = 'three'");
  EXPECT_EQ(Names(), (std::vector<std::string>{"two", "three", "one"}));

  // One unreadable creation time fails the whole listing, even for the two good records.
  // Unreadable warnings, by contrast, just read as none.
  Exec("UPDATE backup_records SET created_at = 'later' WHERE id = 'a'");
  EXPECT_FALSE(ListBackups(*store_).has_value());
}

TEST_F(BackupsTest, DeleteAndUnknownIDs) {
  std::string keep = RecordNamed("keep");
  std::string gone = RecordNamed("gone");
  auto unknown = DeleteBackup(*store_, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsError(unknown.error(), kBackupNotFound));
  EXPECT_EQ(unknown.error().message(), "backup not found");
  // A blank id is reported as not found, the same as an unknown one, and not as a separate kind of
  // error.
  EXPECT_TRUE(IsError(BackupByID(*store_, "").error(), kBackupNotFound));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_records"), 2);

  // The summary is returned with its copies although the rows are gone afterwards. It is the
  // caller's last chance to learn the artifact paths.
  auto deleted = DeleteBackup(*store_, gone);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(deleted->name, "gone");
  ASSERT_EQ(deleted->copies.size(), 1u);
  EXPECT_EQ(deleted->copies[0].artifact_path, "/b/gone.zip");  // for the caller to remove
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_copies WHERE backup_id = ?", {gone}), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"keep"});
  // Deleting twice is an error the second time, so a caller that retries must expect "not found".
  EXPECT_TRUE(IsError(DeleteBackup(*store_, gone).error(), kBackupNotFound));
}

TEST_F(BackupsTest, Prune) {
  for (const char* name : {"b1", "b2", "b3", "b4", "b5"}) RecordNamed(name);
  struct Case {
    int64_t keep;
    std::vector<std::string> deleted;
    std::vector<std::string> left;
  };
  // The cases share one store and run in order, each starting from what the last one left. Keeping
  // 5 or 7 of five deletes nothing, keeping 3 removes the two oldest, and repeating 3 finds
  // nothing to do. A keep of -1 acts as zero and removes the last three, so a caller must not use
  // a negative number to mean "no limit".
  const Case cases[] = {
      {5, {}, {"b5", "b4", "b3", "b2", "b1"}},
      {7, {}, {"b5", "b4", "b3", "b2", "b1"}},
      {3, {"b2", "b1"}, {"b5", "b4", "b3"}},
      {3, {}, {"b5", "b4", "b3"}},
      {-1, {"b5", "b4", "b3"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    BackupPruneResult pruned = PruneBackups(*store_, c.keep);
    ASSERT_TRUE(pruned.status.has_value()) << pruned.status.error().message();
    // Deleted backups are reported newest first, like the listing, so b2 comes before b1.
    EXPECT_EQ(Names(pruned.deleted), c.deleted);
    EXPECT_EQ(Names(), c.left);
  }
  // The copy rows go with their records; none may be left pointing to a pruned backup.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_copies"), 0);
}

TEST_F(BackupsTest, PruneFailureKeepsWhatWasDeleted) {
  for (const char* name : {"b1", "b2", "b3", "b4"}) RecordNamed(name);
  Exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON backup_records WHEN OLD.name = 'b1' BEGIN "
      "SELECT RAISE(ABORT, 'delete refused'); END");
  // Keeping 1 spares b4. Then b3 and b2 are deleted, and b1 is refused by the trigger. Each
  // deletion stands on its own, so the failure does not bring b3 and b2 back.
  BackupPruneResult pruned = PruneBackups(*store_, 1);
  ASSERT_FALSE(pruned.status.has_value());
  EXPECT_EQ(pruned.status.error().message(), "delete refused");
  // The result carries the error and the finished deletions together, so a caller should handle
  // the deleted list even when status is an error.
  EXPECT_EQ(Names(pruned.deleted), (std::vector<std::string>{"b3", "b2"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"b4", "b1"}));
  // The refused backup keeps its copy: its deletion was rolled back whole.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM backup_copies"), 2);
}

TEST(BackupDecodeTest, SettingsInput) {
  // The upper-case key shows that field names match without regard to case. A null inside the
  // array becomes an empty string instead of failing the decode.
  auto doc = ParseJSON(R"({"enabled":true,"DESTINATIONFOLDER":"D:/x","destinationFolders":)"
                       R"(["a",null],"intervalMinutes":5,"deleteBackups":null,"maxBackups":2})");
  ASSERT_TRUE(doc.has_value());
  BackupSettingsInput in;
  // Set to true beforehand so that a null that was decoded as false would be noticed.
  in.delete_backups = true;
  ASSERT_TRUE(DecodeBackupSettingsInput(*doc, &in).has_value());
  EXPECT_TRUE(in.enabled);
  EXPECT_EQ(in.destination_folder, "D:/x");
  EXPECT_EQ(in.destination_folders, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(in.interval_minutes, 5);
  EXPECT_TRUE(in.delete_backups);  // null keeps the value
  EXPECT_EQ(in.max_backups, 2);
  // A number with a fraction is refused for an integer field, not rounded.
  auto bad = ParseJSON(R"({"intervalMinutes":1.5})");
  EXPECT_FALSE(DecodeBackupSettingsInput(*bad, &in).has_value());
}

}  // namespace
}  // namespace vesk::db
