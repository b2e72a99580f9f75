// Backups below the API: where archives may go and what they hold, the archive itself, a run's
// failure paths through a failing file system, the timetable on a settable clock and the loop's
// wake-ups. A real store on a temporary file and a managed install root of fake copies.
#include "control/backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "control/backup_archive.h"
#include "control/backup_paths.h"
#include "control/control_fixture.h"
#include "control/script_attachments.h"
#include "db/backups.h"
#include "db/errors.h"
#include "db/managed_server.h"
#include "db/managed_server_internal.h"
#include "eventing/manager.h"
#include "script/value.h"
#include "support/fake_clock.h"
#include "support/faulty_fs.h"
#include "support/managed_game.h"
#include "support/many_files.h"
#include "support/racers.h"
#include "support/staging_leftover.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- Destinations and coverage, over given paths.

TEST(BackupPathsTest, PathContains) {
  struct Case {
    const char* parent;
    const char* child;
    bool want;
  };
  const Case cases[] = {
      {"/srv/a", "/srv/a", true},
      {"/srv/a", "/srv/a/b/c", true},
      {"/srv/a/", " /srv/a/./b ", true},
      {"/srv/a", "/srv/ab", false},
      {"/srv/a", "/srv", false},
      {"/srv/a", "/srv/a/../b", false},
      {"/srv/A", "/srv/a/b", false},
      {"/", "/x", true},
      {"", "/x", false},
      {"/x", "  ", false},
      {"rel", "/rel/x", false},
      {"rel", "rel/x", true},
      {".", "x", true},
      {".", "../x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control::PathContains(c.parent, c.child), c.want) << c.parent << " " << c.child;
  }
}

TEST(BackupPathsTest, ResolveDestinationPath) {
  struct Case {
    const char* root;
    const char* text;
    const char* want;  // the folder, or the failure's text
  };
  const Case cases[] = {
      {"/srv/Server/Backups", "daily", "/srv/Server/Backups/daily"},
      {"/srv/Server/Backups", " . ", "/srv/Server/Backups"},
      {"/srv/Server/Backups", "../x",
       "relative backup destinations must stay inside the managed backup root"},
      {"/srv/Server/Backups", "a/../../Backups2",
       "relative backup destinations must stay inside the managed backup root"},
      {"/srv/Server/Backups", "/mnt//b/../c/", "/mnt/c"},
      {"", "/mnt/c", "/mnt/c"},
      {"  ", "daily", "managed backup path is not configured yet"},
      {"/srv/Server/Backups", "   ", "backup destination is required"},
  };
  for (const Case& c : cases) {
    auto got = control::ResolveBackupDestinationPath(c.root, c.text);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.root << " | " << c.text;
  }
}

db::ManagedPathConfigDraft Derived(const std::string& root) {
  return db::internal::DerivedManagedPaths(root);
}

TEST(BackupPathsTest, DestinationsAgainstTheProtectedPaths) {
  const std::string overlap =
      "backup destinations cannot point at or contain managed save, settings, or log paths";
  struct Case {
    const char* folder;
    const char* resolved;
    const char* error;  // empty: usable
  };
  const Case cases[] = {
      // The default destination and folders below it lie inside the save path.
      {"/srv/S/Pal/Saved/SaveGames/Backups", "/srv/S/Pal/Saved/SaveGames/Backups", ""},
      {"daily", "/srv/S/Pal/Saved/SaveGames/Backups/daily", ""},
      {"/srv/S/Pal/Saved/SaveGames", "/srv/S/Pal/Saved/SaveGames", overlap.c_str()},
      {"/srv/S/Pal/Saved/SaveGames/0", "/srv/S/Pal/Saved/SaveGames/0", overlap.c_str()},
      {"/srv/S/Pal/Saved/Logs/x", "/srv/S/Pal/Saved/Logs/x", overlap.c_str()},
      {"/srv/S/Pal", "/srv/S/Pal", overlap.c_str()},
      // Inside the saved-data root but outside the three paths; and letter case counts.
      {"/srv/S/Pal/Saved/Mine", "/srv/S/Pal/Saved/Mine", ""},
      {"/srv/S/pal/saved/savegames", "/srv/S/pal/saved/savegames", ""},
      {"/mnt/b", "/mnt/b", ""},
      {"/mnt/b/daily", "/mnt/b/daily", ""},
      {"../x", "", "relative backup destinations must stay inside the managed backup root"},
  };
  std::vector<std::string> folders;
  for (const Case& c : cases) folders.push_back(c.folder);
  auto got = control::ResolveBackupDestinations(Derived("/srv/S"), folders);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].folder);
    EXPECT_EQ(got[i].configured_path, cases[i].folder);
    EXPECT_EQ(got[i].resolved_path, cases[i].resolved);
    EXPECT_EQ(got[i].validation_error ? got[i].validation_error->message() : "", cases[i].error);
  }

  // Without a managed backup root a relative destination cannot be placed; an absolute one can.
  db::ManagedPathConfigDraft blank = Derived("/srv/S");
  blank.backup_path = "";
  auto rel = control::ResolveBackupDestinations(blank, {"daily", "/mnt/b"});
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0].validation_error->message(), "managed backup path is not configured yet");
  EXPECT_FALSE(rel[1].validation_error.has_value());
}

