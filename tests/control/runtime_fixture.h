// A control::Runtime with a real supervisor over a private install root holding copies of the
// fake game server, and a managed-server record whose settings file names the fake's ports and
// password. Outside servers run from a folder of their own. Time limits are shortened through
// the runtime's options; the clock is the real one, as processes run in real time.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/control_fixture.h"
#include "control/keep_alive_state.h"
#include "control/runtime_tracking.h"
#include "db/managed_server_setup.h"
#include "support/fake_game_process.h"
#include "support/install_root.h"

namespace vesk::testing {

inline constexpr char kAdminPassword[] = "s3cret-admin";
inline constexpr char kSettingsRel[] = "Pal/Saved/Config/WindowsServer/PalWorldSettings.ini";

inline control::RuntimeOptions FastRuntimeOptions() {
  using namespace std::chrono_literals;
  control::RuntimeOptions o;
  o.runtime.reconcile_interval = 200ms;
  // Short enough for the supervisor's hand-off polling to see the server the launcher started.
  o.runtime.managed_process_cache = 20ms;
  o.runtime.external_probe_cache = 100ms;
  o.runtime.probe_timeout = 1000ms;
  o.runtime.rcon_check_timeout = 1000ms;
  o.runtime.external_stop_poll = 100ms;
  return o;
}

inline runtime::SupervisorOptions FastSupervisorOptions() {
  using namespace std::chrono_literals;
  runtime::SupervisorOptions o;
  o.handoff_window = 3000ms;
  o.handoff_interval = 50ms;
  o.adopted_interval = 100ms;
  o.stop_watch = 500ms;
  return o;
}

class RuntimeFixture : public ControlFixture {
 protected:
  void SetUp() override {
    rcon_port_ = UnusedLoopbackPort();
    rest_port_ = UnusedLoopbackPort();
  }
  void TearDown() override {
    ControlFixture::TearDown();
    supervisor_.reset();
    root_.Cleanup();
  }

  // The runtime with a supervisor (unless told otherwise). The keep-alive loop's first pass
  // stores and publishes its state ("disabled"); that settles first, so that the tests see only
  // the messages of what they do.
  void BootRuntime(control::RuntimeOptions options = FastRuntimeOptions(),
                   bool with_supervisor = true) {
    if (with_supervisor) {
      supervisor_ = std::make_shared<runtime::Supervisor>(FastSupervisorOptions());
    }
    Boot(std::move(options));
    if (!with_supervisor) return;
    ASSERT_TRUE(WaitUntil([&] { return !Rt().keep_alive_state().Current().state.empty(); }));
    Settle();
    ClearMessages();
  }
  // Waits until no message has arrived for `quiet` (the supervisor's watchers publish too).
  void Settle(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    for (size_t n = Messages().size();;) {
      std::this_thread::sleep_for(quiet);
      const size_t now = Messages().size();
      if (now == n) return;
      n = now;
    }
  }

  // The managed record over the install root: its settings file names the fake's ports and
  // password (`edits` replace further lines), logs and saves exist, no pending change is left.
  void SaveRecord(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    WriteSettings(edits);
    std::filesystem::create_directories(root_.Sub("Pal/Saved/Logs"));
    std::filesystem::create_directories(root_.Sub("Pal/Saved/SaveGames"));
    db::ManagedServerSetupInput in;
    in.install_mode = "attach_existing";
    in.managed_paths.install_root = root_.root();
    auto saved = db::SaveManagedServer(*store_, owner_, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    ExecSQL("DELETE FROM pending_changes");
  }
  void WriteSettings(const std::vector<std::pair<std::string, std::string>>& edits = {}) {
    std::string text = ReadAll(std::string(VESK_SETTINGS_FIXTURES) + "/PalWorldSettings.ini");
    text = Replace(text, "RCONPort=25575", "RCONPort=" + std::to_string(rcon_port_));
    text = Replace(text, "RESTAPIPort=8212", "RESTAPIPort=" + std::to_string(rest_port_));
    for (const auto& [from, to] : edits) text = Replace(text, from, to);
    std::filesystem::create_directories(
        std::filesystem::path(root_.Sub(kSettingsRel)).parent_path());
    std::ofstream(root_.Sub(kSettingsRel), std::ios::trunc) << text;
  }
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
  }

  // What the server copy serves when the supervisor launches it through the launcher: the
  // record's ports; its pid lands in R/server.ports.
  std::string PortsFile() const { return root_.Sub("server.ports"); }
  void ConfigureManagedServer(const std::string& extra = "") {
    std::filesystem::remove(PortsFile());
    std::ofstream(root_.server() + ".fakeconf", std::ios::trunc)
        << "rcon-port=" << rcon_port_ << "\nrest-port=" << rest_port_
        << "\npassword=" << kAdminPassword << "\nports-file=" << PortsFile() << "\n"
        << extra;
  }
  int ServingPid() { return WaitPidIn(PortsFile(), "pid"); }

  // A game server outside the install root serving the record's ports (unless `args` say
  // otherwise); its game log goes to a folder of its own.
  std::unique_ptr<FakeGameProcess> StartOutside(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--fake-rcon-port=" + std::to_string(rcon_port_),
                                    "--fake-rest-port=" + std::to_string(rest_port_),
                                    std::string("--fake-password=") + kAdminPassword,
                                    "--fake-install-root=" + outside_.path()};
    all.insert(all.end(), args.begin(), args.end());
    auto fake = FakeGameProcess::Start({.args = all});
    EXPECT_TRUE(fake.has_value()) << fake.error().message();
    // A verdict cached before it started would hide it for the cache's lifetime.
    if (rt_) Rt().external_probe().Invalidate();
    return fake ? std::move(*fake) : nullptr;
  }
  std::string OutsideLog() const { return ReadAll(outside_.path() + "/Pal/Saved/Logs/Pal.log"); }
  std::string ManagedLog() const { return ReadAll(root_.Sub("Pal/Saved/Logs/Pal.log")); }

  InstallRoot root_;
  TempDir outside_;
  int rcon_port_ = 0;
  int rest_port_ = 0;
};

}  // namespace vesk::testing
