// Authentication of an access token, the store work behind every authenticated request, from
// one thread and from many at once (they share the store's one connection).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/time.h"
#include "db/owner.h"
#include "db/sessions.h"
#include "db/store.h"

namespace {

// A store in a fresh temporary folder with an owner account and one of its sessions.
class Fixture {
 public:
  Fixture() {
    std::string tmpl = "/tmp/vesk-auth-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    auto store = vesk::db::Store::Open(dir_ + "/vesk.db", std::string(64, 'a'), "");
    if (!store) std::abort();
    store_ = *store;
    auto token = vesk::db::EnsureOwnerBootstrapToken(*store_);
    if (!token ||
        !vesk::db::InitializeOwner(*store_, token->token, "bench", "BenchPass123").has_value()) {
      std::abort();
    }
    auto session = vesk::db::LoginOwner(*store_, "bench", "BenchPass123");
    if (!session) std::abort();
    access_token_ = session->access_token;
  }
  ~Fixture() {
    (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  vesk::db::Store& store() { return *store_; }
  const std::string& access_token() const { return access_token_; }

 private:
  std::string dir_;
  std::shared_ptr<vesk::db::Store> store_;
  std::string access_token_;
};

Fixture* fixture = nullptr;

void BM_AuthenticateAccessToken(benchmark::State& state) {
  if (state.thread_index() == 0) fixture = new Fixture();
  // Google Benchmark starts the timed loops of all threads together, after this setup.
  for (auto _ : state) {
    auto ctx = vesk::db::AuthenticateAccessToken(fixture->store(), fixture->access_token());
    if (!ctx) {
      state.SkipWithError(ctx.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(ctx);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete fixture;
    fixture = nullptr;
  }
}
BENCHMARK(BM_AuthenticateAccessToken)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
