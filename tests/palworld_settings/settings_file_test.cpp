/*
 * Checks loading, saving, repairing and previewing a game settings file whose managed values sit
 * in one OptionSettings=(...) tuple, mostly against files in a temporary folder. The usual path is
 * to write a fixture, load it for a revision and typed values, edit those values, save them with
 * that revision, and compare the bytes on disk with an expected text. The revision ties the steps
 * together: it is the SHA-256 of the file's bytes, so a save has to follow a load or an earlier
 * save of the same content. Small text helpers build damaged or expected files, and two file
 * system wrappers make writes fail or let another writer step in. The last tests check the tuple
 * parser, the renderer and the JSON form without touching files.
 */
#include "games/palworld/settings_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/held_folder.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "palworld_settings/fixture_util.h"
#include "support/faulty_fs.h"
#include "support/temp_dir.h"

namespace vesk::palworld {
namespace {

using testutil::FixtureText;
using testutil::HeldFile;
using vesk::testing::ReadAll;
using vesk::testing::TempDir;

// Repair errors start with this text and end with a detail, so tests append the detail, as in
// kRepair + "OptionSettings was not found". Save refusals have other prefixes and are spelled out
// in full.
constexpr std::string_view kRepair = "managed settings repair required: ";

// The text before "(" and after ")" of the tuple.
std::pair<std::string, std::string> Outside(const std::string& text) {
  // body_start is the index just after "(" and body_end the index of ")", so both parentheses land
  // in the result. For "OptionSettings=(A=1)X" they are 16 and 19, which gives "OptionSettings=("
  // and ")X".
  auto env = ParseOptionSettingsEnvelope(text);
  EXPECT_TRUE(env.has_value()) << env.error().message();
  // ASSERT macros need a void function, so after a failed parse this returns an empty pair instead
  // of reading an envelope that is not there.
  if (!env) return {};
  return {text.substr(0, env->body_start), text.substr(env->body_end)};
}

// Replaces the value of entry <key> in a tuple text; for values without commas or parentheses.
std::string ReplaceEntry(std::string text, const std::string& key, const std::string& value) {
  // The leading comma keeps the search from matching a longer key that ends in the same letters.
  // It also means the first entry of the tuple, which follows "(", cannot be found this way.
  size_t at = text.find("," + key + "=");
  EXPECT_NE(at, std::string::npos) << key;
  // Skips the comma, the key and the equals sign: for ",ExpRate=1.5," found at 0 the value starts
  // at 0 + 7 + 2 = 9 and ends at 12.
  size_t start = at + key.size() + 2;
  size_t end = text.find_first_of(",)", start);
  return text.replace(start, end - start, value);
}

// Replaces the one occurrence of `from` with `to`.
void Swap(std::string& text, const std::string& from, const std::string& to) {
  // This helper edits through a reference and returns void so that it can use ASSERT. A missing
  // text fails the test and leaves the string as it was, but ends only this helper, not the test
  // that called it.
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Erases from the entry's own leading comma up to the next comma or parenthesis, so the separators
// stay right: ",A=1,B=2)" without A becomes ",B=2)". Like ReplaceEntry, it suits neither the first
// entry nor values that contain commas or parentheses.
std::string RemoveEntry(std::string text, const std::string& key) {
  size_t at = text.find("," + key + "=");
  EXPECT_NE(at, std::string::npos) << key;
  size_t end = text.find_first_of(",)", at + 1);
  return text.erase(at, end - at);
}

// The repair of the files at two paths, each in its folder held open.
Result<bool> Repair(const std::string& settings, const std::string& defaults) {
  // Both temporaries live until the call returns, so the folders stay held for the whole repair.
  // The result is true when keys were added, false when nothing was written, and an error when the
  // repair is refused.
  return RepairManagedSettingsDocument(HeldFile(settings), HeldFile(defaults));
}

// Each test gets its own fixture object and so its own temporary folder; files from one test
// cannot reach another.
class SettingsFileTest : public ::testing::Test {
 protected:
  // The path is the same on every call, so a test that calls this again replaces the settings file
  // and can go on using the path it already has.
  std::string WriteSettings(const std::string& text) {
    return dir_.Write("Pal/Saved/Config/WindowsServer/PalWorldSettings.ini", text);
  }
  std::string WriteDefaults(const std::string& text) {
    return dir_.Write("DefaultPalWorldSettings.ini", text);
  }
  TempDir dir_;
};

TEST_F(SettingsFileTest, LoadsTheFixtureIntoTypedValues) {
  const std::string text = FixtureText("PalWorldSettings.ini");
  const std::string path = WriteSettings(text);
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The revision covers the whole file text, not just the managed values, so a change to a comment
  // or an unmanaged entry also gives a new revision.
  EXPECT_EQ(doc->revision, Sha256Hex(text));
  EXPECT_EQ(doc->revision.size(), 64u);
  EXPECT_EQ(doc->settings_path, path);
  const ManagedSettingsValues& v = doc->values;
  EXPECT_EQ(v.Difficulty, "Normal");
  EXPECT_EQ(v.DeathPenalty, "Item");
  // The outer quotes are gone and the escaped inner ones are plain again, while the comma and
  // parentheses inside the quotes did not end the value.
  EXPECT_EQ(v.ServerName, "Ann's \"Pal\" Server (EU, PvE)");
  EXPECT_EQ(v.ServerDescription, "Weekly wipes = never, rules: be kind (really)");
  EXPECT_EQ(v.AdminPassword, "s3cret-admin");
  // A tuple value is kept as raw text with its parentheses, unlike a quoted string, which loses
  // its quotes on loading.
  EXPECT_EQ(v.CrossplayPlatforms, "(Steam,Xbox,PS5,Mac)");
  EXPECT_EQ(v.DenyTechnologyList, "");
  EXPECT_EQ(v.ExpRate, 1.5);
  EXPECT_EQ(v.PalCaptureRate, 0.75);
  EXPECT_EQ(v.ServerReplicatePawnCullDistance, 15000.0);
  EXPECT_EQ(v.ServerPlayerMaxNum, 24);
  EXPECT_EQ(v.PublicPort, 8211);
  EXPECT_EQ(v.RCONPort, 25575);
  EXPECT_TRUE(v.BIsPvP);
  EXPECT_TRUE(v.RCONEnabled);
  EXPECT_TRUE(v.RESTAPIEnabled);
  EXPECT_FALSE(v.BHardcore);
  EXPECT_TRUE(EvaluateRESTReadiness(v).ready);
}

TEST_F(SettingsFileTest, SavingTheSameValuesWritesNothing) {
  const std::string text = FixtureText("PalWorldSettings.ini");
  const std::string path = WriteSettings(text);
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value());
  // Rewriting the same bytes would leave the content equal, so the file's modification time is
  // needed to show that no write took place.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  // The base revision is passed with blanks and a line break around it and still matches, so
  // surrounding white space is ignored in the comparison.
  auto saved = ApplyManagedSettings(HeldFile(path), {"  " + doc->revision + "\n", doc->values});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_FALSE(saved->changed);
  EXPECT_EQ(saved->document.revision, doc->revision);
  EXPECT_EQ(saved->document.values, doc->values);
  EXPECT_EQ(ReadAll(path), text);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // Seconds and nanoseconds are compared together, because a rewrite soon after the first write
  // may fall within the same second.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(SettingsFileTest, SavingAChangeRewritesOnlyTheTuple) {
  const std::string text = FixtureText("PalWorldSettings.ini");
  const std::string path = WriteSettings(text);
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value());

