// The game-event ledger: de-duplication, the stored event, the source state, the player
// projection, failure records, pruning, atomicity of a failed ingest and concurrent ingests.
#include "db/ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

using testing::DbStoreTest;

// 2026-06-20T17:37:01.25Z
Time EventTime() { return FromUnixNanos(1781977021250000000LL); }

// One delivery as the outbox consumer makes it: the event as the envelope parser yields it
// (texts trimmed), its time checked, and where it was read.
struct Delivery : PalEvent {
  // IngestPalEvent takes the origin and the event as two arguments, so the tests pass in.origin
  // and then the whole Delivery, which binds as its PalEvent base.
  PalEventOrigin origin;
};

// Builds a valid non-player event that a test then alters field by field. Source key, session,
// event time and instance id are constants, so two envelopes differ in identity by event_id and
// sequence alone, and a test that wants a distinct event must vary both.
Delivery Envelope(std::string event_id, int64_t sequence, std::string event_type = "player.chat") {
  Delivery in;
  in.origin.source_key = "/outbox";
  // The path and the raw text are built from event_id before it is moved into the struct below;
  // after that move the parameter's content can no longer be relied on.
  in.origin.source_path = "/outbox/pending/" + event_id + ".json";
  in.raw_json = R"({"eventId":")" + event_id + R"("})";
  in.schema_version = 1;
  in.event_id = std::move(event_id);
  in.sequence = sequence;
  in.producer_session_id = "ps-1";
  in.event_type = std::move(event_type);
  in.event_time_utc = "2026-06-20T17:37:01.25Z";
  in.event_time = EventTime();
  in.source = "quento";
  in.server = PalEventServer{"inst-A"};
  in.payload = R"({"level":7})";
  return in;
}

// Adds a player block to a plain envelope. The default confidence "stable", together with a
// non-blank uid and a lifecycle event type, is what makes the ledger project the player.
Delivery PlayerEvent(std::string event_id, int64_t sequence, std::string event_type,
                     std::string uid, std::string name = "Ann", std::string confidence = "stable") {
  Delivery in = Envelope(std::move(event_id), sequence, std::move(event_type));
  in.player = PalEventPlayer{.name = std::move(name),
                             .player_uid = std::move(uid),
                             .identity_confidence = std::move(confidence)};
  return in;
}

// Helpers that ingest a delivery and flatten a stored row into one '|'-joined string, so one
// comparison checks many columns. In SQL, joining a NULL makes the whole result NULL, which is why
// nullable columns are wrapped in IFNULL with a visible '<null>'.
class LedgerTest : public DbStoreTest {
 protected:
  // For ingests that must succeed. A failure is reported without ending the test, and a default
  // result is returned so the caller never reads an empty one. Tests that expect an error call
  // IngestPalEvent directly.
  PalEventIngestResult Ingest(const Delivery& in) {
    auto r = IngestPalEvent(*store_, in.origin, in);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : PalEventIngestResult{};
  }

  // "event_id|delivery_count|last_result|last_source_path|first|last" of one receipt.
  std::string Receipt(const std::string& event_id) {
    return QueryText(
        "SELECT event_id || '|' || delivery_count || '|' || last_result || '|' || "
        "IFNULL(last_source_path, '<null>') || '|' || first_received_at || '|' || "
        "last_received_at FROM pal_event_receipts WHERE event_id = ?",
        {event_id});
  }
  // The default key is the one Envelope sets. Fields in order: expected instance, latest instance,
  // latest session, ready event id, ready time, last event time, update time.
  std::string Source(const std::string& key = "/outbox") {
    return QueryText(
        "SELECT IFNULL(expected_instance_id, '<null>') || '|' || IFNULL(latest_instance_id, "
        "'<null>') || '|' || IFNULL(latest_producer_session_id, '<null>') || '|' || "
        "IFNULL(latest_mod_ready_event_id, '<null>') || '|' || IFNULL(latest_mod_ready_at, "
        "'<null>') || '|' || last_event_at || '|' || updated_at FROM pal_event_sources WHERE "
        "source_key = ?",
        {key});
  }
  // "online|last_seen_at|updated_at|name" of a player, checked equal in both tables.
  std::string Player(const std::string& id) {
    // The statement stops after FROM so that the same column list runs against both tables; a
    // projection that updates just one of them fails every test that calls this helper.
    const std::string sql =
        "SELECT last_known_online || '|' || last_seen_at || '|' || updated_at || '|' || "
        "latest_display_name FROM ";
    std::string row = QueryText(sql + "players WHERE player_id = ?", {id});
    EXPECT_EQ(QueryText(sql + "player_history WHERE player_id = ?", {id}), row) << id;
    return row;
  }
  // The table name is joined into the SQL because a bound parameter can't stand for an identifier;
  // pass fixed names.
  int64_t Count(const std::string& table) { return QueryInt("SELECT COUNT(*) FROM " + table); }
  // Reads the test clock at the moment of the call, so a time needed after clock_->Advance must be
  // saved before it.
  std::string NowTS() const { return ToTS(clock_->Now()); }
};