TEST(BackupPathsTest, SourcesAndCoverage) {
  TempDir dir;
  const std::string root = dir.Sub("S");
  fs::create_directories(root + "/Pal/Saved/SaveGames");
  // Outside the saved-data root, inside the install root.
  const std::string elsewhere = root + "/elsewhere";
  fs::create_directories(elsewhere + "/Logs");
  std::ofstream(elsewhere + "/PalWorldSettings.ini") << "x";
  FileSystem& files = *FileSystem::Default();
  const std::string saved = root + "/Pal/Saved";

  // The derived layout: everything comes through the saved-data root, present or not.
  auto derived = control::ResolveBackupSources(Derived(root), files, {"/mnt/b"});
  EXPECT_EQ(derived.coverage.status, "available");
  EXPECT_EQ(derived.coverage.summary, "Managed save, settings, and log coverage is ready.");
  ASSERT_EQ(derived.coverage.entries.size(), 3u);
  EXPECT_EQ(derived.coverage.entries[0].source_path, saved);
  for (int i : {1, 2}) {
    EXPECT_EQ(derived.coverage.entries[i].summary,
              "Included through the managed saved-data root backup.");
  }
  ASSERT_EQ(derived.sources.size(), 1u);
  EXPECT_EQ(derived.sources[0].archive_root, "Saved");
  EXPECT_TRUE(derived.skip_items.empty()) << "neither the backup root nor /mnt/b exists";
  // Known by what it is once it exists, under any name.
  fs::create_directories(root + "/Pal/Saved/SaveGames/Backups");
  derived = control::ResolveBackupSources(Derived(root), files, {"/mnt/b"});
  fs::rename(root + "/Pal/Saved/SaveGames/Backups", root + "/Pal/Saved/SaveGames/Renamed");
  ASSERT_EQ(derived.skip_items.size(), 1u);
  EXPECT_TRUE(derived.Skipped(*files.Lstat(root + "/Pal/Saved/SaveGames/Renamed")));
  EXPECT_FALSE(derived.Skipped(*files.Lstat(saved)));

  // Settings and logs outside the root: copied when present, "reduced" when missing or blank.
  db::ManagedPathConfigDraft outside = Derived(root);
  outside.settings_path = elsewhere + "/PalWorldSettings.ini";
  outside.log_path = elsewhere + "/Logs";
  auto extra = control::ResolveBackupSources(outside, files);
  EXPECT_EQ(extra.coverage.status, "available");
  ASSERT_EQ(extra.sources.size(), 3u);
  EXPECT_EQ(extra.sources[1].archive_root, "managed-extra/settings/PalWorldSettings.ini");
  EXPECT_EQ(extra.sources[2].archive_root, "managed-extra/logs/Logs");
  EXPECT_EQ(extra.coverage.entries[1].summary,
            "The managed settings path will be copied separately.");

  outside.settings_path = elsewhere + "/missing.ini";
  outside.log_path = "  ";
  auto reduced = control::ResolveBackupSources(outside, files);
  EXPECT_EQ(reduced.coverage.status, "reduced");
  EXPECT_EQ(reduced.coverage.summary,
            "Backups are available, but some optional managed sources are missing right now.");
  EXPECT_EQ(reduced.coverage.entries[1].summary, "The managed settings path is missing right now.");
  EXPECT_EQ(reduced.coverage.entries[1].status, "reduced");
  EXPECT_EQ(reduced.coverage.entries[2].summary, "No managed logs path is configured.");
  EXPECT_EQ(reduced.coverage.entries[2].source_path, "");
  EXPECT_EQ(reduced.sources.size(), 1u);

  // One that leads outside the install root is not copied: "reduced", with the reason.
  fs::create_directories(dir.Sub("beyond"));
  fs::create_symlink(dir.Sub("beyond"), elsewhere + "/ToBeyond");
  outside.log_path = elsewhere + "/ToBeyond";
  auto refused = control::ResolveBackupSources(outside, files);
  EXPECT_EQ(refused.coverage.entries[2].status, "reduced");
  EXPECT_EQ(refused.coverage.entries[2].summary,
            "The managed logs path " + elsewhere + "/ToBeyond leads outside the install root.");
  EXPECT_EQ(refused.sources.size(), 1u);
  EXPECT_FALSE(refused.refusal.has_value());

  // No save path, or one whose parent is missing: "unavailable" with one entry and no source.
  for (const std::string& save : {std::string(""), dir.Sub("nothing/SaveGames")}) {
    db::ManagedPathConfigDraft p = Derived(root);
    p.save_path = save;
    auto none = control::ResolveBackupSources(p, files);
    EXPECT_EQ(none.coverage.status, "unavailable");
    EXPECT_EQ(none.coverage.summary, "Managed save data is not ready for backup yet.");
    ASSERT_EQ(none.coverage.entries.size(), 1u);
    EXPECT_EQ(none.coverage.entries[0].key, "saved_data");
    EXPECT_EQ(none.coverage.entries[0].summary,
              save.empty() ? "No managed save path is configured yet."
                           : "The managed saved-data root is not available yet.");
    EXPECT_TRUE(none.sources.empty());
  }
}

TEST(BackupNamesTest, NamesAndDueTimes) {
  const Time t = FromUnixNanos(1772356504LL * 1000000000LL + 999);  // 2026-03-01 09:15:04 UTC
  EXPECT_EQ(control::BackupArchiveName(t, "0a1b2c3d"),
            "palworld-backup-20260301-091504Z-0a1b2c3d.zip");
  EXPECT_EQ(control::BackupDisplayName(t), "Backup 2026-03-01 09:15:04 UTC");
  EXPECT_EQ(control::BackupDueAfter(t, 60), t + 60min);
  EXPECT_EQ(control::BackupDueAfter(t, 100000000), t + std::chrono::minutes(100000000));
  // Beyond the instants representable, or beyond what a nanosecond count holds: never.
  EXPECT_EQ(control::BackupDueAfter(t, 130000000), std::nullopt);
  EXPECT_EQ(control::BackupDueAfter(t, 153722868), std::nullopt);
  EXPECT_EQ(control::BackupDueAfter(t, 9007199254740991), std::nullopt);
}

// ---- The engine over a store and a managed install root.

// Reads an archive back: each entry's name and compression method, in order.
struct ZipEntry {
  std::string name;
  int method;
  std::string data;
};
std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << path;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    if (f != nullptr) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back({st.name, st.comp_method, data});
  }
  zip_close(za);
  return out;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Files directly in a folder whose names begin with `prefix`.
