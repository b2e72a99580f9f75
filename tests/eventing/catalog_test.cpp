// The event catalogue: the shipped items and their JSON, the stored form, the merge with the
// stored rows and the fallback when the store cannot be read.
#include "eventing/catalog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "db/event_catalog.h"
#include "db/sqlite.h"
#include "eventing/catalog_store.h"
#include "eventing/manager.h"
#include "service_fixture.h"
#include "support/db_store_fixture.h"
#include "support/json_text.h"
#include "support/temp_dir.h"

namespace vesk::eventing {
namespace {

// Comparisons against a fixture are exact, so any whitespace in the file matters too.
std::string Fixture(const std::string& name) {
  return vesk::testing::ReadAll(std::string(VESK_EVENTING_FIXTURES) + "/" + name);
}

// The indented JSON form, which the fixtures keep readable; the API writes the same members.
std::string Indented(const CatalogItem& item) {
  JSONWriter w(2);
  WriteJSON(w, item);
  // The fixture text must end with this one newline after the closing brace, or the golden
  // comparisons fail.
  return w.Take() + "\n";
}

using vesk::testing::JSON;

// Matches the exact name and returns the first hit, or null when there is none. The pointer refers
// into the item's own token vector, so the item must outlive it and its tokens must not be changed
// meanwhile.
const TokenDefinition* FindToken(const CatalogItem& item, std::string_view name) {
  for (const TokenDefinition& t : item.tokens) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Keeps the order of the list, so comparing the result checks the sorting and the number of items
// at once.
std::vector<std::string> DisplayNames(const std::vector<CatalogItem>& items) {
  std::vector<std::string> names;
  for (const CatalogItem& item : items) names.push_back(item.display_name);
  return names;
}

// The order of the built-in list itself. Seeing it from Manager::Catalog means that no stored rows
// were merged, which is how the tests below recognise the fallback.
const std::vector<std::string> kShippedOrder = {
    "Producer Ready", "Player Joined",          "Player Left",    "Player Died", "Player Respawned",
    "Player Chat",    "Transport Backpressure", "Discord Message"};
// The order after a merge: by category, then display name, then key. Player Chat stands before
// Discord Message although its name sorts later, because the category is compared first.
const std::vector<std::string> kMergedOrder = {
    "Player Chat", "Discord Message",  "Player Died",    "Player Joined",
    "Player Left", "Player Respawned", "Producer Ready", "Transport Backpressure"};

TEST(ShippedCatalogTest, ItemsTokensAndTemplates) {
  struct Want {
    std::string key;
    bool scripting;
    // Counts the 29 universal tokens too. For example player.chat has 36: 29 universal, then
    // $player, then 6 of its own; mod.ready has 30, so a single one of its own.
    size_t tokens;
    size_t templates;
  };
  const Want want[] = {
      {"mod.ready", false, 30, 0},
      {"player.join", true, 31, 4},
      {"player.leave", true, 31, 0},
      {"player.death", true, 31, 1},
      {"player.respawn", true, 31, 0},
      {"player.chat", true, 36, 4},
      {"transport.backpressure", false, 31, 0},
      {"discord.message_received", true, 53, 3},
  };
  std::vector<CatalogItem> items = ShippedCatalog();
  // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(items.size(), std::size(want));
  EXPECT_EQ(DisplayNames(items), kShippedOrder);
  size_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(items[i].key, want[i].key);
    EXPECT_EQ(items[i].supports_scripting, want[i].scripting);
    EXPECT_TRUE(items[i].supports_ordering);
    EXPECT_EQ(items[i].payload_schema_version, 1);
    EXPECT_EQ(items[i].status, "active");
    EXPECT_EQ(items[i].tokens.size(), want[i].tokens);
    EXPECT_EQ(items[i].templates.size(), want[i].templates);
    total += items[i].tokens.size();
    // The universal tokens come first, then "$player" on the five player types.
    EXPECT_EQ(items[i].tokens[0].name, "$event_type");
    // Index 28 is the last of the 29 universal tokens, so the item's own tokens start at 29.
    // Adding a universal token shifts both indexes and every count in the table.
    EXPECT_EQ(items[i].tokens[28].name, "$config");
    // Compares two booleans, so it fails when a player type lacks $player and also when another
    // type has it there. Index 29 exists for each item, since the shortest list has 30 tokens.
    EXPECT_EQ(items[i].tokens[29].name == "$player", items[i].key.starts_with("player."));
    // An item without templates has no "templates" key.
    JSONWriter w;
    WriteJSON(w, items[i]);
    EXPECT_EQ(w.str().find("\"templates\"") != std::string::npos, want[i].templates > 0);
  }
  // The sum of the table's token column: 30 + 31 + 31 + 31 + 31 + 36 + 31 + 53.
  EXPECT_EQ(total, 274u);
  // Every call builds its own list.
  items[0].tokens.clear();
  EXPECT_EQ(ShippedCatalog()[0].tokens.size(), 30u);
}

TEST(ShippedCatalogTest, PlayerChatGoldenJSON) {
  const std::vector<CatalogItem> items = ShippedCatalog();
  const CatalogItem* chat = LookupCatalogItem(items, "player.chat");
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(Indented(*chat), Fixture("player_chat_item.json"));
}

TEST(ShippedCatalogTest, TokenJSONExampleAndRequired) {
  const std::vector<CatalogItem> items = ShippedCatalog();
  const CatalogItem& discord = items.back();
  // No example: no "example" key; "required" is written when false too.
  EXPECT_EQ(JSON(*FindToken(discord, "$discord_edited_timestamp")),
            R"({"name":"$discord_edited_timestamp","description":"Timestamp when the message )"
            R"(was last edited, or empty if never edited.","required":false,)"
            R"("category":"discord"})");
  // An empty example is written.
  TokenDefinition token;
  // Only some members are set, to show which ones are left out by default: the expected text has
  // no "category", while "description" and "required" are written regardless. The example is an
  // optional, so one that is set but empty differs from one that is not set.
  token.name = "$x";
  token.example = "";
  token.deprecated = true;
  token.replaced_by = "$y";
  token.supported_script_versions = {"NS.v1"};
  EXPECT_EQ(JSON(token),
            R"({"name":"$x","description":"","required":false,"example":"",)"
            R"("supportedScriptVersions":["NS.v1"],"deprecated":true,"replacedBy":"$y"})");
}