TEST_F(LedgerTest, FirstDeliveryStoresReceiptEventAndSource) {
  // The envelope parser trims the texts and defaults the payload (see the consumer's test);
  // the ledger stores blanks as NULL and the raw text as it came.
  Delivery in = Envelope("ev-1", 42);
  in.raw_json = "  {\"raw\": true}\n";
  in.payload = "{}";
  in.observed_via = "player_state_hook";
  in.observation_confidence = "  ";
  in.dedupe_key = "k:42";
  // A runtime id without a uid is stored on the event but identifies no player, so nothing is
  // projected and the online count stays 0.
  in.player = PalEventPlayer{.runtime_id = "12"};
  in.origin.source_path = "  ";
  PalEventIngestResult r = Ingest(in);
  EXPECT_FALSE(r.duplicate);
  EXPECT_FALSE(r.player_projected);
  EXPECT_EQ(r.known_online_count, 0);
  EXPECT_FALSE(r.instance_mismatch);

  const std::string now = NowTS();
  EXPECT_EQ(Receipt("ev-1"), "ev-1|1|ingested|<null>|" + now + "|" + now);
  EXPECT_EQ(
      QueryText("SELECT schema_version || '|' || producer_session_id || '|' || sequence || '|' || "
                "IFNULL(observed_via, '<null>') || '|' || IFNULL(observation_confidence, '<null>') "
                "|| '|' || IFNULL(dedupe_key, '<null>') || '|' || event_type || '|' || "
                "event_time_utc || '|' || source || '|' || IFNULL(server_instance_id, '<null>') "
                "|| '|' || IFNULL(player_name, '<null>') || '|' || IFNULL(player_uid, '<null>') || "
                "'|' || IFNULL(player_runtime_id, '<null>') || '|' || "
                "IFNULL(player_identity_confidence, '<null>') || '|' || payload_json || '|' || "
                "ingested_at || '|' || IFNULL(source_path, '<null>') FROM pal_events WHERE "
                "event_id = 'ev-1'"),
      "1|ps-1|42|player_state_hook|<null>|k:42|player.chat|2026-06-20T17:37:01.25Z|quento|"
      "inst-A|<null>|<null>|12|<null>|{}|" +
          now + "|<null>");
  // The raw text is kept with its surrounding white space.
  EXPECT_EQ(QueryText("SELECT raw_json FROM pal_events"), "  {\"raw\": true}\n");
  // The session column stays NULL although the event carries ps-1, because it follows mod.ready
  // events. The last event time comes from the event, while the update time comes from the store's
  // clock.
  EXPECT_EQ(Source(), "inst-A|inst-A|<null>|<null>|<null>|2026-06-20T17:37:01.25Z|" + now);
}

