// Remembered players: the live observation with its id resolution, moderation, the paged
// history with its cursor, the detail and summary, the roster records and their JSON forms.
#include "db/players.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "support/db_store_fixture.h"
#include "support/json_text.h"

namespace vesk::db {
namespace {

using palworld::LivePlayer;
using testing::DbStoreTest;

using testing::JSON;

// An omitted user id or address is an empty string while an omitted level is nullopt. On a new
// player all three end up as NULL, as "p2" in the first test shows.
LivePlayer Live(std::string name, std::string id, std::string user = "", std::string ip = "",
                std::optional<int64_t> level = std::nullopt) {
  LivePlayer p;
  p.name = std::move(name);
  p.player_id = std::move(id);
  p.user_id = std::move(user);
  p.ip = std::move(ip);
  p.level = level;
  p.ping = 12.5;  // never stored
  p.is_online = true;
  return p;
}

// The helpers reach the tables with plain SQL instead of the functions under test, so a mistake in
// a read function cannot hide one in a write function.
class PlayersTest : public DbStoreTest {
 protected:
  // A remembered player as an earlier version or another writer left it, in both tables.
  void InsertPlayer(const std::string& id, const std::string& name, const Arg& platform,
                    const std::string& last_seen, int online = 0, const Arg& action = nullptr,
                    const Arg& ip = nullptr, const Arg& level = nullptr) {
    // A table name cannot be a bound parameter, so it is joined into the text from this fixed
    // list. first_seen_at is always January 1, two months before the test clock, so a test can
    // tell a kept first time from a new one. No row goes into player_name_history: Names() stays
    // empty until a call under test writes a pair.
    for (const char* table : {"players", "player_history"}) {
      Exec(std::string("INSERT INTO ") + table +
               " (player_id, latest_display_name, latest_platform_id, latest_ip, latest_level, "
               "last_known_online, first_seen_at, last_seen_at, last_moderation_action, "
               "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {id, name, platform, ip, level, online, "2026-01-01T00:00:00Z", last_seen, action,
            last_seen});
    }
  }

  // Every column but the key, "<null>" for NULL; "<no row>" when missing.
  std::string Row(const std::string& table, const std::string& id) {
    // In SQL, joining NULL with || makes the whole result NULL, so every nullable column is
    // wrapped in IFNULL. The order of the parts is the one the expected strings follow: name,
    // platform id, address, level, online, first seen, last seen, moderation action, updated.
    return QueryText(
        "SELECT latest_display_name || '|' || IFNULL(latest_platform_id, '<null>') || '|' || "
        "IFNULL(latest_ip, '<null>') || '|' || IFNULL(latest_level, '<null>') || '|' || "
        "last_known_online || '|' || first_seen_at || '|' || last_seen_at || '|' || "
        "IFNULL(last_moderation_action, '<null>') || '|' || updated_at FROM " +
            table + " WHERE player_id = ?",
        {id});
  }
  // The row of `players`, checked to be the same in `player_history`.
  std::string Both(const std::string& id) {
    // A difference between the tables is reported here without stopping the test, and the caller
    // then compares the `players` row. One expectation on Both() therefore covers the two tables.
    std::string row = Row("players", id);
    EXPECT_EQ(Row("player_history", id), row) << id;
    return row;
  }
  // The player's names as "name@first..last", newest first.
  std::string Names(const std::string& id) {
    // Names with the same last_seen_at are ordered by display_name, which keeps the expected text
    // stable when one call stores two names. group_concat over no rows gives NULL, which IFNULL
    // turns into "".
    return QueryText(
        "SELECT IFNULL(group_concat(display_name || '@' || first_seen_at || '..' || last_seen_at, "
        "', '), '') FROM (SELECT * FROM player_name_history WHERE player_id = ? ORDER BY "
        "last_seen_at DESC, display_name)",
        {id});
  }

  std::vector<std::string> Observe(const std::vector<LivePlayer>& live) {
    // The message after << is evaluated when the check fails, so error() is not touched on
    // success. On failure the "<error>" entry makes the caller's comparison fail as well, without
    // dereferencing a result that holds no value.
    auto ids = ObserveLivePlayers(*store_, live);
    EXPECT_TRUE(ids.has_value()) << ids.error().message();
    return ids ? *ids : std::vector<std::string>{"<error>"};
  }

