// The player roster builder: matching live players to remembered ones, aliases, history and
// banned-only rows, actions by permission, the sort, the JSON form and the summary sentence.
#include "db/roster.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "support/json_text.h"

namespace vesk::db {
namespace {

using palworld::LivePlayer;

// 2026-03-01T08:05:09Z
Time At(int64_t seconds_after = 0) {
  // The offset is added in whole seconds before the change to nanoseconds, so At(-60) is
  // 08:04:09Z.
  return FromUnixNanos((1772352309LL + seconds_after) * 1000000000LL);
}

// Builds a remembered player. The first-seen time is fixed at 1000 seconds before At(), which is
// 07:48:29Z, and the caller chooses the last-seen time as an offset from At().
PlayerRosterRecord Record(std::string id, std::string name, std::string platform,
                          int64_t last_seen_after, std::string action = "") {
  PlayerRosterRecord r;
  r.player_id = std::move(id);
  r.latest_display_name = std::move(name);
  r.latest_platform_id = std::move(platform);
  r.first_seen_at = At(-1000);
  r.last_seen_at = At(last_seen_after);
  r.last_moderation_action = std::move(action);
  return r;
}

// Builds an online player with the given texts untrimmed. Level, ping and location are left alone,
// for a test to set when it needs them.
LivePlayer LiveOnline(std::string name, std::string id, std::string user = "") {
  LivePlayer p;
  p.name = std::move(name);
  p.player_id = std::move(id);
  p.user_id = std::move(user);
  p.is_online = true;
  return p;
}

// Keys not named here are absent from the map, which the action checks treat like a key set to
// false.
SessionContext WithPermissions(std::initializer_list<const char*> keys) {
  SessionContext s;
  for (const char* k : keys) s.permissions[k] = true;
  return s;
}

// Holds all three player permissions and is the default for Build, so in most tests the action
// flags depend on the state of the row alone.
const SessionContext kModerator = WithPermissions({"players.kick", "players.ban", "players.unban"});

// Fixes the refresh time to At() and takes the moderator session unless told otherwise, which
// leaves the records and the live players as the input that varies.
PlayerRosterListResponse Build(const std::vector<PlayerRosterRecord>& records,
                               const std::vector<LivePlayer>& live,
                               const SessionContext& session = kModerator) {
  return BuildPlayerRosterResponse(records, live, "", session, "", At());
}

using testing::JSON;

// The pointer leads into r.items, so it is valid only as long as that response lives and its items
// are not changed. It is null when no row has the id.
const PlayerRosterRow* Find(const PlayerRosterListResponse& r, std::string_view id) {
  for (const auto& row : r.items) {
    if (row.player_id == id) return &row;
  }
  return nullptr;
}

// Keeps the row order, so that one comparison checks the sort and also which rows were hidden.
std::vector<std::string> RowIds(const PlayerRosterListResponse& r) {
  std::vector<std::string> ids;
  for (const auto& row : r.items) ids.push_back(row.player_id);
  return ids;
}

TEST(PlayerRosterTest, EmptyRoster) {
  // A blank status turns into "fresh", and a summary of white space is left out of the JSON. The
  // second build shows that real texts are kept but trimmed.
  PlayerRosterListResponse r = BuildPlayerRosterResponse({}, {}, "  ", {}, " \t", At());
  EXPECT_EQ(JSON(r),
            R"({"items":[],"liveDataStatus":"fresh","refreshedAt":"2026-03-01T08:05:09Z"})");
  r = BuildPlayerRosterResponse({}, {}, " unavailable ", {}, " Not ready. ", At());
  EXPECT_EQ(JSON(r), R"({"items":[],"liveDataStatus":"unavailable","liveDataSummary":"Not ready.",)"
                     R"("refreshedAt":"2026-03-01T08:05:09Z"})");
}

TEST(PlayerRosterTest, ALivePlayerWithARememberedIdIsOneRow) {
  PlayerRosterRecord rec = Record("p1", "Ann", "steam_1", -60);
  // The live entry sets no address, so this one is shown. The level below does have a live value,
  // and 3 gives way to 9.
  rec.latest_ip = "10.0.0.1";
  rec.latest_level = 3;
  // The padded id is trimmed before it is compared with "p1", and the empty live name falls back
  // to the remembered "Ann".
  LivePlayer live = LiveOnline("", " p1 ");
  live.level = 9;
  live.ping = 20.5;
  live.location_x = -1.5;
  live.location_y = 2;
  PlayerRosterListResponse r = Build({rec}, {live});
  ASSERT_EQ(r.items.size(), 1u);
  // The whole text is compared, so the key order counts too, and so does the absence of a history
  // id and a ban subject id on this row.
  EXPECT_EQ(JSON(r),
            R"({"items":[{"playerId":"p1","displayName":"Ann","rowKind":"live_or_remembered",)"
            R"("freshness":"live","isOnline":true,"isBanned":false,"hasHistoryDetail":true,)"
            R"("latestPlatformId":"steam_1","latestIp":"10.0.0.1","level":9,"ping":20.5,)"
            R"("locationX":-1.5,"locationY":2,"firstSeenAt":"2026-03-01T07:48:29Z",)"
            R"("lastSeenAt":"2026-03-01T08:04:09Z","lastKnownOnline":true,)"
            R"("actions":{"canKick":true,"canBan":true,"canUnban":false}}],)"
            R"("liveDataStatus":"fresh","refreshedAt":"2026-03-01T08:05:09Z"})");
}

TEST(PlayerRosterTest, LiveMatchingByUserIdAndByName) {
  const std::vector<PlayerRosterRecord> records = {
      Record("r-steam", "Old Name", "steam_1", -10),
      Record("r-name", "Bea", "steam_2", -20),
  };
  // Known only by the platform id under another remembered id, then by its name (any case).
  PlayerRosterListResponse r = Build(records, {LiveOnline("New Name", "live-1", " steam_1 "),
                                               LiveOnline(" BEA ", "live-2", "steam_9")});
  // Neither live id is among the records: "steam_1" is found through the platform id, "BEA"
  // through the name. Each row keeps its live id and names the matched record in
  // history_player_id.
  ASSERT_EQ(RowIds(r), (std::vector<std::string>{"live-1", "live-2"}));
  EXPECT_EQ(r.items[0].history_player_id, "r-steam");
  EXPECT_EQ(r.items[0].display_name, "New Name");
  // The live entry has no last-seen time; it comes from the matched record.
  EXPECT_EQ(r.items[0].last_seen_at, At(-10));
  EXPECT_EQ(r.items[1].history_player_id, "r-name");
  EXPECT_EQ(r.items[1].display_name, "BEA");
  EXPECT_EQ(r.items[1].latest_platform_id, "steam_9");  // the live value wins
  // Matched records do not come again as history rows.
  EXPECT_EQ(r.items.size(), 2u);
}

TEST(PlayerRosterTest, AnUnmatchedLivePlayerAndRepeatedLiveEntries) {
  // Three entries but one row: the second repeats the id p1 and is passed over, and the third has
  // a blank id and gives no row.
  PlayerRosterListResponse r = Build(
      {}, {LiveOnline("", "p1", "steam_1"), LiveOnline("Second", "p1"), LiveOnline("X", "  ")});
  ASSERT_EQ(r.items.size(), 1u);
  const PlayerRosterRow& row = r.items[0];
  EXPECT_EQ(row.display_name, "p1");  // built from the first entry
  EXPECT_EQ(row.latest_platform_id, "steam_1");
  // No record was matched, so both times stay absent; they are not filled with the refresh time.
  EXPECT_FALSE(row.first_seen_at.has_value());
  EXPECT_FALSE(row.last_seen_at.has_value());
  EXPECT_TRUE(row.has_history_detail);
  EXPECT_EQ(row.history_player_id, "");
}

TEST(PlayerRosterTest, AliasesAreHiddenAndLeadToTheirTarget) {
  // All three names are equal once they are trimmed and compared without case. What tells the
  // records apart is the platform id and the moderation action.
  const std::vector<PlayerRosterRecord> records = {
      Record("alias", " ann ", "", 0),       // no platform, no moderation: an older alias
      Record("main", "ANN", "steam_1", -5),  // the one record with a platform named so
      Record("kicked", "Ann", "", -6, "kick"),
  };
  PlayerRosterListResponse history = Build(records, {});
  // The moderated namesake is no alias.
  EXPECT_EQ(RowIds(history), (std::vector<std::string>{"main", "kicked"}));

  // A live player carrying the alias id is matched to the other record, which then is not
  // listed again.
  PlayerRosterListResponse live = Build(records, {LiveOnline("", "alias")});
  // The row goes by the live id "alias", while its name, platform and last-seen time all come from
  // "main".
  ASSERT_EQ(RowIds(live), (std::vector<std::string>{"alias", "kicked"}));
  EXPECT_EQ(live.items[0].history_player_id, "main");
  EXPECT_EQ(live.items[0].display_name, "ANN");
  EXPECT_EQ(live.items[0].latest_platform_id, "steam_1");
  EXPECT_EQ(live.items[0].last_seen_at, At(-5));
}

TEST(PlayerRosterTest, AmbiguousNamesReachNobody) {
  // Three records with a platform id share one name, so neither the live player nor "plain" has a
  // single target. The live player gets no history, and "plain" is listed as a player of its own,
  // not hidden as an alias.
  const std::vector<PlayerRosterRecord> records = {
      Record("a", "Ann", "steam_a", -1),
      Record("b", "ann", "steam_b", -2),
      Record("c", "ANN", "steam_c", -3),  // a third one: the name stays ambiguous
      Record("plain", "Ann", "", -4),
  };
  PlayerRosterListResponse r = Build(records, {LiveOnline("Ann", "live")});
  EXPECT_EQ(RowIds(r), (std::vector<std::string>{"live", "a", "b", "c", "plain"}));
  EXPECT_EQ(r.items[0].history_player_id, "");
  EXPECT_FALSE(r.items[0].last_seen_at.has_value());
}

TEST(PlayerRosterTest, BannedRows) {
  // A record counts as banned only when it is banned, has no platform id and is named like its own
  // id, letter case aside. p2 misses the second condition and p3 the third, so both stay ordinary
  // rows that are marked as banned.
  const std::vector<PlayerRosterRecord> records = {
      Record("steam_9", "STEAM_9", "", -1, "ban"),  // made by banning an unknown id
      Record("p2", "Bob", "steam_2", -2, "ban"),    // banned with a platform id
      Record("p3", "Cy", "", -3, "ban"),            // banned, named other than its id
      Record("p4", "Di", "steam_4", -4, "unban"),  Record("p5", "Ed", "steam_5", -5, "kick"),
      Record("p6", "Fay", "steam_6", -6, "BAN"),  // the action is compared exactly
  };
  PlayerRosterListResponse r = Build(records, {});
  EXPECT_EQ(RowIds(r), (std::vector<std::string>{"steam_9", "p2", "p3", "p4", "p5", "p6"}));
  const PlayerRosterRow& only = r.items[0];
  EXPECT_EQ(only.display_name, "Unknown banned player");
  EXPECT_EQ(only.row_kind, "banned_only");
  EXPECT_EQ(only.freshness, "banned_only");
  EXPECT_FALSE(only.has_history_detail);
  EXPECT_EQ(only.ban_subject_id, "steam_9");
  for (const char* id : {"p2", "p3"}) {
    const PlayerRosterRow* row = Find(r, id);
    EXPECT_EQ(row->row_kind, "live_or_remembered") << id;
    EXPECT_EQ(row->freshness, "history_only") << id;
    EXPECT_TRUE(row->is_banned) << id;
    EXPECT_TRUE(row->has_history_detail) << id;
    // The subject of the ban is the player id, even for p2, which also has the platform id
    // steam_2.
    EXPECT_EQ(row->ban_subject_id, id);
  }
  // None of these counts as banned: p4 was unbanned, p5 only kicked, and "BAN" is not "ban". So a
  // ban is offered and an unban is not.
  for (const char* id : {"p4", "p5", "p6"}) {
    const PlayerRosterRow* row = Find(r, id);
    EXPECT_FALSE(row->is_banned) << id;
    EXPECT_EQ(row->ban_subject_id, "") << id;
    EXPECT_TRUE(row->actions.can_ban) << id;
    EXPECT_FALSE(row->actions.can_unban) << id;
  }
}

TEST(PlayerRosterTest, ActionsFollowThePermissions) {
  const std::vector<PlayerRosterRecord> records = {
      Record("banned", "Bob", "steam_2", -2, "ban"),
      Record("plain", "Cy", "steam_3", -3),
  };
  // The first live player matches the banned record. The second matches none, which leaves "plain"
  // as the one row that is offline.
  const std::vector<LivePlayer> live = {LiveOnline("Bob", "banned"), LiveOnline("Ann", "online")};
  struct Case {
    const char* name;
    SessionContext session;
    // can_kick, can_ban, can_unban of: the live banned row, the live row, the history row
    std::string want;
  };
  SessionContext denied = kModerator;
  // Keeps the three keys but sets them to false, to show that the value decides and not the
  // presence of the key.
  for (auto& [key, granted] : denied.permissions) granted = false;
  // Besides its permission, a kick needs a player who is online, a ban one who is not banned and
  // an unban one who is. With all three keys the live banned row therefore gives 101, the live row
  // 110 and the offline row 010.
  const Case cases[] = {
      {"script (no permissions)", {}, "000 000 000"},
      {"kick only", WithPermissions({"players.kick"}), "100 100 000"},
      {"ban only", WithPermissions({"players.ban"}), "000 010 010"},
      {"unban only", WithPermissions({"players.unban"}), "001 000 000"},
      {"all three", kModerator, "101 110 010"},
      {"keys present but false", denied, "000 000 000"},
  };
  for (const auto& c : cases) {
    PlayerRosterListResponse r = Build(records, live, c.session);
    std::string got;
    for (const char* id : {"banned", "online", "plain"}) {
      const PlayerRosterRow* row = Find(r, id);
      ASSERT_NE(row, nullptr) << id;
      if (!got.empty()) got += ' ';
      got += row->actions.can_kick ? '1' : '0';
      got += row->actions.can_ban ? '1' : '0';
      got += row->actions.can_unban ? '1' : '0';
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PlayerRosterTest, SortOrder) {
  // The times are set against the expected order: "old-online" is by far the oldest, and "newest"
  // is later than both banned rows. The last three share one time, where a case-sensitive sort
  // would put "Bob" before "ann".
  const std::vector<PlayerRosterRecord> records = {
      Record("old-online", "Zed", "steam_1", -100000),
      Record("banned-new", "Yan", "steam_2", -1, "ban"),
      Record("banned-old", "Xia", "steam_3", -50, "ban"),
      Record("newest", "Wu", "steam_4", 0),
      Record("b-capital", "Bob", "steam_5", -10),
      Record("a-lower", "ann", "steam_6", -10),
      Record("c-lower", "cy", "steam_7", -10),
  };
  // The live player seen long ago comes first; offline banned rows before the others; then
  // newest first; equal times by name ignoring case.
  PlayerRosterListResponse r = Build(records, {LiveOnline("Zed", "old-online")});
  EXPECT_EQ(RowIds(r), (std::vector<std::string>{"old-online", "banned-new", "banned-old", "newest",
                                                 "a-lower", "b-capital", "c-lower"}));

  // A live row without a remembered time counts as the earliest instant.
  r = Build(records, {LiveOnline("Zed", "old-online"), LiveOnline("Amy", "fresh-live")});
  // Both rows are online, so the time decides: 100000 seconds ago is still later than no time at
  // all, and Zed precedes Amy despite the names.
  EXPECT_EQ(RowIds(r)[0], "old-online");
  EXPECT_EQ(RowIds(r)[1], "fresh-live");
}

TEST(PlayerRosterTest, LiveDataSummaryByError) {
  struct Case {
    Error err;
    std::string want;
  };
  // The sentence depends on the identity of the error, which survives Wrap and WithDetail. A
  // failed request and an error that only has the same text both get the general sentence, without
  // the detail.
  const Case cases[] = {
      {Wrap(WithDetail(palworld::kRestUnavailable, "REST API is disabled"), "list players"),
       "Live player refresh is unavailable because the managed Palworld REST API is not ready "
       "yet. Showing retained player history only."},
      {Wrap(palworld::kRestAuthorizationFailed, "list players"),
       "Live player refresh is unavailable because the managed Palworld REST API rejected the "
       "configured admin password. Showing retained player history only."},
      {WithDetail(palworld::kRestRequestFailed, "context deadline exceeded"),
       "Live player refresh is currently unavailable. Showing retained player history only."},
      {Error("palworld rest api unavailable"),  // the same text without the identity
       "Live player refresh is currently unavailable. Showing retained player history only."},
  };
  for (const auto& c : cases) EXPECT_EQ(PlayersLiveDataSummary(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace vesk::db
