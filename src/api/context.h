// What every API handler is given: the services the API server holds and the operations that
// handlers of every area share (session, permission, audit, live updates). A handler is a free
// function of an ApiContext& and its request; the context is shared by every request thread,
// so it holds nothing that changes after the server is built: mutable state lives in small
// objects of its own (each with its own lock) behind the pointers below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "config/config.h"
#include "db/account_types.h"
#include "db/store.h"
#include "eventing/candidate.h"
#include "events/broker.h"
#include "http/message.h"

namespace vesk {
class WakeQueue;
}  // namespace vesk
namespace vesk::quento {
class Service;
}  // namespace vesk::quento
namespace vesk::runtime {
class Supervisor;
}
namespace vesk::install {
class Manager;
}
namespace vesk::files {
class ManagedLogService;
}

namespace vesk::api {

class ExternalProbeCache;
class InstallActivity;
class InstallFollowUps;
class KeepAliveStateRecord;
class ManagedProcessCache;
class OutboxWake;

// The time limits of the runtime endpoints and of the tracking of the game-server process. The
// defaults are the shipped values; tests shorten them.
struct RuntimeTimings {
  // The reconcile loop's rhythm.
  std::chrono::milliseconds reconcile_interval{5000};
  // Lifetimes of the managed-process list and of the outside-server verdict.
  std::chrono::milliseconds managed_process_cache{1000};
  std::chrono::milliseconds external_probe_cache{2000};
  // Each probe of the game's HTTP API and RCON port for an outside server.
  std::chrono::milliseconds probe_timeout{3000};
  // The live RCON check of the capability view.
  std::chrono::milliseconds rcon_check_timeout{3000};
  // How often waitForExternalRuntimeToStop looks again.
  std::chrono::milliseconds external_stop_poll{500};
  // Deadlines laid on the request: start; forced stop; graceful stop = (graceful-shutdown
  // wait + warning) seconds + stop_extra; restart = wait seconds + restart_extra; the last two
  // never below minimum_limit.
  std::chrono::milliseconds start_limit{10000};
  std::chrono::milliseconds forced_stop_limit{15000};
  std::chrono::milliseconds stop_extra{15000};
  std::chrono::milliseconds restart_extra{10000};
  std::chrono::milliseconds minimum_limit{15000};
  // A forced stop of the managed server: from the accepted "doexit" to ending the process tree.
  std::chrono::milliseconds immediate_stop_grace{5000};
  // The unit of the graceful-shutdown wait and the warning (tests make a "second" shorter).
  std::chrono::milliseconds second{1000};
};

// The keep-alive loop's rhythm, its back-off after failed starts and the limit of one start.
struct KeepAliveTimings {
  std::chrono::milliseconds tick{15000};
  // The wait after attempts 1, 2, 3 and 4-or-later.
  std::chrono::milliseconds backoff[4] = {
      std::chrono::milliseconds(5000), std::chrono::milliseconds(10000),
      std::chrono::milliseconds(30000), std::chrono::milliseconds(60000)};
  std::chrono::milliseconds start_limit{15000};
};

struct ServerOptions {
  // How long writing one message to a WebSocket client may take before the connection is
  // dropped, so that a client that stops reading does not keep what is queued for it.
  std::chrono::milliseconds ws_send_deadline{5000};
  RuntimeTimings runtime;
  // Called after each event candidate of the outbox consumer was handed on, on the consumer's
  // thread. Only the process tests set it (to record what was dispatched).
  std::function<void(const eventing::Candidate&)> on_candidate_dispatched;
  KeepAliveTimings keep_alive;
  // Views of services through small interfaces of the API's own; null means absent, and what
  // needs them is skipped. The installer's job activity (keep-alive stands down while a job is
  // queued or running; NewServer fills it from the installer when left empty) and the quento
  // outbox consumer's wake-up (after a managed-setup save).
  std::shared_ptr<InstallActivity> install_activity;
  std::shared_ptr<OutboxWake> outbox_wake;
  // The game log service: NewServer makes its tail publish "logs.tail_chunk" and starts it,
  // Close stops it; the log endpoints read through it. Null: no log service.
  std::shared_ptr<files::ManagedLogService> logs;
};

struct ApiContext {
  const config::Config cfg;
  // Each service is used only when present.
  const std::shared_ptr<db::Store> store;
  const std::shared_ptr<events::Broker> broker;
  const std::shared_ptr<quento::Service> quento;  // the outbox consumer
  // The process supervisor of the game server.
  const std::shared_ptr<runtime::Supervisor> runtime;
  // The installer of SteamCMD, the game server, UE4SS and the quento mod.
  const std::shared_ptr<install::Manager> installer;
  const std::string fingerprint;
  const ServerOptions options;

  // State of the API server itself (never null once the server is built).
  const std::shared_ptr<ManagedProcessCache> managed_processes;
  const std::shared_ptr<ExternalProbeCache> external_probe;
  const std::shared_ptr<KeepAliveStateRecord> keep_alive_state;
  // Wakes the keep-alive loop; room for one pending wake-up.
  const std::shared_ptr<WakeQueue> keep_alive_wake;
  // The last finished installer job whose follow-ups ran.
  const std::shared_ptr<InstallFollowUps> install_follow_ups;

  // The caller's session from the "Authorization: Bearer <token>" header. On success the
  // request may carry the larger body (kBodyLimitWithSession).
  Result<db::SessionContext> RequireAuthenticatedSession(http::Request& req) const;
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
  void Publish(const events::Message& message) const;
  // Sends {"type":"auth.session_revoked","reason":reason} to each session and closes its
  // connections.
  void DisconnectSessions(const std::vector<std::string>& session_ids,
                          std::string_view reason) const;
};

}  // namespace vesk::api