  ManagedSettingsValues v = doc->values;
  // This name holds a quote, a comma and parentheses, the characters that would break the tuple if
  // the writer did not quote and escape them.
  v.ServerName = "New \"Name\", (with) parens";
  v.ExpRate = 2.25;
  v.BIsPvP = false;
  v.ServerPlayerMaxNum = 16;
  v.CrossplayPlatforms = "(Steam,Xbox)";
  auto saved = ApplyManagedSettings(HeldFile(path), {doc->revision, v});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_TRUE(saved->changed);

  const std::string written = ReadAll(path);
  EXPECT_EQ(saved->document.revision, Sha256Hex(written));
  EXPECT_NE(saved->document.revision, doc->revision);
  // Compares the parts around the tuple, headers and line endings included, so a failure here
  // points at text the save had no reason to touch.
  EXPECT_EQ(Outside(written), Outside(text));
  // The expected file is the original with five entries edited in place, which also checks that
  // the order of entries is kept. Rates are written with six decimals, so 2.25 becomes 2.250000,
  // flags become True or False, and counts are plain integers.
  std::string want =
      ReplaceEntry(ReplaceEntry(ReplaceEntry(text, "ExpRate", "2.250000"), "bIsPvP", "False"),
                   "ServerPlayerMaxNum", "16");
  // These two values contain commas or parentheses, where ReplaceEntry would stop too early, so
  // the whole entries are swapped as literal text.
  Swap(want, R"x(ServerName="Ann's \"Pal\" Server (EU, PvE)")x",
       R"(ServerName="New \"Name\", (with) parens")");
  Swap(want, "CrossplayPlatforms=(Steam,Xbox,PS5,Mac)", "CrossplayPlatforms=(Steam,Xbox)");
  EXPECT_EQ(written, want);
  // The unmanaged entry stays where it was.
  EXPECT_NE(written.find(",bShowPlayerList=False,AllowConnectPlatform=Steam,"), std::string::npos);

  // Reading the file again shows that what was escaped on writing comes back as the same values,
  // and that the returned revision belongs to the bytes on disk.
  auto reloaded = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_EQ(reloaded->values, v);
  EXPECT_EQ(reloaded->revision, saved->document.revision);
}

TEST_F(SettingsFileTest, CanonicalSpellingIsWrittenOnceThenNothing) {
  std::string text = FixtureText("PalWorldSettings.ini");
  // A lower-case flag, a rate with one decimal and an unquoted string all load, but none is the
  // spelling the writer uses, so saving unchanged values still has something to rewrite.
  text = ReplaceEntry(text, "bIsPvP", "true");
  text = ReplaceEntry(text, "ExpRate", "1.5");
  text = ReplaceEntry(text, "Region", "EU");
  // "OptionSettings=(" is 16 characters long, so this is the position just inside the parenthesis,
  // where white space before the first entry must be accepted.
  size_t open = text.find("OptionSettings=(") + 16;
  text.insert(open, " \r\n  ");
  // The added comma comes right before an existing one and leaves an empty piece between two
  // entries, which reading skips.
  text.insert(text.find(",RandomizerType"), " ,");
  // A trailing comma before ")" is read and disappears with the rewrite.
  text.insert(ParseOptionSettingsEnvelope(text).value().body_end, ",\r\n");
  const std::string path = WriteSettings(text);
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();

  auto first = ApplyManagedSettings(HeldFile(path), {doc->revision, doc->values});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->changed);
  // After the rewrite the file equals the untouched fixture byte for byte, so that fixture is
  // itself in the writer's spelling. SavingTheSameValuesWritesNothing depends on this too.
  EXPECT_EQ(ReadAll(path), FixtureText("PalWorldSettings.ini"));
  // The first save changed the bytes, so the second must give the revision that save returned; the
  // one from the load would now be a conflict.
  auto second = ApplyManagedSettings(HeldFile(path), {first->document.revision, doc->values});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->document.revision, first->document.revision);
}

