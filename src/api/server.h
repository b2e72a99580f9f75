// The management API server: the one object through which the companion client manages the
// system. The program entry builds it once with NewServer, serves the handler that Routes
// returns over HTTPS and calls Close at shutdown. The handlers live in the area files of
// src/api, as rows of the route table (routes.h); they share the ApiContext (context.h), whose
// server operations are the control::Runtime the API server builds over the services.
#pragma once

#include <memory>
#include <string>

#include "api/context.h"
#include "broker/broker.h"
#include "config/config.h"
#include "db/store.h"
#include "http/message.h"

namespace vesk::runtime {
class Supervisor;
}
namespace vesk::control {
class Backups;
}
namespace vesk::install {
class Manager;
}
namespace vesk::quento {
class Service;
}

namespace vesk::api {

class Server {
 public:
  // Holds the services for the life of the process; the store and the broker must be given,
  // each other one is used only when present. Builds the server operations (control::Runtime)
  // over them, which become the supervisor's and the installer's listeners, start the
  // reconcile and keep-alive loops, start the game log tail (options.logs) and start the outbox
  // consumer once its hooks are in place.
  static std::shared_ptr<Server> NewServer(config::Config cfg, std::shared_ptr<db::Store> store,
                                           std::shared_ptr<broker::Broker> broker,
                                           std::shared_ptr<quento::Service> quento,
                                           std::shared_ptr<runtime::Supervisor> supervisor,
                                           std::shared_ptr<install::Manager> installer,
                                           std::string fingerprint, ServerOptions options = {});
  // Closes the server operations: ends their loops and waits for the supervisor's and the
  // installer's callbacks already running; later callbacks do nothing. The game keeps running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A new path router holding every row of the route table, as the request handler. The
  // handler keeps the context and what it names alive.
  http::Handler Routes();

  // Stops the scheduled-backup loop (waiting for a backup it runs), then what the server
  // operations started and must not outlive the start of a shutdown:
  // the game log tail, the keep-alive loop (so that no game server is started once shutdown has
  // begun), the outbox consumer, after its pass in progress, and the console's queue, after the
  // command in progress. The reconcile loop runs until the server is destroyed.
  void Close();

  // What the handlers share (also for callers that record audit entries or publish).
  ApiContext& context();
  // The server operations, for callers without an HTTP request.
  control::Runtime& control();
  // The backups (whether one runs now, for the scripts' "$backup.inProgress").
  control::Backups& backups();

 private:
  struct State;
  explicit Server(std::shared_ptr<State> state);

  const std::shared_ptr<State> state_;
};

}  // namespace vesk::api
