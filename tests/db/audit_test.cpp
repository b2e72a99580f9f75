// The audit log: entries written on their own, the derived views of every read, the related
// player, pages with their cursor and the player filter.
#include "db/audit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "base/ids.h"
#include "base/json.h"
#include "support/db_store_fixture.h"
#include "support/json_text.h"

namespace vesk::db {
namespace {

using testing::DbStoreTest;

using testing::JSON;

// Encodes a cursor in the form the listing hands out: base64 with the URL alphabet and no padding
// over "time|id", the position of the last entry served. The tests use it both to predict
// next_cursor and to forge positions.
std::string Cursor(std::string_view text) { return Base64RawURLEncode(text); }

// Rows get in by two routes. Record goes through RecordAuditEvent and takes its time from the
// fixture's clock; InsertRow and InsertMany write the table directly, so a test can fix ids and
// times and store values that RecordAuditEvent would change or refuse.
class AuditTest : public DbStoreTest {
 protected:
  // A row as another writer (or an older version) may have left it.
  void InsertRow(const std::string& id, const std::string& action, const Arg& actor,
                 const Arg& client, const std::string& detail_json, const std::string& created_at) {
    // The values are bound as given, with no trimming or checking, and a nullptr Arg stores NULL.
    // A test can thus leave a padded name, broken JSON or an unreadable time for the reading side
    // to deal with.
    Exec(
        "INSERT INTO audit_events (id, action, actor_username, paired_client_id, detail_json, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {id, action, actor, client, detail_json, created_at});
  }

  // `n` rows "a.NNN" in one transaction, one second apart, newest last.
  void InsertMany(int n) {
    auto tx = store_->Begin();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < n; ++i) {
      // Leading zeros keep the text order of the ids equal to their number order: id0009 sorts
      // before id0010, whereas id9 would sort after id10.
      std::string id = fmt::format("id{:04}", i);
      // Row i lies i seconds after the start time 08:05:09, so id0001 has 08:05:10 and id0004 has
      // 08:05:13. The cursors written out in the paging tests depend on these times.
      auto r = tx->Exec(
          "INSERT INTO audit_events (id, action, actor_username, paired_client_id, detail_json, "
          "created_at) VALUES (?, 'x.y', NULL, NULL, '{}', ?)",
          {id, ToTS(testing::DbTestStart() + std::chrono::seconds(i))});
      // A failed ASSERT returns from this helper only; the calling test goes on and then fails on
      // its own counts.
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    ASSERT_TRUE(tx->Commit().has_value());
  }

  void InsertPlayer(const std::string& id, const std::string& name, const Arg& platform,
                    int online) {
    // The online flag goes in as an integer, 1 or 0, and is read back as a boolean. A nullptr
    // platform stores NULL, which the JSON view leaves out.
    Exec(
        "INSERT INTO players (player_id, latest_display_name, latest_platform_id, "
        "last_known_online, first_seen_at, last_seen_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, name, platform, online, ToTS(clock_->Now()), ToTS(clock_->Now()),
         ToTS(clock_->Now())});
  }

  AuditEventRecord Record(const std::string& action, const JSONValue& detail,
                          const SessionContext& actor = {}) {
    // ASSERT needs a function that returns void, so a failure is only noted here and an empty
    // record returned. The test then carries on without reading a value that does not exist.
    auto event = RecordAuditEvent(*store_, action, detail, actor);
    EXPECT_TRUE(event.has_value()) << event.error().message();
    return event ? *event : AuditEventRecord{};
  }

