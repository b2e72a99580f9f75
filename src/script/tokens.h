// An event's "$" tokens as plain text: what an event candidate carries and a run reads.
#pragma once

#include <map>
#include <string>

namespace vesk::script {

// An event's "$" tokens as plain text, by name ("$player.name", "$payload.location.x", "$1").
using FlatTokenMap = std::map<std::string, std::string>;

}  // namespace vesk::script
