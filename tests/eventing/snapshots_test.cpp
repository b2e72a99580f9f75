// Event snapshots as the client lists them: the one-line summaries and the listing through the
// event manager.
#include "eventing/snapshots.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"
#include "db/event_snapshots.h"
#include "eventing/manager.h"
#include "support/db_store_fixture.h"

namespace vesk::eventing {

using script::FlatTokenMap;

namespace {

// A summary is built from the tokens its event type needs. If one of these is missing or blank,
// the raw line stands in unchanged, and if that is empty too, the event type key does. A Discord
// message can do without its channel name, which merely drops the "in #general" part.
TEST(SummarizeSnapshotTest, ByTypeAndFallback) {
  // Exactly the length at which a Discord text still stays whole. With a space on each side it has
  // 52 bytes, but trimming comes first and no dots are added; one more letter, 51 bytes, brings
  // the cut.
  const std::string fifty(50, 'x');
  // "é" takes bytes 50 and 51 after 49 ASCII letters.
  const std::string straddle = std::string(49, 'y') + "\xC3\xA9" + "z";
  struct Case {
    std::string key;
    FlatTokenMap tokens;
    std::string raw;
    std::string want;
  };
  // Tokens are trimmed for display, except the content of "player.chat": it is tested for
  // blankness but shown with its spaces. A key without a summary of its own, such as
  // "server.custom", gives the raw line even when a player name is there.
  const Case cases[] = {
      {"mod.ready", {{"$producer_session_id", " ps-1 "}}, "raw", "Producer ps-1 ready"},
      {"mod.ready", {{"$producer_session_id", "  "}}, "raw", "raw"},
      {"player.chat",
       {{"$player.name", " Ann "}, {"$chat_content", " hi  there "}},
       "raw",
       "Ann:  hi  there "},  // the content as stored
      {"player.chat", {{"$player.name", "Ann"}, {"$chat_content", " \t"}}, "raw", "raw"},
      {"player.chat", {{"$chat_content", "hi"}}, "", "player.chat"},
      {"player.join", {{"$player.name", "Ann"}}, "raw", "Ann joined"},
      {"player.join", {}, "raw", "raw"},
      {"player.join", {}, "", "player.join"},
      {"player.death", {{"$player.name", "Ann"}}, "", "Ann died"},
      {"player.leave", {{"$player.name", "Ann"}}, "", "Ann left"},
      {"player.respawn", {{"$player.name", "Ann"}}, "", "Ann respawned"},
      {"Player.Join", {{"$player.name", "Ann"}}, "", "Player.Join"},  // keys compare exactly
      {"transport.backpressure",
       {{"$pending_count", " 312 "}},
       "raw",
       "Backpressure pending count 312"},
      {"transport.backpressure", {{"$threshold", "250"}}, "raw", "raw"},
      {"discord.message_received",
       {{"$discord_author_name", " Bob "},
        {"$discord_channel_name", " #general "},
        {"$chat_content", " hi "}},
       "raw",
       "Discord Bob in #general: hi"},
      {"discord.message_received",
       {{"$discord_author_name", "Bob"}, {"$chat_content", "hi"}},
       "raw",
       "Discord Bob: hi"},
      {"discord.message_received", {{"$chat_content", "hi"}}, "raw", "raw"},
      {"discord.message_received",
       {{"$discord_author_name", "Bob"}},
       "",
       "discord.message_received"},
      {"discord.message_received",
       {{"$discord_author_name", "Bob"}, {"$chat_content", " " + fifty + " "}},
       "",
       "Discord Bob: " + fifty},
      {"discord.message_received",
       {{"$discord_author_name", "Bob"}, {"$chat_content", fifty + "w"}},
       "",
       "Discord Bob: " + fifty + "..."},
      // The cut never splits a character: the "é" across bytes 50 and 51 is left out whole.
      {"discord.message_received",
       {{"$discord_author_name", "Bob"}, {"$chat_content", straddle}},
       "",
       "Discord Bob: " + std::string(49, 'y') + "..."},
      {"server.custom", {{"$player.name", "Ann"}}, " raw line ", " raw line "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SummarizeSnapshot(c.key, c.raw, c.tokens), c.want) << c.key << " " << c.want;
  }
}

// Stores snapshots directly through the database layer and reads them back through a manager, so
// the listing is tested against real rows.
class SnapshotListTest : public vesk::testing::DbStoreTest {
 protected:
  // `minute` sets the age order: a higher one is captured later and so listed earlier. The event
  // itself is dated one second before its capture, which keeps the two times apart in the JSON.
  void Add(const std::string& id, const std::string& key, int minute, FlatTokenMap tokens = {}) {
    db::EventScriptSnapshot s;
    s.id = id;
    s.event_type_key = key;
    s.captured_at = vesk::testing::DbTestStart() + std::chrono::minutes(minute);
    s.occurred_at = s.captured_at - std::chrono::seconds(1);
    s.source = "quento_dispatch";
    // Carries the id, so a summary that falls back to the raw line shows which row it came from.
    // The id is pasted in unescaped and must not need JSON escaping.
    s.raw_line = "{\"id\":\"" + id + "\"}";
    s.tokens = std::move(tokens);
    // A failure here leaves only this helper; the calling test runs on with the row missing.
    ASSERT_TRUE(db::AddEventScriptSnapshot(*store_, s).has_value());
  }
  std::vector<std::string> Ids(std::string_view key, int limit) {
    auto views = NewManager(store_)->ListRecentSnapshots(key, limit);
    // Marks the test as failed on an error, so the empty list returned then cannot pass for an
    // empty listing.
    EXPECT_TRUE(views.has_value());
    std::vector<std::string> ids;
    if (views) {
      for (const auto& v : *views) ids.push_back(v.id);
    }
    return ids;
  }
};

TEST_F(SnapshotListTest, NewestFirstWithSummariesAndJSON) {
  // The tokens are given out of order on purpose: the JSON below expects them sorted by name.
  Add("a", "player.join", 1, {{"$player.name", "Ann"}, {"$b", "2"}, {"$a", "1"}});
  Add("b", "player.join", 2);
  // Newest of the three, but of another type, so it must not appear in the listing.
  Add("c", "player.chat", 3);
  auto views = NewManager(store_)->ListRecentSnapshots("player.join", 10);
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].summary, R"({"id":"b"})");  // no player name: the raw line
  JSONWriter w;
  // Index 1 is the older row "a", the one with a player name.
  WriteJSON(w, (*views)[1]);
  EXPECT_EQ(w.str(),
            R"({"id":"a","eventTypeKey":"player.join","occurredAt":"2026-03-01T08:06:08Z",)"
            R"("capturedAt":"2026-03-01T08:06:09Z","source":"quento_dispatch",)"
            R"("rawLine":"{\"id\":\"a\"}","tokens":{"$a":"1","$b":"2","$player.name":"Ann"},)"
            R"("summary":"Ann joined"})");
}