TEST_F(LedgerTest, TheSameEnvelopeTwiceIsOneEventAndTwoDeliveries) {
  Delivery in = PlayerEvent("ev-1", 1, "player.join", "uid-1");
  ASSERT_FALSE(Ingest(in).duplicate);
  // Saved before the clock moves: the receipt must keep this as its first time while its last time
  // moves on by five seconds.
  const std::string first = NowTS();
  const std::string source = Source();
  const std::string player = Player("uid-1");

  clock_->Advance(std::chrono::seconds(5));
  in.origin.source_path = "/outbox/pending/again.json";
  // The second delivery differs in time and instance so that a wrongly repeated source update
  // would show up in the saved Source() text.
  in.event_time += std::chrono::hours(1);
  in.server = PalEventServer{"inst-B"};
  PalEventIngestResult r = Ingest(in);
  EXPECT_TRUE(r.duplicate);
  EXPECT_FALSE(r.player_projected);
  EXPECT_EQ(r.player_id, "");
  EXPECT_EQ(r.known_online_count, 0);
  // inst-B differs from the adopted inst-A, yet no mismatch is reported: a duplicate ends before
  // the instance comparison.
  EXPECT_FALSE(r.instance_mismatch);
  EXPECT_EQ(Receipt("ev-1"),
            "ev-1|2|duplicate|/outbox/pending/again.json|" + first + "|" + NowTS());
  EXPECT_EQ(Count("pal_events"), 1);
  // No source update and no projection the second time.
  EXPECT_EQ(Source(), source);
  EXPECT_EQ(Player("uid-1"), player);
}

TEST_F(LedgerTest, ANewIdWithARepeatedSessionAndSequenceCountsOnTheEarlierReceipt) {
  ASSERT_FALSE(Ingest(Envelope("ev-1", 7)).duplicate);
  Delivery again = Envelope("ev-2", 7);
  // A blank path on the repeat replaces the stored one, so the receipt of ev-1 ends with NULL
  // rather than its first path.
  again.origin.source_path = "";
  EXPECT_TRUE(Ingest(again).duplicate);
  EXPECT_EQ(Receipt("ev-1"), "ev-1|2|duplicate|<null>|" + NowTS() + "|" + NowTS());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pal_event_receipts WHERE event_id = 'ev-2'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pal_events WHERE event_id = 'ev-2'"), 0);
  // Another session with the same sequence is a different event.
  Delivery other = Envelope("ev-3", 7);
  // Uniqueness is on the pair: (ps-1, 7) is taken, (ps-2, 7) is free.
  other.producer_session_id = "ps-2";
  EXPECT_FALSE(Ingest(other).duplicate);
}

TEST_F(LedgerTest, AUniqueFailureOfTheEventInsertIsCountedOnTheNewReceipt) {
  // An event row whose receipt is gone: the look-up finds nothing, the receipt goes in, the
  // event insert fails on (session, sequence), and the transaction goes on to count it.
  Exec(
      "INSERT INTO pal_events (event_id, schema_version, producer_session_id, sequence, "
      "event_type, event_time_utc, source, payload_json, raw_json, ingested_at) VALUES "
      "('old', 1, 'ps-1', 9, 'x', 't', 's', '{}', '{}', 't')");
  Delivery in = PlayerEvent("ev-9", 9, "player.join", "uid-1");
  PalEventIngestResult r = Ingest(in);
  EXPECT_TRUE(r.duplicate);
  EXPECT_FALSE(r.player_projected);
  // One call leaves a count of 2: the new receipt starts at 1, and the refused event insert then
  // counts it again as a duplicate. The receipt insert is therefore kept, not rolled back.
  EXPECT_EQ(Receipt("ev-9"),
            "ev-9|2|duplicate|/outbox/pending/ev-9.json|" + NowTS() + "|" + NowTS());
  EXPECT_EQ(Count("pal_events"), 1);
  // The source and player steps come after the event insert, so an event refused there reaches
  // neither, even though this one is a join with a stable uid.
  EXPECT_EQ(Count("pal_event_sources"), 0);
  EXPECT_EQ(Count("players"), 0);
}

TEST_F(LedgerTest, AUniqueFailureOfTheReceiptInsertWritesNothing) {
  // A receipt without an event id is not found by the look-up, but its (session, sequence)
  // refuses the new receipt: a duplicate, and no delivery is counted.
  Exec(
      "INSERT INTO pal_event_receipts (event_id, producer_session_id, sequence, event_type, "
      "first_received_at, last_received_at, delivery_count, last_result) VALUES ('', 'ps-1', 3, "
      "'x', 't', 't', 1, 'ingested')");
  EXPECT_TRUE(Ingest(Envelope("ev-3", 3)).duplicate);
  // The old receipt keeps count 1 and result 'ingested', joined here without a separator. The
  // delivery is reported as a duplicate but leaves no trace in the tables.
  EXPECT_EQ(QueryText("SELECT delivery_count || last_result FROM pal_event_receipts"), "1ingested");
  EXPECT_EQ(Count("pal_event_receipts"), 1);
  EXPECT_EQ(Count("pal_events"), 0);
  EXPECT_EQ(Count("pal_event_sources"), 0);
}

