// The live schema against the table of columns and indexes that the database format fixes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/db_store_fixture.h"

namespace vesk::db {
namespace {

struct Col {
  std::string name;
  std::string type;
  bool not_null;
  // The SQL quoting is part of the value: "''" expects DEFAULT '', "'UTC'" expects DEFAULT 'UTC',
  // and "0" expects a bare number.
  std::string dflt;  // SQL text of the default, "" when none
  // Set on each column of a composite key, not just the first.
  bool pk;
};

// N = NOT NULL, P = primary key.
Col C(std::string name, std::string type, bool not_null = false, std::string dflt = "") {
  return {std::move(name), std::move(type), not_null, std::move(dflt), false};
}
// not_null stays false here because SQLite does not derive NOT NULL from a TEXT PRIMARY KEY in an
// ordinary table; table_info reports notnull 0 unless the column says otherwise.
Col PK(std::string name, std::string type = "TEXT") {
  return {std::move(name), std::move(type), false, "", true};
}
// A key column that table_info also reports as NOT NULL. player_name_history uses it twice, which
// describes the composite key (player_id, display_name).
Col PKN(std::string name) { return {std::move(name), "TEXT", true, "", true}; }
constexpr bool N = true;

const std::vector<std::pair<std::string, std::vector<Col>>>& ExpectedTables() {
  // Built on the first call and deliberately left on the heap, so the returned reference holds
  // until the process ends and no destructor runs at exit. The two tables of expectations below
  // work the same way.
  static const auto* tables = new std::vector<std::pair<std::string, std::vector<Col>>>{
      {"meta", {PK("key"), C("value", "TEXT", N)}},
      {"users",
       {PK("id"), C("username", "TEXT", N), C("normalized_username", "TEXT", N, "''"),
        C("password_hash", "TEXT", N), C("role_id", "TEXT", N), C("role_name", "TEXT", N),
        C("is_enabled", "INTEGER", N), C("created_at", "TEXT", N),
        C("updated_at", "TEXT", N, "''")}},
      {"roles",
       {PK("id"), C("name", "TEXT", N), C("permissions", "TEXT", N), C("created_at", "TEXT", N),
        C("updated_at", "TEXT", N)}},
      {"server_settings", {PK("key"), C("value", "TEXT", N), C("updated_at", "TEXT", N)}},
      {"paired_clients",
       {PK("id"), C("label", "TEXT", N), C("first_paired_at", "TEXT", N), C("last_used_at", "TEXT"),
        C("revoked_at", "TEXT")}},
      {"sessions",
       {PK("id"), C("paired_client_id", "TEXT", N), C("user_id", "TEXT", N),
        C("access_token_hash", "TEXT", N), C("access_expires_at", "TEXT", N),
        C("refresh_token_hash", "TEXT", N), C("refresh_expires_at", "TEXT", N),
        C("created_at", "TEXT", N), C("revoked_at", "TEXT"), C("revoke_reason", "TEXT")}},
      {"ws_tickets",
       {PK("id"), C("session_id", "TEXT", N), C("paired_client_id", "TEXT", N),
        C("expires_at", "TEXT", N), C("consumed_at", "TEXT"), C("created_at", "TEXT", N)}},
      {"pairing_codes",
       {PK("id"), C("created_by_user_id", "TEXT", N), C("expires_at", "TEXT", N),
        C("consumed_at", "TEXT"), C("created_at", "TEXT", N)}},
      {"audit_events",
       {PK("id"), C("action", "TEXT", N), C("actor_username", "TEXT"),
        C("paired_client_id", "TEXT"), C("detail_json", "TEXT", N), C("created_at", "TEXT", N)}},
      {"managed_server",
       {PK("id"),
        C("display_name", "TEXT", N),
        C("install_mode", "TEXT", N),
        C("install_root", "TEXT", N),
        C("steamcmd_root", "TEXT", N),
        C("executable_path", "TEXT", N),
        C("settings_path", "TEXT", N),
        C("save_path", "TEXT", N),
        C("log_path", "TEXT", N),
        C("backup_path", "TEXT", N),
        C("quento_outbox_path", "TEXT", N, "''"),
        C("install_channel", "TEXT", N),
        C("ue4ss_managed_source_tag", "TEXT", N, "''"),
        C("ue4ss_managed_asset_name", "TEXT", N, "''"),
        C("ue4ss_managed_asset_id", "TEXT", N, "''"),
        C("ue4ss_last_applied_at", "TEXT"),
        C("quento_server_instance_id", "TEXT", N, "''"),
        C("executable_exists", "INTEGER", N),
        C("settings_exists", "INTEGER", N),
        C("log_path_exists", "INTEGER", N),
        C("save_path_exists", "INTEGER", N),
        C("rest_configured", "INTEGER", N),
        C("validation_status", "TEXT", N),
        C("updated_at", "TEXT", N)}},
      {"pending_changes",
       {PK("id"), C("area", "TEXT", N), C("summary", "TEXT", N),
        C("requires_restart", "INTEGER", N), C("requires_start", "INTEGER", N)}},
      {"startup_arguments",
       {PK("id"), C("public_lobby_enabled", "INTEGER", N), C("extra_arguments_json", "TEXT", N),
        C("updated_at", "TEXT", N)}},
      {"managed_server_settings",
       {PK("id"), C("keep_alive_enabled", "INTEGER", N),
        C("graceful_shutdown_wait_seconds", "INTEGER", N),
        C("intentional_stop_active", "INTEGER", N), C("intentional_stop_by", "TEXT"),
        C("intentional_stop_at", "TEXT"), C("updated_at", "TEXT", N)}},
      {"players",
       {PK("player_id"), C("latest_display_name", "TEXT", N), C("latest_platform_id", "TEXT"),
        C("latest_ip", "TEXT"), C("latest_level", "INTEGER"), C("last_known_online", "INTEGER", N),
        C("first_seen_at", "TEXT", N), C("last_seen_at", "TEXT", N),
        C("last_moderation_action", "TEXT"), C("updated_at", "TEXT", N)}},
      {"player_history",
       {PK("player_id"), C("latest_display_name", "TEXT", N), C("latest_platform_id", "TEXT"),
        C("latest_ip", "TEXT"), C("latest_level", "INTEGER"), C("last_known_online", "INTEGER", N),
        C("first_seen_at", "TEXT", N), C("last_seen_at", "TEXT", N),
        C("last_moderation_action", "TEXT"), C("updated_at", "TEXT", N)}},
      {"backup_settings",
       {PK("id"), C("enabled", "INTEGER", N), C("destination_folder", "TEXT", N),
        C("destination_folders_json", "TEXT", N), C("interval_minutes", "INTEGER", N),
        C("delete_backups", "INTEGER", N), C("max_backups", "INTEGER", N),
        C("last_backup_at", "TEXT"), C("updated_at", "TEXT", N)}},
      {"backup_records",
       {PK("id"), C("name", "TEXT", N), C("kind", "TEXT", N), C("status", "TEXT", N),
        C("created_at", "TEXT", N), C("created_by", "TEXT", N), C("warnings_json", "TEXT", N),
        C("total_size_bytes", "INTEGER", N), C("primary_artifact_path", "TEXT")}},
      {"backup_copies",
       {PK("id"), C("backup_id", "TEXT", N), C("destination_folder", "TEXT", N),
        C("resolved_path", "TEXT", N), C("artifact_path", "TEXT", N), C("available", "INTEGER", N),
        C("size_bytes", "INTEGER", N), C("error_text", "TEXT")}},
      {"player_name_history",
       {PKN("player_id"), PKN("display_name"), C("first_seen_at", "TEXT", N),
        C("last_seen_at", "TEXT", N)}},
      {"pal_events",
       {PK("event_id"), C("schema_version", "INTEGER", N), C("producer_session_id", "TEXT", N),
        C("sequence", "INTEGER", N), C("observed_via", "TEXT"), C("observation_confidence", "TEXT"),
        C("dedupe_key", "TEXT"), C("event_type", "TEXT", N), C("event_time_utc", "TEXT", N),
        C("source", "TEXT", N), C("server_instance_id", "TEXT"), C("player_name", "TEXT"),
        C("player_uid", "TEXT"), C("player_runtime_id", "TEXT"),
        C("player_identity_confidence", "TEXT"), C("payload_json", "TEXT", N),
        C("raw_json", "TEXT", N), C("ingested_at", "TEXT", N), C("source_path", "TEXT")}},
      {"pal_event_receipts",
       {PK("event_id"), C("producer_session_id", "TEXT", N), C("sequence", "INTEGER", N),
        C("event_type", "TEXT", N), C("first_received_at", "TEXT", N),
        C("last_received_at", "TEXT", N), C("delivery_count", "INTEGER", N),
        C("last_source_path", "TEXT"), C("last_result", "TEXT", N)}},
      {"pal_event_failures",
       {PK("id"), C("source_path", "TEXT", N), C("failure_kind", "TEXT", N),
        C("error_text", "TEXT", N), C("raw_json", "TEXT"), C("moved_to_path", "TEXT"),
        C("event_id", "TEXT"), C("producer_session_id", "TEXT"), C("sequence", "INTEGER"),
        C("event_type", "TEXT"), C("created_at", "TEXT", N)}},
      {"pal_event_sources",
       {PK("source_key"), C("expected_instance_id", "TEXT"), C("latest_instance_id", "TEXT"),
        C("latest_producer_session_id", "TEXT"), C("latest_mod_ready_event_id", "TEXT"),
        C("latest_mod_ready_at", "TEXT"), C("last_event_at", "TEXT", N),
        C("updated_at", "TEXT", N)}},
      {"event_catalog_entries",
       {PK("key"), C("display_name", "TEXT", N), C("category", "TEXT", N),
        C("description", "TEXT", N), C("parser_match", "TEXT", N),
        C("supports_scripting", "INTEGER", N), C("supports_ordering", "INTEGER", N),
        C("payload_schema_version", "INTEGER", N), C("status", "TEXT", N),
        C("tokens_json", "TEXT", N), C("templates_json", "TEXT", N), C("created_at", "TEXT", N),
        C("updated_at", "TEXT", N)}},
      {"event_script_snapshots",
       {PK("id"), C("event_type_key", "TEXT", N), C("occurred_at", "TEXT", N),
        C("captured_at", "TEXT", N), C("source", "TEXT", N), C("raw_line", "TEXT", N),
        C("tokens_json", "TEXT", N)}},
      {"event_definitions",
       {PK("id"),
        C("name", "TEXT", N),
        C("enabled", "INTEGER", N),
        C("source", "TEXT", N),
        C("event_type_key", "TEXT", N),
        C("managed_event_key", "TEXT"),
        C("retired_unsupported", "INTEGER", N),
        C("managed_override", "INTEGER", N, "0"),
        C("sort_order", "INTEGER", N),
        C("revision", "INTEGER", N),
        C("description", "TEXT", N),
        C("script", "TEXT", N),
        C("script_version", "TEXT", N),
        C("created_at", "TEXT", N),
        C("updated_at", "TEXT", N),
        C("last_execution_at", "TEXT"),
        C("last_execution_status", "TEXT", N),
        C("last_execution_error", "TEXT", N),
        C("last_successful_at", "TEXT"),
        C("last_successful_summary", "TEXT", N)}},
      {"event_script_functions",
       {PK("id"), C("name", "TEXT", N), C("enabled", "INTEGER", N, "1"),
        C("revision", "INTEGER", N, "1"), C("description", "TEXT", N, "''"),
        C("script", "TEXT", N, "''"), C("script_version", "TEXT", N), C("created_at", "TEXT", N),
        C("updated_at", "TEXT", N)}},
      {"event_script_globals",
       {PK("name"), C("value_kind", "TEXT", N), C("string_value", "TEXT"),
        C("number_value", "REAL"), C("bool_value", "INTEGER"), C("updated_at", "TEXT", N),
        C("updated_by_event_definition_id", "TEXT")}},
      {"scheduled_tasks",
       {PK("id"),
        C("name", "TEXT", N),
        C("description", "TEXT", N, "''"),
        C("script", "TEXT", N, "''"),
        C("script_version", "TEXT", N, "'NS.v1'"),
        C("enabled", "INTEGER", N, "1"),
        C("recurrence_type", "TEXT", N),
        C("recurrence_at", "TEXT", N, "'00:00'"),
        C("recurrence_days_of_week", "TEXT", N, "'[]'"),
        C("recurrence_day_of_month", "INTEGER"),
        C("recurrence_cron_expression", "TEXT"),
        C("recurrence_timezone", "TEXT", N, "'UTC'"),
        C("next_run_at", "TEXT"),
        C("last_run_at", "TEXT"),
        C("last_run_result", "TEXT", N, "''"),
        C("execution_state", "TEXT", N, "'idle'"),
        C("execution_token", "TEXT", N, "''"),
        C("execution_claimed_at", "TEXT"),
        C("execution_claimed_next_run_at", "TEXT"),
        C("created_at", "TEXT", N),
        C("updated_at", "TEXT", N)}},
      {"discord_settings",
       {PK("id"), C("enabled", "INTEGER", N, "0"), C("application_id", "TEXT", N, "''"),
        C("invite_permissions", "INTEGER", N, "0"), C("guild_id", "TEXT", N, "''"),
        C("ignore_bot_messages", "INTEGER", N, "1"),
        C("ignore_webhook_messages", "INTEGER", N, "1"), C("revision", "INTEGER", N, "1"),
        C("updated_at", "TEXT", N)}},
      {"discord_channel_mappings",
       {PK("id"), C("settings_id", "TEXT", N), C("sort_order", "INTEGER", N), C("key", "TEXT", N),
        C("channel_id", "TEXT", N), C("enabled", "INTEGER", N, "1"),
        C("script_target_enabled", "INTEGER", N, "1"),
        C("event_source_enabled", "INTEGER", N, "0")}},
  };
  return *tables;
}

// One expected named index. The columns stand in key order, since (enabled, next_run_at) and
// (next_run_at, enabled) are different indexes.
struct Index {
  std::string table;
  bool unique;
  // The suffix must be exactly " DESC", as CheckSchema builds the same text from the flag that
  // SQLite reports. Ascending columns carry no suffix.
  std::vector<std::string> columns;  // "col" or "col DESC"
};

// Keyed by index name, which SQLite keeps unique across the whole database. Each name has to begin
// with "idx_", because CheckSchema counts the live indexes by that prefix and compares the count
// with the size of this map.
const std::map<std::string, Index>& ExpectedIndexes() {
  static const auto* idx = new std::map<std::string, Index>{
      {"idx_backup_records_created", {"backup_records", false, {"created_at DESC", "id DESC"}}},
      {"idx_backup_copies_backup_id", {"backup_copies", false, {"backup_id"}}},
      {"idx_players_last_seen", {"players", false, {"last_seen_at DESC", "player_id"}}},
      {"idx_player_history_last_seen",
       {"player_history", false, {"last_seen_at DESC", "player_id"}}},
      {"idx_player_name_history_player",
       {"player_name_history", false, {"player_id", "last_seen_at DESC"}}},
      {"idx_pal_events_ingested_at", {"pal_events", false, {"ingested_at DESC"}}},
      {"idx_pal_events_event_type_time",
       {"pal_events", false, {"event_type", "event_time_utc DESC"}}},
      {"idx_pal_event_receipts_last_received",
       {"pal_event_receipts", false, {"last_received_at DESC"}}},
      {"idx_pal_event_failures_created_at", {"pal_event_failures", false, {"created_at DESC"}}},
      {"idx_event_script_snapshots_type_captured",
       {"event_script_snapshots", false, {"event_type_key", "captured_at DESC", "id DESC"}}},
      {"idx_event_definitions_type_order",
       {"event_definitions", false, {"event_type_key", "sort_order", "created_at", "id"}}},
      {"idx_event_script_functions_enabled_name",
       {"event_script_functions", false, {"enabled", "name"}}},
      {"idx_scheduled_tasks_enabled_next_run",
       {"scheduled_tasks", false, {"enabled", "next_run_at"}}},
      {"idx_discord_channel_mappings_settings_order",
       {"discord_channel_mappings", false, {"settings_id", "sort_order"}}},
      {"idx_users_normalized_username", {"users", true, {"normalized_username"}}},
      // Partial: a draft without a channel ('') maps none.
      {"idx_discord_channel_mappings_channel",
       {"discord_channel_mappings", true, {"settings_id", "channel_id"}}},
  };
  return *idx;
}

// Column sets of the UNIQUE constraints (not the primary keys), per table.
const std::map<std::string, std::set<std::vector<std::string>>>& ExpectedUniques() {
  // A table that is absent here is expected to have no UNIQUE constraint at all. Uniqueness that
  // comes from a CREATE UNIQUE INDEX, such as users.normalized_username, belongs in
  // ExpectedIndexes instead, because SQLite reports a different origin for it.
  static const auto* u = new std::map<std::string, std::set<std::vector<std::string>>>{
      {"users", {{"username"}}},
      {"sessions", {{"access_token_hash"}, {"refresh_token_hash"}}},
      {"pal_events", {{"producer_session_id", "sequence"}}},
      {"pal_event_receipts", {{"producer_session_id", "sequence"}}},
      {"event_script_functions", {{"name"}}},
      {"discord_channel_mappings", {{"settings_id", "key"}}},
  };
  return *u;
}

// Adds schema inspection to the store fixture. Both helpers work on whatever store_ points to at
// the time, so a test that opens another database must assign store_ before it calls them.
class SchemaTest : public testing::DbStoreTest {
 protected:
  // Runs one query and copies the whole result out as text, row by row. Failures are recorded with
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns one.
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    // Held only for this call. In the nested loops of CheckSchema the outer result is already
    // complete and its connection object gone before the inner query acquires one.
    auto conn = store_->Acquire();
    EXPECT_TRUE(conn.has_value());
    auto st = conn->Query(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    // A statement that did not prepare yields an empty result, so the size checks of the callers
    // fail as well.
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      EXPECT_TRUE(row.has_value());
      // Step gives an error, true for a row, or false at the end. The first and the last both stop
      // the loop; the EXPECT above tells them apart.
      if (!row || !*row) break;
      std::vector<std::string> r;
      // NULL becomes "", which makes a missing default in table_info equal to an empty Col::dflt.
      // A caller cannot tell NULL from an empty string in this result; QueryText shows NULL as
      // "<null>" where that matters.
      for (int i = 0; i < st->ColumnCount(); ++i) r.push_back(st->IsNull(i) ? "" : st->Text(i));
      out.push_back(std::move(r));
    }
    return out;
  }