std::vector<std::string> FilesIn(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The installer as a run sees it: idle, busy, or holding the run in JobActive until released.
class FakeInstall final : public control::InstallActivity {
 public:
  bool JobActive() override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    return active_;
  }
  void SetActive(bool active) {
    std::lock_guard lock(mu_);
    active_ = active;
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(10s), [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool active_ = false;  // guarded by mu_
  bool hold_ = false;    // guarded by mu_
  int calls_ = 0;        // guarded by mu_
};

class BackupsTest : public ControlFixture, public ManagedGame {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>();
    faulty_ = std::make_shared<FaultyFileSystem>();
    install_ = std::make_shared<FakeInstall>();
    control::RuntimeOptions options;
    options.clock = clock_;
    options.install_activity = install_;
    Boot(options, clock_);
    SaveManagedRecord(*store_, owner_);
    temp_ = dir_.Sub("tmp");
    fs::create_directories(temp_);
    // The saved data: nested folders, names that differ only in case, an empty folder, and an
    // earlier archive in the default destination that no new archive may hold.
    const std::string saved = root_.Sub("Pal/Saved");
    fs::create_directories(saved + "/SaveGames/0/abc/Players");
    fs::create_directories(saved + "/Empty/Inner");
    fs::create_directories(saved + "/SaveGames/Backups");
    std::ofstream(saved + "/SaveGames/0/abc/Level.sav") << "level";
    std::ofstream(saved + "/SaveGames/0/abc/Players/p1.sav") << "p1";
    std::ofstream(saved + "/SaveGames/0/abc/level.sav") << "lower";
    std::ofstream(saved + "/SaveGames/Backups/old.zip") << "old";
    std::ofstream(saved + "/b.txt") << "b";
    std::ofstream(saved + "/B.txt") << "B";
  }
  void TearDown() override {
    backups_.reset();
    ControlFixture::TearDown();
  }

  control::Backups& Make(bool loop = false, std::chrono::milliseconds tick = 30s,
                         control::BackupBudget budget = {}) {
    control::BackupOptions o;
    o.fs = faulty_;
    o.temp_parent = temp_;
    o.run_loop = loop;
    o.tick = tick;
    o.budget = budget;
    backups_ = std::make_shared<control::Backups>(Rt(), o);
    return *backups_;
  }

  void Save(const std::string& body_json) {
    db::BackupSettingsInput in;
    auto v = ParseJSON(body_json);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(db::DecodeBackupSettingsInput(*v, &in).has_value());
    auto saved = backups_->SaveSettings(in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }
  size_t Catalogued() {
    auto list = db::ListBackups(*store_);
    EXPECT_TRUE(list.has_value());
    return list ? list->items.size() : 0;
  }
  std::string DefaultDest() { return root_.Sub("Pal/Saved/SaveGames/Backups"); }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<FaultyFileSystem> faulty_;
  std::shared_ptr<FakeInstall> install_;
  std::string temp_;
  std::shared_ptr<control::Backups> backups_;
};

TEST_F(BackupsTest, ManualBackupPacksTheSavedDataOnceAndCopiesItEverywhere) {
  auto& b = Make();
  const std::string inside = root_.Sub("Pal/Saved/Mine");
  const std::string outer = dir_.Sub("outer");
  Save(R"({"destinationFolder":")" + outer + R"(","destinationFolders":[")" + outer +
       R"(/daily",")" + inside + R"("]})");
  auto made = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->kind, "manual");
  EXPECT_EQ(made->created_by, "owner");
  EXPECT_EQ(made->status, "available");
  EXPECT_EQ(made->name, "Backup 2026-03-01 08:05:09 UTC");
  ASSERT_EQ(made->copies.size(), 3u);
  // The second the archive was started, then a random part.
  const std::string name = BasePath(made->primary_artifact_path);
  EXPECT_TRUE(name.starts_with("palworld-backup-20260301-080509Z-") && name.ends_with(".zip") &&
              name.size() == std::string("palworld-backup-20260301-080509Z-0a1b2c3d.zip").size())
      << name;
  // The catalogue orders copies by their folder.
  auto has_artifact = [](const db::BackupRecordSummary& r, const std::string& path) {
    for (const auto& c : r.copies) {
      if (c.artifact_path == path) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_artifact(*made, outer + "/" + name));
  EXPECT_EQ(made->total_size_bytes, 3 * made->copies[0].size_bytes);

  // Files only, "Saved/..." in depth-first byte order, all Deflate; no earlier archive and no
  // destination inside the saved data.
  auto entries = ReadZip(outer + "/" + name);
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{
                "Saved/B.txt", "Saved/Config/WindowsServer/PalWorldSettings.ini",
                "Saved/SaveGames/0/abc/Level.sav", "Saved/SaveGames/0/abc/Players/p1.sav",
                "Saved/SaveGames/0/abc/level.sav", "Saved/b.txt"}));
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  EXPECT_EQ(entries[4].data, "lower");
  for (const std::string& d : {outer, outer + "/daily", inside}) {
    EXPECT_EQ(FilesIn(d), std::vector<std::string>{name}) << d;
  }
  EXPECT_TRUE(FilesIn(temp_).empty());
  EXPECT_FALSE(b.InProgress());

  // A second backup in the same second waits into the next one, while the first holds the flag
  // no other may start; the listing shows the run.
  auto second = std::async(std::launch::async,
                           [&] { return b.Create(nullptr, control::kBackupKindManual, owner_); });
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_TRUE(b.InProgress());
  EXPECT_TRUE(b.List()->backup_in_progress);
  // Scripts see the run through the backend's attachment.
  auto events = eventing::NewManager(store_);
  control::AttachBackupsToScriptBackend(*events, backups_);
  auto script_sees_a_run = [&] {
    const script::ScriptValue state = events->backend()->LiveServerState(Context::Background());
    const script::ScriptValue* backup = state.Find("backup");
    const script::ScriptValue* in_progress = backup ? backup->Find("inProgress") : nullptr;
    return in_progress != nullptr && in_progress->String() == "true";
  };
  EXPECT_TRUE(script_sees_a_run());
  auto busy = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(IsError(busy.error(), control::kBackupBusy));
  EXPECT_EQ(busy.error().message(), "backup already running");
  clock_->Advance(1s);
  auto next = second.get();
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_TRUE(
      BasePath(next->primary_artifact_path).starts_with("palworld-backup-20260301-080510Z-"))
      << next->primary_artifact_path;
  EXPECT_EQ(Catalogued(), 2u);
  EXPECT_FALSE(script_sees_a_run());
  // Once the backups are gone (the API server closed), scripts read no run.
  backups_.reset();
  EXPECT_FALSE(script_sees_a_run());
}

TEST_F(BackupsTest, RefusalsBeforeAnythingIsWritten) {
  auto& b = Make();
  install_->SetActive(true);
  auto blocked = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "wait for the current install or update job to finish before creating a backup");
  install_->SetActive(false);

  Save(R"({"destinationFolder":")" + root_.Sub("Pal/Saved/Logs") + R"("})");
  EXPECT_EQ(b.Settings()->resolved_destinations[0].status, "misconfigured");
  auto misconfigured = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(misconfigured.has_value());
  EXPECT_EQ(misconfigured.error().message(),
            "backup destinations cannot point at or contain managed save, settings, or log paths");
  EXPECT_EQ(Catalogued(), 0u);
  EXPECT_TRUE(FilesIn(temp_).empty());
  EXPECT_FALSE(b.InProgress());
}

TEST_F(BackupsTest, AFailedCopyTakesBackEveryCopy) {
  auto& b = Make();
  const std::string first = dir_.Sub("first");
  const std::string second = dir_.Sub("second");
  Save(R"({"destinationFolder":")" + first + R"(","destinationFolders":[")" + second + R"("]})");
  faulty_->Inject({.op = FsOp::kOpenWrite, .path_contains = second + "/"});
  auto failed = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("input/output error"), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(FilesIn(first).empty());
  EXPECT_TRUE(FilesIn(second).empty());
  EXPECT_TRUE(FilesIn(temp_).empty());
  EXPECT_EQ(Catalogued(), 0u);

  // A source that cannot be read fails the archive when libzip writes it.
  clock_->Advance(1s);
  faulty_->Clear();
  faulty_->Inject({.op = FsOp::kRead, .path_suffix = "p1.sav"});
  auto unread = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(unread.has_value());
  EXPECT_NE(unread.error().message().find("p1.sav"), std::string::npos) << unread.error().message();
  EXPECT_TRUE(FilesIn(first).empty());
  EXPECT_TRUE(FilesIn(temp_).empty());
  EXPECT_EQ(Catalogued(), 0u);
  EXPECT_FALSE(b.InProgress());
}

