/*
 * Checks scripts against the catalogue and the function library without running them. A case gives
 * an event type and a script to ValidateAndCompileWithFunctions, and the diagnostics come back
 * through Findings as plain lines to compare. The event type picks the catalogue item whose tokens
 * the script may read, which TokenScope tests on its own. Other tests cover the JSON form of a
 * result, the clean-up of raw diagnostics, the agreement of two token lists, and the shipped
 * templates, which have to compile in the scope of their own item.
 */
#include <gtest/gtest.h>

#include "eventing/script_compile.h"
#include "run_script.h"
#include "script/functions.h"
#include "script/state_tokens.h"
#include "script/validation.h"

namespace vesk::eventing {

using script::EventScriptDiagnostic;
using script::EventScriptValidationResult;
using script::InitScriptBuiltins;
using script::NameSet;
using script::NormalizeValidationDiagnostics;
using script::ScriptCompilation;
using script::ScriptValidationScope;
using script::ServerStateToken;
using script::ServerStateTokens;
using script::WriteValidationResultJSON;

namespace {

using testing::Library;
using testing::TestCatalog;

// "line N: message" per diagnostic; every one must be an "error" without column or code.
std::string Findings(const EventScriptValidationResult& result) {
  for (const EventScriptDiagnostic& d : result.diagnostics) {
    EXPECT_EQ(d.severity, "error") << d.message;
    EXPECT_EQ(d.column, 0) << d.message;
    EXPECT_EQ(d.code, "") << d.message;
  }
  // ok has to mirror the list, so a case that expects no findings also proves that the script was
  // accepted.
  EXPECT_EQ(result.ok, result.diagnostics.empty());
  return testing::DiagnosticLines(result.diagnostics);
}

TEST(ScriptValidationTest, Findings) {
  // greet is called below both as written and as GREET, since names of functions match in any
  // letter case while the finding uses the declared spelling. pause holds a wait, to show that a
  // script calling it is not itself marked as waiting.
  auto library =
      Library({"function greet(name)\nreturn name\nend", "function pause()\nwait(10)\nend"});
  const std::vector<CatalogItem> catalog = TestCatalog();
  struct Case {
    const char* name;
    // Blank stands for a scheduled script: it reads server state but no event tokens. An unknown
    // type is treated the same way.
    std::string event_type;
    std::string script;
    // The expected lines joined by newlines, in the order the checker gives them; empty when the
    // script is accepted.
    std::string findings;
    // Checked for every row, so leaving it out asserts that the script does not wait.
    bool uses_wait = false;
  };
  const Case cases[] = {
      {"blank", "player.join", "", ""},
      {"comments only", "", "# one\n\n   # two\n", ""},
      {"object token member", "player.join", "log($player.name)\nlog($event_type)", ""},
      {"type key trimmed, any letter case", " PLAYER.JOIN ", "log($player.name)", ""},
      {"member of a non-object token", "player.join", "log($current_time.hour)",
       "line 1: token $current_time is not an object, so $current_time.hour cannot be read"},
      {"member of a non-object event token", "player.join", "log($event_type.x)",
       "line 1: token $event_type is not an object, so $event_type.x cannot be read"},
      {"scheduled: no event tokens", "", "log($player.name)\nlog($current_time)",
       "line 1: token $player.name is not available for this event type"},
      {"unknown type: no event tokens", "player.unknown", "log($player)",
       "line 1: token $player is not available for this event type"},
      {"object server-state token everywhere", "", "log($backup.status)\nlog($config.x)", ""},
      {"array token member", "player.join", "log($players.first)",
       "line 1: token $players is not an object, so $players.first cannot be read"},
      {"chat argument outside player.chat", "player.join", "log($1)\nlog($2-)\nlog($3+)",
       "line 1: chat argument token $1 is only available for player.chat\n"
       "line 2: chat argument token $2- is only available for player.chat\n"
       "line 3: chat argument token $3+ is only available for player.chat"},
      {"chat argument in player.chat", "player.chat", "log($0 + $2- + $3+ + $chat_content)", ""},
      {"bare name", "player.join", "log(name)",
       "line 1: bare identifier name is only available for reusable function parameters; use "
       "$token, local., or global."},
      {"local and global always", "", "set local.a.b = global.x + local.y.z\nunset local.q", ""},
      // A global is one stored value: what every run would stop on is refused by the check,
      // with the run's words; reading below one is not.
      {"member path of a global target", "",
       "set global.stats.kills = 1\nunset global.stats.kills\nlog(global.stats.kills)",
       "line 1: global values cannot use nested property paths\n"
       "line 2: global values cannot use nested property paths"},
      {"bad count hides the arguments", "", "log(trim(nope(1), $x, 3))",
       "line 1: trim expects 1 argument"},
      {"missing function, arguments unseen", "", "log(NoSuch($x, other()))",
       "line 1: function NoSuch is not supported"},
      {"reusable function count", "", "log(GREET(1, 2))", "line 1: greet expects 1 argument"},
      {"reusable function accepted", "", "log(greet(local.n))\npause()", ""},
      {"built-in counts", "", "log(concat())\nlog(substring(1))\ngs_stop(1, 2)\nlog(max(1))",
       "line 1: concat expects at least 1 argument\n"
       "line 2: substring expects 2 to 3 arguments\n"
       "line 3: gs_stop expects 0 or 1 arguments\n"
       "line 4: max expects at least 2 arguments"},
      {"two identical faults on a line", "", "log(nope() + nope())",
       "line 1: function nope is not supported\nline 1: function nope is not supported"},
      {"else if condition at its own line", "",
       "if $a then\nlog(1)\nelse if $b then\nlog($c)\nelse\nreturn $d\nend",
       "line 1: token $a is not available for this event type\n"
       "line 3: token $b is not available for this event type\n"
       "line 4: token $c is not available for this event type\n"
       "line 6: token $d is not available for this event type"},
      {"for each collection, body; member target", "",
       "for each local.i in $items\nlog((local.i + $x).y)\nend",
       "line 1: token $items is not available for this event type\n"
       "line 2: token $x is not available for this event type"},
      {"interpolated references", "player.join", "log(\"{{$player.name}} {{$nope}} {{bare}}\")",
       "line 1: token $nope is not available for this event type\n"
       "line 1: bare identifier bare is only available for reusable function parameters; use "
       "$token, local., or global."},
      {"parser findings first", "", "log(nope())\nset x = 1\nlog(-$y)",
       "line 2: assignment targets must use global. or local.\n"
       "line 1: function nope is not supported\n"
       "line 3: token $y is not available for this event type"},
      {"wait in an else if condition", "", "if false then\nelse if WAIT(100) then\nend", "", true},
      {"wait inside a function does not count", "", "pause()", "", false},
  };
  for (const Case& c : cases) {
    // All rows share one catalogue and one library, so differences in the tokens allowed come from
    // the event type alone.
    ScriptCompilation out =
        ValidateAndCompileWithFunctions(c.event_type, c.script, catalog, library.get());
    EXPECT_EQ(Findings(out.validation), c.findings) << c.name;
    // Read from the compiled script even where the row has findings, as both are given together.
    EXPECT_EQ(out.compiled.uses_wait, c.uses_wait) << c.name;
  }
}

TEST(ScriptValidationTest, CompiledScriptAndJSON) {
  // The built-ins are set up first: log must be known for greet to be the sole finding further
  // down.
  InitScriptBuiltins();
  ScriptCompilation blank = ValidateAndCompileWithFunctions("", "  \n# c\n", {}, nullptr);
  // White space and comments make no statement, and a script without statements is valid.
  EXPECT_TRUE(blank.compiled.statements.empty());
  JSONWriter w;
  WriteValidationResultJSON(w, blank.validation);
  // An empty list is still written as [], while formattedScript is left out until there is a text
  // for it.
  EXPECT_EQ(w.str(), R"({"ok":true,"diagnostics":[]})");

  // Statements are given also with findings; without a library every other call is unknown.
  ScriptCompilation bad = ValidateAndCompileWithFunctions("", "greet(1)\nlog(2)", {}, nullptr);
  // The statement with the unknown call is kept beside the good one, so a caller must look at ok
  // before running what was compiled.
  EXPECT_EQ(bad.compiled.statements.size(), 2u);
  EXPECT_EQ(Findings(bad.validation), "line 1: function greet is not supported");
  // Set by hand, to test the writer alone. In the JSON below, column 0 and the empty code are left
  // out, and the formatted text follows the diagnostics.
  bad.validation.formatted_script = "x";
  JSONWriter w2;
  WriteValidationResultJSON(w2, bad.validation);
  EXPECT_EQ(w2.str(), R"({"ok":false,"diagnostics":[{"severity":"error","line":1,"message":)"
                      R"("function greet is not supported"}],"formattedScript":"x"})");
}

TEST(ScriptValidationTest, NormalizationKeepsOrderAndRepeats) {
  std::vector<EventScriptDiagnostic> in(4);
  in[0] = {"", 2, 0, "  b  ", ""};
  in[1] = {"warning", 1, 0, "a", ""};
  in[2] = {" ", 3, 0, " \t ", ""};
  in[3] = {"", 2, 0, "b", ""};
  std::vector<EventScriptDiagnostic> out = NormalizeValidationDiagnostics(in);
  // Stops here on a wrong count, because the lines below index the result.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (EventScriptDiagnostic{"error", 2, 0, "b", ""}));
  EXPECT_EQ(out[1], (EventScriptDiagnostic{"warning", 1, 0, "a", ""}));
  EXPECT_EQ(out[2], (EventScriptDiagnostic{"error", 2, 0, "b", ""}));
}

TEST(ScriptValidationTest, ServerStateTokensOfTheCatalogue) {
  // The catalogue's records and the language's own list name the same tokens and kinds.
  std::vector<TokenDefinition> records = GlobalStateTokens();
  std::span<const ServerStateToken> language = ServerStateTokens();
  // Must stop the test when the sizes differ, since the loop indexes both lists by the size of
  // one. Comparing by index also pins the order, not just the set of names.
  ASSERT_EQ(records.size(), language.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].name, language[i].name);
    EXPECT_EQ(records[i].kind, language[i].kind);
  }
}