TEST_F(LedgerTest, LifecycleEventsOfStablePlayersMoveThemOnlineAndOffline) {
  PalEventIngestResult join =
      Ingest(PlayerEvent("ev-1", 1, "player.join", "uid-1", "Ann", "STABLE"));
  // "STABLE" projects just like "stable", so the confidence is matched without regard to letter
  // case, unlike the event type.
  EXPECT_TRUE(join.player_projected);
  EXPECT_EQ(join.player_id, "uid-1");
  EXPECT_EQ(join.known_online_count, 1);
  const std::string at = "2026-06-20T17:37:01.25Z";
  // Both player times are the event's own time, not the clock's, so a delayed delivery does not
  // make a player look recently seen.
  EXPECT_EQ(Player("uid-1"), "1|" + at + "|" + at + "|Ann");
  EXPECT_EQ(QueryText("SELECT first_seen_at || '|' || last_seen_at FROM player_name_history "
                      "WHERE player_id = 'uid-1' AND display_name = 'Ann'"),
            at + "|" + at);

  Delivery second = PlayerEvent("ev-2", 2, "player.respawn", "uid-2", "");
  EXPECT_EQ(Ingest(second).known_online_count, 2);
  EXPECT_EQ(Player("uid-2"), "1|" + at + "|" + at + "|uid-2");  // no name: the uid

  PalEventIngestResult leave = Ingest(PlayerEvent("ev-3", 3, "player.leave", "uid-1"));
  EXPECT_TRUE(leave.player_projected);
  EXPECT_EQ(leave.known_online_count, 1);
  EXPECT_EQ(Player("uid-1"), "0|" + at + "|" + at + "|Ann");

  // Death counts as being online: uid-1 had left, so the count goes from 1 back to 2 with uid-2
  // still there.
  EXPECT_EQ(Ingest(PlayerEvent("ev-4", 4, "player.death", "uid-1")).known_online_count, 2);
}

TEST_F(LedgerTest, EventsThatProjectNothing) {
  struct Case {
    const char* name;
    Delivery in;
  };
  // Ids and sequences differ from case to case because the cases share one store; a repeat would
  // be dropped as a duplicate and would prove nothing about projection.
  const Case cases[] = {
      {"probable identity", PlayerEvent("ev-1", 1, "player.join", "uid-1", "Ann", "probable")},
      {"blank uid", PlayerEvent("ev-2", 2, "player.join", "")},
      {"chat of a stable player", PlayerEvent("ev-3", 3, "player.chat", "uid-1")},
      {"type in other letter case", PlayerEvent("ev-4", 4, "Player.Join", "uid-1")},
  };
  for (const auto& c : cases) {
    PalEventIngestResult r = Ingest(c.in);
    EXPECT_FALSE(r.duplicate) << c.name;
    EXPECT_FALSE(r.player_projected) << c.name;
    EXPECT_EQ(r.player_id, "") << c.name;
    EXPECT_EQ(r.known_online_count, 0) << c.name;
  }
  // All four events are stored; failing to qualify for projection does not reject an event.
  EXPECT_EQ(Count("pal_events"), 4);
  EXPECT_EQ(Count("players"), 0);
  EXPECT_EQ(Count("player_name_history"), 0);
}

TEST_F(LedgerTest, AnOlderProjectedEventStillSetsLastSeen) {
  ASSERT_TRUE(Ingest(PlayerEvent("ev-1", 1, "player.join", "uid-1")).player_projected);
  Delivery older = PlayerEvent("ev-2", 2, "player.leave", "uid-1", "Old Ann");
  // Two hours before the join. The projection follows arrival order, not event order: this leave
  // still turns the player offline, moves last_seen_at back and replaces the display name.
  older.event_time = EventTime() - std::chrono::hours(2);
  ASSERT_TRUE(Ingest(older).player_projected);
  const std::string at = ToTS(older.event_time);
  EXPECT_EQ(Player("uid-1"), "0|" + at + "|" + at + "|Old Ann");
  // The first seen time stays that of the first event.
  EXPECT_EQ(QueryText("SELECT first_seen_at FROM players"), ToTS(EventTime()));
}

