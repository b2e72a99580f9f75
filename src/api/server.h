// The management API server: the one object through which the companion client manages the
// system. The program entry builds it once with NewServer, serves the handler that Routes
// returns over HTTPS and calls Close at shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "db/account_types.h"
#include "db/store.h"
#include "events/broker.h"
#include "http/message.h"

namespace vesk::api {

struct ServerOptions {
  // How long writing one message to a WebSocket client may take before the connection is
  // dropped, so that a client that stops reading does not keep what is queued for it.
  std::chrono::milliseconds ws_send_deadline{5000};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Holds the services for the life of the process; each is used only when present.
  static std::shared_ptr<Server> NewServer(config::Config cfg, std::shared_ptr<db::Store> store,
                                           std::shared_ptr<events::Broker> broker,
                                           std::string fingerprint, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A new path router holding every registration of the route table, as the request handler.
  http::Handler Routes();

  // The registered patterns, in table order.
  std::vector<std::string> RoutePatterns() const;

  // Stops the services that the server started. Its own loops run until the process ends.
  void Close();

  // ---- Shared by every handler.

  // The caller's session from the "Authorization: Bearer <token>" header.
  Result<db::SessionContext> RequireAuthenticatedSession(const http::Request& req) const;
  // 401 "session_invalid" or 500 "authorization_failed" for an authentication failure.
  static http::Response AuthError(const Error& err);
  // nullopt when the session holds `key`; else the 403 answer.
  static std::optional<http::Response> RequirePermission(const db::SessionContext& session,
                                                         std::string_view key);
  static std::optional<http::Response> RequireAnyPermission(
      const db::SessionContext& session, const std::vector<std::string_view>& keys);

  // Writes one audit entry of the API's own (the store records the session's user name and
  // paired client; an empty context means no actor) and on success sends
  // {"type":"audit.created","event":<the stored entry>} to every connection. A failure is
  // dropped without a word: the caller answers as if the entry had been written.
  void RecordAudit(std::string_view action, const nlohmann::ordered_json& detail,
                   const db::SessionContext& session) const;

  // Hands a live-update message (compact JSON object text) to every connected session.
  // Never waits for a client: each connection writes from a queue of its own.
  void Publish(const std::string& message) const;
  void Publish(const events::Message& message) const;
  // Sends {"type":"auth.session_revoked","reason":reason} to each session and closes its
  // connections.
  void DisconnectSessions(const std::vector<std::string>& session_ids,
                          std::string_view reason) const;

 private:
  Server(config::Config cfg, std::shared_ptr<db::Store> store,
         std::shared_ptr<events::Broker> broker, std::string fingerprint, ServerOptions options);

  using HandlerMethod = http::Response (Server::*)(http::Request&);
  struct RouteEntry {
    std::string_view pattern;
    HandlerMethod handler;
  };
  // The route table, in registration order. Each area adds its rows there.
  static const std::vector<RouteEntry>& RouteTable();

  // Frame.
  http::Response HandleHealth(http::Request& req);
  // Setup, login and sessions.
  http::Response HandleSetupStatus(http::Request& req);
  http::Response HandleSetupInitialize(http::Request& req);
  http::Response HandleLogin(http::Request& req);
  http::Response HandleChangePassword(http::Request& req);
  http::Response HandleRefresh(http::Request& req);
  http::Response HandleLogout(http::Request& req);
  http::Response HandleMe(http::Request& req);
  http::Response HandleWSTicket(http::Request& req);
  // Push channel.
  http::Response HandleEvents(http::Request& req);

  const config::Config cfg_;
  const std::shared_ptr<db::Store> store_;
  const std::shared_ptr<events::Broker> broker_;
  const std::string fingerprint_;
  const ServerOptions options_;
};

}  // namespace vesk::api
