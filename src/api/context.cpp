/*
 * Implements the operations the handlers share. A request's bearer token is resolved to a session
 * through the store, the permission checks then test that session, and AuthError turns a failed
 * lookup into an answer. Audit entries go through the control services and live messages through
 * the broker. The context changes no field of its own.
 */
#include "api/context.h"

#include "api/error_map.h"
#include "api/response.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "control/runtime.h"
#include "control/services.h"
#include "db/sessions.h"

namespace vesk::api {
namespace {

// The first three failures share one answer, so the client is not told which occurred. Anything
// else, such as a store failure, falls to the 500 row, which must stay last because the first
// match wins.
constexpr ErrorRow kAuthErrors[] = {
    {&db::kSessionExpired, 401, "session_invalid", "The current session is not valid."},
    {&db::kSessionNotFound, 401, "session_invalid", "The current session is not valid."},
    {&db::kInvalidCredentials, 401, "session_invalid", "The current session is not valid."},
    {nullptr, 500, "authorization_failed", "The request could not be authorized."},
};

}  // namespace

Result<db::SessionContext> ApiContext::RequireAuthenticatedSession(const http::Request& req) const {
  // Named because header and token are views into this string, which must live until the lookup
  // returns. The scheme match is case-sensitive: "bearer abc" is refused.
  const std::string raw = req.Header("Authorization");
  std::string_view header = TrimSpace(raw);
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return Fail(db::kSessionNotFound);
  std::string_view token = TrimSpace(header.substr(kScheme.size()));
  if (token.empty()) return Fail(db::kSessionNotFound);
  return db::AuthenticateAccessToken(store, token);
}

http::Response ApiContext::AuthError(const Error& err) { return MapError(err, kAuthErrors); }

std::optional<http::Response> ApiContext::RequirePermission(const db::SessionContext& session,
                                                            std::string_view key) {
  if (session.Has(key)) return std::nullopt;
  return PermissionDenied();
}

// One held key is enough; an empty list is refused.
std::optional<http::Response> ApiContext::RequireAnyPermission(
    const db::SessionContext& session, const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    if (session.Has(key)) return std::nullopt;
  }
  return PermissionDenied();
}

void ApiContext::Publish(std::string type, std::string json) const {
  broker.Publish(std::move(type), std::move(json));
}

void ApiContext::Publish(const broker::Message& message) const { broker.Broadcast(message); }

void ApiContext::RecordAudit(std::string_view action, const JSONValue& detail,
                             const db::SessionContext& session) const {
  control::RecordAudit(control.services(), action, detail, session);
}

void ApiContext::DisconnectSessions(const std::vector<std::string>& session_ids,
                                    std::string_view reason) const {
  if (session_ids.empty()) return;
  JSONWriter w;
  w.BeginObject().Field("reason", reason).Field("type", "auth.session_revoked").EndObject();
  // Built once and reused for each session.
  const broker::Message message("auth.session_revoked", w.Take());
  for (const auto& id : session_ids) broker.DisconnectSession(id, message);
}

}  // namespace vesk::api
