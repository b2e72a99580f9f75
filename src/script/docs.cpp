/*
 * Fills in the help of a built-in: a description, an example and, for some, a long detail text.
 * The texts are constant data in two tables, and DocumentBuiltin looks the definition's name up in
 * both and copies what it finds. The Discord details come from DiscordBuiltinDetail, which is
 * asked last and wins. A name must be spelled alike in the definition and in the tables, as the
 * lookup has no other key and reports no miss.
 */
#include "script/docs.h"

#include <string>

#include "script/specs.h"

namespace vesk::script {
namespace {

// Holds views instead of strings, so that the table can be constexpr and needs no set-up at run
// time. The views stay valid because they point at string literals, which live as long as the
// program.
struct BuiltinDoc {
  // The key, compared byte for byte with the definition's name, so letter case counts. The capture
  // operator has a row too, under "@@".
  std::string_view name;
  // Shown as written: the {0} and {{$token}} in the row of format are part of the text and nothing
  // here expands them.
  std::string_view description;
  // Script source. Its inner quotes are escaped for C++ only, so the row of starts_with is stored
  // as starts_with($chat_content, "!").
  std::string_view example;
};

// In table order.
constexpr BuiltinDoc kBuiltinDocs[] = {
    {"trim", "Returns the text without leading and trailing white space.", "trim($chat_content)"},
    {"lower", "Returns the text in lower case.", "lower($player.name)"},
    {"upper", "Returns the text in upper case.", "upper($player.name)"},
    {"starts_with", "Returns true when the first string starts with the second.",
     "starts_with($chat_content, \"!\")"},
    {"contains", "Returns true when the first string contains the second.",
     "contains($chat_content, \"help\")"},
    {"empty",
     "Returns true when the value is null, an empty string, an empty list or an empty object.",
     "empty($chat_content)"},
    {"format",
     "Formats text using {0}, {1}, and so on. Quoted strings also support {{$token}} "
     "interpolation directly in NS.v1.",
     "format(\"{0} joined\", $player.name)"},
    {"get",
     "Reads an object field or array entry from a structured script value. Object fields can "
     "also be read with dot notation such as local.identity.matched.",
     "get(getLivePlayerRoster(), \"items\")"},
    {"count",
     "Returns the number of entries of a list or object, or the number of bytes of a string.",
     "count($players)"},
    {"ends_with", "Returns true when the first string ends with the second.",
     "ends_with($chat_content, \"?\")"},
    {"trim_start", "Returns the text without leading white space.", "trim_start($chat_content)"},
    {"trim_end", "Returns the text without trailing white space.", "trim_end($chat_content)"},
    {"replace", "Returns the text with the first occurrence of from replaced by to.",
     "replace($chat_content, \"!help\", \"\")"},
    {"replace_all", "Returns the text with every occurrence of from replaced by to.",
     "replace_all($chat_content, \"_\", \" \")"},
    {"substring",
     "Returns a substring from the provided zero-based start index, optionally limited by "
     "length. Indexes count characters, not bytes.",
     "substring($chat_content, 0, 24)"},
    {"length", "Returns the number of characters of the text.", "length($chat_content)"},
    {"concat", "Joins the texts of all arguments into one string.",
     "concat($player.name, \" joined the server\")"},
    {"left", "Returns the first count characters of the text.", "left($chat_content, 10)"},
    {"right", "Returns the last count characters of the text.", "right($player.name, 4)"},
    {"pad_left", "Widens the text to the given length by adding the pad text on the left.",
     "pad_left(to_string($players_online), 3, \"0\")"},
    {"pad_right", "Widens the text to the given length by adding the pad text on the right.",
     "pad_right($player.name, 16)"},
    {"index_of",
     "Returns the byte offset of the first occurrence of the search text, or -1 when it is "
     "absent.",
     "index_of($chat_content, \" \")"},
    {"last_index_of",
     "Returns the byte offset of the last occurrence of the search text, or -1 when it is "
     "absent.",
     "last_index_of($chat_content, \" \")"},
    {"contains_any", "Returns true when the text contains any of the search texts.",
     "contains_any($chat_content, \"grief\", \"cheat\")"},
    {"equals_ignore_case", "Returns true when both texts are equal, ignoring letter case.",
     "equals_ignore_case($chat_content, \"!rules\")"},
    {"matches", "Returns true when the value matches the supplied regular expression.",
     "matches($chat_content, \"^![a-z]+$\")"},
    {"pluralize",
     "Returns the singular word for a count of exactly one, otherwise the plural (the singular "
     "with an s when no plural is given).",
     "pluralize($players_online, \"player\")"},
    {"exists", "Returns true unless the value is null.", "exists($player.name)"},
    {"coalesce", "Returns the first argument that is not null, or null when all are.",
     "coalesce(global.help_count, 0)"},
    {"to_string", "Returns the text form of the value.", "to_string($players_online)"},
    {"to_number", "Converts the value to a number.", "to_number($1)"},
    {"to_bool", "Returns the truthiness of the value as a boolean.", "to_bool(global.enabled)"},
    {"abs", "Returns the absolute value of the number.", "abs(local.delta)"},
    {"min", "Returns the smallest of the numbers.", "min($players_online, 10)"},
    {"max", "Returns the largest of the numbers.", "max(global.peak_players, $players_online)"},
    {"round", "Returns the nearest whole number, halves rounded away from zero.",
     "round(local.average)"},
    {"floor", "Returns the number rounded down.", "floor(local.average)"},
    {"ceil", "Returns the number rounded up.", "ceil(local.average)"},
    {"clamp", "Returns the value limited to the range from min to max.",
     "clamp(to_number($1), 1, 60)"},
    {"chance", "Returns true with the requested percentage probability from 0 through 100.",
     "chance(25)"},
    {"is_between", "Returns true when the value lies between min and max, both included.",
     "is_between($hour, 22, 23)"},
    {"duration_seconds", "Returns the number of seconds of a duration text such as 5m or 1h30m.",
     "duration_seconds(\"5m\")"},
    {"elapsed_seconds",
     "Returns the seconds elapsed between an RFC3339 timestamp and the current event time.",
     "elapsed_seconds(global.last_seen_at)"},
    {"wait", "Pauses the script for the requested number of milliseconds, then continues.",
     "wait(5000)"},
    {"resolvePlayerIdentity",
     "Resolves a display name or player ID to one known player and returns its identity.",
     "set local.identity = resolvePlayerIdentity($player.name)"},
    {"getLivePlayerRoster",
     "Returns the player roster: the players online now merged with the remembered players.",
     "set local.roster = getLivePlayerRoster()"},
    {"sendGlobalMessage", "Broadcasts a message to every player on the game server.",
     "sendGlobalMessage(\"Welcome {{$player.name}}!\")"},
    {"sendPrivateSystemMessage",
     "Checks a private system message for one player. Delivery is not available in this build, "
     "so the result always reports not_implemented.",
     "sendPrivateSystemMessage($player.name, \"Welcome back!\")"},
    {"discord_send", "Sends a plain text message to a Discord channel.",
     "discord_send(\"general\", format(\"{0} joined\", $player.name))"},
    {"discord_embed", "Sends an embed with a title and description to a Discord channel.",
     "discord_embed(\"general\", \"Server update\", \"Restart in 5 minutes.\")"},
    {"discord_status", "Sets the Discord bot's presence to an activity kind and text.",
     "discord_status(\"playing\", format(\"{0} online\", $players_online))"},
    {"copy_file",
     "Copies one file, optionally compressed as a ZIP archive, between the managed server's "
     "folders.",
     "copy_file(\"Pal/Saved/Config/WindowsServer/PalWorldSettings.ini\", \"exports\")"},
    {"copy_dir",
     "Copies a folder, optionally compressed as a ZIP archive, between the managed server's "
     "folders.",
     "copy_dir(\"Pal/Saved/SaveGames\", \"snapshots\", true)"},
    {"player",
     "Returns a structured player record, or null when the reference does not uniquely "
     "resolve.",
     "set local.who = player($player.name)"},
    {"player_exists", "Returns true when the reference names one known player, online or not.",
     "if player_exists($player.name) then"},
    {"player_online", "Returns true when the referenced player is online.",
     "if player_online($1) then"},
    {"player_banned", "Returns true when the referenced player is banned.",
     "if player_banned($player.name) then"},
    {"discord_embed_send", "Sends an embed built from an embed object to a Discord channel.",
     "discord_embed_send(\"general\", local.embed)"},
    {"discord_reply",
     "Replies to a Discord message. The replied user is not pinged unless the final argument is "
     "true.",
     "discord_reply(\"general\", $discord_message_id, \"Acknowledged\", false)"},
    {"discord_edit", "Replaces the text of a Discord message sent by the bot.",
     "discord_edit(\"general\", local.sent.messageId, \"Updated text\")"},
    {"discord_delete", "Deletes a Discord message.",
     "discord_delete(\"general\", $discord_message_id)"},
    {"discord_react", "Adds a reaction to a Discord message.",
     "discord_react(\"general\", $discord_message_id, \"👍\")"},
    {"discord_pin", "Pins a Discord message in its channel.",
     "discord_pin(\"general\", local.sent.messageId)"},
    {"discord_unpin", "Unpins a Discord message in its channel.",
     "discord_unpin(\"general\", local.sent.messageId)"},
    {"discord_thread_start", "Starts a thread from a Discord message.",
     "discord_thread_start(\"general\", $discord_message_id, \"Support\")"},
    {"discord_mention_user", "Builds an explicit mention of one Discord user.",
     "discord_mention_user($discord_author_id)"},
    {"discord_mention_role", "Builds an explicit mention of one Discord role.",
     "discord_mention_role(\"567890123456789012\")"},
    {"discord_mention_everyone",
     "Builds an explicit @everyone mention. This is a high-impact notification and should be "
     "used sparingly.",
     "discord_mention_everyone()"},
    {"discord_mention_here",
     "Builds an explicit @here mention of the members online in the channel.",
     "discord_mention_here()"},
    {"discord_user_has_role",
     "Returns true when the user is in the configured guild and currently holds the role.",
     "discord_user_has_role($discord_author_id, \"567890123456789012\")"},
    {"discord_user_in_guild", "Returns true when the user is a member of the configured guild.",
     "discord_user_in_guild($discord_author_id)"},
    {"discord_channel_exists",
     "Returns true when the channel key or ID names a channel the bot can reach.",
     "discord_channel_exists(\"announcements\")"},
    {"discord_role_exists", "Returns true when the role exists in the configured guild.",
     "discord_role_exists(\"567890123456789012\")"},
    {"gs_start", "Starts the managed game server.", "gs_start()"},
    {"gs_stop", "Stops the managed game server, with an optional reason.",
     "gs_stop(\"Nightly maintenance\")"},
    {"gs_restart", "Restarts the managed game server, with an optional reason.",
     "gs_restart(\"Applying new settings\")"},
    {"gs_status",
     "Returns the current managed server runtime state as a string: running, external, "
     "starting, stopping, restarting, stopped, crashed, error or unknown.",
     "if gs_status() == \"running\" then"},
    {"gs_broadcast", "Broadcasts a message through one or more VESK channels.",
     "gs_broadcast(\"Server restarting in 5 minutes.\", \"say\")"},
    {"gs_countdown",
     "Starts the server countdown, which announces the remaining time and then carries out its "
     "action.",
     "gs_countdown(300, \"restart\", \"Scheduled restart\")"},
    {"gs_countdown_cancel", "Cancels the running server countdown, with an optional message.",
     "gs_countdown_cancel(\"Restart postponed.\")"},
    {"rcon", "Sends a raw command to the managed Palworld server over RCON.",
     "rcon(\"Broadcast Server_maintenance_in_5_minutes\")"},
    {"@@", "Sends a raw RCON command and returns the trimmed response text.",
     "set local.players = @@(\"ShowPlayers\")"},
};
// Stops the build when a row is added or removed and the number is not changed with it, so that a
// row cannot get lost unnoticed. Only the count is compared: one more built-in needs its row and
// 83 in place of 82, while a renamed one keeps the count and must have its row renamed by hand.
static_assert(std::size(kBuiltinDocs) == 82);

// Entries and paragraphs of these four start at the margin.
constexpr std::string_view kMatchesDetail = R"(Limits:
Patterns use RE2 syntax, which has no catastrophic backtracking.
The input may hold at most 8192 characters and the pattern at most 512 characters.
Compiled patterns are cached, so reusing a pattern in a loop is cheap.)";

// The percentage is a share of 100 and not a fraction: an even chance is written 50, not 0.5. The
// raw literal opens its text right after the parenthesis and closes it on the last line, so it has
// no line break at either end; the other raw texts here keep to that as well.
constexpr std::string_view kChanceDetail = R"(Notes:
- percent must be between 0 and 100 inclusive.
- chance(0) is always false and chance(100) is always true.
- Script previews use a fixed seed, so a preview produces the same result every time.)";

