#include "api/server.h"

#include <utility>

#include "api/body.h"
#include "api/mux.h"
#include "api/routes.h"

namespace vesk::api {

Server::Server(std::shared_ptr<ApiContext> ctx) : ctx_(std::move(ctx)) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::NewServer(config::Config cfg, std::shared_ptr<db::Store> store,
                                          std::shared_ptr<events::Broker> broker,
                                          std::string fingerprint, ServerOptions options) {
  auto ctx = std::make_shared<ApiContext>(ApiContext{
      std::move(cfg), std::move(store), std::move(broker), std::move(fingerprint), options});
  return std::shared_ptr<Server>(new Server(std::move(ctx)));
}

http::Handler Server::Routes() {
  auto mux = std::make_shared<Mux>();
  for (const Route& route : AllRoutes()) {
    mux->Handle(std::string(route.method), std::string(route.pattern),
                [ctx = ctx_, handler = route.handler](http::Request& req) {
                  // Until the handler knows its caller.
                  req.body_limit = kBodyLimitWithoutSession;
                  return handler(*ctx, req);
                });
  }
  return [mux](http::Request& req) { return mux->Serve(req); };
}

void Server::Close() {}

}  // namespace vesk::api
