// outbox_bench: N envelope files (VESK_BENCH_EVENTS, default 1000) dropped into "pending" of a
// real outbox consumer over a real store file, once its first pass (with the start-up
// clearing) is done, timed until all stand in "processed"; beside it a plain loop that inserts
// N rows of the same size, one INSERT and COMMIT each, into a fresh database file in the same
// folder, opened as the store opens its file. Each ingest is one committed transaction, so the
// disk's commit rate bounds both; the ratio shows what the consumer adds.
//
// The files live in VESK_BENCH_DIR (default: a new folder under the working directory, so on
// the disk rather than in a memory-backed /tmp), removed afterwards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/ids.h"
#include "base/number.h"
#include "db/managed_server_setup.h"
#include "db/sqlite.h"
#include "db/store.h"
#include "quento/service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "outbox_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(vesk::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void Must(vesk::Status s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().message());
}

std::string Envelope(int64_t n) {
  return fmt::format(
      R"({{"schemaVersion":1,"eventId":"bench-{:08d}","sequence":{},"producerSessionId":"ps-bench",)"
      R"("eventType":"player.chat","eventTimeUtc":"2026-06-20T17:37:01.25Z","source":"quento",)"
      R"("server":{{"instanceId":"inst-1"}},"player":{{"name":"Ann","playerUid":"765",)"
      R"("runtimeId":"12","identityConfidence":"stable"}},"payload":{{"message":"hello {}"}}}})",
      n, n, n);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Events per second through the consumer.
double MeasureConsumer(const std::string& dir, int64_t n) {
  auto store = Must(vesk::db::Store::Open(dir + "/store/vesk.db", std::string(64, '0'),
                                          dir + "/store/state.json"),
                    "open store");
  const std::string outbox = dir + "/outbox";
  vesk::db::ManagedServerSetupInput in;
  in.install_mode = "install_new";
  in.managed_paths.install_root = dir + "/game";
  in.managed_paths.quento_outbox_path = outbox;
  Must(vesk::db::SaveManagedServer(*store, vesk::db::SessionContext{}, in), "save managed server");

  std::mutex mu;
  std::condition_variable cv;
  int64_t dispatched = 0;  // guarded by mu
  vesk::quento::Service service(store);
  vesk::quento::Callbacks hooks;
  // Called after the file moved into "processed".
  hooks.dispatch_candidate = [&](const vesk::eventing::Candidate&) {
    std::lock_guard l(mu);
    ++dispatched;
    cv.notify_all();
  };
  service.SetCallbacks(hooks);
  service.Start();
  while (!service.Status().active) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Written beforehand on the same file system, so that dropping them is one rename each.
  const std::string staging = outbox + "/staging";
  fs::create_directories(staging);
  std::vector<std::string> names;
  for (int64_t i = 1; i <= n; ++i) {
    names.push_back(fmt::format("{:010d}.json", i));
    Must(vesk::WriteFile(staging + "/" + names.back(), Envelope(i), 0644), "write envelope");
  }
  const auto start = Clock::now();
  for (const auto& name : names) fs::rename(staging + "/" + name, outbox + "/pending/" + name);
  service.Wake();
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return dispatched == n; });
  }
  const double elapsed = Seconds(Clock::now() - start);
  service.Stop();
  if (service.Status().dispatched_event_count != n) Die("not every event was dispatched");
  (void)store->Close();
  return static_cast<double>(n) / elapsed;
}

// Rows per second of a plain INSERT + COMMIT loop on a fresh database file.
double MeasurePlainInserts(const std::string& dir, int64_t n) {
  auto db = Must(vesk::db::Database::Open(dir + "/plain.db"), "open plain database");
  {
    auto conn = Must(db->Acquire(), "acquire");
    Must(conn.Exec("CREATE TABLE rows (id TEXT PRIMARY KEY, body TEXT NOT NULL)"), "create");
  }
  std::vector<std::string> bodies;
  for (int64_t i = 1; i <= n; ++i) bodies.push_back(Envelope(i));
  const auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    auto tx = Must(db->Begin(), "begin");
    Must(tx.Exec("INSERT INTO rows (id, body) VALUES (?, ?)", {vesk::RandomID(), bodies[i]}),
         "insert");
    Must(tx.Commit(), "commit");
  }
  const double elapsed = Seconds(Clock::now() - start);
  (void)db->Close();
  return static_cast<double>(n) / elapsed;
}

}  // namespace

int main() {
  int64_t n = 1000;
  if (const char* v = std::getenv("VESK_BENCH_EVENTS")) {
    auto parsed = vesk::ParseInt(v);
    if (!parsed || *parsed <= 0) Die("VESK_BENCH_EVENTS must be a positive number");
    n = *parsed;
  }
  std::string dir;
  if (const char* v = std::getenv("VESK_BENCH_DIR"); v != nullptr && *v != '\0') {
    dir = v;
    fs::create_directories(dir);
    dir = fs::path(dir).string() + "/outbox-bench-" + vesk::RandomID().substr(0, 8);
  } else {
    dir = (fs::current_path() / ("outbox-bench-" + vesk::RandomID().substr(0, 8))).string();
  }
  fs::create_directories(dir);

  std::printf("outbox_bench: %lld events in %s\n", static_cast<long long>(n), dir.c_str());
  std::fflush(stdout);
  const double ingest = MeasureConsumer(dir, n);
  const double plain = MeasurePlainInserts(dir, n);
  fs::remove_all(dir);
  std::printf("outbox ingest: %.0f events/s, sqlite insert+commit: %.0f rows/s, ratio %.2f\n",
              ingest, plain, ingest / plain);
  std::fflush(stdout);
  return 0;
}
