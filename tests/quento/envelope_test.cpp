// ParseEnvelope's checks in their order, the decoding rules of the envelope (letter case of
// keys, repeated keys, null, invalid UTF-8), the payload's own bytes, and DecodePayload.
#include "quento/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "quento/envelope_internal.h"

namespace vesk::quento {
namespace {

// The envelope of the mod's documentation, with `extra` spliced in before the closing brace.
std::string Complete(const std::string& extra = "") {
  // The last key here has no comma after it, so a non-empty `extra` must begin with its own comma.
  return R"({
  "schemaVersion": 1,
  "eventId": "6f1c2a9e-3b7d-4e51-9a2c-0d8e4f7b1c23",
  "sequence": 42,
  "producerSessionId": "ps-20260620T173500Z-4c1e",
  "observedVia": "player_state_hook",
  "observationConfidence": "high",
  "dedupeKey": "player.join:76561198000000001:42",
  "eventType": "player.join",
  "eventTimeUtc": "2026-06-20T17:37:01.250Z",
  "source": "quento",
  "server": { "instanceId": "3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4" },
  "player": {
    "name": "Ann",
    "playerUid": "76561198000000001",
    "runtimeId": "12",
    "identityConfidence": "stable"
  },
  "payload": { "level": 7, "platform": "steam" })" +
         extra + "\n}";
}

// Required keys only; `head` goes first, so later keys of the same name override it.
std::string Minimal(const std::string& head = "", const std::string& tail = "") {
  // The fixed keys carry no outer commas, so `head` must end with a comma and `tail` must begin
  // with one. A tail of ,"sequence":0 puts sequence in the text twice, 1 and then 0, and the later
  // 0 is what gets checked. Server, player and payload are absent unless a test adds them.
  return "{" + head +
         R"("schemaVersion":1,"eventId":"e1","sequence":1,"producerSessionId":"ps","eventType":"player.chat","eventTimeUtc":"2026-06-20T17:37:01Z","source":"quento")" +
         tail + "}";
}

// The texts in the sample all differ, so a value stored in the wrong field shows up as a mismatch.
TEST(ParseEnvelopeTest, CompleteEnvelope) {
  auto env = ParseEnvelope(Complete());
  // The value may only be read after this check, hence ASSERT and not EXPECT. The streamed error
  // is evaluated only when the check fails, so error() is not touched on success.
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->schema_version, 1);
  EXPECT_EQ(env->event_id, "6f1c2a9e-3b7d-4e51-9a2c-0d8e4f7b1c23");
  EXPECT_EQ(env->sequence, 42);
  EXPECT_EQ(env->producer_session_id, "ps-20260620T173500Z-4c1e");
  EXPECT_EQ(env->observed_via, "player_state_hook");
  EXPECT_EQ(env->observation_confidence, "high");
  EXPECT_EQ(env->dedupe_key, "player.join:76561198000000001:42");
  EXPECT_EQ(env->event_type, "player.join");
  EXPECT_EQ(env->event_time_utc, "2026-06-20T17:37:01.250Z");
  EXPECT_EQ(env->source, "quento");
  EXPECT_EQ(env->ServerInstanceID(), "3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4");
  EXPECT_EQ(env->PlayerName(), "Ann");
  EXPECT_EQ(env->PlayerUID(), "76561198000000001");
  EXPECT_EQ(env->PlayerRuntimeID(), "12");
  EXPECT_EQ(env->PlayerIdentityConfidence(), "stable");
  // The spaces inside the braces are part of the expectation: the payload is the slice of the
  // input, not a value decoded and written again.
  EXPECT_EQ(env->payload, R"({ "level": 7, "platform": "steam" })");
  // The whole text rides along untrimmed; the time is the consumer's to check and set.
  EXPECT_EQ(env->raw_json, Complete());
  EXPECT_EQ(env->event_time, kZeroTime);
}

