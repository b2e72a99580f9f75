#include "api/server.h"

#include <utility>

#include "api/mux.h"
#include "api/quento_bridge.h"
#include "api/routes.h"
#include "quento/service.h"

namespace vesk::api {

Server::Server(std::shared_ptr<ApiContext> ctx) : ctx_(std::move(ctx)) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::NewServer(config::Config cfg, std::shared_ptr<db::Store> store,
                                          std::shared_ptr<events::Broker> broker,
                                          std::shared_ptr<quento::Service> quento,
                                          std::string fingerprint, ServerOptions options) {
  auto ctx = std::make_shared<ApiContext>(ApiContext{std::move(cfg), std::move(store),
                                                     std::move(broker), std::move(quento),
                                                     std::move(fingerprint), std::move(options)});
  // Step 5 of the wiring: the outbox consumer's hooks, then its loop.
  if (ctx->quento) StartQuentoConsumer(ctx);
  return std::shared_ptr<Server>(new Server(std::move(ctx)));
}

http::Handler Server::Routes() {
  auto mux = std::make_shared<Mux>();
  for (const Route& route : AllRoutes()) {
    mux->Handle(
        std::string(route.method), std::string(route.pattern),
        [ctx = ctx_, handler = route.handler](http::Request& req) { return handler(*ctx, req); });
  }
  return [mux](http::Request& req) { return mux->Serve(req); };
}

void Server::Close() {
  if (ctx_->quento) ctx_->quento->Stop();
}

}  // namespace vesk::api