TEST_F(SettingsFileTest, StaleOrEmptyBaseRevisionIsAConflict) {
  const std::string text = FixtureText("PalWorldSettings.ini");
  const std::string path = WriteSettings(text);
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value());
  ManagedSettingsValues v = doc->values;
  v.ExpRate = 3;
  // The last base is the right revision without its first character, 63 characters instead of 64,
  // so a partial match must count as a conflict too. An empty base is no way to skip the check.
  for (const std::string& base :
       {std::string(""), std::string("   "), Sha256Hex("older file"), doc->revision.substr(1)}) {
    auto saved = ApplyManagedSettings(HeldFile(path), {base, v});
    ASSERT_FALSE(saved.has_value()) << base;
    EXPECT_EQ(saved.error().message(), "managed settings revision conflict");
    EXPECT_TRUE(IsError(saved.error(), kManagedSettingsRevisionConflict));
  }
  // The revision is checked before the values.
  ManagedSettingsValues invalid = v;
  invalid.ServerName = "";
  auto stale_invalid = ApplyManagedSettings(HeldFile(path), {"stale", invalid});
  ASSERT_FALSE(stale_invalid.has_value());
  EXPECT_TRUE(IsError(stale_invalid.error(), kManagedSettingsRevisionConflict));
  EXPECT_EQ(ReadAll(path), text);
  // A file that needs repair is reported as such even with a stale base.
  WriteSettings(RemoveEntry(text, "Region"));
  // The file is parsed before the revision is compared, so the errors rank as repair required,
  // then revision conflict, then invalid values.
  auto saved = ApplyManagedSettings(HeldFile(path), {"stale", v});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(IsError(saved.error(), kManagedSettingsRepairRequired));
  EXPECT_EQ(ReadAll(path), RemoveEntry(text, "Region"));
}

TEST_F(SettingsFileTest, InvalidValuesAreRefusedBeforeWriting) {
  const std::string text = FixtureText("PalWorldSettings.ini");
  const std::string path = WriteSettings(text);
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value());
  // Each edit spoils one field of values that loaded correctly, so the expected message can come
  // from that field alone.
  struct Case {
    std::function<void(ManagedSettingsValues&)> edit;
    std::string want;
  };
  // The first four cases break a rule of their own field. NaN is caught differently: the text to
  // be written is read back first, and the reader's complaint about ExpRate is wrapped in the
  // invalid-values error.
  const Case cases[] = {
      {[](auto& v) { v.RCONPort = 0; },
       "managed settings invalid: RCON port must be between 1 and 65535"},
      {[](auto& v) { v.CrossplayPlatforms = ""; },
       "managed settings invalid: crossplay platforms is required"},
      {[](auto& v) { v.LogFormatType = "Text,JSON"; },
       "managed settings invalid: log format type cannot contain a comma outside parentheses or an "
       "unbalanced parenthesis or quote"},
      {[](auto& v) { v.ServerName = "My OptionSettings server"; },
       "managed settings invalid: server name cannot contain the text OptionSettings"},
      {[](auto& v) { v.ExpRate = std::numeric_limits<double>::quiet_NaN(); },
       "managed settings invalid: the saved settings would not load again (managed settings repair "
       "required: managed setting ExpRate must be numeric)"},
  };
  for (const Case& c : cases) {
    ManagedSettingsValues v = doc->values;
    c.edit(v);
    auto saved = ApplyManagedSettings(HeldFile(path), {doc->revision, v});
    ASSERT_FALSE(saved.has_value()) << c.want;
    EXPECT_EQ(saved.error().message(), c.want);
    EXPECT_TRUE(IsError(saved.error(), kManagedSettingsInvalid));
    // The bytes must be unchanged after each refusal, which also keeps doc->revision current for
    // the next case. Otherwise later cases would fail with a conflict rather than on their values.
    EXPECT_EQ(ReadAll(path), text);
  }
}

// A save or a repair whose write breaks after the file was truncated puts the previous bytes
// back and answers the write's error, so the file still loads at its old revision.
TEST_F(SettingsFileTest, FailedWriteLeavesThePreviousBytes) {
  using vesk::testing::FaultyFileSystem;
  using vesk::testing::FsFault;
  using vesk::testing::FsOp;
  const std::string text = FixtureText("PalWorldSettings.ini");
  // The repair half of the test needs a file with a missing key, since a repair with nothing to
  // add would not write and so could not meet the fault.
  const std::string damaged = RemoveEntry(text, "ExpRate");
  struct Case {
    const char* name;
    FsFault fault;
    std::string want_error;  // after the path
  };
  // The cases break the write at its start, part of the way through, and at the close after all
  // data was handed over. In each one the old content has to be restored.
  const Case cases[] = {
      {"write error right after truncating", {.op = FsOp::kWrite}, ": input/output error"},
      {"short write on a full disk",
       {.op = FsOp::kWrite, .errnum = ENOSPC, .keep = 100},
       ": no space left on device"},
      {"close error", {.op = FsOp::kClose, .errnum = EIO}, ": input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteSettings(text);
    // A fresh wrapper for each case starts with no pending fault and a count of zero, which the
    // check at the end of the loop depends on.
    auto fs = std::make_shared<FaultyFileSystem>();
    auto doc = LoadManagedSettingsDocument(HeldFile(path, fs));
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    ManagedSettingsValues v = doc->values;
    v.ServerName = "Renamed";
    // Injected after the load and used up by the first matching operation, so the write that puts
    // the old bytes back goes through. FillDisk in a later test is the lasting kind of failure.
    fs->Inject(c.fault);
    auto saved = ApplyManagedSettings(HeldFile(path, fs), {doc->revision, v});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(),
              (c.fault.op == FsOp::kClose ? "close " : "write ") + path + c.want_error);
    EXPECT_EQ(ReadAll(path), text);
    // Loads through the ordinary file system, so this result cannot depend on any state left in
    // the faulty one.
    EXPECT_EQ(LoadManagedSettingsDocument(HeldFile(path))->revision, doc->revision);

    WriteSettings(damaged);
    // The save used up the earlier fault, so the repair needs one of its own.
    fs->Inject(c.fault);
    auto repaired = RepairManagedSettingsDocument(
        HeldFile(path, fs),
        HeldFile(WriteDefaults(FixtureText("DefaultPalWorldSettings.ini")), fs));
    ASSERT_FALSE(repaired.has_value());
    // The repair hits the same fault on the same path, so its message must be the one the save
    // gave.
    EXPECT_EQ(repaired.error().message(), saved.error().message());
    EXPECT_EQ(ReadAll(path), damaged);
    // One fault for the save and one for the repair; a lower count would mean that an error came
    // from somewhere else.
    EXPECT_EQ(fs->FaultsFired(), 2);
  }
}

