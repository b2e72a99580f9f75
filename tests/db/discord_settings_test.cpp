// The Discord settings record on a real SQLite file.
#include "db/discord_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "support/db_store_fixture.h"
#include "support/json_text.h"

namespace vesk::db {
namespace {

using namespace std::chrono_literals;

using testing::JSON;

// The tests save, read, validate and decode the Discord settings, a single record with an ordered
// list of channel mappings. A save names the revision it was based on; if that is still current,
// the whole record is replaced and the revision goes up by one, otherwise nothing changes.
// Validation is a separate call that the save does not make, so the tests also check what the
// database itself refuses. Mapping builds an entry with the two first flags on and the event
// source off, which keeps the cases short.
DiscordChannelMapping Mapping(std::string key, std::string channel) {
  return {std::move(key), std::move(channel), true, true, false};
}

class DiscordSettingsTest : public testing::DbStoreTest {
 protected:
  // A failed read is recorded as a test failure and the defaults are returned, so the calling test
  // goes on instead of dereferencing an error.
  DiscordSettings Get() {
    auto s = GetDiscordSettings(*store_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(DiscordSettings{});
  }
  // Sets only the base revision and the mappings; the other fields keep the input's defaults and
  // are saved as such. The result is returned unchecked because several tests expect a refusal.
  Result<DiscordSettings> Update(int64_t base, std::vector<DiscordChannelMapping> mappings = {}) {
    DiscordSettingsInput in;
    in.base_revision = base;
    in.channel_mappings = std::move(mappings);
    return UpdateDiscordSettings(*store_, in);
  }
};

TEST_F(DiscordSettingsTest, DefaultsWithoutARowAndAfterInitialize) {
  // No row: the defaults with an empty list, nothing written.
  clock_->Advance(1500ms);
  DiscordSettings none = Get();
  // With no row to read, updatedAt is the clock's current time. The clock starts at 08:05:09, so
  // 1.5 s later it reads 08:05:10.5Z, with trailing zeros of the fraction dropped.
  EXPECT_EQ(JSON(none),
            R"({"enabled":false,"applicationId":"","invitePermissions":0,"guildId":"",)"
            R"("ignoreBotMessages":true,"ignoreWebhookMessages":true,"channelMappings":[],)"
            R"("revision":1,"updatedAt":"2026-03-01T08:05:10.5Z"})");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM discord_settings"), 0);

  ASSERT_TRUE(InitializeDiscordSettings(*store_).has_value());
  // The columns are joined into one text so that a single comparison covers the row. The empty
  // application and guild ids show up as two adjacent bars: "0||0||1|1|1|" is enabled 0, no
  // application, permissions 0, no guild, both ignore flags 1 and revision 1.
  EXPECT_EQ(QueryText("SELECT enabled || '|' || application_id || '|' || invite_permissions || "
                      "'|' || guild_id || '|' || ignore_bot_messages || '|' || "
                      "ignore_webhook_messages || '|' || revision || '|' || updated_at FROM "
                      "discord_settings WHERE id = 'default'"),
            "0||0||1|1|1|2026-03-01T08:05:10.5Z");
  // The stored row without mappings answers null.
  clock_->Advance(1h);
  // The clock has moved on an hour but updatedAt has not, so the time now comes from the row.
  EXPECT_EQ(JSON(Get()),
            R"({"enabled":false,"applicationId":"","invitePermissions":0,"guildId":"",)"
            R"("ignoreBotMessages":true,"ignoreWebhookMessages":true,"channelMappings":null,)"
            R"("revision":1,"updatedAt":"2026-03-01T08:05:10.5Z"})");

  // An existing row is left as it is.
  Exec("UPDATE discord_settings SET guild_id = '42', revision = 9");
  // Initializing again must not reset anything: a rewritten row would answer revision 1 and an
  // empty guild.
  ASSERT_TRUE(InitializeDiscordSettings(*store_).has_value());
  EXPECT_EQ(Get().revision, 9);
  EXPECT_EQ(Get().guild_id, "42");
}

TEST_F(DiscordSettingsTest, RevisionsAndMappingOrder) {
  ASSERT_TRUE(InitializeDiscordSettings(*store_).has_value());
  clock_->Advance(1s);
  DiscordSettingsInput in;
  in.enabled = true;
  in.application_id = " 123 ";  // stored exactly as given
  in.invite_permissions = 8;
  in.guild_id = "456";
  in.ignore_bot_messages = false;
  in.ignore_webhook_messages = true;
  // The keys are deliberately out of alphabetical order, so that the given order can be told apart
  // from a sort by key.
  in.channel_mappings = {Mapping("c", "3"), Mapping("a", "1"), {"b", "2", false, false, true}};
  in.base_revision = 1;
  auto saved = UpdateDiscordSettings(*store_, in);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // Base revision 1 gives revision 2, and the mappings come back as c, a, b. The time is 08:05:09
  // plus one second, written without a fraction.
  EXPECT_EQ(JSON(*saved),
            R"({"enabled":true,"applicationId":" 123 ","invitePermissions":8,"guildId":"456",)"
            R"("ignoreBotMessages":false,"ignoreWebhookMessages":true,"channelMappings":[)"
            R"({"key":"c","channelId":"3","enabled":true,"scriptTargetEnabled":true,)"
            R"("eventSourceEnabled":false},)"
            R"({"key":"a","channelId":"1","enabled":true,"scriptTargetEnabled":true,)"
            R"("eventSourceEnabled":false},)"
            R"({"key":"b","channelId":"2","enabled":false,"scriptTargetEnabled":false,)"
            R"("eventSourceEnabled":true}],"revision":2,"updatedAt":"2026-03-01T08:05:10Z"})");
  // sort_order is the position in the input, counted from 0: c is 0, a is 1 and b is 2. The query
  // lists them by key, hence a1,b2,c0.
  EXPECT_EQ(QueryText("SELECT group_concat(key || sort_order, ',') FROM (SELECT key, sort_order "
                      "FROM discord_channel_mappings ORDER BY key)"),
            "a1,b2,c0");
  EXPECT_EQ(QueryInt("SELECT COUNT(DISTINCT id) FROM discord_channel_mappings"), 3);

  // A second edit from revision 1 is refused and changes nothing.
  auto stale = Update(1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(IsError(stale.error(), kRevisionConflict));
  EXPECT_EQ(stale.error().message(), "revision conflict");
  // The refused edit carried default fields and no mappings, so had any part of it been saved the
  // record would differ here.
  EXPECT_EQ(Get(), *saved);

  // Saving with no mappings removes them and answers null.
  auto cleared = Update(2);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->revision, 3);
  EXPECT_TRUE(cleared->channel_mappings.empty());
  // The vector is empty for both null and [], so only the JSON text shows which one is answered.
  EXPECT_NE(JSON(*cleared).find(R"("channelMappings":null)"), std::string::npos);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM discord_channel_mappings"), 0);
}

TEST_F(DiscordSettingsTest, WithoutARowAnyBaseRevisionIsAccepted) {
  // This test does not call InitializeDiscordSettings, so there is no stored revision to compare
  // with. The new revision still follows from the given base: 41 + 1 = 42.
  auto saved = Update(41);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->revision, 42);
}

TEST_F(DiscordSettingsTest, ConcurrentEditsFromOneRevision) {
  ASSERT_TRUE(InitializeDiscordSettings(*store_).has_value());
  constexpr int kEditors = 6;
  std::atomic<int> won{0}, conflicts{0};
  {
    // The inner scope joins the threads when the vector is destroyed, so both counters are final
    // before they are read.
    std::vector<std::jthread> editors;
    for (int i = 0; i < kEditors; ++i) {
      editors.emplace_back([&, i] {
        // Every editor brings its own key and channel, k0 with 100 up to k5 with 105, so a loser
        // can fail only on the revision and not on a uniqueness rule.
        auto r = Update(1, {Mapping("k" + std::to_string(i), std::to_string(100 + i))});
        if (r) {
          ++won;
        } else if (IsError(r.error(), kRevisionConflict)) {
          // Any other error raises neither counter, and the two expectations below, 1 and 5 of 6
          // editors, would then not both hold.
          ++conflicts;
        }
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(conflicts.load(), kEditors - 1);
  EXPECT_EQ(Get().revision, 2);
  // One row means that the mappings of the losing editors were not stored beside the winner's.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM discord_channel_mappings"), 1);
}

TEST_F(DiscordSettingsTest, FailedSavesLeaveNothing) {
  ASSERT_TRUE(InitializeDiscordSettings(*store_).has_value());
  // This takes the record to revision 2 with one mapping, which gives the failed saves below
  // something to damage.
  ASSERT_TRUE(Update(1, {Mapping("keep", "1")}).has_value());
  const DiscordSettings before = Get();

  // Duplicate keys are refused by the validation, also while the bot is off; a save that skips
  // it fails at the insert and keeps nothing of the edit.
  DiscordSettingsInput dup;
  dup.base_revision = 2;
  dup.channel_mappings = {Mapping("x", "1"), Mapping("x", "2")};
  ASSERT_FALSE(ValidateDiscordSettings(dup).has_value());
  auto refused = UpdateDiscordSettings(*store_, dup);
  ASSERT_FALSE(refused.has_value());
  // The two channels differ, so the key is the one thing that collides and the message names the
  // key's constraint.
  EXPECT_EQ(refused.error().message(),
            "insert mapping: UNIQUE constraint failed: discord_channel_mappings.settings_id, "
            "discord_channel_mappings.key");
  // The comparison covers the mapping "keep" and the revision, so the failure at the insert must
  // have undone the whole save.
  EXPECT_EQ(Get(), before);

  // The stored integer is signed: 2^63 and above fail the save, never wrap.
  struct Case {
    // The values sit on both sides of the limit: 2^63 - 1 is the largest signed 64-bit integer,
    // 2^63 is the first that does not fit, and UINT64_MAX would turn into -1 if it were simply
    // converted.
    uint64_t value;
    bool ok;
  } cases[] = {{(uint64_t{1} << 63) - 1, true}, {uint64_t{1} << 63, false}, {UINT64_MAX, false}};
  // Tracks the stored revision. The first case saves from 2 and moves it to 3; the two refused
  // cases leave it at 3, which the check in the loop confirms.
  int64_t base = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DiscordSettingsInput in;
    in.base_revision = base;
    in.invite_permissions = c.value;
    auto r = UpdateDiscordSettings(*store_, in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->invite_permissions, c.value);
      EXPECT_NE(JSON(*r).find("\"invitePermissions\":9223372036854775807,"), std::string::npos);
      ++base;
    } else {
      EXPECT_EQ(r.error().message(), "upsert settings: invite permissions " +
                                         std::to_string(c.value) +
                                         " exceed the largest storable value 9223372036854775807");
      EXPECT_EQ(Get().revision, base);
    }
  }

  // A stale base revision is reported before anything else.
  DiscordSettingsInput stale;
  // The input has two faults, a base of 1 while the record is at 3 and permissions that cannot be
  // stored. The conflict is the one reported.
  stale.base_revision = 1;
  stale.invite_permissions = UINT64_MAX;
  EXPECT_TRUE(IsError(UpdateDiscordSettings(*store_, stale).error(), kRevisionConflict));
}

// A database of an earlier version held every channel id unique in its table: its mappings
// are kept at the next open, and from then on two drafts without a channel are saved while a
// real channel is still mapped once.
TEST_F(DiscordSettingsTest, AnEarlierDatabaseTakesDraftsWithoutAChannel) {
  ASSERT_TRUE(InitializeDiscordSettings(*store_).has_value());
  ASSERT_TRUE(Update(1, {Mapping("keep", "5")}).has_value());
  // From here the present table is turned back into the earlier one. The present form keeps
  // channels unique through this separate index, the earlier form through a constraint inside the
  // table.
  Exec("DROP INDEX idx_discord_channel_mappings_channel");
  // CREATE TABLE AS copies the rows but no keys or constraints, so it serves only to hold the rows
  // while the real table is rebuilt by hand.
  Exec("CREATE TABLE earlier AS SELECT * FROM discord_channel_mappings");
  Exec("DROP TABLE discord_channel_mappings");
  Exec(R"(CREATE TABLE discord_channel_mappings (
  id TEXT PRIMARY KEY,
  settings_id TEXT NOT NULL,
  sort_order INTEGER NOT NULL,
  key TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  script_target_enabled INTEGER NOT NULL DEFAULT 1,
  event_source_enabled INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (settings_id) REFERENCES discord_settings(id),
  UNIQUE (settings_id, key),
  UNIQUE (settings_id, channel_id)
))");
  // SELECT * fills the columns by position, so the table above must list them in the same order as
  // the present one.
  Exec("INSERT INTO discord_channel_mappings SELECT * FROM earlier");
  Exec("DROP TABLE earlier");
  ReopenStore();
  ReopenStore();  // the second open finds the present form and changes nothing
  // The mapping came through the conversion with its channel and flags unchanged.
  EXPECT_EQ(Get().channel_mappings, std::vector<DiscordChannelMapping>{Mapping("keep", "5")});

  // Under the earlier constraint the second empty channel would collide with the first, so this
  // save shows that the table was really converted.
  auto drafts = Update(2, {Mapping("a", ""), Mapping("b", ""), Mapping("c", "5")});
  ASSERT_TRUE(drafts.has_value()) << drafts.error().message();
  EXPECT_EQ(drafts->channel_mappings.size(), 3u);
  // Only the empty channel is exempt: channel 5 given under two keys is still refused by the
  // database.
  auto twice = Update(3, {Mapping("a", "5"), Mapping("b", "5")});
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message().find("UNIQUE constraint failed"), std::string::npos)
      << twice.error().message();
  // The revision stays at that of the drafts save, so the refused one was undone.
  EXPECT_EQ(Get().revision, 3);
}

TEST_F(DiscordSettingsTest, StoredValuesReadBack) {
  ASSERT_TRUE(InitializeDiscordSettings(*store_).has_value());
  // Flags are stored as integers and any non-zero value reads as true, here 5 and -1; only 0 is
  // false.
  Exec(
      "UPDATE discord_settings SET enabled = 5, ignore_bot_messages = 0, "
      "ignore_webhook_messages = -1");
  // The values go by column position: id, settings id, sort order, key, channel, then the three
  // flags. Here 7, 0, 2 read as true, false, true.
  Exec("INSERT INTO discord_channel_mappings VALUES ('m1', 'default', 1, 'b', '2', 7, 0, 2)");
  Exec("INSERT INTO discord_channel_mappings VALUES ('m2', 'default', 0, 'a', '1', 0, 3, 0)");
  Exec("INSERT INTO discord_channel_mappings VALUES ('m3', 'other', 0, 'z', '9', 1, 1, 1)");
  DiscordSettings s = Get();
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.ignore_bot_messages);
  EXPECT_TRUE(s.ignore_webhook_messages);
  // The entry "a" comes first because its sort order is 0, although it was inserted second. The
  // row m3 is left out because it belongs to the settings id "other".
  EXPECT_EQ(s.channel_mappings,
            (std::vector<DiscordChannelMapping>{{"a", "1", false, true, false},
                                                {"b", "2", true, false, true}}));

