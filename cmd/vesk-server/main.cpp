// vesk-server: the one place where the program is put together. It builds every long-lived part
// once, each after what it needs (the services, the server operations and the backups over them,
// what connects them to the scripts and the bot, the scheduler, then the API, which builds
// nothing), serves the management API over HTTPS and shuts down in order on an interrupt or
// termination signal.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "api/server.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/number.h"
#include "base/service_thread.h"
#include "base/text.h"
#include "broker/broker.h"
#include "config/config.h"
#include "control/backups.h"
#include "control/discord_bridge.h"
#include "control/options.h"
#include "control/runtime.h"
#include "control/script_attachments.h"
#include "control/services.h"
#include "db/discord_settings.h"
#include "db/owner.h"
#include "db/store.h"
#include "discord/manager.h"
#include "discord/store_settings.h"
#include "eventing/manager.h"
#include "files/logs.h"
#include "http/server.h"
#include "install/manager.h"
#include "quento/service.h"
#include "runtime/supervisor.h"
#include "scheduler/manager.h"
#include "script/limits.h"
#include "script/specs.h"
#include "signals.h"
#include "tlsutil/certificate.h"

namespace {

constexpr std::chrono::milliseconds kHeaderTimeout{10000};
constexpr std::chrono::milliseconds kIdleTimeout{120000};
constexpr std::chrono::milliseconds kBodyTimeout{60000};
constexpr std::chrono::seconds kShutdownTimeout{10};
constexpr std::chrono::seconds kScriptRunsStopTimeout{5};
constexpr std::chrono::seconds kDiscordStopTimeout{5};
// glibc would give many of the threads (the I/O lanes', the surplus ones a burst of blocking
// requests starts, the services' loops) an allocation arena of their own, each keeping its
// memory after a burst of connections has ended. One per processor, not fewer: threads that
// share an arena wait for each other on every allocation.
int MallocArenas() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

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

// The outbox consumer's settings. The test build lets VESK_TEST_QUENTO_POLL_MS (a positive
// number of milliseconds) shorten the wait between passes, and VESK_TEST_QUENTO_CLEANUP_MS the
// time between two cleanups of the outbox.
vesk::quento::ServiceOptions QuentoOptions() {
  vesk::quento::ServiceOptions options;
  options.cleanup_interval = Limit("VESK_TEST_QUENTO_CLEANUP_MS", options.cleanup_interval);
#ifdef VESK_TEST_HOOKS
  if (const char* v = std::getenv("VESK_TEST_QUENTO_POLL_MS")) {
    auto ms = vesk::ParseInt(v);
    if (ms && *ms > 0) options.poll_interval = std::chrono::milliseconds(*ms);
  }
#endif
  return options;
}

// The backups' settings. The test build lets VESK_TEST_BACKUP_MAX_ENTRIES, _MAX_BYTES and
// _MAX_HOLE_BYTES (positive numbers) move an archive's budgets, so that a test packs a sparse
// file as a long read, or passes a budget in its time.
vesk::control::BackupOptions BackupsOptions() {
  vesk::control::BackupOptions options;
#ifdef VESK_TEST_HOOKS
  for (auto [name, field] :
       {std::pair{"VESK_TEST_BACKUP_MAX_ENTRIES", &options.budget.max_entries},
        std::pair{"VESK_TEST_BACKUP_MAX_BYTES", &options.budget.max_bytes},
        std::pair{"VESK_TEST_BACKUP_MAX_HOLE_BYTES", &options.budget.max_hole_bytes}}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    auto n = vesk::ParseInt(v);
    if (n && *n > 0) *field = static_cast<uint64_t>(*n);
  }
#endif
  return options;
}

// The game log service's settings. The test build lets VESK_TEST_LOG_TICK_MS (a positive
// number of milliseconds) shorten the tail's tick.
vesk::files::ManagedLogServiceOptions LogOptions() {
  vesk::files::ManagedLogServiceOptions options;
  options.tick = Limit("VESK_TEST_LOG_TICK_MS", options.tick);
  return options;
}

// The event manager's settings. The test build lets VESK_TEST_PREVIEW_SLOTS (a positive count)
// set how many previews may run at once, so that a test fills every slot with one preview.
vesk::eventing::ManagerOptions EventOptions() {
  vesk::eventing::ManagerOptions options;
#ifdef VESK_TEST_HOOKS
  if (const char* v = std::getenv("VESK_TEST_PREVIEW_SLOTS")) {
    auto n = vesk::ParseInt(v);
    if (n && *n > 0) options.max_running_previews = static_cast<size_t>(*n);
  }
#endif
  return options;
}

// The server operations' settings. In the test build, VESK_TEST_DISPATCH_LOG names a file to
// which the "$event_id" of every event candidate the outbox consumer hands on is appended with a
// line feed, unbuffered, before the hand-over returns: a process killed at any moment leaves the
// record of every completed dispatch behind.
vesk::control::RuntimeOptions OperationsOptions() {
  vesk::control::RuntimeOptions options;
#ifdef VESK_TEST_HOOKS
  const char* path = std::getenv("VESK_TEST_DISPATCH_LOG");
  if (path == nullptr || *path == '\0') return options;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) vesk::Fatalf("open VESK_TEST_DISPATCH_LOG {}: {}", path, vesk::ErrnoText(errno));
  // The descriptor lives as long as the process.
  options.on_candidate_dispatched = [fd](const vesk::eventing::Candidate& candidate) {
    auto it = candidate.tokens.find("$event_id");
    std::string line = (it == candidate.tokens.end() ? std::string() : it->second) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      vesk::Fatalf("write VESK_TEST_DISPATCH_LOG: {}", vesk::ErrnoText(errno));
    }
  };
