// The Discord adapter of the script backend: offers the backend's three Discord capabilities
// (message operations, guild look-ups, presence) by forwarding to the Discord manager, so that
// src/discord never includes the event system. Each send turns the allowed mentions it is
// given into a fresh discord::AllowedMentions, always present, so an empty one pings nobody.
#pragma once

#include <memory>

namespace vesk::discord {
class Manager;
}
namespace vesk::eventing {
class BackendAttachment;
class Manager;
}  // namespace vesk::eventing

namespace vesk::control {

// The adapter over `manager`, for the backend's Discord slot. The manager outlives every run.
std::shared_ptr<eventing::BackendAttachment> NewDiscordScriptAdapter(
    std::shared_ptr<discord::Manager> manager);

// Puts the adapter over `manager` into the Discord slot of the event manager's backend when that
// backend takes attachments (the store-backed one); otherwise, or without a manager, does
// nothing. Safe while runs are going.
void AttachDiscordToScriptBackend(eventing::Manager& events,
                                  std::shared_ptr<discord::Manager> manager);

}  // namespace vesk::control
