// The database schema: created with IF NOT EXISTS at every open and extended by added columns
// (and one table rebuilt once), so the same statements serve a new database and every older
// one.
#include <array>
#include <string_view>

#include "base/text.h"
#include "db/store.h"

namespace vesk::db {
namespace {

// The columns of the channel mappings, shared by their table and its rebuild below.
#define VESK_DISCORD_MAPPING_COLUMNS                               \
  "(\n"                                                            \
  "  id TEXT PRIMARY KEY,\n"                                       \
  "  settings_id TEXT NOT NULL,\n"                                 \
  "  sort_order INTEGER NOT NULL,\n"                               \
  "  key TEXT NOT NULL,\n"                                         \
  "  channel_id TEXT NOT NULL,\n"                                  \
  "  enabled INTEGER NOT NULL DEFAULT 1,\n"                        \
  "  script_target_enabled INTEGER NOT NULL DEFAULT 1,\n"          \
  "  event_source_enabled INTEGER NOT NULL DEFAULT 0,\n"           \
  "  FOREIGN KEY (settings_id) REFERENCES discord_settings(id),\n" \
  "  UNIQUE (settings_id, key)\n"                                  \
  ")"

// A channel is mapped once; a mapping saved as a draft without its channel yet ('') maps none,
// so two drafts do not collide.
constexpr std::string_view kDiscordChannelIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_discord_channel_mappings_channel ON "
    "discord_channel_mappings(settings_id, channel_id) WHERE channel_id <> ''";

// Databases of earlier versions hold every channel id unique in the table itself, which an
// index cannot relax: the table is rebuilt once, in one savepoint, with its rows as they are.
constexpr std::string_view kDiscordChannelRebuild[] = {
    "SAVEPOINT discord_channel_mappings_rebuild",
    "CREATE TABLE discord_channel_mappings_rebuilt " VESK_DISCORD_MAPPING_COLUMNS,
    "INSERT INTO discord_channel_mappings_rebuilt (id, settings_id, sort_order, key, channel_id, "
    "enabled, script_target_enabled, event_source_enabled) SELECT id, settings_id, sort_order, "
    "key, channel_id, enabled, script_target_enabled, event_source_enabled FROM "
    "discord_channel_mappings",
    "DROP TABLE discord_channel_mappings",
    "ALTER TABLE discord_channel_mappings_rebuilt RENAME TO discord_channel_mappings",
    "CREATE INDEX IF NOT EXISTS idx_discord_channel_mappings_settings_order ON "
    "discord_channel_mappings(settings_id, sort_order ASC)",
    kDiscordChannelIndex,
    "RELEASE discord_channel_mappings_rebuild",
};

// Statements run in array order, so an index stands after the table it names. The numbers count
// tables only: 31 tables and 14 indexes make the 45 of the array size. A larger size than entries
// would leave empty texts at the end, and Migrate would hand those to Exec too. IF NOT EXISTS
// skips a table that is already there without comparing it, so a new column, default or CHECK
// value written here reaches new databases only. An existing table needs an entry in
// kColumnAdditions for a column, or a rebuild like that of the channel mappings for a constraint.
constexpr std::array<std::string_view, 45> kCreateStatements = {
    // 1
    R"(CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
))",
    // 2
    R"(CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  normalized_username TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL,
  role_id TEXT NOT NULL,
  role_name TEXT NOT NULL,
  is_enabled INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT ''
))",
    // 3
    R"(CREATE TABLE IF NOT EXISTS roles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  permissions TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    // 4
    R"(CREATE TABLE IF NOT EXISTS server_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    // 5
    R"(CREATE TABLE IF NOT EXISTS paired_clients (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  first_paired_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT
))",
    // 6
    R"(CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  paired_client_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  access_token_hash TEXT NOT NULL UNIQUE,
  access_expires_at TEXT NOT NULL,
  refresh_token_hash TEXT NOT NULL UNIQUE,
  refresh_expires_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  revoked_at TEXT,
  revoke_reason TEXT,
  FOREIGN KEY (paired_client_id) REFERENCES paired_clients(id),
  FOREIGN KEY (user_id) REFERENCES users(id)
))",
    // 7
    R"(CREATE TABLE IF NOT EXISTS ws_tickets (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  paired_client_id TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  consumed_at TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (session_id) REFERENCES sessions(id),
  FOREIGN KEY (paired_client_id) REFERENCES paired_clients(id)
))",
    // 8
    R"(CREATE TABLE IF NOT EXISTS pairing_codes (
  id TEXT PRIMARY KEY,
  created_by_user_id TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  consumed_at TEXT,
  created_at TEXT NOT NULL,
  FOREIGN KEY (created_by_user_id) REFERENCES users(id)
))",
    // 9
    R"(CREATE TABLE IF NOT EXISTS audit_events (
  id TEXT PRIMARY KEY,
  action TEXT NOT NULL,
  actor_username TEXT,
  paired_client_id TEXT,
  detail_json TEXT NOT NULL,
  created_at TEXT NOT NULL
))",
    // 10
    R"(CREATE TABLE IF NOT EXISTS managed_server (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  install_mode TEXT NOT NULL,
  install_root TEXT NOT NULL,
  steamcmd_root TEXT NOT NULL,
  executable_path TEXT NOT NULL,
  settings_path TEXT NOT NULL,
  save_path TEXT NOT NULL,
  log_path TEXT NOT NULL,
  backup_path TEXT NOT NULL,
  quento_outbox_path TEXT NOT NULL DEFAULT '',
  install_channel TEXT NOT NULL,
  ue4ss_managed_source_tag TEXT NOT NULL DEFAULT '',
  ue4ss_managed_asset_name TEXT NOT NULL DEFAULT '',
  ue4ss_managed_asset_id TEXT NOT NULL DEFAULT '',
  ue4ss_last_applied_at TEXT,
  quento_server_instance_id TEXT NOT NULL DEFAULT '',
  executable_exists INTEGER NOT NULL,
  settings_exists INTEGER NOT NULL,
  log_path_exists INTEGER NOT NULL,
  save_path_exists INTEGER NOT NULL,
  rest_configured INTEGER NOT NULL,
  validation_status TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    // 11
    R"(CREATE TABLE IF NOT EXISTS pending_changes (
  id TEXT PRIMARY KEY,
  area TEXT NOT NULL,
  summary TEXT NOT NULL,
  requires_restart INTEGER NOT NULL,
  requires_start INTEGER NOT NULL
))",
    // 12
    R"(CREATE TABLE IF NOT EXISTS startup_arguments (
  id TEXT PRIMARY KEY,
  public_lobby_enabled INTEGER NOT NULL,
  extra_arguments_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    // 13
    R"(CREATE TABLE IF NOT EXISTS managed_server_settings (
  id TEXT PRIMARY KEY,
  keep_alive_enabled INTEGER NOT NULL,
  graceful_shutdown_wait_seconds INTEGER NOT NULL,
  intentional_stop_active INTEGER NOT NULL,
  intentional_stop_by TEXT,
  intentional_stop_at TEXT,
  updated_at TEXT NOT NULL
))",
    // 14
    R"(CREATE TABLE IF NOT EXISTS players (
  player_id TEXT PRIMARY KEY,
  latest_display_name TEXT NOT NULL,
  latest_platform_id TEXT,
  latest_ip TEXT,
  latest_level INTEGER,
  last_known_online INTEGER NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_moderation_action TEXT,
  updated_at TEXT NOT NULL
))",
    // 15
    R"(CREATE TABLE IF NOT EXISTS player_history (
  player_id TEXT PRIMARY KEY,
  latest_display_name TEXT NOT NULL,
  latest_platform_id TEXT,
  latest_ip TEXT,
  latest_level INTEGER,
  last_known_online INTEGER NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_moderation_action TEXT,
  updated_at TEXT NOT NULL
))",
    // 16
    R"(CREATE TABLE IF NOT EXISTS backup_settings (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL,
  destination_folder TEXT NOT NULL,
  destination_folders_json TEXT NOT NULL,
  interval_minutes INTEGER NOT NULL,
  delete_backups INTEGER NOT NULL,
  max_backups INTEGER NOT NULL,
  last_backup_at TEXT,
  updated_at TEXT NOT NULL
))",
    // 17
    R"(CREATE TABLE IF NOT EXISTS backup_records (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  created_by TEXT NOT NULL,
  warnings_json TEXT NOT NULL,
  total_size_bytes INTEGER NOT NULL,
  primary_artifact_path TEXT
))",
    // 18
    R"(CREATE TABLE IF NOT EXISTS backup_copies (
  id TEXT PRIMARY KEY,
  backup_id TEXT NOT NULL,
  destination_folder TEXT NOT NULL,
  resolved_path TEXT NOT NULL,
  artifact_path TEXT NOT NULL,
  available INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  error_text TEXT,
  FOREIGN KEY (backup_id) REFERENCES backup_records(id)
))",
    "CREATE INDEX IF NOT EXISTS idx_backup_records_created ON backup_records(created_at DESC, id "
    "DESC)",
    "CREATE INDEX IF NOT EXISTS idx_backup_copies_backup_id ON backup_copies(backup_id)",
    // 19
    R"(CREATE TABLE IF NOT EXISTS player_name_history (
  player_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  PRIMARY KEY (player_id, display_name),
  FOREIGN KEY (player_id) REFERENCES player_history(player_id)
))",
    "CREATE INDEX IF NOT EXISTS idx_players_last_seen ON players(last_seen_at DESC, player_id ASC)",
    "CREATE INDEX IF NOT EXISTS idx_player_history_last_seen ON player_history(last_seen_at DESC, "
    "player_id ASC)",
    "CREATE INDEX IF NOT EXISTS idx_player_name_history_player ON player_name_history(player_id, "
    "last_seen_at DESC)",
    // 20
    R"(CREATE TABLE IF NOT EXISTS pal_events (
  event_id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  producer_session_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  observed_via TEXT,
  observation_confidence TEXT,
  dedupe_key TEXT,
  event_type TEXT NOT NULL,
  event_time_utc TEXT NOT NULL,
  source TEXT NOT NULL,
  server_instance_id TEXT,
  player_name TEXT,
  player_uid TEXT,
  player_runtime_id TEXT,
  player_identity_confidence TEXT,
  payload_json TEXT NOT NULL,
  raw_json TEXT NOT NULL,
  ingested_at TEXT NOT NULL,
  source_path TEXT,
  UNIQUE (producer_session_id, sequence)
))",
    "CREATE INDEX IF NOT EXISTS idx_pal_events_ingested_at ON pal_events(ingested_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_pal_events_event_type_time ON pal_events(event_type, "
    "event_time_utc DESC)",
    // 21
    R"(CREATE TABLE IF NOT EXISTS pal_event_receipts (
  event_id TEXT PRIMARY KEY,
  producer_session_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  first_received_at TEXT NOT NULL,
  last_received_at TEXT NOT NULL,
  delivery_count INTEGER NOT NULL,
  last_source_path TEXT,
  last_result TEXT NOT NULL,
  UNIQUE (producer_session_id, sequence)
))",
    "CREATE INDEX IF NOT EXISTS idx_pal_event_receipts_last_received ON "
    "pal_event_receipts(last_received_at DESC)",
    // 22
    R"(CREATE TABLE IF NOT EXISTS pal_event_failures (
  id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  failure_kind TEXT NOT NULL,
  error_text TEXT NOT NULL,
  raw_json TEXT,
  moved_to_path TEXT,
  event_id TEXT,
  producer_session_id TEXT,
  sequence INTEGER,
  event_type TEXT,
  created_at TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_pal_event_failures_created_at ON "
    "pal_event_failures(created_at DESC)",
    // 23
    R"(CREATE TABLE IF NOT EXISTS pal_event_sources (
  source_key TEXT PRIMARY KEY,
  expected_instance_id TEXT,
  latest_instance_id TEXT,
  latest_producer_session_id TEXT,
  latest_mod_ready_event_id TEXT,
  latest_mod_ready_at TEXT,
  last_event_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    // 24
    R"(CREATE TABLE IF NOT EXISTS event_catalog_entries (
  key TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  category TEXT NOT NULL,
  description TEXT NOT NULL,
  parser_match TEXT NOT NULL,
  supports_scripting INTEGER NOT NULL,
  supports_ordering INTEGER NOT NULL,
  payload_schema_version INTEGER NOT NULL,
  status TEXT NOT NULL,
  tokens_json TEXT NOT NULL,
  templates_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    // 25
    R"(CREATE TABLE IF NOT EXISTS event_script_snapshots (
  id TEXT PRIMARY KEY,
  event_type_key TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  captured_at TEXT NOT NULL,
  source TEXT NOT NULL,
  raw_line TEXT NOT NULL,
  tokens_json TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_event_script_snapshots_type_captured ON "
    "event_script_snapshots(event_type_key, captured_at DESC, id DESC)",
    // 26
    R"(CREATE TABLE IF NOT EXISTS event_definitions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  source TEXT NOT NULL,
  event_type_key TEXT NOT NULL,
  managed_event_key TEXT,
  retired_unsupported INTEGER NOT NULL,
  managed_override INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  description TEXT NOT NULL,
  script TEXT NOT NULL,
  script_version TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_execution_at TEXT,
  last_execution_status TEXT NOT NULL,
  last_execution_error TEXT NOT NULL,
  last_successful_at TEXT,
  last_successful_summary TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_event_definitions_type_order ON "
    "event_definitions(event_type_key, sort_order ASC, created_at ASC, id ASC)",
    // 27
    R"(CREATE TABLE IF NOT EXISTS event_script_functions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  enabled INTEGER NOT NULL DEFAULT 1,
  revision INTEGER NOT NULL DEFAULT 1,
  description TEXT NOT NULL DEFAULT '',
  script TEXT NOT NULL DEFAULT '',
  script_version TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_event_script_functions_enabled_name ON "
    "event_script_functions(enabled, name)",
    // 28
    R"(CREATE TABLE IF NOT EXISTS event_script_globals (
  name TEXT PRIMARY KEY,
  value_kind TEXT NOT NULL,
  string_value TEXT,
  number_value REAL,
  bool_value INTEGER,
  updated_at TEXT NOT NULL,
  updated_by_event_definition_id TEXT
))",
    // 29
    R"(CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  script TEXT NOT NULL DEFAULT '',
  script_version TEXT NOT NULL DEFAULT 'NS.v1',
  enabled INTEGER NOT NULL DEFAULT 1,
  recurrence_type TEXT NOT NULL CHECK (recurrence_type IN ('once', 'daily', 'weekly', 'monthly', 'cron')),
  recurrence_at TEXT NOT NULL DEFAULT '00:00',
  recurrence_days_of_week TEXT NOT NULL DEFAULT '[]',
  recurrence_day_of_month INTEGER,
  recurrence_cron_expression TEXT,
  recurrence_timezone TEXT NOT NULL DEFAULT 'UTC',
  next_run_at TEXT,
  last_run_at TEXT,
  last_run_result TEXT NOT NULL DEFAULT '',
  execution_state TEXT NOT NULL DEFAULT 'idle',
  execution_token TEXT NOT NULL DEFAULT '',
  execution_claimed_at TEXT,
  execution_claimed_next_run_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))",
    "CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_enabled_next_run ON scheduled_tasks(enabled, "
    "next_run_at)",
    // 30
    R"(CREATE TABLE IF NOT EXISTS discord_settings (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  application_id TEXT NOT NULL DEFAULT '',
  invite_permissions INTEGER NOT NULL DEFAULT 0,
  guild_id TEXT NOT NULL DEFAULT '',
  ignore_bot_messages INTEGER NOT NULL DEFAULT 1,
  ignore_webhook_messages INTEGER NOT NULL DEFAULT 1,
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  UNIQUE (id)
))",
    // 31
    "CREATE TABLE IF NOT EXISTS discord_channel_mappings " VESK_DISCORD_MAPPING_COLUMNS,
    "CREATE INDEX IF NOT EXISTS idx_discord_channel_mappings_settings_order ON "
    "discord_channel_mappings(settings_id, sort_order ASC)",
};