// Whatever another program put in the save folder, the archive holds the regular files below
// it and nothing else, and the backup says what it left out.
TEST_F(BackupsTest, LinksSpecialFilesAndUnsafeNamesAreLeftOutAndReported) {
  auto& b = Make();
  const std::string saves = root_.Sub("Pal/Saved/SaveGames");
  std::ofstream(dir_.Sub("secret.txt")) << "secret";
  fs::create_directories(dir_.Sub("elsewhere"));
  std::ofstream(dir_.Sub("elsewhere/other.sav")) << "other";
  fs::create_symlink(dir_.Sub("secret.txt"), saves + "/leak-token");
  fs::create_symlink(dir_.Sub("elsewhere"), saves + "/linkdir");
  fs::create_symlink(saves + "/loop", saves + "/loop");
  ASSERT_EQ(::mkfifo((saves + "/pipe").c_str(), 0644), 0);
  std::ofstream(saves + "/..\\..\\..\\evil.txt") << "evil";
  fs::create_directories(saves + "/odd:folder");
  std::ofstream(saves + "/odd:folder/x.sav") << "x";
  const std::string outer = dir_.Sub("outer");
  Save(R"({"destinationFolder":")" + outer + R"("})");

  auto made = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(Names(ReadZip(made->copies[0].artifact_path)),
            (std::vector<std::string>{
                "Saved/B.txt", "Saved/Config/WindowsServer/PalWorldSettings.ini",
                "Saved/SaveGames/0/abc/Level.sav", "Saved/SaveGames/0/abc/Players/p1.sav",
                "Saved/SaveGames/0/abc/level.sav", "Saved/b.txt"}));
  EXPECT_EQ(made->warnings,
            (std::vector<std::string>{
                "4 items were left out of the archive (not a regular file or folder): "
                "Saved/SaveGames/leak-token, Saved/SaveGames/linkdir, Saved/SaveGames/loop, "
                "Saved/SaveGames/pipe.",
                "2 items were left out of the archive (a name not safe for every extractor): "
                "Saved/SaveGames/..\\..\\..\\evil.txt, Saved/SaveGames/odd:folder/."}));
  EXPECT_FALSE(b.InProgress());
}

// The default file system, except that a hook runs just before the walk opens anything in a
// folder (a file or a folder, by its path): what another program can do between the listing and
// the open.
class ChangeOnOpenFileSystem final : public FileSystemWrapper {
 public:
  explicit ChangeOnOpenFileSystem(std::function<void(const std::string& path)> before_open)
      : FileSystemWrapper(FileSystem::Default()), before_open_(std::move(before_open)) {}
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& p) override {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, base().OpenDirectory(p));
    return std::unique_ptr<Directory>(std::make_unique<Dir>(std::move(dir), this));
  }

 private:
  class Dir final : public DirectoryWrapper {
   public:
    Dir(std::unique_ptr<Directory> base, ChangeOnOpenFileSystem* fs)
        : DirectoryWrapper(std::move(base)), fs_(fs) {}
    Result<std::unique_ptr<Directory>> OpenDir(const std::string& name) override {
      fs_->before_open_(path() + "/" + name);
      VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, base().OpenDir(name));
      return std::unique_ptr<Directory>(std::make_unique<Dir>(std::move(dir), fs_));
    }
    Result<RegularFile> OpenFile(const std::string& name) override {
      fs_->before_open_(path() + "/" + name);
      return base().OpenFile(name);
    }

   private:
    ChangeOnOpenFileSystem* fs_;
  };

  const std::function<void(const std::string&)> before_open_;
};

// Whatever becomes of an entry between the listing and the open, the run neither waits nor
// fails nor packs anything from outside: an entry gone or of another kind by then is left out
// and reported, and a save renamed over its name is packed as the file it is now. A file that
// cannot be opened for another reason still fails the run.
TEST_F(BackupsTest, EntriesThatChangeUnderTheWalkAreLeftOutAndTheRunGoesOn) {
  // As the walk names it: through the resolved source.
  const std::string abc = fs::canonical(root_.Sub("Pal/Saved/SaveGames/0/abc")).string();
  const std::string outside = dir_.Sub("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.txt") << "secret";
  const std::string standard =
      "Saved/B.txt, Saved/Config/WindowsServer/PalWorldSettings.ini, "
      "Saved/SaveGames/0/abc/Level.sav, Saved/SaveGames/0/abc/Players/p1.sav, "
      "Saved/SaveGames/0/abc/level.sav, Saved/b.txt";
  struct Case {
    std::string name;
    std::string opened;  // the path whose open is preceded by the change
    std::function<void(const std::string&)> change;
    std::string entries;  // the archive's entry names, joined by ", "
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"file turned into a FIFO",
       abc + "/Players/p1.sav",
       [](const std::string& p) {
         fs::remove(p);
         EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
       },
       "Saved/B.txt, Saved/Config/WindowsServer/PalWorldSettings.ini, "
       "Saved/SaveGames/0/abc/Level.sav, Saved/SaveGames/0/abc/level.sav, Saved/b.txt",
       {"1 item was left out of the archive (changed or removed while the backup ran): "
        "Saved/SaveGames/0/abc/Players/p1.sav."}},
      {"file removed",
       abc + "/level.sav",
       [](const std::string& p) { fs::remove(p); },
       "Saved/B.txt, Saved/Config/WindowsServer/PalWorldSettings.ini, "
       "Saved/SaveGames/0/abc/Level.sav, Saved/SaveGames/0/abc/Players/p1.sav, Saved/b.txt",
       {"1 item was left out of the archive (changed or removed while the backup ran): "
        "Saved/SaveGames/0/abc/level.sav."}},
      {"save written beside and renamed over",
       abc + "/Level.sav",
       [](const std::string& p) {
         std::ofstream(p + ".new") << "newer level";
         fs::rename(p + ".new", p);
       },
       standard,
       {}},
      {"folder swapped for a link to outside",
       abc + "/Players",
       [&](const std::string& p) {
         fs::rename(p, p + ".aside");
         fs::create_symlink(outside, p);
       },
       "Saved/B.txt, Saved/Config/WindowsServer/PalWorldSettings.ini, "
       "Saved/SaveGames/0/abc/Level.sav, Saved/SaveGames/0/abc/level.sav, Saved/b.txt",
       {"1 item was left out of the archive (changed or removed while the backup ran): "
        "Saved/SaveGames/0/abc/Players."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool changed = false;
    control::BackupOptions o;
    o.fs = std::make_shared<ChangeOnOpenFileSystem>([&](const std::string& path) {
      if (path != c.opened || changed) return;
      changed = true;
      c.change(path);
    });
    o.temp_parent = temp_;
    o.run_loop = false;
    backups_ = std::make_shared<control::Backups>(Rt(), o);
    Save(R"({"destinationFolder":")" + dir_.Sub("outer") + R"("})");
    auto made = std::async(std::launch::async, [&] {
      return backups_->Create(nullptr, control::kBackupKindManual, owner_);
    });
    ASSERT_EQ(made.wait_for(Scaled(10s)), std::future_status::ready);
    auto got = made.get();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(changed);
    const std::vector<ZipEntry> entries = ReadZip(got->copies[0].artifact_path);
    std::string names;
    for (const ZipEntry& e : entries) {
      names += (names.empty() ? "" : ", ") + e.name;
      EXPECT_EQ(e.data.find("secret"), std::string::npos) << e.name;
      if (e.name == "Saved/SaveGames/0/abc/Level.sav" && c.name.starts_with("save")) {
        EXPECT_EQ(e.data, "newer level");
      }
    }
    EXPECT_EQ(names, c.entries);
    EXPECT_EQ(got->warnings, c.warnings);
    EXPECT_FALSE(backups_->InProgress());

    // Put the tree back for the next case.
    if (fs::is_symlink(abc + "/Players")) {
      fs::remove(abc + "/Players");
      fs::rename(abc + "/Players.aside", abc + "/Players");
    }
    fs::remove(abc + "/Players/p1.sav");
    std::ofstream(abc + "/Players/p1.sav") << "p1";
    std::ofstream(abc + "/level.sav") << "lower";
    clock_->Advance(1s);
  }

  // A file that cannot be opened for another reason fails the run, and nothing is catalogued.
  auto& b = Make();
  const size_t before = Catalogued();
  faulty_->Inject({.op = FsOp::kOpenRead, .errnum = EACCES, .path_suffix = "p1.sav"});
  auto denied = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "open " + abc + "/Players/p1.sav: permission denied");
  // A folder that cannot be opened fails it as well.
  clock_->Advance(1s);
  faulty_->Inject({.op = FsOp::kOpenDir, .errnum = EACCES, .path_suffix = "/Players"});
  auto unlisted = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_EQ(unlisted.error().message(), "open " + abc + "/Players: permission denied");
  EXPECT_EQ(Catalogued(), before);
  EXPECT_TRUE(FilesIn(temp_).empty());
}