// The game writes its settings file while a save is under way: between the save's read and its
// write (`before_write`), or while the save's write is failing (`during_failing_write`, which then
// fails). Every file the settings folder opens for writing is one of these.
class GameWritesFileSystem final : public FileSystemWrapper {
 public:
  // An empty function turns its hook off, so each test case passes one real hook and one empty
  // one.
  GameWritesFileSystem(std::function<void()> before_write,
                       std::function<void()> during_failing_write)
      : FileSystemWrapper(FileSystem::Default()),
        before_write_(std::move(before_write)),
        during_failing_write_(std::move(during_failing_write)) {}

  // Wraps the opened directory so that files created through it can be intercepted. The wrapper
  // keeps a plain pointer to this object, which therefore has to outlive the directories it opens.
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override {
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<Directory> dir, base().OpenDirectory(path));
    return std::unique_ptr<Directory>(std::make_unique<Dir>(std::move(dir), this));
  }

 private:
  class File final : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> base, GameWritesFileSystem* fs)
        : base_(std::move(base)), fs_(fs) {}
    Status Append(std::string_view data) override {
      // std::exchange returns the old flag and sets it, so the first append takes the failing path
      // and later ones go through. The later ones matter: an attempt to put the old bytes back
      // must be able to succeed, or the test would prove nothing.
      if (!fs_->during_failing_write_ || std::exchange(fs_->failed_, true)) {
        return base_->Append(data);
      }
      (void)base_->Append(data.substr(0, 10));
      // By now up to 10 bytes of the new text have been passed on, so the game replaces a
      // half-written file before the error is returned.
      fs_->during_failing_write_();
      // The error names "settings" rather than the real path, which is why the expected message in
      // the test below has no path in it.
      return Fail(ErrnoError("write", "settings", ENOSPC));
    }
    Status Sync() override { return base_->Sync(); }
    Status Close() override { return base_->Close(); }

   private:
    std::unique_ptr<WritableFile> base_;
    // Not owned; the hooks and flags live in the file system, so every file and directory opened
    // through it shares them.
    GameWritesFileSystem* fs_;
  };
  class Dir final : public DirectoryWrapper {
   public:
    Dir(std::unique_ptr<Directory> base, GameWritesFileSystem* fs)
        : DirectoryWrapper(std::move(base)), fs_(fs) {}
    Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& name,
                                                          const WriteOptions& options) override {
      // Runs before the real open, and so before that open can truncate the file. The flag is set
      // before the hook is called, so the hook runs once even if more files are opened for
      // writing.
      if (fs_->before_write_ && !std::exchange(fs_->written_, true)) fs_->before_write_();
      VESK_ASSIGN_OR_RETURN(std::unique_ptr<WritableFile> file,
                            base().NewWritableFile(name, options));
      return std::unique_ptr<WritableFile>(std::make_unique<File>(std::move(file), fs_));
    }

   private:
    GameWritesFileSystem* fs_;
  };

  const std::function<void()> before_write_;
  const std::function<void()> during_failing_write_;
  // Neither flag is reset, so one object serves one save; the test makes a new one for each case.
  bool written_ = false;
  bool failed_ = false;
};