#undef VESK_DISCORD_MAPPING_COLUMNS

// Columns that databases of earlier versions lack; a duplicate column is the normal case.
constexpr std::array<std::string_view, 9> kColumnAdditions = {
    "ALTER TABLE managed_server ADD COLUMN quento_outbox_path TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE managed_server ADD COLUMN ue4ss_managed_source_tag TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE managed_server ADD COLUMN ue4ss_managed_asset_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE managed_server ADD COLUMN ue4ss_managed_asset_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE managed_server ADD COLUMN ue4ss_last_applied_at TEXT",
    "ALTER TABLE managed_server ADD COLUMN quento_server_instance_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE users ADD COLUMN normalized_username TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE users ADD COLUMN updated_at TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE event_definitions ADD COLUMN managed_override INTEGER NOT NULL DEFAULT 0",
};

// Copies into players the player_history rows whose player_id has no row there yet. With A and B
// in the history and only A in players, just B is inserted, and A keeps its present values even
// where the history differs. Once the players are all present, a later open copies nothing. As it
// runs at every open, a row removed from players alone comes back at the next one while its
// history row remains. Both column lists are written out in the same order, so the copy doesn't
// depend on how either table orders its columns; a column added to both tables must be added to
// both lists.
constexpr std::string_view kPlayerBackfill =
    "INSERT INTO players (player_id, latest_display_name, latest_platform_id, latest_ip, "
    "latest_level, last_known_online, first_seen_at, last_seen_at, last_moderation_action, "
    "updated_at) "
    "SELECT h.player_id, h.latest_display_name, h.latest_platform_id, h.latest_ip, "
    "h.latest_level, h.last_known_online, h.first_seen_at, h.last_seen_at, "
    "h.last_moderation_action, h.updated_at FROM player_history h "
    "WHERE NOT EXISTS (SELECT 1 FROM players p WHERE p.player_id = h.player_id)";

