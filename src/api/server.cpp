#include "api/server.h"

#include <utility>

#include "api/audit_logs.h"
#include "api/body.h"
#include "api/callback_gate.h"
#include "api/config_handlers.h"
#include "api/install_handlers.h"
#include "api/keep_alive.h"
#include "api/keep_alive_state.h"
#include "api/mux.h"
#include "api/quento_bridge.h"
#include "api/routes.h"
#include "api/runtime_control.h"
#include "api/runtime_tracking.h"
#include "base/wake_queue.h"
#include "files/logs.h"
#include "install/manager.h"
#include "quento/service.h"
#include "runtime/supervisor.h"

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

Server::Server(std::shared_ptr<ApiContext> ctx)
    : ctx_(std::move(ctx)), callbacks_(std::make_shared<CallbackGate>()) {
  // The callbacks run on the services' own threads (and the installer's starters), outside
  // their locks. They reach the context only through the gate, which the destructor closes
  // before the context can go.
  std::weak_ptr<ApiContext> weak = ctx_;
  if (ctx_->installer) {
    ctx_->installer->SetOnChange([gate = callbacks_, weak](const install::StatusResponse& status) {
      gate->Run([&] {
        if (auto ctx = weak.lock()) PublishInstallStatus(*ctx, status);
      });
    });
  }
  if (ctx_->options.logs) {
    // The tail publishes every chunk of the newest log; it runs until Close.
    ctx_->options.logs->SetOnTailChunk([gate = callbacks_, weak](const files::LogTailChunk& chunk) {
      gate->Run([&] {
        if (auto ctx = weak.lock()) PublishLogTailChunk(*ctx, chunk);
      });
    });
    ctx_->options.logs->Start();
  }
  if (!ctx_->runtime) return;
  ctx_->runtime->SetOnChange([gate = callbacks_, weak](const runtime::Snapshot& snapshot) {
    gate->Run([&] {
      if (auto ctx = weak.lock()) PublishRuntimeStatus(*ctx, snapshot);
    });
  });
  ctx_->runtime->SetManagedProcessDetector([gate = callbacks_, weak] {
    runtime::ProcessDetection detection;
    gate->Run([&] {
      if (auto ctx = weak.lock()) detection = DetectManagedProcesses(*ctx);
    });
    return detection;
  });
  reconcile_ = std::make_unique<RuntimeReconcileLoop>(*ctx_);
  keep_alive_ = std::make_unique<KeepAliveLoop>(*ctx_, SupervisorKeepAliveRuntime(*ctx_));
}

Server::~Server() {
  if (ctx_->options.logs) {
    ctx_->options.logs->Stop();
    ctx_->options.logs->SetOnTailChunk(nullptr);
  }
  keep_alive_.reset();
  // No hook of the outbox consumer runs once the server is gone.
  if (ctx_->quento) ctx_->quento->Stop();
  reconcile_.reset();
  if (ctx_->installer) ctx_->installer->SetOnChange(nullptr);
  if (ctx_->runtime) {
    ctx_->runtime->SetOnChange(nullptr);
    ctx_->runtime->SetManagedProcessDetector(nullptr);
  }
  callbacks_->Close();
}

std::shared_ptr<Server> Server::NewServer(config::Config cfg, std::shared_ptr<db::Store> store,
                                          std::shared_ptr<events::Broker> broker,
                                          std::shared_ptr<quento::Service> quento,
                                          std::shared_ptr<runtime::Supervisor> supervisor,
                                          std::shared_ptr<install::Manager> installer,
                                          std::string fingerprint, ServerOptions options) {
  if (!options.install_activity) options.install_activity = InstallerJobActivity(installer);
  if (!options.outbox_wake && quento)
    options.outbox_wake = std::make_shared<QuentoOutboxWake>(quento);
  auto ctx = std::make_shared<ApiContext>(ApiContext{
      .cfg = std::move(cfg),
      .store = std::move(store),
      .broker = std::move(broker),
      .quento = std::move(quento),
      .runtime = std::move(supervisor),
      .installer = std::move(installer),
      .fingerprint = std::move(fingerprint),
      .options = std::move(options),
      .managed_processes = std::make_shared<ManagedProcessCache>(),
      .external_probe = std::make_shared<ExternalProbeCache>(),
      .keep_alive_state = std::make_shared<KeepAliveStateRecord>(),
      .keep_alive_wake = std::make_shared<WakeQueue>(),
      .install_follow_ups = std::make_shared<InstallFollowUps>(),
  });
  std::shared_ptr<Server> server(new Server(ctx));
  // The outbox consumer's hooks, then its loop.
  if (ctx->quento) StartQuentoConsumer(ctx);
  return server;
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

void Server::Close() {
  if (ctx_->options.logs) ctx_->options.logs->Stop();
  keep_alive_.reset();
  if (ctx_->quento) ctx_->quento->Stop();
}

}  // namespace vesk::api
