// vesk-server: builds every long-lived service once, serves the management API over HTTPS
// and shuts down in order on an interrupt or termination signal.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/number.h"
#include "config/config.h"
#include "http/router.h"
#include "http/server.h"
#include "signals.h"
#include "tlsutil/certificate.h"

namespace {

constexpr std::chrono::milliseconds kHeaderTimeout{10000};
constexpr std::chrono::seconds kShutdownTimeout{10};

// Test-only: the process tests shorten the header limit through VESK_TEST_HEADER_TIMEOUT_MS
// (a positive number of milliseconds) so that a stalled client is cut off in a test's time.
// Not an operator setting.
std::chrono::milliseconds HeaderTimeout() {
  const char* v = std::getenv("VESK_TEST_HEADER_TIMEOUT_MS");
  if (v == nullptr) return kHeaderTimeout;
  auto ms = vesk::ParseInt(v);
  if (!ms || *ms <= 0) return kHeaderTimeout;
  return std::chrono::milliseconds(*ms);
}

}  // namespace

int main() {
  using namespace vesk;
  SignalWaiter signals;

  // 1. Configuration.
  auto cfg = config::Load();
  if (!cfg) Fatalf("load config: {}", cfg.error());

  // 2. TLS identity.
  auto identity = tlsutil::EnsureServerCertificate(cfg->CertPath, cfg->KeyPath);
  if (!identity) Fatalf("ensure TLS certificate: {}", identity.error());

  // 3-16. The store, the Discord settings row and the owner bootstrap token, the supervisor,
  // the event manager and its catalogue sync, the broker, the scheduler, the Discord manager,
  // the game log service, the outbox consumer, the installer and the API server are built and
  // started here, in that order, as they come into being.

  // 17. Route table and HTTPS server. Until the API server supplies its routes, every path
  // answers "404 page not found".
  http::Router routes;
  http::ServerOptions options;
  options.listen_address = cfg->ListenAddress;
  options.tls = identity->tls;
  options.handler = routes.AsHandler();
  options.header_timeout = HeaderTimeout();
  http::Server server(std::move(options));

  // 18. Start-up lines ("sqlite database" and the bootstrap lines join them with the store).
  Logf("vesk-server listening on https://{}", cfg->ListenAddress);
  Logf("config root: {}", cfg->RootDir);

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

  // Shutdown 5-8: the Discord manager (5-second deadline), the scheduler, the API server and
  // the store are stopped here, in that order, once they exist.
  return 0;
}