// Puts one shared context on the failures of Migrate and of the rebuild. It is applied once, where
// the engine's error is first seen: the rebuild returns errors that already carry it, so Migrate
// passes those on unwrapped.
Error SchemaError(const Error& err) { return Wrap(err, "migrate sqlite schema"); }

// Rebuilds the channel mappings of an earlier version's database (see kDiscordChannelRebuild);
// a table already in the present form is left alone.
Status RelaxDiscordChannelUniqueness(Conn& conn) {
  // SQLite keeps the text of each CREATE TABLE in sqlite_master, and the old constraint is
  // recognised by that text. A table declared with UNIQUE (settings_id, channel_id) counts 1; the
  // present form, with UNIQUE (settings_id, key), counts 0. The match depends on the exact spacing
  // and column order, so that phrase must stay out of VESK_DISCORD_MAPPING_COLUMNS: with it there,
  // the rebuilt table would match again and be rebuilt at every open. The table always exists by
  // now, as Migrate runs the create statements first.
  auto old_form = conn.QueryInt(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
      "'discord_channel_mappings' AND sql LIKE '%UNIQUE (settings_id, channel_id)%'");
  // A failed look-up ends the migration instead of counting as the present form, since going on
  // could leave the old constraint in force unnoticed.
  if (!old_form) return Fail(SchemaError(old_form.error()));
  // This is the path of a new database and of one rebuilt at an earlier open, because the rebuilt
  // table's stored text has only the (settings_id, key) constraint.
  if (*old_form == 0) return {};
  // The order of the steps carries the data over: the rows are copied before the old table is
  // dropped, and the drop frees the name that the rename needs. Dropping a table also drops its
  // indexes, so both are created again afterwards, on the renamed table. Outside a transaction a
  // savepoint starts one, and the closing RELEASE commits it, so another connection sees either
  // the old table or the finished new one. A column added to the mappings must also go into both
  // lists of the INSERT, or its values would be lost in the copy.
  for (std::string_view sql : kDiscordChannelRebuild) {
    // On a failure, ROLLBACK TO undoes the steps done so far but leaves the savepoint open, so a
    // RELEASE has to follow to close it; without that the connection would stay inside the
    // transaction. If the copy fails, for example, the half-filled new table disappears and the
    // old table is still in place with its rows, ready for another attempt at the next open. When
    // the SAVEPOINT statement itself is what failed, there is nothing to undo and both clean-up
    // statements fail as well.
    if (auto r = conn.Exec(sql); !r) {
      (void)conn.Exec("ROLLBACK TO discord_channel_mappings_rebuild");
      (void)conn.Exec("RELEASE discord_channel_mappings_rebuild");
      // The results of the clean-up are dropped on purpose, so the caller gets the error of the
      // step that failed and not a later one from the rollback.
      return Fail(SchemaError(r.error()));
    }
  }
  return {};
}

}  // namespace

