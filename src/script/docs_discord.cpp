// The long help of the nineteen Discord built-ins.
#include <iterator>

#include "script/docs.h"

namespace vesk::script {
namespace {

// Shared by the sends and the message actions.
#define VESK_CHANNEL_ARGUMENT                                                                  \
  "  channel (string): The key of a channel mapping (for example \"announcements\") or a "     \
  "numeric\n"                                                                                  \
  "    Discord channel ID of 17 to 20 digits. A key counts only while its mapping is enabled " \
  "and\n"                                                                                      \
  "    open to scripts.\n"

// Reaches a detail only through VESK_ACTION_SIDE_EFFECTS_TAIL, so kSendDetail and kEmbedDetail do
// not carry it. The four-space indent continues the bullet, and the closing newline lets the next
// bullet start on its own line.
#define VESK_CHANNEL_ERRORS                                                                    \
  "  - The failure code carries the Discord manager's text, for example \"discord: not "       \
  "connected\n"                                                                                \
  "    (state: disabled)\", \"discord: unknown channel key: ...\", \"discord: channel ... is " \
  "not\n"                                                                                      \
  "    enabled for scripts\" or a Discord refusal such as \"discord: permission denied: bot "  \
  "missing\n"                                                                                  \
  "    required permissions\".\n"

// For the built-ins whose text may ping: send, embed, reply and edit. kEmbedSendDetail must not
// take it, because mentions inside its object never ping, even authorised ones.
#define VESK_MENTIONS_INERT                                                                    \
  "  - Mentions in the text stay inert: only a value built with a discord_mention_* built-in " \
  "can\n"                                                                                      \
  "    ping, and only what that built-in authorised.\n"

// Ends in a newline, so another bullet has to follow it, or the detail would end with a line
// break. kStatusDetail words its own preview rule, since it changes a presence and sends nothing.
#define VESK_PREVIEW_SENDS_NOTHING \
  "  - In preview nothing is sent and Discord is not asked; the arguments are still checked.\n"

// Belongs under "Errors:", between the invalid_argument bullet and the built-in's own failure
// code.
#define VESK_DISABLED_ERRORS                                                                     \
  "  - discord_disabled / discord_unavailable: no Discord manager is attached, or it lacks the " \
  "operation.\n"

// Adjacent literals and macros join at compile time into one string. A lone "\n" after a finished
// line makes the empty line between sections, and the last line has no newline. A piece added in
// the middle must keep its own "\n", or two lines run together.
constexpr std::string_view kSendDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT
    "  message (string): The text to post.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, message, preview, sentMessageId}\n"
    "  - channel: the key or ID as given, trimmed.\n"
    "  - sentMessageId: the new message's ID, when Discord returned one.\n"
    "\n"
    "Errors:\n"
    "  - invalid_argument: a blank channel or a blank message.\n" VESK_DISABLED_ERRORS
    "  - discord_send_failed: the Discord manager refused or Discord rejected the message.\n"
    "\n"
    "Side Effects:\n"
    "  - Posts one message to the channel.\n" VESK_MENTIONS_INERT VESK_PREVIEW_SENDS_NOTHING
    "  - Written to the audit log when the event definition's run succeeds.";

// Title and description may each be blank, but not both. The order given for the address checks
// decides which error a script sees: with a bad colour and a bad url, the colour is reported.
constexpr std::string_view kEmbedDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT
    "  title (string): The embed's title; may be blank when a description is given.\n"
    "  description (string): The embed's text; may be blank when a title is given.\n"
    "  color (string or number, optional): \"#RRGGBB\" or a decimal number; #000000 and 0 mean "
    "no colour.\n"
    "  url (string, optional): An http or https link for the title.\n"
    "  footer (string, optional): The footer text.\n"
    "  imageUrl (string, optional): An http or https address of the image.\n"
    "  thumbnailUrl (string, optional): An http or https address of the thumbnail.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, title, description, preview}\n"
    "  - title, description: present when not blank.\n"
    "\n"
    "Errors:\n"
    "  - invalid_argument: a blank channel, title and description both blank, a colour that is "
    "not\n"
    "    #RRGGBB or a decimal number, or an address that is not http or https (checked only "
    "when\n"
    "    sending; url, imageUrl, thumbnailUrl in that order, after the "
    "colour).\n" VESK_DISABLED_ERRORS
    "  - discord_embed_failed: the Discord manager refused or Discord rejected the embed.\n"
    "\n"
    "Side Effects:\n"
    "  - Posts one message holding the embed alone, stamped with the current time.\n"
    "  - Null or blank optional arguments are left out.\n" VESK_MENTIONS_INERT
        VESK_PREVIEW_SENDS_NOTHING
    "  - Written to the audit log when the event definition's run succeeds.";

// The kind is matched in lower case and an unknown one is no error: "Watching" sets a listening
// activity, not a watching one. Only a blank kind is rejected.
constexpr std::string_view kStatusDetail =
    "Arguments:\n"
    "  kind (string): playing, watching, custom or clear, in lower case; any other text sets a\n"
    "    listening activity.\n"
    "  text (string): The activity's text; ignored by clear.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, kind, text, preview}\n"
    "\n"
    "Errors:\n"
    "  - invalid_argument: a blank kind.\n" VESK_DISABLED_ERRORS
    "  - discord_status_failed: the bot has no session, or Discord refused the update.\n"
    "\n"
    "Side Effects:\n"
    "  - Sets the bot's presence, always with the status online.\n"
    "  - In preview nothing is changed.\n"
    "  - Written to the audit log when the event definition's run succeeds.";

// Follows VESK_CHANNEL_ARGUMENT in the seven details that act on an existing message, from reply
// to thread_start.
#define VESK_MESSAGE_ID_ARGUMENT \
  "  message_id (string): A numeric Discord message ID of 17 to 20 digits.\n"

// Unlike the other shared pieces, this one brings its own heading, so a detail puts only the empty
// line before it. "Named below" refers to the further invalid_argument bullet a detail adds when
// it has more arguments to check; delete, pin and unpin add none. The inner macro expands at the
// point of use, so it must stay defined until the last detail.
#define VESK_ACTION_ERRORS_HEAD                                                                \
  "Errors:\n"                                                                                  \
  "  - invalid_argument: a blank channel, a message ID that is not 17 to 20 digits, or a bad " \
  "argument\n"                                                                                 \
  "    named below.\n" VESK_DISABLED_ERRORS

// Must be the last piece of a detail: it ends without a newline, so text placed after it would be
// glued to "retry.". It holds bullets only; the "Side Effects:" heading and the first bullet come
// from the detail itself.
#define VESK_ACTION_SIDE_EFFECTS_TAIL              \
  VESK_CHANNEL_ERRORS VESK_PREVIEW_SENDS_NOTHING   \
      "  - Makes at most one Discord request; no " \
      "retry."

// Content does not count as a title or description: an object with only content fails with
// invalid_argument. The mention bullet here replaces VESK_MENTIONS_INERT, whose promise that
// authorised mentions ping does not hold for this built-in.
constexpr std::string_view kEmbedSendDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT
    "  embed_object (object): title, description, content (a text beside the embed), color,\n"
    "    url, footer, imageUrl and thumbnailUrl, as for discord_embed; other members are "
    "ignored.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, preview, title, description, sentMessageId}\n"
    "  - title, description: present when not empty.\n"
    "\n" VESK_ACTION_ERRORS_HEAD
    "  - invalid_argument: no object, a bad colour or address, or neither title nor "
    "description.\n"
    "  - discord_embed_send_failed: the Discord manager refused or Discord rejected the embed.\n"
    "\n"
    "Side Effects:\n"
    "  - Posts one message with the embed.\n"
    "  - Mentions inside the object never ping, even when built with a discord_mention_*\n"
    "    built-in.\n" VESK_ACTION_SIDE_EFFECTS_TAIL;

// The warning about "false" matters because the flag is tested for truthiness, not parsed: the
// text "false" pings the author, while a missing or blank value does not.
constexpr std::string_view kReplyDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT VESK_MESSAGE_ID_ARGUMENT
    "  message (string): The reply's text.\n"
    "  mention_replied_user (any, optional): When truthy, the replied author is pinged; a "
    "non-blank\n"
    "    text such as \"false\" is truthy.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, messageId, message, preview, sentMessageId}\n"
    "\n" VESK_ACTION_ERRORS_HEAD
    "  - invalid_argument: a blank message.\n"
    "  - discord_reply_failed: the Discord manager refused or Discord rejected the reply.\n"
    "\n"
    "Side Effects:\n"
    "  - Posts one reply to the message.\n" VESK_MENTIONS_INERT VESK_ACTION_SIDE_EFFECTS_TAIL;

// Returns no sentMessageId, as an edit creates no message; messageId already identifies the one
// that was changed.
constexpr std::string_view kEditDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT VESK_MESSAGE_ID_ARGUMENT
    "  message (string): The new text.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, messageId, message, preview}\n"
    "\n" VESK_ACTION_ERRORS_HEAD
    "  - invalid_argument: a blank message.\n"
    "  - discord_edit_failed: the Discord manager refused or Discord rejected the edit.\n"
    "\n"
    "Side Effects:\n"
    "  - Replaces the text of a message the bot sent.\n" VESK_MENTIONS_INERT
        VESK_ACTION_SIDE_EFFECTS_TAIL;

// Channel and message ID are the only inputs, so the shared error head covers the argument checks
// and just the failure code is added.
constexpr std::string_view kDeleteDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT VESK_MESSAGE_ID_ARGUMENT
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, messageId, preview}\n"
    "\n" VESK_ACTION_ERRORS_HEAD
    "  - discord_delete_failed: the Discord manager refused or Discord rejected the delete.\n"
    "\n"
    "Side Effects:\n"
    "  - Deletes the message.\n" VESK_ACTION_SIDE_EFFECTS_TAIL;

// The emoji adds one member to the return object and one invalid_argument bullet to the shared
// head. A custom emoji is written as in "party:123456789012345678", without angle brackets.
constexpr std::string_view kReactDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT VESK_MESSAGE_ID_ARGUMENT
    "  emoji (string): A Unicode emoji, or a custom emoji as name:id.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, messageId, emoji, preview}\n"
    "\n" VESK_ACTION_ERRORS_HEAD
    "  - invalid_argument: a blank emoji.\n"
    "  - discord_react_failed: the Discord manager refused or Discord rejected the reaction.\n"
    "\n"
    "Side Effects:\n"
    "  - Adds the bot's reaction to the message.\n" VESK_ACTION_SIDE_EFFECTS_TAIL;

// Same shape as kDeleteDetail with its own failure code; a change to the common return object has
// to be made in each of these details by hand.
constexpr std::string_view kPinDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT VESK_MESSAGE_ID_ARGUMENT
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, messageId, preview}\n"
    "\n" VESK_ACTION_ERRORS_HEAD
    "  - discord_pin_failed: the Discord manager refused or Discord rejected the pin.\n"
    "\n"
    "Side Effects:\n"
    "  - Pins the message in its channel.\n" VESK_ACTION_SIDE_EFFECTS_TAIL;

