/*
 * Checks how reads and folder listings are bounded by an Intake, which carries a stop signal, byte
 * and entry budgets and a label for messages. ReadBounded and ListBounded draw on the Intake they
 * are given, so what a call takes is spent for later ones. A spent budget still gives a result,
 * marked as cut or as having more, while a stop turns the call into an error. The reads use an
 * in-memory file that can grow, the listings a real temporary folder.
 */
#include "base/intake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/many_files.h"

namespace vesk {
namespace {

// A file of `size` bytes whose length a test may change between reads, as a writer of the game's
// folders changes a log or a save while it is read.
class ChangingFile : public RandomAccessFile {
 public:
  explicit ChangingFile(uint64_t size) : size_(size) {}
  // Growth is applied after `got` is worked out, so a read sees the old size and the next one the
  // new. At or past the end it gives 0 bytes, not an error.
  Result<size_t> Read(const RawReadPass& /*pass*/, uint64_t offset, char* buf, size_t n) override {
    ++reads;
    if (offset >= size_) return size_t{0};
    size_t got = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    std::fill(buf, buf + got, 'x');
    size_ += grow_per_read;
    return got;
  }
  uint64_t size_;
  uint64_t grow_per_read = 0;
  int reads = 0;
};

TEST(IntakeTest, ByteCountsReadAsAnOperatorReadsThem) {
  struct Case {
    uint64_t bytes;
    std::string text;
  } cases[] = {{0, "0 bytes"},
               {1023, "1023 bytes"},
               {1024, "1 KiB"},
               {4 * 1024 * 1024, "4 MiB"},
               {3 * 1024ull * 1024 * 1024 / 2, "1.5 GiB"},
               {5ull << 40, "5 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(ByteCountText(c.bytes), c.text) << c.bytes;
}

TEST(IntakeTest, AFileIsReadNoFurtherThanTheEndGivenWhateverItGrowsTo) {
  ChangingFile file(100);
  // After the first read the file is over 1 MiB long, so the stop at 100 can come only from the
  // end given.
  file.grow_per_read = 1 << 20;  // a writer that never stops
  Intake intake(nullptr, {}, "save");
  std::string got;
  auto r = ReadBounded(
      file, 0, 100, intake,
      [&](std::string_view s) -> Status {
        got.append(s);
        return {};
      },
      16);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bytes, 100u);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_FALSE(r->shrunk);
  EXPECT_FALSE(r->cut);
}

TEST(IntakeTest, AFileCutShortWhileReadIsToldApart) {
  ChangingFile file(10);
  Intake intake(nullptr, {}, "save");
  // 100 bytes are asked of a file that has 10. Meeting its end early is a success with `shrunk`
  // set, not an error.
  auto r = ReadBounded(
      file, 0, 100, intake, [](std::string_view) -> Status { return {}; }, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 10u);
  EXPECT_TRUE(r->shrunk);
}

TEST(IntakeTest, TheBudgetCutsTheReadAndSaysSo) {
  ChangingFile file(1000);
  Intake intake(nullptr, {.max_bytes = 250}, "Pal.log");
  uint64_t seen = 0;
  // 250 isn't a multiple of the piece size 100, so a piece has to be shortened for the total to
  // come out exact.
  auto r = ReadBounded(
      file, 0, 1000, intake,
      [&](std::string_view s) -> Status {
        seen += s.size();
        return {};
      },
      100);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, 250u);
  EXPECT_TRUE(r->cut);
  EXPECT_TRUE(intake.cut());
  // The budget is used up, so one more byte is refused; the text is built from the label and the
  // limit.
  auto more = intake.TakeBytes(1);
  ASSERT_FALSE(more);
  EXPECT_TRUE(IsError(more.error(), kIntakeExceeded));
  EXPECT_EQ(more.error().message(), "Pal.log: more than 250 bytes; the rest was left out");
}

TEST(IntakeTest, AStopEndsTheReadBetweenChunks) {
  ChangingFile file(1 << 20);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Intake intake(ctx, {}, "save");
  int chunks = 0;
  auto r = ReadBounded(
      file, 0, 1 << 20, intake,
      [&, cancel = cancel](std::string_view) -> Status {
        // The callback itself still reports success; the cancelled context alone ends the read,
        // before a fourth of 1024 possible chunks.
        if (++chunks == 3) cancel();
        return {};
      },
      1024);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsError(r.error(), kContextCanceled));
  EXPECT_EQ(chunks, 3);
}

TEST(IntakeTest, AStopTokenIsHeardWithItsOwnError) {
  std::stop_source stop;
  const ErrorKind stopped{"the job was stopped"};
  Intake intake(stop.get_token(), Error(stopped), {.max_entries = 10}, "archive");
  EXPECT_TRUE(intake.TakeEntry());
  EXPECT_TRUE(intake.TakeBytes(5));
  stop.request_stop();
  for (const Status& st : {intake.TakeEntry(), intake.TakeBytes(1), intake.CheckStop()}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsError(st.error(), stopped)) << st.error().message();
  }
  // The byte refused after the stop isn't counted.
  EXPECT_EQ(intake.bytes(), 5u);
}

TEST(IntakeTest, EntriesAreCountedToTheirBudget) {
  Intake intake(nullptr, {.max_entries = 2}, "Pal/Saved/Logs");
  EXPECT_TRUE(intake.TakeEntry());
  EXPECT_TRUE(intake.TakeEntry());
  auto third = intake.TakeEntry();
  ASSERT_FALSE(third);
  EXPECT_TRUE(IsError(third.error(), kIntakeExceeded));
  EXPECT_EQ(third.error().message(), "Pal/Saved/Logs: more than 2 entries; the rest was left out");
  EXPECT_TRUE(intake.cut());
}

// A folder listed within an entry budget: the first entries the file system gives, sorted, the
// rest counted only when asked and never kept; a stop ends the listing.
TEST(IntakeTest, AFolderIsListedNoFurtherThanItsEntryBudget) {
  // mkdtemp writes the final name into its argument, so this must be a writable array.
  char tmpl[] = "/tmp/vesk-intake-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = tmpl;
  ASSERT_TRUE(testing::MakeEmptyFiles(path, "e", 50));
  auto dir = FileSystem::Default()->OpenDirectory(path);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  // `left_out` is the full count only when counting was asked for: a budget of 20 out of 50 leaves
  // 30, but without the count it is 1, enough to show there is more. A budget that is exactly
  // filled leaves nothing out.
  struct Case {
    uint64_t budget;
    bool count;
    size_t taken;
    bool more;
    uint64_t left_out;
  } cases[] = {{100, true, 50, false, 0},
               {50, true, 50, false, 0},
               {20, true, 20, true, 30},
               {20, false, 20, true, 1},
               {0, true, 0, true, 50}};
  for (const Case& c : cases) {
    // A fresh Intake for each case, as entries taken are spent. The directory handle is shared, so
    // every listing must start again from the first entry.
    Intake intake(nullptr, {.max_entries = c.budget}, path);
    auto listed = ListBounded(**dir, intake, c.count);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_EQ(listed->entries.size(), c.taken) << c.budget;
    EXPECT_EQ(listed->more, c.more) << c.budget;
    EXPECT_EQ(listed->left_out, c.left_out) << c.budget;
    EXPECT_TRUE(
        std::is_sorted(listed->entries.begin(), listed->entries.end(),
                       [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; }));
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Intake stopped(ctx, {.max_entries = 10}, path);
  auto listed = ListBounded(**dir, stopped, true);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "context canceled");
  dir->reset();
  std::filesystem::remove_all(path);
}

}  // namespace
}  // namespace vesk
