/*
 * Checks the help records that BuiltinFunctionDefinitions returns for the built-in script
 * functions. One test walks the whole list and holds each record to the same rules of form, the
 * next pins chosen texts word for word, and the last pins the JSON a record is written as. Each
 * test fetches the list anew, so they share no state and can run in either order. Adding a
 * built-in, giving one a detail text or rewording a quoted one means changing the counts, names
 * and strings here as well.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/json_writer.h"
#include "script/docs.h"
#include "script/specs.h"

namespace vesk::eventing {

using script::BuiltinFunctionDefinitions;
using script::EventFunctionDefinition;
using script::EventScriptFunctionCatalog;
using script::EventScriptFunctionSpec;

namespace {

// Goes through the WriteJSON overload for definitions, so a test can compare the finished object
// as text or search it for a key.
std::string JSON(const EventFunctionDefinition& def) {
  JSONWriter w;
  WriteJSON(w, def);
  return w.str();
}

// Exact, case-sensitive search from the front. The result refers into defs, so the vector has to
// outlive it; the tests keep the list in a local for that reason.
const EventFunctionDefinition& Find(const std::vector<EventFunctionDefinition>& defs,
                                    std::string_view name) {
  for (const auto& def : defs) {
    if (def.name == name) return def;
  }
  // Static so that the reference stays valid after the return. ADD_FAILURE is used because the
  // fatal ASSERT macros only work in functions returning void; the test is marked failed and the
  // caller goes on with an empty record.
  static const EventFunctionDefinition none;
  ADD_FAILURE() << "no definition " << name;
  return none;
}

TEST(BuiltinDocsTest, EveryRowIsDocumentedInTableOrder) {
  const std::vector<EventFunctionDefinition> defs = BuiltinFunctionDefinitions();
  const std::vector<EventScriptFunctionSpec> rows = EventScriptFunctionCatalog();
  // Fatal on purpose: with another count the test stops before front() and back() could meet an
  // empty list.
  ASSERT_EQ(defs.size(), 82u);
  EXPECT_EQ(defs.front().name, "trim");
  EXPECT_EQ(defs.back().name, "@@");
  std::set<std::string> detailed;
  for (size_t i = 0; i < defs.size(); ++i) {
    const EventFunctionDefinition& def = defs[i];
    // Compares whole records by position, so reordering one of the two lists alone fails here even
    // when the contents agree.
    EXPECT_EQ(def, rows[i].def);
    EXPECT_FALSE(def.signature.empty()) << def.name;
    EXPECT_FALSE(def.category.empty()) << def.name;
    // Must be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(def.example.has_value()) << def.name;
    EXPECT_FALSE(def.example->empty()) << def.name;
    // The example has to call the function itself, with the parenthesis straight after the name:
    // for "@@" the text "@@(" must occur.
    EXPECT_NE(def.example->find(def.name + "("), std::string::npos) << def.name;
    // One or two sentences, each ending with a full stop.
    ASSERT_FALSE(def.description.empty()) << def.name;
    // back() needs a non-empty string, hence the fatal check before it. Only the last character is
    // tested; the number of sentences is not.
    EXPECT_EQ(def.description.back(), '.') << def.name;
    // The quotes are part of the search, so the plain word status in a description does not match;
    // only a key or a value spelled exactly so would.
    EXPECT_EQ(JSON(def).find("\"status\""), std::string::npos) << def.name;
    // The detail is optional. Names that have one are collected here and compared as a set after
    // the loop, so their order in the table does not matter there.
    if (def.detail) {
      detailed.insert(def.name);
      const std::string& d = *def.detail;
      // Plain lines, no line feed at either end, headings at the margin ending in a colon, and no
      // line much past 100 characters.
      EXPECT_NE(d.front(), '\n') << def.name;
      EXPECT_NE(d.back(), '\n') << def.name;
      // One blank line between sections is two line feeds and passes; three in a row would be two
      // blank lines.
      EXPECT_EQ(d.find("\n\n\n"), std::string::npos) << def.name;
      // With a single-line text find returns npos and substr takes the whole of it, so the rule
      // for the first line holds there too.
      EXPECT_EQ(d.substr(0, d.find('\n')).back(), ':') << def.name;
      size_t start = 0;
      // Walks the lines by offset. For "ab\ncd" it measures 0 to 2, then 3 to 5, and ends when
      // start becomes 6, past the size of 5. The <= also lets an empty last line be visited.
      while (start <= d.size()) {
        size_t end = d.find('\n', start);
        if (end == std::string::npos) end = d.size();
        // Lengths are in bytes, so a character outside ASCII uses up more than one. 104 passes and
        // 105 fails, with the line itself in the message.
        EXPECT_LE(end - start, 104u) << def.name << ": " << d.substr(start, end - start);
        start = end + 1;
      }
    }
  }
  // Every row with a long help text: 37 of them, the other 45 have none.
  EXPECT_EQ(detailed, (std::set<std::string>{"matches",
                                             "chance",
                                             "elapsed_seconds",
                                             "wait",
                                             "copy_file",
                                             "copy_dir",
                                             "player",
                                             "player_exists",
                                             "player_online",
                                             "player_banned",
                                             "gs_start",
                                             "gs_stop",
                                             "gs_restart",
                                             "gs_broadcast",
                                             "gs_countdown",
                                             "gs_countdown_cancel",
                                             "rcon",
                                             "@@",
                                             "discord_send",
                                             "discord_embed",
                                             "discord_status",
                                             "discord_embed_send",
                                             "discord_reply",
                                             "discord_edit",
                                             "discord_delete",
                                             "discord_react",
                                             "discord_pin",
                                             "discord_unpin",
                                             "discord_thread_start",
                                             "discord_mention_user",
                                             "discord_mention_role",
                                             "discord_mention_everyone",
                                             "discord_mention_here",
                                             "discord_user_has_role",
                                             "discord_user_in_guild",
                                             "discord_channel_exists",
                                             "discord_role_exists"}));
  EXPECT_EQ(detailed.size(), 37u);
  // 82 - 37 = 45. Giving one more function a detail text means changing the name set, the 37 and
  // the 45 together.
  EXPECT_EQ(defs.size() - detailed.size(), 45u);
}

TEST(BuiltinDocsTest, QuotedTexts) {
  const std::vector<EventFunctionDefinition> defs = BuiltinFunctionDefinitions();
  struct Case {
    std::string name, description, example;
  };
  const Case cases[] = {
      {"format",
       "Formats text using {0}, {1}, and so on. Quoted strings also support {{$token}} "
       "interpolation directly in NS.v1.",
       R"(format("{0} joined", $player.name))"},
      {"get",
       "Reads an object field or array entry from a structured script value. Object fields can "
       "also be read with dot notation such as local.identity.matched.",
       R"(get(getLivePlayerRoster(), "items"))"},
      {"substring",
       "Returns a substring from the provided zero-based start index, optionally limited by "
       "length. Indexes count characters, not bytes.",
       "substring($chat_content, 0, 24)"},
      {"matches", "Returns true when the value matches the supplied regular expression.",
       R"(matches($chat_content, "^![a-z]+$"))"},
      {"chance", "Returns true with the requested percentage probability from 0 through 100.",
       "chance(25)"},
      {"elapsed_seconds",
       "Returns the seconds elapsed between an RFC3339 timestamp and the current event time.",
       "elapsed_seconds(global.last_seen_at)"},
      {"wait", "Pauses the script for the requested number of milliseconds, then continues.",
       "wait(5000)"},
      {"player",
       "Returns a structured player record, or null when the reference does not uniquely "
       "resolve.",
       "set local.who = player($player.name)"},
      {"discord_reply",
       "Replies to a Discord message. The replied user is not pinged unless the final argument is "
       "true.",
       R"(discord_reply("general", $discord_message_id, "Acknowledged", false))"},
      {"discord_mention_everyone",
       "Builds an explicit @everyone mention. This is a high-impact notification and should be "
       "used sparingly.",
       "discord_mention_everyone()"},
      {"discord_user_has_role",
       "Returns true when the user is in the configured guild and currently holds the role.",
       R"(discord_user_has_role($discord_author_id, "567890123456789012"))"},
      {"gs_broadcast", "Broadcasts a message through one or more VESK channels.",
       R"(gs_broadcast("Server restarting in 5 minutes.", "say"))"},
      {"rcon", "Sends a raw command to the managed Palworld server over RCON.",
       R"(rcon("Broadcast Server_maintenance_in_5_minutes"))"},
      {"@@", "Sends a raw RCON command and returns the trimmed response text.",
       R"(set local.players = @@("ShowPlayers"))"},
  };
  for (const Case& c : cases) {
    const EventFunctionDefinition& def = Find(defs, c.name);
    EXPECT_EQ(def.description, c.description) << c.name;
    // A missing example turns into an empty string and shows up as a plain mismatch instead of an
    // access to an empty optional.
    EXPECT_EQ(def.example.value_or(""), c.example) << c.name;
  }
  // Adjacent literals join with nothing between them, so a line feed must be written out and a
  // wrapped line needs its own space at the break.
  EXPECT_EQ(*Find(defs, "chance").detail,
            "Notes:\n"
            "- percent must be between 0 and 100 inclusive.\n"
            "- chance(0) is always false and chance(100) is always true.\n"
            "- Script previews use a fixed seed, so a preview produces the same result every "
            "time.");
  // The guild look-up's help, verbatim.
  EXPECT_EQ(*Find(defs, "discord_user_has_role").detail,
            "Arguments:\n"
            "  user_id (string): A numeric Discord user ID.\n"
            "  role_id (string): A numeric Discord role ID.\n"
            "\n"
            "Returns:\n"
            "  bool\n"
            "\n"
            "Notes:\n"
            "  - Results are cached for 30 seconds so a loop does not become a rate-limit "
            "incident.\n"
            "  - A lookup failure raises a script error rather than returning false, so a Discord "
            "outage cannot\n"
            "    quietly flip an authorization check.\n"
            "  - In preview no API call is made and the result is false.");
  // gs_status names the states its text can hold.
  for (std::string_view state : {"running", "external", "stopped", "unknown"}) {
    // Asks only that each word occurs somewhere, so the sentence around them can be reworded
    // freely.
    EXPECT_NE(Find(defs, "gs_status").description.find(state), std::string::npos) << state;
  }
  // discord_embed shows three parameters and accepts eight.
  EXPECT_EQ(Find(defs, "discord_embed").signature, "discord_embed(channel, title, description)");
}

// Pins the key order and the absence of unset fields: trim has no detail and so no such key. The j
// delimiter is needed because texts like trim(value)" contain the characters that would end a
// plain raw string.
TEST(BuiltinDocsTest, GoldenJSON) {
  const std::vector<EventFunctionDefinition> defs = BuiltinFunctionDefinitions();
  EXPECT_EQ(JSON(Find(defs, "trim")),
            R"j({"name":"trim","signature":"trim(value)","description":"Returns the text without )j"
            R"j(leading and trailing white space.","example":"trim($chat_content)",)j"
            R"j("category":"string"})j");
  // Inside a raw string \n is a backslash and an n, which is the JSON escape for the line feeds in
  // the detail, not a line feed.
  EXPECT_EQ(
      JSON(Find(defs, "chance")),
      R"j({"name":"chance","signature":"chance(percent)","description":"Returns true with )j"
      R"j(the requested percentage probability from 0 through 100.","example":"chance(25)",)j"
      R"j("category":"math","detail":"Notes:\n- percent must be between 0 and 100 )j"
      R"j(inclusive.\n- chance(0) is always false and chance(100) is always true.\n- Script )j"
      R"j(previews use a fixed seed, so a preview produces the same result every time."})j");
  // A record with just a name and a signature still writes its description as an empty string,
  // while example, category and detail are left out.
  EventFunctionDefinition bare;
  bare.name = "x";
  bare.signature = "x()";
  EXPECT_EQ(JSON(bare), R"j({"name":"x","signature":"x()","description":""})j");
  // The rcon help names its codes, limits and result members.
  const std::string& rcon = *Find(defs, "rcon").detail;
  // Looks for key terms only, so the help can be reworded as long as the codes, limits and the
  // member list survive.
  for (std::string_view needle :
       {"Arguments:", "Return Object:", "Errors:", "Side Effects:", "rate_limited",
        "server_not_running", "rcon_auth_failed", "64 lines", "16 KB", "25", "30 seconds",
        "{ok, action, backend, command, response, truncated, preview}"}) {
    EXPECT_NE(rcon.find(needle), std::string::npos) << needle;
  }
}

}  // namespace
}  // namespace vesk::eventing
