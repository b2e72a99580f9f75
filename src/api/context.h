// What every API handler is given: the store, the broker, the server operations
// (control::Runtime) and the operations that handlers of every area share (session, permission,
// audit, live updates). A handler is a free function of an ApiContext& and its request; the
// context is shared by every request thread, so it holds nothing that changes after the server
// is built: mutable state lives below it, in control::Runtime and the store.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "broker/broker.h"
#include "config/config.h"
#include "db/account_types.h"
#include "db/store.h"
#include "http/message.h"

namespace vesk::control {
class Backups;
class Runtime;
}  // namespace vesk::control
namespace vesk::files {
class ManagedLogService;
}
namespace vesk::discord {
class Manager;
}
namespace vesk::eventing {
class Manager;
}
namespace vesk::scheduler {
class Manager;
}

namespace vesk::api {

class OutboxWake;

struct ServerOptions {
  // How long writing one message to a WebSocket client may take before the connection is
  // dropped, so that a client that stops reading does not keep what is queued for it.
  std::chrono::milliseconds ws_send_deadline{5000};
  // The quento outbox consumer's wake-up after a managed-setup save; NewServer fills it from the
  // server operations' consumer when left empty, and without either the wake is skipped.
  std::shared_ptr<OutboxWake> outbox_wake;
  // The game log service the log endpoints read through: NewServer sets it to the server
  // operations' one (whose tail publishes "logs.tail_chunk"). Null: no log service.
  std::shared_ptr<files::ManagedLogService> logs;
};

struct ApiContext {
  const config::Config cfg;
  // The store and the broker, those of the server operations; like everything the context
  // names, they are the program entry's and outlive the context.
  db::Store& store;
  broker::Broker& broker;
  // The server operations: start, stop, restart, the views, keep-alive, and the services they
  // hold (supervisor, installer, outbox consumer; each used only when present).
  control::Runtime& control;
  // The backups: the engine, the settings and catalogue operations, the scheduled-backup loop.
  control::Backups& backups;
  const std::string fingerprint;
  const ServerOptions options;
  // The event system (null without one); the server operations' event manager.
  const std::shared_ptr<eventing::Manager> events;
  // The task scheduler's operations.
  const std::shared_ptr<scheduler::Manager> scheduler;
  // The Discord bot manager (null without one).
  const std::shared_ptr<discord::Manager> discord;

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
  // logged with the action, and the caller answers as if the entry had been written.
  void RecordAudit(std::string_view action, const JSONValue& detail,
                   const db::SessionContext& session) const;

  // Hands a live-update message (a compact JSON object text whose "type" is `type`) to every
  // connected session. Never waits for a client: each connection writes from a queue of its own.
  void Publish(std::string type, std::string json) const;
  void Publish(const broker::Message& message) const;
  // Sends {"type":"auth.session_revoked","reason":reason} to each session and closes its
  // connections.
  void DisconnectSessions(const std::vector<std::string>& session_ids,
                          std::string_view reason) const;
};

}  // namespace vesk::api