  // The field is unsigned in memory, where -1 would become the largest possible permission set, so
  // the read fails instead of converting it.
  Exec("UPDATE discord_settings SET invite_permissions = -1");
  auto negative = GetDiscordSettings(*store_);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(),
            "query discord settings: invite_permissions -1 is negative");

  // The permissions go back to a valid value first, otherwise the read would still fail on them
  // and not reach the time.
  Exec("UPDATE discord_settings SET invite_permissions = 0, updated_at = 'now'");
  auto unparsable = GetDiscordSettings(*store_);
  ASSERT_FALSE(unparsable.has_value());
  // rfind with position 0 tests for a prefix. The rest of the text is left open because it depends
  // on the time parser.
  EXPECT_EQ(unparsable.error().message().rfind("parse updated_at: ", 0), 0u)
      << unparsable.error().message();
}

TEST_F(DiscordSettingsTest, ClosedStoreErrorsArePrefixed) {
  ASSERT_TRUE(store_->Close().has_value());
  // The three calls wrap the same underlying error differently: the read names its query, the
  // update fails as it begins its transaction, and the initialization adds no prefix.
  EXPECT_EQ(GetDiscordSettings(*store_).error().message(),
            "query discord settings: sql: database is closed");
  EXPECT_EQ(UpdateDiscordSettings(*store_, {}).error().message(),
            "begin transaction: sql: database is closed");
  EXPECT_EQ(InitializeDiscordSettings(*store_).error().message(), "sql: database is closed");
}

