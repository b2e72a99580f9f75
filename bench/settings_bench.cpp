// Load and save of the game's settings file, the work behind every settings request, readiness
// check and client construction.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/fs.h"
#include "games/palworld/settings_file.h"

namespace {

using vesk::palworld::ApplyManagedSettings;
using vesk::palworld::LoadManagedSettingsDocument;
using vesk::palworld::SettingsFileAt;

// A settings file copied from the test fixture into a fresh temporary folder, held open as the
// store holds it.
class SettingsFile {
 public:
  SettingsFile() {
    std::string tmpl = "/tmp/vesk-settings-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/PalWorldSettings.ini";
    auto text = vesk::ReadFile(std::string(VESK_SOURCE_DIR) +
                               "/tests/palworld_settings/fixtures/PalWorldSettings.ini");
    if (!text || !vesk::WriteFile(path_, *text, 0644)) std::abort();
    auto held = vesk::FileSystem::Default()->OpenDirectory(dir_);
    if (!held) std::abort();
    held_ = std::move(*held);
  }
  ~SettingsFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  SettingsFileAt at() const { return {held_.get(), "PalWorldSettings.ini", path_}; }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<vesk::Directory> held_;
};

void BM_LoadSettings(benchmark::State& state) {
  SettingsFile file;
  for (auto _ : state) {
    auto doc = LoadManagedSettingsDocument(file.at());
    if (!doc) state.SkipWithError(doc.error().message().c_str());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

// A save of the values already in the file: read, check, render, compare, no write.
void BM_SaveUnchanged(benchmark::State& state) {
  SettingsFile file;
  auto doc = LoadManagedSettingsDocument(file.at());
  if (!doc) std::abort();
  for (auto _ : state) {
    auto saved = ApplyManagedSettings(file.at(), {doc->revision, doc->values});
    if (!saved || saved->changed) state.SkipWithError("unexpected save result");
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMicrosecond);

// A save that changes a value each time, so every iteration also verifies and rewrites the file.
void BM_SaveChanged(benchmark::State& state) {
  SettingsFile file;
  auto doc = LoadManagedSettingsDocument(file.at());
  if (!doc) std::abort();
  std::string revision = doc->revision;
  auto values = doc->values;
  int64_t n = 0;
  for (auto _ : state) {
    values.ServerPlayerMaxNum = 1 + (n++ % 32);
    auto saved = ApplyManagedSettings(file.at(), {revision, values});
    if (!saved || !saved->changed) {
      state.SkipWithError("unexpected save result");
      break;
    }
    revision = saved->document.revision;
  }
}
BENCHMARK(BM_SaveChanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
