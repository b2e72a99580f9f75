// The quento mod's generated config.lua, UE4SS's mods.json and mods.txt, and the check of a
// deployed mod.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "install/internal.h"
#include "support/temp_dir.h"

namespace vesk::install::internal {
namespace {

using vesk::testing::OpenMadeFolder;
using vesk::testing::ReadAll;
using vesk::testing::TempDir;

// The same id stands written out inside kExpectedConfig, so the two must change together or the
// comparisons that use both fail.
constexpr char kInstanceID[] = "3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4";

// The expected file, byte for byte. Other tests derive variants by searching it for the empty
// output_root line and for its first line feed. Keep that line's exact spelling, because
// std::string::replace throws when the search finds nothing.
constexpr char kExpectedConfig[] =
    "local config = {\n"
    "    server_instance_id = \"3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4\",\n"
    "    output_root = \"\",\n"
    "    debug_logging = false,\n"
    "    pending_file_threshold = 250,\n"
    "    reconciliation_poll_interval_ms = 3000,\n"
    "    initial_baseline_delay_ms = 3000,\n"
    "    join_enrichment_delay_ms = 1500,\n"
    "    leave_grace_period_seconds = 20,\n"
    "    respawn_confirmation_seconds = 4,\n"
    "    dedupe_ttl_seconds = 20,\n"
    "    death_dedupe_window_seconds = 5,\n"
    "    enable_possession_hook = true,\n"
    "    enable_player_state_tracking = true,\n"
    "    enable_death_hooks = true,\n"
    "    enable_chat_hook = true,\n"
    "    enabled_events = {\n"
    "        [\"mod.ready\"] = true,\n"
    "        [\"transport.backpressure\"] = true,\n"
    "        [\"player.join\"] = true,\n"
    "        [\"player.leave\"] = true,\n"
    "        [\"player.death\"] = true,\n"
    "        [\"player.respawn\"] = true,\n"
    "        [\"player.chat\"] = true,\n"
    "        [\"server.started\"] = false,\n"
    "        [\"server.stopping\"] = false,\n"
    "        [\"world.save\"] = false,\n"
    "        [\"world.autosave_complete\"] = false,\n"
    "        [\"guild.joined\"] = false,\n"
    "        [\"guild.left\"] = false,\n"
    "        [\"guild.created\"] = false,\n"
    "        [\"base.created\"] = false,\n"
    "        [\"base.destroyed\"] = false,\n"
    "        [\"pal.captured\"] = false,\n"
    "        [\"pal.released\"] = false,\n"
    "        [\"pal.hatched\"] = false,\n"
    "        [\"boss.defeated\"] = false,\n"
    "        [\"player.fast_travel\"] = false,\n"
    "        [\"player.teleport\"] = false,\n"
    "    },\n"
    "}\n"
    "\n"
    "return config\n";

// Leaving out the output root and passing an empty one must give the same bytes, so callers
// without an override may use either form.
TEST(QuentoConfigTest, RenderedByteForByte) {
  EXPECT_EQ(RenderManagedQuentoConfig(kInstanceID), kExpectedConfig);
  EXPECT_EQ(RenderManagedQuentoConfig(kInstanceID, ""), kExpectedConfig) << "no override";
  // The id is quoted: quotes, backslashes and controls escaped.
  const std::string odd = RenderManagedQuentoConfig("a\"b\\c\n\x01");
  // The seven input bytes become thirteen characters: quote, backslash and line feed take two
  // each, and the byte 0x01 takes the four characters \x01. The value therefore stays on one line
  // of Lua.
  EXPECT_NE(odd.find("    server_instance_id = \"a\\\"b\\\\c\\n\\x01\",\n"), std::string::npos)
      << odd;
}

TEST(QuentoConfigTest, TheOutboxOverrideBecomesOutputRoot) {
  // Only the output_root line differs from the rendering without an override.
  std::string expected = kExpectedConfig;
  const std::string empty_line = "    output_root = \"\",\n";
  // The C++ literal adds its own layer of escapes. The file holds C:\\Pal Server with doubled
  // backslashes, which Lua reads back as C:\Pal Server; the quotes around Outbox likewise carry
  // one backslash each in the file.
  expected.replace(expected.find(empty_line), empty_line.size(),
                   "    output_root = \"C:\\\\Pal Server\\\\Quento \\\"Outbox\\\"\",\n");
  EXPECT_EQ(RenderManagedQuentoConfig(kInstanceID, "C:\\Pal Server\\Quento \"Outbox\""), expected);
  // Characters that the quoted form writes as \uXXXX or \UXXXXXXXX are written as Lua reads
  // them; printable ones stay as they are.
  const std::string odd =
      RenderManagedQuentoConfig(kInstanceID, "a\u0085b\u200Bc\U000E0001d\u00e9");
  EXPECT_NE(odd.find("    output_root = \"a\\u{0085}b\\u{200b}c\\u{000e0001}d\u00e9\",\n"),
            std::string::npos)
      << odd;
}

TEST(QuentoConfigTest, WrittenAtomicallyWithMode0644AndFoldersMade) {
  TempDir dir;
  const std::string path = dir.Sub("a/b/Scripts/config.lua");
  // The writer is handed a/b and adds Scripts/config.lua beneath it, making Scripts itself. The
  // temporary folder handle lives until the end of the full expression, so it outlasts the call.
  ASSERT_TRUE(WriteManagedQuentoConfig(*OpenMadeFolder(dir.Sub("a/b")), kInstanceID, ""));
  EXPECT_EQ(ReadAll(path), kExpectedConfig);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int files = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.Sub("a/b/Scripts"))) {
    ++files;
  }
  EXPECT_EQ(files, 1) << "no temporary file is left";
}