TEST_F(LedgerTest, SourceInstanceIdAdoptionAndMismatch) {
  struct Step {
    const char* name;
    std::string instance;
    bool mismatch;
    std::string expected_then;
    std::string latest_then;
  };
  // The steps build on one source row and must run in this order. The first non-blank id becomes
  // the expected one and stays; later ids change just the latest one. After "inst-B" the row reads
  // Inst-Ä and inst-B, and the blank step leaves both as they are.
  const Step steps[] = {
      {"first blank: nothing adopted", "  ", false, "<null>", "<null>"},
      {"first non-blank adopted", "Inst-Ä", false, "Inst-Ä", "Inst-Ä"},
      {"same id in other letter case (Unicode)", "INST-ä", false, "Inst-Ä", "INST-ä"},
      {"another id", "inst-B", true, "Inst-Ä", "inst-B"},
      {"no id keeps the latest", "", false, "Inst-Ä", "inst-B"},
  };
  int seq = 0;
  for (const auto& s : steps) {
    ++seq;
    Delivery in = Envelope("ev-" + std::to_string(seq), seq);
    in.server = PalEventServer{s.instance};
    // Moves each event one second on, so the last_event_at check proves that every step updated
    // the row, including those with a blank or mismatching id.
    in.event_time = EventTime() + std::chrono::seconds(seq);
    PalEventIngestResult r = Ingest(in);
    EXPECT_EQ(r.instance_mismatch, s.mismatch) << s.name;
    EXPECT_EQ(QueryText("SELECT IFNULL(expected_instance_id, '<null>') || '|' || "
                        "IFNULL(latest_instance_id, '<null>') FROM pal_event_sources"),
              s.expected_then + "|" + s.latest_then)
        << s.name;
    EXPECT_EQ(QueryText("SELECT last_event_at FROM pal_event_sources"), ToTS(in.event_time))
        << s.name;
  }
  // A mismatching event is stored like any other.
  EXPECT_EQ(Count("pal_events"), 5);
}

TEST_F(LedgerTest, AStoredBlankExpectedIdAdoptsTheNextOne) {
  Exec(
      "INSERT INTO pal_event_sources (source_key, expected_instance_id, latest_instance_id, "
      "last_event_at, updated_at) VALUES ('/outbox', '   ', 'old', 't', 't')");
  // White space counts as no expected id, so inst-A is adopted instead of being compared with the
  // three blanks. The stored latest id 'old' plays no part in the mismatch check.
  EXPECT_FALSE(Ingest(Envelope("ev-1", 1)).instance_mismatch);
  EXPECT_EQ(QueryText("SELECT expected_instance_id || '|' || latest_instance_id FROM "
                      "pal_event_sources"),
            "inst-A|inst-A");
}