// Only the first failing check is reported, so a case with several faults pins the order. With
// schemaVersion 2 and a text as sequence the decode error wins, which shows that the whole
// envelope is decoded before its version is judged. With schemaVersion 7, an empty eventId and
// sequence -1 the version wins over the required keys.
TEST(ParseEnvelopeTest, RejectionsInCheckOrder) {
  // Without the colon, because this text is also the prefix that tells the two kinds of error
  // apart below; each case adds its own number.
  const std::string unsupported = "unsupported Quento schema version";
  const std::string invalid = "invalid Quento envelope: ";
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  };
  // Some inputs need a closer look. The truncated case keeps 40 characters and so ends inside the
  // key "sequence", after its first five letters. The byte-order mark is refused at its first
  // byte, EF, which the message shows as the character U+00EF, in UTF-8 the bytes C3 AF. 1.0 is
  // refused although it is a whole number, and the twenty nines exceed the int64 maximum of
  // 9223372036854775807.
  const Case cases[] = {
      {"newer schema alone", R"({"schemaVersion": 2})", unsupported + ": 2"},
      {"newer schema, other keys wrong", R"({"schemaVersion": 7, "eventId": "", "sequence": -1})",
       unsupported + ": 7"},
      {"newer schema that does not decode", R"({"schemaVersion": 2, "sequence": "x"})",
       invalid + "json: cannot unmarshal string into Go struct field .sequence of type int64"},
      {"schema as text", Minimal(R"("schemaVersion":"1",)"),
       invalid + "json: cannot unmarshal string into Go struct field .schemaVersion of type int64"},
      {"schema with a fraction", Minimal("", R"(,"schemaVersion":1.0)"),
       invalid + "json: cannot unmarshal number into Go struct field .schemaVersion of type int64"},
      {"sequence out of range", Minimal("", R"(,"sequence":99999999999999999999)"),
       invalid + "json: cannot unmarshal number into Go struct field .sequence of type int64"},
      {"server not an object", Minimal("", R"(,"server":"x")"),
       invalid + "json: cannot unmarshal string into Go struct field Envelope.server of type "
                 "quento.EnvelopeServer"},
      {"player not an object", Minimal("", R"(,"player":[])"),
       invalid + "json: cannot unmarshal array into Go struct field Envelope.player of type "
                 "quento.EnvelopePlayer"},
      {"byte-order mark", "\xEF\xBB\xBF" + Minimal(),
       invalid + "invalid character '\xC3\xAF' looking for beginning of value"},
      {"truncated", Minimal().substr(0, 40), invalid + "unexpected end of JSON input"},
      {"trailing data", Minimal() + " {}", invalid + "invalid character '{' after top-level value"},
      {"not an object", "[1]",
       invalid + "json: cannot unmarshal array into Go value of type quento.Envelope"},
      {"top-level null", "null", invalid + "schemaVersion is required"},
      {"schema 0", Minimal("", R"(,"schemaVersion":0)"), invalid + "schemaVersion is required"},
      {"schema absent", R"({"eventId":"e"})", invalid + "schemaVersion is required"},
      {"blank event id", Minimal("", R"(,"eventId":"   ")"), invalid + "eventId is required"},
      {"no event id and no source", R"({"schemaVersion":1,"sequence":1})",
       invalid + "eventId is required"},
      {"sequence 0", Minimal("", R"(,"sequence":0)"), invalid + "sequence must be positive"},
      {"sequence -5", Minimal("", R"(,"sequence":-5)"), invalid + "sequence must be positive"},
      {"no producer session", Minimal("", R"(,"producerSessionId":"")"),
       invalid + "producerSessionId is required"},
      {"no event type", Minimal("", R"(,"eventType":" ")"), invalid + "eventType is required"},
      {"no event time", Minimal("", R"(,"eventTimeUtc":"")"), invalid + "eventTimeUtc is required"},
      {"no source", Minimal("", R"(,"source":" \t ")"), invalid + "source is required"},
  };
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so the name is what identifies the failing one.
    SCOPED_TRACE(c.name);
    auto env = ParseEnvelope(c.data);
    // A case that parses by mistake ends the whole test here, because error() may not be read from
    // a result that holds a value.
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().message(), c.error);
    // The expected kind is derived from the expected text, so a new case needs no extra column,
    // but its message must start with one of the two prefixes.
    const bool newer = c.error.starts_with(unsupported);
    EXPECT_EQ(IsError(env.error(), kUnsupportedSchemaVersion), newer);
    EXPECT_EQ(IsError(env.error(), kInvalidEnvelope), !newer);
    // The typed error must be found for a newer schema and must be null for an invalid envelope.
    EXPECT_EQ(env.error().As<UnsupportedSchemaVersionError>() != nullptr, newer);
  }
}

