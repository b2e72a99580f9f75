// The game-event ledger: ingest of accepted envelopes with de-duplication, source state and
// the player projection; failure records; pruning.
#include "db/ledger.h"

#include <utility>

#include "base/ids.h"
#include "base/text.h"
#include "db/players_internal.h"

namespace vesk::db {
namespace {

using internal::NullIfBlank;

// Takes accepted game events into the ledger, where a receipt decides whether an event is new.
// Ingest looks for a receipt first, and a hit just counts one more delivery. Otherwise the
// receipt, the event row, the source state and the player projection are written in that order and
// committed together. The receipt has to come before the event row, because a unique-constraint
// failure on that row is counted on the receipt. Recording a failure and pruning are separate
// transactions that share nothing with ingest but the tables.
constexpr std::string_view kLastResultIngested = "ingested";
constexpr std::string_view kEventModReady = "mod.ready";

// Either key is enough for a hit. If the event id matches one receipt and the session with the
// sequence another, LIMIT 1 returns one of them, with no order promised.
constexpr std::string_view kFindReceipt =
    "SELECT event_id FROM pal_event_receipts WHERE event_id = ? OR (producer_session_id = ? AND "
    "sequence = ?) LIMIT 1";
constexpr std::string_view kMarkReceiptDuplicate =
    "UPDATE pal_event_receipts SET last_received_at = ?, delivery_count = delivery_count + 1, "
    "last_source_path = ?, last_result = 'duplicate' WHERE event_id = ?";
// The first delivery counts as 1 and sets both receive times, so a receipt that is not repeated
// still has a last delivery to be pruned by.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO pal_event_receipts (event_id, producer_session_id, sequence, event_type, "
    "first_received_at, last_received_at, delivery_count, last_source_path, last_result) VALUES "
    "(?, ?, ?, ?, ?, ?, 1, ?, ?)";
constexpr std::string_view kInsertEvent =
    "INSERT INTO pal_events (event_id, schema_version, producer_session_id, sequence, "
    "observed_via, observation_confidence, dedupe_key, event_type, event_time_utc, source, "
    "server_instance_id, player_name, player_uid, player_runtime_id, player_identity_confidence, "
    "payload_json, raw_json, ingested_at, source_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kSelectSource =
    "SELECT expected_instance_id, latest_mod_ready_at FROM pal_event_sources WHERE source_key = ?";
constexpr std::string_view kInsertSource =
    "INSERT INTO pal_event_sources (source_key, expected_instance_id, latest_instance_id, "
    "latest_producer_session_id, latest_mod_ready_event_id, latest_mod_ready_at, last_event_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// NULL for the latest instance or a mod-ready column keeps the stored value.
constexpr std::string_view kUpdateSource =
    "UPDATE pal_event_sources SET expected_instance_id = ?, latest_instance_id = COALESCE(?, "
    "latest_instance_id), latest_producer_session_id = COALESCE(?, latest_producer_session_id), "
    "latest_mod_ready_event_id = COALESCE(?, latest_mod_ready_event_id), latest_mod_ready_at = "
    "COALESCE(?, latest_mod_ready_at), last_event_at = ?, updated_at = ? WHERE source_key = ?";

// Counts over all remembered players, whichever source reported them.
constexpr std::string_view kCountOnlinePlayers =
    "SELECT COUNT(*) FROM players WHERE last_known_online = 1";

constexpr std::string_view kInsertFailure =
    "INSERT INTO pal_event_failures (id, source_path, failure_kind, error_text, raw_json, "
    "moved_to_path, event_id, producer_session_id, sequence, event_type, created_at) VALUES (?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kPruneEvents = "DELETE FROM pal_events WHERE ingested_at < ?";
// Repeats keep a receipt alive longer than its event. An event ingested on day 0 and delivered
// again on day 20 loses its event row after day 30 and its receipt after day 50.
constexpr std::string_view kPruneReceipts =
    "DELETE FROM pal_event_receipts WHERE last_received_at < ?";
constexpr std::string_view kPruneFailures = "DELETE FROM pal_event_failures WHERE created_at < ?";

// The accessors return references, so the empty text needs an object that outlives the call; a
// temporary would dangle.
const std::string kNoText;

// The event id of the receipt with this event id, or with this producer session and sequence;
// "" when there is none.
Result<std::string> FindExistingReceiptTx(Tx& tx, const PalEvent& in) {
  VESK_ASSIGN_OR_RETURN(Stmt st,
                        tx.Query(kFindReceipt, {in.event_id, in.producer_session_id, in.sequence}));
  VESK_ASSIGN_OR_RETURN(bool row, st.Step());
  // The empty text stands for "not found", which works as long as no receipt is stored under an
  // empty event id.
  if (!row) return std::string();
  return st.Text(0);
}

// One more delivery on the receipt of `event_id`.
Status MarkReceiptDuplicateTx(Tx& tx, std::string_view event_id, std::string_view now_ts,
                              std::string_view source_path) {
  VESK_RETURN_IF_ERROR(
      tx.Exec(kMarkReceiptDuplicate, {now_ts, NullIfBlank(source_path), event_id}));
  return {};
}

// Creates or updates the row of the source key and answers whether the event's instance id
// differs from the one the source is expected to report.
Result<bool> TouchSourceStateTx(Tx& tx, const PalEvent& in, std::string_view source_key,
                                std::string_view now_ts) {
  // Without a source key there is no row to compare with, so no mismatch is reported either.
  if (source_key.empty()) return false;
  const std::string event_ts = ToTS(in.event_time);
  const std::string& instance_id = in.ServerInstanceID();
  // A blank id becomes NULL, which the update's COALESCE turns into "keep the stored value".
  const std::optional<std::string> instance = NullIfBlank(instance_id);
  const bool mod_ready = in.event_type == kEventModReady;
  // These stay empty for other event types: NULL in a new row, and no change to the stored
  // mod-ready columns in an existing one.
  std::optional<std::string> ready_session, ready_event_id, ready_at;
  if (mod_ready) {
    ready_session = NullIfBlank(in.producer_session_id);
    ready_event_id = NullIfBlank(in.event_id);
    ready_at = event_ts;
  }

  std::string stored_expected, stored_ready_at;
  {
    VESK_ASSIGN_OR_RETURN(Stmt st, tx.Query(kSelectSource, {source_key}));
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    // For a new source the event's instance id is stored as both the expected and the latest one,
    // so there is nothing yet to differ from.
    if (!row) {
      VESK_RETURN_IF_ERROR(tx.Exec(kInsertSource, {source_key, instance, instance, ready_session,
                                                   ready_event_id, ready_at, event_ts, now_ts}));
      return false;
    }
    // TrimSpace returns a view, so the text is copied in the same expression, before the column
    // text behind it goes away.
    stored_expected = std::string(TrimSpace(st.Text(0)));
    stored_ready_at = std::string(TrimSpace(st.Text(1)));
  }

  // Case is ignored and an empty id on either side is no mismatch. With "Srv-A" expected, "srv-a"
  // agrees; "srv-b" is reported and becomes the latest instance id, while "Srv-A" stays the
  // expected one.
  const bool mismatch =
      !stored_expected.empty() && !instance_id.empty() && !EqualFold(stored_expected, instance_id);
  // The first instance id a source reports is adopted and kept.
  const std::optional<std::string> expected =
      !stored_expected.empty() ? std::optional<std::string>(stored_expected) : instance;
  // An older mod-ready event leaves the latest one alone; a stored time that does not parse
  // is replaced.
  if (mod_ready && !stored_ready_at.empty()) {
    Result<Time> stored = ParseStoredTime(stored_ready_at);
    // Just the three mod-ready columns are held back. With 12:00 stored, a mod-ready event of
    // 11:55 leaves them alone but still updates the latest instance id and the last event time. An
    // event of the same instant replaces them.
    if (stored && *stored > in.event_time) {
      ready_session.reset();
      ready_event_id.reset();
      ready_at.reset();
    }
  }
  VESK_RETURN_IF_ERROR(tx.Exec(kUpdateSource, {expected, instance, ready_session, ready_event_id,
                                               ready_at, event_ts, now_ts, source_key}));
  return mismatch;
}

// Only players with a stable identity are remembered.
bool CanProjectPlayerLifecycle(const PalEvent& in) {
  // An event without a player block gives empty texts here and is turned down by the first test.
  return !in.PlayerUID().empty() && EqualFold(in.PlayerIdentityConfidence(), "stable");
}

// The player's history row is written or updated: online or offline at the event's own time,
// under the mod's player uid. Answers whether it was.
Result<bool> ApplyProjectionTx(Tx& tx, const PalEvent& in) {
  // Both this and an event type not listed below return false before anything is written, which
  // ingest passes on as "not projected".
  if (!CanProjectPlayerLifecycle(in)) return false;
  bool online;
  // A death or a respawn also shows that the player is on the server, so either one repairs the
  // state when the join was not recorded.
  if (in.event_type == "player.join" || in.event_type == "player.respawn" ||
      in.event_type == "player.death") {
    online = true;
  } else if (in.event_type == "player.leave") {
    online = false;
  } else {
    return false;
  }
  PlayerSummaryUpsert change;
  change.player_id = in.PlayerUID();
  // A player without a name is shown under the uid, and that uid then enters the name history as
  // well.
  change.display_name = in.PlayerName().empty() ? in.PlayerUID() : in.PlayerName();
  change.online = online;
  change.seen_at = in.event_time;
  VESK_RETURN_IF_ERROR(internal::UpsertPlayerSummaryTx(tx, change));
  VESK_RETURN_IF_ERROR(internal::UpsertPlayerNameHistoryTx(
      tx, change.player_id, change.display_name, ToTS(change.seen_at)));
  return true;
}

}  // namespace

// Returns a reference into the event's own block or to the shared empty text, so the result must
// not outlive the event or a change to its block. The player accessors below work the same way.
const std::string& PalEvent::ServerInstanceID() const {
  return server ? server->instance_id : kNoText;
}
const std::string& PalEvent::PlayerName() const { return player ? player->name : kNoText; }
const std::string& PalEvent::PlayerUID() const { return player ? player->player_uid : kNoText; }
const std::string& PalEvent::PlayerRuntimeID() const {
  return player ? player->runtime_id : kNoText;
}
const std::string& PalEvent::PlayerIdentityConfidence() const {
  return player ? player->identity_confidence : kNoText;
}

Result<PalEventIngestResult> IngestPalEvent(Store& store, const PalEventOrigin& origin,
                                            const PalEvent& in) {
  // The event's texts come trimmed from the envelope parser; where it was read is trimmed here.
  const std::string_view source_key = TrimSpace(origin.source_key);
  const std::string_view source_path_text = TrimSpace(origin.source_path);
  // The one answer for all three ways a repeat shows: a receipt found, a receipt insert that
  // collides, or an event insert that collides.
  PalEventIngestResult duplicate;
  duplicate.duplicate = true;

  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // One receive time is taken for the whole ingest, so the receipt, the event row and the source
  // state agree exactly.
  const std::string now_ts = ToTS(store.Now());

  VESK_ASSIGN_OR_RETURN(std::string existing, FindExistingReceiptTx(tx, in));
  if (!existing.empty()) {
    // The count goes to the receipt that was found, which may carry another event id. If E1 was
    // stored with session S and sequence 7, an event E2 with the same S and 7 adds a delivery to
    // E1 and leaves no row of its own.
    VESK_RETURN_IF_ERROR(MarkReceiptDuplicateTx(tx, existing, now_ts, source_path_text));
    // Without this commit the delivery just counted would be lost.
    VESK_RETURN_IF_ERROR(tx.Commit());
    return duplicate;
  }

  const std::optional<std::string> source_path = NullIfBlank(source_path_text);
  if (Result<int64_t> r =
          tx.Exec(kInsertReceipt, {in.event_id, in.producer_session_id, in.sequence, in.event_type,
                                   now_ts, now_ts, source_path, kLastResultIngested});
      !r) {
    // Only a collision is read as a repeat; other engine errors go back to the caller. Nothing has
    // been written at this point, so the rollback loses nothing, and this delivery is not counted.
    if (!IsUniqueConstraintError(r.error())) return Fail(r.error());
    tx.Rollback();
    return duplicate;
  }

  // A failed statement undoes only itself: the receipt above stays in the open transaction,
  // so a unique-constraint failure here is counted on it.
  if (Result<int64_t> r = tx.Exec(
          kInsertEvent, {in.event_id, in.schema_version, in.producer_session_id, in.sequence,
                         NullIfBlank(in.observed_via), NullIfBlank(in.observation_confidence),
                         NullIfBlank(in.dedupe_key), in.event_type, ToTS(in.event_time), in.source,
                         NullIfBlank(in.ServerInstanceID()), NullIfBlank(in.PlayerName()),
                         NullIfBlank(in.PlayerUID()), NullIfBlank(in.PlayerRuntimeID()),
                         NullIfBlank(in.PlayerIdentityConfidence()), in.payload, in.raw_json,
                         now_ts, source_path});
      !r) {
    if (!IsUniqueConstraintError(r.error())) return Fail(r.error());
    // Here the event's own id is right, since its receipt was inserted just above. That receipt
    // goes from one delivery to two and its result from "ingested" to "duplicate".
    VESK_RETURN_IF_ERROR(MarkReceiptDuplicateTx(tx, in.event_id, now_ts, source_path_text));
    VESK_RETURN_IF_ERROR(tx.Commit());
    return duplicate;
  }

  PalEventIngestResult result;
  // Repeats have returned by now, so a second delivery cannot move the source state or put a
  // player online again.
  VESK_ASSIGN_OR_RETURN(result.instance_mismatch, TouchSourceStateTx(tx, in, source_key, now_ts));
  VESK_ASSIGN_OR_RETURN(result.player_projected, ApplyProjectionTx(tx, in));
  if (result.player_projected) {
    result.player_id = in.PlayerUID();
    // Read inside the transaction and after the projection, so the count includes the change this
    // event made.
    VESK_ASSIGN_OR_RETURN(result.known_online_count, tx.QueryInt(kCountOnlinePlayers));
  }
  VESK_RETURN_IF_ERROR(tx.Commit());
  return result;
}

Status RecordPalEventFailure(Store& store, const PalEventFailureInput& input) {
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // A fresh id for each call means that the same file rejected twice leaves two rows.
  const std::string id = RandomID();
  // Path, kind and error text are stored even when empty, while the optional texts become NULL
  // when blank. The raw text is stored untrimmed. Both branches for the sequence are wrapped in
  // Arg because the conditional operator needs one common type.
  VESK_RETURN_IF_ERROR(tx.Exec(
      kInsertFailure,
      {id, TrimSpace(input.source_path), TrimSpace(input.failure_kind), TrimSpace(input.error_text),
       NullIfBlank(input.raw_json), NullIfBlank(TrimSpace(input.moved_to_path)),
       NullIfBlank(TrimSpace(input.event_id)), NullIfBlank(TrimSpace(input.producer_session_id)),
       input.sequence ? Arg(*input.sequence) : Arg(nullptr),
       NullIfBlank(TrimSpace(input.event_type)), ToTS(store.Now())}));
  return tx.Commit();
}

Status PrunePalEventData(Store& store, Time now) {
  // The cutoff is made a text once, in the form the rows hold. The comparison is strict, so a row
  // exactly 30 days old stays.
  const std::string cutoff = ToTS(now - kPalEventRetention);
  VESK_ASSIGN_OR_RETURN(Tx tx, store.Begin());
  // The three deletes share the cutoff and one commit, so a failure in a later one does not leave
  // the earlier ones applied alone.
  for (std::string_view sql : {kPruneEvents, kPruneReceipts, kPruneFailures}) {
    VESK_RETURN_IF_ERROR(tx.Exec(sql, {cutoff}));
  }
  return tx.Commit();
}

}  // namespace vesk::db
