// Shared helpers for the settings tests: fixture paths and tuple entries to tweak.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/path.h"
#include "games/palworld/settings_file.h"
#include "support/temp_dir.h"

namespace vesk::palworld::testutil {

inline std::string FixturePath(const std::string& name) {
  return std::string(VESK_SETTINGS_FIXTURES) + "/" + name;
}

inline std::string FixtureText(const std::string& name) {
  return vesk::testing::ReadAll(FixturePath(name));
}

// The file at `path` as the settings functions take it: its folder held open (by `fs`) for as
// long as this lives; a folder that cannot be opened (missing) is held as none.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path,
                    const std::shared_ptr<FileSystem>& fs = FileSystem::Default()) {
    if (auto dir = fs->OpenDirectory(DirPath(path))) dir_ = std::move(*dir);
    at_ = SettingsFileAt{dir_.get(), BasePath(path), path};
  }
  operator const SettingsFileAt&() const { return at_; }  // NOLINT: stands for the file

 private:
  std::unique_ptr<Directory> dir_;
  SettingsFileAt at_;
};

// The entries of the defaults fixture, which hold every managed key.
inline OptionSettingsEnvelope DefaultEnvelope() {
  auto env = ParseOptionSettingsEnvelope(FixtureText("DefaultPalWorldSettings.ini"));
  EXPECT_TRUE(env.has_value()) << env.error().message();
  return env.value_or(OptionSettingsEnvelope{});
}

// The defaults fixture's values: a valid record to start edits from.
inline ManagedSettingsValues DefaultValues() {
  OptionSettingsEnvelope env = DefaultEnvelope();
  auto v = DecodeManagedSettingsValues(env.entries, env.key_index);
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return v.value_or(ManagedSettingsValues{});
}

}  // namespace vesk::palworld::testutil