// With an event at 12:00:00, a timestamp of 11:59:30 gives 30 and one of 12:00:10 gives -10.
// Measuring from the event's own time keeps the result the same however late the run starts or
// however long it has waited.
constexpr std::string_view kElapsedSecondsDetail = R"(Notes:
- Elapsed time is measured against $occurred_at_utc, the event's own time, not wall-clock time.
- A null argument returns null.
- Timestamps before the event time give a positive result, later ones a negative one.)";

// The limits work together. The longest wait is 60 seconds, written 60000 because wait takes
// milliseconds. Sixteen of those would last 960 seconds, so the 10 minutes a waiting run may live,
// 600 seconds, are used up first, after at most ten full waits. Sixteen event definitions with 16
// suspended runs each fill all 256 places. These numbers are plain text that nothing here ties to
// the code that applies them, so a limit changed there must be changed here by hand.
constexpr std::string_view kWaitDetail = R"(Limits:
- One wait lasts at most 60 seconds, and a run may wait at most 16 times.
- A run that waits lives at most 10 minutes in total.
- At most 256 runs are suspended at once, and at most 16 per event definition.

Shared state:
- Pending changes to global values are saved before the pause and reloaded after it, so a
  resumed script sees values written meanwhile.

Preview does not sleep: it reports each wait as an output and continues at once, counting the
wait as slept beside the time the preview has run, so a wait the run would refuse fails the
preview on its line.