  // Keeps the order of the page, so comparing the result checks the sorting as well as the
  // selection.
  std::vector<std::string> Ids(const AuditListResponse& page) {
    std::vector<std::string> ids;
    for (const auto& e : page.items) ids.push_back(e.id);
    return ids;
  }
};

TEST_F(AuditTest, RecordStoresTheRowAndReturnsItAsRead) {
  InsertUser("u1", "Alice", "admin");
  SessionContext actor = Context("u1");
  // Gives the event a time with a fraction: 250 ms after 08:05:09 must be written as "09.25Z",
  // without the trailing zero.
  clock_->Advance(std::chrono::milliseconds(250));
  JSONValue detail = {{"username", "  bob "}, {"userId", "u2"}};
  AuditEventRecord event = Record("users.create", detail, actor);

  EXPECT_EQ(event.id.size(), 32u);
  EXPECT_EQ(event.occurred_at, clock_->Now());
  EXPECT_EQ(JSON(event), R"({"id":")" + event.id +
                             R"(","occurredAt":"2026-03-01T08:05:09.25Z","actorType":"owner_user",)"
                             R"("actorLabel":"Alice","action":"users.create","target":"bob",)"
                             R"("summary":"Created a user account.","detail":"bob"})");
  // The stored row keeps what the view tidies up: the detail still holds "  bob " with its blanks,
  // while target and detail above show "bob". The expected text also fixes the key order, userId
  // before username, although the detail was built the other way round.
  EXPECT_EQ(QueryText("SELECT action || '|' || actor_username || '|' || paired_client_id || '|' || "
                      "detail_json || '|' || created_at FROM audit_events WHERE id = ?",
                      {event.id}),
            R"(users.create|Alice|vesk-internal-auth|{"userId":"u2","username":"  bob "}|)"
            "2026-03-01T08:05:09.25Z");

  // Blanks and line breaks around the id are trimmed before the lookup. Equal JSON shows that the
  // record returned by the write is the same as one read back later.
  auto again = AuditEventByID(*store_, "  " + event.id + "\n");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(JSON(*again), JSON(event));
}

TEST_F(AuditTest, RecordKeepsTheActionAndStoresBlankActorsAsNull) {
  SessionContext blank;
  blank.user.username = "   ";
  blank.paired_client_id = "\t";
  // The action is stored with its blanks, unlike the actor fields, which become NULL when blank.
  // The fallback summary is the action with its dot turned into a blank, so the outer blanks show
  // up there too.
  AuditEventRecord event = Record(" server.save ", JSONValue::object(), blank);
  EXPECT_EQ(event.action, " server.save ");
  EXPECT_EQ(event.summary, " server save ");  // not in the table: compared exactly
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events WHERE id = ? AND actor_username IS NULL "
                     "AND paired_client_id IS NULL",
                     {event.id}),
            1);
}

TEST_F(AuditTest, RecordFailuresLeaveNothingStored) {
  int64_t before = QueryInt("SELECT COUNT(*) FROM audit_events");
  // JSON has no form for NaN, so the detail cannot be written and the call must fail without
  // adding a row.
  auto bad = RecordAuditEvent(*store_, "x.y", JSONValue{{"n", std::nan("")}}, {});
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_events"), before);

  // Closing comes last, after the row counts have been compared. A write to a closed store must
  // report kDatabaseClosed rather than some general failure.
  ASSERT_TRUE(store_->Close().has_value());
  auto closed = RecordAuditEvent(*store_, "x.y", JSONValue::object(), {});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(IsError(closed.error(), kDatabaseClosed));
}

TEST_F(AuditTest, ByIDOfAnUnknownIdIsTheNoRowsError) {
  auto missing = AuditEventByID(*store_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsError(missing.error(), kAuditEventNoRows));
  // The text is compared in full as well as the kind, so rewording the message breaks this test.
  EXPECT_EQ(missing.error().message(), "sql: no rows in result set");
}