// The default file system, except that a hook runs at the first read of each file opened in
// a folder (by its path): what the game can do to a save while the archive reads it.
class ChangeOnReadFileSystem final : public FileSystemWrapper {
 public:
  explicit ChangeOnReadFileSystem(std::function<void(const std::string& path)> on_read)
      : FileSystemWrapper(FileSystem::Default()), on_read_(std::move(on_read)) {}
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& p) override {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, base().OpenDirectory(p));
    return std::unique_ptr<Directory>(std::make_unique<Dir>(std::move(dir), this));
  }

 private:
  class File final : public RandomAccessFile {
   public:
    File(std::unique_ptr<RandomAccessFile> base, std::string path, ChangeOnReadFileSystem* fs)
        : base_(std::move(base)), path_(std::move(path)), fs_(fs) {}
    Result<size_t> Read(const RawReadPass& pass, uint64_t offset, char* buf, size_t n) override {
      if (!read_) fs_->on_read_(path_);
      read_ = true;
      return base_->Read(pass, offset, buf, n);
    }

   private:
    std::unique_ptr<RandomAccessFile> base_;
    const std::string path_;
    ChangeOnReadFileSystem* fs_;
    bool read_ = false;
  };
  class Dir final : public DirectoryWrapper {
   public:
    Dir(std::unique_ptr<Directory> base, ChangeOnReadFileSystem* fs)
        : DirectoryWrapper(std::move(base)), fs_(fs) {}
    Result<std::unique_ptr<Directory>> OpenDir(const std::string& name) override {
      VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, base().OpenDir(name));
      return std::unique_ptr<Directory>(std::make_unique<Dir>(std::move(dir), fs_));
    }
    Result<RegularFile> OpenFile(const std::string& name) override {
      VESK_ASSIGN_OR_RETURN(RegularFile opened, base().OpenFile(name));
      opened.file = std::make_unique<File>(std::move(opened.file), path() + "/" + name, fs_);
      return opened;
    }

   private:
    ChangeOnReadFileSystem* fs_;
  };

  const std::function<void(const std::string&)> on_read_;
};