TEST(DiscordValidationTest, OrderAndTexts) {
  auto enabled = [](std::string guild, std::string app = "",
                    std::vector<DiscordChannelMapping> mappings = {}) {
    DiscordSettingsInput in;
    in.enabled = true;
    in.guild_id = std::move(guild);
    in.application_id = std::move(app);
    in.channel_mappings = std::move(mappings);
    return in;
  };
  // Twenty digits is the longest id accepted, the length of the largest unsigned 64-bit number;
  // the cases add a digit to go over it.
  const std::string twenty(20, '9');
  struct Case {
    const char* name;
    DiscordSettingsInput input;
    std::string field;  // empty: valid
    std::string message;
  };
  // Both ids are invalid on purpose, so a valid outcome shows that they are not checked while the
  // bot is off.
  auto disabled = [](std::vector<DiscordChannelMapping> mappings) {
    DiscordSettingsInput in;
    in.guild_id = "not an id";
    in.application_id = "x";
    in.channel_mappings = std::move(mappings);
    return in;
  };
  // The expected order is guild, application, then the mappings one by one, each with its key
  // before its channel; inputs with several faults pin it. Keys are compared and reported trimmed,
  // so " a" repeats "a", and the bytes C2 A0, a no-break space, count as blank too. Ids are not
  // trimmed: " 1" is refused. While the bot is off an empty channel may repeat, but a filled one
  // may not.
  const Case cases[] = {
      {"disabled checks nothing", DiscordSettingsInput{}, "", ""},
      // A draft while the bot is off: only what the store cannot hold is refused.
      {"disabled keeps a draft",
       disabled({Mapping("", ""), Mapping("a", "x"), Mapping("b", " 1"), Mapping("c", "1")}), "",
       ""},
      {"disabled refuses a key twice", disabled({Mapping("a", "x"), Mapping(" a", "y")}),
       "channelMappings[1].key", R"(key "a" is not unique)"},
      {"disabled keeps drafts without a channel",
       disabled({Mapping("a", ""), Mapping("b", "1"), Mapping("c", "")}), "", ""},
      {"disabled refuses a channel twice",
       disabled({Mapping("a", ""), Mapping("b", "1"), Mapping("c", ""), Mapping("d", "1")}),
       "channelMappings[3].channelId", R"(channel ID "1" is already mapped)"},
      {"minimal", enabled("1"), "", ""},
      {"twenty digits", enabled(twenty, twenty), "", ""},
      {"blank guild", enabled(" \t"), "guildId", "guild ID is required when Discord is enabled"},
      {"guild of 21 digits", enabled(twenty + "1"), "guildId",
       "guild ID must be a valid Discord snowflake (numeric string)"},
      {"guild with blanks", enabled(" 1"), "guildId",
       "guild ID must be a valid Discord snowflake (numeric string)"},
      {"guild with sign", enabled("+1"), "guildId",
       "guild ID must be a valid Discord snowflake (numeric string)"},
      {"guild before application", enabled("x", "y"), "guildId",
       "guild ID must be a valid Discord snowflake (numeric string)"},
      {"blank application is fine", enabled("1", "  "), "", ""},
      {"application with a line break", enabled("1", "12\n"), "applicationId",
       "application ID must be a valid Discord snowflake (numeric string)"},
      {"application before mappings", enabled("1", "x", {Mapping("", "1")}), "applicationId",
       "application ID must be a valid Discord snowflake (numeric string)"},
      {"blank key", enabled("1", "", {Mapping("a", "1"), Mapping(" ", "2")}),
       "channelMappings[1].key", "key must be non-empty"},
      {"keys equal once trimmed", enabled("1", "", {Mapping("a", "1"), Mapping(" a", "2")}),
       "channelMappings[1].key", R"(key "a" is not unique)"},
      {"key quoted",
       enabled("1", "", {Mapping("\"q\"\xC2\xA0", "1"), Mapping("\"q\"\xC2\xA0", "2")}),
       "channelMappings[1].key", R"(key "\"q\"" is not unique)"},
      {"keys differing in case are distinct",
       enabled("1", "", {Mapping("a", "1"), Mapping("A", "2")}), "", ""},
      {"key before channel", enabled("1", "", {Mapping("a", "1"), Mapping("a", "x")}),
       "channelMappings[1].key", R"(key "a" is not unique)"},
      {"channel not a snowflake", enabled("1", "", {Mapping("a", "1"), Mapping("b", " 2")}),
       "channelMappings[1].channelId",
       "channel ID must be a valid Discord snowflake (numeric string)"},
      {"channel repeated",
       enabled("1", "", {Mapping("a", "7"), Mapping("b", "8"), Mapping("c", "7")}),
       "channelMappings[2].channelId", R"(channel ID "7" is already mapped)"},
      {"first failure wins", enabled("1", "", {Mapping("", "x"), Mapping("", "x")}),
       "channelMappings[0].key", "key must be non-empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = ValidateDiscordSettings(c.input);
    if (c.field.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      // Valid cases stop here, because the checks below read an error that they do not have.
      continue;
    }
    ASSERT_FALSE(st.has_value());
    const auto* v = st.error().As<DiscordValidationError>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->field, c.field);
    EXPECT_EQ(v->message, c.message);
    // The general error text joins the two parts, as in "channelMappings[1].key: key must be
    // non-empty".
    EXPECT_EQ(st.error().message(), c.field + ": " + c.message);
  }
  // Without a field the text is the message alone, with no leading colon.
  EXPECT_EQ((DiscordValidationError{"", "only"}).Text(), "only");
}

