// The documentation of the 18 global-state tokens and the "$config" members taken from the
// managed settings record.
#include "eventing/catalog_globals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "script/runtime.h"
#include "script/server_state.h"
#include "support/json_text.h"

namespace vesk::eventing {

using script::ResolveGlobalStateToken;
using script::ScriptExecState;

namespace {

using vesk::testing::JSON;

// What the catalogue documents is what a script can read: each record's name has a run-time
// value (a run without a backend reads none of them as a failure).
TEST(GlobalStateTokensTest, EveryRecordIsAScriptToken) {
  // One default-constructed state serves every lookup, so the check needs no server behind it.
  ScriptExecState state;
  for (const TokenDefinition& t : GlobalStateTokens()) {
    // Only the presence of a value is checked, not its content. The check runs one way: a token
    // that scripts can read but the catalogue lacks would not fail here.
    EXPECT_TRUE(ResolveGlobalStateToken(state, t.name).has_value()) << t.name;
  }
}

// Compares the catalogue row by row with a table, so adding, dropping or reordering a token means
// changing the table and the fixed indexes below it.
TEST(GlobalStateTokensTest, EighteenRecordsInOrder) {
  struct Want {
    std::string name, category, kind;
    bool nullable;
    std::string example;
    // Just the number of detail lines is compared, so rewording one passes unless its text is
    // checked separately below.
    size_t detail_lines;
  };
  // The examples agree with each other: 2d 4h 10m is 172800 + 14400 + 600 = 187800 seconds, and
  // 2026-06-20 is a Saturday.
  const Want want[] = {
      {"$current_time", "time", "string", false, "17:37:01", 0},
      {"$current_date", "time", "string", false, "2026-06-20", 0},
      {"$current_datetime", "time", "string", false, "2026-06-20T17:37:01Z", 0},
      {"$day", "time", "number", false, "20", 0},
      {"$weekday", "time", "string", false, "Saturday", 0},
      {"$hour", "time", "number", false, "17", 0},
      {"$minute", "time", "number", false, "37", 0},
      {"$uptime", "server", "string", true, "2d 4h 10m", 2},
      {"$uptime_seconds", "server", "number", true, "187800", 0},
      {"$server_started_at", "server", "string", true, "2026-08-24T18:00:00Z", 1},
      {"$server_stopped_at", "server", "string", true, "2026-08-24T20:00:00Z", 2},
      {"$gs_status", "game_server", "string", false, "running", 2},
      {"$game_server_name", "server", "string", true, "My Palworld Server", 0},
      {"$players_online", "player", "number", false, "4", 0},
      {"$players_max", "server", "number", true, "32", 0},
      {"$players", "player", "array", false, R"([{"displayName":"Alpha","isOnline":true}])", 3},
      {"$backup", "backup", "object", true, R"({"status":"success"})", 2},
      {"$config", "config", "object", true, R"({"serverName":"My Palworld Server"})", 4},
  };
  std::vector<TokenDefinition> tokens = GlobalStateTokens();
  // Must stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(tokens.size(), std::size(want));
  for (size_t i = 0; i < tokens.size(); ++i) {
    const TokenDefinition& t = tokens[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.category, want[i].category);
    EXPECT_EQ(t.kind, want[i].kind);
    EXPECT_EQ(t.nullable, want[i].nullable);
    EXPECT_EQ(t.example, want[i].example);
    EXPECT_EQ(t.detail_lines.size(), want[i].detail_lines);
    // These four hold for all the records, so they are checked here instead of taking a column in
    // the table.
    EXPECT_FALSE(t.required);
    EXPECT_FALSE(t.deprecated);
    EXPECT_TRUE(t.supported_script_versions.empty());
    EXPECT_TRUE(t.replaced_by.empty());
  }
  // Index 11 is the "$gs_status" row. Adjacent raw literals join into one string, so the expected
  // text is a single line.
  EXPECT_EQ(tokens[11].detail_lines[0],
            R"(One of "unknown", "stopped", "starting", "running", "stopping", "restarting", )"
            R"(or "error".)");
  // The last three records must equal what their own builder functions return, so a caller of
  // either gets the same documentation.
  EXPECT_EQ(tokens[15], OnlinePlayersToken());
  EXPECT_EQ(tokens[16], BackupStateToken());
  EXPECT_EQ(tokens[17], ManagedConfigToken());
}

TEST(GlobalStateTokensTest, PlayersAndBackupChildren) {
  TokenDefinition players = OnlinePlayersToken();
  // Stops the test before the indexing below if the list has another length.
  ASSERT_EQ(players.children.size(), 7u);
  EXPECT_EQ(JSON(players.children[1]),
            R"({"name":"playerId","description":"Actionable live player identifier.",)"
            R"("required":false,"example":"steam_76561198000000000","category":"player",)"
            R"("kind":"string","nullable":true})");
  // "nullable" appears in the JSON only when true, as the previous child shows, while "required"
  // is written even when false.
  EXPECT_EQ(JSON(players.children[3]),
            R"({"name":"isOnline","description":"True while the player is connected.",)"
            R"("required":false,"example":"true","category":"player","kind":"boolean"})");
  TokenDefinition backup = BackupStateToken();
  std::vector<std::string> names;
  for (const auto& c : backup.children) {
    names.push_back(c.name);
    // The members are not nullable, although the "$backup" record itself is.
    EXPECT_FALSE(c.nullable);
    EXPECT_EQ(c.category, "backup");
  }
  // Comparing vectors pins the order of the members as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"last", "status", "name", "kind", "backupId",
                                             "totalSizeBytes", "warningCount", "inProgress"}));
}