// The game changes the file between the save's read and its write (truncating it, editing a
// value in place without changing its size, adding to it), or while the save's write is failing:
// the save is the revision conflict it is, and the game's bytes stay as the game left them.
TEST_F(SettingsFileTest, AChangeTheGameMadeSinceTheReadIsNeverWrittenOver) {
  const std::string text = FixtureText("PalWorldSettings.ini");
  std::string edited = text;
  // Adds one byte to the server name, and the next line takes one byte off the end of the file.
  // The sizes match, so a check by size alone would miss the edit.
  Swap(edited, "ServerName=\"", "ServerName=\"X");
  edited.erase(edited.rfind('\n'), 1);  // the same size as before
  ASSERT_EQ(edited.size(), text.size());
  struct Case {
    std::string name;
    std::string game_writes;
    bool while_failing;
    // The game's write keeps the file's time as it was, as an edit inside one tick of the
    // file system's clock does: size and time alone cannot tell it.
    bool same_tick = false;
  };
  const std::vector<Case> cases = {
      {"truncated", "", false},
      {"edited in place", edited, false},
      {"added to", text + "\n; the game's note\n", false},
      {"edited while the save fails", edited, true},
      {"edited in place within one tick", edited, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteSettings(text);
    // Written long ago, as a settings file is: the game's write gives it a time of its own.
    const struct timespec long_ago[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    // An empty std::function tests as false, which is how the wrapper sees that a hook is turned
    // off.
    const std::function<void()> none;
    // Captures by reference, so it may be called only within this pass of the loop. A failed
    // ASSERT in it leaves the lambda alone, not the test.
    const std::function<void()> game = [&] {
      // In place, as the game keeps the file's identity.
      std::FILE* f = std::fopen(path.c_str(), "r+");
      ASSERT_NE(f, nullptr);
      // "r+" keeps the old content, so the file is cut to zero length before the game's text goes
      // in; otherwise a shorter text would leave old bytes behind it.
      ASSERT_EQ(::ftruncate(::fileno(f), 0), 0);
      std::fwrite(c.game_writes.data(), 1, c.game_writes.size(), f);
      std::fclose(f);
      // Has to come after fclose, which flushes the buffered text and would give the file a new
      // modification time again.
      if (c.same_tick) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    };
    // Chooses when the game writes: before the save opens the file for writing, or in the middle
    // of the save's failing append.
    auto fs = std::make_shared<GameWritesFileSystem>(c.while_failing ? none : game,
                                                     c.while_failing ? game : none);
    auto doc = LoadManagedSettingsDocument(HeldFile(path, fs));
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    ManagedSettingsValues v = doc->values;
    v.ServerName = "Renamed";
    auto saved = ApplyManagedSettings(HeldFile(path, fs), {doc->revision, v});
    if (saved) {
      ADD_FAILURE() << "saved over the game's change";
    } else if (c.while_failing) {
      // The save reports its own write error and adds that it left the file alone, because putting
      // the old content back would erase what the game had just written.
      EXPECT_EQ(saved.error().message(),
                "write settings: no space left on device; the previous content was not put back: "
                "the file changed meanwhile");
    } else {
      EXPECT_TRUE(IsError(saved.error(), kManagedSettingsRevisionConflict))
          << saved.error().message();
      EXPECT_EQ(saved.error().message(), "managed settings revision conflict: " + path +
                                             " was changed since it was read and is not written");
    }
    // Holds for every case: whatever error the save gave, the file contains the game's text and no
    // part of the save's.
    EXPECT_EQ(ReadAll(path), c.game_writes);
  }
}

// When the disk stays full the previous bytes cannot be put back either; the answer says so.
TEST_F(SettingsFileTest, FailedRestoreIsReported) {
  const std::string text = FixtureText("PalWorldSettings.ini");
  const std::string path = WriteSettings(text);
  // Loaded through the ordinary file system, so the full disk affects the save alone.
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value());
  ManagedSettingsValues v = doc->values;
  v.ServerName = "Renamed";
  auto fs = std::make_shared<vesk::testing::FaultyFileSystem>();
  // Unlike an injected fault, this lasts, so it stops both the write and the attempt to restore.
  fs->FillDisk();
  auto saved = ApplyManagedSettings(HeldFile(path, fs), {doc->revision, v});
  ASSERT_FALSE(saved.has_value());
  // The same text appears twice in the answer, first for the failed write and then for the failed
  // restore.
  const std::string full = "write " + path + ": no space left on device";
  EXPECT_EQ(saved.error().message(), full + "; restoring the previous content failed: " + full);
}

TEST_F(SettingsFileTest, MissingFileIsUnavailable) {
  const std::string path = dir_.Sub("nowhere/PalWorldSettings.ini");
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "managed settings unavailable");
  EXPECT_TRUE(IsError(doc.error(), kManagedSettingsUnavailable));
  // "x" is no real revision and the values are defaults, yet the answer is that the file is
  // unavailable, so its absence is found before either of them is checked.
  auto saved = ApplyManagedSettings(HeldFile(path), {"x", {}});
  EXPECT_TRUE(IsError(saved.error(), kManagedSettingsUnavailable));
  // The defaults text "x" holds no tuple and would be a parse error of its own, but the missing
  // settings file is reported first.
  auto repaired = Repair(path, WriteDefaults("x"));
  EXPECT_TRUE(IsError(repaired.error(), kManagedSettingsUnavailable));
  // Another read failure passes through unchanged.
  auto dir_doc = LoadManagedSettingsDocument(HeldFile(dir_.path()));
  // The path is a folder, so reading fails for another reason than a missing file and must not be
  // reported as unavailable.
  ASSERT_FALSE(dir_doc.has_value());
  EXPECT_FALSE(IsError(dir_doc.error(), kManagedSettingsUnavailable));
}

// The file at a path held as the store holds it, with the data directory's files to refuse.
struct ProtectedFile {
  // Keeps the address of `protect`, which must therefore outlive this object. `at` is built from
  // `held`, so `held` has to stay declared first for it to be initialised first.
  ProtectedFile(const std::string& path, const ProtectedItems& protect) : held(path), at(held) {
    at.protect = &protect;
  }
  HeldFile held;
  SettingsFileAt at;
};

// A file of the server's data directory reached under the settings file's or the defaults
// file's name (a hard link: the same file under another name) is refused unread, and nothing is
// seeded from it or written into it; without the data directory to protect, it reads as any
// file.
TEST_F(SettingsFileTest, AFileOfTheDataDirectoryUnderEitherNameIsNotRead) {
  const std::string text = FixtureText("PalWorldSettings.ini");
  const std::string data_file = dir_.Write("data/config.json", text);
  // The data file exists before this lookup, and the links made later are further names for that
  // same file, so they can be recognised although their paths lie outside the data folder.
  const ProtectedItems protect = ProtectedItems::Look(*FileSystem::Default(), {dir_.Sub("data")});
  const std::string path = WriteSettings("");
  const std::string defaults = WriteDefaults("");
  for (const std::string& name : {path, defaults}) {
    SCOPED_TRACE(name);
    // A hard link cannot be created over an existing name, so the empty file written above is
    // removed first.
    std::filesystem::remove(name);
    std::filesystem::create_hard_link(data_file, name);
    auto read = ReadSettingsFileIfPresent(ProtectedFile(name, protect).at);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(),
              std::string(kRepair) + name +
                  " is one of the server's own data files under another name and is not read");
    // The same name without the protected items reads normally, which shows that the refusal above
    // came from the protection and not from the link itself.
    EXPECT_EQ(ReadSettingsFileIfPresent(HeldFile(name))->value_or(""), text);
  }
  const ProtectedFile settings(path, protect);
  EXPECT_TRUE(
      IsError(LoadManagedSettingsDocument(settings.at).error(), kManagedSettingsRepairRequired));
  // The base revision is the true hash of the linked text, so this cannot be a revision conflict;
  // the refusal comes before any comparison.
  EXPECT_TRUE(IsError(ApplyManagedSettings(settings.at, {Sha256Hex(text), {}}).error(),
                      kManagedSettingsRepairRequired));
  EXPECT_TRUE(IsError(
      RepairManagedSettingsDocument(settings.at, ProtectedFile(defaults, protect).at).error(),
      kManagedSettingsRepairRequired));
  EXPECT_EQ(ReadAll(data_file), text);
}

