// Incoming messages: the drop rules in order, the names from the gateway's cache or REST
// ("unknown" when both fail), the record's fields, and messages handled side by side.
#include <gtest/gtest.h>

#include "discord/manager.h"
#include "manager_fixture.h"

namespace vesk::discord::testing {
namespace {

using vesk::testing::RestAnswer;

// Runs a manager against the fake Discord, sends it raw message events and reads what reaches the
// callback from the log in messages_. Settings go in first, then Connect() waits for the session,
// and only then are messages sent, because the session works with the mappings it started with.
// Delivery happens on other threads, so the tests wait for a count or a marker before they read
// the log.
constexpr char kDisabledChannelID[] = "444444444444444444";
constexpr char kUnnamedChannelID[] = "555555555555555555";

class IncomingTest : public ManagerTestBase {
 protected:
  // The settings are stored before the manager starts, so its first session already uses them. A
  // failed ASSERT in here returns from this helper only; the calling test goes on.
  void Connect(db::DiscordSettings s) {
    settings_->Set(std::move(s));
    MakeAndStart(300ms);  // later ticks find the session connected and leave it
    ASSERT_TRUE(WaitState("connected"));
  }
  static db::DiscordSettings Settings(bool ignore_bots, bool ignore_webhooks) {
    db::DiscordSettings s = EnabledSettings();
    s.ignore_bot_messages = ignore_bots;
    s.ignore_webhook_messages = ignore_webhooks;
    // "quiet" and "off" each miss a single flag, so a drop can be put down to that flag.
    // "events-again" repeats the channel of "events" to show which of two mappings gives the key.
    // Positions matter: ChangedSettingsWaitForTheNextSession edits the first entry and removes the
    // last.
    s.channel_mappings = {
        {"events", kChannelID, true, false, true},
        {"quiet", kOtherChannelID, true, true, false},
        {"off", kDisabledChannelID, false, true, true},
        {"unnamed", kUnnamedChannelID, true, true, true},
        {"events-again", kChannelID, true, true, true},
    };
    return s;
  }
  // Sends one message and waits a moment for whatever the callback receives.
  void Send(const std::string& json) { fake_->SendMessageCreate(json); }
};

// The parts are glued as text: extra follows the author object directly, so it has to start with a
// comma. An empty guild leaves guild_id out altogether, which is how a direct message looks.
std::string MessageJSON(const std::string& id, const std::string& channel,
                        const std::string& extra = "", const std::string& guild = kGuildID) {
  std::string guild_part = guild.empty() ? "" : R"("guild_id":")" + guild + R"(",)";
  return R"({"id":")" + id + R"(","channel_id":")" + channel + R"(",)" + guild_part +
         R"("content":"hello","timestamp":"2026-03-01T08:05:09.123000+00:00",)"
         R"("author":{"id":"700000000000000001","username":"ann","discriminator":"0","avatar":"abc123"})" +
         extra + "}";
}

TEST_F(IncomingTest, DropRulesInOrder) {
  struct Case {
    std::string name;
    bool ignore_bots;
    bool ignore_webhooks;
    std::string json;
    bool delivered;
  };
  // This adds a second "author" key after the one MessageJSON() writes. The bot cases rely on the
  // later one counting.
  const std::string bot_author =
      R"(,"author":{"id":"700000000000000002","username":"robot","bot":true})";
  // In the bot and webhook rows the two ignore flags are set opposite to each other, so a result
  // can't come from the wrong flag: "bot, ignored" has the webhook flag off, "bot, allowed" has it
  // on. The remaining rows set both flags and send a plain user's message, which neither flag
  // concerns.
  const std::vector<Case> cases = {
      {"plain message", true, true, MessageJSON("1", kChannelID), true},
      {"bot, ignored", true, false, MessageJSON("2", kChannelID, bot_author), false},
      {"bot, allowed", false, true, MessageJSON("3", kChannelID, bot_author), true},
      {"webhook, ignored", false, true,
       MessageJSON("4", kChannelID, R"(,"webhook_id":"800000000000000001")"), false},
      {"webhook, allowed", true, false,
       MessageJSON("5", kChannelID, R"(,"webhook_id":"800000000000000001")"), true},
      {"other guild", true, true, MessageJSON("6", kChannelID, "", "999999999999999999"), false},
      {"direct message", true, true, MessageJSON("7", kChannelID, "", ""), false},
      {"mapping without event source", true, true, MessageJSON("8", kOtherChannelID), false},
      {"disabled mapping", true, true, MessageJSON("9", kDisabledChannelID), false},
      {"unmapped channel", true, true, MessageJSON("10", "666666666666666666"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(Settings(c.ignore_bots, c.ignore_webhooks));
    Send(c.json);
    // A marker that is always delivered shows that everything sent before was handled.
    Send(MessageJSON("marker", kChannelID));
    ASSERT_TRUE(FakeDiscord::WaitFor([&] {
      for (const Message& m : messages_->Messages()) {
        if (m.message_id == "marker") return true;
      }
      return false;
    }));
    // Messages run side by side: give the first one a moment to finish too.
    std::this_thread::sleep_for(50ms);
    // Each case sends one message besides the marker, so another id in the log means that the
    // case's message got through.
    bool got = false;
    for (const Message& m : messages_->Messages()) {
      if (m.message_id != "marker") got = true;
    }
    EXPECT_EQ(got, c.delivered);
    // The manager goes first, so a late delivery can't land in the next case's log. The log has to
    // be new as well: an old marker in it would end the next wait at once.
    manager_.reset();
    messages_ = std::make_shared<MessageLog>();
  }
}

TEST_F(IncomingTest, TheRecordCarriesTheMessage) {
  // Both ignore flags are off because the message below carries a webhook_id; with webhooks
  // ignored it would be dropped and the wait would fail.
  Connect(Settings(false, false));
  // Counted after connecting, so requests made while the session came up don't matter.
  const size_t requests_before = fake_->Requests().size();
  Send(MessageJSON(
      "900000000000000010", kChannelID,
      R"(,"webhook_id":"800000000000000001","edited_timestamp":"2026-03-01T09:00:00+01:00",)"
      R"("mentions":[{"id":"1"},{"id":"3"},{"id":"2"}],"mention_roles":["r1","r2"],)"
      R"("mention_everyone":true,"pinned":true,"embeds":[{"title":"t"}],"attachments":[])"));
  ASSERT_TRUE(messages_->WaitCount(1));
  const Message m = messages_->Messages()[0];
  EXPECT_EQ(m.message_id, "900000000000000010");
  EXPECT_EQ(m.channel_id, kChannelID);
  EXPECT_EQ(m.channel_name, "general");
  EXPECT_EQ(m.guild_id, kGuildID);
  EXPECT_EQ(m.guild_name, "Guild One");
  EXPECT_EQ(m.mapping_key, "events");  // the first mapping of the channel
  EXPECT_EQ(m.content, "hello");
  EXPECT_EQ(m.author_id, "700000000000000001");
  EXPECT_EQ(m.author_name, "ann");
  EXPECT_FALSE(m.author_bot);
  EXPECT_EQ(m.author_avatar_hash, "abc123");
  EXPECT_EQ(m.author_discriminator, "0");
  EXPECT_EQ(m.webhook_id, "800000000000000001");
  EXPECT_EQ(ToTS(m.timestamp), "2026-03-01T08:05:09.123Z");
  ASSERT_TRUE(m.edited_timestamp.has_value());
  // Converted to UTC: 09:00 at +01:00 is 08:00Z. A zero fraction is not printed, unlike the .123
  // above.
  EXPECT_EQ(ToTS(*m.edited_timestamp), "2026-03-01T08:00:00Z");
  // Sent as 1, 3, 2 and expected the same way: the order of the message is kept, not sorted.
  EXPECT_EQ(m.mentions, (std::vector<std::string>{"1", "3", "2"}));
  EXPECT_EQ(m.mention_roles, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(m.mention_everyone);
  EXPECT_TRUE(m.pinned);
  EXPECT_TRUE(m.has_embeds);
  // The list was sent but empty, so the flag follows the content of the list and not the presence
  // of the key.
  EXPECT_FALSE(m.has_attachments);
  // The names came from the gateway's cache, not from REST.
  EXPECT_EQ(fake_->Requests().size(), requests_before);

  // Without the optional fields the record holds empty values, and nothing carries over from the
  // message before.
  Send(MessageJSON("900000000000000011", kChannelID));
  ASSERT_TRUE(messages_->WaitCount(2));
  const Message plain = messages_->Messages()[1];
  EXPECT_EQ(m.attachment_count, 0);
  EXPECT_FALSE(plain.edited_timestamp.has_value());
  EXPECT_FALSE(plain.has_embeds);
  EXPECT_FALSE(plain.has_attachments);
  EXPECT_TRUE(plain.webhook_id.empty());
  EXPECT_TRUE(plain.mentions.empty());
  EXPECT_EQ(plain.attachment_count, 0);

  // The count is the length of the attachment list.
  Send(MessageJSON("900000000000000012", kChannelID,
                   R"(,"attachments":[{"id":"1"},{"id":"2"},{"id":"3"}])"));
  ASSERT_TRUE(messages_->WaitCount(3));
  const Message attached = messages_->Messages()[2];
  EXPECT_TRUE(attached.has_attachments);
  EXPECT_EQ(attached.attachment_count, 3);
}

TEST_F(IncomingTest, NamesThatCannotBeLookedUpAreUnknown) {
  // Without GUILD_CREATE the names come from REST; the guild answers at the ready event, then
  // fails, and the channel is not in the guild at all.
  fake_->SetSendGuildCreate(false);
  Connect(Settings(true, true));
  fake_->SetRestAnswer("GET", std::string("/api/v10/guilds/") + kGuildID,
                       RestAnswer{500, R"({"message":"boom","code":0})", {}});
  Send(MessageJSON("1", kUnnamedChannelID));
  // A failed lookup costs the name, not the message: it is still delivered.
  ASSERT_TRUE(messages_->WaitCount(1));
  const Message m = messages_->Messages()[0];
  EXPECT_EQ(m.channel_name, "unknown");
  EXPECT_EQ(m.guild_name, "unknown");
  EXPECT_EQ(m.mapping_key, "unnamed");
  // The unnamed channel's mapping is unhealthy in the status.
  auto s = Status();
  // Without this flag the test would pass unchecked if the status had no entry for the mapping.
  bool found = false;
  for (const auto& c : s.channel_statuses) {
    if (c.key == "unnamed") {
      found = true;
      EXPECT_FALSE(c.healthy);
      EXPECT_EQ(
          c.error_msg,
          R"(channel not found: HTTP 404 Not Found, {"message":"Unknown Channel","code":10003})");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(IncomingTest, TwoMessagesAreHandledAtOnce) {
  Connect(Settings(true, true));
  messages_->SetRendezvous(2);
  Send(MessageJSON("1", kChannelID));
  Send(MessageJSON("2", kChannelID));
  ASSERT_TRUE(messages_->WaitCount(2));
  // Two callbacks inside at the same moment prove the overlap; two deliveries alone could have
  // come one after the other.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return messages_->max_inside() == 2; }));
  auto threads = messages_->threads();
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(IncomingTest, ChangedSettingsWaitForTheNextSession) {
  Connect(Settings(true, true));
  // Under the new settings no mapping of this channel would be an event source: the first loses
  // the flag and "events-again" is removed. The message still arrives under "events", so the
  // running session keeps the mappings it connected with.
  settings_->Edit([](auto& s) {
    s.channel_mappings[0].event_source_enabled = false;
    s.channel_mappings.pop_back();
  });
  Send(MessageJSON("1", kChannelID));
  ASSERT_TRUE(messages_->WaitCount(1));
  EXPECT_EQ(messages_->Messages()[0].mapping_key, "events");
}

}  // namespace
}  // namespace vesk::discord::testing