TEST(GlobalStateTokensTest, ConfigChildrenFollowTheSettingsRecord) {
  std::vector<TokenDefinition> children = ManagedConfigChildTokens();
  ASSERT_EQ(children.size(), 117u);
  // Counts the children per kind. An unexpected kind would add a key and make the map comparison
  // fail.
  std::map<std::string, int> kinds;
  for (const TokenDefinition& c : children) {
    ++kinds[c.kind];
    EXPECT_FALSE(c.example.has_value()) << c.name;
    EXPECT_TRUE(c.nullable);
    EXPECT_EQ(c.category, "config");
    // The two password settings must not become documented members of "$config".
    EXPECT_NE(c.name, "adminPassword");
    EXPECT_NE(c.name, "serverPassword");
  }
  // The three counts add up to the 117 children: 42 + 62 + 13.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"boolean", 42}, {"number", 62}, {"string", 13}}));
  // The order is by plain byte comparison of the names, so capitals sort before small letters.
  EXPECT_TRUE(std::is_sorted(children.begin(), children.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
  // Gives the index of a child by name, used both to compare places and to fetch the record.
  auto position = [&](std::string_view name) {
    auto it = std::find_if(children.begin(), children.end(),
                           [&](const auto& c) { return c.name == name; });
    EXPECT_NE(it, children.end()) << name;
    return it - children.begin();
  };
  // Shows the byte order at work: after the shared "b", "U" comes before "a". An order that
  // ignored case would put "banListUrl" first.
  EXPECT_LT(position("bUseAuth"), position("banListUrl"));
  // Each description is "Current ", the setting's name split into words, then " managed setting
  // value."
  const std::pair<std::string, std::string> rows[] = {
      {"additionalDropItemNumWhenPlayerKillingInPvPMode",
       "Current additional drop item num when player killing in pv p mode managed setting "
       "value."},
      {"bIsPvP", "Current b is pv p managed setting value."},
      {"banListUrl", "Current ban list url managed setting value."},
      {"dropItemMaxNum_UNKO", "Current drop item max num_ u n k o managed setting value."},
      {"serverPlayerMaxNum", "Current server player max num managed setting value."},
      {"workSpeedRate", "Current work speed rate managed setting value."},
  };
  // Every name in the rows above needs an entry here, since at() throws for a missing key.
  const std::map<std::string, std::string> kind_of = {
      {"additionalDropItemNumWhenPlayerKillingInPvPMode", "number"},
      {"bIsPvP", "boolean"},
      {"banListUrl", "string"},
      {"dropItemMaxNum_UNKO", "number"},
      {"serverPlayerMaxNum", "number"},
      {"workSpeedRate", "number"}};
  for (const auto& [name, description] : rows) {
    const TokenDefinition& c = children[position(name)];
    EXPECT_EQ(c.description, description);
    EXPECT_EQ(c.kind, kind_of.at(name));
  }
  // A child without an example has no "example" key in its JSON at all, rather than a null.
  EXPECT_EQ(JSON(children[position("bIsPvP")]),
            R"({"name":"bIsPvP","description":"Current b is pv p managed setting value.",)"
            R"("required":false,"category":"config","kind":"boolean","nullable":true})");
}

// Each capital after the first character gets a space before it and is lowered, so runs of
// capitals split into single letters: "bIsPvP" gives "b is pv p". Underscores and digits stay as
// they are.
TEST(GlobalStateTokensTest, SettingDisplayName) {
  const std::pair<std::string, std::string> cases[] = {
      {"serverPlayerMaxNum", "server player max num"},
      {"bIsPvP", "b is pv p"},
      {"dropItemMaxNum_UNKO", "drop item max num_ u n k o"},
      {"ServerName", "server name"},  // a leading capital gets no space
      {"rconPort2X", "rcon port2 x"},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(SettingDisplayName(name), want) << name;
}

}  // namespace
}  // namespace vesk::eventing
