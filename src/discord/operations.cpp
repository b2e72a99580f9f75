/*
 * Turns the manager's message operations into Discord REST calls. An operation first obtains the
 * connected session, then a channel ID, then checks its other arguments, and only after that
 * sends; REST failures are rewritten into short texts for operators. SetPresence takes another
 * path, straight to whichever session is held. The helpers in internal keep no state: they check
 * IDs, translate errors and build request bodies.
 */
#include "discord/operations.h"

#include "base/ids.h"
#include "base/text.h"
#include "discord/manager.h"
#include "discord/ratelimit.h"
#include "discord/rest.h"

namespace vesk::discord {
namespace internal {

bool IsNumericSnowflake(std::string_view text) { return IsDiscordID(text); }

Status ValidateSnowflake(std::string_view field, std::string_view value) {
  if (IsNumericSnowflake(TrimSpace(value))) return {};
  return Failf("discord: {} must be a numeric Discord ID", field);
}

namespace {

// The HTTP status of a failed call: Discord's answer, or 429 for a request the rate limiter
// held back; 0 when no status applies (a transport failure).
long FailedStatus(const Error& err) {
  if (const RestError* rest = err.As<RestError>(); rest != nullptr) return rest->status;
  if (err.Is(kRateLimitRefused)) return 429;
  return 0;
}

}  // namespace

// A 403 reads "discord: permission denied: bot missing required permissions". A status without a
// text of its own, such as 400 or 504, normally leaves message empty, and the original error is
// kept behind "discord: discord error: ".
Error TranslateError(const Error& err) {
  std::string_view message;
  switch (FailedStatus(err)) {
    case 401:
      message = "authentication failed: check bot token";
      break;
    case 403:
      message = "permission denied: bot missing required permissions";
      break;
    case 404:
      message = "not found: check guild and channel IDs";
      break;
    case 429:
      message = "rate limited by Discord: try again later";
      break;
    case 500:
    case 502:
    case 503:
      message = "Discord service error: try again later";
      break;
    default:
      // A transport failure arrives here as 0 and can be told apart only by its text.
      if (err.message().find("connection refused") != std::string::npos) {
        message = "cannot connect to Discord";
      }
      break;
  }
  if (message.empty()) return err.Rewrite(fmt::format("discord: discord error: {}", err));
  return err.Rewrite(fmt::format("discord: {}", message));
}

bool IsDiscordNotFound(const Error& err) {
  // Where a status is known it alone decides: a 403 whose text contains 404 is not a not-found.
  if (const RestError* rest = err.As<RestError>(); rest != nullptr) return rest->status == 404;
  return err.message().find("404") != std::string::npos;
}

// User and role mentions are allowed by ID only; parse gets no entry for them, since Discord
// refuses a request that has both a category and its explicit IDs. Without a value the body is
// returned as constructed, whereas SendMessage does not set the field at all.
AllowedMentionsBody MentionsBody(const std::optional<AllowedMentions>& mentions) {
  AllowedMentionsBody body;
  if (!mentions) return body;
  if (mentions->everyone) body.parse.push_back("everyone");
  body.users = mentions->user_ids;
  body.roles = mentions->role_ids;
  body.replied_user = mentions->replied_user;
  return body;
}

EmbedBody BuildEmbed(std::string_view title, std::string_view description,
                     const std::optional<EmbedOptions>& options, Time now) {
  EmbedBody e;
  e.title = title;
  e.description = description;
  // Stamped even without options; SendEmbedMessage passes the time of the manager's clock.
  e.timestamp = FormatRFC3339Local(now);
  if (!options) return e;
  // Zero means no colour was chosen, so black cannot be asked for with 0.
  if (options->color != 0) e.color = options->color;
  e.url = options->url;
  e.footer_text = options->footer;
  e.image_url = options->image_url;
  e.thumbnail_url = options->thumbnail_url;
  return e;
}

// "clear" gives an empty list whatever the text. The numbers are Discord's activity types, and a
// kind not named here falls through to listening. For example, "custom" with "On call" gives type
// 4 with both name and state "On call".
std::vector<Activity> PresenceActivities(std::string_view kind, std::string_view text) {
  if (kind == "clear") return {};
  Activity a;
  a.name = text;
  if (kind == "playing") {
    a.type = 0;
  } else if (kind == "watching") {
    a.type = 3;
  } else if (kind == "custom") {
    // Discord shows a bot's custom status from "state"; the name carries the text as well.
    a.type = 4;
    a.state = text;
  } else {
    a.type = 2;  // listening
  }
  return {a};
}

}  // namespace internal

namespace {

// A client failure as operators read it.
template <class T>
Result<T> Translated(Result<T> r) {
  // Success passes through untouched, for the calls that return an ID as well as those that return
  // a Status.
  if (r) return r;
  return Fail(internal::TranslateError(r.error()));
}

}  // namespace

// A numeric ID is returned as it is, without a look at the mappings or their health, so a mapping
// whose key is itself numeric cannot be reached by key. HandleReady keeps keys unique, so the
// first match is the only one.
Result<std::string> Manager::ResolveChannelID(const std::string& channel) const {
  if (internal::IsNumericSnowflake(channel)) return channel;
  std::shared_lock lock(mu_);
  for (const ChannelStatus& s : channel_statuses_) {
    if (s.key != channel) continue;
    if (!s.healthy) {
      return Failf("discord: channel {} is not healthy: {}", GoQuote(channel), s.error_msg);
    }
    return s.channel_id;
  }
  return Failf("discord: unknown channel key: {}", GoQuote(channel));
}

// The connection is checked before the channel, so an offline manager reports its state even for
// an unknown key. The shared pointer keeps the session object alive through the REST call if a
// reconcile pass drops it meanwhile.
Result<Manager::MessageTarget> Manager::ChannelTarget(const std::string& channel) const {
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<Session> session, ActiveSession());
  VESK_ASSIGN_OR_RETURN(std::string channel_id, ResolveChannelID(channel));
  return MessageTarget{std::move(session), std::move(channel_id)};
}

