/*
 * Turns a caller's session permissions into verdicts on scripts. Both public checks run one scan
 * over the capability list, which ends in a ready 403 or in nothing; they differ only in the
 * predicate and message they pass. GrantsOf instead wraps the session as a callback for code that
 * does its own checking.
 */
#include "api/script_authorization.h"

#include "api/response.h"
#include "base/text.h"
#include "script/capabilities.h"

namespace vesk::api {

namespace {

// The first capability of `capabilities` that `wanted` selects whose permission the caller
// lacks, refused with `message`.
template <typename Pred>
std::optional<http::Response> RequireSelected(
    const db::SessionContext& caller, std::span<const script::ScriptCapability> capabilities,
    Pred wanted, std::string_view message) {
  for (const script::ScriptCapability& capability : capabilities) {
    std::string_view permission = TrimSpace(capability.required_permission);
    // A permission that is blank after trimming demands nothing. With required permissions "a", "
    // " and "b" and a caller holding only "a", the first two are skipped and "b" is refused.
    if (!wanted(capability) || permission.empty() || caller.Has(permission)) continue;
    return ErrorResponse(403, "script_capability_forbidden", message);
  }
  return std::nullopt;
}

constexpr std::string_view kNotAllowedToSchedule =
    "Your operator session is not allowed to schedule this script capability.";

}  // namespace

script::PermissionGrants GrantsOf(const db::SessionContext& caller) {
  return [&caller](std::string_view permission) { return caller.Has(permission); };
}

http::Response ScriptCapabilityForbidden() {
  return ErrorResponse(403, "script_capability_forbidden", kNotAllowedToSchedule);
}

std::optional<http::Response> RequireScriptCapabilities(
    const db::SessionContext& caller, std::span<const script::ScriptCapability> capabilities) {
  return RequireSelected(
      caller, capabilities, [](const script::ScriptCapability&) { return true; },
      kNotAllowedToSchedule);
}

std::optional<http::Response> RequireScriptReads(
    const db::SessionContext& caller, std::span<const script::ScriptCapability> capabilities) {
  // Capabilities that are not reads are passed over even when their permission is missing, so
  // nullopt here does not clear the script to run.
  return RequireSelected(
      caller, capabilities,
      [](const script::ScriptCapability& c) { return script::IsReadCapability(c.key); },
      "Your operator session is not allowed to read what this script reads.");
}

}  // namespace vesk::api