TEST_F(LedgerTest, ModReadyColumnsFollowTheNewestModReadyEvent) {
  Delivery ready = Envelope("ready-1", 1, "mod.ready");
  ASSERT_FALSE(Ingest(ready).duplicate);
  const std::string t0 = ToTS(EventTime());
  EXPECT_EQ(Source(), "inst-A|inst-A|ps-1|ready-1|" + t0 + "|" + t0 + "|" + NowTS());

  // Older: the three columns stay, last_event_at takes the older time.
  Delivery older = Envelope("ready-0", 2, "mod.ready");
  older.producer_session_id = "ps-0";
  older.event_time = EventTime() - std::chrono::minutes(1);
  // With the clock moved, the new updated_at shows that the row was written even though its
  // mod.ready columns stayed.
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_FALSE(Ingest(older).duplicate);
  EXPECT_EQ(Source(),
            "inst-A|inst-A|ps-1|ready-1|" + t0 + "|" + ToTS(older.event_time) + "|" + NowTS());

  // Not "mod.ready" exactly: the columns stay.
  Delivery other = Envelope("ready-x", 3, "Mod.Ready");
  // The time is five minutes newer, so the letter case of the type is the sole reason the columns
  // stay.
  other.event_time = EventTime() + std::chrono::minutes(5);
  ASSERT_FALSE(Ingest(other).duplicate);
  EXPECT_EQ(QueryText("SELECT latest_mod_ready_event_id FROM pal_event_sources"), "ready-1");

  // Equal time: replaced.
  Delivery equal = Envelope("ready-2", 4, "mod.ready");
  // A new session at the same time as ready-1 shows that the comparison is "not older than", so
  // the later arrival wins a tie.
  equal.producer_session_id = "ps-2";
  ASSERT_FALSE(Ingest(equal).duplicate);
  EXPECT_EQ(QueryText("SELECT latest_producer_session_id || '|' || latest_mod_ready_event_id || "
                      "'|' || latest_mod_ready_at FROM pal_event_sources"),
            "ps-2|ready-2|" + t0);

  // A stored time that does not parse is replaced, even by an older event.
  Exec("UPDATE pal_event_sources SET latest_mod_ready_at = 'garbage'");
  Delivery after = Envelope("ready-3", 5, "mod.ready");
  // One hour older than t0, so this event would lose against the stored time if that still parsed.
  after.event_time = EventTime() - std::chrono::hours(1);
  ASSERT_FALSE(Ingest(after).duplicate);
  EXPECT_EQ(QueryText("SELECT latest_mod_ready_event_id || '|' || latest_mod_ready_at FROM "
                      "pal_event_sources"),
            "ready-3|" + ToTS(after.event_time));
}

TEST_F(LedgerTest, ABlankSourceKeyKeepsNoSourceState) {
  Delivery in = PlayerEvent("ev-1", 1, "player.join", "uid-1");
  // Space and tab count as blank. Without a source key there is no row to hold an expected
  // instance, so no mismatch can arise, while event storage and player projection go on as usual.
  in.origin.source_key = " \t";
  PalEventIngestResult r = Ingest(in);
  EXPECT_FALSE(r.duplicate);
  EXPECT_TRUE(r.player_projected);
  EXPECT_FALSE(r.instance_mismatch);
  EXPECT_EQ(Count("pal_events"), 1);
  EXPECT_EQ(Count("pal_event_sources"), 0);
}

TEST_F(LedgerTest, AFailedIngestLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string trigger;
  };
  // Each trigger aborts one statement late in the ingest; the engine's error comes back
  // unchanged and the whole transaction is gone.
  const Case cases[] = {
      {"event insert",
       "CREATE TRIGGER fail BEFORE INSERT ON pal_events BEGIN SELECT RAISE(ABORT, 'boom'); END"},
      {"source insert",
       "CREATE TRIGGER fail BEFORE INSERT ON pal_event_sources BEGIN SELECT RAISE(ABORT, "
       "'boom'); END"},
      {"player_history insert after players",
       "CREATE TRIGGER fail BEFORE INSERT ON player_history BEGIN SELECT RAISE(ABORT, 'boom'); "
       "END"},
      {"name history",
       "CREATE TRIGGER fail BEFORE INSERT ON player_name_history BEGIN SELECT RAISE(ABORT, "
       "'boom'); END"},
  };
  for (const auto& c : cases) {
    Exec(c.trigger);
    const Delivery in = PlayerEvent("ev-1", 1, "player.join", "uid-1");
    // Called directly because the Ingest helper would report the expected error as a test failure.
    auto r = IngestPalEvent(*store_, in.origin, in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "boom") << c.name;
    // Receipts matter most here: one left behind would make the retry a duplicate, and the event
    // would be lost for good.
    for (const char* table : {"pal_event_receipts", "pal_events", "pal_event_sources", "players",
                              "player_history", "player_name_history"}) {
      EXPECT_EQ(Count(table), 0) << c.name << ": " << table;
    }
    // The triggers share one name, so this one must go before the next round creates its own; it
    // would also block the final ingest.
    Exec("DROP TRIGGER fail");
  }
  // The same envelope goes in once the fault is gone.
  EXPECT_TRUE(Ingest(PlayerEvent("ev-1", 1, "player.join", "uid-1")).player_projected);
}