  // Compares the live schema with the three expectation functions: first the tables with their
  // columns and UNIQUE constraints, then the named indexes. It only reads, so it can run after any
  // open. A failed ASSERT leaves this function but not the calling test, which goes on with its
  // own checks.
  void CheckSchema() {
    auto tables = Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    // Catches tables that the loop below would not notice, since it visits only the expected ones.
    // The number must be raised together with ExpectedTables, which lists 31 entries.
    ASSERT_EQ(tables.size(), 31u);
    for (const auto& [table, cols] : ExpectedTables()) {
      auto info = Rows("PRAGMA table_info(" + table + ")");  // constant table names of the test
      // Equal counts here, plus every expected name found below, mean that the table has exactly
      // the expected columns and no extra one.
      ASSERT_EQ(info.size(), cols.size()) << table;
      for (size_t i = 0; i < cols.size(); ++i) {
        const Col& c = cols[i];
        // Older databases gain columns at the end; compare by name.
        const std::vector<std::string>* got = nullptr;
        // In a table_info row, index 1 is the name, 2 the type, 3 the NOT NULL flag, 4 the default
        // and 5 the key position. The pointer stays valid because info is not changed while it is
        // in use.
        for (const auto& r : info) {
          if (r[1] == c.name) got = &r;
        }
        // Fatal, because the checks that follow dereference got.
        ASSERT_NE(got, nullptr) << table << "." << c.name << " missing";
        EXPECT_EQ((*got)[2], c.type) << table << "." << c.name;
        EXPECT_EQ((*got)[3], c.not_null ? "1" : "0") << table << "." << c.name;
        EXPECT_EQ((*got)[4], c.dflt) << table << "." << c.name;
        // table_info gives the 1-based position within the primary key and 0 for other columns.
        // For player_name_history the two key columns report 1 and 2, and both must count as pk.
        EXPECT_EQ((*got)[5] != "0", c.pk) << table << "." << c.name;
      }
      // Unique constraints.
      std::set<std::vector<std::string>> uniques;
      // In an index_list row, index 1 is the index name, 2 the unique flag and 3 the origin.
      for (const auto& idx : Rows("PRAGMA index_list(" + table + ")")) {
        // Origin "u" marks an index that SQLite made for a UNIQUE constraint; "pk" stands for a
        // primary key and "c" for CREATE INDEX. Without this filter each TEXT key would appear as
        // an extra constraint.
        if (idx[3] != "u") continue;
        std::vector<std::string> colnames;
        // The names arrive in key order, so {"producer_session_id", "sequence"} would not match
        // the reversed pair. The order of the constraints themselves does not matter, as they go
        // into a set.
        for (const auto& ic : Rows("PRAGMA index_info(" + idx[1] + ")")) colnames.push_back(ic[2]);
        uniques.insert(colnames);
      }
      // The iterator can be compared with end() from a second call because ExpectedUniques returns
      // the same map each time.
      auto want = ExpectedUniques().find(table);
      EXPECT_EQ(uniques, want == ExpectedUniques().end() ? std::set<std::vector<std::string>>{}
                                                         : want->second)
          << table;
    }
    // Named indexes.
    auto named =
        Rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
    // Finds surplus indexes, which the loop over the expected names cannot see. The indexes that
    // SQLite creates for constraints are named sqlite_autoindex_..., so they stay out of this
    // count.
    EXPECT_EQ(named.size(), ExpectedIndexes().size());
    for (const auto& [name, want] : ExpectedIndexes()) {
      auto rows =
          Rows("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'");
      // Fatal because rows[0] is read next.
      ASSERT_EQ(rows.size(), 1u) << name << " missing";
      EXPECT_EQ(rows[0][0], want.table) << name;
      std::vector<std::string> cols;
      for (const auto& r : Rows("PRAGMA index_xinfo(" + name + ")")) {
        // index_xinfo also lists the columns that SQLite appends to locate the row, with key flag
        // 0. For idx_backup_copies_backup_id it reports backup_id and then the rowid; only the
        // first belongs to the definition.
        if (r[5] != "1") continue;  // key columns only
        // Index 3 is the descending flag. For idx_players_last_seen the rows become "last_seen_at
        // DESC" and "player_id".
        cols.push_back(r[3] == "1" ? r[2] + " DESC" : r[2]);
      }
      EXPECT_EQ(cols, want.columns) << name;
      // index_xinfo does not tell whether the index is unique, so the flag is fetched from the
      // index list of the owning table.
      bool unique = false;
      for (const auto& r : Rows("PRAGMA index_list(" + want.table + ")")) {
        if (r[1] == name) unique = r[2] == "1";
      }
      EXPECT_EQ(unique, want.unique) << name;
    }
  }
};

TEST_F(SchemaTest, FreshDatabaseMatchesTheFormat) {
  EXPECT_TRUE(PathExists(DbPath()));
  CheckSchema();
  // The function name is unique without regard to case.
  auto coll = Rows(
      "SELECT x.coll FROM pragma_index_list('event_script_functions') l, "
      "pragma_index_xinfo(l.name) x WHERE l.origin = 'u' AND x.key = 1");
  // One row, because event_script_functions has a single UNIQUE constraint over the single column
  // name; the origin filter leaves out its named index and its primary key.
  ASSERT_EQ(coll.size(), 1u);
  EXPECT_EQ(coll[0][0], "NOCASE");
  // The engine folds UNIQUE(id) of discord_settings into its primary key; the clause is
  // still part of the definition.
  auto ddl = Rows("SELECT sql FROM sqlite_master WHERE name = 'discord_settings'");
  ASSERT_EQ(ddl.size(), 1u);
  // SQLite stores the CREATE text as it was written, so the search depends on the exact spelling,
  // including the space before the bracket.
  EXPECT_NE(ddl[0][0].find("UNIQUE (id)"), std::string::npos);
}

// Opening an existing database again must keep its identity, its first pairing time and its schema
// text, while the certificate fingerprint follows the value passed to Open. The old values are
// read first, because store_ is replaced halfway through.
TEST_F(SchemaTest, SecondOpenChangesNothing) {
  std::string server_id = store_->ServerID();
  std::string first_paired =
      QueryText("SELECT first_paired_at FROM paired_clients WHERE id = 'vesk-internal-auth'");
  // Includes the sql column, so even a table that was dropped and recreated with different wording
  // would show up as a change.
  auto before = Rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  // Moves the time on, so that a first_paired_at stamped anew by the second open would differ from
  // the saved one.
  clock_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(store_->Close().has_value());
  auto s = Store::Open(DbPath(), std::string(64, 'b'), LegacyPath(), Options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // From here on Rows and the query helpers read through the reopened store.
  store_ = *s;
  EXPECT_EQ(store_->ServerID(), server_id);
  EXPECT_EQ(store_->CertificateFingerprint(), std::string(64, 'b'));
  // Checks the stored row in addition to the value that the store object returns, which shows that
  // the new fingerprint reached the database.
  EXPECT_EQ(*store_->MetaValue("certificate_fingerprint"), std::string(64, 'b'));
  EXPECT_EQ(QueryText("SELECT first_paired_at FROM paired_clients WHERE id = "
                      "'vesk-internal-auth'"),
            first_paired);
  EXPECT_EQ(Rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"), before);
  CheckSchema();
}

// Both inserts supply id and the four NOT NULL columns that have no default, and they differ only
// in recurrence_type. The refusal of 'hourly' can therefore not come from a missing value.
TEST_F(SchemaTest, CheckConstraintOnRecurrenceType) {
  auto conn = store_->Acquire();
  ASSERT_TRUE(conn.has_value());
  auto bad = conn->Exec(
      "INSERT INTO scheduled_tasks (id, name, recurrence_type, created_at, updated_at) VALUES "
      "('t', 'n', 'hourly', 'x', 'x')");
  EXPECT_FALSE(bad.has_value());
  auto good = conn->Exec(
      "INSERT INTO scheduled_tasks (id, name, recurrence_type, created_at, updated_at) VALUES "
      "('t', 'n', 'cron', 'x', 'x')");
  // Reuses the id 't'. It would collide with the primary key if the rejected insert had left a row
  // behind.
  EXPECT_TRUE(good.has_value());
}

// The layout that earlier versions created: managed_server without its six later columns,
// users without normalized_username and updated_at, event_definitions without
// managed_override.
constexpr const char* kOlderLayout[] = {
    "CREATE TABLE users (id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_hash TEXT "
    "NOT NULL, role_id TEXT NOT NULL, role_name TEXT NOT NULL, is_enabled INTEGER NOT NULL, "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE managed_server (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, install_mode "
    "TEXT NOT NULL, install_root TEXT NOT NULL, steamcmd_root TEXT NOT NULL, executable_path "
    "TEXT NOT NULL, settings_path TEXT NOT NULL, save_path TEXT NOT NULL, log_path TEXT NOT "
    "NULL, backup_path TEXT NOT NULL, install_channel TEXT NOT NULL, executable_exists INTEGER "
    "NOT NULL, settings_exists INTEGER NOT NULL, log_path_exists INTEGER NOT NULL, "
    "save_path_exists INTEGER NOT NULL, rest_configured INTEGER NOT NULL, validation_status "
    "TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE TABLE event_definitions (id TEXT PRIMARY KEY, name TEXT NOT NULL, enabled INTEGER "
    "NOT NULL, source TEXT NOT NULL, event_type_key TEXT NOT NULL, managed_event_key TEXT, "
    "retired_unsupported INTEGER NOT NULL, sort_order INTEGER NOT NULL, revision INTEGER NOT "
    "NULL, description TEXT NOT NULL, script TEXT NOT NULL, script_version TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_execution_at TEXT, "
    "last_execution_status TEXT NOT NULL, last_execution_error TEXT NOT NULL, "
    "last_successful_at TEXT, last_successful_summary TEXT NOT NULL)",
    "CREATE TABLE player_history (player_id TEXT PRIMARY KEY, latest_display_name TEXT NOT "
    "NULL, latest_platform_id TEXT, latest_ip TEXT, latest_level INTEGER, last_known_online "
    "INTEGER NOT NULL, first_seen_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, "
    "last_moderation_action TEXT, updated_at TEXT NOT NULL)",
    "INSERT INTO users VALUES ('Boss', 'Boss', 'h', '', '', 1, '2025-01-02T03:04:05Z')",
    "INSERT INTO users VALUES ('u2', 'Helper', 'h', 'viewer', 'Viewer', 0, '')",
    "INSERT INTO managed_server VALUES ('palworld-main', 'Managed Palworld Server', 'attach', "
    "'/srv/pal', '/srv/steamcmd', 'x', 's', 'v', 'l', 'b', 'stable', 1, 1, 1, 1, 0, 'ok', "
    "'2025-01-02T03:04:05Z')",
    "INSERT INTO event_definitions VALUES ('evtdef-1', 'greet', 1, 'user', 'player.join', NULL, "
    "0, 1, 1, '', '', 'NS.v1', 'c', 'u', NULL, 'never', '', NULL, '')",
    "INSERT INTO player_history VALUES ('p1', 'Ann', 'steam_1', '10.0.0.1', 7, 1, 'f1', 'l1', "
    "'kick', 'u1')",
    "INSERT INTO player_history VALUES ('p2', 'Bo', NULL, NULL, NULL, 0, 'f2', 'l2', NULL, "
    "'u2')",
};

// Builds a database in the older layout by hand, opens it through Store and checks three results:
// the schema equals that of a fresh database, the existing rows are filled in, and the copy from
// player_history to players can be repeated.
TEST_F(SchemaTest, OlderLayoutGainsColumnsAndBackfills) {
  ASSERT_TRUE(store_->Close().has_value());
  store_.reset();
  std::string path = dir_.Sub("old/vesk.db");
  {
    ASSERT_TRUE(MkdirAll(dir_.Sub("old"), 0755).has_value());
    // Opened through Database, not Store, so that the file holds nothing but the statements of
    // kOlderLayout. Its plain CREATE TABLE statements would fail if the tables were already there.
    auto raw = Database::Open(path);
    ASSERT_TRUE(raw.has_value());
    auto conn = (*raw)->Acquire();
    ASSERT_TRUE(conn.has_value());
    // The array order matters: the tables come before the rows that go into them. The inserts name
    // no columns, so their values follow the older column order.
    for (const char* sql : kOlderLayout) ASSERT_TRUE(conn->Exec(sql).has_value()) << sql;
  }
  // The raw connection and database objects went out of scope at the brace above, before the store
  // opens the same file.
  auto s = Store::Open(path, std::string(64, 'a'), "", Options());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  store_ = *s;
  // The file started with four tables, so this passes only if Open created the other 27 and added
  // two columns to users, six to managed_server and one to event_definitions. The added columns
  // sit at the end there, which is why the comparison goes by name.
  CheckSchema();

  // Added columns carry their defaults.
  EXPECT_EQ(QueryText("SELECT quento_outbox_path || '|' || ue4ss_managed_source_tag || '|' || "
                      "ue4ss_managed_asset_name || '|' || ue4ss_managed_asset_id || '|' || "
                      "quento_server_instance_id FROM managed_server"),
            "||||");
  // Nullable and without a default, so the row that existed before the column reads NULL. The
  // other five added columns are joined with || above, which would turn the whole result into NULL
  // if one of them were NULL.
  EXPECT_EQ(QueryText("SELECT ue4ss_last_applied_at FROM managed_server"), "<null>");
  EXPECT_EQ(QueryInt("SELECT managed_override FROM event_definitions"), 0);

  // User rows are migrated: normalized names, the owner role for an empty role id, update
  // times from the creation time, or now when that is blank too.
  EXPECT_EQ(QueryText("SELECT normalized_username || '|' || role_id || '|' || role_name || '|' "
                      "|| updated_at FROM users WHERE id = 'Boss'"),
            "boss|owner|Owner|2025-01-02T03:04:05Z");
  // Row 'u2' has an empty created_at, so there is nothing to take the update time from and the
  // current time is used. The test does not advance the clock, so that is still the start time.
  EXPECT_EQ(QueryText("SELECT normalized_username || '|' || updated_at FROM users WHERE id = "
                      "'u2'"),
            "helper|" + ToTS(testing::DbTestStart()));

  // The player backfill copies both history rows unchanged.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM players"), 2);
  EXPECT_EQ(QueryText("SELECT latest_display_name || latest_platform_id || latest_ip || "
                      "latest_level || last_known_online || first_seen_at || last_seen_at || "
                      "last_moderation_action || updated_at FROM players WHERE player_id = "
                      "'p1'"),
            "Annsteam_110.0.0.171f1l1kicku1");
  // 'p2' has NULL columns, which would swallow a joined text, so one is read by itself. The copy
  // must keep NULL and not turn it into an empty string.
  EXPECT_EQ(QueryText("SELECT latest_ip FROM players WHERE player_id = 'p2'"), "<null>");

  // Rows already in players are never changed by the backfill; missing ones are copied again.
  Exec("UPDATE players SET latest_display_name = 'Changed' WHERE player_id = 'p1'");
  // The row remains in player_history, which is the source for the next backfill.
  Exec("DELETE FROM players WHERE player_id = 'p2'");
  // The backfill runs again on this open. Consequently a player deleted from players alone returns
  // as long as the history row exists.
  ReopenStoreAt(path);
  EXPECT_EQ(QueryText("SELECT latest_display_name FROM players WHERE player_id = 'p1'"), "Changed");
  // Two rows again: 'p1' kept with its changed name and 'p2' copied back.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM players"), 2);
}

// SQLite does not read the file header when it opens a file, only when a statement first needs the
// content. The error therefore surfaces in the schema step of Store::Open and carries its prefix.
TEST_F(SchemaTest, FileThatIsNotADatabaseFailsAtTheFirstStatement) {
  ASSERT_TRUE(store_->Close().has_value());
  store_.reset();
  // The content must not be empty, because SQLite takes a zero-length file for a new database. A
  // run of 'x' lacks the "SQLite format 3" header that a database file starts with.
  std::string path = dir_.Write("junk/vesk.db", std::string(4096, 'x'));
  auto s = Store::Open(path, std::string(64, 'a'), "", Options());
  ASSERT_FALSE(s.has_value());
  // The part after the prefix is SQLite's own text for SQLITE_NOTADB. The comparison is exact, so
  // a change to the prefix in the store has to be made here too.
  EXPECT_EQ(s.error().message(), "migrate sqlite schema: file is not a database");
}

}  // namespace
}  // namespace vesk::db