TEST_F(SettingsFileTest, RepairAppendsMissingKeysFromDefaults) {
  const std::string full = FixtureText("PalWorldSettings.ini");
  // Removed in reverse of the managed key order: repair appends in list order.
  const std::string damaged = RemoveEntry(RemoveEntry(full, "bUseAuth"), "ExpRate");
  const std::string path = WriteSettings(damaged);
  const std::string defaults = WriteDefaults(FixtureText("DefaultPalWorldSettings.ini"));
  // Missing keys are counted and listed in managed key order, not in the order they were removed.
  EXPECT_EQ(LoadManagedSettingsDocument(HeldFile(path)).error().message(),
            std::string(kRepair) + "2 managed settings are missing: ExpRate, bUseAuth");

  auto repaired = Repair(path, defaults);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  EXPECT_TRUE(*repaired);
  const std::string written = ReadAll(path);
  auto [prefix, suffix] = Outside(damaged);
  // What remains after taking the prefix from the front and the suffix from the back is the
  // damaged tuple's own entries, which the repair must keep as they are.
  std::string body = damaged.substr(prefix.size(), damaged.size() - prefix.size() - suffix.size());
  // The keys go to the end of the tuple, not back to their old places, and take the defaults'
  // values: ExpRate is now 1.000000, not the 1.5 that was removed.
  EXPECT_EQ(written, prefix + body + ",ExpRate=1.000000,bUseAuth=True" + suffix);

  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->values.ExpRate, 1.0);

  // Nothing missing: nothing written.
  auto again = Repair(path, defaults);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(ReadAll(path), written);
}

TEST_F(SettingsFileTest, RepairKeepsOtherKeysAndIgnoresValues) {
  // A lower-case key is another key: the managed one is appended and the other stays.
  std::string text = FixtureText("PalWorldSettings.ini");
  // "(Difficulty=Normal" is 18 characters long and is the tuple's first entry, which ReplaceEntry
  // cannot reach, so it is replaced by position.
  text.replace(text.find("(Difficulty=Normal"), 18, "(difficulty=Hard");
  // A repair looks at which keys are present, not at what they hold, so this value must come
  // through unchanged.
  text = ReplaceEntry(text, "ExpRate", "not-a-number");
  const std::string path = WriteSettings(text);
  auto repaired = Repair(path, WriteDefaults(FixtureText("DefaultPalWorldSettings.ini")));
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  EXPECT_TRUE(*repaired);
  const std::string written = ReadAll(path);
  EXPECT_NE(written.find("(difficulty=Hard,"), std::string::npos);
  EXPECT_NE(written.find(",AllowConnectPlatform=Steam,"), std::string::npos);
  EXPECT_NE(written.find("ExpRate=not-a-number"), std::string::npos);
  // The closing parenthesis right after the value shows that the managed key was appended last,
  // with the defaults' None rather than the Hard of the lower-case key.
  EXPECT_NE(written.find(",Difficulty=None)"), std::string::npos);
}

TEST_F(SettingsFileTest, RepairWithoutUsableDefaultsOrWithAKeyInNeither) {
  const std::string damaged = RemoveEntry(FixtureText("PalWorldSettings.ini"), "Region");
  const std::string path = WriteSettings(damaged);

  // Region is missing, but without a defaults file there is nothing to take it from. The repair
  // answers false and leaves the missing key for the load to report.
  auto no_defaults = Repair(path, dir_.Sub("missing.ini"));
  ASSERT_TRUE(no_defaults.has_value());
  EXPECT_FALSE(*no_defaults);
  auto blank_defaults = Repair(path, WriteDefaults(" \r\n"));
  ASSERT_TRUE(blank_defaults.has_value());
  EXPECT_FALSE(*blank_defaults);

  // With Region gone from both files the repair turns into an error. One such key is named alone;
  // two or more are counted and listed.
  const std::string defaults =
      WriteDefaults(RemoveEntry(FixtureText("DefaultPalWorldSettings.ini"), "Region"));
  auto neither = Repair(path, defaults);
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().message(), std::string(kRepair) + "managed key Region is missing");
  EXPECT_EQ(ReadAll(path), damaged);
  // Every key in neither file is named at once, in managed-key order, and nothing is written,
  // also not the keys the defaults file could give.
  const std::string three_missing = RemoveEntry(RemoveEntry(damaged, "ExpRate"), "bIsPvP");
  WriteSettings(three_missing);
  // ExpRate is missing from the settings but present in these defaults, so the error counts 2
  // keys, not 3. ExpRate is still not written, because a repair adds all missing keys or none.
  auto several = Repair(
      path, WriteDefaults(RemoveEntry(
                RemoveEntry(FixtureText("DefaultPalWorldSettings.ini"), "Region"), "bIsPvP")));
  ASSERT_FALSE(several.has_value());
  EXPECT_TRUE(IsError(several.error(), kManagedSettingsRepairRequired));
  EXPECT_EQ(several.error().message(),
            std::string(kRepair) + "2 managed keys are missing: bIsPvP, Region");
  EXPECT_EQ(ReadAll(path), three_missing);
  WriteSettings(damaged);

  // A blank settings file is left for the caller to seed.
  const std::string blank_path = WriteSettings("\n\t ");
  // These defaults hold a tuple, but a file with nothing except white space is not repaired from
  // them; the answer is false and the white space stays.
  auto blank = Repair(blank_path, defaults);
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(*blank);
  EXPECT_EQ(ReadAll(blank_path), "\n\t ");

  // Either file without a usable tuple: its parse error, checked before any key, and no write.
  const std::string good_defaults = FixtureText("DefaultPalWorldSettings.ini");
  struct ParseCase {
    std::string settings;
    std::string defaults;
    std::string want;
  };
  // In the last case the settings file is complete and needs nothing from the defaults, yet their
  // duplicate key is still an error.
  const ParseCase parse_cases[] = {
      {"[S]\r\nOptionSettings=\r\n(Difficulty=None)\r\n", good_defaults,
       "OptionSettings is missing '('"},
      {damaged, "[S]\nNothing=here\n", "OptionSettings was not found"},
      {FixtureText("PalWorldSettings.ini"), "OptionSettings=(A=1,A=2)",
       "duplicate managed setting key A"},
  };
  for (const ParseCase& c : parse_cases) {
    SCOPED_TRACE(c.want);
    const std::string settings_path = WriteSettings(c.settings);
    auto parsed = Repair(settings_path, WriteDefaults(c.defaults));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), std::string(kRepair) + c.want);
    EXPECT_EQ(ReadAll(settings_path), c.settings);
  }
}