Suspended runs are held in memory only; a restart of the management server drops them.)";

// The optional arguments are given by position, so a script that wants a destination_name has to
// pass both flags before it: copy_file(source, "exports", false, false, "today.ini"). In the
// result, bytesWritten adds up the source files and so is not the size of a ZIP, and targetPath is
// the path to use later, since the name may have gained ".zip". When editing, keep a closing
// parenthesis and a double quote from standing side by side in that order, because that pair ends
// the raw literal.
constexpr std::string_view kCopyFileDetail = R"(Arguments:
  source_file (string): The file to copy. A relative path resolves from the managed install root.
  destination_folder (string): The folder to copy into, created when missing. A relative path
    resolves from the managed install root.
  compress (bool, optional): Write a ZIP archive holding the file at its root. Default false.
  overwrite (bool, optional): Replace an existing destination. Default false.
  destination_name (string, optional): A single name without path separators; defaults to the
    source name and gets ".zip" when compressing.

Return Object:
  {ok, action, source, destination, targetPath, bytesWritten, fileCount, compressed, preview}
  - targetPath: the path written.
  - bytesWritten: the bytes of the source files copied.
  - fileCount: the number of files copied.
  - preview: true when the run is a preview and nothing was copied.

Errors:
  - invalid_argument: a missing source or destination, a flag that is not a boolean, or a
    destination_name that is not a single name.
  - file_path_denied / file_source_invalid: a path outside the allowed folders, inside a denied
    folder or through a link, or a source that is not a regular file.
  - file_target_exists: the target exists and overwrite is false.
  - file_copy_too_large: more than 2000 files or 2 GiB.
  - file_copy_cancelled: the run ended before the copy finished.
  - file_copy_unavailable: the managed server's folders are not configured or cannot be read.
  - file_copy_failed: any other failure.