// One mods.txt before and after normalisation. No field says whether the mod is enabled
// afterwards, since that must hold in each case.
struct TxtCase {
  std::string name;
  std::optional<std::string> before;  // nullopt: no file
  std::string after;
  // What QuentoEnabledInModsTxt must report for the text in before, ahead of any rewriting.
  bool enabled_before;
};

TEST(ModsTxtTest, NormalisationKeepsEveryOtherLine) {
  // An existing entry is rewritten where it stands and keeps its indentation; without one, a new
  // entry goes after the last non-blank line, and trailing blank lines are dropped. The rewritten
  // line ends in a bare line feed: "Quento:1\r\n" becomes "Quento : 1\n" while the line "A :
  // 1\r\n" keeps its carriage return. With two entries of the name, the first becomes 1 and the
  // second stays 0.
  const std::vector<TxtCase> cases = {
      {"missing file", std::nullopt, "Quento : 1\n", false},
      {"empty file", "", "Quento : 1\n", false},
      {"disabled entry, indented", "; comment\nBPModLoaderMod : 1\n  Quento : 0\nOther: 1\n",
       "; comment\nBPModLoaderMod : 1\n  Quento : 1\nOther: 1\n", false},
      {"three blank lines after the entries", "BPModLoaderMod : 1\nOther : 0\n\n\n\n",
       "BPModLoaderMod : 1\nOther : 0\nQuento : 1\n", false},
      {"lower-case name does not count", "quento : 1\n", "quento : 1\nQuento : 1\n", false},
      {"value 01 is an entry but not enabled", "Quento : 01\n", "Quento : 1\n", false},
      {"already enabled, CR LF lines", "A : 1\r\nQuento:1\r\n", "A : 1\r\nQuento : 1\n", true},
      {"only the first entry of the name changes", "Quento : 0\nQuento : 0",
       "Quento : 1\nQuento : 0\n", false},
      {"no final line feed", "A : 1", "A : 1\nQuento : 1\n", false},
  };
  for (const TxtCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Sub("Mods/mods.txt");
    // A nullopt leaves the file absent, which is a different case from an empty file. Reading
    // mods.txt succeeds for both and reports the mod as not enabled.
    if (c.before) dir.Write("Mods/mods.txt", *c.before);
    auto mods = OpenMadeFolder(dir.Sub("Mods"));
    // This read has to come before the normalisation, which changes the answer. The second read
    // below checks that the reader accepts what the writer produced.
    auto before = QuentoEnabledInModsTxt(*mods);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, c.enabled_before);
    ASSERT_TRUE(NormalizeQuentoModsTxt(*mods));
    EXPECT_EQ(ReadAll(path), c.after);
    auto after = QuentoEnabledInModsTxt(*mods);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after);
  }
}