TEST_F(LedgerTest, ConcurrentCopiesOfTheSameEnvelopesAreStoredOnce) {
  constexpr int kEnvelopes = 20;
  constexpr int kThreads = 4;
  std::vector<Delivery> envelopes;
  for (int i = 1; i <= kEnvelopes; ++i) {
    // Odd numbers join and even ones leave, spread over five uids, so threads also compete for the
    // same player rows. With i = 7 the event is a join of uid-2.
    envelopes.push_back(PlayerEvent("ev-" + std::to_string(i), i,
                                    i % 2 ? "player.join" : "player.leave",
                                    "uid-" + std::to_string(i % 5)));
  }
  // Each thread writes to its own slot, so the tallies need no lock.
  std::vector<std::map<std::string, int>> fresh(kThreads);
  std::vector<int> failures(kThreads, 0);
  {
    // The inner scope matters: the jthread destructors join at its end, so the tallies below are
    // read after all the threads have finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop variable changes while the thread runs.
      threads.emplace_back([&, t] {
        std::vector<Delivery> mine = envelopes;
        // Seeding with the thread number gives each thread a different but repeatable order, so
        // copies of an envelope meet at varying points.
        std::shuffle(mine.begin(), mine.end(), std::mt19937(t));
        for (const auto& in : mine) {
          auto r = IngestPalEvent(*store_, in.origin, in);
          if (!r) {
            ++failures[t];
          } else if (!r->duplicate) {
            ++fresh[t][in.event_id];
          }
        }
      });
    }
  }
  std::map<std::string, int> fresh_total;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    for (const auto& [id, n] : fresh[t]) fresh_total[id] += n;
  }
  // The size check catches an envelope that no thread stored; the loop after it catches one that
  // two threads both took as new.
  ASSERT_EQ(fresh_total.size(), static_cast<size_t>(kEnvelopes));
  for (const auto& [id, n] : fresh_total) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(Count("pal_events"), kEnvelopes);
  EXPECT_EQ(Count("pal_event_receipts"), kEnvelopes);
  // 20 envelopes from 4 threads make 80 deliveries. Each receipt must hold 4: one ingest and three
  // duplicates, none lost to a concurrent update.
  EXPECT_EQ(QueryInt("SELECT SUM(delivery_count) FROM pal_event_receipts"), kEnvelopes * kThreads);
  EXPECT_EQ(
      QueryInt("SELECT COUNT(*) FROM pal_event_receipts WHERE delivery_count <> ?", {kThreads}), 0);
}

TEST_F(LedgerTest, FailureRecords) {
  PalEventFailureInput absent;
  absent.source_path = " /outbox/pending/a.json ";
  absent.failure_kind = "invalid_envelope";
  absent.error_text = " bad json ";
  absent.raw_json = "  {oops \n";
  absent.moved_to_path = " /outbox/dead-letter/a.json ";
  // A blank id becomes NULL, while raw_json above keeps its outer white space because it has other
  // content.
  absent.event_id = "  ";
  ASSERT_TRUE(RecordPalEventFailure(*store_, absent).has_value());

  PalEventFailureInput zero;
  zero.failure_kind = "unsupported_schema";
  // Raw text that is nothing but white space is stored as NULL.
  zero.raw_json = " \n";
  // Zero is a real sequence and must be stored as 0; the first record leaves the field unset and
  // gets NULL.
  zero.sequence = 0;
  zero.event_type = " mod.ready ";
  zero.producer_session_id = "ps";
  ASSERT_TRUE(RecordPalEventFailure(*store_, zero).has_value());

  // The row is looked up by failure_kind because the id is generated during the call; just its
  // length of 32 can be checked.
  const std::string row =
      "SELECT length(id) || '|' || source_path || '|' || failure_kind || '|' || error_text || '|' "
      "|| IFNULL(raw_json, '<null>') || '|' || IFNULL(moved_to_path, '<null>') || '|' || "
      "IFNULL(event_id, '<null>') || '|' || IFNULL(producer_session_id, '<null>') || '|' || "
      "IFNULL(sequence, '<null>') || '|' || IFNULL(event_type, '<null>') || '|' || created_at "
      "FROM pal_event_failures WHERE failure_kind = ?";
  const std::string now = NowTS();
  EXPECT_EQ(QueryText(row, {"invalid_envelope"}),
            "32|/outbox/pending/a.json|invalid_envelope|bad json|  {oops \n|"
            "/outbox/dead-letter/a.json|<null>|<null>|<null>|<null>|" +
                now);
  EXPECT_EQ(QueryText(row, {"unsupported_schema"}),
            "32||unsupported_schema||<null>|<null>|<null>|ps|0|mod.ready|" + now);
}