Allowed folders:
  - The managed install root and everything beneath it, and the configured backup folder.
  - Never the management server's own data directory, so its database, TLS key and Discord token
    cannot be copied.

Side Effects:
  - Writes the copy into the destination folder. The copy is staged and then moved into place.
  - The script waits until the copy ends or the run's deadline passes.
  - At most 8 copy operations per run.)";

// Shares most of its words with kCopyFileDetail, so a change to the common arguments, result
// fields or errors belongs in both. What differs is the folder: the archive holds it as its
// top-level entry, and a destination inside the source is refused, as such a copy would take in
// its own output. Both limits must hold at once: 2000 files of 1 MiB each stay just under 2 GiB
// and fit, while 2001 empty files are too many.
constexpr std::string_view kCopyDirDetail = R"(Arguments:
  source_folder (string): The folder to copy. A relative path resolves from the managed install
    root.
  destination_folder (string): The folder to copy into, created when missing; it may not lie
    inside the source. A relative path resolves from the managed install root.
  compress (bool, optional): Write a ZIP archive with the folder as its top-level entry. Default
    false.
  overwrite (bool, optional): Replace an existing destination. Default false.
  destination_name (string, optional): A single name without path separators; defaults to the
    source name and gets ".zip" when compressing.

Return Object:
  {ok, action, source, destination, targetPath, bytesWritten, fileCount, compressed, preview}
  - targetPath: the path written.
  - bytesWritten: the bytes of the source files copied.
  - fileCount: the number of files copied.
  - preview: true when the run is a preview and nothing was copied.

Errors:
  - invalid_argument: a missing source or destination, a flag that is not a boolean, a
    destination_name that is not a single name, or a destination inside the source.
  - file_path_denied / file_source_invalid: a path outside the allowed folders (the install root
    and the backup folder), inside the management server's data directory or through a link, or
    a source that is not a folder.
  - file_target_exists: the target exists and overwrite is false.
  - file_copy_too_large: more than 2000 files or 2 GiB.
  - file_copy_cancelled: the run ended before the copy finished.
  - file_copy_unavailable: the managed server's folders are not configured or cannot be read.
  - file_copy_failed: any other failure.

Limits:
  - At most 2000 files and 2 GiB per operation.
  - At most 8 copy operations per run.

Side Effects:
  - Writes the copy into the destination folder. The copy is staged and then moved into place.
  - The script waits until the copy ends or the run's deadline passes.)";

