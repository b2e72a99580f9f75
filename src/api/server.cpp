#include "api/server.h"

#include <utility>

#include "api/mux.h"
#include "api/response.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "db/audit_types.h"
#include "db/errors.h"

namespace vesk::api {
namespace {

constexpr std::string_view kServerName = "vesk-server";
constexpr std::string_view kServerVersion = "0.2.0";
constexpr std::string_view kTransport = "https+websocket";

}  // namespace

const std::vector<Server::RouteEntry>& Server::RouteTable() {
  static const std::vector<RouteEntry> routes = {
      {"/api/health", &Server::HandleHealth},
      {"/api/setup/status", &Server::HandleSetupStatus},
      {"/api/setup/initialize", &Server::HandleSetupInitialize},
      {"/api/auth/login", &Server::HandleLogin},
      {"/api/auth/change-password", &Server::HandleChangePassword},
      {"/api/auth/refresh", &Server::HandleRefresh},
      {"/api/auth/logout", &Server::HandleLogout},
      {"/api/auth/me", &Server::HandleMe},
      {"/api/auth/ws-ticket", &Server::HandleWSTicket},
      {"/ws/events", &Server::HandleEvents},
  };
  return routes;
}

Server::Server(config::Config cfg, std::shared_ptr<db::Store> store,
               std::shared_ptr<events::Broker> broker, std::string fingerprint,
               ServerOptions options)
    : cfg_(std::move(cfg)),
      store_(std::move(store)),
      broker_(std::move(broker)),
      fingerprint_(std::move(fingerprint)),
      options_(options) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::NewServer(config::Config cfg, std::shared_ptr<db::Store> store,
                                          std::shared_ptr<events::Broker> broker,
                                          std::string fingerprint, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(cfg), std::move(store), std::move(broker),
                                            std::move(fingerprint), options));
}

http::Handler Server::Routes() {
  auto mux = std::make_shared<Mux>();
  std::shared_ptr<Server> self = shared_from_this();
  for (const auto& route : RouteTable()) {
    HandlerMethod method = route.handler;
    mux->Handle(std::string(route.pattern),
                [self, method](http::Request& req) { return ((*self).*method)(req); });
  }
  return [mux](http::Request& req) { return mux->Serve(req); };
}

std::vector<std::string> Server::RoutePatterns() const {
  std::vector<std::string> out;
  for (const auto& route : RouteTable()) out.emplace_back(route.pattern);
  return out;
}

void Server::Close() {}

// ---- Shared pieces.

Result<db::SessionContext> Server::RequireAuthenticatedSession(const http::Request& req) const {
  const std::string raw = req.Header("Authorization");
  std::string_view header = TrimSpace(raw);
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme)) return Fail(db::kSessionNotFound);
  std::string_view token = TrimSpace(header.substr(kScheme.size()));
  if (token.empty()) return Fail(db::kSessionNotFound);
  if (!store_) return Failf("store unavailable");
  return store_->AuthenticateAccessToken(token);
}

http::Response Server::AuthError(const Error& err) {
  if (IsError(err, db::kSessionExpired) || IsError(err, db::kSessionNotFound) ||
      IsError(err, db::kInvalidCredentials)) {
    return ErrorResponse(401, "session_invalid", "The current session is not valid.");
  }
  return ErrorResponse(500, "authorization_failed", "The request could not be authorized.");
}

std::optional<http::Response> Server::RequirePermission(const db::SessionContext& session,
                                                        std::string_view key) {
  if (session.Has(key)) return std::nullopt;
  return PermissionDenied();
}

std::optional<http::Response> Server::RequireAnyPermission(
    const db::SessionContext& session, const std::vector<std::string_view>& keys) {
  for (std::string_view key : keys) {
    if (session.Has(key)) return std::nullopt;
  }
  return PermissionDenied();
}

void Server::Publish(const std::string& message) const { Publish(events::Message(message)); }

void Server::Publish(const events::Message& message) const {
  if (broker_) broker_->Broadcast(message);
}

void Server::RecordAudit(std::string_view action, const nlohmann::ordered_json& detail,
                         const db::SessionContext& session) const {
  if (!store_) return;
  auto event = store_->RecordAuditEvent(action, detail, session);
  // An audit failure must not change the answer of the action it describes.
  if (!event) return;
  JsonWriter w;
  // Map-built messages and answers keep their keys in byte order.
  w.BeginObject().Key("event");
  db::WriteJson(w, *event);
  w.Field("type", "audit.created").EndObject();
  Publish(events::Message("audit.created", w.Take()));
}

void Server::DisconnectSessions(const std::vector<std::string>& session_ids,
                                std::string_view reason) const {
  if (!broker_ || session_ids.empty()) return;
  JsonWriter w;
  w.BeginObject().Field("reason", reason).Field("type", "auth.session_revoked").EndObject();
  const events::Message message("auth.session_revoked", w.Take());
  for (const auto& id : session_ids) broker_->DisconnectSession(id, message);
}

// ---- GET /api/health

http::Response Server::HandleHealth(http::Request& req) {
  if (req.method != "GET") return NotFound();
  JsonWriter w;
  w.BeginObject()
      .Field("certificateFingerprint", fingerprint_)
      .Field("configRoot", cfg_.RootDir)
      .Field("listenAddress", cfg_.ListenAddress)
      .Field("name", kServerName)
      .Field("serverId", store_ ? store_->ServerID() : std::string())
      .Field("transport", kTransport)
      .Field("version", kServerVersion)
      .EndObject();
  return JSONResponse(200, w.Take());
}

}  // namespace vesk::api
