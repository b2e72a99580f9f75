// The store as the manager's settings provider.
#pragma once

#include <memory>

#include "db/store.h"
#include "discord/manager.h"

namespace vesk::discord {

class StoreSettingsProvider final : public SettingsProvider {
 public:
  explicit StoreSettingsProvider(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  Result<db::DiscordSettings> GetDiscordSettings(const ContextPtr& ctx) override;

 private:
  const std::shared_ptr<db::Store> store_;
};

}  // namespace vesk::discord