// The notes the four player look-ups share.
#define VESK_PLAYER_REFERENCE_ARGUMENT                                                       \
  "Arguments:\n"                                                                             \
  "  player_ref (string): A display name, live player ID, canonical history ID or platform " \
  "ID.\n"

// A macro and not a constant, because the compiler joins only neighbouring literals and could not
// join a string_view to them. The last line has no line break: a text that ends with these notes
// needs nothing more, while kPlayerDetail goes on after them and adds the break itself.
#define VESK_PLAYER_ROSTER_NOTES                                             \
  "  - The roster is loaded once per run; an ID wins over a display name.\n" \
  "  - A display name shared by several players matches nobody.\n"           \
  "  - A roster that cannot be loaded fails the script."

// Spells out its argument instead of using the shared macro, because the parameter is called
// name_or_id here and player_ref in the other three. The IDs by example: a player online as A and
// remembered as B has playerId A, historyPlayerId B and canonicalPlayerId B; without a second ID
// historyPlayerId is absent and canonicalPlayerId is A too. Null stands both for no match and for
// several, so a script cannot tell these two apart by the result.
constexpr std::string_view kPlayerDetail =
    "Arguments:\n"
    "  name_or_id (string): A display name, live player ID, canonical history ID or platform ID.\n"
    "\n"
    "Returns:\n"
    "  object — the roster record, or null when nothing or more than one player matched.\n"
    "\n"
    "Record members:\n"
    "  - playerId: the live ID for an online player, else the remembered ID.\n"
    "  - canonicalPlayerId: historyPlayerId when present, else playerId.\n"
    "  - historyPlayerId: the remembered ID of an online player known under another ID; present\n"
    "    only then.\n"
    "  - displayName: the player's name.\n"
    "  - latestPlatformId: the platform ID, when known.\n"
    "  - rowKind: live_or_remembered, or banned_only for a banned player known only by ID.\n"
    "  - freshness: live, history_only or banned_only.\n"
    "  - isOnline, isBanned, lastKnownOnline, hasHistoryDetail: booleans, always present.\n"
    "  - banSubjectId: the ID to unban; present on banned players.\n"
    "  - firstSeenAtUtc, lastSeenAtUtc: RFC3339 times, when known.\n"
    "  - level: when known.\n"
    "  - ping, locationX, locationY: on online players when the game reports them.\n"
    "\n"
    "Notes:\n" VESK_PLAYER_ROSTER_NOTES
    "\n"
    "  - The online state follows the last roster refresh and falls back to retained history;\n"
    "    liveDataStatus of getLivePlayerRoster tells the two apart.";

// True takes exactly one match. A display name that two known players share therefore gives false,
// although both exist; an ID still finds each of them.
constexpr std::string_view kPlayerExistsDetail = VESK_PLAYER_REFERENCE_ARGUMENT
    "\n"
    "Returns:\n"
    "  bool\n"
    "\n"
    "Notes:\n"
    "  - True for players kept in history too: this is no online check.\n" VESK_PLAYER_ROSTER_NOTES;

// False can mean offline, unknown or ambiguous. A script that must know which asks player_exists
// as well: true there and false here means that the player is known but offline. The shared notes
// come last because they end without a line break, so the literal before them has to end with one.
constexpr std::string_view kPlayerOnlineDetail = VESK_PLAYER_REFERENCE_ARGUMENT
    "\n"
    "Returns:\n"
    "  bool\n"
    "\n"
    "Notes:\n"
    "  - False for a reference that matches no player or several.\n"
    "  - The online state follows the last roster refresh and falls back to retained history;\n"
    "    liveDataStatus of getLivePlayerRoster tells the two apart.\n" VESK_PLAYER_ROSTER_NOTES;

// A mistyped name and a player who is not banned give the same false. A banned player known only
// by ID still has a roster row, the banned_only kind of kPlayerDetail, so there the ID is the
// reference to use.
constexpr std::string_view kPlayerBannedDetail = VESK_PLAYER_REFERENCE_ARGUMENT
    "\n"
    "Returns:\n"
    "  bool\n"
    "\n"
    "Notes:\n"
    "  - False for a reference that matches no player or several.\n" VESK_PLAYER_ROSTER_NOTES;

#undef VESK_PLAYER_REFERENCE_ARGUMENT
#undef VESK_PLAYER_ROSTER_NOTES