  // The test clock moves by Advance() alone, so this equals the time a call just stored, whether
  // it is read before or after that call. Read it again after each Advance().
  std::string NowTS() const { return ToTS(clock_->Now()); }
};

using Ids = std::vector<std::string>;

TEST_F(PlayersTest, ObserveStoresNewPlayersInBothTablesOnline) {
  clock_->Advance(std::chrono::milliseconds(250));
  // Name, id, user id and address are trimmed before they are stored. An id of blanks counts as
  // missing even though that entry has a user id, and it leaves no gap in the returned ids.
  EXPECT_EQ(Observe({Live(" Ann ", " p1 ", " steam_1 ", " 10.0.0.1 ", 7),
                     Live("", "p2", "", "", std::nullopt), Live("Bob", "   ", "steam_x")}),
            (Ids{"p1", "p2"}));
  const std::string now = NowTS();
  // The clock starts at 08:05:09 and was moved by 250 ms. The fraction is written without trailing
  // zeros, so .250 becomes .25.
  EXPECT_EQ(now, "2026-03-01T08:05:09.25Z");
  // A new player's first seen, last seen and updated times are the same instant.
  EXPECT_EQ(Both("p1"), "Ann|steam_1|10.0.0.1|7|1|" + now + "|" + now + "|<null>|" + now);
  // A missing name is the id; blank platform id, address and level are NULL.
  EXPECT_EQ(Both("p2"), "p2|<null>|<null>|<null>|1|" + now + "|" + now + "|<null>|" + now);
  EXPECT_EQ(Names("p1"), "Ann@" + now + ".." + now);
  EXPECT_EQ(Names("p2"), "p2@" + now + ".." + now);
  // The entry without an id is ignored.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM players"), 2);
}

TEST_F(PlayersTest, ObserveSameUserTwiceInOneListIsOnePlayerAndTheLaterEntryWins) {
  // The first entry stores p1 with steam_1. The second carries the same user id, so it resolves to
  // p1 and its own live id p9 is dropped. The returned list names p1 once, although two entries
  // led to it.
  EXPECT_EQ(Observe({Live("Ann", "p1", "steam_1", "10.0.0.1", 7),
                     Live("Annie", "p9", "steam_1", "10.0.0.2", 8)}),
            (Ids{"p1"}));
  const std::string now = NowTS();
  // Name, address and level come from the second entry.
  EXPECT_EQ(Both("p1"), "Annie|steam_1|10.0.0.2|8|1|" + now + "|" + now + "|<null>|" + now);
  EXPECT_EQ(Row("players", "p9"), "<no row>");
  // Both names were stored at the same instant, so the helper's order falls back to the name:
  // "Ann" sorts before "Annie".
  EXPECT_EQ(Names("p1"), "Ann@" + now + ".." + now + ", Annie@" + now + ".." + now);
}

TEST_F(PlayersTest, ObserveSamePlatformIdUnderANewNameKeepsTheIdAndBothNames) {
  ASSERT_EQ(Observe({Live("Ann", "p1", "steam_1")}), (Ids{"p1"}));
  const std::string first = NowTS();
  clock_->Advance(std::chrono::minutes(5));
  // The game gave the player a new live id too: the platform id still finds it.
  EXPECT_EQ(Observe({Live("Anna", "p7", "steam_1")}), (Ids{"p1"}));
  const std::string now = NowTS();
  // The first seen time stays at the first observation, and last seen and updated move on by five
  // minutes. The new live id p7 shows up nowhere.
  EXPECT_EQ(Both("p1"), "Anna|steam_1|<null>|<null>|1|" + first + "|" + now + "|<null>|" + now);
  // A new name adds a pair of its own; the times of the old pair do not move.
  EXPECT_EQ(Names("p1"), "Anna@" + now + ".." + now + ", Ann@" + first + ".." + first);
}

// Each case seeds stored players, observes one live player and checks which stored id it was
// given. Taken together the cases give the order: first the platform id, then a name that matches
// exactly one eligible player, and last the live id itself.
TEST_F(PlayersTest, ObserveResolvesANewPlatformIdByTheOneMatchingName) {
  struct Case {
    const char* name;
    // Runs inside the loop after the tables are emptied, not when the array is built. The lambdas
    // capture the test by reference, so they must not outlive it.
    std::function<void()> setup;
    LivePlayer live;
    std::string want_id;
  };
  // t2 is the newer time. It matters where two stored rows compete for the same live player.
  const std::string t1 = "2026-02-01T00:00:00Z", t2 = "2026-02-02T00:00:00Z";
  const Case cases[] = {
      {"one match ignoring ASCII case", [&] { InsertPlayer("r1", "ANN", "steam_old", t1); },
       Live("ann", "live1", "steam_new"), "r1"},
      {"two players with the name: the live id",
       [&] {
         // Two eligible namesakes make the name ambiguous. The newer r2 is not preferred; the live
         // id becomes a new player instead.
         InsertPlayer("r1", "Ann", "steam_a", t1);
         InsertPlayer("r2", "ann", "steam_b", t2);
       },
       Live("Ann", "live1", "steam_new"), "live1"},
      {"a moderated namesake does not count, the other one matches",
       [&] {
         // With r1 left out because of its moderation action, r2 is the single namesake, so the
         // name is no longer ambiguous.
         InsertPlayer("r1", "Ann", "steam_a", t1, 0, "ban");
         InsertPlayer("r2", "Ann", "steam_b", t1);
       },
       Live("Ann", "live1", "steam_new"), "r2"},
      {"blank moderation action counts as none",
       [&] { InsertPlayer("r1", "Ann", "steam_a", t1, 0, " "); }, Live("Ann", "live1", "steam_new"),
       "r1"},
      {"namesakes without platform id do not match",
       [&] {
         // NULL and a text of blanks both count as having no platform id. Neither row is eligible,
         // so the observation stores a new player under the live id.
         InsertPlayer("r1", "Ann", nullptr, t1);
         InsertPlayer("r2", "Ann", "  ", t1);
       },
       Live("Ann", "live1", "steam_new"), "live1"},
      {"NOCASE is ASCII only", [&] { InsertPlayer("r1", "ÄNN", "steam_a", t1); },
       Live("änn", "live1", "steam_new"), "live1"},
      {"the platform id wins over the name",
       [&] {
         // By name alone this would be r1, but r2 holds the observed platform id and that is
         // looked at first.
         InsertPlayer("r1", "Ann", "steam_a", t1);
         InsertPlayer("r2", "Bob", "steam_new", t1);
       },
       Live("Ann", "live1", "steam_new"), "r2"},
      {"the newest of two rows with the platform id",
       [&] {
         // The live name "Zed" matches neither row, so the choice rests on last_seen_at: t2 is
         // later than t1.
         InsertPlayer("r1", "Ann", "steam_new", t1);
         InsertPlayer("r2", "Ann2", "steam_new", t2);
       },
       Live("Zed", "live1", "steam_new"), "r2"},
      {"without a user id the name still matches",
       [&] { InsertPlayer("r1", "Ann", "steam_a", t1); }, Live("Ann", "live1"), "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A namesake left from an earlier case would change how many players match, so the name
    // history and both player tables start empty in every case.
    for (const char* table : {"players", "player_history", "player_name_history"}) {
      Exec(std::string("DELETE FROM ") + table);
    }
    c.setup();
    EXPECT_EQ(Observe({c.live}), Ids{c.want_id});
    // A resolved player takes over the observed platform id, so r1 goes from steam_old to
    // steam_new in the first case. The case without a user id is skipped because a blank one
    // leaves the stored platform id alone.
    if (!c.live.user_id.empty()) {
      EXPECT_EQ(
          QueryText("SELECT latest_platform_id FROM players WHERE player_id = ?", {c.want_id}),
          c.live.user_id);
    }
  }
}

TEST_F(PlayersTest, ObserveSeesEarlierEntriesOfTheSameList) {
  // The first entry stores "Ann" with a platform id; the second, a new platform id under the
  // same name, resolves to it by name.
  EXPECT_EQ(Observe({Live("Ann", "p1", "steam_1"), Live("ann", "p2", "steam_2")}), (Ids{"p1"}));
  // The second entry has replaced steam_1. This needs the first entry to be visible to the lookup
  // before the call ends.
  EXPECT_EQ(QueryText("SELECT latest_platform_id FROM players WHERE player_id = 'p1'"), "steam_2");
}

TEST_F(PlayersTest, ObserveBlankAddressClearsAndBlankUserIdKeeps) {
  // Platform id, address and level are all filled at the start, so the expected row shows which of
  // them a blank observation keeps.
  InsertPlayer("p1", "Ann", "steam_1", "2026-02-01T00:00:00Z", 0, nullptr, "10.0.0.1", 5);
  EXPECT_EQ(Observe({Live("Ann", "p1", "  ", " ", std::nullopt)}), (Ids{"p1"}));
  const std::string now = NowTS();
  // The address and the level 5 become NULL, while steam_1 survives the blank user id. The first
  // seen time stays as it was stored.
  EXPECT_EQ(Both("p1"),
            "Ann|steam_1|<null>|<null>|1|2026-01-01T00:00:00Z|" + now + "|<null>|" + now);
}

TEST_F(PlayersTest, ObserveMarksEveryoneElseOfflineInBothTables) {
  const std::string seen = "2026-02-01T00:00:00Z";
  InsertPlayer("gone", "Gone", "steam_g", seen, 1);
  InsertPlayer("off", "Off", "steam_o", seen, 0);
  InsertPlayer("odd", "Odd", "steam_d", seen, 2);  // any non-zero value counts as online
  InsertPlayer("here", "Here", "steam_h", seen, 1);
  // The observation gets a time of its own, different from every seeded one, so the expected rows
  // show which times it touched.
  clock_->Advance(std::chrono::seconds(1));
  const std::string now = NowTS();

  EXPECT_EQ(Observe({Live("Here", "here", "steam_h")}), (Ids{"here"}));
  // Going offline changes the online flag and updated_at. last_seen_at stays, since it tells when
  // the player was last observed, not when the absence was noticed.
  EXPECT_EQ(Both("gone"),
            "Gone|steam_g|<null>|<null>|0|2026-01-01T00:00:00Z|" + seen + "|<null>|" + now);
  // The stored 2 becomes 0, so the row was treated as online before.
  EXPECT_EQ(Both("odd"),
            "Odd|steam_d|<null>|<null>|0|2026-01-01T00:00:00Z|" + seen + "|<null>|" + now);
  // Already offline: untouched.
  EXPECT_EQ(Both("off"),
            "Off|steam_o|<null>|<null>|0|2026-01-01T00:00:00Z|" + seen + "|<null>|" + seen);
  EXPECT_EQ(Both("here"),
            "Here|steam_h|<null>|<null>|1|2026-01-01T00:00:00Z|" + now + "|<null>|" + now);

  // An empty list stores nobody and takes everyone offline.
  clock_->Advance(std::chrono::seconds(1));
  auto none = ObserveLivePlayers(*store_, {});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  // last_seen_at still holds the time of the previous observation, one second earlier than the new
  // updated_at.
  EXPECT_EQ(Both("here"),
            "Here|steam_h|<null>|<null>|0|2026-01-01T00:00:00Z|" + now + "|<null>|" + NowTS());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM players WHERE last_known_online <> 0"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM player_history WHERE last_known_online <> 0"), 0);
}

