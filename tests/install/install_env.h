// What the installer's job tests share: a private tree under the build folder (an install root
// with spaces, a SteamCMD root, the download folder, a quento payload), an https download server
// trusted through the test authority, a Manager over them, and a recorder of its changes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/install_fakes.h"
#include "install/manager.h"
#include "support/temp_dir.h"

namespace vesk::install::testing {

inline constexpr char kBootstrapPath[] = "/client/installer/steamcmd.zip";
inline constexpr char kUE4SSPath[] =
    "/UE4SS-RE/RE-UE4SS/releases/download/experimental-palworld/UE4SS-Palworld.zip";
inline constexpr char kInstanceID[] = "3f9a1c0d5e7b48a2b6c4d8e0f1a2b3c4";

// Every status the listener was given, in the order the calls were made.
class ChangeRecorder {
 public:
  void Attach(Manager& m) {
    m.SetOnChange([this](const StatusResponse& s) {
      std::lock_guard lock(mu_);
      changes_.push_back(s);
    });
  }
  std::vector<StatusResponse> Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  // The summaries that the current job passed through, in order, without repeats.
  std::vector<std::string> Summaries() {
    std::vector<std::string> out;
    for (const StatusResponse& s : Changes()) {
      const auto& job = s.current_job ? s.current_job : s.last_job;
      if (job && (out.empty() || out.back() != job->summary)) out.push_back(job->summary);
    }
    return out;
  }
  // The percentages of the "system" steps, in order.
  std::vector<int> StepPercents() {
    std::vector<int> out;
    size_t seen = 0;
    for (const StatusResponse& s : Changes()) {
      if (!s.current_job) continue;
      const auto& lines = s.current_job->raw_output;
      if (lines.size() > seen && lines.back().stream == "system" &&
          s.current_job->progress_percent) {
        out.push_back(*s.current_job->progress_percent);
      }
      seen = lines.size();
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<StatusResponse> changes_;  // guarded by mu_
};

// Waits for the job `job_id` to have ended and returns it (the last job).
inline JobSummary WaitForJob(Manager& m, const std::string& job_id,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    StatusResponse s = m.Status();
    if (!s.current_job && s.last_job && s.last_job->job_id == job_id) return *s.last_job;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "job " << job_id << " did not end: " << EncodeStatusResponse(s);
      return JobSummary{};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

inline bool HasLine(const JobSummary& job, std::string_view stream, std::string_view text) {
  for (const OutputLine& l : job.raw_output) {
    if (l.stream == stream && l.text == text) return true;
  }
  return false;
}

inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

class InstallEnv : public ::testing::Test {
 protected:
  InstallEnv()
      : server_(vesk::testing::DownloadServerOptions{true,
                                                     vesk::testing::GetTestPKI().server_cert_pem,
                                                     vesk::testing::GetTestPKI().server_key_pem}) {
    root_ = dir_.Sub("Server Root");
    steamcmd_ = dir_.Sub("Steam CMD");
    tmp_ = dir_.Sub("tmp");
    std::filesystem::create_directories(tmp_);
    payload_ = vesk::testing::WriteQuentoPayload(dir_.Sub("app"));
  }

  ~InstallEnv() override {
    manager_.reset();
    for (int pid : leftovers_) ::kill(pid, SIGKILL);
  }

  ManagerOptions Options() {
    ManagerOptions o;
    o.steam_cmd_bootstrap_url = server_.URL(kBootstrapPath);
    o.ue4ss_archive_url = server_.URL(kUE4SSPath);
    o.ca_pem = vesk::testing::GetTestPKI().ca_pem;
    o.temp_dir = tmp_;
    o.connect_timeout = std::chrono::milliseconds(5000);
    o.low_speed_time = std::chrono::seconds(1);
    o.output_grace = std::chrono::milliseconds(300);
    return o;
  }

  Manager& NewManager(ManagerOptions options) {
    manager_.reset();
    manager_ = std::make_unique<Manager>(std::move(options));
    recorder_ = std::make_unique<ChangeRecorder>();
    recorder_->Attach(*manager_);
    return *manager_;
  }
  Manager& NewManager() { return NewManager(Options()); }

  Config Cfg() {
    Config c;
    c.install_mode = "install_new";
    c.install_root = root_;
    c.steam_cmd_root = steamcmd_;
    c.executable_path = root_ + "/PalServer.exe";
    c.channel = "stable";
    c.bundled_quento_root = payload_;
    c.quento_server_instance_id = kInstanceID;
    return c;
  }

  void ServeBootstrap() {
    server_.Serve(kBootstrapPath, vesk::testing::ZipBytes(
                                      dir_.Sub("zips"), vesk::testing::SteamCMDBootstrapEntries()));
  }
  void ServeUE4SS(
      const std::vector<vesk::testing::ZipEntry>& entries = vesk::testing::UE4SSArchiveEntries()) {
    server_.Serve(kUE4SSPath, vesk::testing::ZipBytes(dir_.Sub("zips"), entries));
  }
  // The game server files as an install leaves them.
  void PlaceServerFiles() { dir_.Write("Server Root/PalServer.exe", "server"); }
  std::string Target() const { return root_ + "/Pal/Binaries/Win64"; }

  // Runs one job to its end.
  JobSummary Run(Result<StatusResponse> started) {
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return JobSummary{};
    return WaitForJob(*manager_, started->current_job->job_id);
  }

  vesk::testing::TempDir dir_;
  vesk::testing::DownloadServer server_;
  std::string root_, steamcmd_, tmp_, payload_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<ChangeRecorder> recorder_;
  std::vector<int> leftovers_;
};

}  // namespace vesk::install::testing