TEST_F(AuditTest, ActorRules) {
  struct Case {
    const char* name;
    std::string action;
    Arg actor;
    Arg client;
    std::string detail_json;
    std::string type;
    std::string label;
  };
  // The rules are tried in this order: the "eventing.wrapper." prefix, the username, the paired
  // client, then "system". The first case has all three sources and the script still wins. Its
  // label is the definition's name, or its id if the name is blank, or a fixed text if neither is
  // a usable string; the number 7 does not count as an id. The prefix is found even behind a
  // leading blank in the action.
  const Case cases[] = {
      {"script name", "eventing.wrapper.send_global_message", "alice", "pc",
       R"({"eventDefinitionName":" Greeter ","eventDefinitionId":"evt-1"})", "event_definition",
       "Greeter"},
      {"script blank name", " eventing.wrapper.other", nullptr, nullptr,
       R"({"eventDefinitionName":"  ","eventDefinitionId":"evt-1"})", "event_definition", "evt-1"},
      {"script nothing", "eventing.wrapper.x", nullptr, nullptr, R"({"eventDefinitionId":7})",
       "event_definition", "event definition"},
      {"script detail not an object", "eventing.wrapper.x", nullptr, nullptr, R"(["a"])",
       "event_definition", "event definition"},
      {"user", "x.y", " bob ", "pc", "{}", "owner_user", "bob"},
      {"paired client", "x.y", "  ", " pc-1 ", "{}", "paired_client", "pc-1"},
      {"system", "x.y", nullptr, nullptr, "{}", "system", "system"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one store, so each needs an id of its own: r0, r1 and so on.
    std::string id = "r" + std::to_string(n++);
    InsertRow(id, c.action, c.actor, c.client, c.detail_json, "2026-03-01T08:05:09Z");
    auto event = AuditEventByID(*store_, id);
    ASSERT_TRUE(event.has_value()) << c.name << ": " << event.error().message();
    EXPECT_EQ(event->actor_type, c.type) << c.name;
    EXPECT_EQ(event->actor_label, c.label) << c.name;
  }
}

TEST_F(AuditTest, TargetSummaryAndDetailByAction) {
  struct Case {
    std::string action;
    std::string detail_json;
    std::string target;
    std::string summary;
    std::string detail;
  };
  // Each action picks its own fields. A kick shows its reason but an unban does not, and
  // SteamCMD's install root is not shown at all. For the private message the playerId goes before
  // requestedTarget as the target, and errorMessage before message as the detail, so the second
  // such case gives "p2" and "offline". The fallback summary changes dots but keeps underscores
  // and letter case: "backups.settings_saved" becomes "backups settings_saved".
  const Case cases[] = {
      {"auth.login", R"({"sessionId":"s1"})", "", "Signed in.", "s1"},
      {"auth.password_changed", R"({"userId":"u1"})", "", "Changed the owner password.", ""},
      {"bootstrap_owner.resolve", R"({"bootstrapOwner":"Ann","bootstrapOwnerUserId":"u"})", "Ann",
       "Resolved the bootstrap owner.", "Ann"},
      {"paired_client.revoked", R"({"revokedPairedClientId":"pc9"})", "pc9",
       "Revoked an internal auth transport identity.", "pc9"},
      {"roles.delete", R"({"name":"Mods","roleId":"r"})", "Mods", "Deleted a role.", "Mods"},
      {"players.kick", R"({"playerId":" p1 ","reason":"afk"})", "p1", "Kicked a player.", "afk"},
      {"players.unban", R"({"playerId":"p1","reason":"ignored"})", "p1", "Unbanned a player.", ""},
      {"server.announce", R"({"message":"<hi>"})", "", "Sent a server announcement.", "<hi>"},
      {"install.steamcmd_started", R"({"installRoot":"C:\\x"})", "",
       "Started the SteamCMD bootstrap/update.", ""},
      {"eventing.wrapper.send_global_message", R"({"message":" ","errorMessage":"boom"})", "",
       "Event script sent a global message.", "boom"},
      {"eventing.wrapper.send_private_system_message",
       R"({"requestedTarget":"Bob","message":"hi"})", "Bob",
       "Event script attempted a private system message.", "hi"},
      {"eventing.wrapper.send_private_system_message",
       R"({"playerId":"p2","requestedTarget":"Bob","errorMessage":"offline","message":"hi"})", "p2",
       "Event script attempted a private system message.", "offline"},
      // The run's calls past the log's bound: the counts, said in words.
      {"eventing.wrapper.calls_omitted",
       R"({"eventDefinitionId":"d1","eventDefinitionName":"Chat","eventTypeKey":"player.chat",)"
       R"("auditedCalls":200,"omittedCalls":1300})",
       "", "Left event script calls out of the audit log.", "1300 calls not audited (200 audited)"},
      {"eventing.wrapper.calls_omitted", R"({"omittedCalls":"x"})", "",
       "Left event script calls out of the audit log.", ""},
      // Values that are not strings, and details that are not objects, count as absent.
      {"players.ban", R"({"playerId":42,"reason":null})", "", "Banned a player.", ""},
      {"users.update", "not json", "", "Updated a user account.", ""},
      {"users.delete", "  ", "", "Deleted a user account.", ""},
      {"roles.create", R"("name")", "", "Created a role.", ""},
      // Outside the table: the action spelt with blanks, no target, no detail.
      {"backups.settings_saved", R"({"playerId":"p1","message":"m"})", "", "backups settings_saved",
       ""},
      {"Players.Kick", R"({"playerId":"p1"})", "", "Players Kick", ""},
      {"managed_server.saved", "{}", "", "managed_server saved", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(n++);
    // Written directly, since details such as "not json" or two blanks are not JSON values that
    // could be handed to RecordAuditEvent. The read must still succeed and leave target and detail
    // empty.
    InsertRow(id, c.action, nullptr, nullptr, c.detail_json, "2026-03-01T08:05:09Z");
    auto event = AuditEventByID(*store_, id);
    ASSERT_TRUE(event.has_value()) << c.action << ": " << event.error().message();
    EXPECT_EQ(event->target, c.target) << c.action << " " << c.detail_json;
    EXPECT_EQ(event->summary, c.summary) << c.action;
    EXPECT_EQ(event->detail, c.detail) << c.action << " " << c.detail_json;
  }
}

TEST_F(AuditTest, RelatedPlayer) {
  // The two players differ in what is optional: one has a padded platform id, which the view
  // trims, and the other has none.
  InsertPlayer("steam_1", "Alpha", " plat-1 ", 1);
  InsertPlayer("steam_2", "Beta", nullptr, 0);
  // The five rows cover the ways to a related player: a playerId with blanks (a), a
  // requestedTarget (b), an unknown player (c), a wrong letter case (d) and an action that is not
  // about a player (e). Only a and b find one.
  InsertRow("a", "players.ban", nullptr, nullptr, R"({"playerId":" steam_1 "})",
            "2026-03-01T08:05:09Z");
  InsertRow("b", "eventing.wrapper.send_private_system_message", nullptr, nullptr,
            R"({"requestedTarget":"steam_2"})", "2026-03-01T08:05:09Z");
  InsertRow("c", "players.kick", nullptr, nullptr, R"({"playerId":"steam_9"})",
            "2026-03-01T08:05:09Z");
  InsertRow("d", "players.unban", nullptr, nullptr, R"({"playerId":"STEAM_1"})",
            "2026-03-01T08:05:09Z");
  // Same target, but not a player action.
  InsertRow("e", "users.create", nullptr, nullptr, R"({"username":"steam_1"})",
            "2026-03-01T08:05:09Z");

  // The ban has no reason, so its detail is empty and the key is missing from the JSON, not
  // present as an empty string.
  EXPECT_EQ(JSON(*AuditEventByID(*store_, "a")),
            R"({"id":"a","occurredAt":"2026-03-01T08:05:09Z","actorType":"system",)"
            R"("actorLabel":"system","action":"players.ban","target":"steam_1","relatedPlayer":)"
            R"({"playerId":"steam_1","latestDisplayName":"Alpha","latestPlatformId":"plat-1",)"
            R"("lastKnownOnline":true},"summary":"Banned a player."})");
  auto b = AuditEventByID(*store_, "b");
  ASSERT_TRUE(b->related_player.has_value());
  EXPECT_EQ(JSON(*b->related_player),
            R"({"playerId":"steam_2","latestDisplayName":"Beta","lastKnownOnline":false})");
  // No row for the player (the comparison counts letter case): no related player, no error.
  auto c = AuditEventByID(*store_, "c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->target, "steam_9");
  EXPECT_FALSE(c->related_player.has_value());
  EXPECT_EQ(JSON(*c).find("relatedPlayer"), std::string::npos);
  EXPECT_FALSE(AuditEventByID(*store_, "d")->related_player.has_value());
  EXPECT_FALSE(AuditEventByID(*store_, "e")->related_player.has_value());

  // The view follows the players table at the time of the read.
  Exec("UPDATE players SET latest_display_name = 'Alpha2' WHERE player_id = 'steam_1'");
  // A limit of 0 means the default page of 50, so all five rows fit on it. The listing has to look
  // players up as the single read does, with the name changed just before.
  auto page = ListAuditEvents(*store_, "", "", 0);
  ASSERT_TRUE(page.has_value());
  for (const auto& e : page->items) {
    if (e.id == "a") {
      ASSERT_TRUE(e.related_player.has_value());
      EXPECT_EQ(e.related_player->latest_display_name, "Alpha2");
    }
    if (e.id == "b") {
      EXPECT_TRUE(e.related_player.has_value());
    }
  }
}

TEST_F(AuditTest, EmptyLog) {
  // Opening the store writes no audit entry.
  auto page = ListAuditEvents(*store_, "", "", 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_cursor, "");
  // An empty list still appears as "items", while an empty nextCursor is left out. Clients can
  // read items without first checking that it is there.
  EXPECT_EQ(JSON(*page), R"({"items":[]})");
  auto filtered = ListAuditEvents(*store_, "", "someone", 10);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(filtered->items.empty());
}

TEST_F(AuditTest, PagesAndCursor) {
  InsertMany(5);
  // The limit equals the number of rows. A full page alone must not produce a cursor; only a
  // further row behind it may.
  auto all = ListAuditEvents(*store_, "", "", 5);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Ids(*all),
            (std::vector<std::string>{"id0004", "id0003", "id0002", "id0001", "id0000"}));
  EXPECT_EQ(all->next_cursor, "");

  auto first = ListAuditEvents(*store_, "", "", 4);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->items.size(), 4u);
  // The cursor names the last entry served, not the first one left over: with a limit of 4 that is
  // id0001 at 08:05:10, and the next page begins strictly after it with id0000.
  EXPECT_EQ(first->next_cursor, Cursor("2026-03-01T08:05:10Z|id0001"));
  EXPECT_TRUE(JSON(*first).ends_with(R"(}],"nextCursor":")" + first->next_cursor + "\"}"));
  auto rest = ListAuditEvents(*store_, " " + first->next_cursor + " ", "", 4);
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_EQ(Ids(*rest), std::vector<std::string>{"id0000"});
  EXPECT_EQ(rest->next_cursor, "");
}