TEST(CatalogTokensTest, UniversalTokensOfTheEmptyKey) {
  std::vector<TokenDefinition> tokens = UniversalTokens("");
  ASSERT_EQ(tokens.size(), 29u);
  EXPECT_FALSE(tokens[0].example.has_value());  // $event_type
  EXPECT_FALSE(tokens[1].example.has_value());  // $event_key
  EXPECT_EQ(tokens[2].example, "evt-1");
  // The position matters to the next test: UniversalVariables is this list without the entry at
  // index 10.
  EXPECT_EQ(tokens[10].name, "$payload");
  EXPECT_EQ(tokens[10].example, "$payload.value");
  EXPECT_TRUE(tokens[10].detail_lines.empty());
  // The key is taken as passed in the two key examples, trimmed everywhere else.
  tokens = UniversalTokens(" player.death ");
  // The blanks around the key survive here, while the event id and the payload lines below are
  // made from the trimmed key.
  EXPECT_EQ(tokens[0].example, " player.death ");
  EXPECT_EQ(tokens[2].example, "evt-player-death-1");
  EXPECT_EQ(tokens[10].example, "$payload.cause");
  EXPECT_EQ(tokens[10].detail_lines, (std::vector<std::string>{"$payload.cause", "$payload.reason",
                                                               "$payload.deathReason"}));
}

TEST(CatalogTokensTest, UniversalVariables) {
  std::vector<TokenDefinition> vars = UniversalVariables();
  // One fewer than the 29 universal tokens, as $payload is left out. The examples are those of
  // player.chat.
  ASSERT_EQ(vars.size(), 28u);
  for (const TokenDefinition& t : vars) EXPECT_NE(t.name, "$payload");
  EXPECT_EQ(vars[0].name, "$event_type");
  EXPECT_EQ(vars[0].example, "player.chat");
  EXPECT_EQ(vars[1].example, "player.chat");
  EXPECT_EQ(vars[2].example, "evt-player-chat-1");
  EXPECT_EQ(vars[9].name, "$source");
  // $current_time moves up to index 10, the place $payload has in the token list. In the same way
  // $config is at 27 here and at 28 there.
  EXPECT_EQ(vars[10].name, "$current_time");
  EXPECT_EQ(vars[25].children.size(), 7u);    // $players
  EXPECT_EQ(vars[26].children.size(), 8u);    // $backup
  EXPECT_EQ(vars[27].children.size(), 117u);  // $config
}

