// The documentation of the built-ins as the script editor shows it: one sentence or two of
// description and one example line for every row, and the long help text ("detail") of the
// rows that have one. A detail is plain text: sections separated by one empty line, each
// beginning with a heading such as "Arguments:" or "Notes:" at the left margin, entries
// indented two spaces and wrapped near 100 characters.
#pragma once

#include <string_view>

namespace vesk::script {

struct EventFunctionDefinition;

// Fills the description, example and detail of `def` from its name (as the table writes it).
// A name without documentation is left as it is.
void DocumentBuiltin(EventFunctionDefinition& def);

// The detail of one of the nineteen Discord built-ins (docs_discord.cpp); "" for any
// other name.
std::string_view DiscordBuiltinDetail(std::string_view name);

}  // namespace vesk::script