Result<Manager::MessageTarget> Manager::MessageTargetOf(const std::string& channel,
                                                        const std::string& message_id) const {
  VESK_ASSIGN_OR_RETURN(MessageTarget target, ChannelTarget(channel));
  // Checked last: a bad message ID is reported only once session and channel are good.
  VESK_RETURN_IF_ERROR(internal::ValidateSnowflake("message_id", message_id));
  return target;
}

Result<std::string> Manager::SendMessageWithMentions(
    const ContextPtr& ctx, const std::string& channel, const std::string& content,
    const std::optional<AllowedMentions>& mentions) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, ChannelTarget(channel));
  MessageSend m;
  m.content = content;
  m.allowed_mentions = internal::MentionsBody(mentions);
  return Translated(t.session->Rest().SendMessage(ctx, t.channel_id, m));
}

Result<std::string> Manager::SendEmbedMessage(const ContextPtr& ctx, const std::string& channel,
                                              const std::string& title,
                                              const std::string& description,
                                              const std::optional<EmbedOptions>& options,
                                              const std::string& content,
                                              const std::optional<AllowedMentions>& mentions) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, ChannelTarget(channel));
  MessageSend m;
  m.content = content;
  m.embeds.push_back(internal::BuildEmbed(title, description, options, options_.clock->Now()));
  m.allowed_mentions = internal::MentionsBody(mentions);
  return Translated(t.session->Rest().SendMessage(ctx, t.channel_id, m));
}

Result<std::string> Manager::ReplyMessage(const ContextPtr& ctx, const std::string& channel,
                                          const std::string& message_id, const std::string& content,
                                          const std::optional<AllowedMentions>& mentions) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, MessageTargetOf(channel, message_id));
  MessageSend m;
  m.content = content;
  m.allowed_mentions = internal::MentionsBody(mentions);
  // The reference needs the resolved ID; channel itself may be a mapping key.
  m.reference = MessageReference{message_id, t.channel_id};
  return Translated(t.session->Rest().SendMessage(ctx, t.channel_id, m));
}

