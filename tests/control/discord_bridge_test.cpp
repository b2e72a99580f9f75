// The Discord bridge: the candidate a message becomes (payload tokens, the fixed tokens, the
// aliases, the content cut at 2000 code points, the times), and the two callbacks.
#include "control/discord_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "broker/broker.h"

namespace vesk::testing {
namespace {

using control::BuildDiscordCandidate;

// A parse failure is recorded without ending the test, because a function that returns a value
// cannot use the fatal ASSERT macros. The caller then goes on with kZeroTime, so a bad literal may
// show up a second time as a mismatch in a time token.
Time At(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : kZeroTime;
}

// Several tests rest on what is left unset here: there is no edited time, no webhook and no
// mention. The values are chosen to tell rules apart. The padded content separates trimmed tokens
// from untrimmed ones, and the .120 fraction separates the two time formats. No global name is
// given, so the "alice" expected in $payload.authorglobalname has to come from author_name.
discord::Message SampleMessage() {
  discord::Message m;
  m.message_id = "333333333333333333";
  m.channel_id = "222222222222222222";
  m.channel_name = "general";
  m.guild_id = "111111111111111111";
  m.guild_name = "Guild One";
  m.mapping_key = "events";
  m.content = "  hello world  ";
  m.author_id = "444444444444444444";
  m.author_name = "alice";
  m.author_avatar_hash = "abc123";
  m.author_discriminator = "0";
  m.timestamp = At("2026-03-01T08:05:09.120Z");
  return m;
}

// Answers "<absent>" for a missing token, so that a missing token and an empty one give different
// results and the tables can list an expected absence like any other value.
std::string Token(const eventing::Candidate& c, const std::string& name) {
  auto it = c.tokens.find(name);
  return it == c.tokens.end() ? "<absent>" : it->second;
}

TEST(DiscordCandidateTest, FixedTokensPayloadAndAliases) {
  discord::Message m = SampleMessage();
  // The mention count is derived from this list, so two entries give "2". The attachment count and
  // its flag are plain fields and are set separately.
  m.mentions = {"1", "2"};
  m.attachment_count = 3;
  m.has_attachments = true;
  const eventing::Candidate c = BuildDiscordCandidate(m);
  EXPECT_EQ(c.key, "discord.message_received");
  EXPECT_EQ(c.source, "discord");
  // The candidate keeps the full instant. $occurred_at_utc prints its fraction without trailing
  // zeros (09.120 becomes 09.12), while the payload and alias timestamps drop the fraction
  // altogether.
  EXPECT_EQ(c.occurred_at, m.timestamp);
  EXPECT_EQ(c.raw_line, "hello world");
  const std::pair<const char*, const char*> expected[] = {
      {"$event_type", "discord.message_received"},
      {"$event_key", "discord.message_received"},
      {"$producer_session_id", "discord"},
      {"$sequence", "0"},
      {"$source", "discord"},
      {"$occurred_at_utc", "2026-03-01T08:05:09.12Z"},
      // Payload keys in lower case; texts untrimmed.
      {"$payload.guildid", "111111111111111111"},
      {"$payload.mappingkey", "events"},
      {"$payload.content", "  hello world  "},
      {"$payload.timestamp", "2026-03-01T08:05:09Z"},
      {"$payload.authorbot", "false"},
      {"$payload.pinned", "false"},
      {"$payload.mentioncount", "2"},
      {"$payload.attachmentcount", "3"},
      {"$payload.hasattachments", "true"},
      {"$payload.authorglobalname", "alice"},
      // Aliases: texts trimmed.
      {"$chat_content", "hello world"},
      {"$discord_content_raw", "hello world"},
      {"$discord_message_timestamp", "2026-03-01T08:05:09Z"},
      {"$discord_attachment_count", "3"},
      {"$discord_mention_count", "2"},
      {"$discord_has_attachments", "true"},
      {"$discord_author_is_bot", "false"},
      {"$discord_channel_key", "events"},
      {"$discord_author_username", "alice"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(Token(c, name), value) << name;
  // Never edited, no webhook: neither token exists.
  for (const char* absent : {"$payload.editedtimestamp", "$discord_edited_timestamp",
                             "$payload.webhookid", "$discord_webhook_id"}) {
    EXPECT_EQ(c.tokens.count(absent), 0u) << absent;
  }
}

TEST(DiscordCandidateTest, EdgeCases) {
  // 2001 code points, each outside the Basic Multilingual Plane (four bytes).
  std::string long_text;
  // This makes 8004 bytes, or 4002 UTF-16 units. A cut that counted either of those instead of
  // code points would not give the expected text.
  for (int i = 0; i < 2001; ++i) long_text += "\U0001F600";
  std::string first_2000;
  for (int i = 0; i < 2000; ++i) first_2000 += "\U0001F600";
  // An invalid byte counts as one code point and becomes U+FFFD once the text is cut.
  std::string invalid = std::string(1999, 'a') + "\xff" + "bc";
  // The input has 2002 code points: 1999 letters, the bad byte, then "b" and "c". The cut keeps
  // the first 2000, so the bad byte is the last one kept and "bc" goes. The raw token still
  // carries the original 0xff byte.
  const std::string invalid_cut = std::string(1999, 'a') + "\xEF\xBF\xBD";

  struct Case {
    const char* name;
    std::string content;
    // Both nullopt and kZeroTime stand for "never edited" and must leave the edited tokens out.
    std::optional<Time> edited;
    Time timestamp;
    // Expected tokens; "<absent>" for none.
    std::vector<std::pair<std::string, std::string>> tokens;
    // Follows the cut content, not the raw one: for the 2001-character text it is the first 2000
    // characters.
    std::string raw_line;
  };
  const Case cases[] = {
      {"cut outside the BMP",
       long_text,
       std::nullopt,
       At("2026-03-01T08:05:09Z"),
       {{"$payload.content", first_2000},
        {"$chat_content", first_2000},
        {"$payload.contentraw", long_text},
        {"$discord_content_raw", long_text}},
       first_2000},
      {"2000 code points stay whole",
       first_2000,
       std::nullopt,
       At("2026-03-01T08:05:09Z"),
       {{"$payload.content", first_2000}},
       first_2000},
      {"invalid bytes",
       invalid,
       std::nullopt,
       At("2026-03-01T08:05:09Z"),
       {{"$payload.content", invalid_cut}, {"$payload.contentraw", invalid}},
       invalid_cut},
      {"empty text",
       "",
       std::nullopt,
       At("2026-03-01T08:05:09Z"),
       {{"$payload.content", "<absent>"},
        {"$payload.contentraw", "<absent>"},
        {"$chat_content", "<absent>"},
        {"$discord_content_raw", "<absent>"}},
       ""},
      {"edited, with fractions",
       "x",
       At("2026-03-01T09:00:00.5Z"),
       At("2026-03-01T08:05:09.000123456Z"),
       {{"$payload.editedtimestamp", "2026-03-01T09:00:00Z"},
        {"$discord_edited_timestamp", "2026-03-01T09:00:00Z"},
        {"$payload.timestamp", "2026-03-01T08:05:09Z"},
        {"$discord_message_timestamp", "2026-03-01T08:05:09Z"},
        {"$occurred_at_utc", "2026-03-01T08:05:09.000123456Z"}},
       "x"},
      {"zero edited instant",
       "x",
       kZeroTime,
       At("2026-03-01T08:05:09Z"),
       {{"$payload.editedtimestamp", "<absent>"}, {"$occurred_at_utc", "2026-03-01T08:05:09Z"}},
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new sample, so nothing carries over from the case before it.
    discord::Message m = SampleMessage();
    m.content = c.content;
    m.edited_timestamp = c.edited;
    m.timestamp = c.timestamp;
    const eventing::Candidate candidate = BuildDiscordCandidate(m);
    for (const auto& [name, value] : c.tokens) EXPECT_EQ(Token(candidate, name), value) << name;
    EXPECT_EQ(candidate.raw_line, c.raw_line);
    // A count of zero is still written as "0", unlike empty content, whose tokens are left out.
    EXPECT_EQ(Token(candidate, "$discord_mention_count"), "0");
  }
}

TEST(DiscordBridgeTest, HelpersFollowTheirRules) {
  EXPECT_EQ(control::FormatInt(0), "0");
  EXPECT_EQ(control::FormatInt(-42), "-42");
  // The smallest value has no positive counterpart in 64 bits, so a formatter that negated it
  // first would overflow.
  EXPECT_EQ(control::FormatInt(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(control::FormatTime(std::nullopt), "");
  EXPECT_EQ(control::FormatTime(kZeroTime), "");
  // Shows three steps at once: the outer spaces go, letters become lower case, and the underscore
  // becomes a dot.
  EXPECT_EQ(control::SanitizePayloadKey("  Guild_Id "), "guild.id");
  script::FlatTokenMap tokens;
  auto payload = ParseJSON(R"({"A":{"B_c":" x ","n":-3,"f":1.5,"z":null,"e":"  "},"t":true})");
  ASSERT_TRUE(payload.has_value());
  // Nested keys are joined with dots after the prefix: "A" then "B_c" gives "$p.a.b.c". Its text "
  // x " keeps its spaces. The fraction 1.5, the null and the blank text produce no token, and
  // since the whole map is compared, an extra token would fail the test.
  control::FlattenPayload("$p", *payload, tokens);
  const script::FlatTokenMap expected = {{"$p.a.b.c", " x "}, {"$p.a.n", "-3"}, {"$p.t", "true"}};
  EXPECT_EQ(tokens, expected);
}

TEST(DiscordBridgeTest, StatusWrapperPublishesOneMessage) {
  broker::Broker broker;
  std::vector<std::string> sent;
  auto unregister = broker.Register(
      "client", "session",
      [&](const broker::Message& m) -> Status {
        // No lock is needed as long as the broker delivers on the publishing thread. The size is
        // read right after OnStatusChange without a wait, so delivery has to be complete when that
        // call returns.
        sent.push_back(m.json());
        return {};
      },
      nullptr);
  control::StatusChangeCallbackWrapper wrapper(
      [&](const discord::DiscordStatus& s) { control::PublishDiscordStatusChanged(broker, s); });
  discord::DiscordStatus status;
  status.state = "connected";
  status.enabled = true;
  status.connected = true;
  ASSERT_TRUE(wrapper.OnStatusChange(Context::Background(), status).has_value());
  ASSERT_EQ(sent.size(), 1u);
  auto doc = ParseJSON(sent[0]);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["type"], "discord.status_changed");
  EXPECT_EQ((*doc)["status"]["state"], "connected");
  // The status above never fills its channel list, and it must still be written as an empty array,
  // not as null or a missing key.
  EXPECT_EQ((*doc)["status"]["channelStatuses"], JSONValue::array());
  // Without a publisher nothing happens.
  control::StatusChangeCallbackWrapper empty(nullptr);
  EXPECT_TRUE(empty.OnStatusChange(Context::Background(), status).has_value());
  EXPECT_EQ(sent.size(), 1u);
  // The callback refers to `sent`, which is destroyed before `broker` because it was declared
  // later, so the registration ends here while both still exist.
  unregister();
}

TEST(DiscordBridgeTest, MessageWrapperDispatchesWithTheCallersContext) {
  std::vector<eventing::Candidate> dispatched;
  ContextPtr seen;
  control::MessageCallbackWrapper wrapper([&](const ContextPtr& ctx, const eventing::Candidate& c) {
    seen = ctx;
    dispatched.push_back(c);
  });
  const ContextPtr ctx = Context::Background();
  ASSERT_TRUE(wrapper.OnMessage(ctx, SampleMessage()).has_value());
  ASSERT_EQ(dispatched.size(), 1u);
  // Compares the pointers: the dispatcher must get the caller's own context, not a new one.
  EXPECT_EQ(seen, ctx);
  EXPECT_EQ(dispatched[0].key, "discord.message_received");
  control::MessageCallbackWrapper empty(nullptr);
  EXPECT_TRUE(empty.OnMessage(ctx, SampleMessage()).has_value());
}

}  // namespace
}  // namespace vesk::testing