// The version can be read from the error as a number, without parsing the message. The second half
// goes the other way: an error built by hand converts to the same message and kind that the parser
// gives.
TEST(ParseEnvelopeTest, UnsupportedSchemaVersionIsTyped) {
  auto env = ParseEnvelope(R"({"schemaVersion": 3})");
  ASSERT_FALSE(env.has_value());
  const auto* typed = env.error().As<UnsupportedSchemaVersionError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->schema_version, 3);
  Error err = UnsupportedSchemaVersionError{12}.AsError();
  EXPECT_EQ(err.message(), "unsupported Quento schema version: 12");
  EXPECT_TRUE(IsError(err, kUnsupportedSchemaVersion));
}

TEST(ParseEnvelopeTest, DecodingRules) {
  struct Case {
    const char* name;
    std::string data;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each check
    // sees only the parsed event.
    void (*check)(const db::PalEvent&);
  };
  const Case cases[] = {
      {"keys in another letter case, unknown keys ignored",
       R"({"SCHEMAVERSION":1,"EventId":"e","Sequence":2,"producersessionid":"p","EVENTTYPE":"x.y","eventtimeutc":"t","Source":"s","unknown":{"a":[1]}})",
       [](const db::PalEvent& e) {
         EXPECT_EQ(e.event_id, "e");
         EXPECT_EQ(e.sequence, 2);
         EXPECT_EQ(e.event_type, "x.y");
       }},
      {"repeated key, the last wins", Minimal(R"("eventType":"first",)", R"(,"EventType":"last")"),
       [](const db::PalEvent& e) { EXPECT_EQ(e.event_type, "last"); }},
      {"repeated payload keeps the last one's bytes",
       Minimal("", R"(,"payload":{"a":1},"Payload":[ 2 , 3 ])"),
       [](const db::PalEvent& e) { EXPECT_EQ(e.payload, "[ 2 , 3 ]"); }},
      {"texts trimmed",
       Minimal("", R"(,"eventType":"  mod.ready  ","server":{"instanceId":" i "})"),
       [](const db::PalEvent& e) {
         EXPECT_EQ(e.event_type, "mod.ready");
         EXPECT_EQ(e.ServerInstanceID(), "i");
       }},
      {"missing payload is {}", Minimal(),
       [](const db::PalEvent& e) { EXPECT_EQ(e.payload, "{}"); }},
      {"payload null is kept as null", Minimal("", R"(,"payload":null)"),
       [](const db::PalEvent& e) { EXPECT_EQ(e.payload, "null"); }},
      {"payload text", Minimal("", R"(,"payload": "hi \"there\"" )"),
       [](const db::PalEvent& e) { EXPECT_EQ(e.payload, R"("hi \"there\"")"); }},
      {"empty player block is present", Minimal("", R"(,"player":{})"),
       [](const db::PalEvent& e) {
         // A failed ASSERT returns from this lambda only, and the loop then goes on to the next
         // case.
         ASSERT_TRUE(e.player.has_value());
         EXPECT_EQ(e.PlayerName(), "");
       }},
      {"null leaves a text as it was", Minimal("", R"(,"eventId":null)"),
       [](const db::PalEvent& e) { EXPECT_EQ(e.event_id, "e1"); }},
      {"player null means no player", Minimal("", R"(,"player":null,"server":null)"),
       [](const db::PalEvent& e) {
         EXPECT_FALSE(e.player.has_value());
         EXPECT_FALSE(e.server.has_value());
         // The accessor gives an empty text when the block is absent, so callers need not test for
         // the block first.
         EXPECT_EQ(e.PlayerUID(), "");
       }},
      {"a later null clears the block", Minimal("", R"(,"player":{"name":"a"},"player":null)"),
       [](const db::PalEvent& e) { EXPECT_FALSE(e.player.has_value()); }},
      {"repeated blocks fill one record",
       Minimal("",
               R"(,"player":{"name":"a","runtimeId":"1"},"PLAYER":{"playerUid":"u","name":null})"),
       [](const db::PalEvent& e) {
         // The second block is decoded into the same record, not into a fresh one: its null leaves
         // the name "a", it adds the uid, and the runtime id of the first block stays. Null in
         // place of the whole block clears it instead, as the case before shows.
         EXPECT_EQ(e.PlayerName(), "a");
         EXPECT_EQ(e.PlayerUID(), "u");
         EXPECT_EQ(e.PlayerRuntimeID(), "1");
       }},
      {"event time is not checked here", Minimal("", R"(,"eventTimeUtc":"2026-06-20 17:37:01Z")"),
       [](const db::PalEvent& e) { EXPECT_EQ(e.event_time_utc, "2026-06-20 17:37:01Z"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = ParseEnvelope(c.data);
    ASSERT_TRUE(env.has_value()) << env.error().message();
    c.check(*env);
  }
}

// Covers a byte that can never occur in UTF-8 (FF) and a lead byte cut off by the closing quote
// (C3). Each becomes one U+FFFD, the bytes EF BF BD.
TEST(ParseEnvelopeTest, InvalidUTF8InTextsIsAccepted) {
  // encoding/json reads such bytes as U+FFFD; the payload keeps the file's bytes.
  const std::string data =
      Minimal("", ",\"player\":{\"name\":\"Ann\xFF\"},\"payload\":{\"m\":\"a\xC3\"}");
  auto env = ParseEnvelope(data);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->PlayerName(), "Ann\xEF\xBF\xBD");
  EXPECT_EQ(env->payload, "{\"m\":\"a\xC3\"}");
  // The replacement in a payload happens only when it is decoded, so the stored text and the
  // decoded value differ here.
  EXPECT_EQ(internal::DecodePayload(env->payload)["m"], "a\xEF\xBF\xBD");
  // Outside a text such a byte is still a syntax error.
  EXPECT_FALSE(ParseEnvelope(Minimal("", ",\"x\":\xFF")).has_value());
}

TEST(ParseEnvelopeTest, PayloadKeepsItsOwnBytes) {
  // Key order, white space, escapes and number forms as written, nested quotes and brackets.
  const std::string payload =
      "{\"z\": 1.50, \"a\" :[1e2, -0, 10000000000000000000001, \"]}\\\"\"],\n"
      "  \"\\u00e9\": {\"n\": null, \"t\": true}, \"m\": \"x\\\\\"}";
  auto env = ParseEnvelope(Minimal("\"payload\" :\t" + payload + " ,"));
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->payload, payload);
}

// An empty payload decodes to an empty object, and text that cannot be decoded comes back whole as
// a JSON string, so the function yields a value for bad input too.
TEST(DecodePayloadTest, GenericValue) {
  struct Case {
    std::string raw;
    std::string encoded;  // the decoded value as the JSON writer gives it
  };
  // The object case shows two effects at once: the repeated "b" keeps 3, and the writer puts "a"
  // first. The twenty-digit number loses its last digits because a double holds about 17
  // significant ones.
  const Case cases[] = {
      {"", "{}"},
      {"{}", "{}"},
      {R"("text")", R"("text")"},
      {R"({"b": 2, "a": [1, 2.5, "x", null, false], "b": 3})",
       R"({"a":[1,2.5,"x",null,false],"b":3})"},
      {"12345678901234567890", "12345678901234567000"},
      {"{", R"("{")"},          // not JSON: the raw text
      {"1e400", R"("1e400")"},  // out of a double's range
      {"[1,]", R"("[1,]")"},
  };
  for (const Case& c : cases) {
    JSONValue v = internal::DecodePayload(c.raw);
    auto encoded = EncodeJSON(v);
    ASSERT_TRUE(encoded.has_value()) << c.raw;
    EXPECT_EQ(*encoded, c.encoded) << c.raw;
  }
  // Every number is a double, as a decode into a generic value makes it.
  JSONValue numbers = internal::DecodePayload(R"({"i": 7, "u": 18446744073709551615})");
  // The written form cannot show this, since the table above has the double 1 written as plain 1.
  // Both inputs would fit an integer type, 18446744073709551615 being the largest unsigned 64-bit
  // value, so the type itself is checked.
  EXPECT_TRUE(numbers["i"].is_number_float());
  EXPECT_TRUE(numbers["u"].is_number_float());
}

}  // namespace
}  // namespace vesk::quento