// The preview gives what seeding or repairing from the defaults file and then loading gives,
// values or error, and writes nothing.
TEST_F(SettingsFileTest, PreviewAgreesWithRepairThenLoad) {
  const std::string full = FixtureText("PalWorldSettings.ini");
  const std::string defaults = FixtureText("DefaultPalWorldSettings.ini");
  const std::string lacking = RemoveEntry(RemoveEntry(full, "ExpRate"), "bUseAuth");
  const std::string defaults_lacking = RemoveEntry(RemoveEntry(defaults, "ExpRate"), "Region");
  struct Case {
    const char* name;
    // An absent value means the file does not exist, which differs from a file that holds only
    // white space.
    std::optional<std::string> settings, defaults;
  };
  const Case cases[] = {
      {"complete file", full, defaults},
      {"complete file, no defaults", full, std::nullopt},
      {"keys from the defaults", lacking, defaults},
      {"keys missing, no defaults", lacking, std::nullopt},
      {"keys in neither file", RemoveEntry(lacking, "Region"), defaults_lacking},
      {"missing file seeded", std::nullopt, defaults},
      {"blank file seeded", std::string(" \r\n"), defaults},
      {"blank file, no defaults", std::string(" \r\n"), std::nullopt},
      {"defaults without a tuple", lacking, std::string("[S]\nX=1\n")},
      {"no files", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so a file meant to be missing is not left over from the case before.
    TempDir dir;
    const std::string settings_path = dir.Sub("PalWorldSettings.ini");
    const std::string defaults_path = dir.Sub("DefaultPalWorldSettings.ini");
    if (c.settings) dir.Write("PalWorldSettings.ini", *c.settings);
    if (c.defaults) dir.Write("DefaultPalWorldSettings.ini", *c.defaults);

    // The preview works on the two texts and is given no path. It runs before the steps below
    // change the file, so both sides start from the same content.
    auto preview = PreviewManagedSettingsValues(c.settings, c.defaults);
    if (c.settings) {
      EXPECT_EQ(ReadAll(settings_path), *c.settings);
    }

    // What the store does before a use: seed a missing or blank file, else repair; then load.
    Result<ManagedSettingsValues> used = Fail(kManagedSettingsUnavailable);
    // A missing file and one with only white space are treated alike: both are seeded with the
    // whole defaults text, not filled key by key.
    const bool blank = !c.settings || TrimSpace(*c.settings).empty();
    const bool seedable = c.defaults && !TrimSpace(*c.defaults).empty();
    // Starts out as success, so when the defaults are missing or blank no preparation is done and
    // the load below reports the problem itself.
    Status prepared;
    if (blank && seedable) {
      dir.Write("PalWorldSettings.ini", *c.defaults);
    } else if (!blank && seedable) {
      if (auto r = Repair(settings_path, defaults_path); !r) {
        prepared = Fail(r.error());
      }
    }
    if (!prepared) {
      used = Fail(prepared.error());
    } else if (auto doc = LoadManagedSettingsDocument(HeldFile(settings_path))) {
      used = doc->values;
    } else {
      used = Fail(doc.error());
    }
    // Both sides have to agree on success or failure first, because the checks after this read the
    // value or the error of both.
    ASSERT_EQ(preview.has_value(), used.has_value())
        << (preview ? "" : preview.error().message()) << " / "
        << (used ? "" : used.error().message());
    if (preview) {
      EXPECT_TRUE(*preview == *used);
    } else {
      EXPECT_EQ(preview.error().message(), used.error().message());
    }
  }
}

TEST_F(SettingsFileTest, RewriteKeepsBomLineEndingsAndOtherSections) {
  // Puts a byte order mark, mixed line endings and a second parenthesised value around the tuple,
  // so a save that normalised the text or took the wrong parentheses would show up.
  std::string text = "\xEF\xBB\xBF; comment\r\n[Other]\r\nKey=1\r\n" +
                     FixtureText("PalWorldSettings.ini") + "\n[Tail]\nX=(a,b)\n";
  const std::string path = WriteSettings(text);
  auto doc = LoadManagedSettingsDocument(HeldFile(path));
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ManagedSettingsValues v = doc->values;
  v.Region = "Asia";
  auto saved = ApplyManagedSettings(HeldFile(path), {doc->revision, v});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  const std::string written = ReadAll(path);
  EXPECT_EQ(Outside(written), Outside(text));
  // The writer quotes this string, so the expected entry is Region="Asia", and every other byte of
  // the file is as before.
  EXPECT_EQ(written, ReplaceEntry(text, "Region", R"("Asia")"));
}

// One parser input with either the expected error detail or the expected entries in file order;
// successful cases leave the error empty.
struct EnvelopeCase {
  std::string name;
  std::string text;
  std::string want_error;  // detail after the sentinel; empty on success
  std::vector<SettingEntry> want_entries;
};

TEST(OptionSettingsEnvelope, ParserEdgeCases) {
  // White space around keys and values is dropped but kept inside, so " B = x y " gives B and "x
  // y". An entry splits at its first equals sign, so "B==2" gives the value "=2", and quotes stay
  // in the raw value. A second OptionSettings is an error even in a comment or a quoted value,
  // which is why a save refuses a server name containing that text.
  const EnvelopeCase cases[] = {
      {"spaces around equals",
       "[S]\nOptionSettings \t= \t(A=1, B = x y )\n",
       "",
       {{"A", "1"}, {"B", "x y"}}},
      {"tuple on the next line", "OptionSettings=\n(A=1)", "OptionSettings is missing '('"},
      {"no parenthesis at end", "OptionSettings=  ", "OptionSettings is missing '('"},
      {"not found", "[S]\nOptions=(A=1)", "OptionSettings was not found"},
      {"second definition in a value",
       "OptionSettings=(ServerDescription=\"about OptionSettings\")",
       "multiple OptionSettings definitions were found"},
      {"second definition in a comment", "; OptionSettings here\nOptionSettings=(A=1)",
       "multiple OptionSettings definitions were found"},
      {"missing equals", "OptionSettings (A)", "OptionSettings is missing '='"},
      {"never closed", "OptionSettings=(A=1,B=(2,3)", "OptionSettings never closed"},
      {"quoted paren does not close", "OptionSettings=(A=\"x)\"", "OptionSettings never closed"},
      {"quoted comma and parentheses",
       "OptionSettings=(A=\"x, (y\",B=2)",
       "",
       {{"A", "\"x, (y\""}, {"B", "2"}}},
      {"escaped quote stays inside",
       R"x(OptionSettings=(A="x\",)",B=2))x",
       "",
       {{"A", R"x("x\",)")x"}, {"B", "2"}}},
      {"nested tuple keeps its commas",
       "OptionSettings=(C=(Steam,Xbox,PS5),D=1)",
       "",
       {{"C", "(Steam,Xbox,PS5)"}, {"D", "1"}}},
      {"trailing and doubled commas", "OptionSettings=(A=1,,B=2,)", "", {{"A", "1"}, {"B", "2"}}},
      {"line breaks between entries",
       "OptionSettings=(\r\n A=1,\r\n B==2\r\n)",
       "",
       {{"A", "1"}, {"B", "=2"}}},
      {"empty tuple", "OptionSettings=()", "", {}},
      {"empty value", "OptionSettings=(A=)", "", {{"A", ""}}},
      {"entry without equals", "OptionSettings=(A=1, B )", "malformed managed setting entry \"B\""},
      {"entry starting with equals", "OptionSettings=(=1)",
       "malformed managed setting entry \"=1\""},
      {"duplicate key", "OptionSettings=(A=1,A=2)", "duplicate managed setting key A"},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = ParseOptionSettingsEnvelope(c.text);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(env.has_value());
      EXPECT_EQ(env.error().message(), std::string(kRepair) + c.want_error);
      EXPECT_TRUE(IsError(env.error(), kManagedSettingsRepairRequired));
      // A failed parse has no envelope, so the checks below must be skipped for these cases.
      continue;
    }
    ASSERT_TRUE(env.has_value()) << env.error().message();
    EXPECT_EQ(env->entries, c.want_entries);
    // Saves and repairs change the text between these two positions, so they have to sit exactly
    // on the parentheses. For an empty tuple both positions are the same, just after "(".
    EXPECT_EQ(c.text[env->body_start - 1], '(');
    EXPECT_EQ(c.text[env->body_end], ')');
    // The index maps each key to its position in the entry list, so the two have to stay in step
    // when entries are added.
    for (size_t i = 0; i < c.want_entries.size(); ++i) {
      EXPECT_EQ(env->key_index.at(c.want_entries[i].key), i);
    }
  }
}

