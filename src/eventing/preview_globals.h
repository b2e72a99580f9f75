// What a preview reports of the persistent globals: the changes the run would make, the
// globals as they would stand afterwards, and their display texts (which the definitions
// service shows too). The preview operation runs the script on a preview scope over the stored
// globals and fills the record with these once the run has ended.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "db/script_globals.h"
#include "script/preview.h"
#include "script/runtime.h"

namespace vesk::eventing {

using GlobalValueMap = db::EventScriptGlobalScope::ValueMap;

// Every global that differs between before and after, by name: "set" for a new or changed
// one (any difference of kind, text, number or boolean; a number that is not a number never
// equals anything), "unset" for a removed one. Empty (not absent) when nothing changed.
std::vector<script::EventScriptPreviewMutation> DiffPreviewGlobals(const GlobalValueMap& before,
                                                                   const GlobalValueMap& after);
// The longest text a display value shows whole; a longer one shows its first bytes (whole
// characters) and an ellipsis, so a listing or a preview of many large globals stays small.
inline constexpr size_t kGlobalDisplayBytes = script::kDisplayTextBytes;

// A stored global as text: numbers in the shortest decimal form without exponent, texts as
// they are up to kGlobalDisplayBytes, "true" / "false"; other kinds the empty text.
std::string GlobalDisplayValue(const db::EventScriptGlobalValue& global);

// Fills the record after the run as work of the run, on its budget (`state.limits`), read for
// the locals: when `run` succeeded, the global changes the run's `scope` holds against the
// stored globals it began from, the run's locals and the globals after the run (each list as
// far as kMaxPreviewListBytes lets, the rest counted) and success. The runtime error, and
// nothing else, when `run` failed or the budget ended the filling (its time, stop or memory):
// the record then lists no state. Nothing of the globals is copied but what is listed.
void FinishPreviewResult(script::EventScriptPreviewResult& result, Status run,
                         const db::EventScriptGlobalScope& scope, script::ScriptExecState& state);

}  // namespace vesk::eventing