// Dots become dashes and the underscore stays. Dots and dashes at the ends disappear, but a run
// inside is kept: "a..b" gives "a--b", and ".-mod.ready-." gives "mod-ready". When nothing
// remains, as with "...", the id is just "evt-1".
TEST(CatalogTokensTest, ExampleEventID) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "evt-1"},
      {"...", "evt-1"},
      {"  player.chat  ", "evt-player-chat-1"},
      {"discord.message_received", "evt-discord-message_received-1"},
      {".-mod.ready-.", "evt-mod-ready-1"},
      {"a..b", "evt-a--b-1"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(ExampleEventID(key), want) << key;
}

// The key is trimmed but its case counts, unlike in LookupCatalogItem. "Player.Chat" therefore
// gets the general $payload.value and an upper-case key gets no detail lines.
TEST(CatalogTokensTest, PayloadDocumentationByExactKey) {
  EXPECT_EQ(PayloadExampleToken(" player.chat "), "$payload.message");
  EXPECT_EQ(PayloadExampleToken("Player.Chat"), "$payload.value");
  EXPECT_EQ(PayloadDetailLines("transport.backpressure").size(), 7u);
  EXPECT_EQ(PayloadDetailLines("discord.message_received").size(), 11u);
  EXPECT_TRUE(PayloadDetailLines("PLAYER.JOIN").empty());
}

TEST(CatalogLookupTest, TrimmedKeyIgnoringCase) {
  std::vector<CatalogItem> items = ShippedCatalog();
  CatalogItem upper = items[1];
  upper.key = "PLAYER.JOIN";
  upper.display_name = "Shouting";
  // Puts a second item with the same key in another case at the front, so that the table can tell
  // a first match from an exact match. The copy is taken beforehand because the insertion may move
  // the elements.
  items.insert(items.begin(), upper);
  const std::pair<std::string, std::string> cases[] = {
      {"  PLAYER.JOIN ", "Shouting"},  // the first of the two that match
      {"player.join", "Shouting"},
      {"player.chat", "Player Chat"},
      {"\tDiscord.Message_Received", "Discord Message"},
      {"", ""},
      {"   ", ""},
      {"player", ""},
      {"player.join.x", ""},
  };
  for (const auto& [key, want] : cases) {
    const CatalogItem* found = LookupCatalogItem(items, key);
    // A null result is turned into an empty name, so one table can hold both hits and misses.
    EXPECT_EQ(found == nullptr ? "" : found->display_name, want) << GoQuote(key);
  }
}

TEST(CatalogStoredFormTest, ConversionDropsChildrenAndKeepsTheRest) {
  const std::vector<CatalogItem> items = ShippedCatalog();
  db::EventCatalogEntry entry = CatalogEntryFromItem(items[5]);
  EXPECT_EQ(entry.key, "player.chat");
  // The conversion sets no creation time.
  EXPECT_TRUE(IsZeroTime(entry.created_at));
  ASSERT_TRUE(entry.tokens && entry.templates);
  EXPECT_EQ(entry.tokens->size(), 36u);
  EXPECT_EQ(entry.templates->size(), 4u);
  // An item without templates is stored with none.
  EXPECT_FALSE(CatalogEntryFromItem(items[0]).templates.has_value());

  CatalogItem back = CatalogItemFromEntry(entry);
  ASSERT_EQ(back.tokens.size(), items[5].tokens.size());
  for (size_t i = 0; i < back.tokens.size(); ++i) {
    // The children are the one part of a token that the stored form does not carry, so they are
    // cleared from the expected value before the comparison.
    TokenDefinition want = items[5].tokens[i];
    want.children.clear();
    EXPECT_EQ(back.tokens[i], want) << want.name;
  }
  // The tokens were compared one by one above. Putting the originals back lets the comparison of
  // whole items cover all the other members.
  back.tokens = items[5].tokens;
  EXPECT_EQ(back, items[5]);
}

class CatalogStoreTest : public testing::ManagerStoreTest {
 protected:
  // Lists the keys in the order of the database listing, not in the order they were written. A
  // failed listing marks the test as failed and gives an empty list.
  std::vector<std::string> StoredKeys() {
    auto entries = db::ListEventCatalogEntries(*store_);
    // An ASSERT cannot be used in a function that returns a value, so the check goes on and the if
    // below guards the access.
    EXPECT_TRUE(entries.has_value());
    std::vector<std::string> keys;
    if (entries) {
      for (const auto& e : *entries) keys.push_back(e.key);
    }
    return keys;
  }
};

