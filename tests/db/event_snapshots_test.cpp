// Event snapshots: defaults, the exact-key list and the trimming at every insert.
#include "db/event_snapshots.h"

#include <gtest/gtest.h>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The tests insert snapshots with chosen capture times and then check which rows are left and in
// what order they are listed. Each successful insert also trims the table, first or last by age
// and by number of rows, so a test about one limit keeps its times or row counts clear of the
// other. Expected results follow from the capture time and the id, while the occurrence time is
// only stored and read back.
class EventSnapshotsTest : public testing::DbStoreTest {
 protected:
  // The occurrence time is set equal to the capture time; a test that needs them apart changes it
  // afterwards.
  EventScriptSnapshot Snap(const std::string& id, const std::string& type, Time captured) {
    EventScriptSnapshot s;
    s.id = id;
    s.event_type_key = type;
    s.captured_at = captured;
    s.occurred_at = captured;
    s.source = "quento";
    s.raw_line = "line " + id;
    s.tokens = std::map<std::string, std::string>{{"$player_name", "Ann"}};
    return s;
  }
  void Add(const EventScriptSnapshot& s) {
    auto st = AddEventScriptSnapshot(*store_, s);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // On a failed call the failure is recorded and an empty list returned. The limit is passed on
  // unchanged, so zero and negative values can be tried through this helper.
  std::vector<std::string> ListIDs(const std::string& type, int limit) {
    std::vector<std::string> ids;
    auto list = ListEventScriptSnapshots(*store_, type, limit);
    EXPECT_TRUE(list.has_value()) << list.error().message();
    if (list) {
      for (const auto& s : *list) ids.push_back(s.id);
    }
    return ids;
  }
};

TEST_F(EventSnapshotsTest, TwoThousandInsertsKeepTheNewest500) {
  const std::vector<std::string> types = {"player.join", "player.leave", "player.chat",
                                          "discord.message_received"};
  // Thousands of commits: the test file need not survive a power cut, so skip the syncs.
  Exec("PRAGMA synchronous = OFF");
  // The captures lie one second apart, about 33 minutes in all. That is far below the 72 hours of
  // the age limit, so only the row limit can remove anything here.
  const Time start = clock_->Now();
  for (int i = 0; i < 2000; ++i) {
    char id[16];
    // The zero padding makes text order equal insert order, so MIN and MAX of the id show the two
    // ends of what was kept.
    std::snprintf(id, sizeof id, "s%04d", i);
    // The four types take turns and get 500 rows each. A limit counted per type would keep all
    // 2000, so the total of 500 shows that it covers the whole table.
    Add(Snap(id, types[i % types.size()], start + seconds(i)));
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots"), 500);
  EXPECT_EQ(QueryText("SELECT MIN(id) FROM event_script_snapshots"), "s1500");
  EXPECT_EQ(QueryText("SELECT MAX(id) FROM event_script_snapshots"), "s1999");
}

TEST_F(EventSnapshotsTest, DefaultsAndStoredForms) {
  // Id and both times are left unset, so the store has to fill them in: a generated id, and the
  // current clock time for both times.
  EventScriptSnapshot s;
  s.event_type_key = "player.join";
  s.tokens = std::map<std::string, std::string>{{"$b", "<b&>"}, {"$a", "1"}};
  Add(s);
  const std::string id = QueryText("SELECT id FROM event_script_snapshots");
  // The generated id is random, so only its form is checked: 32 lowercase hexadecimal digits.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(QueryText("SELECT captured_at FROM event_script_snapshots"), "2026-03-01T08:05:09Z");
  EXPECT_EQ(QueryText("SELECT occurred_at FROM event_script_snapshots"), "2026-03-01T08:05:09Z");
  // The keys come out sorted, "$a" before "$b", whatever order they were given in, and <, > and &
  // are escaped.
  EXPECT_EQ(QueryText("SELECT tokens_json FROM event_script_snapshots"),
            R"({"$a":"1","$b":"\u003cb\u0026\u003e"})");

  // An occurrence time of its own is kept; absent tokens are stored as null and read back
  // absent; a stored empty text reads as no tokens at all.
  EventScriptSnapshot bare = Snap("bare", "player.join", clock_->Now() + seconds(1));
  bare.occurred_at = clock_->Now() - hours(1);
  bare.tokens.reset();
  Add(bare);
  EXPECT_EQ(QueryText("SELECT tokens_json FROM event_script_snapshots WHERE id = 'bare'"), "null");
  EXPECT_EQ(QueryText("SELECT occurred_at FROM event_script_snapshots WHERE id = 'bare'"),
            "2026-03-01T07:05:09Z");

  auto list = ListEventScriptSnapshots(*store_, "player.join", 0);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // "bare" was captured one second later but occurred an hour earlier. That it comes first shows
  // that the list goes by capture time.
  EXPECT_EQ((*list)[0].id, "bare");
  EXPECT_FALSE((*list)[0].tokens.has_value());
  EXPECT_EQ((*list)[0].occurred_at, clock_->Now() - hours(1));
  EXPECT_EQ((*list)[1].captured_at, clock_->Now());
  EXPECT_EQ((*list)[1].tokens,
            (std::optional<std::map<std::string, std::string>>{{{"$a", "1"}, {"$b", "<b&>"}}}));

  // Null reads as absent, while empty text reads as a present, empty map.
  Exec("UPDATE event_script_snapshots SET tokens_json = '' WHERE id = 'bare'");
  list = ListEventScriptSnapshots(*store_, "player.join", 0);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE((*list)[0].tokens.has_value());
  EXPECT_TRUE((*list)[0].tokens->empty());
}

TEST_F(EventSnapshotsTest, BrokenTokensFailTheList) {
  Add(Snap("a", "player.join", clock_->Now()));
  Add(Snap("b", "player.leave", clock_->Now()));
  // In turn: text that breaks off, a list, an object with a number as a value, and a plain string.
  // Only an object whose values are strings can be read as tokens.
  for (const char* broken : {"{", "[\"x\"]", R"({"$a":1})", "\"text\""}) {
    Exec("UPDATE event_script_snapshots SET tokens_json = ? WHERE id = 'a'", {broken});
    auto list = ListEventScriptSnapshots(*store_, "player.join", 0);
    EXPECT_FALSE(list.has_value()) << broken;
    // Lists that do not reach the row are unaffected.
    EXPECT_TRUE(ListEventScriptSnapshots(*store_, "player.leave", 0).has_value());
  }
}

TEST_F(EventSnapshotsTest, ListTakesTheExactKeyNewestFirstWithItsLimit) {
  Exec("PRAGMA synchronous = OFF");
  const Time t = clock_->Now();
  for (int i = 0; i < 30; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "j%02d", i);
    Add(Snap(id, "player.join", t + seconds(i)));
  }
  // Equal capture times go by id, descending.
  Add(Snap("k1", "player.join", t + seconds(100)));
  Add(Snap("k2", "player.join", t + seconds(100)));
  // This and the next snapshot are the newest of all. If the key were matched without regard to
  // case or blanks, they would stand at the front of the "player.join" list.
  Add(Snap("other-case", "Player.join", t + seconds(200)));
  Add(Snap("blanks", " player.join ", t + seconds(200)));

  // Zero and negative limits both mean the default of 20. A limit above the number of rows returns
  // all 32, which are the 30 from the loop plus k1 and k2.
  EXPECT_EQ(ListIDs("player.join", 0).size(), 20u);
  EXPECT_EQ(ListIDs("player.join", -3).size(), 20u);
  EXPECT_EQ(ListIDs("player.join", 1000).size(), 32u);
  EXPECT_EQ(ListIDs("player.join", 4), (std::vector<std::string>{"k2", "k1", "j29", "j28"}));
  EXPECT_EQ(ListIDs("Player.join", 0), (std::vector<std::string>{"other-case"}));
  EXPECT_TRUE(ListIDs("nobody", 0).empty());
}

TEST_F(EventSnapshotsTest, AgeCutOffIsMeasuredFromTheNewCaptureTime) {
  const Time t = clock_->Now();
  Add(Snap("old", "player.join", t));
  Add(Snap("edge", "player.leave", t + hours(1)));
  Add(Snap("mid", "player.join", t + hours(10)));
  // 73 hours after "old": it goes, whatever its type; "edge" lies exactly 72 hours before
  // and stays.
  Add(Snap("new", "player.chat", t + hours(73)));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots WHERE id = 'old'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots"), 3);

  // A late insert with an old capture time removes only what lies more than 72 hours before
  // itself: nothing here.
  Add(Snap("late", "player.join", t + hours(2)));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots"), 4);
  // The cut-off is now t + 3 hours. "edge" at 1 hour and "late" at 2 hours go; "mid", "new" and
  // this row remain.
  Add(Snap("later", "player.join", t + hours(75)));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots WHERE id IN ('edge', 'late')"),
            0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots"), 3);
}

TEST_F(EventSnapshotsTest, RowLimitTrimsTheOldestOfAnyTypeWithTiesByID) {
  Exec("PRAGMA synchronous = OFF");
  const Time t = clock_->Now();
  for (int i = 0; i < 500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "b%03d", i);
    // The first two share a capture time, so only the id can decide which of them is the oldest.
    // The rest follow one second apart, well inside the age limit.
    Add(Snap(id, i == 0 ? "player.leave" : "player.join", i < 2 ? t : t + seconds(i)));
  }
  // Exactly 500 rows are allowed, so nothing has been trimmed yet.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots"), 500);
  // The 501st removes the oldest: of b000 and b001 (one capture time) the lower id, b000,
  // a "player.leave" snapshot.
  Add(Snap("z", "player.chat", t + seconds(600)));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots"), 500);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots WHERE id = 'b000'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots WHERE id = 'b001'"), 1);
}

TEST_F(EventSnapshotsTest, FailedInsertTrimsNothing) {
  const Time t = clock_->Now();
  Add(Snap("old", "player.join", t));
  Add(Snap("dup", "player.join", t + hours(1)));
  // The id is taken, so the insert fails. Its cut-off would be t + 28 hours, and trimming by it
  // would remove both rows, so a count of 2 shows that a failed insert has no effect on the
  // others.
  auto st = AddEventScriptSnapshot(*store_, Snap("dup", "player.join", t + hours(100)));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event_script_snapshots"), 2);
}

}  // namespace
}  // namespace vesk::db
