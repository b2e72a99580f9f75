#include "api/script_authorization.h"

#include "api/response.h"
#include "base/text.h"

namespace vesk::api {

eventing::PermissionGrants GrantsOf(const db::SessionContext& caller) {
  return [&caller](std::string_view permission) { return caller.Has(permission); };
}

http::Response ScriptCapabilityForbidden() {
  return ErrorResponse(403, "script_capability_forbidden",
                       "Your operator session is not allowed to schedule this script "
                       "capability.");
}

std::optional<http::Response> RequireScriptCapabilities(
    const db::SessionContext& caller, std::span<const eventing::ScriptCapability> capabilities) {
  if (eventing::RequireGrantedCapabilities(capabilities, GrantsOf(caller))) return std::nullopt;
  return ScriptCapabilityForbidden();
}

std::optional<http::Response> AuthorizeScheduledScript(const db::SessionContext& caller,
                                                       const eventing::ScriptAnalysis& analysis) {
  if (!analysis.ok) {
    return ErrorResponse(400, "scheduled_script_invalid", "The scheduled script is invalid.");
  }
  return RequireScriptCapabilities(caller, analysis.capabilities);
}

}  // namespace vesk::api