// Mirrors kPinDetail, but reports discord_unpin_failed, so a script can tell the two failures
// apart by code.
constexpr std::string_view kUnpinDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT VESK_MESSAGE_ID_ARGUMENT
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, messageId, preview}\n"
    "\n" VESK_ACTION_ERRORS_HEAD
    "  - discord_unpin_failed: the Discord manager refused or Discord rejected the unpin.\n"
    "\n"
    "Side Effects:\n"
    "  - Unpins the message.\n" VESK_ACTION_SIDE_EFFECTS_TAIL;

// The four durations are one hour, one day, three days and seven days in minutes (7 * 24 * 60 =
// 10080). Another value such as 120 is rejected, not rounded. The result holds two IDs: messageId
// is the anchor message, threadId the new thread.
constexpr std::string_view kThreadStartDetail =
    "Arguments:\n" VESK_CHANNEL_ARGUMENT VESK_MESSAGE_ID_ARGUMENT
    "  name (string): The thread's name.\n"
    "  archive_minutes (number or string, optional): 60, 1440, 4320 or 10080; 1440 when "
    "missing or\n"
    "    blank.\n"
    "\n"
    "Return Object:\n"
    "  {ok, action, channel, messageId, name, archiveMinutes, preview, threadId}\n"
    "  - threadId: the new thread's ID, when Discord returned one.\n"
    "\n" VESK_ACTION_ERRORS_HEAD
    "  - invalid_argument: a blank name, or archive minutes not in the list.\n"
    "  - discord_thread_start_failed: the Discord manager refused or Discord rejected the "
    "thread.\n"
    "\n"
    "Side Effects:\n"
    "  - Starts a thread anchored to the message.\n" VESK_ACTION_SIDE_EFFECTS_TAIL;

