// vesk-server: builds every long-lived service once, serves the management API over HTTPS
// and shuts down in order on an interrupt or termination signal.
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/server.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/number.h"
#include "config/config.h"
#include "db/discord_settings.h"
#include "db/owner.h"
#include "db/store.h"
#include "eventing/script_specs.h"
#include "events/broker.h"
#include "http/server.h"
#include "install/manager.h"
#include "runtime/supervisor.h"
#include "signals.h"
#include "tlsutil/certificate.h"

namespace {

constexpr std::chrono::milliseconds kHeaderTimeout{10000};
constexpr std::chrono::milliseconds kIdleTimeout{120000};
constexpr std::chrono::milliseconds kBodyTimeout{60000};
constexpr std::chrono::seconds kShutdownTimeout{10};
// Every connection has a thread of its own; glibc would give many of them an allocation
// arena of their own, which keeps its memory after a burst of connections has ended.
constexpr int kMallocArenas = 2;

// Only the test build (vesk-server-test-hooks) lets the process tests shorten a limit through
// the environment variable `name` (a positive number of milliseconds), so that a stalled client
// is cut off in a test's time. The shipped program always uses `shipped`.
std::chrono::milliseconds Limit(const char* name, std::chrono::milliseconds shipped) {
#ifndef VESK_TEST_HOOKS
  (void)name;
  return shipped;
#else
  const char* v = std::getenv(name);
  if (v == nullptr) return shipped;
  auto ms = vesk::ParseInt(v);
  if (!ms || *ms <= 0) return shipped;
  return std::chrono::milliseconds(*ms);
#endif
}

// Each connection holds a few descriptors (its socket and its event loop's), so a low soft
// limit would turn away clients long before the connection cap. The hard limit is what the
// operator allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    vesk::Logf("raise open file limit: {}", vesk::ErrnoText(errno));
  }
}

}  // namespace

int main() {
  using namespace vesk;
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  RaiseOpenFileLimit();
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

  // 12-14. The scheduler, the Discord manager, the game log service and the outbox consumer are
  // built here as they come into being. The installer, with the download settings of
  // config.json; it lives until the process ends.
  auto installer = std::make_shared<install::Manager>(install::ManagerOptions::FromConfig(*cfg));

  // 15. The API server, from every service built above. It becomes the supervisor's change
  // listener and process detector and the installer's change listener, and starts its runtime
  // reconcile loop.
  std::shared_ptr<api::Server> api_server =
      api::Server::NewServer(*cfg, store, broker, supervisor, installer, identity->fingerprint);

  // 16. (The Discord manager starts here.)

  // 17. Route table and HTTPS server.
  http::ServerOptions options;
  options.listen_address = cfg->ListenAddress;
  options.tls = identity->tls;
  options.handler = api_server->Routes();
  options.header_timeout = Limit("VESK_TEST_HEADER_TIMEOUT_MS", kHeaderTimeout);
  options.idle_timeout = Limit("VESK_TEST_IDLE_TIMEOUT_MS", kIdleTimeout);
  options.body_timeout = Limit("VESK_TEST_BODY_TIMEOUT_MS", kBodyTimeout);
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

  // Shutdown 5-6: the Discord manager (5-second deadline) and the scheduler stop here once
  // they exist.
  // Shutdown 7-8: the API server, then the store (a failure is ignored).
  api_server->Close();
  (void)store->Close();
  return 0;
}