TEST_F(AuditTest, LimitIsClamped) {
  // More rows than the largest page of 200, so that even there five are left over and next_cursor
  // is set for every limit tried.
  InsertMany(205);
  struct Case {
    int limit;
    size_t size;
  };
  // Zero and negative limits fall back to 50, while 1000 is cut to 200. The values 200 and 1 pass
  // unchanged.
  for (Case c : {Case{0, 50}, Case{-5, 50}, Case{1000, 200}, Case{200, 200}, Case{1, 1}}) {
    auto page = ListAuditEvents(*store_, "", "", c.limit);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->items.size(), c.size) << c.limit;
    EXPECT_FALSE(page->next_cursor.empty()) << c.limit;
  }
}

TEST_F(AuditTest, EqualTimesAreOrderedByIdAndPagedWithoutRepeatsOrGaps) {
  // Entries recorded within one instant of the fake clock share created_at.
  std::set<std::string> written;
  // The clock is not moved, so the id alone decides the order. A cursor holding only the time
  // could not tell these seven rows apart and would repeat or skip some.
  for (int i = 0; i < 7; ++i) written.insert(Record("server.save", JSONValue::object()).id);
  std::vector<std::string> seen;
  std::string cursor;
  // Seven rows at three a page take three rounds (3, 3, 1), the last with an empty cursor. The
  // bound of ten stops the test from running forever if the cursor never becomes empty.
  for (int round = 0; round < 10; ++round) {
    auto page = ListAuditEvents(*store_, cursor, "", 3);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const auto& e : page->items) seen.push_back(e.id);
    cursor = page->next_cursor;
    if (cursor.empty()) break;
  }
  // The set holds the ids in ascending order; entries of equal time come with the highest id
  // first, hence the reversed copy.
  std::vector<std::string> expected(written.rbegin(), written.rend());
  EXPECT_EQ(seen, expected);
}

