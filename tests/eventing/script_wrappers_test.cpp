/*
 * Pins down how one call of a script builtin is turned into a record for the run. The cases start
 * with reading single fields out of a result and judging success from it. They go on to the whole
 * record, built from the builtin's name, its arguments and its result, first with ordinary texts
 * and then with oversized ones. The last test goes through the recording call and checks that
 * records gather in the run's state in call order. Expected records are written positionally, so
 * their values have to follow the field order of the record type.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "script/runtime.h"
#include "script/wrappers.h"
#include "script_values.h"

namespace vesk::eventing {

using script::BuildWrapperInvocation;
using script::RecordWrapperInvocation;
using script::ScriptExecState;
using script::ScriptValue;
using script::ScriptWrapperInvocation;
using script::WrapperResultField;
using script::WrapperResultStatus;
using script::WrapperResultString;

namespace {

using V = ScriptValue;

using testing::Num;
using testing::Obj;
using testing::Str;

TEST(ScriptWrappersTest, ResultFields) {
  V result = Obj({{"ok", V::FromBool(true)},
                  {"errorCode", Str("  x_y  ")},
                  {"count", Num(2)},
                  {"nested", Obj({{"a", Num(1)}})}});
  // The key asked for is trimmed before the lookup, so " ok " finds "ok". The pointer is
  // dereferenced unchecked, so a lookup that found nothing would crash here instead of reporting a
  // failure.
  EXPECT_EQ(WrapperResultField(" ok ", result)->Bool(), true);
  EXPECT_EQ(WrapperResultField("missing", result), nullptr);
  // A result that is not an object has no fields, even when its text equals the key.
  EXPECT_EQ(WrapperResultField("ok", Str("ok")), nullptr);
  EXPECT_EQ(WrapperResultField("ok", V::EmptyObject()), nullptr);
  // The text form is trimmed and never absent: a number gives its digits, an object its JSON, and
  // a missing field or a null result gives an empty string.
  EXPECT_EQ(WrapperResultString("errorCode", result), "x_y");
  EXPECT_EQ(WrapperResultString("count", result), "2");
  EXPECT_EQ(WrapperResultString("nested", result), R"({"a":1})");
  EXPECT_EQ(WrapperResultString("missing", result), "");
  EXPECT_EQ(WrapperResultString("errorCode", V::Null()), "");

  struct Case {
    V result;
    std::string status;
  };
  // Success hangs on "ok" alone. Text counts as true unless it is blank, so "yes" succeeds and " "
  // fails. An object without "ok" fails whatever else it holds, and so does a result that is no
  // object at all.
  const Case cases[] = {
      {Obj({{"ok", V::FromBool(true)}}), "succeeded"},
      {Obj({{"ok", Str("yes")}}), "succeeded"},
      {Obj({{"ok", V::FromBool(false)}}), "failed"},
      {Obj({{"ok", Str(" ")}}), "failed"},
      {Obj({{"action", Str("rcon")}}), "failed"},
      {Str("ok"), "failed"},
      {V::Null(), "failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WrapperResultStatus(c.result), c.status) << c.result.String();
}

TEST(ScriptWrappersTest, RecordsByBuiltin) {
  const V ok = Obj({{"ok", V::FromBool(true)}});
  const std::string long_text(150, 'm');
  // 99 letters and a two-byte character make 101 bytes, with the character on bytes 100 and 101. A
  // cut at 100 bytes would halve it, so the broadcast case expects the 99 letters and the dots.
  std::string cut_text(99, 'a');
  cut_text.append("\xC3\xA9");
  struct Case {
    const char* name;
    // Trimmed for the record, as " rcon " shows, but matched with its letter case: "gs_start"
    // records its own name as the message, "GS_START" records none.
    std::string builtin;
    // A missing argument differs from an empty one: a broadcast without a type says "say", while
    // an empty type stays empty. Trimming depends on the builtin: a restart reason or an embed
    // title keeps its spaces, a broadcast text or a countdown reason loses them.
    std::vector<V> args;
    // Supplies the status, the error texts and the player id. "canonicalPlayerId" beats "playerId"
    // unless it is empty, as in the first case, where "p1" is kept.
    V result;
    // In order: name, status, error code, error message, requested target, player id, message.
    ScriptWrapperInvocation want;
  };
  // Countdown seconds are read as a number where possible, also from text, and printed without
  // decimals: 300.4 gives 300, 90.6 gives 91 and "2.5" gives 2. Text that is no number, such as
  // "soon", is kept as it is, and no argument leaves nothing after "seconds=".
  const Case cases[] = {
      {"failure fields and player id",
       " rcon ",
       {Str("info")},
       Obj({{"ok", V::FromBool(false)},
            {"errorCode", Str("rate_limited")},
            {"errorMessage", Str(" slow down ")},
            {"playerId", Str("p1")},
            {"canonicalPlayerId", Str("")}}),
       {"rcon", "failed", "rate_limited", "slow down", "", "p1", ""}},
      {"canonical player id wins",
       "resolvePlayerIdentity",
       {Str("  Ann ")},
       Obj({{"ok", V::FromBool(true)},
            {"playerId", Str("p1")},
            {"canonicalPlayerId", Str("steam_1")}}),
       {"resolvePlayerIdentity", "succeeded", "", "", "Ann", "steam_1", ""}},
      {"no object at all",
       "gs_start",
       {},
       V::Null(),
       {"gs_start", "failed", "", "", "", "", "gs_start"}},
      {"stop without a reason", "gs_stop", {}, ok, {"gs_stop", "succeeded", "", "", "", "", ""}},
      {"restart with a reason, spaces kept",
       "gs_restart",
       {Str(" patch \"1\" ")},
       ok,
       {"gs_restart", "succeeded", "", "", "", "", R"(reason=" patch \"1\" ")"}},
      {"broadcast of a long text",
       "gs_broadcast",
       {Str(long_text)},
       ok,
       {"gs_broadcast", "succeeded", "", "", "", "",
        "type=\"say\" message=\"" + std::string(100, 'm') + "...\""}},
      {"broadcast with an empty type",
       "gs_broadcast",
       {Str(" hi "), Str("")},
       ok,
       {"gs_broadcast", "succeeded", "", "", "", "", R"(type="" message="hi")"}},
      {"broadcast to a channel",
       "gs_broadcast",
       {Str("hi"), Str(" discord "), Str(" ops ")},
       ok,
       {"gs_broadcast", "succeeded", "", "", "", "",
        R"(type="discord" channel="ops" message="hi")"}},
      {"broadcast cut before a character that crosses byte 100",
       "gs_broadcast",
       {Str(cut_text)},
       ok,
       {"gs_broadcast", "succeeded", "", "", "", "",
        "type=\"say\" message=\"" + std::string(99, 'a') + "...\""}},
      {"countdown from text",
       "gs_countdown",
       {Str(" 300 "), Str("stop")},
       ok,
       {"gs_countdown", "succeeded", "", "", "", "", R"(seconds=300 action="stop")"}},
      {"countdown rounds a number",
       "gs_countdown",
       {Num(300.4), Str("restart"), Str(" maint ")},
       ok,
       {"gs_countdown", "succeeded", "", "", "", "",
        R"(seconds=300 action="restart" reason="maint")"}},
      {"countdown rounds to the nearest",
       "gs_countdown",
       {Num(90.6), Str("x")},
       ok,
       {"gs_countdown", "succeeded", "", "", "", "", R"(seconds=91 action="x")"}},
      {"countdown rounds an exact half to even, as %.0f does",
       "gs_countdown",
       {Str("2.5"), Str("x")},
       ok,
       {"gs_countdown", "succeeded", "", "", "", "", R"(seconds=2 action="x")"}},
      {"countdown without arguments",
       "gs_countdown",
       {},
       ok,
       {"gs_countdown", "succeeded", "", "", "", "", R"(seconds= action="")"}},
      {"countdown of a word",
       "gs_countdown",
       {Str("soon"), Str("stop")},
       ok,
       {"gs_countdown", "succeeded", "", "", "", "", R"(seconds=soon action="stop")"}},
      {"countdown cancel without a message",
       "gs_countdown_cancel",
       {},
       ok,
       {"gs_countdown_cancel", "succeeded", "", "", "", "", "gs_countdown_cancel"}},
      {"countdown cancel with a message",
       "gs_countdown_cancel",
       {Str(" called off ")},
       ok,
       {"gs_countdown_cancel", "succeeded", "", "", "", "", R"(message="called off")"}},
      {"discord send",
       "discord_send",
       {Str(" general "), Str("  hello  ")},
       ok,
       {"discord_send", "succeeded", "", "", "general", "", "hello"}},
      {"discord embed",
       "discord_embed",
       {Str(" news "), Str(" T "), Str("d\n")},
       ok,
       {"discord_embed", "succeeded", "", "", "news", "", R"(title=" T " description="d\n")"}},
      {"discord status",
       "discord_status",
       {Str("playing"), Str(" x ")},
       ok,
       {"discord_status", "succeeded", "", "", "", "", R"(kind="playing" text=" x ")"}},
      {"global message",
       "sendGlobalMessage",
       {Str(" hi all ")},
       ok,
       {"sendGlobalMessage", "succeeded", "", "", "", "", "hi all"}},
      {"private message",
       "sendPrivateSystemMessage",
       {Str(" Ann "), Str(" psst ")},
       ok,
       {"sendPrivateSystemMessage", "succeeded", "", "", "Ann", "", "psst"}},
      {"names compare with letter case",
       "GS_START",
       {},
       ok,
       {"GS_START", "succeeded", "", "", "", "", ""}},
      {"copies record nothing more",
       "copy_file",
       {Str("a"), Str("b")},
       ok,
       {"copy_file", "succeeded", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildWrapperInvocation(c.builtin, c.args, c.result), c.want) << c.name;
  }
}

// A record lives outside the run's memory budget: each of its texts keeps what a display shows
// (the first 1 KiB in whole characters and an ellipsis), so that a thousand calls with a
// megabyte each keep a few megabytes, not a gigabyte.
TEST(ScriptWrappersTest, RecordsKeepADisplayOfLargeTexts) {
  const std::string big(100000, 'm');
  const std::string shown = std::string(1024, 'm') + "\u2026";
  const V object = Obj({{"a", Str(std::string(2000, 'm'))}});
  // The opening {"a":" takes 6 of the 1024 bytes, which leaves 1018 letters. The closing quote and
  // brace fall to the cut, so the recorded text is no longer valid JSON.
  const std::string object_shown = "{\"a\":\"" + std::string(1024 - 6, 'm') + "\u2026";
  const V failed = Obj({{"ok", V::FromBool(false)},
                        {"errorCode", Str(big)},
                        {"errorMessage", Str(big)},
                        {"playerId", Str(big)}});
  struct Case {
    std::string builtin;
    std::vector<V> args;
    ScriptWrapperInvocation want;
  };
  // The limit holds for each argument, not for the composed message: the countdown's message
  // carries three cut texts and passes 1 KiB. Trimming comes before the cut, or " " + big would
  // keep only 1023 letters. Quoting comes after it, so the closing quotes survive. A broadcast
  // text stops at its own shorter limit of 100 bytes.
  const Case cases[] = {
      {"discord_send",
       {Str(big), Str(" " + big)},
       {"discord_send", "failed", shown, shown, shown, shown, shown}},
      {"sendPrivateSystemMessage",
       {object, object},
       {"sendPrivateSystemMessage", "failed", shown, shown, object_shown, shown, object_shown}},
      {"discord_embed",
       {Str("news"), Str(big), object},
       {"discord_embed", "failed", shown, shown, "news", shown,
        "title=" + GoQuote(shown) + " description=" + GoQuote(object_shown)}},
      {"gs_countdown",
       {Str(big), Str(big), Str(big)},
       {"gs_countdown", "failed", shown, shown, "", shown,
        "seconds=" + shown + " action=\"" + shown + "\" reason=\"" + shown + "\""}},
      {"gs_broadcast",
       {Str(big)},
       {"gs_broadcast", "failed", shown, shown, "", shown,
        "type=\"say\" message=\"" + std::string(100, 'm') + "...\""}},
  };
  // Compared as a list of strings, so that a mismatch prints readable texts. A field added to the
  // record goes unchecked in this test until it is listed here too.
  auto fields = [](const ScriptWrapperInvocation& r) {
    return std::vector<std::string>{r.name,          r.status,           r.error_code,
                                    r.error_message, r.requested_target, r.player_id,
                                    r.message};
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fields(BuildWrapperInvocation(c.builtin, c.args, failed)), fields(c.want))
        << c.builtin;
  }
}

TEST(ScriptWrappersTest, RecordAppendsToTheRun) {
  RecordWrapperInvocation(nullptr, "gs_start", {}, V::Null());  // nothing to append to
  ScriptExecState state;
  RecordWrapperInvocation(&state, "gs_start", {}, Obj({{"ok", V::FromBool(true)}}));
  const V args[] = {Str("ch"), Str("m")};
  // A null result still leaves a record, with status "failed"; the call is not dropped.
  RecordWrapperInvocation(&state, "discord_send", args, V::Null());
  // Has to stop the test on a wrong size, since the lines below index into the list.
  ASSERT_EQ(state.wrappers.size(), 2u);
  EXPECT_EQ(state.wrappers[0].name, "gs_start");
  EXPECT_EQ(state.wrappers[1].requested_target, "ch");
  EXPECT_EQ(state.wrappers[1].status, "failed");
}

}  // namespace
}  // namespace vesk::eventing
