#include "api/server.h"

#include <utility>

#include "api/body.h"
#include "api/config_handlers.h"
#include "api/mux.h"
#include "api/routes.h"
#include "control/backups.h"
#include "control/discord_bridge.h"
#include "control/discord_script_adapter.h"
#include "control/runtime.h"
#include "control/script_attachments.h"
#include "discord/manager.h"
#include "eventing/manager.h"
#include "quento/service.h"
#include "scheduler/manager.h"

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

// The bot's state changes become "discord.status_changed"; messages from event-source channels
// become candidates of the event manager, dispatched on the message's own thread. Both hold
// what they use, so they stay sound while the Discord manager outlives this server.
void InstallDiscordCallbacks(discord::Manager& discord,
                             const std::shared_ptr<broker::Broker>& broker,
                             const std::shared_ptr<eventing::Manager>& events) {
  discord.SetStatusChangeCallback(std::make_shared<control::StatusChangeCallbackWrapper>(
      [broker](const discord::DiscordStatus& status) {
        control::PublishDiscordStatusChanged(*broker, status);
      }));
  control::MessageCallbackWrapper::DispatchFn dispatch;
  if (events) {
    dispatch = [events](const ContextPtr& ctx, const eventing::Candidate& candidate) {
      events->DispatchCandidate(ctx, candidate);
    };
  }
  discord.SetMessageCallback(std::make_shared<control::MessageCallbackWrapper>(dispatch));
}

}  // namespace

// What the context's references name, kept alive with it: the router's handler holds the whole,
// so a request or a WebSocket that outlives the Server object still finds them.
struct Server::State {
  const std::shared_ptr<db::Store> store;
  const std::shared_ptr<broker::Broker> broker;
  const std::unique_ptr<control::Runtime> control;
  // Shared only so that the scripts' backup-busy attachment can hold it weakly.
  const std::shared_ptr<control::Backups> backups;
  ApiContext ctx;
};

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  state_->backups->Close();
  state_->control->Close();
}

std::shared_ptr<Server> Server::NewServer(config::Config cfg, std::shared_ptr<db::Store> store,
                                          std::shared_ptr<broker::Broker> broker,
                                          std::shared_ptr<quento::Service> quento,
                                          std::shared_ptr<runtime::Supervisor> supervisor,
                                          std::shared_ptr<install::Manager> installer,
                                          std::string fingerprint, ServerOptions options) {
  if (!broker) broker = std::make_shared<broker::Broker>();
  if (!options.outbox_wake && quento) {
    options.outbox_wake = std::make_shared<QuentoOutboxWake>(quento);
  }
  auto control = std::make_unique<control::Runtime>(
      control::Services{*store, *broker, std::move(supervisor), std::move(installer),
                        std::move(quento), options.logs, options.events},
      options.control);
  control::Runtime& runtime = *control;
  std::shared_ptr<eventing::Manager> events = options.events;
  // The backup loop runs on the runtime's operations until Close.
  auto backups = std::make_shared<control::Backups>(runtime, options.backups);
  control::Backups& backup_ops = *backups;
  if (events) control::AttachBackupsToScriptBackend(*events, backups);
  std::shared_ptr<discord::Manager> discord = options.discord;
  if (discord) InstallDiscordCallbacks(*discord, broker, events);
  if (events && discord) control::AttachDiscordToScriptBackend(*events, discord);
  std::shared_ptr<scheduler::Manager> task_scheduler =
      options.scheduler ? options.scheduler : scheduler::NewManager(store, broker, nullptr);
  auto state = std::shared_ptr<State>(new State{
      store,
      broker,
      std::move(control),
      std::move(backups),
      ApiContext{
          .cfg = std::move(cfg),
          .store = *store,
          .broker = *broker,
          .control = runtime,
          .backups = backup_ops,
          .fingerprint = std::move(fingerprint),
          .options = std::move(options),
          .events = std::move(events),
          .scheduler = std::move(task_scheduler),
          .discord = std::move(discord),
      },
  });
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

http::Handler Server::Routes() {
  auto mux = std::make_shared<Mux>(
      [state = state_](http::Request& req) { return state->ctx.RequireAuthenticatedSession(req); });
  for (const Route& route : AllRoutes()) {
    mux->Handle(route.method, route.pattern,
                Policy{route.access, route.permission, route.rule, route.body_limit},
                [state = state_, handler = route.handler](http::Request& req,
                                                          const db::SessionContext& session) {
                  return handler(state->ctx, req, session);
                });
  }
  for (const Guard& guard : AllGuards()) {
    mux->Guard(guard.pattern, Policy{Access::kSession, guard.permission, guard.rule});
  }
  return [mux](http::Request& req) { return mux->Serve(req); };
}

void Server::Close() {
  state_->backups->Close();
  state_->control->Shutdown();
}

ApiContext& Server::context() { return state_->ctx; }

control::Runtime& Server::control() { return *state_->control; }

control::Backups& Server::backups() { return *state_->backups; }

}  // namespace vesk::api