TEST_F(SnapshotListTest, KeyTrimmedExactCaseAndDefaultLimit) {
  // Ids run from s100 to s124, the last being the newest. 25 rows are more than the default limit
  // of 20, so a limit of 0 or below visibly falls back to it, while 100 returns them all.
  for (int i = 0; i < 25; ++i) Add("s" + std::to_string(100 + i), "player.join", i);
  EXPECT_EQ(Ids(" \tplayer.join ", 1), std::vector<std::string>{"s124"});
  EXPECT_TRUE(Ids("Player.Join", 5).empty());
  EXPECT_EQ(Ids("player.join", 0).size(), 20u);
  EXPECT_EQ(Ids("player.join", -3).size(), 20u);
  EXPECT_EQ(Ids("player.join", 100).size(), 25u);
  // A list with nothing in it is empty, not absent.
  auto none = NewManager(store_)->ListRecentSnapshots("player.chat", 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Without a store: an empty list.
  auto detached = Manager(nullptr).ListRecentSnapshots("player.join", 5);
  ASSERT_TRUE(detached.has_value());
  EXPECT_TRUE(detached->empty());
}

// One bad row fails the whole listing, although "b" is intact; the bad row is not skipped.
TEST_F(SnapshotListTest, UndecodableTokensFailTheListing) {
  Add("a", "player.join", 1);
  Add("b", "player.join", 2);
  {
    // The inner block ends the connection's life before the listing goes to the store.
    auto conn = store_->Acquire();
    ASSERT_TRUE(conn.has_value());
    // Valid JSON, but an array where a map of tokens is expected, so it is the decoding that fails
    // and not the query.
    ASSERT_TRUE(conn->Exec("UPDATE event_script_snapshots SET tokens_json = '[1]' WHERE id = 'a'")
                    .has_value());
  }
  auto views = NewManager(store_)->ListRecentSnapshots("player.join", 10);
  // Stops the test if the listing succeeded, because there would be no error to read below.
  ASSERT_FALSE(views.has_value());
  EXPECT_FALSE(views.error().message().empty());
}

}  // namespace
}  // namespace vesk::eventing