TEST_F(PlayersTest, ObserveKeepsIdsWithCharactersThatJSONEscapes) {
  // Holds a quote, angle brackets, an ampersand, a backslash, the line separator U+2028 and a
  // non-ASCII letter.
  const std::string odd = "p\"<&>\\\u2028é";
  InsertPlayer(odd, "Odd", nullptr, "2026-02-01T00:00:00Z", 1);
  EXPECT_EQ(Observe({Live("Odd", odd)}), Ids{odd});
  // The player is in the live list and must stay online. An id that changed on the way would no
  // longer match its own row, and the player could be taken for someone absent.
  EXPECT_EQ(QueryInt("SELECT last_known_online FROM player_history WHERE player_id = ?", {odd}), 1);
}

TEST_F(PlayersTest, ModerationOfAnUnknownIdCreatesRowsNamedAfterIt) {
  // Id and action are trimmed before use.
  ASSERT_TRUE(RecordPlayerModeration(*store_, " steam_9 ", " ban ").has_value());
  const std::string now = NowTS();
  // The id serves as the display name, and the platform id stays NULL although the id looks like
  // one. The new row is offline, with first and last seen set to the time of the action.
  EXPECT_EQ(Both("steam_9"), "steam_9|<null>|<null>|<null>|0|" + now + "|" + now + "|ban|" + now);
  EXPECT_EQ(Names("steam_9"), "steam_9@" + now + ".." + now);
}