// The argument must be a string literal, since it is joined to the literals around it: "stop"
// yields "gs_stop_failed: the stop failed" and "cannot stop the server." The one word serves as
// part of a code, as a noun and as a verb, so it has to read well as all three. The text ends with
// a line break, and each user adds another "\n" to get the blank line before the next heading.
#define VESK_RUNTIME_ERRORS(action)                                                               \
  "Errors:\n"                                                                                     \
  "  - runtime_disabled: the server runtime is not configured yet (a run before the management\n" \
  "    server attached it).\n"                                                                    \
  "  - runtime_unavailable: the attached runtime cannot " action                                  \
  " the server.\n"                                                                                \
  "  - gs_" action "_failed: the " action                                                         \
  " failed; errorMessage tells why (another runtime\n"                                            \
  "    operation in progress, the server already running or stopped, a server running outside\n"  \
  "    VESK, a missing executable, or the time limit).\n"                                         \
  "  - backend_unavailable: the event wrapper backend is unavailable.\n"

// The one runtime text of the three without a reason, in the arguments and in the result. Start
// and stop are opposites on the intentional-stop mark: a start clears it and a stop sets it, and
// by that mark keep-alive knows whether a server that is down should be started again.
constexpr std::string_view kStartDetail =
    "Arguments:\n"
    "  (none)\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, preview}\n"
    "  - action: \"gs_start\".\n"
    "  - preview: true when the run is a preview and nothing was started.\n"
    "\n" VESK_RUNTIME_ERRORS("start")
    "\n"
    "Side Effects:\n"
    "  - Starts the managed server with its configured executable and startup arguments and waits\n"
    "    up to 10 seconds for the launch.\n"
    "  - Clears the intentional-stop mark, so keep-alive watches the server again, and the pending\n"
    "    settings and startup-argument changes the launch applied.\n"
    "  - A server running outside VESK is left alone: the start is refused.";

// The reason is kept in two forms: for gs_stop("  Nightly maintenance ") the result holds "Nightly
// maintenance", while the audit trail keeps the spaces. A reason of blanks only is empty once
// trimmed, so the field is then absent and a script must not count on it.
constexpr std::string_view kStopDetail =
    "Arguments:\n"
    "  reason (string, optional): Why the server stops; trimmed in the result and kept untrimmed\n"
    "    in the audit trail.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, preview, reason}\n"
    "  - action: \"gs_stop\".\n"
    "  - preview: true when the run is a preview and nothing was stopped.\n"
    "  - reason: the trimmed reason, present only when it is not empty.\n"
    "\n" VESK_RUNTIME_ERRORS("stop")
    "\n"
    "Side Effects:\n"
    "  - Ends the managed server's process tree and waits until it has exited or the run ends.\n"
    "  - Sets the intentional-stop mark, so keep-alive does not start the server again.";

// Ends with the intentional-stop mark cleared, as after a start, although a restart contains a
// stop: keep-alive has to go on watching the new process. The reason follows the rule of gs_stop,
// so blank text leaves the field out of the result.
constexpr std::string_view kRestartDetail =
    "Arguments:\n"
    "  reason (string, optional): Why the server restarts; trimmed in the result.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, preview, reason}\n"
    "  - action: \"gs_restart\".\n"
    "  - preview: true when the run is a preview and nothing was restarted.\n"
    "  - reason: the trimmed reason, present only when it is not empty.\n"
    "\n" VESK_RUNTIME_ERRORS("restart")
    "\n"
    "Side Effects:\n"
    "  - Stops the managed server and starts it again with its configured executable and startup\n"
    "    arguments; the run waits until both are done.\n"
    "  - Clears the intentional-stop mark and the pending changes the launch applied.\n"
    "  - A server running outside VESK is left alone: the restart is refused.";

#undef VESK_RUNTIME_ERRORS

// The shape of the result depends on the type, so a script has to know what it asked for before it
// reads a field: say and log give one flat object, all gives a messages list, and the Discord
// types give the object of the matching Discord built-in. Types are matched exactly, so "Say" is
// an unknown type and an invalid_argument. With all, ok is false as soon as one delivery fails,
// even when the others went out; the entries tell which, and sending again would repeat those that
// succeeded.
constexpr std::string_view kBroadcastDetail = R"(Arguments:
  message (string): The text to send; trimmed, and required.
  broadcast_type (string, optional): "say" (the default, also for an empty type), "discord",
    "discord_embed", "log" or "all"; letter case counts.
  channel_key (string, optional): A configured Discord channel key or a numeric channel ID;
    required by "discord" and "discord_embed", used by "all" when Discord is configured.

Return Object:
  {ok, action, message, broadcastType, preview}
  - say and log answer this object; a failed in-game broadcast adds errorCode and errorMessage.
  - all answers {ok, action, messages, preview}: one entry per delivery in the order say,
    discord (only with Discord configured and a channel given), log, each with ok, broadcastType,
    message, channel (discord) and, when it failed, errorCode and errorMessage; ok is true only
    when every delivery succeeded.
  - discord and discord_embed answer the object of discord_send or discord_embed.
  - In preview: {ok, action, message, broadcastType, preview, channel} and nothing is sent.