TEST_F(CatalogStoreTest, EmptyStoreGivesTheShippedOrderWithChildren) {
  auto manager = NewManager(store_);
  std::vector<CatalogItem> items = manager->Catalog();
  EXPECT_EQ(DisplayNames(items), kShippedOrder);
  // The children are present because the item comes straight from the shipped list and never went
  // through the stored form.
  EXPECT_EQ(FindToken(items[0], "$config")->children.size(), 117u);
  // An empty table is a normal state, so nothing is logged, unlike for a store that cannot be
  // read.
  EXPECT_EQ(Log(), "");
  // Without a store: the shipped list, and syncing does nothing.
  Manager detached(nullptr);
  EXPECT_EQ(DisplayNames(detached.Catalog()), kShippedOrder);
  EXPECT_TRUE(detached.SyncCatalog().has_value());
}

TEST_F(CatalogStoreTest, SyncWritesTheRowsAndCatalogMerges) {
  auto manager = NewManager(store_);
  ASSERT_TRUE(manager->SyncCatalog().has_value());
  std::vector<CatalogItem> items = manager->Catalog();
  EXPECT_EQ(DisplayNames(items), kMergedOrder);
  for (const CatalogItem& item : items) {
    // These are the three tokens with children in the shipped list; after a sync they come from
    // the stored rows and have lost them.
    for (const char* name : {"$players", "$backup", "$config"}) {
      const TokenDefinition* t = FindToken(item, name);
      ASSERT_NE(t, nullptr) << item.key << " " << name;
      EXPECT_TRUE(t->children.empty()) << item.key << " " << name;
    }
  }
  // The store round trip of player.chat: the same item, the three children gone.
  EXPECT_EQ(Indented(items[0]), Fixture("player_chat_item_stored.json"));
  // The universal variables are not read from the store.
  EXPECT_EQ(UniversalVariables()[27].children.size(), 117u);
  EXPECT_EQ(Log(), "");
}

TEST_F(CatalogStoreTest, StoredRowsWinWholeAndUnshippedRowsJoinTheSort) {
  auto manager = NewManager(store_);
  ASSERT_TRUE(manager->SyncCatalog().has_value());
  db::EventCatalogEntry custom;
  custom.key = "alpha.custom";
  custom.display_name = "Alpha";
  custom.category = "Admin";  // sorts before "chat"
  custom.status = "active";
  db::EventCatalogEntry shouting = custom;
  // Keys are compared exactly when rows are stored and merged, so this row does not replace
  // player.chat. Its category and name are compared ignoring case, which puts "Chat Shout" before
  // "Player Chat" in the same group.
  shouting.key = "PLAYER.CHAT";  // a different key from player.chat: a separate item
  shouting.category = "CHAT";
  shouting.display_name = "Chat Shout";
  // Equal categories and display names ignoring case: the lower-cased keys decide.
  db::EventCatalogEntry same_b = custom;
  same_b.category = "zz";
  same_b.display_name = "Same";
  same_b.key = "zz.b";
  db::EventCatalogEntry same_a = same_b;
  same_a.category = "ZZ";
  same_a.display_name = "SAME";
  same_a.key = "ZZ.A";
  db::EventCatalogEntry replaced = CatalogEntryFromItem(ShippedCatalog()[7]);
  replaced.display_name = "Discord Relay";
  // A stored row replaces the shipped item as a whole. With two tokens and no templates left in
  // the row, nothing may be filled in again from the shipped list.
  replaced.tokens->resize(2);
  replaced.templates.reset();
  // Five rows are written but only four items are added, as the last one overwrites
  // discord.message_received: 8 shipped items and 4 new ones make the 12 names below.
  for (const auto& e : {custom, shouting, same_b, same_a, replaced}) {
    ASSERT_TRUE(db::UpsertEventCatalogEntry(*store_, store_->Now(), e).has_value());
  }
  std::vector<CatalogItem> items = manager->Catalog();
  EXPECT_EQ(
      DisplayNames(items),
      (std::vector<std::string>{"Alpha", "Chat Shout", "Player Chat", "Discord Relay",
                                "Player Died", "Player Joined", "Player Left", "Player Respawned",
                                "Producer Ready", "Transport Backpressure", "SAME", "Same"}));
  EXPECT_EQ(items[1].key, "PLAYER.CHAT");
  EXPECT_EQ(items[3].key, "discord.message_received");
  EXPECT_EQ(items[3].tokens.size(), 2u);
  EXPECT_TRUE(items[3].templates.empty());
  // The lookup finds whichever of the two chat items comes first.
  EXPECT_EQ(LookupCatalogItem(items, " player.chat")->key, "PLAYER.CHAT");
}