// A save that grows or is cut short while the archive reads it is packed as far as the size it
// had when it was opened (as much as is there), and the backup names it in a warning.
TEST_F(BackupsTest, ASaveChangedWhileReadIsPackedAsItWasWhenOpenedAndNamed) {
  const std::string level =
      fs::canonical(root_.Sub("Pal/Saved/SaveGames/0/abc")).string() + "/Level.sav";
  struct Case {
    std::string name;
    off_t size_after;  // what the file is made while it is read
    std::string packed;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"grows by 64 MiB", off_t{5} + (64 << 20), "level",
       "1 item changed while it was read, and was packed as far as its size when opened: "
       "Saved/SaveGames/0/abc/Level.sav (grew: packed as its first 5 bytes)."},
      {"cut short", 2, "le",
       "1 item changed while it was read, and was packed as far as its size when opened: "
       "Saved/SaveGames/0/abc/Level.sav (cut short: 2 bytes of 5 bytes read)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(level) << "level";
    control::BackupOptions o;
    o.fs = std::make_shared<ChangeOnReadFileSystem>([&](const std::string& path) {
      if (path == level) {
        ASSERT_EQ(::truncate(path.c_str(), c.size_after), 0);
      }
    });
    o.temp_parent = temp_;
    o.run_loop = false;
    backups_ = std::make_shared<control::Backups>(Rt(), o);
    Save(R"({"destinationFolder":")" + dir_.Sub("outer") + R"("})");
    auto got = backups_->Create(nullptr, control::kBackupKindManual, owner_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    bool found = false;
    for (const ZipEntry& e : ReadZip(got->copies[0].artifact_path)) {
      if (e.name != "Saved/SaveGames/0/abc/Level.sav") continue;
      found = true;
      EXPECT_EQ(e.data, c.packed);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(got->warnings, std::vector<std::string>{c.warning});
    clock_->Advance(1s);
  }
}

// A file of the log folder with another name elsewhere (the database's journal linked in, say)
// is no log: it is left out and named. A save with two names is packed as before.
TEST_F(BackupsTest, ALogWithAnotherNameIsLeftOutAndNamed) {
  auto& b = Make();
  const std::string logs = root_.Sub("Pal/Saved/Logs");
  fs::create_directories(logs);
  std::ofstream(logs + "/Pal.log") << "log";
  std::ofstream(dir_.Sub("journal")) << "password hashes";
  fs::create_hard_link(dir_.Sub("journal"), logs + "/journal.log");
  fs::create_hard_link(root_.Sub("Pal/Saved/SaveGames/0/abc/Level.sav"),
                       root_.Sub("Pal/Saved/SaveGames/0/abc/Level-copy.sav"));
  Save(R"({"destinationFolder":")" + dir_.Sub("outer") + R"("})");
  auto made = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::set<std::string> names;
  for (const ZipEntry& e : ReadZip(made->copies[0].artifact_path)) {
    names.insert(e.name);
    EXPECT_EQ(e.data.find("password"), std::string::npos) << e.name;
  }
  EXPECT_TRUE(names.contains("Saved/Logs/Pal.log"));
  EXPECT_FALSE(names.contains("Saved/Logs/journal.log"));
  EXPECT_TRUE(names.contains("Saved/SaveGames/0/abc/Level-copy.sav"));
  EXPECT_EQ(made->warnings,
            std::vector<std::string>{"1 item was left out of the archive (a log file with another "
                                     "name elsewhere (a hard link)): Saved/Logs/journal.log."});
}

// A folder of thousands of files is packed while the process may hold only a few hundred
// descriptors: each file is open only while its bytes are packed.
TEST_F(BackupsTest, AWideFolderIsPackedWithAFewDescriptors) {
  auto& b = Make();
  const std::string wide = root_.Sub("Pal/Saved/SaveGames/wide");
  fs::create_directories(wide);
  constexpr int kFiles = 3000;
  ASSERT_TRUE(MakeEmptyFiles(wide, "s", kFiles));
  Save(R"({"destinationFolder":")" + dir_.Sub("outer") + R"("})");
  size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit narrow = before;
  narrow.rlim_cur = open_now + 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
  auto made = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  size_t wide_entries = 0;
  for (const ZipEntry& e : ReadZip(made->copies[0].artifact_path)) {
    if (e.name.starts_with("Saved/SaveGames/wide/")) ++wide_entries;
  }
  EXPECT_EQ(wide_entries, static_cast<size_t>(kFiles));
}

// A save of 10 GiB (sparse: no disk is used) holds a run for a long time; closing the backups
// (the server's shutdown) ends it within seconds: it fails, nothing is catalogued and its
// temporary folder is gone.
TEST_F(BackupsTest, CloseEndsARunInTheMiddleOfAHugeSave) {
  // Told to pack a sparse file however far its holes go, so that its read is long.
  auto& b = Make(false, 30s, {.max_hole_bytes = uint64_t{1} << 50});
  const std::string huge = root_.Sub("Pal/Saved/SaveGames/0/abc/Huge.sav");
  { std::ofstream(huge) << ""; }
  ASSERT_EQ(::truncate(huge.c_str(), off_t{10} << 30), 0);
  Save(R"({"destinationFolder":")" + dir_.Sub("outer") + R"("})");
  const size_t before = Catalogued();
  auto made = std::async(std::launch::async,
                         [&] { return b.Create(nullptr, control::kBackupKindManual, owner_); });
  // The run's temporary folder is there: the archive is being built. (Closed whatever happens,
  // so that the run ends with the test.)
  EXPECT_TRUE(WaitUntil([&] { return !fs::is_empty(temp_); }, Scaled(10s)));
  const auto asked = std::chrono::steady_clock::now();
  b.Close();
  ASSERT_EQ(made.wait_for(Scaled(5s)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(5s));
  auto got = made.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(control::kBackupStopped)) << got.error().message();
  EXPECT_EQ(got.error().message(), "backup stopped: the server is shutting down: context canceled");
  EXPECT_EQ(Catalogued(), before);
  EXPECT_TRUE(fs::is_empty(temp_));
  EXPECT_FALSE(b.InProgress());
  // A later run fails at once.
  auto later = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(control::kBackupStopped));
  fs::remove(huge);
}

// A backup's budgets: a sparse file far larger than its data is left out and named (its holes
// found without a byte read), one with few holes is packed; past the budget of entries or of
// bytes the run fails with nothing archived or catalogued.
TEST_F(BackupsTest, BudgetsOfEntriesBytesAndHoles) {
  const std::string abc = root_.Sub("Pal/Saved/SaveGames/0/abc");
  {
    std::ofstream(abc + "/Huge.sav") << "first bytes";
    std::ofstream(abc + "/Small.sav") << "";
  }
  ASSERT_EQ(::truncate((abc + "/Huge.sav").c_str(), off_t{1} << 40), 0);
  // 1 MiB of holes, within the allowance: packed as zeros.
  ASSERT_EQ(::truncate((abc + "/Small.sav").c_str(), off_t{1} << 20), 0);
  struct Case {
    std::string name;
    control::BackupBudget budget;
    std::string failure;  // empty: the backup is made
  };
  const std::vector<Case> cases = {
      {"shipped budget", {}, ""},
      {"entries",
       {.max_entries = 5},
       "backup too large: more than 5 files and folders below the backup's sources; nothing was "
       "archived"},
      {"bytes",
       {.max_bytes = 1 << 20},
       "backup too large: more than 1 MiB in the files below the backup's sources (the first "
       "past it: Saved/SaveGames/0/abc/Small.sav); nothing was archived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& b = Make(false, 30s, c.budget);
    Save(R"({"destinationFolder":")" + dir_.Sub("outer") + R"("})");
    const size_t before = Catalogued();
    const auto started = std::chrono::steady_clock::now();
    auto made = b.Create(nullptr, control::kBackupKindManual, owner_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, Scaled(10s));
    EXPECT_TRUE(FilesIn(temp_).empty());
    if (!c.failure.empty()) {
      ASSERT_FALSE(made.has_value());
      EXPECT_TRUE(made.error().Is(control::kBackupTooLarge)) << made.error().message();
      EXPECT_EQ(made.error().message(), c.failure);
      EXPECT_EQ(Catalogued(), before);
      clock_->Advance(1s);
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->warnings,
              std::vector<std::string>{
                  "1 item was left out of the archive (a sparse file far larger than the data it "
                  "holds): Saved/SaveGames/0/abc/Huge.sav (1 TiB, 4 KiB of data)."});
    bool small = false;
    for (const ZipEntry& e : ReadZip(made->copies[0].artifact_path)) {
      EXPECT_NE(e.name, "Saved/SaveGames/0/abc/Huge.sav");
      if (e.name == "Saved/SaveGames/0/abc/Small.sav") small = e.data == std::string(1 << 20, '\0');
    }
    EXPECT_TRUE(small);
    clock_->Advance(1s);
  }
  fs::remove(abc + "/Huge.sav");
}

// Another program exchanges two folders below SaveGames with links beside them, one to an outside
// folder and one to a folder of secrets, as fast as it can (renameat2 with RENAME_EXCHANGE),
// while the game writes its world save beside the old one and renames it over, again and again:
// each of 30 backups succeeds, no archive holds anything from outside the saved data, and every
// archive holds a whole world save.
TEST_F(BackupsTest, FoldersSwappedForLinksDuringThirtyBackupsNeverLeadOut) {
  auto& b = Make();
  const std::string saves = root_.Sub("Pal/Saved/SaveGames");
  const std::string outside = dir_.Sub("outside");
  const std::string secrets = dir_.Sub("secrets");
  fs::create_directories(outside);
  fs::create_directories(secrets);
  std::ofstream(outside + "/other.sav") << "other";
  std::ofstream(secrets + "/discord-token.txt") << "bot-token";
  std::ofstream(secrets + "/vesk.db") << "db";
  const std::vector<std::string> swapped = {saves + "/swap-a", saves + "/swap-b"};
  for (const std::string& dir : swapped) {
    fs::create_directories(dir + "/inner");
    std::ofstream(dir + "/inner/" + fs::path(dir).filename().string() + ".sav") << "inside";
  }
  fs::create_symlink(outside, swapped[0] + "-link");
  fs::create_symlink(secrets, swapped[1] + "-link");
  const std::string level = saves + "/0/abc/Level.sav";
  const std::string filler(8 * 1024, 'x');
  std::ofstream(level) << "level 0 " << filler << " end";
  Save(R"({"destinationFolder":")" + dir_.Sub("outer") + R"("})");

  std::atomic<int> exchanges{0};
  std::atomic<int> replaced{0};
  int written = 0;  // the writer's own
  Racers racers;
  racers.Start([&] { ExchangeWithLinks(swapped, exchanges); });
  racers.Start([&] {
    ReplaceByRename(level, "level " + std::to_string(++written) + " " + filler + " end", replaced);
  });
  ASSERT_TRUE(WaitUntil([&] { return exchanges.load() > 0 && replaced.load() > 0; }));

  std::vector<std::string> archives;
  for (int i = 0; i < 30; ++i) {
    auto made = b.Create(nullptr, control::kBackupKindManual, owner_);
    ASSERT_TRUE(made.has_value()) << "backup " << i << ": " << made.error().message();
    archives.push_back(made->copies[0].artifact_path);
    clock_->Advance(1s);
  }
  const int exchanged_during = exchanges.load();
  racers.Stop();
  EXPECT_GT(exchanged_during, 30);
  EXPECT_GT(replaced.load(), 30);

  const std::set<std::string> allowed = {
      "Saved/B.txt",
      "Saved/Config/WindowsServer/PalWorldSettings.ini",
      "Saved/SaveGames/0/abc/Level.sav",
      "Saved/SaveGames/0/abc/Level.sav.tmp",
      "Saved/SaveGames/0/abc/Players/p1.sav",
      "Saved/SaveGames/0/abc/level.sav",
      "Saved/SaveGames/swap-a/inner/swap-a.sav",
      "Saved/SaveGames/swap-a-link/inner/swap-a.sav",
      "Saved/SaveGames/swap-b/inner/swap-b.sav",
      "Saved/SaveGames/swap-b-link/inner/swap-b.sav",
      "Saved/b.txt",
  };
  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    bool has_level = false;
    for (const ZipEntry& e : ReadZip(archive)) {
      EXPECT_TRUE(allowed.contains(e.name)) << e.name;
      if (e.name != "Saved/SaveGames/0/abc/Level.sav") continue;
      // The file that was opened, whole, not part of a newer one.
      has_level = true;
      EXPECT_TRUE(e.data.starts_with("level ") && e.data.ends_with(filler + " end"))
          << e.data.substr(0, 20) << " ... (" << e.data.size() << " bytes)";
    }
    EXPECT_TRUE(has_level);
  }
}

// A destination may hold the manager's data directory (an archive written there reads nothing
// of it), never lie in it: the copy is made and deleted through the folder held, and one inside
// the data directory is refused with nothing made there.
TEST_F(BackupsTest, ADestinationMayHoldTheDataDirectoryButNeverLieInIt) {
  const char* was = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_env = was != nullptr ? was : "";
  const std::string config = fs::canonical(dir_.path()).string() + "/config";
  fs::create_directories(config + "/VESK/server");
  std::ofstream(config + "/VESK/server/discord-token.txt") << "bot-token";
  ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.c_str(), 1), 0);
  auto& b = Make();
  Save(R"({"destinationFolder":")" + config + R"("})");
  auto made = b.Create(nullptr, control::kBackupKindManual, owner_);
  EXPECT_TRUE(made.has_value()) << made.error().message();
  if (made) {
    EXPECT_EQ(FilesIn(config, "palworld-"),
              std::vector<std::string>{BasePath(made->primary_artifact_path)});
    EXPECT_TRUE(b.Delete(made->backup_id).has_value());
    EXPECT_TRUE(FilesIn(config, "palworld-").empty());
  }
  clock_->Advance(1s);
  Save(R"({"destinationFolder":")" + config + R"(/VESK/server/backups"})");
  auto refused = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "backup destinations cannot point at or inside the server's data directory");
  EXPECT_FALSE(fs::exists(config + "/VESK/server/backups"));
  if (was != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved_env.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(BackupArchiveTest, SafeEntryNames) {
  for (const char* name : {"Saved/SaveGames/0/Level.sav", "Saved/a b/é.sav", "Saved/.hidden"}) {
    EXPECT_TRUE(control::SafeArchiveEntryName(name)) << name;
  }
  for (const char* name :
       {"Saved/..\\x", "Saved/a:b", "Saved/a*", "Saved/a?", "Saved/a\"b", "Saved/a<b", "Saved/a>b",
        "Saved/a|b", "Saved/a\tb", "Saved/\x7f", "Saved/\xff\xfe"}) {
    EXPECT_FALSE(control::SafeArchiveEntryName(name)) << name;
  }
  // A long list names the first ten and counts the rest.
  control::BackupArchiveReport report;
  for (int i = 0; i < 12; ++i) report.not_regular.Add("f" + std::to_string(i));
  EXPECT_EQ(report.Warnings(),
            std::vector<std::string>{"12 items were left out of the archive (not a regular file "
                                     "or folder): f0, f1, f2, f3, f4, f5, f6, f7, f8, f9 and 2 "
                                     "more."});
}

// What runs cut short by a killed process left is removed at the next start; a folder that a
// live run holds, and anything not made by a run, stays.
TEST_F(BackupsTest, LeftoversOfCutRunsAreRemoved) {
  const std::string dead = temp_ + "/vesk-backup-dead";
  const std::string live = temp_ + "/vesk-backup-live";
  LeaveOwnFolder(dead);
  LeaveOwnFolder(live);
  fs::create_directories(dead + "/inner");
  fs::create_directories(temp_ + "/vesk-other");
  std::ofstream(dead + "/inner/palworld-backup-x.zip") << "partial";
  // Named like a run's folder, but not one this manager made: no marker, a forged one, one that
  // others may enter, another account's.
  struct Foreign {
    std::string name;
    std::optional<std::string> marker;
    mode_t mode;
    std::optional<uid_t> owner;
  };
  std::vector<Foreign> foreign = {{"vesk-backup-bare", "", 0700, std::nullopt},
                                  {"vesk-backup-forged", "1:1\n", 0700, std::nullopt},
                                  {"vesk-backup-open", std::nullopt, 0755, std::nullopt}};
  // Only an administrator can give a folder to another account.
  if (::geteuid() == 0) foreign.push_back({"vesk-backup-theirs", std::nullopt, 0700, 65534});
  for (const Foreign& f : foreign) {
    LeaveOwnFolder(temp_ + "/" + f.name, f.marker, f.mode, f.owner);
    std::ofstream(temp_ + "/" + f.name + "/theirs.txt") << "keep";
  }
  std::ofstream(temp_ + "/vesk-backup-file") << "not a folder";
  fs::create_symlink(dir_.Sub("elsewhere"), temp_ + "/vesk-backup-link");
  // Staging folders a copy left, and folders that only have such a name.
  const std::string staging = root_.Sub("Pal/.vesk-copy-abc");
  LeaveStaging(staging);
  fs::create_directories(root_.Sub("Pal/Saved/SaveGames/Backups"));
  LeaveStaging(root_.Sub("Pal/Saved/SaveGames/Backups/.vesk-copy-def"));
  fs::create_directories(root_.Sub("Pal/vesk-copy-mine"));
  fs::create_directories(root_.Sub("Pal/.vesk-copy-named"));

  const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  control::BackupOptions options;
  options.temp_parent = temp_;
  control::RemoveLeftoversOfCutRuns(store_, options);
  SetLogSinkForTesting(nullptr);
  ::close(held);

  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(root_.Sub("Pal/Saved/SaveGames/Backups/.vesk-copy-def")));
  for (const std::string& kept :
       {live, temp_ + "/vesk-other", temp_ + "/vesk-backup-file", root_.Sub("Pal/vesk-copy-mine"),
        root_.Sub("Pal/.vesk-copy-named"), root_.Sub("Pal/Saved")}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(temp_ + "/vesk-backup-link"));
  std::string all;
  for (const std::string& l : lines) all += l;
  EXPECT_NE(all.find("removed leftover backup folder path=" + dead), std::string::npos) << all;
  for (const Foreign& f : foreign) {
    const std::string path = temp_ + "/" + f.name;
    EXPECT_EQ(ReadAll(path + "/theirs.txt"), "keep") << f.name;
    EXPECT_NE(all.find("folder named like a backup folder left alone path=" + path),
              std::string::npos)
        << all;
  }
  EXPECT_NE(all.find("removed leftover copy staging folder path=" + staging), std::string::npos)
      << all;
}