// The role, everyone and here details refer to these notes, so a change to how authorisation
// travels is made here. IDs are passed as strings because script numbers are doubles, exact only
// up to 2^53, about 16 digits, and an ID has at least 17. For example, "Hi " +
// discord_mention_user(id) still pings, but trim of that text does not. A bad ID stops the script;
// there is no {ok, ...} object to test.
constexpr std::string_view kMentionUserDetail =
    "Arguments:\n"
    "  user_id (string): A numeric Discord user ID of 17 to 20 digits; pass it as a string.\n"
    "\n"
    "Returns:\n"
    "  string — \"<@user_id>\", authorised to ping that user.\n"
    "\n"
    "Notes:\n"
    "  - Mentions in script text are inert unless produced by a discord_mention_* built-in; "
    "each\n"
    "    authorises only its own mention.\n"
    "  - The authorisation travels through +, concat and format; trim and the other text\n"
    "    functions drop it.\n"
    "  - Storing the value in a global drops it, because globals are persisted as plain text.\n"
    "  - Only discord_mention_everyone and discord_mention_here can authorise @everyone and "
    "@here.\n"
    "  - Any other ID fails the script.";

// The "&" is what makes Discord read the mention as a role and not as a user. Only the rules that
// a role author needs most are repeated; the rest stay in kMentionUserDetail.
constexpr std::string_view kMentionRoleDetail =
    "Arguments:\n"
    "  role_id (string): A numeric Discord role ID of 17 to 20 digits; pass it as a string.\n"
    "\n"
    "Returns:\n"
    "  string — \"<@&role_id>\", authorised to ping that role.\n"
    "\n"
    "Notes:\n"
    "  - The rules of discord_mention_user apply: the authorisation travels through +, concat "
    "and\n"
    "    format and is dropped by globals.\n"
    "  - Any other ID fails the script.";