TEST_F(PlayersTest, ModerationOfAKnownPlayerKeepsItsDataAndTheLastActionWins) {
  InsertPlayer("p1", "Ann", "steam_1", "2026-02-01T00:00:00Z", 1, nullptr, "10.0.0.1", 5);
  ASSERT_TRUE(RecordPlayerModeration(*store_, "p1", "ban").has_value());
  clock_->Advance(std::chrono::seconds(3));
  ASSERT_TRUE(RecordPlayerModeration(*store_, "p1", "unban").has_value());
  const std::string now = NowTS();
  // Moderation sets the online flag from 1 to 0 and moves last_seen_at. Platform id, address,
  // level and first seen time are kept, and "unban" is stored as an action like any other instead
  // of clearing the column.
  EXPECT_EQ(Both("p1"), "Ann|steam_1|10.0.0.1|5|0|2026-01-01T00:00:00Z|" + now + "|unban|" + now);
  EXPECT_EQ(Names("p1"), "");  // a known player gets no name pair
}

TEST_F(PlayersTest, ModerationWithABlankIdOrActionDoesNothing) {
  // A blank id or action is reported as success, not as an error, so a caller cannot tell from the
  // result that nothing was stored.
  ASSERT_TRUE(RecordPlayerModeration(*store_, "  ", "ban").has_value());
  ASSERT_TRUE(RecordPlayerModeration(*store_, "p1", " \t").has_value());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM players"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM player_history"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM player_name_history"), 0);
}

