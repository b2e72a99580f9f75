// The management API server: the one object through which the companion client manages the
// system. The program entry builds it once with NewServer, serves the handler that Routes
// returns over HTTPS and calls Close at shutdown. The handlers live in the area files of
// src/api, as rows of the route table (routes.h); they share the ApiContext (context.h).
#pragma once

#include <memory>
#include <string>

#include "api/context.h"
#include "config/config.h"
#include "db/store.h"
#include "events/broker.h"
#include "http/message.h"

namespace vesk::runtime {
class Supervisor;
}
namespace vesk::install {
class Manager;
}

namespace vesk::api {

class CallbackGate;
class KeepAliveLoop;
class RuntimeReconcileLoop;

class Server {
 public:
  // Holds the services for the life of the process; each is used only when present. With a
  // supervisor it becomes the supervisor's change listener (publishing "runtime.status_changed")
  // and managed-process detector, and starts the runtime reconcile and keep-alive loops. With
  // an installer it becomes the installer's change listener (publishing "job.updated") and
  // keep-alive stands down while an install job is queued or running. With a log service
  // (options.logs) it becomes the tail's listener (publishing "logs.tail_chunk") and starts the
  // tail. With an outbox consumer it installs the consumer's hooks and starts it.
  static std::shared_ptr<Server> NewServer(config::Config cfg, std::shared_ptr<db::Store> store,
                                           std::shared_ptr<events::Broker> broker,
                                           std::shared_ptr<quento::Service> quento,
                                           std::shared_ptr<runtime::Supervisor> supervisor,
                                           std::shared_ptr<install::Manager> installer,
                                           std::string fingerprint, ServerOptions options = {});
  // Ends the server's own loops and waits for the supervisor's and the installer's callbacks
  // already running; later callbacks do nothing. The game keeps running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A new path router holding every row of the route table, as the request handler. The
  // handler keeps the context alive.
  http::Handler Routes();

  // Stops the services that the server started: the game log tail, the keep-alive loop (so
  // that no game server is started once shutdown has begun) and the outbox consumer, after its
  // pass in progress. The reconcile loop runs until the server is destroyed.
  void Close();

  // What the handlers share (also for callers that record audit entries or publish).
  ApiContext& context() { return *ctx_; }

 private:
  explicit Server(std::shared_ptr<ApiContext> ctx);

  const std::shared_ptr<ApiContext> ctx_;
  // Open while the supervisor's and the installer's callbacks may reach the context.
  const std::shared_ptr<CallbackGate> callbacks_;
  std::unique_ptr<RuntimeReconcileLoop> reconcile_;
  std::unique_ptr<KeepAliveLoop> keep_alive_;
};

}  // namespace vesk::api
