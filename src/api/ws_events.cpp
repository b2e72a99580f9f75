// The WebSocket push channel "/ws/events": opened once with a one-time ticket, then every
// live-update message that the session's permissions allow, until the client goes away or
// the session is revoked.
#include "api/ws_events.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/error_map.h"
#include "api/live_filter.h"
#include "api/response.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/time.h"
#include "db/roles.h"
#include "db/tickets.h"

namespace vesk::api {
namespace {

// What the broker hands a new connection before its greeting is queued.
struct GreetingGate {
  std::atomic<bool> open{false};
  std::mutex mu;
  std::vector<broker::Message> held;  // guarded by mu
  bool close_held = false;            // guarded by mu
};

// Every refusal of the ticket, and every failure of the database but one, refuses the upgrade
// alike. The database kept locked by another process past the wait left the ticket unspent
// and says nothing about it: that is our failure, and the client may try the same ticket again.
constexpr ErrorRow kTicketErrors[] = {
    {&db::kDatabaseBusy, 500, "ws_ticket_failed", "The WebSocket ticket could not be checked."},
    {nullptr, 401, "ws_ticket_invalid", "The WebSocket ticket was not accepted."},
};

// Any method: the handler leaves the method to the upgrade, which accepts only a WebSocket
// handshake (a GET); a request without a valid ticket is refused first whatever its method.
http::Response HandleEvents(ApiContext& ctx, http::Request& req) {
  std::string ticket(TrimSpace(req.Query("ticket")));
  if (ticket.empty()) {
    return ErrorResponse(401, "ws_ticket_required", "A WebSocket ticket is required.");
  }
  // A malformed WebSocket handshake is refused before the ticket is spent on it: the
  // upgrade would fail anyway, and the client keeps its ticket for a sound attempt.
  if (http::AsksForWebSocket(req)) {
    if (Status handshake = http::CheckWebSocketHandshake(req); !handshake) {
      return http::Response::PlainError(400, handshake.error().message());
    }
  }
  auto ticket_context = db::ConsumeWSTicket(ctx.store, ticket);
  if (!ticket_context) return MapError(ticket_context.error(), kTicketErrors);
  http::Response resp;
  // The store and the broker outlive the connection: the route's handler, which the HTTP server
  // holds until its connections have ended, keeps them.
  resp.upgrade = [&store = ctx.store, &broker = ctx.broker, deadline = ctx.options.ws_send_deadline,
                  context = std::move(*ticket_context)](std::shared_ptr<http::WebSocket> ws) {
    // The map is taken once: any later change of the user's role or of the role's
    // permissions revokes the session, which closes this connection. A failed look-up grants
    // nothing.
    auto permissions = std::make_shared<const auth::PermissionMap>(
        db::PermissionsForRole(store, context.user.role_id).value_or(auth::PermissionMap{}));
    // A send only queues the text on the connection, which the server's I/O threads write, so a
    // publisher (often a request handler whose client waits) is never held up by a slow
    // client. A client that stops reading falls behind and is dropped by the connection (its
    // queue overflows, or one write outlasts the deadline); its read loop then ends and
    // unregisters it.
    std::weak_ptr<http::WebSocket> weak = ws;
    auto deliver = [weak, permissions, deadline](const broker::Message& message) {
      auto conn = weak.lock();
      if (!conn) return Status();
      auto text = FilterForConnection(message, *permissions);
      if (!text) return Status();
      return conn->Enqueue(std::move(text), deadline);
    };
    // The greeting must go out first, and a client that has read it must receive everything
    // published afterwards: so the connection registers before the greeting is queued, and
    // holds what the broker hands it in between until the greeting is on its way.
    auto gate = std::make_shared<GreetingGate>();
    broker::SendFunc send = [gate, deliver](const broker::Message& message) {
      if (!gate->open.load(std::memory_order_acquire)) {
        std::lock_guard lock(gate->mu);
        if (!gate->open.load(std::memory_order_relaxed)) {
          gate->held.push_back(message);
          return Status();
        }
      }
      return deliver(message);
    };
    // A revoked session's connection is dropped without a close frame, right after the
    // message that says why (held too, when the revocation comes before the greeting).
    auto drop = [weak] {
      if (auto conn = weak.lock()) conn->AbortAfterQueued();
    };
    broker::CloseFunc close = [gate, drop]() {
      if (!gate->open.load(std::memory_order_acquire)) {
        std::lock_guard lock(gate->mu);
        if (!gate->open.load(std::memory_order_relaxed)) {
          gate->close_held = true;
          return Status();
        }
      }
      drop();
      return Status();
    };
    broker::UnregisterFunc unregister =
        broker.Register(context.paired_client_id, context.session_id, send, close);
    // The greeting carries the time it is sent, not the time the ticket was checked: the
    // handshake in between may take a while.
    JSONWriter hello;
    // Keys of a map-built message go out in byte order.
    hello.BeginObject()
        .Field("message", "vesk-server websocket connected")
        .Field("sessionId", context.session_id)
        .Field("timestamp", FormatRFC3339Seconds(store.Now()))
        .Field("type", "server.hello")
        .Field("username", context.user.username)
        .EndObject();
    {
      std::lock_guard lock(gate->mu);
      (void)deliver(broker::Message("server.hello", hello.Take()));
      for (const broker::Message& held : gate->held) (void)deliver(held);
      gate->held.clear();
      if (gate->close_held) drop();
      gate->open.store(true, std::memory_order_release);
    }
    // Incoming messages carry nothing for the server; they are read only to notice the end,
    // on the server's I/O threads, so that an open connection holds no thread. The server
    // closes the connection once the reading ends.
    ws->ReadAsync([](std::string) {},
                  [unregister = std::move(unregister)] {
                    if (unregister) unregister();
                  });
  };
  return resp;
}

}  // namespace

std::vector<Route> PushRoutes() {
  return {
      {kAnyMethod, "/ws/events", kPublic, "", kBodyLimitWithoutSession, SelfChecked<HandleEvents>},
  };
}

}  // namespace vesk::api
