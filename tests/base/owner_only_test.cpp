#include "base/owner_only.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk {
namespace {

// What stands at the name decides: only a regular file (also at the end of a link the operator
// put there) is narrowed or reported; a FIFO is never opened, so nothing waits on it.
TEST(OwnerOnlyTest, OnlyARegularFileIsNarrowedOrReported) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::optional<mode_t> was;  // what NarrowToOwner and ReadableByOthers report
    mode_t after;               // the mode of what the name leads to afterwards
  };
  const std::string target = dir.Sub("target");
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, std::nullopt, 0},
      {"owner-only",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         ::chmod(p.c_str(), 0600);
       },
       std::nullopt, 0600},
      {"world-readable",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         ::chmod(p.c_str(), 0644);
       },
       0644, 0600},
      {"group-readable",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         ::chmod(p.c_str(), 0640);
       },
       0640, 0600},
      {"link to a world-readable file",
       [&](const std::string& p) {
         std::ofstream(target) << "x";
         ::chmod(target.c_str(), 0644);
         std::filesystem::create_symlink(target, p);
       },
       0644, 0600},
      {"FIFO",
       [](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         ::chmod(p.c_str(), 0644);
       },
       std::nullopt, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub(c.name);
    std::filesystem::remove(target);
    c.make(path);
    auto readable = ReadableByOthers(path);
    ASSERT_TRUE(readable) << readable.error().message();
    EXPECT_EQ(*readable, c.was);
    auto narrowed = NarrowToOwner(path);
    ASSERT_TRUE(narrowed) << narrowed.error().message();
    EXPECT_EQ(*narrowed, c.was);
    if (c.after != 0) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.after);
      EXPECT_EQ(*ReadableByOthers(path), std::nullopt);
    }
  }
}

// A missing file is made owner-only whatever the umask; a name taken by anything, a dangling link
// included, is left as it is and nothing is made where the link leads.
TEST(OwnerOnlyTest, CreateOwnerOnlyMakesOnlyWhatIsMissing) {
  testing::TempDir dir;
  const std::string fresh = dir.Sub("fresh");
  const mode_t old_mask = ::umask(0);
  auto made = CreateOwnerOnly(fresh);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(testing::ModeOf(fresh), 0600);

  ::chmod(fresh.c_str(), 0644);
  EXPECT_FALSE(*CreateOwnerOnly(fresh));
  EXPECT_EQ(testing::ModeOf(fresh), 0644);

  const std::string dangling = dir.Sub("dangling");
  std::filesystem::create_symlink(dir.Sub("elsewhere"), dangling);
  EXPECT_FALSE(*CreateOwnerOnly(dangling));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("elsewhere")));

  EXPECT_FALSE(CreateOwnerOnly(dir.Sub("no/such/folder")));
}

}  // namespace
}  // namespace vesk