TEST_F(CatalogStoreTest, UnreadableStoreFallsBackToTheShippedOrder) {
  auto manager = NewManager(store_);
  ASSERT_TRUE(manager->SyncCatalog().has_value());
  // One row with broken JSON makes the whole listing fail. The result is then the complete shipped
  // list, not a merge with the rows that could still be read.
  Exec("UPDATE event_catalog_entries SET tokens_json = '{' WHERE key = 'player.leave'");
  std::vector<CatalogItem> items = manager->Catalog();
  EXPECT_EQ(DisplayNames(items), kShippedOrder);
  EXPECT_EQ(FindToken(items[0], "$players")->children.size(), 7u);
  EXPECT_NE(Log().find(" eventing: list event catalog entries: unexpected end of JSON input\n"),
            std::string::npos)
      << Log();
  // A closed store fails the listing the same way.
  ASSERT_TRUE(store_->Close().has_value());
  EXPECT_EQ(DisplayNames(manager->Catalog()), kShippedOrder);
  store_.reset();
}

TEST_F(CatalogStoreTest, SyncStopsAtTheFirstFailedUpsert) {
  auto manager = NewManager(store_);
  // The third item (player.leave) is refused; the first two are written.
  Exec(
      "CREATE TRIGGER refuse_leave BEFORE INSERT ON event_catalog_entries "
      "WHEN NEW.key = 'player.leave' BEGIN SELECT RAISE(ABORT, 'leave refused'); END");
  auto st = manager->SyncCatalog();
  ASSERT_FALSE(st.has_value());
  // The database's own text reaches the caller unchanged.
  EXPECT_EQ(st.error().message(), "leave refused");
  // The rows written before the failure stay, so a failed sync can leave the table partly filled.
  // The keys appear in listing order; the sync wrote mod.ready first.
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{"player.join", "mod.ready"}));
}

TEST_F(CatalogStoreTest, SecondSyncKeepsCreationTimesAndOtherRows) {
  auto manager = NewManager(store_);
  ASSERT_TRUE(manager->SyncCatalog().has_value());
  auto first = db::ListEventCatalogEntries(*store_);
  ASSERT_TRUE(first.has_value());
  clock_->Advance(std::chrono::hours(1));
  db::EventCatalogEntry old;
  old.key = "legacy.event";
  old.display_name = "Legacy";
  // This category sorts the row last, so the first eight indexes of both listings refer to the
  // same keys in the loop below.
  old.category = "zz";
  ASSERT_TRUE(db::UpsertEventCatalogEntry(*store_, store_->Now(), old).has_value());
  clock_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(manager->SyncCatalog().has_value());
  auto second = db::ListEventCatalogEntries(*store_);
  ASSERT_TRUE(second.has_value());
  // The eight shipped rows and the legacy one: a sync does not delete rows whose key is not
  // shipped.
  ASSERT_EQ(second->size(), 9u);
  EXPECT_EQ(second->back().key, "legacy.event");
  for (size_t i = 0; i < first->size(); ++i) {
    EXPECT_EQ((*second)[i].created_at, (*first)[i].created_at);
    // The sync writes each row again even when its content is unchanged. Two advances of one hour
    // lie between the two syncs, hence two hours.
    EXPECT_EQ((*second)[i].updated_at, (*first)[i].updated_at + std::chrono::hours(2));
  }
  EXPECT_EQ(manager->Catalog().back().display_name, "Legacy");
}

TEST_F(CatalogStoreTest, CatalogOnManyThreadsAtOnce) {
  auto manager = NewManager(store_);
  ASSERT_TRUE(manager->SyncCatalog().has_value());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never moves; no lock is needed.
  std::vector<std::vector<std::string>> seen(4);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each round overwrites the one before, so the comparison below sees the last of the five.
      // It may read the lists only because the joins come first.
      for (int round = 0; round < 5; ++round) seen[i] = DisplayNames(manager->Catalog());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& names : seen) EXPECT_EQ(names, kMergedOrder);
}

}  // namespace
}  // namespace vesk::eventing
