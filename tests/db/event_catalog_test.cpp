// Event catalogue rows: the upsert that keeps the first creation time, the stored JSON of
// tokens and templates, and the ordered list.
#include "db/event_catalog.h"

#include <gtest/gtest.h>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using std::chrono::seconds;

// The tests write through the upsert and then look at the result twice: as raw column text with
// QueryText, and as decoded entries with the list call. Where the reader has to cope with texts
// the writer would not produce, an UPDATE puts them straight into the row first. Time is handed to
// each upsert as an argument, so creation and update times are exact values that the tests can
// compute.
class EventCatalogTest : public testing::DbStoreTest {
 protected:
  // Tokens, templates, created_at and supports_ordering are left at their defaults. Tests depend
  // on that: absent lists are stored as null, and a zero creation time is replaced by the time of
  // the first write.
  static EventCatalogEntry Entry(const std::string& key, const std::string& category,
                                 const std::string& display_name) {
    EventCatalogEntry e;
    e.key = key;
    e.display_name = display_name;
    e.category = category;
    e.description = "desc " + key;
    e.parser_match = "match " + key;
    e.supports_scripting = true;
    e.payload_schema_version = 1;
    e.status = "supported";
    return e;
  }
  // A fatal assertion in a helper ends only the helper. The calling test goes on, so one failed
  // write can bring further failures after it.
  void Upsert(Time now, const EventCatalogEntry& e) {
    auto st = UpsertEventCatalogEntry(*store_, now, e);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // ASSERT needs a void function, so a failure is recorded with EXPECT and an empty list is
  // returned. Callers must check the size before they index into the result.
  std::vector<EventCatalogEntry> List() {
    auto list = ListEventCatalogEntries(*store_);
    EXPECT_TRUE(list.has_value()) << list.error().message();
    return list ? *list : std::vector<EventCatalogEntry>{};
  }
};

TEST_F(EventCatalogTest, TokenAndTemplateJSONMatchGoldenTexts) {
  EventCatalogEntry e = Entry("player.join", "Players", "Player joined");
  EventCatalogToken full;
  full.name = "$player_name";
  full.description = "Name <as shown> & more";
  full.required = true;
  full.example = "Ann";
  full.category = "player";
  full.kind = "string";
  full.nullable = true;
  full.supported_script_versions = {"NS.v1"};
  full.detail_lines = {"first", "second"};
  EventCatalogToken bare;  // nullable false, no example, empty texts and lists
  bare.name = "$raw";
  EventCatalogToken empty_example;
  empty_example.name = "$x";
  empty_example.example = "";
  // The list order is kept in storage, so the checks below can address full, bare and
  // empty_example as elements 0, 1 and 2.
  e.tokens = std::vector<EventCatalogToken>{full, bare, empty_example};
  e.templates = std::vector<EventCatalogTemplate>{{"Greet", "Says hello", "say \"hi\"\n"}};
  Upsert(clock_->Now(), e);

  EXPECT_EQ(QueryText("SELECT tokens_json FROM event_catalog_entries"),
            R"([{"name":"$player_name","description":"Name \u003cas shown\u003e \u0026 more",)"
            R"("required":true,"example":"Ann","category":"player","kind":"string",)"
            R"("nullable":true,"supportedScriptVersions":["NS.v1"],)"
            R"("detailLines":["first","second"]},)"
            R"({"name":"$raw","description":"","required":false},)"
            R"({"name":"$x","description":"","required":false,"example":""}])");
  // In the raw string \" and \n are two characters each, just as they stand in the stored JSON.
  // Decoding turns them back into a quote and a line break, which the last check of this test
  // confirms.
  EXPECT_EQ(QueryText("SELECT templates_json FROM event_catalog_entries"),
            R"([{"name":"Greet","description":"Says hello","script":"say \"hi\"\n"}])");

  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].tokens.has_value());
  ASSERT_EQ(list[0].tokens->size(), 3u);
  const EventCatalogToken& got = (*list[0].tokens)[0];
  EXPECT_EQ(got.description, full.description);
  EXPECT_EQ(got.example, full.example);
  EXPECT_TRUE(got.nullable);
  EXPECT_EQ(got.supported_script_versions, full.supported_script_versions);
  EXPECT_EQ(got.detail_lines, full.detail_lines);
  // An absent example and an empty one must stay different after the round trip, hence one check
  // on has_value and one on the value.
  EXPECT_FALSE((*list[0].tokens)[1].example.has_value());
  EXPECT_EQ((*list[0].tokens)[2].example, std::optional<std::string>(""));
  ASSERT_TRUE(list[0].templates.has_value());
  EXPECT_EQ((*list[0].templates)[0].script, "say \"hi\"\n");
}

TEST_F(EventCatalogTest, AbsentListsAreNullAndEmptyTextIsAnEmptyList) {
  EventCatalogEntry e = Entry("a", "c", "A");
  Upsert(clock_->Now(), e);
  EXPECT_EQ(QueryText("SELECT tokens_json FROM event_catalog_entries"), "null");
  EXPECT_EQ(QueryText("SELECT templates_json FROM event_catalog_entries"), "null");
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].tokens.has_value());
  EXPECT_FALSE(list[0].templates.has_value());

  // This makes the optional hold an empty vector. Absent is stored as null while present but empty
  // is stored as [], so the two states survive in the column.
  e.tokens.emplace();
  // The key is the same as before, so this updates the one row, and the queries without a WHERE
  // clause still have a single row to read.
  Upsert(clock_->Now(), e);
  EXPECT_EQ(QueryText("SELECT tokens_json FROM event_catalog_entries"), "[]");

  // Empty text is not valid JSON, yet the reader takes it as a present, empty list and not as an
  // error or as absent.
  Exec("UPDATE event_catalog_entries SET tokens_json = '', templates_json = ''");
  list = List();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].tokens.has_value());
  EXPECT_TRUE(list[0].tokens->empty());
  ASSERT_TRUE(list[0].templates.has_value());
  EXPECT_TRUE(list[0].templates->empty());
}