TEST_F(PlayersTest, ModerationFailureRollsBackBothTables) {
  // A name pair left without its player makes the plain insert fail: nothing is kept.
  Exec(
      "INSERT INTO player_name_history (player_id, display_name, first_seen_at, last_seen_at) "
      "VALUES ('p1', 'p1', 'x', 'x')");
  // p1 is in neither player table, so it is treated as unknown and gets a name pair of ('p1',
  // 'p1'), which is already taken.
  auto st = RecordPlayerModeration(*store_, "p1", "ban");
  ASSERT_FALSE(st.has_value());
  // The database error reaches the caller in a form that can still be recognised as a uniqueness
  // conflict.
  EXPECT_TRUE(IsUniqueConstraintError(st.error())) << st.error().message();
  // The player rows and the name pair are written as one unit, so a conflict on the pair leaves no
  // player behind.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM players"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM player_history"), 0);
}

// ---- history pages

class PlayerHistoryPageTest : public PlayersTest {
 protected:
  // `n` players "p000".., one second apart, the newest last.
  void InsertMany(int n) {
    // One transaction covers all the rows. A failed ASSERT leaves this helper before the commit,
    // but it does not end the calling test.
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < n; ++i) {
      // Row i is i seconds after the start, so a larger number means seen later: with 201 rows,
      // p200 is the newest and p000 the oldest.
      std::string ts = ToTS(testing::DbTestStart() + std::chrono::seconds(i));
      auto r = tx->Exec(
          "INSERT INTO player_history (player_id, latest_display_name, last_known_online, "
          "first_seen_at, last_seen_at, updated_at) VALUES (?, 'x', 0, ?, ?, ?)",
          {fmt::format("p{:03}", i), ts, ts, ts});
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    ASSERT_TRUE(tx->Commit().has_value());
  }

