// vesk-server: builds every long-lived service once, serves the management API over HTTPS
// and shuts down in order on an interrupt or termination signal.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/server.h"
#include "base/log.h"
#include "base/number.h"
#include "config/config.h"
#include "db/discord_settings.h"
#include "db/owner.h"
#include "db/store.h"
#include "discord/manager.h"
#include "discord/store_settings.h"
#include "eventing/script_specs.h"
#include "events/broker.h"
#include "http/server.h"
#include "install/manager.h"
#include "runtime/supervisor.h"
#include "signals.h"
#include "tlsutil/certificate.h"

namespace {

constexpr std::chrono::milliseconds kHeaderTimeout{10000};
constexpr std::chrono::seconds kShutdownTimeout{10};
constexpr std::chrono::seconds kDiscordStopTimeout{5};

// Only the test build (vesk-server-test-hooks) lets the process tests shorten the header limit
// through VESK_TEST_HEADER_TIMEOUT_MS (a positive number of milliseconds), so that a stalled
// client is cut off in a test's time. The shipped program always uses 10 seconds.
std::chrono::milliseconds HeaderTimeout() {
#ifndef VESK_TEST_HOOKS
  return kHeaderTimeout;
#else
  const char* v = std::getenv("VESK_TEST_HEADER_TIMEOUT_MS");
  if (v == nullptr) return kHeaderTimeout;
  auto ms = vesk::ParseInt(v);
  if (!ms || *ms <= 0) return kHeaderTimeout;
  return std::chrono::milliseconds(*ms);
#endif
}

}  // namespace

int main() {
  using namespace vesk;
  SignalWaiter signals;

  // The script language's read-only tables, before any service that checks or runs scripts.
  eventing::InitScriptBuiltins();

  // 1. Configuration.
  auto cfg = config::Load();
  if (!cfg) Fatalf("load config: {}", cfg.error());

  // 2. TLS identity.
  auto identity = tlsutil::EnsureServerCertificate(cfg->CertPath, cfg->KeyPath);
  if (!identity) Fatalf("ensure TLS certificate: {}", identity.error());

  // 3. The store.
  auto opened = db::Store::Open(cfg->DBPath, identity->fingerprint, cfg->LegacyStatePath);
  if (!opened) Fatalf("load sqlite state: {}", opened.error());
  std::shared_ptr<db::Store> store = *opened;

  // 4-5. The Discord settings row, then the owner bootstrap token.
  if (auto st = db::InitializeDiscordSettings(*store); !st) {
    Fatalf("initialize discord settings: {}", st.error());
  }
  auto bootstrap = db::EnsureOwnerBootstrapToken(*store);
  if (!bootstrap) Fatalf("prepare owner bootstrap token: {}", bootstrap.error());

  // 6. The process supervisor, in status "stopped"; it lives until the process ends.
  auto supervisor = std::make_shared<runtime::Supervisor>();

  // 7-10. The event manager and its catalogue sync are built here as they come into being.

  // 11. The live-update broker.
  auto broker = std::make_shared<events::Broker>();

  // 12-14. The scheduler, the game log service and the outbox consumer are built here as they
  // come into being. The installer, with the download settings of config.json; it lives until
  // the process ends.
  auto installer = std::make_shared<install::Manager>(install::ManagerOptions::FromConfig(*cfg));

  // 13. The Discord manager, "disabled" until its first reconcile; the API server installs its
  // status and message callbacks.
  discord::ManagerOptions discord_options;
  discord_options.session.gateway_url = cfg->DiscordGatewayURL;
  discord_options.session.api_url = cfg->DiscordAPIURL;
  auto discord_manager = std::make_shared<discord::Manager>(
      std::make_shared<discord::StoreSettingsProvider>(store),
      std::make_shared<discord::FileTokenProvider>(cfg->DiscordTokenPath),
      std::move(discord_options));

  // 15. The API server, from every service built above. It becomes the supervisor's change
  // listener and process detector and the installer's change listener, and starts its runtime
  // reconcile loop.
  std::shared_ptr<api::Server> api_server =
      api::Server::NewServer(*cfg, store, broker, supervisor, installer, identity->fingerprint);

  // 16. The Discord manager's loop: its first reconcile comes one tick (30 seconds) later.
  if (auto st = discord_manager->Start(Context::Background()); !st) {
    Fatalf("start discord manager: {}", st.error());
  }

  // 17. Route table and HTTPS server.
  http::ServerOptions options;
  options.listen_address = cfg->ListenAddress;
  options.tls = identity->tls;
  options.handler = api_server->Routes();
  options.header_timeout = HeaderTimeout();
  http::Server server(std::move(options));

  // 18. Start-up lines.
  Logf("vesk-server listening on https://{}", cfg->ListenAddress);
  Logf("config root: {}", cfg->RootDir);
  Logf("sqlite database: {}", cfg->DBPath);
  if (bootstrap->made) {
    Logf("owner bootstrap token: {}", bootstrap->token);
    Logf("enter this token in vesk-client to create the first owner account");
  } else {
    Logf("owner bootstrap status: existing owner account detected; no bootstrap token is needed");
  }

  // 19. Serve on a thread of its own; any failure but the end after a shutdown is fatal.
  std::thread serving([&server] {
    if (auto st = server.Serve(); !st) Fatalf("serve HTTPS: {}", st.error());
  });

  // 20. Wait for the first interrupt or termination signal; later ones are absorbed.
  signals.Register();
  signals.Wait();

  // Shutdown 1-4. (The event manager's suspended script waits are cancelled first, once it
  // exists.)
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  if (auto st = server.Shutdown(deadline); !st) Logf("shutdown error: {}", st.error());
  serving.join();

  // Shutdown 5: the Discord manager, within 5 seconds; its result is ignored.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDiscordStopTimeout);
    (void)discord_manager->Stop(ctx);
    cancel();
  }
  // Shutdown 6: the scheduler stops here once it exists.
  // Shutdown 7-8: the API server, then the store (a failure is ignored).
  api_server->Close();
  (void)store->Close();
  return 0;
}
