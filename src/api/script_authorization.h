// The check every endpoint that can make a script run without an operator attached makes: the
// caller must hold each permission the script's capabilities require. The scheduled-task
// endpoints use it; so do those that save or enable event definitions and reusable functions.
#pragma once

#include <optional>
#include <span>

#include "db/account_types.h"
#include "eventing/scheduled_script.h"
#include "http/message.h"

namespace vesk::api {

// The caller's permissions as the event manager and the scheduler check a script against them;
// holds a reference to `caller`.
script::PermissionGrants GrantsOf(const db::SessionContext& caller);

// 403 "script_capability_forbidden": the answer to script::kScriptCapabilityForbidden.
http::Response ScriptCapabilityForbidden();

// nullopt when the caller holds, as true, every non-blank (trimmed) required permission of
// `capabilities`; else 403 "script_capability_forbidden" at the first one missing.
std::optional<http::Response> RequireScriptCapabilities(
    const db::SessionContext& caller, std::span<const script::ScriptCapability> capabilities);

// A preview acts on nothing but reads: the caller must hold the permission of every read
// capability (IsReadCapability) of `capabilities`, else 403 "script_capability_forbidden".
std::optional<http::Response> RequireScriptReads(
    const db::SessionContext& caller, std::span<const script::ScriptCapability> capabilities);

}  // namespace vesk::api