#endif
  return options;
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

// The program takes no argument: its data directory comes from the environment alone. Any
// argument, --help included, is a misuse answered with this line on stderr (exit status 2,
// the shell's usage error) before anything is read or created, so that a mistyped option
// never starts a server on the real data directory.
[[noreturn]] void Usage() {
  std::string line =
      "usage: vesk-server (no arguments). It serves the data directory "
      "$XDG_CONFIG_HOME/VESK/server, or $HOME/.config/VESK/server when XDG_CONFIG_HOME is not "
      "set";
  if (auto dir = vesk::config::UserConfigDir()) line += fmt::format(" (here {}/VESK/server)", *dir);
  line += "; see README.md.\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char**) {
  using namespace vesk;
  if (argc > 1) Usage();
  ::mallopt(M_ARENA_MAX, MallocArenas());
  RaiseOpenFileLimit();
  SignalWaiter signals;

  // The script language's read-only tables, before any service that checks or runs scripts.
  script::InitScriptBuiltins();

  // Configuration first: every later step takes its paths and addresses from it.
  auto cfg = config::Load();
  if (!cfg) Fatalf("load config: {}", cfg.error());
  // A misspelt key would otherwise be ignored without a word.
  if (!cfg->UnknownKeys.empty()) {
    std::string names;
    for (const std::string& key : cfg->UnknownKeys)
      names += (names.empty() ? "" : ", ") + GoQuote(key);
    Logf("warning: {}: unknown keys ignored: {}", cfg->ConfigPath, names);
  }

  // The TLS identity before the store: the store is opened with the certificate's fingerprint,
  // which it records.
  auto identity = tlsutil::EnsureServerCertificate(cfg->CertPath, cfg->KeyPath);
  if (!identity) Fatalf("ensure TLS certificate: {}", identity.error());

  // The store, which every service below reads or writes. The test build lets
  // VESK_TEST_DB_BUSY_MS shorten the wait for another process's lock on the file.
  db::StoreOptions store_options;
  store_options.busy_timeout = Limit("VESK_TEST_DB_BUSY_MS", db::Database::kBusyTimeout);
  auto opened =
      db::Store::Open(cfg->DBPath, identity->fingerprint, cfg->LegacyStatePath, store_options);
  if (!opened) Fatalf("load sqlite state: {}", opened.error());
  std::shared_ptr<db::Store> store = *opened;
  // What backups and copies cut short by an earlier process's death left behind goes first.
  control::RemoveLeftoversOfCutRuns(store);

  // Rows that must exist before anyone can read them: the Discord settings row (the Discord
  // manager reads it), then the owner bootstrap token (printed below, before serving).
  if (auto st = db::InitializeDiscordSettings(*store); !st) {
    Fatalf("initialize discord settings: {}", st.error());
  }
  auto bootstrap = db::EnsureOwnerBootstrapToken(*store);
  if (!bootstrap) Fatalf("prepare owner bootstrap token: {}", bootstrap.error());

  // The process supervisor, in status "stopped" until asked; the server operations become its
  // listener below, so it must exist first. It lives until the process ends.
  auto supervisor = std::make_shared<runtime::Supervisor>();

  // The event manager over the store, telling scripts the supervisor's status until the server
  // operations give it the runtime view's; then the shipped event catalogue written into the
  // store, before anything can validate a script or dispatch an event against it, the shipped
  // event definitions brought in line with their table, and the stored scripts checked against
  // it (problems are only logged). The manager lives until the process ends.
  // Gives back to the system what runs that held much freed, on its own thread; it lives until
  // the process ends.
  script::ScriptMemoryReleaser script_memory_releaser;
  std::shared_ptr<eventing::Manager> event_manager = eventing::NewManager(store, EventOptions());
  event_manager->SetRuntimeStateGetter([supervisor] {
    std::string status = supervisor->Snapshot().status;
    return TrimSpace(status).empty() ? std::string("unknown") : status;
  });
  if (auto st = event_manager->SyncCatalog(); !st) Fatalf("sync event catalog: {}", st.error());
  if (auto st = event_manager->SyncManagedDefinitions(); !st) {
    Fatalf("sync managed event definitions: {}", st.error());
  }
  event_manager->RevalidateStoredScripts();

  // The live-update broker, which the services below publish through.
  auto broker = std::make_shared<broker::Broker>();

  // The outbox consumer and the installer (with the download settings of config.json). Neither
  // runs anything yet: the server operations install their listeners before they start.
  auto quento = std::make_shared<quento::Service>(store, QuentoOptions());
  auto installer = std::make_shared<install::Manager>(install::ManagerOptions::FromConfig(*cfg));
  // The game log service, with no file sizes recorded yet; the server operations start its tail.
  auto logs = std::make_shared<files::ManagedLogService>(store, LogOptions());

  // The Discord manager, "disabled" until its first reconcile. The test build lets
  // VESK_TEST_DISCORD_RECONCILE_MS shorten the reconcile tick.
  discord::ManagerOptions discord_options;
  discord_options.session.gateway_url = cfg->DiscordGatewayURL;
  discord_options.session.api_url = cfg->DiscordAPIURL;
  discord_options.reconcile_interval =
      Limit("VESK_TEST_DISCORD_RECONCILE_MS", discord_options.reconcile_interval);
  // The token file is the operator's to place; one that others can read is warned of at start
  // (and at a read that finds it so later).
  auto token_provider = std::make_shared<discord::FileTokenProvider>(cfg->DiscordTokenPath);
  token_provider->WarnIfReadableByOthers();
  auto discord_manager =
      std::make_shared<discord::Manager>(std::make_shared<discord::StoreSettingsProvider>(store),
                                         token_provider, std::move(discord_options));

  // The server operations over every service above, once all of them exist: they become the
  // supervisor's change listener and process detector, the installer's change listener and the
  // tail's listener, attach the runtime adapter to the script backend and tell scripts the
  // runtime view's status, start the reconcile and keep-alive loops and the game log tail, and
  // start the outbox consumer once its hooks are in place, so that no change happens before
  // someone listens. They live until the process ends.
  auto operations = std::make_unique<control::Runtime>(
      control::Services{*store, *broker, supervisor, installer, quento, logs, event_manager},
      OperationsOptions());
  // The backups over the operations, their scheduled-backup loop running until shutdown; the
  // script backend reads their busy flag ("$backup.inProgress").
  auto backups = std::make_shared<control::Backups>(*operations, BackupsOptions());
  control::AttachBackupsToScriptBackend(*event_manager, backups);
  // Discord's status and messages reach the broker and the event manager, and scripts reach the
  // bot, before the manager starts.
  control::ConnectDiscord(discord_manager, broker, event_manager);

  // The task scheduler over the store, publishing through the broker, once the script backend
  // reaches the operations, the backups and the bot: the event manager analyses and runs the
  // scheduled scripts. Start records the runs a previous process left cut off, then starts the
  // loop (its first pass one tick later).
  std::shared_ptr<scheduler::Manager> task_scheduler =
      scheduler::NewManager(store, broker, event_manager);
  if (auto st = task_scheduler->Start(); !st) Fatalf("start scheduler: {}", st.error());

  // The API over all of the above; it builds and starts nothing.
  std::shared_ptr<api::Server> api_server = api::Server::NewServer(
      *cfg, api::Parts{*operations, *backups, task_scheduler, discord_manager},
      identity->fingerprint);

  // The Discord manager's loop, once what it reports to is connected; its first reconcile comes
  // one tick (30 seconds) later.
  if (auto st = discord_manager->Start(Context::Background()); !st) {
    Fatalf("start discord manager: {}", st.error());
  }

  // The HTTPS server over the API's routes, built last so that every request finds its services.
  http::ServerOptions options;
  options.listen_address = cfg->ListenAddress;
  options.tls = identity->tls;
  options.handler = api_server->Routes();
  options.header_timeout = Limit("VESK_TEST_HEADER_TIMEOUT_MS", kHeaderTimeout);
  options.idle_timeout = Limit("VESK_TEST_IDLE_TIMEOUT_MS", kIdleTimeout);
  options.body_timeout = Limit("VESK_TEST_BODY_TIMEOUT_MS", kBodyTimeout);
  http::Server server(std::move(options));
  // From the moment the port can take a connection, an interrupt or termination signal runs the
  // orderly shutdown below (a shutdown that overtakes the start of serving ends it cleanly);
  // before, it ends the process as by default.
  signals.Register();
  // The port first: "listening" is said only of a port that is bound, and a port another
  // program holds ends the start here, before any start-up line.
  if (auto st = server.Listen(); !st) Fatalf("serve HTTPS: {}", st.error());

  // Start-up lines before serving, so an operator sees the address and token first.
  Logf("vesk-server listening on https://{}", cfg->ListenAddress);
  Logf("config root: {}", cfg->RootDir);
  Logf("sqlite database: {}", cfg->DBPath);
  if (bootstrap->made) {
    Logf("owner bootstrap token: {}", bootstrap->token);
    Logf("enter this token in vesk-client to create the first owner account");
  } else {
    Logf("owner bootstrap status: existing owner account detected; no bootstrap token is needed");
  }

  // Serve on a thread of its own. Serving is essential: when it fails (an error, or a step that
  // throws), the cause is said on the console and the process shuts down in order below, as on
  // a termination signal (which this sends itself, to the signal thread), and ends with status
  // 1, so that a supervisor such as systemd starts it again.
  std::atomic<bool> serving_failed{false};
  ServiceThread serving("https server", FailurePolicy::Essential([&serving_failed](const Error&) {
                          serving_failed = true;
                          ::kill(::getpid(), SIGTERM);
                        }),
                        [&server] { return server.Serve(); });

  // Wait for the first interrupt or termination signal; later ones are absorbed.
  signals.Wait();

  // Shutdown in the reverse order of need. First every script run is ended: a definition's, a
  // scheduled script's and a preview, at the next reading of its budget's clock (within a
  // millisecond or so of work, inside one long statement too), and every script suspended in a
  // wait at once (later runs end at their first reading, later waits are refused), so that no
  // run holds the shutdown up; each still records its outcome.
  event_manager->Shutdown();
  // Then the outbox consumer, once the file in hand is handled: the backlog in "pending" waits
  // for the next start instead of holding the shutdown up.
  quento->Stop();
  // Then every backup run, manual or scheduled, at its next file entry or chunk (each fails and
  // leaves nothing behind), and the scheduled-backup loop: a save that grows without end must not
  // hold the requests' deadline below.
  backups->Close();
  // Then stop taking requests: those in flight get the server's short grace to finish, then
  // their contexts are cancelled, so one waiting on a peer or reading a large answer ends at its
  // next check; the deadline only bounds a handler that heeds no context. No handler runs
  // against a stopped service.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  if (auto st = server.Shutdown(deadline); !st) Logf("shutdown error: {}", st.error());
  serving.join();

  // Then the Discord manager, within 5 seconds (its result is ignored): it reports through the
  // broker and the event manager, which must still be there.
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDiscordStopTimeout);
    (void)discord_manager->Stop(ctx);
    cancel();
    // The callbacks hold the event manager, whose script backend holds this manager: dropped
    // here so that everything is released at exit.
    discord_manager->SetStatusChangeCallback(nullptr);
    discord_manager->SetMessageCallback(nullptr);
  }
  // Then the scheduler: running scheduled scripts are cancelled and their outcome recorded
  // before the server operations and the store go.
  task_scheduler->Stop();
  // Then what the server operations run (the game log tail, the keep-alive loop, so no game
  // server is started during shutdown, and the console's queue), and the store last, since all
  // of them write to it (a failure is ignored). The reconcile loop ends when the operations go,
  // at exit.
  operations->Shutdown();
  // Every run (those that paused, and those on the threads of requests, events and the
  // scheduler) writes its outcome to the store, so all of them get up to 5 seconds to end
  // before it closes; ended at the first step, they are done long before.
  if (!event_manager->WaitForRuns(kScriptRunsStopTimeout)) {
    Logf("eventing: script runs still active after {}", FormatDuration(kScriptRunsStopTimeout));
  }
  (void)store->Close();
  if (serving_failed) {
    Logf("vesk-server: ended because the HTTPS server failed");
    return 1;
  }
  return 0;
}
