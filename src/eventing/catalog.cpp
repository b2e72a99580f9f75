/*
 * Turns constant tables of event types, tokens, payload hints and sample scripts into the
 * catalogue of events that scripts can react to, and writes that catalogue as JSON. The tables
 * hold only views and pointers to literals. MakeItem copies one item row into owning strings and
 * joins the universal tokens, the optional player record and the type's own tokens in that order.
 * The payload hints are found by event type key, with a generic answer for types that have none.
 * The code keeps no mutable state, so each call builds fresh values, and the WriteJSON overloads
 * nest from item to token and template.
 */
#include "eventing/catalog.h"

#include <iterator>
#include <utility>

#include "base/json_writer.h"
#include "base/text.h"
#include "eventing/catalog_globals.h"
#include "eventing/catalog_rows.h"

namespace vesk::eventing {
namespace internal {

// Splits a table's line-feed-joined text into owned strings:
// "$payload.joinedVia\n$payload.joinSource" gives two lines. An empty text returns early with an
// empty vector, which lets WriteJSON leave out "detailLines" for rows without any. The text must
// therefore not end in a line feed unless a further line is meant.
std::vector<std::string> DetailLines(std::string_view joined) {
  std::vector<std::string> lines;
  if (joined.empty()) return lines;
  // The split pieces are views, so each is copied into a std::string here and the result does not
  // depend on the joined text staying alive.
  for (std::string_view line : Split(joined, "\n")) lines.emplace_back(line);
  return lines;
}

// Copies one constant row into a token that owns its texts. Script versions, children, deprecation
// and replacement are not set here, so they keep the defaults of TokenDefinition and WriteJSON has
// nothing to write for them unless a caller fills them in.
TokenDefinition MakeToken(const TokenRow& row) {
  TokenDefinition token;
  token.name = std::string(row.name);
  token.description = std::string(row.description);
  token.required = row.required;
  // A null example means the row has none. The test must come first, since building a std::string
  // from a null pointer is undefined behaviour; token.example then stays unset, which the JSON
  // shows as a missing field, not as an empty text.
  if (row.example != nullptr) token.example = std::string(row.example);
  token.category = std::string(row.category);
  token.kind = std::string(row.kind);
  token.nullable = row.nullable;
  token.detail_lines = DetailLines(row.detail_lines);
  return token;
}

// Keeps the order of the rows, and one row gives exactly one token. UniversalTokens relies on this
// when it addresses tokens by their row number in kEventTokenRows.
std::vector<TokenDefinition> MakeTokens(std::span<const TokenRow> rows) {
  std::vector<TokenDefinition> tokens;
  tokens.reserve(rows.size());
  for (const TokenRow& row : rows) tokens.push_back(MakeToken(row));
  return tokens;
}

}  // namespace internal

namespace {

using internal::TokenRow;

// The eleven event tokens every item starts with. The examples of "$event_type", "$event_key",
// "$event_id" and "$payload", and the detail lines of "$payload", depend on the event type and
// are filled in by UniversalTokens.
constexpr TokenRow kEventTokenRows[] = {
    {.name = "$event_type",
     .description = "Catalog event key for the current event.",
     .required = true,
     .category = "event"},
    {.name = "$event_key",
     .description = "Catalog event key for the current event.",
     .required = true,
     .category = "event"},
    {.name = "$event_id",
     .description = "Stable event identifier emitted by the producer for the current event.",
     .required = true,
     .category = "event"},
    {.name = "$occurred_at_utc",
     .description = "UTC timestamp for when the event occurred.",
     .required = true,
     .example = "2026-07-12T16:00:01Z",
     .category = "time"},
    {.name = "$producer_session_id",
     .description = "Producer session that emitted the event.",
     .required = true,
     .example = "producer-1",
     .category = "event"},
    {.name = "$sequence",
     .description = "Monotonic event sequence within the producer session.",
     .required = true,
     .example = "42",
     .category = "event"},
    {.name = "$server_instance_id",
     .description = "Server instance identity reported by the producer when available.",
     .example = "server-a",
     .category = "server"},
    {.name = "$observed_via",
     .description = "Observation path reported by Quento when available.",
     .example = "direct_hook",
     .category = "event"},
    {.name = "$observation_confidence",
     .description = "Observation confidence reported by Quento when available.",
     .example = "direct",
     .category = "event"},
    {.name = "$source",
     .description = "Producer source identifier for the event.",
     .required = true,
     .example = "palworld.ue4ss.lua",
     .category = "event"},
    {.name = "$payload",
     .description = "Structured payload for this event. Read nested values with dot notation "
                    "such as $payload.location.x or $payload.playerUid.",
     .category = "payload",
     .kind = "object",
     .nullable = true},
};
// Zero-based positions in kEventTokenRows, used by UniversalTokens to patch single tokens. The
// compiler does not tie them to the table: after inserting, removing or moving a row, adjust them
// by hand, or the examples land on the wrong token.
constexpr size_t kEventTypeRow = 0;
constexpr size_t kEventKeyRow = 1;
constexpr size_t kEventIDRow = 2;
// Ten rows stand before "$payload", so its index is 10, the last of the eleven.
constexpr size_t kPayloadRow = 10;

// The player record of the five player types, right after the universal tokens.
constexpr TokenRow kPlayerTokenRow = {
    .name = "$player",
    .description =
        "Structured player record for the reported player. Read fields with dot "
        "notation.",
    .example = "$player.name",
    .category = "player",
    .kind = "object",
    .nullable = true,
    .detail_lines = "$player.name\n$player.uid\n$player.runtimeId\n$player.identityConfidence"};

// The token is an alias that AddEventAliases fills from "outboxPath", or from "resolvedOutboxPath"
// when the first is missing or not a text. A blank "outboxPath" still decides the lookup, so no
// alias is added and the second key is not tried.
constexpr TokenRow kModReadyRows[] = {
    {.name = "$outbox_path",
     .description = "Resolved producer outbox path when the payload exposes it.",
     .example = "C:\\Pal\\Binaries\\Win64\\Quento\\Runtime\\Outbox",
     .category = "system"},
};
// Filled from "joinedVia", then "joinSource", by a lookup that takes texts only. A number under
// either key gives no alias, though it can still be read through "$payload".
constexpr TokenRow kJoinRows[] = {
    {.name = "$joined_via",
     .description = "Join path or source when the payload exposes it.",
     .example = "direct_hook",
     .category = "player"},
};
// The alias is read from "reason", "leaveReason" and "leftReason" in that order. Renaming the
// token here changes the documentation alone; the name that scripts see at run time is the one in
// the alias table of candidate.cpp.
constexpr TokenRow kLeaveRows[] = {
    {.name = "$leave_reason",
     .description = "Leave reason when the payload exposes it.",
     .example = "disconnect",
     .category = "player"},
};
// "cause" is tried before "reason" and "deathReason": a payload with cause "fall_damage" and
// reason "unknown" gives "fall_damage".
constexpr TokenRow kDeathRows[] = {
    {.name = "$death_reason",
     .description = "Death reason when the payload exposes it.",
     .example = "fall_damage",
     .category = "player"},
};
// "spawnType" is the last key tried, so a spawnType of "bed" becomes the value only when neither
// "reason" nor "respawnReason" holds a text.
constexpr TokenRow kRespawnRows[] = {
    {.name = "$respawn_reason",
     .description = "Respawn reason or type when the payload exposes it.",
     .example = "bed",
     .category = "player"},
};
// "$N", "$N-" and "$N+" are patterns, not literal names. For the chat text "!say hi all",
// AddChatArgumentTokens stores "$0" and "$1" as "!say", "$2" as "hi" and "$3" as "all"; it stores
// no entry for the joined forms. A chat text without words gives neither numbered tokens nor
// "$chat_content".
constexpr TokenRow kChatRows[] = {
    {.name = "$chat_content",
     .description = "Chat message text when the payload exposes it.",
     .example = "Hello world",
     .category = "chat",
     .detail_lines = "Use interpolation like \"{{$chat_content}}\" inside quoted strings.\n"
                     "Split chat argument tokens like $4, $4-, and $4+ are derived from this "
                     "value."},
    {.name = "$chat_category",
     .description = "Raw chat category value when the payload exposes it.",
     .example = "Global",
     .category = "chat"},
    {.name = "$0",
     .description = "Compatibility alias for the first split chat token.",
     .example = "Hello,",
     .category = "chat",
     .detail_lines = "$0 and $1 both resolve to the first split token."},
    {.name = "$N",
     .description = "Nth split chat token using 1-based indexing.",
     .example = "$4 => you?",
     .category = "chat",
     .detail_lines = "$1 => first split token\n"
                     "$2 => second split token\n"
                     "$3 => third split token\n"
                     "Continues as $4, $5, and beyond for as many split tokens as the chat "
                     "message contains."},
    {.name = "$N-",
     .description = "Joined chat tokens 1 through N using single spaces.",
     .example = "$4- => Hello, how are you?",
     .category = "chat",
     .detail_lines = "$3- => first three split tokens joined with single spaces\n"
                     "$0- is invalid"},
    {.name = "$N+",
     .description = "Joined chat tokens N through the end using single spaces.",
     .example = "$4+ => you?",
     .category = "chat",
     .detail_lines = "$3+ => token 3 through the end joined with single spaces\n"
                     "$0+ is invalid"},
};
// Both values come from the scalar lookup, which accepts numbers, true/false and non-blank texts
// and moves on past null or blank ones. With "threshold" null and "thresholdCount" 250,
// "$threshold" is "250".
constexpr TokenRow kBackpressureRows[] = {
    {.name = "$threshold",
     .description = "Threshold value reported by the payload when available.",
     .example = "250",
     .category = "transport"},
    {.name = "$pending_count",
     .description = "Pending-count value reported by the payload when available.",
     .example = "312",
     .category = "transport"},
};
// Each token here is read from a single payload key. The ids use the text lookup, so an id sent as
// a JSON number yields no alias, while counts and flags use the scalar lookup and arrive as "2" or
// "false". "$chat_content" is present, but the numbered chat words are not listed, because the
// alias row for Discord messages does not ask for them.
constexpr TokenRow kDiscordRows[] = {
    {.name = "$discord_guild_id",
     .description = "Discord guild (server) ID.",
     .required = true,
     .example = "123456789012345678",
     .category = "discord",
     .detail_lines = "Identifies the Discord guild/server where the message was sent."},
    {.name = "$discord_guild_name",
     .description = "Discord guild (server) name.",
     .example = "My Server",
     .category = "discord"},
    {.name = "$discord_channel_id",
     .description = "Discord channel ID.",
     .required = true,
     .example = "234567890123456789",
     .category = "discord",
     .detail_lines = "Identifies the Discord channel where the message was sent."},
    {.name = "$discord_channel_name",
     .description = "Discord channel name.",
     .example = "#announcements",
     .category = "discord"},
    {.name = "$discord_channel_key",
     .description = "VESK mapping key for this channel.",
     .required = true,
     .example = "announcements",
     .category = "discord",
     .detail_lines =
         "Use this key when routing to Discord via gs_broadcast('discord', channel_key, message)."},
    {.name = "$discord_message_id",
     .description = "Discord message ID.",
     .required = true,
     .example = "345678901234567890",
     .category = "discord",
     .detail_lines = "Uniquely identifies this message on Discord."},
    {.name = "$discord_message_timestamp",
     .description = "Discord message timestamp in RFC3339 format.",
     .required = true,
     .example = "2026-07-12T14:30:45Z",
     .category = "discord",
     .detail_lines = "Indicates when the message was sent on Discord."},
    {.name = "$discord_author_id",
     .description = "Discord user ID of the message author.",
     .required = true,
     .example = "456789012345678901",
     .category = "discord",
     .detail_lines = "Identifies the user who sent the message."},
    {.name = "$discord_author_username",
     .description = "Discord username (handle) of the message author.",
     .required = true,
     .example = "exampleuser",
     .category = "discord"},
    {.name = "$discord_author_global_name",
     .description = "Discord author global display name when available.",
     .example = "Exampleuser",
     .category = "discord"},
    {.name = "$discord_author_name",
     .description = "Discord author display name.",
     .required = true,
     .example = "Exampleuser",
     .category = "discord"},
    {.name = "$discord_author_is_bot",
     .description = "Whether the author is a bot account.",
     .required = true,
     .example = "false",
     .category = "discord",
     .detail_lines = "Use this to filter out bot messages or handle them differently."},
    {.name = "$discord_author_avatar",
     .description = "Discord author avatar hash.",
     .example = "a_1234567890abcdef1234567890abcdef",
     .category = "discord",
     .detail_lines = "Used to construct the user's avatar URL on Discord."},
    {.name = "$discord_author_discriminator",
     .description = "Discord author discriminator (legacy accounts only).",
     .example = "0001",
     .category = "discord",
     .detail_lines = "Empty string for modern Discord accounts with usernames only."},
    {.name = "$discord_mentions_everyone",
     .description = "Whether the message mentions @everyone or @here.",
     .required = true,
     .example = "false",
     .category = "discord",
     .detail_lines = "True when the message uses @everyone or @here mention."},
    {.name = "$discord_mention_count",
     .description = "Number of user mentions in the message.",
     .required = true,
     .example = "2",
     .category = "discord",
     .detail_lines = "Count of individual user mentions (not counting @everyone)."},
    {.name = "$discord_attachment_count",
     .description = "Number of attachments in the message.",
     .required = true,
     .example = "0",
     .category = "discord",
     .detail_lines = "Indicates whether the message contains files or images."},
    {.name = "$discord_webhook_id",
     .description = "Discord webhook ID if the message was sent via webhook.",
     .example = "567890123456789012",
     .category = "discord",
     .detail_lines = "Empty string if the message was not sent via webhook."},
    {.name = "$discord_content_raw",
     .description = "Raw Discord message content before VESK normalizes mentions or truncates.",
     .required = true,
     .example = "Hello <@456789012345678901>",
     .category = "discord",
     .detail_lines = "The complete unmodified message text with Discord mention syntax intact."},
    {.name = "$discord_pinned",
     .description = "Whether the message is pinned in the channel.",
     .example = "false",
     .category = "discord"},
    {.name = "$discord_has_embeds",
     .description = "Whether the message contains embeds or rich content.",
     .example = "false",
     .category = "discord"},
    {.name = "$discord_has_attachments",
     .description = "Whether the message contains file attachments.",
     .example = "false",
     .category = "discord"},
    {.name = "$discord_edited_timestamp",
     .description = "Timestamp when the message was last edited, or empty if never edited.",
     .category = "discord"},
    {.name = "$chat_content",
     .description = "Normalized Discord message content.",
     .required = true,
     .example = "Hello from Discord",
     .category = "discord",
     .detail_lines = "Mention IDs are resolved and text is normalized for presentation."},
};

// One sample script as views of string literals, which live as long as the program; MakeItem
// copies them into the item.
struct TemplateRow {
  std::string_view name;
  std::string_view description;
  // Adjacent literals are joined without a separator, so every script line but the last must bring
  // its own "\n". A literal without one continues the same script line, as the long log call in
  // kDeathTemplates does.
  std::string_view script;
};

// Sample scripts for the companion client's editor; the server never runs them.
constexpr TemplateRow kJoinTemplates[] = {
    {.name = "Welcome with population count",
     .description = "Greet the player and tailor the message to how busy the server is.",
     .script =
         "# Greet the joining player, with a different message when the server is busy\n"
         "if $players_online >= 10 then\n"
         "  sendGlobalMessage(\"{{$player.name}} joined - {{$players_online}} players online!\")\n"
         "else if $players_online > 1 then\n"
         "  sendGlobalMessage(\"{{$player.name}} joined. Say hello!\")\n"
         "else\n"
         "  sendGlobalMessage(\"Welcome, {{$player.name}}. You have the server to yourself.\")\n"
         "end"},
    {.name = "Remember returning players",
     .description = "Use a global to tell a returning player apart from a new arrival.",
     .script = "# global values persist across runs and restarts\n"
               "if global.welcome_last_player == $player.name then\n"
               "  sendGlobalMessage(\"Welcome back, {{$player.name}}!\")\n"
               "else\n"
               "  sendGlobalMessage(\"{{$player.name}} has joined the server.\")\n"
               "end\n"
               "set global.welcome_last_player = $player.name\n"
               "set global.welcome_join_count = to_number(coalesce(global.welcome_join_count, "
               "0)) + 1"},
    {.name = "Direct message the current roster",
     .description = "Walk the live player list and message everyone who is online.",
     .script =
         "# for each walks $players, which is available in every script\n"
         "for each local.p in $players\n"
         "  if local.p.isOnline and local.p.displayName != $player.name then\n"
         "    sendPrivateSystemMessage(local.p.displayName, \"{{$player.name}} just joined.\")\n"
         "  end\n"
         "end"},
    {.name = "Delayed welcome",
     .description = "Wait for the player to finish loading before greeting them.",
     .script =
         "# wait takes milliseconds, so this pauses for 10 seconds\n"
         "wait(10000)\n"
         "sendPrivateSystemMessage($player.name, \"Welcome to the server, {{$player.name}}!\")"},
};

// The counter starts from 0 when the global is unset, so the first death gives 1. The message goes
// out when the remainder by 10 is zero, at 10, 20 and so on; deaths 11 to 19 are only logged.
constexpr TemplateRow kDeathTemplates[] = {
    {.name = "Count deaths per session",
     .description = "Keep a running death tally in a global and announce milestones.",
     .script = "# A global never set reads as null, and + joins text: count from a number\n"
               "set global.death_total = to_number(coalesce(global.death_total, 0)) + 1\n"
               "log(\"{{$player.name}} died ({{$death_reason}}). Total deaths: "
               "{{global.death_total}}\")\n"
               "if global.death_total % 10 == 0 then\n"
               "  sendGlobalMessage(\"That is {{global.death_total}} deaths on this server!\")\n"
               "end"},
};

// The commands compare "$0", the first word, instead of the whole text, so arguments do not stop a
// match: "!say hi all" has "!say" as "$0" and "hi all" as "$2+". The scripts use tokens from
// kChatRows and the player record, so a change to those names must be carried over here.
constexpr TemplateRow kChatTemplates[] = {
    {.name = "Chat command with arguments",
     .description = "Handle a !say command, using split chat tokens for the arguments.",
     .script = "# $0 and $1 are the command word, $2+ is everything after it\n"
               "if equals_ignore_case($0, \"!say\") then\n"
               "  if empty($2+) then\n"
               "    sendPrivateSystemMessage($player.name, \"Usage: !say <message>\")\n"
               "  else\n"
               "    sendGlobalMessage(\"[{{$player.name}}] {{$2+}}\")\n"
               "  end\n"
               "end"},
    {.name = "Report server status on demand",
     .description = "Run a server command from chat and send the reply back privately.",
     .script = "# @@(...) sends a command and captures the reply\n"
               "if equals_ignore_case($0, \"!status\") then\n"
               "  set local.reply = @@(\"Info\")\n"
               "  if empty(local.reply) then\n"
               "    sendPrivateSystemMessage($player.name, \"The server did not answer.\")\n"
               "  else\n"
               "    sendPrivateSystemMessage($player.name, local.reply)\n"
               "  end\n"
               "end"},
    {.name = "Who is online",
     .description = "Build a roster list from $players and reply with it.",
     .script = "if equals_ignore_case($0, \"!who\") then\n"
               "  set local.names = \"\"\n"
               "  for each local.p in $players\n"
               "    if local.p.isOnline then\n"
               "      set local.names = concat(local.names, \" \", local.p.displayName)\n"
               "    end\n"
               "  end\n"
               "  sendPrivateSystemMessage($player.name, concat(\"Online:\", local.names))\n"
               "end"},
    {.name = "Mirror chat to Discord",
     .description = "Relay in-game chat into a mapped Discord channel.",
     .script = "# The first argument is the Discord channel mapping key\n"
               "discord_send(\"chat\", \"**{{$player.name}}**: {{$chat_content}}\")"},
};

// These scripts use the "$discord_" aliases and "$chat_content" and no "$player" field, matching
// the Discord item, whose player_token is false.
constexpr TemplateRow kDiscordTemplates[] = {
    {.name = "Log Discord messages",
     .description = "Log all Discord messages to the server console.",
     .script =
         "# Log message from Discord\n"
         "log(format(\"discord message from {0}: {1}\", $discord_author_name, $chat_content))"},
    {.name = "Relay to server announcement",
     .description = "Relay Discord messages to Palworld server announcement.",
     .script = "# Relay Discord message to server announcement\n"
               "gs_broadcast(format(\"[Discord] {0}: {1}\", $discord_author_name, $chat_content))"},
    {.name = "Filter specific channel",
     .description = "Only handle messages from a specific mapping key.",
     .script = "# Only process messages from the 'announcements' channel\n"
               "if $discord_channel_key == \"announcements\" then\n"
               "  log(format(\"Announcement from {0}\", $discord_author_name))\n"
               "end"},
};
// One shipped event type. The rows of kShippedItems are initialised by position, so field order is
// part of the contract: two exchanged texts, or the two adjacent flags swapped, would still
// compile. The spans refer to the constant arrays above and own nothing; an empty span means no
// entries.
struct ItemRow {
  std::string_view key;
  std::string_view display_name;
  std::string_view category;
  std::string_view description;
  // Held separately because it cannot be derived from the key by one rule: the producer's types
  // put "quento." before the key, whereas the Discord item repeats its key unchanged.
  std::string_view parser_match;
  // Independent of player_token. The Discord item supports scripting but has no player record, and
  // the ready and backpressure items have neither.
  bool supports_scripting;
  bool player_token;  // "$player" stands before the own tokens
  std::span<const TokenRow> tokens;
  std::span<const TemplateRow> templates;
};

// The shipped items in shipped order: the order of the store's upserts and of the catalogue
// when the store cannot be read.
constexpr ItemRow kShippedItems[] = {
    {"mod.ready",
     "Producer Ready",
     "system",
     "Quento reported that the producer session is ready.",
     "quento.mod.ready",
     false,
     false,
     kModReadyRows,
     {}},
    {"player.join", "Player Joined", "player", "A player joined the Palworld server.",
     "quento.player.join", true, true, kJoinRows, kJoinTemplates},
    {"player.leave",
     "Player Left",
     "player",
     "A player left the Palworld server.",
     "quento.player.leave",
     true,
     true,
     kLeaveRows,
     {}},
    {"player.death", "Player Died", "player", "A player death was reported by Quento.",
     "quento.player.death", true, true, kDeathRows, kDeathTemplates},
    {"player.respawn",
     "Player Respawned",
     "player",
     "A player respawn event was reported by Quento.",
     "quento.player.respawn",
     true,
     true,
     kRespawnRows,
     {}},
    {"player.chat", "Player Chat", "chat", "A player chat message was reported by Quento.",
     "quento.player.chat", true, true, kChatRows, kChatTemplates},
    {"transport.backpressure",
     "Transport Backpressure",
     "transport",
     "Quento reported transport backpressure or queue pressure.",
     "quento.transport.backpressure",
     false,
     false,
     kBackpressureRows,
     {}},
    {"discord.message_received", "Discord Message", "discord",
     "A message was received on a configured Discord channel.", "discord.message_received", true,
     false, kDiscordRows, kDiscordTemplates},
};
// Shared by all shipped items, since ItemRow has no column for it. Giving one type its own version
// means adding a column and reading it in MakeItem; the same goes for the status.
constexpr int64_t kShippedSchemaVersion = 1;
constexpr std::string_view kShippedStatus = "active";

// The per-type documentation texts, by the trimmed key compared exactly.
struct PayloadDocRow {
  // Must be stored without surrounding blanks, because the search trims only the key it is asked
  // for and not this one.
  std::string_view key;
  // A complete token expression, shown as the example of "$payload" in the item of this type.
  std::string_view example_token;
  std::string_view detail_lines;  // joined by line feeds
};
// The payload keys named here repeat those in the alias table of candidate.cpp, so a key added
// there has to be added here by hand to be documented. The order is not the lookup order: for
// chat, "message" is listed first, while the alias lookup tries "content" before it. The Discord
// row names only some of its keys.
constexpr PayloadDocRow kPayloadDocs[] = {
    {"mod.ready", "$payload.outboxPath", "$payload.outboxPath\n$payload.resolvedOutboxPath"},
    {"player.chat", "$payload.message",
     "$payload.message\n$payload.category\n$payload.content\n$payload.text\n"
     "$payload.chatContent"},
    {"player.join", "$payload.joinedVia", "$payload.joinedVia\n$payload.joinSource"},
    {"player.death", "$payload.cause", "$payload.cause\n$payload.reason\n$payload.deathReason"},
    {"player.leave", "$payload.reason",
     "$payload.reason\n$payload.leaveReason\n$payload.leftReason"},
    {"player.respawn", "$payload.reason",
     "$payload.reason\n$payload.respawnReason\n$payload.spawnType"},
    {"transport.backpressure", "$payload.pendingCount",
     "$payload.threshold\n$payload.thresholdCount\n$payload.queueThreshold\n"
     "$payload.pendingCount\n$payload.pending\n$payload.pendingEvents\n$payload.queueDepth"},
    {"discord.message_received", "$payload.content",
     "$payload.guildId\n$payload.guildName\n$payload.channelId\n$payload.channelName\n"
     "$payload.mappingKey\n$payload.messageId\n$payload.authorId\n$payload.authorName\n"
     "$payload.authorUsername\n$payload.content\n$payload.contentRaw"},
};

// Searches the few rows in sequence and returns null for a type without documentation, which both
// callers turn into a default. " player.chat " finds its row after trimming, but "Player.Chat"
// does not. The pointer refers to the constant table, so it stays valid and must not be freed.
const PayloadDocRow* FindPayloadDoc(std::string_view event_type_key) {
  const std::string_view key = TrimSpace(event_type_key);
  for (const PayloadDocRow& row : kPayloadDocs) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Builds a complete item from its row. For "player.chat" the tokens are the eleven event tokens,
// the global ones, then "$player" and finally the six rows of kChatRows.
CatalogItem MakeItem(const ItemRow& row) {
  CatalogItem item;
  item.key = std::string(row.key);
  item.display_name = std::string(row.display_name);
  item.category = std::string(row.category);
  item.description = std::string(row.description);
  item.parser_match = std::string(row.parser_match);
  item.supports_scripting = row.supports_scripting;
  // Set for every shipped item, so there is no column for it in ItemRow.
  item.supports_ordering = true;
  item.payload_schema_version = kShippedSchemaVersion;
  item.status = std::string(kShippedStatus);
  // This assignment replaces the whole list, so it has to precede the two appending steps below;
  // placed after them it would discard the player and own tokens.
  item.tokens = UniversalTokens(row.key);
  if (row.player_token) item.tokens.push_back(internal::MakeToken(kPlayerTokenRow));
  for (const TokenRow& token : row.tokens) item.tokens.push_back(internal::MakeToken(token));
  item.templates.reserve(row.templates.size());
  for (const TemplateRow& t : row.templates) {
    // The braces fill a ScriptTemplate by position, so name, description and script must keep this
    // order.
    item.templates.push_back(
        {std::string(t.name), std::string(t.description), std::string(t.script)});
  }
  return item;
}

}  // namespace

// Writes name, description and "required" in every case, and the other fields only when they carry
// something. A reader of the JSON must take a missing flag as false and a missing list or text as
// empty.
void WriteJSON(JSONWriter& w, const TokenDefinition& token) {
  w.BeginObject();
  w.Field("name", token.name).Field("description", token.description);
  w.Field("required", token.required);
  // Tests whether an example is set, not whether it has text, so an example set to "" is still
  // written.
  if (token.example) w.Field("example", *token.example);
  if (!token.category.empty()) w.Field("category", token.category);
  if (!token.kind.empty()) w.Field("kind", token.kind);
  // Written only when true, unlike "required", which appears with either value.
  if (token.nullable) w.Field("nullable", true);
  if (!token.supported_script_versions.empty()) {
    w.FieldStrings("supportedScriptVersions", token.supported_script_versions);
  }
  if (!token.detail_lines.empty()) w.FieldStrings("detailLines", token.detail_lines);
  if (!token.children.empty()) {
    w.Key("children").BeginArray();
    // Recurses once per nesting level, giving children the same shape and omission rules as their
    // parent. It ends at tokens without children, which is what MakeToken produces.
    for (const TokenDefinition& child : token.children) WriteJSON(w, child);
    w.EndArray();
  }
  if (token.deprecated) w.Field("deprecated", true);
  if (!token.replaced_by.empty()) w.Field("replacedBy", token.replaced_by);
  w.EndObject();
}

// All three fields are written even when empty, in contrast to the optional fields of a token.
void WriteJSON(JSONWriter& w, const ScriptTemplate& script_template) {
  w.BeginObject();
  w.Field("name", script_template.name)
      .Field("description", script_template.description)
      .Field("script", script_template.script);
  w.EndObject();
}

// Writes the fixed fields first, then the tokens in the order the item holds them, so the order
// set up by MakeItem reaches the reader unchanged.
void WriteJSON(JSONWriter& w, const CatalogItem& item) {
  w.BeginObject();
  w.Field("key", item.key)
      .Field("displayName", item.display_name)
      .Field("category", item.category)
      .Field("description", item.description)
      .Field("parserMatch", item.parser_match)
      .Field("supportsScripting", item.supports_scripting)
      .Field("supportsOrdering", item.supports_ordering)
      .Field("payloadSchemaVersion", item.payload_schema_version)
      .Field("status", item.status);
  // The array is written even when it is empty, so a reader can count on the key being there.
  w.Key("tokens").BeginArray();
  for (const TokenDefinition& token : item.tokens) WriteJSON(w, token);
  w.EndArray();
  // Left out for items without sample scripts: "mod.ready" has no "templates" key at all, not an
  // empty array.
  if (!item.templates.empty()) {
    w.Key("templates").BeginArray();
    for (const ScriptTemplate& t : item.templates) WriteJSON(w, t);
    w.EndArray();
  }
  w.EndObject();
}

// Builds every item anew on each call and hands the caller full ownership, so changing the result
// does not affect later calls. Keep the result in a variable when pointers into it are needed, as
// with LookupCatalogItem.
std::vector<CatalogItem> ShippedCatalog() {
  std::vector<CatalogItem> items;
  items.reserve(std::size(kShippedItems));
  for (const ItemRow& row : kShippedItems) items.push_back(MakeItem(row));
  return items;
}

// Starts from the constant rows, fills in what depends on the event type and appends the global
// tokens. For "player.chat" the examples become "player.chat", "evt-player-chat-1" and
// "$payload.message", with five detail lines. An empty key is allowed and gives "evt-1",
// "$payload.value" and no detail lines.
std::vector<TokenDefinition> UniversalTokens(std::string_view event_type_key) {
  std::vector<TokenDefinition> tokens = internal::MakeTokens(kEventTokenRows);
  // Without a key the two examples stay unset and are missing from the JSON, instead of appearing
  // as empty texts. The key is copied as given, while the three helpers below trim it, so pass it
  // already trimmed to get matching examples.
  if (!event_type_key.empty()) {
    tokens[kEventTypeRow].example = std::string(event_type_key);
    tokens[kEventKeyRow].example = std::string(event_type_key);
  }
  tokens[kEventIDRow].example = ExampleEventID(event_type_key);
  tokens[kPayloadRow].example = PayloadExampleToken(event_type_key);
  tokens[kPayloadRow].detail_lines = PayloadDetailLines(event_type_key);
  // Appended after the patching and at the end, so the event tokens keep the positions that the
  // row constants name. Putting the globals in front would shift them all.
  std::vector<TokenDefinition> globals = GlobalStateTokens();
  // The move iterators hand over the strings instead of copying them; `globals` is left with
  // emptied tokens and is not read again.
  tokens.insert(tokens.end(), std::make_move_iterator(globals.begin()),
                std::make_move_iterator(globals.end()));
  return tokens;
}

// Gives the universal tokens without reference to one event type: "$payload" is dropped, and the
// key and id examples show a chat event. The remaining tokens keep their order and their other
// fields.
std::vector<TokenDefinition> UniversalVariables() {
  // The empty key leaves "$event_type" and "$event_key" without an example and "$event_id" with
  // "evt-1"; the loop replaces all three.
  std::vector<TokenDefinition> all = UniversalTokens("");
  std::vector<TokenDefinition> variables;
  variables.reserve(all.size());
  for (TokenDefinition& token : all) {
    if (token.name == "$payload") continue;
    // The same text ExampleEventID yields for "player.chat", the key used as the example just
    // below. Change both together so that the examples go on describing one event.
    if (token.name == "$event_id") token.example = "evt-player-chat-1";
    if (token.name == "$event_key" || token.name == "$event_type") token.example = "player.chat";
    // Moving is possible because `all` is local and each token is visited once. It must stay the
    // last step, since the name checks above need the token intact.
    variables.push_back(std::move(token));
  }
  return variables;
}

// Derives a sample id by trimming the key, turning dots into dashes and removing dashes at both
// ends. "discord.message_received" gives "evt-discord-message_received-1": underscores and inner
// dashes are kept. The result depends on the key alone, so it is the same on every call.
std::string ExampleEventID(std::string_view event_type_key) {
  std::string dashed(TrimSpace(event_type_key));
  for (char& c : dashed) {
    if (c == '.') c = '-';
  }
  const size_t first = dashed.find_first_not_of('-');
  // Reached for an empty or blank key and for one made only of dots and dashes. Without this
  // return, substr would get npos as its start and throw std::out_of_range.
  if (first == std::string::npos) return "evt-1";
  // Cannot be npos here, because the search above already found a character other than a dash. For
  // ".a.b." the text is "-a-b-", first is 1 and last is 3, so three characters, "a-b", are kept.
  const size_t last = dashed.find_last_not_of('-');
  return "evt-" + dashed.substr(first, last - first + 1) + "-1";
}

// An unknown or empty key gets the generic "$payload.value", so the result is never empty and
// "$payload" has an example for every type.
std::string PayloadExampleToken(std::string_view event_type_key) {
  const PayloadDocRow* doc = FindPayloadDoc(event_type_key);
  return std::string(doc != nullptr ? doc->example_token : "$payload.value");
}

std::vector<std::string> PayloadDetailLines(std::string_view event_type_key) {
  const PayloadDocRow* doc = FindPayloadDoc(event_type_key);
  return doc != nullptr ? internal::DetailLines(doc->detail_lines) : std::vector<std::string>{};
}

// Returns the first item whose key matches, so with duplicate keys the earlier one wins, and null
// when there is none. The pointer refers to the caller's own storage: it dangles once that is
// destroyed or, for a vector, reallocated.
const CatalogItem* LookupCatalogItem(std::span<const CatalogItem> items, std::string_view key) {
  const std::string_view wanted = TrimSpace(key);
  // A blank key is answered before the loop, so it cannot match an item whose own key is empty.
  if (wanted.empty()) return nullptr;
  for (const CatalogItem& item : items) {
    // Uses EqualFold, whereas FindPayloadDoc and AddEventAliases compare with ==. A key found here
    // may therefore be spelled differently from the item's, so pass item.key on to those, not the
    // caller's text. Only the wanted key is trimmed; the item's is compared as stored.
    if (EqualFold(item.key, wanted)) return &item;
  }
  return nullptr;
}

}  // namespace vesk::eventing
