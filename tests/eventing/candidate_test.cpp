// BuildCandidate: the fixed tokens of a game event, the optional ones only when not blank, the
// candidate's own fields, the flattened payload and the alias tokens of each event type.
#include "eventing/candidate.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "support/fake_clock.h"

namespace vesk::eventing {

using script::FlatTokenMap;

namespace {

db::PalEvent FullInput() {
  db::PalEvent in;
  in.event_type = " player.join ";
  in.event_id = " e-1 ";
  in.producer_session_id = " ps-1 ";
  in.sequence = 42;
  in.observed_via = " hook ";
  in.observation_confidence = " high ";
  in.event_time = *ParseRFC3339("2026-06-20T10:00:00.250+02:00");
  in.source = " quento ";
  in.server = db::PalEventServer{" inst "};
  in.player = db::PalEventPlayer{.name = " Ann ",
                                 .player_uid = " 765 ",
                                 .runtime_id = " 12 ",
                                 .identity_confidence = " stable "};
  in.raw_json = "\n {\"eventType\":\"player.join\"} \n";
  return in;
}

TEST(BuildCandidateTest, EveryTokenOfAFullEvent) {
  Candidate c = BuildCandidate(FullInput(), nullptr);
  EXPECT_EQ(c.key, "player.join");
  EXPECT_EQ(ToTS(c.occurred_at), "2026-06-20T08:00:00.25Z");
  EXPECT_EQ(c.source, "quento_dispatch");
  EXPECT_EQ(c.raw_line, "{\"eventType\":\"player.join\"}");
  const FlatTokenMap want = {
      {"$event_type", "player.join"},
      {"$event_key", "player.join"},
      {"$occurred_at_utc", "2026-06-20T08:00:00.25Z"},
      {"$producer_session_id", "ps-1"},
      {"$sequence", "42"},
      {"$source", "quento"},
      {"$server_instance_id", "inst"},
      {"$observed_via", "hook"},
      {"$observation_confidence", "high"},
      {"$event_id", "e-1"},
      {"$player.name", "Ann"},
      {"$player.uid", "765"},
      {"$player.runtimeId", "12"},
      {"$player.identityConfidence", "stable"},
  };
  EXPECT_EQ(c.tokens, want);
}

TEST(BuildCandidateTest, BlankOptionalTextsLeaveTheirTokensOut) {
  db::PalEvent in;
  in.event_type = "mod.ready";
  in.event_id = "  ";
  in.event_time = *ParseRFC3339("2026-06-20T17:37:01Z");
  in.observed_via = "\t";
  Candidate c = BuildCandidate(in, nullptr);
  // The six fixed tokens stand even when empty; "$sequence" is "0" for 0.
  const FlatTokenMap want = {
      {"$event_type", "mod.ready"},
      {"$event_key", "mod.ready"},
      {"$occurred_at_utc", "2026-06-20T17:37:01Z"},
      {"$producer_session_id", ""},
      {"$sequence", "0"},
      {"$source", ""},
  };
  EXPECT_EQ(c.tokens, want);
  in.sequence = -3;
  EXPECT_EQ(BuildCandidate(in, nullptr).tokens.at("$sequence"), "-3");
}

// The payload as the outbox consumer decodes it: every number a double.
JSONValue Decoded(std::string_view json) {
  Result<JSONValue> v = ParseJSON(json);
  EXPECT_TRUE(v.has_value()) << json;
  if (!v) return JSONValue();
  // A walk with its own stack: the nesting test goes as deep as the decoder allows.
  std::vector<JSONValue*> pending{&*v};
  while (!pending.empty()) {
    JSONValue* x = pending.back();
    pending.pop_back();
    if (x->is_number()) *x = x->get<double>();
    if (x->is_structured()) {
      for (auto& item : *x) pending.push_back(&item);
    }
  }
  return std::move(*v);
}

// The tokens beyond the six that every candidate carries.
FlatTokenMap PayloadAndAliasTokens(const Candidate& c) {
  FlatTokenMap out = c.tokens;
  for (const char* fixed : {"$event_type", "$event_key", "$occurred_at_utc", "$producer_session_id",
                            "$sequence", "$source"}) {
    out.erase(fixed);
  }
  return out;
}

TEST(BuildCandidateTest, PayloadTokensAndAliases) {
  struct Case {
    std::string name;
    std::string event_type;
    std::string payload;  // JSON text, decoded as the consumer does
    FlatTokenMap want;
  };
  const Case cases[] = {
      // The fixtures of the outbox files.
      {"join fixture",
       "player.join",
       R"({"level": 7, "platform": "steam"})",
       {{"$payload.level", "7"}, {"$payload.platform", "steam"}}},
      {"chat fixture",
       "player.chat",
       R"({"message": "!give Ann 5"})",
       {{"$payload.message", "!give Ann 5"},
        {"$chat_content", "!give Ann 5"},
        {"$0", "!give"},
        {"$1", "!give"},
        {"$2", "Ann"},
        {"$3", "5"}}},
      // A present but blank text hides the later keys.
      {"blank key hides later",
       "player.chat",
       R"({"content": "  ", "message": "hello"})",
       {{"$payload.message", "hello"}}},
      {"last chat key; words split at white space",
       "player.chat",
       "{\"chatContent\": \"  hi   big\u3000world \", \"content\": 5}",
       {{"$payload.chatContent", "hi   big\u3000world"},
        {"$payload.content", "5"},
        {"$chat_content", "hi   big\u3000world"},
        {"$0", "hi"},
        {"$1", "hi"},
        {"$2", "big"},
        {"$3", "world"}}},
      {"chat category scalar",
       "player.chat",
       R"({"category": " ", "channel": true})",
       {{"$payload.channel", "true"}, {"$chat_category", "true"}}},
      // The scalar lookup skips a blank text; numbers read as in flattening.
      {"scalar fallback",
       "transport.backpressure",
       R"({"threshold": " ", "thresholdCount": 250, "pendingCount": null, "pending": 0.5})",
       {{"$payload.thresholdCount", "250"},
        {"$payload.pending", "0.5"},
        {"$threshold", "250"},
        {"$pending_count", "0.5"}}},
      {"text lookup skips other kinds",
       "mod.ready",
       R"({"outboxPath": 5, "resolvedOutboxPath": " C:\\x "})",
       {{"$payload.outboxPath", "5"},
        {"$payload.resolvedOutboxPath", "C:\\x"},
        {"$outbox_path", "C:\\x"}}},
      {"sanitised keys",
       "player.join",
       R"({"my key": 1, "a-b": "x", "Dot.Key": "y", " Pad ": "z", "u_v": {"w-x": false}})",
       {{"$payload.my_key", "1"},
        {"$payload.a_b", "x"},
        {"$payload.Dot.Key", "y"},
        {"$payload.Pad", "z"},
        {"$payload.u_v.w_x", "false"}}},
      // "a b" and "a_b" sanitise alike; "a_b" comes later in byte order and wins.
      {"sanitised collision",
       "player.join",
       R"({"a_b": "second", "a b": "first"})",
       {{"$payload.a_b", "second"}}},
      {"nested arrays of objects",
       "player.death",
       R"({"items": [{"id": 1}, {"id": 2, "tags": ["a", [true]]}], "cause": " fall "})",
       {{"$payload.items.0.id", "1"},
        {"$payload.items.1.id", "2"},
        {"$payload.items.1.tags.0", "a"},
        {"$payload.items.1.tags.1.0", "true"},
        {"$payload.cause", "fall"},
        {"$death_reason", "fall"}}},
      {"empty values",
       "player.leave",
       R"({"a": " ", "b": null, "c": {}, "d": [], "e": false, "reason": ""})",
       {{"$payload.e", "false"}}},
      // Numbers are doubles in their shortest fixed form; a 17-digit id sent as a number
      // rounds, the same id as text stays digit for digit.
      {"numbers",
       "player.respawn",
       R"({"id": 12345678901234567, "idText": "12345678901234567", "big": 1e21,)"
       R"( "tenth": 0.1, "neg": -2.50, "tiny": 1e-7, "reason": 3})",
       {{"$payload.id", "12345678901234568"},
        {"$payload.idText", "12345678901234567"},
        {"$payload.big", "1000000000000000000000"},
        {"$payload.tenth", "0.1"},
        {"$payload.neg", "-2.5"},
        {"$payload.tiny", "0.0000001"},
        {"$payload.reason", "3"}}},
      // A bare value or an array has its tokens but no aliases.
      {"bare text", "player.chat", R"(" hello world ")", {{"$payload", "hello world"}}},
      {"bare number", "transport.backpressure", "250", {{"$payload", "250"}}},
      {"array",
       "player.chat",
       R"([{"content": "hi"}, "x"])",
       {{"$payload.0.content", "hi"}, {"$payload.1", "x"}}},
      {"null payload", "player.chat", "null", {}},
      // Event types match exactly (after trimming).
      {"type case", "Player.Death", R"({"cause": "x"})", {{"$payload.cause", "x"}}},
      {"type trimmed",
       " player.death ",
       R"({"cause": "x"})",
       {{"$payload.cause", "x"}, {"$death_reason", "x"}}},
      {"discord aliases",
       "discord.message_received",
       R"({"guildId": "1", "authorName": "Bob", "authorBot": false, "mentionCount": 2,)"
       R"( "content": " hello world ", "editedTimestamp": "", "pinned": "  ", "webhookId": 7})",
       {{"$payload.guildId", "1"},
        {"$payload.authorName", "Bob"},
        {"$payload.authorBot", "false"},
        {"$payload.mentionCount", "2"},
        {"$payload.content", "hello world"},
        {"$payload.webhookId", "7"},
        {"$discord_guild_id", "1"},
        {"$discord_author_name", "Bob"},
        {"$discord_author_is_bot", "false"},
        {"$discord_mention_count", "2"},
        {"$chat_content", "hello world"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::PalEvent in;
    in.event_type = c.event_type;
    in.event_time = *ParseRFC3339("2026-06-20T17:37:01Z");
    JSONValue payload = Decoded(c.payload);
    Candidate got = BuildCandidate(in, &payload);
    EXPECT_EQ(PayloadAndAliasTokens(got), c.want);
    EXPECT_EQ(got.source, "quento_dispatch");
  }
}

TEST(BuildCandidateTest, AnIntegerHandedOverStaysExact) {
  JSONValue payload = {{"id", 12345678901234567}, {"u", 18446744073709551615u}};
  db::PalEvent in;
  in.event_type = "player.join";
  Candidate c = BuildCandidate(in, &payload);
  EXPECT_EQ(c.tokens.at("$payload.id"), "12345678901234567");
  EXPECT_EQ(c.tokens.at("$payload.u"), "18446744073709551615");
}

TEST(BuildCandidateTest, DeeplyNestedPayload) {
  // As deep as the JSON decoder lets a payload nest.
  constexpr int kDepth = 10000;
  JSONValue payload = Decoded(std::string(kDepth, '[') + "7" + std::string(kDepth, ']'));
  db::PalEvent in;
  in.event_type = "player.join";
  std::string name = "$payload";
  for (int i = 0; i < kDepth; ++i) name += ".0";
  EXPECT_EQ(PayloadAndAliasTokens(BuildCandidate(in, &payload)), (FlatTokenMap{{name, "7"}}));
}

TEST(CandidateTimeTest, OccurrenceOrTheClock) {
  vesk::testing::FakeClock clock(*ParseRFC3339("2026-06-20T17:37:01.5Z"));
  Candidate c;
  EXPECT_EQ(ToTS(CandidateTime(c, clock)), "2026-06-20T17:37:01.5Z");
  c.occurred_at = *ParseRFC3339("2026-06-20T12:00:00+02:00");
  EXPECT_EQ(ToTS(CandidateTime(c, clock)), "2026-06-20T10:00:00Z");
  // By default the system clock.
  c.occurred_at = kZeroTime;
  const Time before = Now();
  EXPECT_GE(CandidateTime(c), before);
}

}  // namespace
}  // namespace vesk::eventing