TEST_F(LedgerTest, PruneKeepsRowsExactlyThirtyDaysOldAndDeletesOlderOnes) {
  const Time now = EventTime();
  // 720 hours are 30 days: from 20 June back to 21 May at the same time of day.
  const std::string at_cutoff = ToTS(now - std::chrono::hours(720));
  const std::string older = ToTS(now - std::chrono::hours(720) - std::chrono::nanoseconds(1));
  EXPECT_EQ(at_cutoff, "2026-05-21T17:37:01.25Z");
  EXPECT_EQ(older, "2026-05-21T17:37:01.249999999Z");
  // The id doubles as the session, so both rows can use sequence 1 without clashing. The tested
  // time goes into ingested_at, last_received_at and created_at, the columns that decide the age;
  // the other time columns hold a dummy 't'.
  for (const auto& [id, ts] : {std::pair{"kept", at_cutoff}, std::pair{"gone", older}}) {
    Exec(
        "INSERT INTO pal_events (event_id, schema_version, producer_session_id, sequence, "
        "event_type, event_time_utc, source, payload_json, raw_json, ingested_at) VALUES (?, 1, "
        "?, 1, 'x', 't', 's', '{}', '{}', ?)",
        {id, id, ts});
    Exec(
        "INSERT INTO pal_event_receipts (event_id, producer_session_id, sequence, event_type, "
        "first_received_at, last_received_at, delivery_count, last_result) VALUES (?, ?, 1, 'x', "
        "'t', ?, 1, 'ingested')",
        {id, id, ts});
    Exec(
        "INSERT INTO pal_event_failures (id, source_path, failure_kind, error_text, created_at) "
        "VALUES (?, 'p', 'k', 'e', ?)",
        {id, ts});
  }
  // Source rows do not age out: this one has empty times and must survive the prune.
  Exec(
      "INSERT INTO pal_event_sources (source_key, last_event_at, updated_at) VALUES ('s', '', '')");
  ASSERT_TRUE(PrunePalEventData(*store_, now).has_value());
  for (const char* table : {"pal_events", "pal_event_receipts"}) {
    EXPECT_EQ(QueryText(std::string("SELECT group_concat(event_id) FROM ") + table), "kept")
        << table;
  }
  EXPECT_EQ(QueryText("SELECT group_concat(id) FROM pal_event_failures"), "kept");
  EXPECT_EQ(Count("pal_event_sources"), 1);
}

TEST_F(LedgerTest, ARedeliveryKeepsTheReceiptPastTheEventsPrune) {
  ASSERT_FALSE(Ingest(Envelope("ev-1", 1)).duplicate);
  clock_->Advance(std::chrono::hours(24 * 20));
  ASSERT_TRUE(Ingest(Envelope("ev-1", 1)).duplicate);
  clock_->Advance(std::chrono::hours(24 * 20));
  // Day 40: the event was ingested on day 0 and is past the 30 days, but the receipt was last
  // touched on day 20 and stays.
  ASSERT_TRUE(PrunePalEventData(*store_, clock_->Now()).has_value());
  EXPECT_EQ(Count("pal_events"), 0);
  EXPECT_EQ(Count("pal_event_receipts"), 1);
  // The receipt alone is enough to recognise the envelope after its event is gone. This delivery
  // also renews the receipt to day 40.
  EXPECT_TRUE(Ingest(Envelope("ev-1", 1)).duplicate);
  // After 30 days without a delivery the envelope is new again.
  clock_->Advance(std::chrono::hours(24 * 31));
  // Day 71, 31 days after the last delivery, so the receipt goes too and nothing is left to match
  // the envelope against.
  ASSERT_TRUE(PrunePalEventData(*store_, clock_->Now()).has_value());
  EXPECT_FALSE(Ingest(Envelope("ev-1", 1)).duplicate);
}

}  // namespace
}  // namespace vesk::db