TEST_F(BackupsTest, PruningRemovesFilesAndAFailedRemovalDoesNotFailTheBackup) {
  auto& b = Make();
  Save(R"({"deleteBackups":true,"maxBackups":1})");
  auto one = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  clock_->Advance(1s);
  auto two = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(FilesIn(DefaultDest(), "palworld-"),
            std::vector<std::string>{BasePath(two->primary_artifact_path)});

  // The next pruned file cannot be removed: the backup stands, the catalogue is pruned.
  clock_->Advance(1s);
  faulty_->Inject({.op = FsOp::kRemove, .path_contains = "080510Z-"});
  auto three = b.Create(nullptr, control::kBackupKindManual, owner_);
  ASSERT_TRUE(three.has_value()) << three.error().message();
  EXPECT_EQ(faulty_->FaultsFired(), 1);
  EXPECT_EQ(Catalogued(), 1u);
  EXPECT_EQ(FilesIn(DefaultDest(), "palworld-").size(), 2u);

  // Deleting removes the files; a file already gone is no failure; an unknown id is not found.
  fs::remove(three->copies[0].artifact_path);
  auto deleted = b.Delete(three->backup_id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  auto again = b.Delete(three->backup_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsError(again.error(), db::kBackupNotFound));
}

TEST_F(BackupsTest, Timetable) {
  auto& b = Make();
  auto check = [&](bool want) {
    auto ran = b.MaybeRunScheduled();
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran.value_or(!want), want);
  };
  // Disabled: nothing, whatever the time.
  check(false);
  // Enabled with no backup ever: one at once, by "system", audited.
  Save(R"({"enabled":true,"intervalMinutes":60})");
  const Time t0 = clock_->Now();
  check(true);
  auto list = db::ListBackups(*store_);
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].kind, "scheduled");
  EXPECT_EQ(list->items[0].created_by, "system");
  EXPECT_EQ(CountAudit("backups.created"), 1);
  EXPECT_EQ(b.LastScheduledAttempt(), t0);

  // Not before the interval has passed since the last success.
  clock_->Set(t0 + 59min);
  check(false);
  clock_->Set(t0 + 60min);
  check(true);

  // A manual success moves the next due time.
  clock_->Set(t0 + 90min);
  ASSERT_TRUE(b.Create(nullptr, control::kBackupKindManual, owner_).has_value());
  clock_->Set(t0 + 149min);
  check(false);

  // A failed attempt is retried after the spacing: 5, 2 and 1 minutes.
  struct Spacing {
    int64_t interval;
    std::chrono::minutes spacing;
  };
  Time at = t0 + 300min;
  for (const Spacing& s : {Spacing{60, 5min}, Spacing{2, 2min}, Spacing{1, 1min}}) {
    SCOPED_TRACE(s.interval);
    Save(R"({"enabled":true,"intervalMinutes":)" + std::to_string(s.interval) + "}");
    clock_->Set(at);
    install_->SetActive(true);
    auto failed = b.MaybeRunScheduled();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(IsError(failed.error(), control::kBackupInstallActive));
    install_->SetActive(false);
    clock_->Set(at + s.spacing - 1s);
    check(false);
    clock_->Set(at + s.spacing);
    check(true);
    at += 300min;
  }

  // An interval beyond any representable time: stored, and never due again.
  Save(R"({"enabled":true,"intervalMinutes":9007199254740991})");
  EXPECT_EQ(b.Settings()->interval_minutes, 9007199254740991);
  clock_->Set(at + 1000000h);
  check(false);
}

TEST_F(BackupsTest, LoopChecksOnTheTickAndOnceMoreForWakesDuringARun) {
  std::mutex log_mu;
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(line);
  });
  auto& b = Make(true);
  // Enabled with no backup ever, but an install job holds every attempt.
  db::BackupSettingsInput in;
  in.enabled = true;
  ASSERT_TRUE(b.SaveSettings(in).has_value());
  install_->SetActive(true);
  install_->Hold(true);

  // No check at the start; the first comes with the tick.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(install_->Calls(), 0);
  clock_->Advance(30s);
  ASSERT_TRUE(install_->AwaitCalls(1));

  // Wakes while the check runs count as one more check right after it (past the spacing).
  for (int i = 0; i < 5; ++i) b.Wake();
  clock_->Set(clock_->Now() + 10min);
  install_->Hold(false);
  ASSERT_TRUE(install_->AwaitCalls(2));
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(install_->Calls(), 2);
  b.Close();
  SetLogSinkForTesting(nullptr);
  std::lock_guard lock(log_mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN scheduled backup failed error=\"wait for the current install or "
                          "update job to finish before creating a backup\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vesk::testing