// Brings the database behind the connection to the present schema: tables and indexes, then the
// channel mappings, then added columns, then the player rows. Each step can be repeated on a
// database that already has it, which is what allows running the whole sequence at every open. No
// transaction is opened around it: after a failure, the statements that already succeeded are not
// undone here, and the next open goes through them again and continues from there. A new step must
// keep to this, having no effect or a recognised failure when its work is already done.
Status Migrate(Conn& conn) {
  // In an older database this loop runs before the missing columns are added. An index listed in
  // kCreateStatements therefore must not use a column that such a database gets only from
  // kColumnAdditions, such as managed_override: its creation would fail here and the ALTER
  // statements would never be reached.
  for (std::string_view sql : kCreateStatements) {
    if (auto r = conn.Exec(sql); !r) return Fail(SchemaError(r.error()));
  }
  // The channel index needs the present form of its table, which an earlier version's
  // database gets first.
  VESK_RETURN_IF_ERROR(RelaxDiscordChannelUniqueness(conn));
  // This creates the index in a new database, which never goes through the rebuild. After a
  // rebuild the index exists already and IF NOT EXISTS makes this a no-op. It is kept out of
  // kCreateStatements because those run before the old table is replaced.
  if (auto r = conn.Exec(kDiscordChannelIndex); !r) return Fail(SchemaError(r.error()));
  // The create statements already declare these columns, so in a new database each ALTER fails as
  // a duplicate; in an older one it adds what is missing. The type and default must agree in both
  // places, or new and older databases would differ. SQLite adds a NOT NULL column only with a
  // default that is not null, and existing rows then read as that default: an older event
  // definition gets managed_override 0. A column without NOT NULL, such as ue4ss_last_applied_at,
  // needs none and reads as NULL.
  for (std::string_view sql : kColumnAdditions) {
    auto r = conn.Exec(sql);
    // SQLite has no error code of its own for an existing column, so the message decides.
    // "duplicate column name: updated_at" contains the phrase and the loop goes on to the next
    // column; a missing table or a failed write does not contain it and ends the migration.
    // Lowering the letters first makes the test independent of the message's case. The test reads
    // the engine's error before SchemaError adds its context.
    if (!r &&
        AsciiToLower(r.error().message()).find("duplicate column name") == std::string::npos) {
      return Fail(SchemaError(r.error()));
    }
  }
  // Both player tables exist by now, from the first loop. A failure here fails the whole
  // migration, although the schema itself is already complete at this point.
  if (auto r = conn.Exec(kPlayerBackfill); !r) return Fail(SchemaError(r.error()));
  return {};
}

}  // namespace vesk::db