// Unlike TxtCase this has no state for before the change, because reading a missing mods.json is
// an error and not a plain false.
struct JSONCase {
  std::string name;
  std::optional<std::string> before;
  std::string after;
};

TEST(ModsJSONTest, NormalisationEnablesTheModInPlace) {
  const std::vector<JSONCase> cases = {
      {"missing file", std::nullopt,
       "[\n    {\n        \"mod_name\": \"Quento\",\n        \"mod_enabled\": true\n    }\n]\n"},
      {"null", "null",
       "[\n    {\n        \"mod_name\": \"Quento\",\n        \"mod_enabled\": true\n    }\n]\n"},
      {"disabled entry gets true in place; extra keys are dropped; keys matched in any case",
       R"([{"MOD_NAME": "A<&>", "mod_enabled": false, "extra": 1},
           {"mod_name": "Quento", "mod_enabled": false}, {"mod_name": "Quento"}])",
       "[\n    {\n        \"mod_name\": \"A\\u003c\\u0026\\u003e\",\n"
       "        \"mod_enabled\": false\n    },\n"
       "    {\n        \"mod_name\": \"Quento\",\n        \"mod_enabled\": true\n    },\n"
       "    {\n        \"mod_name\": \"Quento\",\n        \"mod_enabled\": false\n    }\n]\n"},
  };
  for (const JSONCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Sub("Mods/mods.json");
    if (c.before) dir.Write("Mods/mods.json", *c.before);
    auto mods = OpenMadeFolder(dir.Sub("Mods"));
    ASSERT_TRUE(NormalizeQuentoModsJSON(*mods));
    EXPECT_EQ(ReadAll(path), c.after);
    auto enabled = QuentoEnabledInModsJSON(*mods);
    ASSERT_TRUE(enabled) << enabled.error().message();
    EXPECT_TRUE(*enabled);
  }
}

TEST(ModsJSONTest, InvalidListsFailAndStayUntouched) {
  // Each text breaks a different rule: no JSON value at all, an object in place of a list, an
  // element that is no object, a flag that is no boolean, and text after the closing bracket. An
  // empty mods.json is thus an error, although an empty mods.txt is accepted.
  for (const std::string bad : {"", "{}", "[1]", "[{\"mod_enabled\": \"yes\"}]", "[] x"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    const std::string path = dir.Write("mods.json", bad);
    auto mods = OpenMadeFolder(dir.path());
    EXPECT_FALSE(NormalizeQuentoModsJSON(*mods));
    // The bytes are compared after the failed normalisation, so a list that can't be understood is
    // kept as it was and not replaced by a fresh one.
    EXPECT_EQ(ReadAll(path), bad);
    EXPECT_FALSE(QuentoEnabledInModsJSON(*mods));
  }
  TempDir dir;
  // The reader reports a missing list as kFileNotExist, which lets a caller tell it from a
  // malformed one. The normalisation treats the same state as an empty list and creates the file.
  auto missing = QuentoEnabledInModsJSON(*OpenMadeFolder(dir.path()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), kFileNotExist));
}