  // A failed call is reported and turned into an empty page, so a test that expects a refusal
  // calls ListPlayerHistory itself.
  PlayerHistoryListResponse Page(std::string_view cursor, int limit) {
    auto page = ListPlayerHistory(*store_, cursor, limit);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    return page ? *page : PlayerHistoryListResponse{};
  }

  static Ids PageIds(const PlayerHistoryListResponse& page) {
    Ids ids;
    for (const auto& s : page.items) ids.push_back(s.player_id);
    return ids;
  }
};

TEST_F(PlayerHistoryPageTest, LimitsAndTheLastPage) {
  // One row more than the largest page of 200, so even a full page leaves something for a next
  // cursor.
  InsertMany(201);
  struct Case {
    int limit;
    size_t items;
    bool next;
  };
  // Zero and negative limits give the default of 50, and 500 is cut down to 200.
  for (const Case c : {Case{0, 50, true}, Case{-3, 50, true}, Case{500, 200, true},
                       Case{200, 200, true}, Case{1, 1, true}}) {
    auto page = Page("", c.limit);
    EXPECT_EQ(page.items.size(), c.items) << c.limit;
    EXPECT_EQ(!page.next_cursor.empty(), c.next) << c.limit;
  }
  // Exactly `limit` rows left: no next cursor.
  auto first = Page("", 200);
  // The first page runs from p200 down to p001, which leaves exactly one row for the page of one
  // that follows.
  EXPECT_EQ(first.items.front().player_id, "p200");
  auto last = Page(first.next_cursor, 1);
  EXPECT_EQ(PageIds(last), (Ids{"p000"}));
  // The page is full and still has no cursor: a cursor means that more rows exist, not that the
  // limit was reached.
  EXPECT_EQ(last.next_cursor, "");
}

TEST_F(PlayerHistoryPageTest, EqualLastSeenTimesAcrossAPageBorder) {
  // Three players share this time, and the pages of two split them, so the cursor needs the id as
  // well as the time.
  const std::string same = "2026-03-01T08:00:00.5Z";
  InsertPlayer("c", "C", nullptr, same);
  InsertPlayer("a", "A", nullptr, same);
  InsertPlayer("b", "B", nullptr, same);
  InsertPlayer("new", "N", nullptr, "2026-03-01T09:00:00Z");
  InsertPlayer("old", "O", nullptr, "2026-03-01T07:00:00Z");

  auto first = Page("", 2);
  // The order is last seen descending, then id ascending. "new" comes first, and "a" is the first
  // of the three equal ones.
  EXPECT_EQ(PageIds(first), (Ids{"new", "a"}));
  // The cursor is the time and the id of the last item on the page, joined with a bar. The next
  // page goes on with larger ids at the same time, here b and c, and then with older times.
  EXPECT_EQ(first.next_cursor, Base64RawURLEncode(same + "|a"));
  auto second = Page(first.next_cursor, 2);
  EXPECT_EQ(PageIds(second), (Ids{"b", "c"}));
  auto third = Page(second.next_cursor, 2);
  EXPECT_EQ(PageIds(third), (Ids{"old"}));
  EXPECT_EQ(third.next_cursor, "");
  // The cursor's parts are used as written, and it may be surrounded by white space.
  EXPECT_EQ(PageIds(Page(" " + Base64RawURLEncode(same + "|b") + "\n", 5)), (Ids{"c", "old"}));
}

TEST_F(PlayerHistoryPageTest, CursorRefusals) {
  InsertMany(3);
  std::vector<std::string> refused;
  // These decode well but lack the bar, or have an empty or blank time or id on one side of it.
  for (const std::string text : {"no bar", "|p1", "  |p1", "2026-03-01T08:05:09Z|", "x| \t", "|"}) {
    refused.push_back(Base64RawURLEncode(text));
  }
  // Not base64 (URL alphabet, no padding): as much the caller's mistake as a bad text inside.
  for (const std::string text : {"a+b/", "YQ==", "%%%"}) refused.push_back(text);
  for (const std::string& cursor : refused) {
    auto page = ListPlayerHistory(*store_, cursor, 10);
    ASSERT_FALSE(page.has_value()) << cursor;
    // Both kinds of bad cursor give the same error, so a caller has a single code to check.
    EXPECT_TRUE(IsError(page.error(), kInvalidPlayerHistoryCursor)) << cursor;
    EXPECT_EQ(page.error().message(), "invalid player history cursor");
  }
}

