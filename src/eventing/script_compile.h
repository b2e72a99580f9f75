// The compile entry of event scripts: a script is checked in the token scope of its event type,
// which the event catalogue gives (plus the server-state tokens every script may read), with
// the reusable functions of the run's library; and the capability analysis of a script of an
// event type, compiled exactly as its run will be.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "eventing/catalog.h"
#include "script/capabilities.h"
#include "script/functions.h"
#include "script/validation.h"

namespace vesk::eventing {

// The server-state tokens, then the top-level tokens of the catalogue item of
// `event_type_key` (LookupCatalogItem: trimmed, any letter case; a blank key matches none). No
// library and no parameter set.
script::ScriptValidationScope TokenScopeFor(std::span<const CatalogItem> catalog,
                                            std::string_view event_type_key);

// Parses and checks a script of the event type `event_type_key` (blank for a scheduled
// script: only the server-state tokens are readable) against the catalogue and the library
// (may be null). Never fails: every problem is a diagnostic.
script::ScriptCompilation ValidateAndCompileWithFunctions(
    std::string_view event_type_key, std::string_view script, std::span<const CatalogItem> catalog,
    const script::ScriptFunctionLibrary* library);

// How many compiles ValidateAndCompileWithFunctions has made in this process: the counting seam
// of the tests that show what a save costs.
uint64_t EventScriptCompileCount();

// A script of an event type, compiled exactly as its run will be (a blank type for a
// scheduled script), and what its statements need with the same library, findings or not.
script::ScriptCapabilityAnalysis AnalyzeEventScriptCapabilities(
    std::string_view event_type_key, std::string_view script, std::span<const CatalogItem> catalog,
    const script::ScriptFunctionLibrary* library);

}  // namespace vesk::eventing
