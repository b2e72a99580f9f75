// The documentation of the 18 global-state tokens that every script can read whatever its
// event type: the time, the game server's state and identity, the players online, the newest
// backup and the managed settings. The catalogue lists them in every item and among the
// universal variables; the validator takes their names (and which are objects) into every
// script's scope. Their run-time values are the script language's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "eventing/catalog.h"

namespace vesk::eventing {

// GlobalStateTokens() (declared in catalog.h, where the validator finds it) lists all 18.

// "$players" (an array of player records, 7 children), "$backup" (8 children) and "$config"
// (one child per managed setting but the two passwords).
TokenDefinition OnlinePlayersToken();
TokenDefinition BackupStateToken();
TokenDefinition ManagedConfigToken();

// The children of "$config": one per JSON member of the managed settings record except
// "adminPassword" and "serverPassword", sorted by name in byte order, kind from the member's
// type, no example, nullable.
std::vector<TokenDefinition> ManagedConfigChildTokens();

// The managed settings scripts never see, by JSON name: "adminPassword" and "serverPassword".
bool IsScriptHiddenSetting(std::string_view json_name);

// A member name as words for people: a space before every ASCII capital that is not the first
// character, then all lower case ("bIsPvP" gives "b is pv p").
std::string SettingDisplayName(std::string_view name);

}  // namespace vesk::eventing
