/*
 * Assembles the shared context from services built elsewhere and turns the route and guard tables
 * into one request handler. NewServer fills the state once; each Routes call builds a fresh router
 * whose callbacks share that state. A request enters through the returned handler, and the router
 * passes a matched route's handler the context and the session.
 */
#include "api/server.h"

#include <utility>

#include "api/body.h"
#include "api/config_handlers.h"
#include "api/mux.h"
#include "api/routes.h"
#include "control/runtime.h"
#include "control/services.h"
#include "quento/service.h"

namespace vesk::api {
namespace {

// The outbox consumer as the configuration endpoints see it.
class QuentoOutboxWake final : public OutboxWake {
 public:
  explicit QuentoOutboxWake(std::shared_ptr<quento::Service> service)
      : service_(std::move(service)) {}
  void Wake() override { service_->Wake(); }

 private:
  const std::shared_ptr<quento::Service> service_;
};

}  // namespace

// The context, kept alive by the router's handler, so that a request or a WebSocket that
// outlives the Server object still finds it.
struct Server::State {
  ApiContext ctx;
};

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<Server> Server::NewServer(config::Config cfg, Parts parts, std::string fingerprint,
                                          ServerOptions options) {
  const control::Services& services = parts.control.services();
  // A wake supplied in the options wins; with neither that nor a quento service, the option stays
  // empty.
  if (!options.outbox_wake && services.quento) {
    options.outbox_wake = std::make_shared<QuentoOutboxWake>(services.quento);
  }
  // Overwrites whatever log service the caller put in the options.
  options.logs = services.logs;
  auto state = std::shared_ptr<State>(new State{ApiContext{
      .cfg = std::move(cfg),
      .store = services.store,
      .broker = services.broker,
      .control = parts.control,
      .backups = parts.backups,
      .fingerprint = std::move(fingerprint),
      .options = std::move(options),
      .events = services.events,
      .scheduler = std::move(parts.scheduler),
      .discord = std::move(parts.discord),
  }});
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

http::Handler Server::Routes() {
  auto mux = std::make_shared<Mux>(
      [state = state_](http::Request& req) { return state->ctx.RequireAuthenticatedSession(req); });
  for (const Route& route : AllRoutes()) {
    // The lambda copies the handler and the state pointer, because it outlives both the loop
    // variable and possibly the Server.
    mux->Handle(route.method, route.pattern,
                Policy{route.access, route.permission, route.rule, route.body_limit},
                [state = state_, handler = route.handler](http::Request& req,
                                                          const db::SessionContext& session) {
                  return handler(state->ctx, req, session);
                });
  }
  for (const Guard& guard : AllGuards()) {
    // Guards carry no handler and demand a session whatever their row says.
    mux->Guard(guard.pattern, Policy{Access::kSession, guard.permission, guard.rule});
  }
  // Copies of the handler share one router, and through its callbacks they hold the state.
  return [mux](http::Request& req) { return mux->Serve(req); };
}

// The reference stays valid only while the Server or a handler from Routes exists.
ApiContext& Server::context() { return state_->ctx; }

}  // namespace vesk::api
