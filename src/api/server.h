// The management API server: the one object through which the companion client manages the
// system. The program entry builds the application (the services, the server operations, the
// backups, the scheduler) and hands it to NewServer, which builds nothing of its own; it serves
// the handler that Routes returns over HTTPS. The handlers live in the area files of src/api,
// as rows of the route table (routes.h); they share the ApiContext (context.h).
#pragma once

#include <memory>
#include <string>

#include "api/context.h"
#include "config/config.h"
#include "http/message.h"

namespace vesk::control {
class Backups;
class Runtime;
}  // namespace vesk::control
namespace vesk::discord {
class Manager;
}
namespace vesk::scheduler {
class Manager;
}

namespace vesk::api {

// What the API serves, built and owned by the program entry. Every part must outlive the server
// and every handler that Routes returned; the API starts, stops and closes none of them.
struct Parts {
  // The server operations, with the store, the broker, the event manager, the outbox consumer and
  // the game log service they were built over.
  control::Runtime& control;
  // The backups over those operations.
  control::Backups& backups;
  // The task scheduler (required).
  std::shared_ptr<scheduler::Manager> scheduler;
  // The Discord bot manager, whose callbacks the program entry installs. Null: none (the Discord
  // endpoints say so).
  std::shared_ptr<discord::Manager> discord;
};

class Server {
 public:
  // The API over `parts`; builds no service and starts nothing.
  static std::shared_ptr<Server> NewServer(config::Config cfg, Parts parts, std::string fingerprint,
                                           ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A new path router holding every row of the route table, as the request handler. The
  // handler keeps the context alive (not the parts it names).
  http::Handler Routes();

  // What the handlers share (also for callers that record audit entries or publish).
  ApiContext& context();

 private:
  struct State;
  explicit Server(std::shared_ptr<State> state);

  const std::shared_ptr<State> state_;
};

}  // namespace vesk::api
