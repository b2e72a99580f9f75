/*
 * Gives scripts their way to the Discord bot: one object implements the event system's attachment
 * base and its three capability interfaces, and passes each call to the Discord manager it shares
 * ownership of. Results and errors come back as the manager gave them; only allowed mentions and
 * embed options are converted, field by field, into the Discord side's own types.
 * AttachDiscordToScriptBackend creates the object and hands it to the store-backed backend. The
 * adapter has no state but its fixed manager pointer and takes no lock, so calls from several
 * threads meet only in the manager.
 */
#include "control/discord_script_adapter.h"

#include <utility>

#include "base/context.h"
#include "discord/manager.h"
#include "eventing/manager.h"
#include "eventing/script_backend_attachments.h"
#include "eventing/script_backend_discord.h"
#include "eventing/script_backend_store.h"

namespace vesk::control {
namespace {

using eventing::DiscordAllowedMentions;

// A field added to either struct has to be copied here as well; one left out would silently keep
// its default.
discord::AllowedMentions Mentions(const DiscordAllowedMentions& allowed) {
  return discord::AllowedMentions{.user_ids = allowed.user_ids,
                                  .role_ids = allowed.role_ids,
                                  .everyone = allowed.everyone,
                                  .replied_user = allowed.replied_user};
}

// Absent options stay absent, so the manager can still tell them from options whose fields are all
// empty. The initialisers must follow the declaration order of discord::EmbedOptions, or this no
// longer compiles.
std::optional<discord::EmbedOptions> Options(
    const std::optional<eventing::DiscordEmbedOptions>& options) {
  if (!options) return std::nullopt;
  return discord::EmbedOptions{.color = options->color,
                               .url = options->url,
                               .footer = options->footer,
                               .image_url = options->image_url,
                               .thumbnail_url = options->thumbnail_url};
}

// Every method uses `manager_` without a test, so the adapter must be built over a real manager.
// The caller's context is passed on wherever the interface supplies one.
class DiscordScriptAdapter final : public eventing::BackendAttachment,
                                   public eventing::DiscordMessenger,
                                   public eventing::DiscordLookupProvider,
                                   public eventing::DiscordPresenceSetter {
 public:
  explicit DiscordScriptAdapter(std::shared_ptr<discord::Manager> manager)
      : manager_(std::move(manager)) {}

  Status AddReaction(const ContextPtr& ctx, const std::string& channel,
                     const std::string& message_id, const std::string& emoji) override {
    return manager_->AddReaction(ctx, channel, message_id, emoji);
  }
  Status DeleteMessage(const ContextPtr& ctx, const std::string& channel,
                       const std::string& message_id) override {
    return manager_->DeleteMessage(ctx, channel, message_id);
  }
  Status EditMessage(const ContextPtr& ctx, const std::string& channel,
                     const std::string& message_id, const std::string& text,
                     const DiscordAllowedMentions& mentions) override {
    return manager_->EditMessage(ctx, channel, message_id, text, Mentions(mentions));
  }
  Status PinMessage(const ContextPtr& ctx, const std::string& channel,
                    const std::string& message_id) override {
    return manager_->PinMessage(ctx, channel, message_id);
  }
  Result<std::string> ReplyMessage(const ContextPtr& ctx, const std::string& channel,
                                   const std::string& message_id, const std::string& text,
                                   const DiscordAllowedMentions& mentions) override {
    return manager_->ReplyMessage(ctx, channel, message_id, text, Mentions(mentions));
  }
  // Channel, title, description and content are all plain strings, so swapping two of them in the
  // forwarded call would still compile.
  Result<std::string> SendEmbedMessage(const ContextPtr& ctx, const std::string& channel,
                                       const std::string& title, const std::string& description,
                                       const std::optional<eventing::DiscordEmbedOptions>& options,
                                       const std::string& content,
                                       const DiscordAllowedMentions& mentions) override {
    return manager_->SendEmbedMessage(ctx, channel, title, description, Options(options), content,
                                      Mentions(mentions));
  }
  Result<std::string> SendMessageWithMentions(const ContextPtr& ctx, const std::string& channel,
                                              const std::string& text,
                                              const DiscordAllowedMentions& mentions) override {
    return manager_->SendMessageWithMentions(ctx, channel, text, Mentions(mentions));
  }
  // `archive_minutes` goes on as given; no range is applied here.
  Result<std::string> StartThread(const ContextPtr& ctx, const std::string& channel,
                                  const std::string& message_id, const std::string& name,
                                  int archive_minutes) override {
    return manager_->StartThread(ctx, channel, message_id, name, archive_minutes);
  }
  Status UnpinMessage(const ContextPtr& ctx, const std::string& channel,
                      const std::string& message_id) override {
    return manager_->UnpinMessage(ctx, channel, message_id);
  }

  // The look-ups keep three outcomes apart: yes, no, and an error when the manager could not tell.
  // A caller has to check for the error before it reads the bool.
  Result<bool> ChannelExists(const ContextPtr& ctx, const std::string& channel) override {
    return manager_->ChannelExists(ctx, channel);
  }
  Result<bool> RoleExists(const ContextPtr& ctx, const std::string& role_id) override {
    return manager_->RoleExists(ctx, role_id);
  }
  Result<bool> UserHasRole(const ContextPtr& ctx, const std::string& user_id,
                           const std::string& role_id) override {
    return manager_->UserHasRole(ctx, user_id, role_id);
  }
  Result<bool> UserInGuild(const ContextPtr& ctx, const std::string& user_id) override {
    return manager_->UserInGuild(ctx, user_id);
  }

  // This interface carries no context, so a caller's cancellation cannot be passed on here.
  Status SetPresence(const std::string& kind, const std::string& text) override {
    return manager_->SetPresence(kind, text);
  }

 private:
  // Closes a ring of shared pointers once connected: the manager's message callback holds the
  // event manager, whose backend holds this adapter, which holds the manager. Dropping the
  // callbacks breaks it.
  const std::shared_ptr<discord::Manager> manager_;
};

}  // namespace

// The class is local to this file, so this is how other code obtains one, seen only as its
// attachment base. A null manager is not caught here.
std::shared_ptr<eventing::BackendAttachment> NewDiscordScriptAdapter(
    std::shared_ptr<discord::Manager> manager) {
  return std::make_shared<DiscordScriptAdapter>(std::move(manager));
}

void AttachDiscordToScriptBackend(eventing::Manager& events,
                                  std::shared_ptr<discord::Manager> manager) {
  // Leaves the slot untouched instead of filling it with an adapter whose first call would
  // dereference null.
  if (!manager) return;
  // The cast is both the test for the backend's kind and a shared hold on it for the rest of the
  // call. It gives null for another kind of backend and for no backend alike.
  auto backend = std::dynamic_pointer_cast<eventing::StoreScriptBuiltinBackend>(events.backend());
  if (!backend) return;
  backend->SetDiscordManager(NewDiscordScriptAdapter(std::move(manager)));
}

}  // namespace vesk::control
