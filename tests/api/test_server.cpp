/*
 * Builds the layers from the bottom up, since each is constructed from the ones before it:
 * operations over store and broker, backups over operations, then the API over both.
 */
#include "api/test_server.h"

#include <utility>

#include "control/backups.h"
#include "control/runtime.h"
#include "control/script_attachments.h"
#include "control/services.h"
#include "eventing/manager.h"
#include "scheduler/manager.h"

namespace vesk::testing {

TestServer::TestServer(config::Config cfg, std::shared_ptr<db::Store> store,
                       std::shared_ptr<broker::Broker> broker, std::string fingerprint,
                       TestServerOptions options)
    : store_(std::move(store)), broker_(std::move(broker)) {
  // The constructor's `store` and `broker` are already moved from, so the members are used from
  // here on. `options.events` is copied, not moved like its neighbours, because the attachment
  // below still reads it.
  control_ = std::make_unique<control::Runtime>(
      control::Services{*store_, *broker_, std::move(options.supervisor),
                        std::move(options.installer), std::move(options.quento),
                        std::move(options.logs), options.events},
      std::move(options.control));
  backups_ = std::make_shared<control::Backups>(*control_, std::move(options.backups));
  if (options.events) control::AttachBackupsToScriptBackend(*options.events, backups_);
  std::shared_ptr<scheduler::Manager> tasks = options.scheduler;
  if (!tasks) tasks = scheduler::NewManager(store_, broker_, nullptr);
  api_ = api::Server::NewServer(std::move(cfg), api::Parts{*control_, *backups_, std::move(tasks)},
                                std::move(fingerprint), std::move(options.api));
}

TestServer::~TestServer() {
  // Released before the closes below, as it was built on both objects.
  api_.reset();
  backups_->Close();
  control_->Close();
}

http::Handler TestServer::Routes() { return api_->Routes(); }

api::ApiContext& TestServer::context() { return api_->context(); }

control::Runtime& TestServer::control() { return *control_; }

control::Backups& TestServer::backups() { return *backups_; }

// Leaves `api_` in place, so the accessors still work afterwards. The destructor still runs later,
// so `backups_->Close()` is then called a second time.
void TestServer::Close() {
  backups_->Close();
  control_->Shutdown();
}

}  // namespace vesk::testing