Errors:
  - invalid_argument: an empty message, an unknown broadcast type, or a Discord type without a
    channel key.
  - discord_disabled: a Discord type while Discord is not configured.
  - rcon_unavailable / rcon_auth_failed / rcon_request_failed: the in-game broadcast failed.
  - discord_send_failed and the other codes of discord_send and discord_embed.
  - backend_unavailable: the event wrapper backend is unavailable.

Side Effects:
  - say: an in-game broadcast, as sendGlobalMessage sends it.
  - discord: a plain message; discord_embed: an embed titled "Server Broadcast".
  - log: the line eventing: broadcast: "<message>" in the management server's log.
  - all: say, then discord, then log.)";

// The chosen action comes back as actionName, because action holds the built-in's own name in
// these result objects, as "gs_start" does. By example: 9.7 seconds count as 9, 0.9 drops to 0 and
// is refused as below 1, and an interval of 0 in a countdown of 300 becomes 300. Text that is no
// number stops the script, while a number out of range gives an error object the script can check.
// Since the countdown outlives the run, ok only says that it began; a failure at zero reaches the
// log and not the script.
constexpr std::string_view kCountdownDetail = R"(Arguments:
  seconds (number): The countdown's length; the fraction is dropped (9.7 counts 9 seconds).
    Text that is not a number stops the script.
  action (string): "stop" or "restart", exactly.
  reason (string, optional): Added to every notice as " Reason: ..." when not empty.
  interval (number, optional): Every how many seconds a notice goes out; 60 by default, and the
    length itself when 0 or less (then only the last notice).
  broadcast_type (string, optional): Where the notices go besides the game: "discord",
    "discord_embed", "log" or "all", as gs_broadcast delivers them.
  channel_key (string, optional): The Discord channel of the notices.

Return Object:
  {ok, action, seconds, actionName, preview, reason}
  - seconds: the whole seconds counted.
  - actionName: "stop" or "restart".
  - reason: present only when not empty.
  - In preview also broadcastType and channel, and nothing starts.

Errors:
  - invalid_argument: seconds below 1, or an action other than stop or restart.
  - countdown_active: a countdown is already running; cancel it first.
  - countdown_failed: the countdown could not start.
  - countdown_unavailable: the countdown manager is not available.
  - backend_unavailable: the event wrapper backend is unavailable.

Side Effects:
  - Takes the one server countdown and counts it down once per second, also after the run has
    ended.
  - At every notice the game announces "The server will restart in 60 seconds." (or "stop"), and
    at zero "... now."; the notices also go to the broadcast type's channels.
  - At zero the server stops (setting the intentional-stop mark) or restarts; a failure is
    logged.)";

// The broadcast type reaches less far than in gs_countdown: "log" and "all" add nothing to the
// in-game notice here. With an empty message the game still announces the fixed sentence, but the
// result has no message field. The countdown ends before the notices go out, so a notice that
// fails cannot bring the restart back, and ok does not tell whether it was delivered.
constexpr std::string_view kCountdownCancelDetail = R"(Arguments:
  message (string, optional): The cancellation notice; the game announces "The server countdown
    was cancelled." when it is empty.
  broadcast_type (string, optional): "discord" or "discord_embed" also posts the message to
    Discord; other types send only the in-game notice.
  channel_key (string, optional): The Discord channel of that notice.

Return Object:
  {ok, action, message, preview}
  - message: the trimmed message, present only when not empty.
  - In preview also broadcastType and channel, and nothing is cancelled or sent.

Errors:
  - countdown_cancel_failed: no countdown is running ("no active countdown").
  - countdown_unavailable: the countdown manager is not available.
  - backend_unavailable: the event wrapper backend is unavailable.

Side Effects:
  - Ends the running countdown at once; its stop or restart does not happen.
  - Announces the cancellation in the game, then posts the Discord notice (an embed titled
    "Countdown Cancelled" for discord_embed); a failed notice is logged and changes nothing.)";

// Two budgets hold at once. A run is finished with its own after 25 commands; the server-wide one
// lets 8 through together and then about four per second, so it can refuse a command of a run that
// has sent only a few. A timeout of "3s" and one of 3 mean the same. A script that counts lines
// should look at truncated first: a reply of 70 short lines comes back as 64.
constexpr std::string_view kRconDetail = R"(Arguments:
  command (string): The command line, sent as written (trimmed); it may not hold line breaks or
    null characters.
  timeout (string or number, optional): A duration text such as "3s" or a number of seconds;
    5 seconds by default, at most 30 seconds.

