/*
 * Pins what the script parser makes of a source text: the statements it keeps, the findings it
 * reports and the lines it names. The text is first split into trimmed, numbered lines, and blocks
 * are then parsed from those lines, each nested block ending where its closing line stands. A
 * fault on one line usually costs only that line, so results are compared as a pair of surviving
 * statements and diagnostics. The remaining tests cover the bounds on findings, block nesting and
 * expression depth, and the JSON form of a diagnostic.
 */
#include <gtest/gtest.h>

#include "outline.h"
#include "script/parser.h"
#include "script/validation.h"

namespace vesk::eventing {

using script::EventScriptDiagnostic;
using script::ParseScript;
using script::ParseScriptBlock;
using script::ScriptBlockParse;
using script::ScriptLine;
using script::ScriptParse;
using script::SplitScriptLines;
using script::WriteDiagnosticJSON;

namespace {

using testing::Repeat;
using testing::StatementsOutline;

// A newline is added only once the result holds text, so an empty string at the front leaves no
// blank line: {"", "a"} gives "a". Scripts that begin with a blank line are therefore written as
// one literal. No newline follows the last line.
std::string JoinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// Flattens findings to "line N: message" for comparison. It also asserts that the parser leaves
// severity, column and code unset, so it does not suit findings that went through validation or
// the closing note that counts hidden findings, which has a code.
std::vector<std::string> Diagnostics(const std::vector<EventScriptDiagnostic>& diagnostics) {
  std::vector<std::string> out;
  for (const auto& d : diagnostics) {
    EXPECT_EQ(d.severity, "");
    EXPECT_EQ(d.column, 0);
    EXPECT_EQ(d.code, "");
    out.push_back("line " + std::to_string(d.line) + ": " + d.message);
  }
  return out;
}

TEST(ScriptLinesTest, SplitsAndNumbers) {
  std::vector<ScriptLine> lines = SplitScriptLines(
      "  a  \r\n\r\n# note\n\t#x\n\xC2\xA0"
      "b\xE3\x80\x80\nc\rd\n#\n\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].number, 1);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[1].number, 5);
  EXPECT_EQ(lines[1].text, "b");
  EXPECT_EQ(lines[2].number, 6);
  EXPECT_EQ(lines[2].text, "c\rd");
}

TEST(ScriptParserTest, Statements) {
  // Many rows turn on how a statement is recognised. A keyword is case-sensitive and must be
  // followed by a plain space, so `set` with a tab after it is read as an expression and fails on
  // "=". `log` must touch its parenthesis, so `log (x)` is an ordinary call line. In `log(a) +
  // log(b)` the whole line counts as one log statement, and what stands between the outer
  // parentheses, `a) + log(b`, fails at the first ")".
  struct Case {
    std::string script;
    std::string outline;
    std::vector<std::string> diagnostics;
  };
  const Case cases[] = {
      // Blank scripts, comments, line numbers.
      {"", "", {}},
      {" \n\t\r\n ", "", {}},
      {"# one\n\n   # two", "", {}},
      {"\n# c\nlog(1)", "log@3 1", {}},
      {"log(1)\r\n\r\nlog(2)\r\n", "log@1 1; log@3 2", {}},
      {"\xC2\xA0log(1)\xE3\x80\x80", "log@1 1", {}},
      {"log(1)\rlog(2)", "", {R"(line 1: unexpected character "\r")"}},
      {JoinLines({"log(1)", "# comment", "log(2) # remark"}),
       "log@1 1",
       {R"(line 3: unexpected character "#")"}},
      // set and unset.
      {"set local.a = b == c", "set@1 local.a = (== b c)", {}},
      {"set  local.a   =  1 ", "set@1 local.a = 1", {}},
      {"set global.a.b = 1", "set@1 global.a.b = 1", {}},
      {"set local.a == 1", "", {"line 1: unexpected '=' in expression"}},
      {"set x = 1", "", {"line 1: assignment targets must use global. or local."}},
      {"set Local.x = 1", "", {"line 1: assignment targets must use global. or local."}},
      {"set local.a", "", {"line 1: set statement requires '='"}},
      {"set local.x..y = 1", "", {R"(line 1: invalid member path in "local.x..y")"}},
      {"set local. = (", "", {"line 1: local target name is required"}},
      {"set local.a =", "", {R"(line 1: unexpected token "")"}},
      {"set\tlocal.a = 1", "", {"line 1: unexpected '=' in expression"}},
      {"unset local.a.b", "unset@1 local.a.b", {}},
      {"unset global.g", "unset@1 global.g", {}},
      {"unset g", "", {"line 1: assignment targets must use global. or local."}},
      {"unset global.", "", {"line 1: global target name is required"}},
      // return, log, debug.
      {"return", "return@1", {}},
      {"return 1 + 2", "return@1 (+ 1 2)", {}},
      {"return (", "", {R"(line 1: unexpected token "")"}},
      {"returned(1)", "call@1 returned(1)", {}},
      {"log(\"hi\")", R"(log@1 "hi")", {}},
      {"debug( x )", "debug@1 x", {}},
      {"log()", "", {R"(line 1: unexpected token "")"}},
      {"log (x)", "call@1 log(x)", {}},
      {"log(a) + log(b)", "", {R"x(line 1: unexpected token ")")x"}},
      // Call lines.
      {"f(1)", "call@1 f(1)", {}},
      {"(f(1))", "call@1 f(1)", {}},
      {"@@(\"save\")", R"(call@1 @@("save"))", {}},
      {"f().x", "", {"line 1: unsupported statement"}},
      {"x", "", {"line 1: unsupported statement"}},
      {"1 + f()", "", {"line 1: unsupported statement"}},
      {"\"text\"", "", {"line 1: unsupported statement"}},
      {"END", "", {"line 1: unsupported statement"}},
      {"end if", "", {R"(line 1: unexpected token "if")"}},
      {"If x then", "", {R"(line 1: unexpected token "x")"}},
      {"if\tx then", "", {R"(line 1: unexpected token "x")"}},
      {JoinLines({"else if x", "log(1)"}), "log@2 1", {R"(line 1: unexpected token "if")"}},
      // A call whose ")" is missing at the end of its line; two arguments without a comma.
      {"log(1/0", "", {"line 1: missing ) to close the arguments of log("}},
      {"f(1, g(2)", "", {"line 1: missing ) to close the arguments of f("}},
      {"f(1 2)", "", {"line 1: function arguments must be separated by commas"}},
      // A reusable function written in a script: one finding, its body still read, its end
      // taken with it.
      {JoinLines({"function greet(name)", "return name", "end", "log(1)"}),
       "log@4 1",
       {"line 1: a function cannot be written in a script: save it as a reusable function of its "
        "own and call it by name"}},
      {JoinLines({"if x then", "function f()", "log(=)", "end", "end"}),
       "if@1 x {}",
       {"line 2: a function cannot be written in a script: save it as a reusable function of its "
        "own and call it by name",
        "line 3: unexpected '=' in expression"}},
      // if / else if / else.
      {JoinLines({"if x then", "log(1)", "else if y then", "log(2)", "else if z then", "else",
                  "log(3)", "end"}),
       "if@1 x {log@2 1} elif@3 y {log@4 2} elif@5 z {} else {log@7 3}",
       {}},
      {JoinLines({"if then", "end"}), "if@1 then {}", {}},
      {JoinLines({"else if then", "end"}), "", {"line 1: unexpected control statement"}},
      {JoinLines({"if x then", "else", "end"}), "if@1 x {} else {}", {}},
      {JoinLines({"if x then", "end", "log(1)"}), "if@1 x {}; log@3 1", {}},
      {JoinLines({"log(1)", "if x then", "log(2)"}),
       "log@1 1",
       {"line 2: if block is missing end"}},
      // What follows an else is said on its own line.
      {JoinLines({"if x then", "else", "else", "end"}), "", {"line 3: an if has at most one else"}},
      {JoinLines({"if x then", "log(1)", "else", "log(2)", "else if y then", "log(3)", "end"}),
       "",
       {"line 5: else if cannot follow else: put it before the else"}},
      {JoinLines({"if x then", "else", "log(1)"}), "", {"line 1: else block is missing end"}},
      {JoinLines({"if a then", "log(=)", "set x = 1"}),
       "",
       {"line 2: unexpected '=' in expression",
        "line 3: assignment targets must use global. or local.",
        "line 1: if block is missing end"}},
      // An else-if condition that fails abandons the rest, and is the one finding of it: the
      // enclosing blocks lost their ends to the abandon, not to the script.
      {JoinLines({"if a then", "log(=)", "else if (b then", "log(2)", "end", "log(=)"}),
       "",
       {"line 2: unexpected '=' in expression", "line 3: missing closing ')'"}},
      {JoinLines({"log(1)", "for each local.i in $l", "if a then", "else if (b then", "end", "end",
                  "log(=)"}),
       "log@1 1",
       {"line 4: missing closing ')'"}},
      // A failed header's body is read where it stands: what follows is reported on its own
      // line (the failed block's "end" at the top level is unexpected there, on its line).
      {JoinLines({"if (x then", "log(1)", "end"}),
       "log@2 1",
       {"line 1: missing closing ')'", "line 3: unexpected control statement"}},
      {JoinLines({"if $player.name == \"Ann\" && 1 then", "log(\"x\")", "log(\"y\")", "end"}),
       R"(log@2 "x"; log@3 "y")",
       {R"(line 1: unexpected character "&")", "line 4: unexpected control statement"}},
      {JoinLines({"if (x then"}), "", {"line 1: missing closing ')'"}},
      {JoinLines({"if a then", "if (b then", "end", "log(1)"}),
       "if@1 a {}; log@4 1",
       {"line 2: missing closing ')'"}},
      {JoinLines({"if a then", "if (b then", "else", "log(2)", "end"}),
       "if@1 a {} else {log@4 2}",
       {"line 2: missing closing ')'"}},
      {JoinLines({"if a then", "if (b then", "log(1)", "end"}),
       "if@1 a {log@3 1}",
       {"line 2: missing closing ')'"}},
      {JoinLines({"for each local.i in $l", "for each x in y", "end", "log(1)"}),
       "for@1 local.i in $l {}; log@4 1",
       {"line 2: for each requires a simple local. loop variable"}},
      {JoinLines({"for each local.i in $l", "for each x in y", "else", "end"}),
       "",
       {"line 2: for each requires a simple local. loop variable",
        "line 1: for each block is missing end"}},
      // for each.
      {JoinLines(
           {"for each local.i in $list", "if local.i > 1 then", "return local.i", "end", "end"}),
       "for@1 local.i in $list {if@2 (> local.i 1) {return@3 local.i}}",
       {}},
      {JoinLines({"for each   local.x   in   f(1, 2)", "end"}), "for@1 local.x in f(1, 2) {}", {}},
      {JoinLines({"for each item in $list", "end"}),
       "",
       {"line 1: for each requires a simple local. loop variable",
        "line 2: unexpected control statement"}},
      {"for each global.g in $l", "", {"line 1: for each requires a simple local. loop variable"}},
      {"for each local.a.b in $l", "", {"line 1: for each requires a simple local. loop variable"}},
      {"for each local. in $l", "", {"line 1: for each requires a simple local. loop variable"}},
      {"for each local.x of $y",
       "",
       {"line 1: for each requires the form 'for each local.item in <collection>'"}},
      {"for each",
       "",
       {"line 1: for each requires the form 'for each local.item in <collection>'"}},
      {"for each local.x in",
       "",
       {"line 1: for each requires the form 'for each local.item in <collection>'"}},
      {"for each local.x in (", "", {R"(line 1: unexpected token "")"}},
      {JoinLines({"for each local.x in $l", "log(1)"}),
       "",
       {"line 1: for each block is missing end"}},
      {JoinLines({"for each local.x in $l", "else", "end"}),
       "",
       {"line 1: for each block is missing end"}},
      {JoinLines({"if a then", "for each local.x in $l", "else", "end"}),
       "",
       {"line 2: for each block is missing end", "line 1: if block is missing end"}},
      // Block ends at the top level.
      {JoinLines({"log(1)", "else", "log(=)"}),
       "log@1 1",
       {"line 2: unexpected control statement"}},
      {JoinLines({"end", "log(1)"}), "", {"line 1: unexpected control statement"}},
      {JoinLines({"log(1)", "", "else if x then", "log(2)"}),
       "log@1 1",
       {"line 3: unexpected control statement"}},
  };
  for (const auto& c : cases) {
    ScriptParse parsed = ParseScript(c.script);
    // Both halves are compared for each script, since a recovery that reports the right finding
    // can still lose or misplace the statements after it.
    EXPECT_EQ(StatementsOutline(parsed.statements), c.outline) << c.script;
    EXPECT_EQ(Diagnostics(parsed.diagnostics), c.diagnostics) << c.script;
  }
}

TEST(ScriptParserTest, BlockStopsAtItsEnd) {
  std::string script = JoinLines({"log(1)", "end", "log(2)", "else"});
  std::vector<ScriptLine> lines = SplitScriptLines(script);
  // next is the zero-based index of the line that stopped the block, here the end at index 1. That
  // line is not consumed, so the caller can decide whether it fits. The outline shows one-based
  // line numbers, hence log@3 for the statement at index 2 further down.
  ScriptBlockParse first = ParseScriptBlock(lines, 0);
  EXPECT_EQ(first.next, 1u);
  EXPECT_EQ(StatementsOutline(first.statements), "log@1 1");
  // An else stops a block just as an end does.
  ScriptBlockParse second = ParseScriptBlock(lines, 2);
  EXPECT_EQ(second.next, 3u);
  EXPECT_EQ(StatementsOutline(second.statements), "log@3 2");
  // Starting right behind the last line is allowed and gives an empty block with next unchanged.
  ScriptBlockParse past = ParseScriptBlock(lines, 4);
  EXPECT_EQ(past.next, 4u);
  EXPECT_TRUE(past.statements.empty());
}

// A script of many faulty lines keeps and answers its first findings and one note that counts
// the rest, whether they come from the parser, the check of the statements, or both.
TEST(ScriptParserTest, FindingsAreBoundedWithACountOfTheRest) {
  constexpr size_t kMax = script::kMaxScriptDiagnostics;
  // The sizes sit on both sides of the bound: exactly kMax findings need no note, one more brings
  // the note with a count of 1, and 200000 shows that the list stays short however long the script
  // is.
  for (size_t lines : {kMax, kMax + 1, size_t{200000}}) {
    ScriptParse parse = ParseScript(Repeat(")\n", static_cast<int>(lines)));
    const size_t shown = std::min(lines, kMax);
    ASSERT_EQ(parse.diagnostics.size(), shown + (lines > kMax ? 1 : 0)) << lines;
    // Each line yields one finding, so the last one shown must carry the line number equal to its
    // position. This proves that the first findings are kept, in order.
    EXPECT_EQ(parse.diagnostics[shown - 1].line, static_cast<int>(shown));
    if (lines > kMax) {
      const EventScriptDiagnostic& note = parse.diagnostics.back();
      EXPECT_EQ(note.message, fmt::format("{} more diagnostics not shown", lines - kMax));
      EXPECT_EQ(note.code, "diagnostics_truncated");
      // The note stands for many lines and so names none; 0 means no line.
      EXPECT_EQ(note.line, 0);
    }
  }
  // Findings of the parse and of the check together: one note at the end counts both.
  std::string script = Repeat(")\n", 300) + Repeat("log($nope)\n", 300);
  // The ")" lines fail in the parse, while `log($nope)` parses and is faulted only by the check of
  // the statements. That makes 300 findings from each stage and 600 in all.
  script::ScriptCompilation checked = script::ValidateAndCompileInScope(script, {});
  ASSERT_EQ(checked.validation.diagnostics.size(), kMax + 1);
  EXPECT_FALSE(checked.validation.ok);
  EXPECT_EQ(checked.validation.diagnostics.back().message,
            fmt::format("{} more diagnostics not shown", 600 - kMax));
  // Validation fills in the severity that the parser leaves empty, and the note gets it as well.
  EXPECT_EQ(checked.validation.diagnostics.back().severity, "error");
}

TEST(ScriptParserTest, BlockNestingLimit) {
  // if and for each blocks share one depth count: 100 of each reach the limit of 200 without a
  // finding.
  ScriptParse at_limit =
      ParseScript(Repeat("if x then\n", 100) + Repeat("for each local.i in $l\n", 100) +
                  "log(1)\n" + Repeat("end\n", 200));
  EXPECT_TRUE(at_limit.diagnostics.empty());
  ASSERT_EQ(at_limit.statements.size(), 1u);

  // The 201st header is refused and the rest abandoned: that is the one finding, the enclosing
  // blocks lost their ends to the abandon and report nothing more.
  ScriptParse deep = ParseScript(Repeat("if x then\n", 1000) + "log(1)\n" + Repeat("end\n", 1000));
  ASSERT_EQ(deep.diagnostics.size(), 1u);
  EXPECT_EQ(deep.diagnostics[0].line, 201);
  EXPECT_EQ(deep.diagnostics[0].message, "blocks are nested deeper than 200 levels");
  // Since the parse is abandoned inside the outermost if, that block never completes and nothing
  // of it is kept.
  EXPECT_TRUE(deep.statements.empty());

  ScriptParse loops =
      ParseScript("log(0)\n" + Repeat("for each local.i in $l\n", 201) + Repeat("end\n", 201));
  ASSERT_EQ(loops.diagnostics.size(), 1u);
  EXPECT_EQ(loops.diagnostics[0].line, 202);
  EXPECT_EQ(loops.diagnostics[0].message, "blocks are nested deeper than 200 levels");
  EXPECT_EQ(StatementsOutline(loops.statements), "log@1 0");
}

TEST(ScriptParserTest, DeepExpressionsBecomeDiagnostics) {
  ScriptParse parsed =
      ParseScript(JoinLines({"log(" + Repeat("(", 1000) + "1" + Repeat(")", 1000) + ")",
                             "set local.x = 1" + Repeat(" + 1", 99999), "log(2)"}));
  EXPECT_EQ(StatementsOutline(parsed.statements), "log@3 2");
  EXPECT_EQ(Diagnostics(parsed.diagnostics),
            (std::vector<std::string>{"line 1: expression is nested deeper than 200 levels",
                                      "line 2: expression is nested deeper than 200 levels"}));
}

TEST(ScriptDiagnosticTest, JSON) {
  struct Case {
    EventScriptDiagnostic diagnostic;
    std::string json;
  };
  // The values are given by position: severity, line, column, message, code. A line or column of 0
  // and an empty code are left out of the JSON, while severity and message are written even when
  // empty, so a reader can count on those two keys.
  const Case cases[] = {
      {{"", 3, 0, "unsupported statement", ""},
       R"({"severity":"","line":3,"message":"unsupported statement"})"},
      {{"error", 1, 1, "unsupported script version", "unsupported_script_version"},
       R"({"severity":"error","line":1,"column":1,"message":"unsupported script version",)"
       R"("code":"unsupported_script_version"})"},
      {{"error", 0, 0, "", ""}, R"({"severity":"error","message":""})"},
  };
  for (const auto& c : cases) {
    JSONWriter w;
    WriteDiagnosticJSON(w, c.diagnostic);
    EXPECT_EQ(w.str(), c.json);
  }
}

}  // namespace
}  // namespace vesk::eventing
