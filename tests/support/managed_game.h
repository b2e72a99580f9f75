// A managed game server for the tests that run copies of the fake game server: a private install
// root, the loopback ports its settings file names, the managed-server record over it, and a
// folder of its own for a server the system did not launch. The settings file is the fixture
// of tests/palworld_settings with those ports put in: the including test target defines
// VESK_SETTINGS_FIXTURES. A fixture mixes it in beside the one that opens the store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/account_types.h"
#include "db/managed_server_setup.h"
#include "db/store.h"
#include "runtime/supervisor.h"
#include "support/fake_game_process.h"
#include "support/install_root.h"
#include "support/temp_dir.h"

namespace vesk::testing {

inline constexpr char kAdminPassword[] = "s3cret-admin";
inline constexpr char kSettingsRel[] = "Pal/Saved/Config/WindowsServer/PalWorldSettings.ini";

// A supervisor's timings for a managed game in a test: a hand-off polled often enough to see
// the server the launcher started, and watchers that notice a change within a fraction of a
// second.
inline runtime::SupervisorOptions FastSupervisorOptions() {
  using namespace std::chrono_literals;
  runtime::SupervisorOptions o;
  o.handoff_window = 3000ms;
  o.handoff_interval = 50ms;
  o.adopted_interval = 100ms;
  o.stop_watch = 500ms;
  return o;
}

class ManagedGame {
 public:
  using Edits = std::vector<std::pair<std::string, std::string>>;

  ManagedGame() : rcon_port_(UnusedLoopbackPort()), rest_port_(UnusedLoopbackPort()) {}

  // The settings file in the install root: the fixture naming the ports, `edits` replacing
  // further lines.
  void WriteSettings(const Edits& edits = {}) {
    std::string text = ReadAll(std::string(VESK_SETTINGS_FIXTURES) + "/PalWorldSettings.ini");
    text = Replace(text, "RCONPort=25575", "RCONPort=" + std::to_string(rcon_port_));
    text = Replace(text, "RESTAPIPort=8212", "RESTAPIPort=" + std::to_string(rest_port_));
    for (const auto& [from, to] : edits) text = Replace(text, from, to);
    std::filesystem::create_directories(
        std::filesystem::path(root_.Sub(kSettingsRel)).parent_path());
    std::ofstream(root_.Sub(kSettingsRel), std::ios::trunc) << text;
  }

  // The managed record over the install root, saved by `by`: the settings file (WriteSettings),
  // the log and save folders, and no pending change left.
  void SaveManagedRecord(db::Store& store, const db::SessionContext& by, const Edits& edits = {}) {
    WriteSettings(edits);
    std::filesystem::create_directories(root_.Sub("Pal/Saved/Logs"));
    std::filesystem::create_directories(root_.Sub("Pal/Saved/SaveGames"));
    db::ManagedServerSetupInput in;
    in.install_mode = "attach_existing";
    in.managed_paths.install_root = root_.root();
    auto saved = db::SaveManagedServer(store, by, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    auto conn = store.Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("DELETE FROM pending_changes").has_value());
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
  std::unique_ptr<FakeGameProcess> StartOutsideServer(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--fake-rcon-port=" + std::to_string(rcon_port_),
                                    "--fake-rest-port=" + std::to_string(rest_port_),
                                    std::string("--fake-password=") + kAdminPassword,
                                    "--fake-install-root=" + outside_.path()};
    all.insert(all.end(), args.begin(), args.end());
    auto fake = FakeGameProcess::Start({.args = all});
    EXPECT_TRUE(fake.has_value()) << fake.error().message();
    return fake ? std::move(*fake) : nullptr;
  }
  std::string OutsideLog() const { return ReadAll(outside_.path() + "/Pal/Saved/Logs/Pal.log"); }
  std::string ManagedLog() const { return ReadAll(root_.Sub("Pal/Saved/Logs/Pal.log")); }

  // `text` with the first `from` replaced by `to` (the test fails when there is none).
  static std::string Replace(std::string text, const std::string& from, const std::string& to) {
    size_t pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
  }

 protected:
  InstallRoot root_;
  TempDir outside_;
  int rcon_port_ = 0;
  int rest_port_ = 0;
};

}  // namespace vesk::testing