TEST(DiscordDecodeTest, Input) {
  auto doc =
      ParseJSON(R"({"enabled":true,"applicationId":"1","invitePermissions":18446744073709551615,)"
                R"("guildId":"2","ignoreBotMessages":true,"IGNOREWEBHOOKMESSAGES":true,)"
                R"("channelMappings":[{"key":"k","channelId":"3","eventSourceEnabled":true},null],)"
                R"("baseRevision":4})");
  ASSERT_TRUE(doc.has_value());
  DiscordSettingsInput in;
  ASSERT_TRUE(DecodeDiscordSettingsInput(*doc, &in).has_value());
  // The input covers three edge cases besides plain values: the largest unsigned 64-bit number,
  // which a double could not hold exactly, a field name in capitals, which still matches, and a
  // null list element.
  EXPECT_TRUE(in.enabled);
  EXPECT_EQ(in.invite_permissions, UINT64_MAX);
  EXPECT_TRUE(in.ignore_webhook_messages);
  // Omitted flags decode to false and the null element becomes an entry with empty texts, rather
  // than being dropped or refused.
  EXPECT_EQ(in.channel_mappings,
            (std::vector<DiscordChannelMapping>{{"k", "3", false, false, true},
                                                {"", "", false, false, false}}));
  EXPECT_EQ(in.base_revision, 4);

  // The texts are compared in full, including their uneven details: -1 is quoted in its message
  // while 1.5 is not, and a flag inside a mapping is named ".enabled" without its parent.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"invitePermissions":-1})",
       "json: cannot unmarshal number -1 into Go struct field .invitePermissions of type uint64"},
      {R"({"invitePermissions":1.5})",
       "json: cannot unmarshal number into Go struct field .invitePermissions of type uint64"},
      {R"({"channelMappings":{}})",
       "json: cannot unmarshal object into Go struct field .channelMappings of type "
       "[]DiscordChannelMapping"},
      {R"({"channelMappings":["k"]})",
       "json: cannot unmarshal string into Go struct field .channelMappings of type "
       "DiscordChannelMapping"},
      {R"({"channelMappings":[{"enabled":"yes"}]})",
       "json: cannot unmarshal string into Go struct field .enabled of type bool"},
      {R"([])", "discord settings must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto bad = ParseJSON(c.body);
    // Each body is well-formed JSON, so the failure that follows comes from the decoding and not
    // from the parser.
    ASSERT_TRUE(bad.has_value()) << c.body;
    DiscordSettingsInput out;
    Status st = DecodeDiscordSettingsInput(*bad, &out);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vesk::db