TEST_F(PlayerHistoryPageTest, AStoredTimeThatDoesNotParseFailsThePage) {
  // The helper puts the row in both tables, so every read below meets it. One bad row fails a
  // whole list instead of being left out of it.
  InsertPlayer("p1", "Ann", nullptr, "yesterday");
  EXPECT_FALSE(ListPlayerHistory(*store_, "", 10).has_value());
  EXPECT_FALSE(PlayerHistorySummaryByID(*store_, "p1").has_value());
  EXPECT_FALSE(ListPlayerRosterRecords(*store_).has_value());
}

TEST_F(PlayerHistoryPageTest, ListResponseJSON) {
  // An empty list is written as [], and nextCursor is left out when there is none.
  EXPECT_EQ(JSON(Page("", 10)), R"({"items":[]})");
  InsertPlayer("p1", "Ann <1>", " steam_1 ", "2026-03-01T08:00:00.120Z", 1);
  InsertPlayer("p2", "Bob", "  ", "2026-03-01T07:00:00+01:00");
  // The time stored as .120Z is written as .12Z, in the cursor too: the cursor is made from the
  // parsed time, not from the stored text.
  EXPECT_EQ(JSON(Page("", 1)),
            R"({"items":[{"playerId":"p1","latestDisplayName":"Ann \u003c1\u003e",)"
            R"("latestPlatformId":"steam_1","firstSeenAt":"2026-01-01T00:00:00Z",)"
            R"("lastSeenAt":"2026-03-01T08:00:00.12Z","lastKnownOnline":true}],)"
            R"("nextCursor":")" +
                Base64RawURLEncode("2026-03-01T08:00:00.12Z|p1") + R"("})");
  // Offsets are read as instants and written in UTC.
  auto all = Page("", 10);
  ASSERT_EQ(all.items.size(), 2u);
  EXPECT_EQ(JSON(all.items[1]),
            R"({"playerId":"p2","latestDisplayName":"Bob","firstSeenAt":"2026-01-01T00:00:00Z",)"
            R"("lastSeenAt":"2026-03-01T06:00:00Z","lastKnownOnline":false})");
}

// ---- detail, summary, roster records

TEST_F(PlayersTest, DetailListsEveryNameNewestFirst) {
  InsertPlayer("p1", "Ann", "steam_1", "2026-03-01T08:00:00Z", 1);
  // The pairs are inserted out of order, and bea and Abe share a time, so the result has to be
  // sorted by time and then by name.
  for (auto [name, seen] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Ann", "2026-03-01T08:00:00Z"},
           {"bea", "2026-02-01T00:00:00Z"},
           {"Abe", "2026-02-01T00:00:00Z"},
           {"Zoe", "2026-02-15T00:00:00Z"}}) {
    Exec(
        "INSERT INTO player_name_history (player_id, display_name, first_seen_at, last_seen_at) "
        "VALUES ('p1', ?, '2026-01-01T00:00:00Z', ?)",
        {name, seen});
  }
  auto detail = PlayerHistoryDetail(*store_, " p1 ");
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  PlayerHistoryDetailResponse response{*detail};
  // The current name Ann is listed among priorNames too, and observedAt is the time a name was
  // last seen, not first seen.
  EXPECT_EQ(JSON(response),
            R"({"player":{"playerId":"p1","latestDisplayName":"Ann","latestPlatformId":"steam_1",)"
            R"("firstSeenAt":"2026-01-01T00:00:00Z","lastSeenAt":"2026-03-01T08:00:00Z",)"
            R"("lastKnownOnline":true,"priorNames":[)"
            R"({"displayName":"Ann","observedAt":"2026-03-01T08:00:00Z"},)"
            R"({"displayName":"Zoe","observedAt":"2026-02-15T00:00:00Z"},)"
            R"({"displayName":"Abe","observedAt":"2026-02-01T00:00:00Z"},)"
            R"({"displayName":"bea","observedAt":"2026-02-01T00:00:00Z"}]}})");
}