TEST(OptionSettingsEnvelope, RenderJoinsEntriesWithCommasOnly) {
  EXPECT_EQ(RenderOptionSettings({}), "");
  // Values are written exactly as given: the renderer adds no quotes and keeps an empty value as
  // "C=", so quoting has to be done before it is called.
  EXPECT_EQ(RenderOptionSettings({{"A", "1"}, {"B", "\"x, y\""}, {"C", ""}}), "A=1,B=\"x, y\",C=");
  // Commas inside parentheses or quotes do not split, so this text has three pieces, not five.
  EXPECT_EQ(SplitTopLevel("a,(b,c),\"d,e\""),
            (std::vector<std::string_view>{"a", "(b,c)", "\"d,e\""}));
  // Empty text gives one empty piece rather than none, so a caller has to be ready for an empty
  // piece.
  EXPECT_EQ(SplitTopLevel(""), (std::vector<std::string_view>{""}));
}

TEST(ManagedSettingsDocumentJSON, EncodesAndDecodes) {
  ManagedSettingsDocument doc{std::string(64, 'a'), "C:<dir>/PalWorldSettings.ini",
                              testutil::DefaultValues()};
  std::string json = EncodeManagedSettingsDocument(doc);
  // Comparing the start of the text fixes the field order as well as the names: revision,
  // settingsPath, then values with difficulty first.
  EXPECT_TRUE(json.starts_with("{\"revision\":\"" + std::string(64, 'a') +
                               "\",\"settingsPath\":\"C:\\u003cdir\\u003e/"
                               "PalWorldSettings.ini\",\"values\":{\"difficulty\":"))
      << json;

  // Only two of the values are given, and decoding still succeeds. The rate is written as the
  // integer 2 and is read as 2.0.
  auto parsed = ParseJSON(R"({"baseRevision":"abc","values":{"serverName":"X","expRate":2}})");
  ASSERT_TRUE(parsed.has_value());
  ManagedSettingsUpdateInput input;
  ASSERT_TRUE(DecodeManagedSettingsUpdateInput(*parsed, &input).has_value());
  EXPECT_EQ(input.base_revision, "abc");
  EXPECT_EQ(input.values.ServerName, "X");
  EXPECT_EQ(input.values.ExpRate, 2.0);
}

}  // namespace
}  // namespace vesk::palworld