TEST_F(EventCatalogTest, StoredJSONIsReadAsTheWriterWouldDecodeIt) {
  // One row serves all the cases; only its tokens_json is replaced between them.
  Upsert(clock_->Now(), Entry("a", "c", "A"));
  struct Case {
    const char* tokens_json;
    bool ok;
  };
  const Case cases[] = {
      {R"([{"NAME":"$a","Required":true,"unknown":1}])", true},  // keys in any case
      {R"([null])", true},                                       // a zero token
      {R"([{"name":"$a","example":null}])", true},
      {R"({"name":"$a"})", false},  // not a list
      {R"([{"name":5}])", false},   // wrong type
      {R"([{"required":"yes"}])", false},
      {R"([{"detailLines":[1]}])", false},
      {"[", false},
  };
  for (const Case& c : cases) {
    Exec("UPDATE event_catalog_entries SET tokens_json = ?", {c.tokens_json});
    // The list function is called directly because List() would report the expected failures as
    // test failures. A single row that cannot be decoded fails the whole call.
    auto list = ListEventCatalogEntries(*store_);
    EXPECT_EQ(list.has_value(), c.ok) << c.tokens_json;
  }
  // The loop shows only that such keys are accepted. This row shows that their values also reach
  // the name and required fields.
  Exec(R"(UPDATE event_catalog_entries SET tokens_json = '[{"NAME":"$a","Required":true}]')");
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ((*list[0].tokens)[0].name, "$a");
  EXPECT_TRUE((*list[0].tokens)[0].required);

  // The tokens are made valid again so that the object in templates_json is the one possible cause
  // of the failure.
  Exec("UPDATE event_catalog_entries SET tokens_json = '[]', templates_json = '{}'");
  EXPECT_FALSE(ListEventCatalogEntries(*store_).has_value());
}

TEST_F(EventCatalogTest, FirstUpsertFixesCreatedAt) {
  const Time t1 = clock_->Now();
  EventCatalogEntry e = Entry("player.join", "Players", "Player joined");
  e.created_at = t1 - seconds(3600);  // an earlier instant given by the caller
  Upsert(t1, e);
  EXPECT_EQ(QueryText("SELECT created_at FROM event_catalog_entries"), "2026-03-01T07:05:09Z");
  EXPECT_EQ(QueryText("SELECT updated_at FROM event_catalog_entries"), "2026-03-01T08:05:09Z");

  const Time t2 = t1 + seconds(30);
  e.display_name = "Player arrived";
  // The second write gives no creation time. The stored value must stay at t1 minus one hour,
  // neither cleared to zero nor moved to t2, while updated_at does move to t2.
  e.created_at = kZeroTime;
  e.supports_scripting = false;
  Upsert(t2, e);
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].display_name, "Player arrived");
  EXPECT_FALSE(list[0].supports_scripting);
  EXPECT_EQ(list[0].created_at, t1 - seconds(3600));
  EXPECT_EQ(list[0].updated_at, t2);

  // A zero creation time on the first write takes `now`; a flag stored as 2 reads true and an
  // unreadable time reads as the zero instant.
  Upsert(t2, Entry("other", "Players", "Other"));
  // The clock starts at 08:05:09 and t2 is 30 seconds later, which gives 08:05:39.
  EXPECT_EQ(QueryText("SELECT created_at FROM event_catalog_entries WHERE key = 'other'"),
            "2026-03-01T08:05:39Z");
  Exec(
      "UPDATE event_catalog_entries SET supports_ordering = 2, created_at = 'x' WHERE key = "
      "'other'");
  list = List();
  ASSERT_EQ(list.size(), 2u);
  // Both entries are in category "Players", and "Other" sorts before "Player arrived", so the
  // newer entry comes first.
  EXPECT_EQ(list[0].key, "other");
  EXPECT_TRUE(list[0].supports_ordering);
  EXPECT_EQ(list[0].created_at, kZeroTime);
}

TEST_F(EventCatalogTest, KeysCountLetterCaseAndTheListIgnoresIt) {
  // This key and the next differ only in the case of one letter. They must end up as two rows, so
  // five upserts give five entries.
  Upsert(clock_->Now(), Entry("player.join", "players", "Arrived"));
  Upsert(clock_->Now(), Entry("Player.join", "Players", "Joined"));
  // With case ignored this ties with "Joined" in both category and display name, so the key
  // decides: "chat" before "Player.join". A plain byte comparison would put the capital P first.
  Upsert(clock_->Now(), Entry("chat", "PLAYERS", "joined"));
  Upsert(clock_->Now(), Entry("boot", "Server", "Booted"));
  Upsert(clock_->Now(), Entry("ann", "admin", "Zed"));
  std::vector<std::string> keys;
  for (const auto& e : List()) keys.push_back(e.key);
  // Category "admin" first; within "players"/"Players" by display name, then key, ignoring
  // letter case.
  EXPECT_EQ(keys, (std::vector<std::string>{"ann", "player.join", "chat", "Player.join", "boot"}));
}

}  // namespace
}  // namespace vesk::db
