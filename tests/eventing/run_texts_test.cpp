// The short texts of runs: the run summary, one call's line, the cut, the first diagnostic,
// the log form of diagnostics and the normal form of scripts.
#include "eventing/run_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::eventing {

using script::EventScriptDiagnostic;
using script::EventScriptValidationResult;
using script::ScriptOutput;
using script::ScriptWrapperInvocation;

namespace {

// Both message fields get marker texts. The tests compare whole strings, so a summary that
// included either of them would fail.
ScriptWrapperInvocation WrapperCall(std::string name, std::string status, std::string code = "",
                                    std::string target = "", std::string player = "") {
  ScriptWrapperInvocation call;
  call.name = std::move(name);
  call.status = std::move(status);
  call.error_code = std::move(code);
  call.requested_target = std::move(target);
  call.player_id = std::move(player);
  call.error_message = "not shown";
  call.message = "not shown either";
  return call;
}

TEST(RunTextsTest, ExecutionSummary) {
  // Longer than the 120 bytes a summary keeps of a message: the last row expects 117 bytes and
  // three dots.
  const std::string long_message(200, 'm');
  // The rows cover singular and plural counts, and parts that are left out when their count is
  // zero. Of several outputs or calls the last one is quoted, so " b " is shown, trimmed, and "a"
  // is merely counted.
  const struct {
    std::vector<ScriptOutput> outputs;
    int64_t changes;
    std::vector<ScriptWrapperInvocation> wrappers;
    std::string want;
  } cases[] = {
      {{}, 0, {}, "No outputs, wrapper calls, or shared-state changes."},
      {{{"log", "hi"}},
       2,
       {WrapperCall("gs_broadcast", "succeeded")},
       "1 output; 2 shared-state changes; last log: hi; 1 wrapper call; last wrapper: "
       "gs_broadcast succeeded"},
      {{{"log", "a"}, {"debug", " b "}}, 1, {}, "2 outputs; 1 shared-state change; last debug: b"},
      {{},
       0,
       {WrapperCall("rcon", "failed"), WrapperCall("discord_send", "", "discord_disabled", "ops")},
       "2 wrapper calls; last wrapper: discord_send failed (discord_disabled) target=ops"},
      {{{"log", long_message}}, 0, {}, "1 output; last log: " + std::string(117, 'm') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExecutionSummaryText(c.outputs, c.changes, c.wrappers), c.want);
  }
}

TEST(RunTextsTest, WrapperLine) {
  // Spaces around the name and the status are dropped.
  EXPECT_EQ(WrapperSummaryText(WrapperCall(" gs_stop ", " succeeded ")), "gs_stop succeeded");
  // A blank status reads as failed, with the error code in parentheses after it.
  EXPECT_EQ(WrapperSummaryText(WrapperCall("discord_send", " ", "discord_disabled", "alerts")),
            "discord_send failed (discord_disabled) target=alerts");
  // When a call has both a requested target and a player id, the id is shown: p-7 and not Ann.
  EXPECT_EQ(
      WrapperSummaryText(WrapperCall("sendPrivateSystemMessage", "succeeded", "", "Ann", "p-7")),
      "sendPrivateSystemMessage succeeded target=p-7");
}

TEST(RunTextsTest, TruncateKeepsWholeCharacters) {
  // One character of two bytes in UTF-8. The limits in this test count bytes, not characters.
  const std::string e_acute = "\xC3\xA9";
  // A two-byte character at bytes 116 and 117 straddles the cut at 117: it is left out.
  const std::string straddling = std::string(116, 'a') + e_acute + std::string(10, 'b');
  // Here the character fills bytes 115 and 116, so it ends exactly at the cut and is kept.
  const std::string ending_at_117 = std::string(115, 'a') + e_acute + std::string(10, 'b');
  // A limit of 120 leaves 117 bytes for text and three for the dots, while a text of exactly 120
  // stays whole. With a limit of 3 there is no room for dots, so the text is just cut. A
  // three-byte character under a limit of 2 leaves nothing, and a limit of zero or less means no
  // cut.
  const struct {
    std::string text;
    int limit;
    std::string want;
  } cases[] = {
      {"  short  ", 120, "short"},
      {std::string(120, 'x'), 120, std::string(120, 'x')},
      {std::string(121, 'x'), 120, std::string(117, 'x') + "..."},
      {straddling, 120, std::string(116, 'a') + "..."},
      {ending_at_117, 120, std::string(115, 'a') + e_acute + "..."},
      {"abcdef", 3, "abc"},
      {"\xE2\x82\xAC"
       "abc",
       2, ""},
      {"abcdef", 0, "abcdef"},
      {"abcdef", -1, "abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateSummary(c.text, c.limit), c.want) << c.text << " " << c.limit;
  }
}

TEST(RunTextsTest, FirstDiagnosticAndDiagnosticsLine) {
  // A result can be marked invalid without any diagnostics, and then a general text takes their
  // place.
  EventScriptValidationResult none;
  none.ok = false;
  EXPECT_EQ(FirstDiagnosticSummary(none), "invalid script");
  EventScriptValidationResult lineless;
  lineless.diagnostics = {{.line = 0, .message = "no line"}, {.line = 2, .message = "x"}};
  EXPECT_EQ(FirstDiagnosticSummary(lineless), "no line");
  EventScriptValidationResult on_four;
  on_four.diagnostics = {{.line = 4, .message = "bad token"}};
  EXPECT_EQ(FirstDiagnosticSummary(on_four), "line 4: bad token");

  EXPECT_EQ(FormatDiagnostics({}), "no diagnostics reported");
  const std::vector<EventScriptDiagnostic> two = {{.line = 3, .message = "first"},
                                                  {.line = 0, .message = "second"}};
  // Unlike the summary of the first diagnostic, this form lists them all and writes the line even
  // when it is 0.
  EXPECT_EQ(FormatDiagnostics(two), "line 3: first; line 0: second");
}

TEST(RunTextsTest, NormalizeScriptSource) {
  // "\r\n" becomes "\n", but a lone "\r" is kept. A blank version and qor5.v2 in either case
  // become NS.v1; other versions are trimmed and keep their spelling, so " ns.v1 " gives ns.v1 and
  // v9 passes through. A script of nothing but line breaks becomes empty.
  const struct {
    std::string script, version, want_script, want_version;
  } cases[] = {
      {"log(1)\r\nlog(2)\r\n", "NS.v1", "log(1)\nlog(2)", "NS.v1"},
      // The blank lines before the first statement stay as empty lines, so line numbers stay
      // those of the text as sent; the white space on them and at the end goes.
      {"  \n log(1) \t\n", "", "\nlog(1)", "NS.v1"},
      {"\r\n\r\n  set local.a = 1\r\n", "", "\n\nset local.a = 1", "NS.v1"},
      {"a\rb", " qor5.v2 ", "a\rb", "NS.v1"},
      {"x", "QOR5.V2", "x", "NS.v1"},
      {"x", " ns.v1 ", "x", "ns.v1"},
      {"x", "v9", "x", "v9"},
      {"\r\n\r\n", "  ", "", "NS.v1"},
  };
  for (const auto& c : cases) {
    NormalizedScript got = NormalizeScriptSource(c.script, c.version);
    EXPECT_EQ(got.script, c.want_script) << c.script;
    EXPECT_EQ(got.version, c.want_version) << c.version;
  }
}

}  // namespace
}  // namespace vesk::eventing