// Starts at "Returns:" because the built-in takes no arguments. The rule that only two built-ins
// authorise this ping is also stated in kMentionUserDetail and kMentionHereDetail, so the three
// texts must change together.
constexpr std::string_view kMentionEveryoneDetail =
    "Returns:\n"
    "  string — \"@everyone\", authorised to ping everyone.\n"
    "\n"
    "Notes:\n"
    "  - Only this built-in and discord_mention_here can authorise that ping.\n"
    "  - Text that merely contains \"@everyone\", untrusted chat content included, is delivered "
    "inert.\n"
    "  - The rules of discord_mention_user apply to where the authorisation travels.";

// Counterpart of kMentionEveryoneDetail: each names the other as the sole alternative.
constexpr std::string_view kMentionHereDetail =
    "Returns:\n"
    "  string — \"@here\", authorised to ping the members online.\n"
    "\n"
    "Notes:\n"
    "  - Only this built-in and discord_mention_everyone can authorise that ping.\n"
    "  - The rules of discord_mention_user apply to where the authorisation travels.";

// A raw literal, usable because no shared macro is spliced in; macros do not expand inside it. Its
// source lines are the help text itself, so indentation or a comment added inside would show in
// the editor. The closing delimiter sits right after the last word to avoid a trailing newline.
// The three details below refer to these notes for caching, failures and preview.
constexpr std::string_view kUserHasRoleDetail = R"(Arguments:
  user_id (string): A numeric Discord user ID.
  role_id (string): A numeric Discord role ID.

Returns:
  bool

Notes:
  - Results are cached for 30 seconds so a loop does not become a rate-limit incident.
  - A lookup failure raises a script error rather than returning false, so a Discord outage cannot
    quietly flip an authorization check.
  - In preview no API call is made and the result is false.)";