Status Manager::EditMessage(const ContextPtr& ctx, const std::string& channel,
                            const std::string& message_id, const std::string& content,
                            const std::optional<AllowedMentions>& mentions) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, MessageTargetOf(channel, message_id));
  MessageEdit e;
  e.content = content;
  // An edit carries its own mention rules; those of the first send are not remembered here.
  e.allowed_mentions = internal::MentionsBody(mentions);
  return Translated(t.session->Rest().EditMessage(ctx, t.channel_id, message_id, e));
}

Status Manager::DeleteMessage(const ContextPtr& ctx, const std::string& channel,
                              const std::string& message_id) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, MessageTargetOf(channel, message_id));
  // Deleting a message that is already gone is an error, not a success: Discord's 404 becomes a
  // "discord: not found" text.
  return Translated(t.session->Rest().DeleteMessage(ctx, t.channel_id, message_id));
}

Status Manager::AddReaction(const ContextPtr& ctx, const std::string& channel,
                            const std::string& message_id, const std::string& emoji) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, MessageTargetOf(channel, message_id));
  // A view into emoji, which outlives the call. Blank text is refused before a request is made.
  std::string_view trimmed = TrimSpace(emoji);
  if (trimmed.empty()) return Fail(Error("discord: an emoji is required"));
  return Translated(t.session->Rest().AddReaction(ctx, t.channel_id, message_id, trimmed));
}

Status Manager::PinMessage(const ContextPtr& ctx, const std::string& channel,
                           const std::string& message_id) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, MessageTargetOf(channel, message_id));
  return Translated(t.session->Rest().PinMessage(ctx, t.channel_id, message_id));
}

Status Manager::UnpinMessage(const ContextPtr& ctx, const std::string& channel,
                             const std::string& message_id) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, MessageTargetOf(channel, message_id));
  return Translated(t.session->Rest().UnpinMessage(ctx, t.channel_id, message_id));
}

Result<std::string> Manager::StartThread(const ContextPtr& ctx, const std::string& channel,
                                         const std::string& message_id, const std::string& name,
                                         int archive_minutes) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, MessageTargetOf(channel, message_id));
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail(Error("discord: a thread name is required"));
  // Replaced before the check, which would refuse 0. The accepted values are one hour and one,
  // three and seven days; 90, for example, is refused.
  if (archive_minutes == 0) archive_minutes = 1440;
  if (archive_minutes != 60 && archive_minutes != 1440 && archive_minutes != 4320 &&
      archive_minutes != 10080) {
    return Fail(Error("discord: archive_minutes must be 60, 1440, 4320, or 10080"));
  }
  return Translated(
      t.session->Rest().StartThread(ctx, t.channel_id, message_id, trimmed, archive_minutes));
}

Status Manager::SendMessage(const ContextPtr& ctx, const std::string& channel,
                            const std::string& content) {
  VESK_ASSIGN_OR_RETURN(MessageTarget t, ChannelTarget(channel));
  MessageSend m;
  m.content = content;
  // The new message's ID is dropped, so the result is converted by hand rather than returned
  // through Translated.
  auto sent = t.session->Rest().SendMessage(ctx, t.channel_id, m);
  if (!sent) return Fail(internal::TranslateError(sent.error()));
  return {};
}

Status Manager::SetPresence(const PresenceKind& kind, const std::string& text) {
  std::shared_ptr<Session> session;
  {
    // The pointer is copied and mu_ released before the call, so a slow update does not block
    // state changes. ActiveSession is not used, as it would refuse a session that is still
    // connecting.
    std::shared_lock lock(mu_);
    session = session_;
  }
  if (!session) return Fail(kSessionNotAvailable);
  return session->UpdatePresence(internal::PresenceActivities(kind, text));
}

}  // namespace vesk::discord