// What a writer of the Mods folder leaves in a list's place is neither read nor written through:
// the normalisation fails naming it, and it stays as it was.
TEST(ModsListsTest, WhatIsNotARegularFileOrIsADataFileIsRefusedAndLeft) {
  TempDir dir;
  const std::string data = dir.Sub("data");
  const std::string key = dir.Write("data/server-key.pem", "PRIVATE KEY");
  const std::string mods = dir.Sub("Mods");
  // The look is taken once the key exists and before any case makes its item. The hard link made
  // later is an ordinary regular file by type, so it has to be recognised as the protected file
  // under a second name.
  const ProtectedItems protect = ProtectedItems::Look(*FileSystem::Default(), {data});
  struct Case {
    std::string name;
    std::string file;  // "mods.json" or "mods.txt"
    // Puts the unwanted item at the given path, which is the place of the list named by file.
    std::function<void(const std::string& at)> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a link to the key", "mods.txt",
       [&](const std::string& at) { std::filesystem::create_symlink(key, at); },
       mods + "/mods.txt is a symbolic link, not a regular file; nothing was read from or "
              "written through it"},
      {"a FIFO", "mods.json",
       [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       mods + "/mods.json is a FIFO, not a regular file; nothing was read from or written "
              "through it"},
      {"a folder", "mods.json",
       [](const std::string& at) { std::filesystem::create_directory(at); },
       mods + "/mods.json is a folder, not a regular file; nothing was read from or written "
              "through it"},
      {"a hard link to the key", "mods.txt",
       [&](const std::string& at) { std::filesystem::create_hard_link(key, at); },
       mods + "/mods.txt is one of the server's data files under another name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder. remove_all does not follow symbolic links, and
    // removing a hard link takes away one name, so the key in the data folder survives the
    // clearing.
    std::filesystem::remove_all(mods);
    std::filesystem::create_directories(mods);
    c.make(mods + "/" + c.file);
    auto held = OpenMadeFolder(mods);
    Status st = c.file == "mods.txt" ? NormalizeQuentoModsTxt(*held, protect)
                                     : NormalizeQuentoModsJSON(*held, protect);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mods)) {
      names.push_back(e.path().filename().string());
    }
    // A temporary file left behind by a refused write would show up as a second name here.
    EXPECT_EQ(names, std::vector<std::string>{c.file}) << "nothing else was made";
    // Both links lead to the key, so anything written through them would change these bytes.
    EXPECT_EQ(ReadAll(key), "PRIVATE KEY");
  }
}

// A deployed mod as the UE4SS step leaves it.
class DeployedModTest : public ::testing::Test {
 protected:
  // Builds a complete mod that validates. The script bodies are mere filler and enabled.txt is
  // empty, so validation passes on their presence, whereas config.lua and both lists must come
  // from the real writers.
  void SetUp() override {
    mods_ = dir_.Sub("R/Pal/Binaries/Win64/ue4ss/Mods");
    dir_.Write("R/Pal/Binaries/Win64/ue4ss/Mods/Quento/enabled.txt", "");
    dir_.Write("R/Pal/Binaries/Win64/ue4ss/Mods/Quento/Scripts/main.lua", "main");
    dir_.Write("R/Pal/Binaries/Win64/ue4ss/Mods/Quento/Scripts/json.lua", "json");
    held_ = OpenMadeFolder(mods_);
    ASSERT_TRUE(WriteManagedQuentoConfig(*OpenMadeFolder(mods_ + "/Quento"), kInstanceID, ""));
    ASSERT_TRUE(NormalizeQuentoModsJSON(*held_));
    ASSERT_TRUE(NormalizeQuentoModsTxt(*held_));
  }
  // Gives an empty string for success and the error message otherwise, so a failed expectation
  // prints the reason.
  std::string Validate() {
    Status st = ValidateManagedQuentoInstall(*held_, kInstanceID, "");
    return st ? "" : st.error().message();
  }

