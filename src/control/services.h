// What the server operations work on: the store and the live-update broker, which are always
// there, and the services that may be absent. The program entry builds one set; the scheduler, the
// script backend and the backups reach the same operations through the control::Runtime built over
// it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace vesk::db {
class Store;
struct SessionContext;
}  // namespace vesk::db
namespace vesk::broker {
class Broker;
}
namespace vesk::runtime {
class Supervisor;
}
namespace vesk::install {
class Manager;
}
namespace vesk::quento {
class Service;
}
namespace vesk::files {
class ManagedLogService;
}
namespace vesk::eventing {
class Manager;
}

namespace vesk::control {

// The store and the broker outlive every holder of a Services. Each optional service is used only
// when present: without a supervisor nothing can be started or stopped, and what needs the
// installer, the outbox consumer or the log service is skipped.
struct Services {
  db::Store& store;
  broker::Broker& broker;
  // The process supervisor of the game server.
  std::shared_ptr<runtime::Supervisor> supervisor;
  // The installer of SteamCMD, the game server, UE4SS and the quento mod.
  std::shared_ptr<install::Manager> installer;
  // The quento outbox consumer.
  std::shared_ptr<quento::Service> quento;
  // The game log service, whose live tail the runtime publishes.
  std::shared_ptr<files::ManagedLogService> logs;
  // The event manager: the outbox consumer's candidates go to it, and with a supervisor its
  // scripts see the runtime view's status.
  std::shared_ptr<eventing::Manager> events;
};

// Hands a live-update message of ours (a compact JSON object text whose "type" is `type`) to
// every connected session; never waits for a client.
void Publish(const Services& services, std::string type, std::string json);

// Writes one audit entry (an empty session means no actor) and on success sends
// {"event":<the stored entry>,"type":"audit.created"} to every connection. A failure is logged
// with the action, and the caller goes on as if the entry had been written.
void RecordAudit(const Services& services, std::string_view action, const JSONValue& detail,
                 const db::SessionContext& session);

}  // namespace vesk::control