// False means the lookup worked and found no member, or that the run is a preview; a failed lookup
// raises an error instead.
constexpr std::string_view kUserInGuildDetail = R"(Arguments:
  user_id (string): A numeric Discord user ID of 17 to 20 digits.

Returns:
  bool

Notes:
  - True when the user is a member of the configured guild.
  - Caching, failures and preview as for discord_user_has_role.)";

// The one query here that accepts a mapping key as well as an ID. The enabled and open-to-scripts
// condition is stated for keys; belonging to the configured guild is required in either case.
constexpr std::string_view kChannelExistsDetail = R"(Arguments:
  channel_key_or_id (string): The key of a channel mapping or a numeric channel ID.

Returns:
  bool

Notes:
  - True when the channel resolves and belongs to the configured guild.
  - A channel key counts only when it is one of the configured channel mappings, enabled and open
    to scripts, so channels that the operator has not mapped cannot be probed by key.
  - Caching, failures and preview as for discord_user_has_role.)";

// Outside preview, false can be read as "the guild has no such role", since a Discord error ends
// the script and is never turned into false.
constexpr std::string_view kRoleExistsDetail = R"(Arguments:
  role_id (string): A numeric Discord role ID of 17 to 20 digits.

Returns:
  bool

Notes:
  - True when the configured guild has the role; any Discord error fails the script.
  - Caching, failures and preview as for discord_user_has_role.)";

#undef VESK_CHANNEL_ARGUMENT
#undef VESK_CHANNEL_ERRORS
#undef VESK_MENTIONS_INERT
#undef VESK_PREVIEW_SENDS_NOTHING
#undef VESK_DISABLED_ERRORS
#undef VESK_MESSAGE_ID_ARGUMENT
#undef VESK_ACTION_ERRORS_HEAD
#undef VESK_ACTION_SIDE_EFFECTS_TAIL

// One row of the lookup table. Both members are views of string literals, so a row owns nothing
// and can be built at compile time.
struct DiscordDetail {
  // The built-in's name as scripts write it, compared byte for byte, including letter case.
  std::string_view name;
  // Views one of the constants above and stays valid for the whole run of the program.
  std::string_view detail;
};

// Rows follow the order of the constants above. The lookup does not depend on the order, but with
// a duplicate name the first row would win and the second would never be found.
constexpr DiscordDetail kDiscordDetails[] = {
    {"discord_send", kSendDetail},
    {"discord_embed", kEmbedDetail},
    {"discord_status", kStatusDetail},
    {"discord_embed_send", kEmbedSendDetail},
    {"discord_reply", kReplyDetail},
    {"discord_edit", kEditDetail},
    {"discord_delete", kDeleteDetail},
    {"discord_react", kReactDetail},
    {"discord_pin", kPinDetail},
    {"discord_unpin", kUnpinDetail},
    {"discord_thread_start", kThreadStartDetail},
    {"discord_mention_user", kMentionUserDetail},
    {"discord_mention_role", kMentionRoleDetail},
    {"discord_mention_everyone", kMentionEveryoneDetail},
    {"discord_mention_here", kMentionHereDetail},
    {"discord_user_has_role", kUserHasRoleDetail},
    {"discord_user_in_guild", kUserInGuildDetail},
    {"discord_channel_exists", kChannelExistsDetail},
    {"discord_role_exists", kRoleExistsDetail},
};
// Stops the build when a row is added or dropped without changing the count, which the comments
// here and in docs.h also state. It checks the number only, not a misspelt name or a detail paired
// with the wrong row.
static_assert(std::size(kDiscordDetails) == 19);

}  // namespace

// Scans the table from the start, which is cheap for so few rows. The result points into static
// storage, so the caller may keep it without copying, whatever happens to `name`.
std::string_view DiscordBuiltinDetail(std::string_view name) {
  for (const DiscordDetail& d : kDiscordDetails) {
    // Compares the whole name, not a prefix: "discord_embed" does not match the
    // "discord_embed_send" row, and "Discord_Send" matches none.
    if (d.name == name) return d.detail;
  }
  // An empty view whose data() is null, so callers should test empty() and not pass data() on as a
  // C string.
  return {};
}

}  // namespace vesk::script
