/*
 * Runs small scripts through the capability analysis and compares the capabilities it reports, and
 * the permission each one requires, with an expected text. Scripts are either parsed here and
 * handed over as statements, or passed as source to the event-script and function entry points,
 * which also return validation findings. Calls are followed into a library of stored functions
 * that each test builds for itself and lends to the analysis as a raw pointer. Results are
 * flattened to one string and compared whole, so a missing, extra, repeated or reordered
 * capability fails the test.
 */
#include <gtest/gtest.h>

#include "eventing/script_compile.h"
#include "run_script.h"
#include "script/capabilities.h"
#include "script/functions.h"
#include "script/parser.h"

namespace vesk::eventing {

using script::AnalyzeFunctionScriptCapabilities;
using script::IsReadCapability;
using script::ParseScript;
using script::ScheduledScriptCapabilities;
using script::ScriptCapability;
using script::ScriptCapabilityAnalysis;
using script::ScriptFunctionLibrary;
using script::ScriptParse;

namespace {

using testing::Library;
using testing::TestCatalog;

// "key=permission" per capability, joined by " ".
std::string Describe(const std::vector<ScriptCapability>& capabilities) {
  std::string out;
  for (const ScriptCapability& c : capabilities) {
    // The separator goes before every entry but the first, so an empty list gives "" and two
    // entries give "a=b c=d" with no trailing space.
    if (!out.empty()) out += ' ';
    out += c.key + "=" + c.required_permission;
  }
  return out;
}

// Walks one table of scripts through ScheduledScriptCapabilities. The expected texts list each
// capability once and sorted by key, whatever the order or number of calls in the script: the
// condition row calls gs_start before rcon, yet server.command comes first.
TEST(ScriptCapabilitiesTest, Table) {
  // relay reaches rcon only through send_cmd, so it needs a walk two functions deep. ping and pong
  // call each other, so a walk that did not remember the functions it has entered would never
  // finish; the gs_status in pong must still be found.
  auto library = Library({
      "function stopper()\ngs_stop()\nend",
      "function relay(c)\nreturn send_cmd(c)\nend",
      "function send_cmd(c)\nreturn rcon(c)\nend",
      "function pause()\nwait(1)\nend",
      "function ping()\nreturn pong()\nend",
      "function pong()\nreturn ping() + gs_status()\nend",
  });
  struct Case {
    const char* name;
    std::string script;
    std::string capabilities;
    // Rows that leave this out run with the library; only the last one turns it off.
    bool with_library = true;
  };
  // For gs_countdown the second argument decides. A plain text is trimmed and compared without
  // regard to case, so " STOP " yields server.stop alone. A variable, a text with a placeholder, a
  // number or no argument at all yields both server.restart and server.stop, since the analysis
  // then does not narrow the action down. game.broadcast is reported in all of these cases.
  const Case cases[] = {
      {"no calls", "set local.a = 1\nlog(local.a)", ""},
      {"countdown restart", "gs_countdown(60, \"restart\")",
       "game.broadcast=chat.send server.restart=server.restart"},
      {"countdown stop, trimmed, any case", "gs_countdown(60, \" STOP \", \"r\")",
       "game.broadcast=chat.send server.stop=server.stop"},
      {"countdown by variable", "GS_Countdown(60, local.action)",
       "game.broadcast=chat.send server.restart=server.restart server.stop=server.stop"},
      {"countdown by template", "gs_countdown(60, \"stop{{local.x}}\")",
       "game.broadcast=chat.send server.restart=server.restart server.stop=server.stop"},
      {"countdown by number", "gs_countdown(60, 5)",
       "game.broadcast=chat.send server.restart=server.restart server.stop=server.stop"},
      {"countdown without action", "gs_countdown(60)",
       "game.broadcast=chat.send server.restart=server.restart server.stop=server.stop"},
      {"rcon twice and @@ once", "rcon(\"a\")\nrcon(\"b\")\n@@(\"c\")",
       "server.command=console.command"},
      {"builders and text add nothing", "log(discord_mention_user(\"1\"))\nlog(trim(\" a \"))", ""},
      {"player look-up in any case", "log(PLAYER_ONLINE(\"x\"))", "players.read=players.view"},
      {"roster rows carry platform ids", "log(getLivePlayerRoster())",
       "players.platform_ids=players.view_sensitive players.read=players.view"},
      {"so does the player record", "log(Player(\"x\"))",
       "players.platform_ids=players.view_sensitive players.read=players.view"},
      {"nested in log", "log(copy_file(\"a\", \"b\"))", "files.copy=files.copy"},
      {"every row",
       "gs_start()\ngs_restart()\nlog(gs_status())\ngs_broadcast(\"m\")\n"
       "gs_countdown_cancel()\nsendGlobalMessage(\"m\")\nsendPrivateSystemMessage(\"p\", \"m\")\n"
       "copy_dir(\"a\", \"b\")\nlog(getLivePlayerRoster())\nlog(resolvePlayerIdentity(\"p\"))\n"
       "log(player(\"p\") + player_exists(\"p\") + player_banned(\"p\"))\n"
       "discord_send(\"c\", \"m\")\ndiscord_embed(\"c\", \"t\", \"d\")\n"
       "discord_embed_send(\"c\", 1)\ndiscord_status(\"k\", \"t\")\ndiscord_reply(\"c\", \"m\", "
       "\"t\")\n"
       "discord_edit(\"c\", \"m\", \"t\")\ndiscord_delete(\"c\", \"m\")\ndiscord_react(\"c\", "
       "\"m\", \"e\")\n"
       "discord_pin(\"c\", \"m\")\ndiscord_unpin(\"c\", \"m\")\ndiscord_thread_start(\"c\", \"m\", "
       "\"n\")\n"
       "log(discord_user_has_role(\"u\", \"r\") + discord_user_in_guild(\"u\"))\n"
       "log(discord_channel_exists(\"c\") + discord_role_exists(\"r\"))\nwait(1)\nlog(count(1))",
       "discord.send=discord.send discord.view=discord.view files.copy=files.copy "
       "game.broadcast=chat.send players.platform_ids=players.view_sensitive "
       "players.read=players.view server.restart=server.restart server.start=server.start "
       "server.status=server.view"},
      {"in conditions, loops and returns",
       "if gs_start() then\nelse if false then\nfor each local.i in gs_stop()\nend\nelse\n"
       "return -(rcon(\"x\")).ok\nend",
       "server.command=console.command server.start=server.start server.stop=server.stop"},
      {"function body", "stopper()", "server.stop=server.stop"},
      {"through a second function", "log(relay(\"kick\"))", "server.command=console.command"},
      {"called twice", "stopper()\nstopper()\nlog(RELAY(1) + relay(2))",
       "server.command=console.command server.stop=server.stop"},
      {"a cycle ends", "log(ping())", "server.status=server.view"},
      {"no library: functions add nothing", "stopper()\nlog(relay(1))", "", false},
  };
  for (const Case& c : cases) {
    ScriptParse parsed = ParseScript(c.script);
    // A script that does not parse ends the whole test here, because its statements would prove
    // nothing. The message after << is evaluated only on failure, so diagnostics[0] is not touched
    // while the list is empty.
    ASSERT_TRUE(parsed.diagnostics.empty()) << c.name << ": " << parsed.diagnostics[0].message;
    // With a null library, calls to stored functions cannot be followed and contribute nothing,
    // which the last row relies on.
    const ScriptFunctionLibrary* lib = c.with_library ? library.get() : nullptr;
    EXPECT_EQ(Describe(ScheduledScriptCapabilities(parsed.statements, lib)), c.capabilities)
        << c.name;
  }
}

TEST(ScriptCapabilitiesTest, EventScriptEntryPoint) {
  // The rcon call sits two functions away from the event script, so finding server.command shows
  // that this entry point follows the library too.
  auto library = Library(
      {"function relay(c)\nreturn send_cmd(c)\nend", "function send_cmd(c)\nreturn rcon(c)\nend"});
  const std::vector<CatalogItem> catalog = TestCatalog();
  ScriptCapabilityAnalysis chat = AnalyzeEventScriptCapabilities(
      "player.chat", "log(relay($chat_content))", catalog, library.get());
  // $chat_content is accepted for the player.chat type; the same token under the empty type below
  // is a finding.
  EXPECT_TRUE(chat.validation.ok);
  EXPECT_EQ(Describe(chat.capabilities), "server.command=console.command");

  // Compiled for its type exactly as it will run: findings are reported, and the capabilities
  // are given all the same.
  ScriptCapabilityAnalysis scheduled = AnalyzeEventScriptCapabilities(
      "", "log(relay($chat_content))\ngs_stop()", catalog, library.get());
  EXPECT_FALSE(scheduled.validation.ok);
  // Stops the test unless there is exactly one finding, which keeps the index on the next line in
  // range.
  ASSERT_EQ(scheduled.validation.diagnostics.size(), 1u);
  EXPECT_EQ(scheduled.validation.diagnostics[0].message,
            "token $chat_content is not available for this event type");
  EXPECT_EQ(Describe(scheduled.capabilities),
            "server.command=console.command server.stop=server.stop");
}

TEST(ScriptCapabilitiesTest, FunctionEntryPoint) {
  auto library = Library({
      "function backup_now()\nreturn copy_dir(\"a\", \"b\")\nend",
      "function nightly()\nreturn backup_now()\nend",
      // A stored version of the function being saved: never walked.
      "function archive()\ngs_stop()\nend",
  });
  // The path is the new archive body, then nightly, backup_now and copy_dir. The stored archive
  // calls gs_stop, so server.stop would show up here if that body were used in place of the source
  // passed in.
  ScriptCapabilityAnalysis through = AnalyzeFunctionScriptCapabilities(
      "archive", "function archive()\nlog(nightly())\nend", library.get());
  EXPECT_TRUE(through.validation.ok);
  EXPECT_EQ(Describe(through.capabilities), "files.copy=files.copy");

  // Its own name counts as entered: a call of itself is a finding, and the stored version
  // adds nothing.
  ScriptCapabilityAnalysis self = AnalyzeFunctionScriptCapabilities(
      "archive", "function archive()\nARCHIVE()\nrcon(\"save\")\nend", library.get());
  // The call is written ARCHIVE, so recognising it as a call of itself must ignore letter case.
  EXPECT_FALSE(self.validation.ok);
  EXPECT_EQ(Describe(self.capabilities), "server.command=console.command");

  // The function lacks its closing end. Unlike a finding in a script that parses, this leaves no
  // capabilities at all, even though gs_stop appears in the text.
  ScriptCapabilityAnalysis broken =
      AnalyzeFunctionScriptCapabilities("x", "function x()\ngs_stop()\n", library.get());
  EXPECT_FALSE(broken.validation.ok);
  EXPECT_TRUE(broken.capabilities.empty());
}

// Server-state tokens read what built-ins and the API's views read: each needs the same
// permission, as a plain reference, with members, or as a placeholder of a text; the time
// tokens need nothing.
TEST(ScriptCapabilitiesTest, StateTokens) {
  // Lets a row reach a token through a function body instead of naming it in the script.
  auto library = Library({"function roster()\nreturn $players\nend"});
  struct Case {
    const char* name;
    std::string script;
    std::string capabilities;
  };
  // Reading $players needs both entries, while $players_online needs only players.read. A script
  // using both therefore still gives exactly this text, as the placeholder row shows.
  const std::string kRoster =
      "players.platform_ids=players.view_sensitive players.read=players.view";
  // Several tokens of one group collapse into one entry: the three settings tokens give a single
  // config.read. The last row uses the same words as tokens but under local. and global. without
  // the $, so they must add nothing.
  const Case cases[] = {
      {"time tokens",
       "log($current_time + $current_date + $current_datetime + $day + $weekday + $hour + "
       "$minute)",
       ""},
      {"the roster", "for each local.p in $players\nlog(local.p.name)\nend", kRoster},
      {"the count only", "if $players_online > 0 then\nlog(1)\nend", "players.read=players.view"},
      {"in a placeholder", "log(\"{{$players}} and {{$players_online}}\")", kRoster},
      {"any letter case", "log(count($PLAYERS))", kRoster},
      {"through a function", "log(roster())", kRoster},
      {"server state",
       "log($gs_status)\nlog($uptime)\nset local.u = $uptime_seconds\n"
       "return $server_started_at + $server_stopped_at",
       "server.status=server.view"},
      {"settings", "log($game_server_name)\nlog($players_max)\nlog($config.ServerName)",
       "config.read=config.view"},
      {"backups", "log(\"{{$backup.status}}\")", "backups.read=backups.view"},
      {"locals and globals are no tokens",
       "set local.players = 1\nlog(local.players + global.gs_status + local.config)", ""},
  };
  for (const Case& c : cases) {
    ScriptParse parsed = ParseScript(c.script);
    ASSERT_TRUE(parsed.diagnostics.empty()) << c.name << ": " << parsed.diagnostics[0].message;
    EXPECT_EQ(Describe(ScheduledScriptCapabilities(parsed.statements, library.get())),
              c.capabilities)
        << c.name;
  }
}

// Which capabilities only read (a preview is checked for these) and which act.
TEST(ScriptCapabilitiesTest, ReadsAreMarked) {
  struct Case {
    const char* key;
    bool read;
  };
  // An unknown key counts as not reading, so a capability the lookup does not recognise is treated
  // like one that acts.
  const Case cases[] = {
      {"players.read", true},  {"players.platform_ids", true}, {"server.status", true},
      {"discord.view", true},  {"config.read", true},          {"backups.read", true},
      {"server.stop", false},  {"server.command", false},      {"files.copy", false},
      {"discord.send", false}, {"game.broadcast", false},      {"no.such.thing", false},
  };
  // The key is printed on failure to identify the row, and EXPECT_EQ lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(IsReadCapability(c.key), c.read) << c.key;
}

}  // namespace
}  // namespace vesk::eventing