TEST_F(AuditTest, InvalidCursors) {
  InsertMany(3);
  // Each entry breaks one rule and is otherwise close to a good cursor. The second encodes 27
  // bytes, whole groups of three, so it needs no padding and is refused for its alphabet alone:
  // the last six bits of ">" are 62, written "+", and those of "?" are 63, written "/".
  const std::string cases[] = {
      Cursor("2026-03-01T08:05:09Z|id0001") + "=",     // padded
      Base64StdEncode("2026-03-01T08:05:09Z|id>>>?"),  // standard alphabet ("+", "/", "=")
      Cursor("2026-03-01T08:05:09Z"),                  // no "|"
      Cursor("2026-03-01T08:05:09Z|  "),               // blank id
      Cursor(" |id0001"),                              // blank time
      Cursor("yesterday|id0001"),                      // not a timestamp
      "!!!",
  };
  for (const auto& cursor : cases) {
    auto page = ListAuditEvents(*store_, cursor, "", 10);
    ASSERT_FALSE(page.has_value()) << cursor;
    EXPECT_TRUE(IsError(page.error(), kInvalidAuditCursor)) << cursor;
    // The message is the same whether the encoding, the separator, the id or the time is at fault.
    EXPECT_EQ(page.error().message(), "invalid audit cursor");
  }
  // The standard-alphabet case above must really hold one of the refused characters.
  EXPECT_NE(cases[1].find_first_of("+/="), std::string::npos);
  // Line breaks inside a cursor are skipped, as Go's base64 decoder does.
  std::string broken = Cursor("2026-03-01T08:05:10Z|id0002");
  // The cursor need not match a stored row: id0002 really lies at 08:05:11. The position is
  // compared by time, then id, so id0001 at 08:05:10 counts as after it because its id is lower,
  // and id0000 because its time is earlier.
  broken.insert(4, "\r\n");
  auto page = ListAuditEvents(*store_, broken, "", 10);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(Ids(*page), (std::vector<std::string>{"id0001", "id0000"}));
}