Return Object:
  {ok, action, backend, command, response, truncated, preview}
  - action: "rcon".
  - backend: "rcon".
  - command: the command sent.
  - response: the reply trimmed with blank lines removed, cut at 64 lines or 16 KB.
  - truncated: true when lines of the reply were left out.
  - preview: true when the run is a preview and nothing was sent.

Errors:
  - invalid_argument: an empty command, a command with a line break or null character, or an
    invalid timeout.
  - rate_limited: more than 25 server commands in one run, or too many commands dispatched
    server-wide.
  - server_not_running: the managed server is not running, so the command was not sent.
  - rcon_unavailable / rcon_auth_failed / rcon_request_failed: RCON is not configured, the admin
    password was rejected, or the request failed.
  - backend_unavailable: the event wrapper backend is unavailable.

Side Effects:
  - Sends the command to the game server over RCON.
  - Each run may send at most 25 server commands; server-wide, 8 commands can be sent at once and
    then about one every 250 ms.
  - In preview nothing is sent and a marked stub response comes back.)";

// Shares the command rules of rcon but answers bare text, which has no field for an error code or
// a truncated mark; that is why a failure stops the run, and why an empty string means success
// without output. In a preview, @@("ShowPlayers") gives "[preview rcon response for ShowPlayers]",
// so a script that parses the reply must cope with that text. After 20 calls of rcon a run has 5
// of these left.
constexpr std::string_view kCaptureDetail = R"(Arguments:
  command (string): The command line, as for rcon.
  timeout (string or number, optional): As for rcon: 5 seconds by default, at most 30 seconds.

Returns:
  string — the trimmed server reply with blank lines removed, or an empty string when the command
    produced no output.

Notes:
  - @@(...) is an expression usable wherever a value is expected; use rcon when the result object
    or only success matters.
  - A failure raises a script error and stops the run.
  - In preview nothing is sent and the value is "[preview rcon response for " followed by the
    command and "]".

Side Effects:
  - Sends the command to the game server over RCON, as rcon does.
  - Counts against both command budgets of rcon: 25 per run and the server-wide dispatch rate.)";

// Kept apart from BuiltinDoc because just 18 names have a row here; as a column of the first table
// the long text would be empty in the other 64.
struct BuiltinDetail {
  // Compared like the name of BuiltinDoc. No assertion counts these rows, so a new detail text
  // needs nothing but its row.
  std::string_view name;
  std::string_view detail;
};

// The rows with a long help text.
constexpr BuiltinDetail kBuiltinDetails[] = {
    {"matches", kMatchesDetail},
    {"chance", kChanceDetail},
    {"elapsed_seconds", kElapsedSecondsDetail},
    {"wait", kWaitDetail},
    {"copy_file", kCopyFileDetail},
    {"copy_dir", kCopyDirDetail},
    {"player", kPlayerDetail},
    {"player_exists", kPlayerExistsDetail},
    {"player_online", kPlayerOnlineDetail},
    {"player_banned", kPlayerBannedDetail},
    {"gs_start", kStartDetail},
    {"gs_stop", kStopDetail},
    {"gs_restart", kRestartDetail},
    {"gs_broadcast", kBroadcastDetail},
    {"gs_countdown", kCountdownDetail},
    {"gs_countdown_cancel", kCountdownCancelDetail},
    {"rcon", kRconDetail},
    {"@@", kCaptureDetail},
};

}  // namespace

// Reads only def.name, which must be set before the call. Each field is written only on a match,
// so a name that no source knows leaves def as it came, without an error. Both searches go row by
// row and take at most 82 and 18 comparisons.
void DocumentBuiltin(EventFunctionDefinition& def) {
  for (const BuiltinDoc& doc : kBuiltinDocs) {
    if (doc.name != def.name) continue;
    // Copies the text, so that def owns its strings and may change them without touching the
    // table.
    def.description = std::string(doc.description);
    def.example = std::string(doc.example);
    // The first match ends the search, so a second row of the same name would never be used.
    break;
  }
  // Runs whether or not the first loop found a row, as the two tables do not depend on each other.
  for (const BuiltinDetail& detail : kBuiltinDetails) {
    if (detail.name != def.name) continue;
    def.detail = std::string(detail.detail);
    break;
  }
  // Asked last, so its answer replaces a detail copied just above; no row of kBuiltinDetails has a
  // discord_ name, so for those names this is the one source. The test for an empty answer is
  // needed: without it, a name this function has no text for, yet with a row above, would have its
  // detail overwritten with nothing.
  if (std::string_view discord = DiscordBuiltinDetail(def.name); !discord.empty()) {
    def.detail = std::string(discord);
  }
}

}  // namespace vesk::script
