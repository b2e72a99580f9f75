// The application as the program entry puts it together (the server operations, the backups,
// the script backend's attachment, the scheduler, then the API over them), for in-process tests:
// the one place where tests build an API server. Services a test does not give are absent, as
// they may be in the program.
#pragma once

#include <memory>
#include <string>

#include "api/server.h"
#include "broker/broker.h"
#include "config/config.h"
#include "control/backup_options.h"
#include "control/options.h"
#include "db/store.h"
#include "http/message.h"

namespace vesk::control {
class Backups;
class Runtime;
}  // namespace vesk::control
namespace vesk::eventing {
class Manager;
}
namespace vesk::files {
class ManagedLogService;
}
namespace vesk::install {
class Manager;
}
namespace vesk::quento {
class Service;
}
namespace vesk::runtime {
class Supervisor;
}
namespace vesk::scheduler {
class Manager;
}

namespace vesk::testing {

struct TestServerOptions {
  // The API's own settings.
  api::ServerOptions api;
  // The server operations' timings, clock and hooks.
  control::RuntimeOptions control;
  // The backups' file system, clock, loop tick and temporary folder.
  control::BackupOptions backups;
  // The services the operations work on; each absent when null.
  std::shared_ptr<runtime::Supervisor> supervisor;
  std::shared_ptr<install::Manager> installer;
  std::shared_ptr<quento::Service> quento;
  std::shared_ptr<files::ManagedLogService> logs;
  std::shared_ptr<eventing::Manager> events;
  // The task scheduler; null: one over the store and the broker with no script executor, never
  // started (manual runs only).
  std::shared_ptr<scheduler::Manager> scheduler;
};

class TestServer {
 public:
  TestServer(config::Config cfg, std::shared_ptr<db::Store> store,
             std::shared_ptr<broker::Broker> broker, std::string fingerprint,
             TestServerOptions options = {});
  // The API first, then the backups and the server operations, closed as at the program's exit.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The API's request handler (api::Server::Routes).
  http::Handler Routes();
  api::ApiContext& context();
  control::Runtime& control();
  control::Backups& backups();

  // What the program's shutdown stops: the scheduled-backup loop, then what the operations run
  // (the log tail, keep-alive, the outbox consumer, the console).
  void Close();

 private:
  const std::shared_ptr<db::Store> store_;
  const std::shared_ptr<broker::Broker> broker_;
  std::unique_ptr<control::Runtime> control_;
  // Shared so that the script backend's attachment can hold it weakly, as in the program.
  std::shared_ptr<control::Backups> backups_;
  std::shared_ptr<api::Server> api_;
};

}  // namespace vesk::testing
