// The game's DefaultPalWorldSettings.ini for a test install root, made from the server's own list
// of managed keys: the real file holds every setting, so a test install that is to stand in for
// it must too, also for a key added to the list later. Each value is one the server reads back
// and a settings save accepts.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "games/palworld/settings_catalog.h"
#include "games/palworld/settings_values.h"

namespace vesk::testing {

// The values of the game's own defaults where the server needs one (the texts that must not be
// blank, the ports, the player limit, player authentication on); every rate 1, every other
// switch off, every other number 0, every other text empty.
inline palworld::ManagedSettingsValues GameDefaultSettingsValues() {
  namespace pi = palworld::internal;
  palworld::ManagedSettingsValues v;
  for (const pi::SettingDescriptor& spec : pi::SettingSpecs()) {
    if (spec.kind == pi::SettingKind::kFloat) v.*std::get<double pi::V::*>(spec.field) = 1.0;
  }
  v.Difficulty = "None";
  v.RandomizerType = "None";
  v.DeathPenalty = "All";
  v.ServerName = "Default Palworld Server";
  v.CrossplayPlatforms = "(Steam,Xbox,PS5,Mac)";
  v.LogFormatType = "Text";
  v.ServerPlayerMaxNum = 32;
  v.PublicPort = 8211;
  v.RCONPort = 25575;
  v.RESTAPIPort = 8212;
  v.BUseAuth = true;
  return v;
}

// The file's text: its comment lines and section as the game writes them, then one
// OptionSettings entry holding every managed key in the list's order.
inline std::string GameDefaultSettingsFile() {
  const palworld::ManagedSettingsValues values = GameDefaultSettingsValues();
  std::string entries;
  for (std::string_view key : palworld::ManagedSettingKeys()) {
    if (!entries.empty()) entries += ',';
    entries.append(key).append("=").append(palworld::ManagedSettingValueString(key, values));
  }
  return "; This configuration file is a sample of the default server settings.\n"
         "; Changes to this file will NOT be reflected on the server.\n"
         "[/Script/Pal.PalGameWorldSettings]\n"
         "OptionSettings=(" +
         entries + ")\n";
}

}  // namespace vesk::testing
