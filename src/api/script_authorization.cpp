#include "api/script_authorization.h"

#include "api/response.h"
#include "base/text.h"

namespace vesk::api {

std::optional<http::Response> RequireScriptCapabilities(
    const db::SessionContext& caller, std::span<const eventing::ScriptCapability> capabilities) {
  for (const eventing::ScriptCapability& capability : capabilities) {
    std::string_view permission = TrimSpace(capability.required_permission);
    if (permission.empty() || caller.Has(permission)) continue;
    return ErrorResponse(403, "script_capability_forbidden",
                         "Your operator session is not allowed to schedule this script "
                         "capability.");
  }
  return std::nullopt;
}

std::optional<http::Response> AuthorizeScheduledScript(const db::SessionContext& caller,
                                                       const eventing::ScriptAnalysis& analysis) {
  if (!analysis.ok) {
    return ErrorResponse(400, "scheduled_script_invalid", "The scheduled script is invalid.");
  }
  return RequireScriptCapabilities(caller, analysis.capabilities);
}

}  // namespace vesk::api