TEST_F(AuditTest, PlayerFilter) {
  InsertRow("a1", "players.kick", nullptr, nullptr, R"({"playerId":"steam_abc"})",
            "2026-03-01T08:00:01Z");
  InsertRow("a2", "roles.create", nullptr, nullptr, R"({"name":" STEAM_ABC "})",
            "2026-03-01T08:00:02Z");
  InsertRow("a3", "players.ban", nullptr, nullptr, R"({"playerId":"steam_other"})",
            "2026-03-01T08:00:03Z");
  InsertRow("a4", "server.save", nullptr, nullptr, R"({"playerId":"steam_abc"})",
            "2026-03-01T08:00:04Z");
  InsertRow("a5", "players.unban", nullptr, nullptr, R"({"playerId":"steam_abc"})",
            "2026-03-01T08:00:05Z");

  // The filter compares the derived target, trimmed and without regard to letter case. So a2
  // matches through its role name, although it is no player action, while a4 does not:
  // "server.save" has no target, even though its detail holds the playerId.
  auto all = ListAuditEvents(*store_, "", "  Steam_ABC\t", 10);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"a5", "a2", "a1"}));
  EXPECT_EQ(all->next_cursor, "");

  // The limit counts matching entries only. The unmatched a4 and a3 lie between a5 and a2 and a1
  // and take up no room, so the first page is a5 and a2, and the cursor carries on from a2.
  auto first = ListAuditEvents(*store_, "", "STEAM_ABC", 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Ids(*first), (std::vector<std::string>{"a5", "a2"}));
  EXPECT_EQ(first->next_cursor, Cursor("2026-03-01T08:00:02Z|a2"));
  auto rest = ListAuditEvents(*store_, first->next_cursor, "steam_abc", 2);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(Ids(*rest), std::vector<std::string>{"a1"});
  EXPECT_EQ(rest->next_cursor, "");
}

TEST_F(AuditTest, AStoredTimeThatDoesNotParseFailsTheRead) {
  InsertMany(2);
  // Sorts as text after every "2026-03-..." row, so it comes first, newest-first.
  InsertRow("bad", "x.y", nullptr, nullptr, "{}", "2026-13-01 garbage");
  // Month 13 cannot be parsed. The single read fails, and so does the whole page that contains the
  // row; it is not skipped in silence.
  EXPECT_FALSE(AuditEventByID(*store_, "bad").has_value());
  auto page = ListAuditEvents(*store_, "", "", 10);
  EXPECT_FALSE(page.has_value());
  // A page that starts past that row does not meet it.
  auto readable = ListAuditEvents(*store_, Cursor("2026-03-01T08:05:11Z|x"), "", 1);
  ASSERT_TRUE(readable.has_value()) << readable.error().message();
  EXPECT_EQ(Ids(*readable), std::vector<std::string>{"id0001"});
}

}  // namespace
}  // namespace vesk::db