TEST_F(PlayersTest, DetailWithoutNamesHasAnEmptyList) {
  InsertPlayer("p1", "Ann", nullptr, "2026-03-01T08:00:00Z");
  auto detail = PlayerHistoryDetail(*store_, "p1");
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  // The helper writes no name pairs, so priorNames is an empty list but still present, whereas the
  // NULL platform id is left out altogether.
  EXPECT_EQ(JSON(PlayerHistoryDetailResponse{*detail}),
            R"({"player":{"playerId":"p1","latestDisplayName":"Ann",)"
            R"("firstSeenAt":"2026-01-01T00:00:00Z","lastSeenAt":"2026-03-01T08:00:00Z",)"
            R"("lastKnownOnline":false,"priorNames":[]}})");
}

TEST_F(PlayersTest, SummaryAndDetailOfAnUnknownId) {
  InsertPlayer("p1", "Ann", nullptr, "2026-03-01T08:00:00Z");
  // The row in `players` stays, so finding p1 there would make the checks below fail.
  Exec("DELETE FROM player_history");  // only `player_history` is read
  auto summary = PlayerHistorySummaryByID(*store_, "p1");
  ASSERT_FALSE(summary.has_value());
  EXPECT_TRUE(IsError(summary.error(), kPlayerHistoryNotFound));
  EXPECT_EQ(summary.error().message(), "player history not found");
  auto detail = PlayerHistoryDetail(*store_, "p1");
  ASSERT_FALSE(detail.has_value());
  EXPECT_TRUE(IsError(detail.error(), kPlayerHistoryNotFound));
}

TEST_F(PlayersTest, SummaryReadsTheTrimmedId) {
  ASSERT_TRUE(RecordPlayerModeration(*store_, "p1", "kick").has_value());
  auto summary = PlayerHistorySummaryByID(*store_, "\tp1 ");
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  // The id is found despite the tab and the blank around it. The moderation action that created
  // the row is not part of the summary.
  EXPECT_EQ(JSON(*summary),
            R"({"playerId":"p1","latestDisplayName":"p1","firstSeenAt":"2026-03-01T08:05:09Z",)"
            R"("lastSeenAt":"2026-03-01T08:05:09Z","lastKnownOnline":false})");
}

TEST_F(PlayersTest, RosterRecordsNewestFirstWithTrimmedTexts) {
  auto none = ListPlayerRosterRecords(*store_);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  // No players gives an empty list, not a not-found error as for a single id.
  EXPECT_TRUE(none->empty());

  InsertPlayer("b", "Bea", " steam_b ", "2026-03-01T08:00:00Z", 1, " ban ", " 10.0.0.2 ", 12);
  // a and b share a last seen time, so the id decides and a comes before b although it was
  // inserted later.
  InsertPlayer("a", "Abe", nullptr, "2026-03-01T08:00:00Z", 2);
  InsertPlayer("c", "Cy", nullptr, "2026-03-01T09:00:00Z");
  auto records = ListPlayerRosterRecords(*store_);
  ASSERT_TRUE(records.has_value()) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].player_id, "c");
  EXPECT_EQ((*records)[1].player_id, "a");
  // The stored 2 reads as offline here, while ObserveLivePlayers treats the same value as online
  // when it marks absent players.
  EXPECT_FALSE((*records)[1].last_known_online);  // only exactly 1 is online
  EXPECT_FALSE((*records)[1].latest_level.has_value());
  const PlayerRosterRecord& b = (*records)[2];
  // Platform id, address and action were stored with blanks around them and are trimmed on
  // reading.
  EXPECT_EQ(b.latest_platform_id, "steam_b");
  EXPECT_EQ(b.latest_ip, "10.0.0.2");
  EXPECT_EQ(b.last_moderation_action, "ban");
  EXPECT_EQ(b.latest_level, 12);
  EXPECT_TRUE(b.last_known_online);
  EXPECT_EQ(ToTS(b.first_seen_at), "2026-01-01T00:00:00Z");
  EXPECT_EQ(ToTS(b.last_seen_at), "2026-03-01T08:00:00Z");
}

}  // namespace
}  // namespace vesk::db