TEST(ScriptValidationTest, TokenScope) {
  std::vector<CatalogItem> catalog = TestCatalog();
  ScriptValidationScope scheduled = TokenScopeFor(catalog, "  ");
  // Pins the number of server-state tokens a scheduled script can read, so adding or removing one
  // has to change this count too.
  EXPECT_EQ(scheduled.tokens.size(), 18u);
  EXPECT_EQ(scheduled.object_tokens, (NameSet{"$backup", "$config"}));
  // A scope made from the catalogue has no parameters, which is why a bare name in an event script
  // is a finding.
  EXPECT_FALSE(scheduled.params);
  ScriptValidationScope chat = TokenScopeFor(catalog, "player.chat");
  EXPECT_TRUE(chat.tokens.contains("$chat_content"));  // trimmed
  // The object tokens of the event are added to those of the server state. Only members of these
  // may be read, as in $player.name.
  EXPECT_EQ(chat.object_tokens, (NameSet{"$backup", "$config", "$player"}));
  // The first matching item only.
  catalog.push_back(catalog[0]);
  catalog.back().tokens = {testing::Token("$late")};
  EXPECT_FALSE(TokenScopeFor(catalog, "player.join").tokens.contains("$late"));
}

TEST(ScriptValidationTest, ShippedTemplatesCompileInTheirItemsScope) {
  InitScriptBuiltins();
  const std::vector<CatalogItem> catalog = ShippedCatalog();
  for (const CatalogItem& item : catalog) {
    for (const ScriptTemplate& sample : item.templates) {
      // No library is given, so a template that called a reusable function would fail here: the
      // samples may use built-ins alone. The item's key is the event type, so a template may read
      // just the tokens its own item offers.
      ScriptCompilation compiled =
          ValidateAndCompileWithFunctions(item.key, sample.script, catalog, nullptr);
      EXPECT_TRUE(compiled.validation.ok)
          << item.key << " / " << sample.name << ": "
          << testing::DiagnosticLines(compiled.validation.diagnostics);
    }
  }
}

}  // namespace
}  // namespace vesk::eventing