  // Members are destroyed in reverse order, so held_ is released before dir_ goes. Keep the
  // temporary folder declared first.
  TempDir dir_;
  std::string mods_;
  std::unique_ptr<Directory> held_;
};

TEST_F(DeployedModTest, CompleteModValidates) { EXPECT_EQ(Validate(), ""); }

// The problems pile up and none is repaired, so each new message also shows that its check runs
// ahead of those for the earlier problems. The checks therefore go in reverse of the steps here:
// enabled.txt, json.lua, config.lua, mods.json, then mods.txt.
TEST_F(DeployedModTest, EachProblemIsNamedInOrder) {
  dir_.Write("R/Pal/Binaries/Win64/ue4ss/Mods/mods.txt", "Quento : 0\n");
  EXPECT_EQ(Validate(), "mods.txt does not enable Quento");
  // An empty list is valid JSON, so the result is a mod that is not enabled and not a parse error.
  dir_.Write("R/Pal/Binaries/Win64/ue4ss/Mods/mods.json", "[]");
  EXPECT_EQ(Validate(), "mods.json does not enable Quento");
  const std::string config = mods_ + "/Quento/Scripts/config.lua";
  std::string crlf = kExpectedConfig;
  // Just the first line end gains a carriage return. That one extra byte is enough to fail, since
  // the config is compared exactly and not by its meaning in Lua.
  crlf.replace(crlf.find("\n"), 1, "\r\n");
  dir_.Write("R/Pal/Binaries/Win64/ue4ss/Mods/Quento/Scripts/config.lua", crlf);
  EXPECT_EQ(Validate(), "generated config.lua does not match the managed expected content");
  std::filesystem::remove(config);
  // A missing config.lua is reported as a failed read with its cause, while the other payload
  // files are reported as missing from the payload.
  EXPECT_EQ(Validate(), "read config.lua: open " + config + ": no such file or directory");
  std::filesystem::remove(mods_ + "/Quento/Scripts/json.lua");
  EXPECT_EQ(Validate(), "managed Quento payload is missing " + mods_ + "/Quento/Scripts/json.lua");
  std::filesystem::remove(mods_ + "/Quento/enabled.txt");
  EXPECT_EQ(Validate(), "managed Quento payload is missing " + mods_ + "/Quento/enabled.txt");
}

// The id and the output root are both part of the rendered text, so validation must be given the
// same pair the config was written with.
TEST_F(DeployedModTest, AnotherInstanceIDOrOutputRootDoesNotMatch) {
  EXPECT_EQ(ValidateManagedQuentoInstall(*held_, "another-id", "").error().message(),
            "generated config.lua does not match the managed expected content");
  // The override the config was not rendered with, and the other way round.
  EXPECT_EQ(ValidateManagedQuentoInstall(*held_, kInstanceID, "/srv/outbox").error().message(),
            "generated config.lua does not match the managed expected content");
  // Writing again replaces the config from SetUp, after which the override matches and the empty
  // root no longer does.
  ASSERT_TRUE(
      WriteManagedQuentoConfig(*OpenMadeFolder(mods_ + "/Quento"), kInstanceID, "/srv/outbox"));
  EXPECT_TRUE(ValidateManagedQuentoInstall(*held_, kInstanceID, "/srv/outbox"));
  EXPECT_FALSE(ValidateManagedQuentoInstall(*held_, kInstanceID, ""));
}

// The payload in the tree carries the rendering for an empty instance id as its config.lua.
TEST(QuentoConfigTest, ShippedConfigIsTheRenderingWithoutAnID) {
  // A change to the rendering must be carried into the config.lua in the source tree as well, or
  // this comparison fails.
  EXPECT_EQ(ReadAll(std::string(VESK_SOURCE_DIR) + "/Mods/Quento/Scripts/config.lua"),
            RenderManagedQuentoConfig(""));
}

}  // namespace
}  // namespace vesk::install::internal
