// The installer's jobs against the fakes: the fake SteamCMD, an https download server trusted
// through a test authority, UE4SS archives and a quento payload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/ids.h"
#include "install/internal.h"
#include "install_env.h"

namespace vesk::install::testing {
namespace {

using vesk::testing::InstallFakeSteamCMD;
using vesk::testing::ReadAll;
using vesk::testing::ZipEntry;

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class JobsTest : public InstallEnv {};

TEST_F(JobsTest, SteamCMDJobBootstrapsFromTheArchive) {
  const std::string zip =
      vesk::testing::ZipBytes(dir_.Sub("zips"), vesk::testing::SteamCMDBootstrapEntries());
  server_.Serve(kBootstrapPath, zip);
  Manager& m = NewManager();
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  EXPECT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(job.summary, "SteamCMD bootstrap/update completed.");
  EXPECT_EQ(job.phase, "completed");
  EXPECT_EQ(job.progress_percent, 100);
  EXPECT_TRUE(IsRegularFile(steamcmd_ + "/steamcmd.exe"));
  EXPECT_TRUE(
      HasLine(job, "system", "SHA-256 of " + server_.URL(kBootstrapPath) + ": " + Sha256Hex(zip)))
      << "with no digest set, the digest is shown so the operator can pin it";
  EXPECT_TRUE(HasLine(job, "stdout", "[----] Update complete, launching Steamcmd..."));
  EXPECT_TRUE(HasLine(job, "stderr", "fake steamcmd: diagnostics on stderr"));
  EXPECT_EQ(server_.Hits(kBootstrapPath), 1);
  EXPECT_EQ(Names(tmp_), std::vector<std::string>{}) << "the archive is removed";
  const std::vector<std::string> summaries = recorder_->Summaries();
  for (const char* s : {"Downloading SteamCMD bootstrap.", "Extracting SteamCMD bootstrap.",
                        "Running SteamCMD bootstrap/update."}) {
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), s), summaries.end()) << s;
  }
}

TEST_F(JobsTest, ExistingSteamCMDIsUsedWithoutADownload) {
  InstallFakeSteamCMD(steamcmd_);
  Manager& m = NewManager();
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  EXPECT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(server_.Hits(kBootstrapPath), 0);
  const std::vector<std::string> summaries = recorder_->Summaries();
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "Using existing SteamCMD installation."),
            summaries.end());
}

TEST_F(JobsTest, InstallIntoARootWithSpacesDeploysUE4SSAndQuento) {
  const std::string record = dir_.Sub("argv.txt");
  InstallFakeSteamCMD(steamcmd_, {"FAKE_RECORD='" + record + "'"});
  ServeUE4SS();
  Manager& m = NewManager();
  JobSummary job = Run(m.StartInstall(Cfg()));
  ASSERT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(job.summary, "Managed server install completed with managed UE4SS and Quento.");
  EXPECT_EQ(ReadLines(record),
            (std::vector<std::string>{"+force_install_dir", root_, "+login", "anonymous",
                                      "+app_update", "2394010", "validate", "+quit"}));
  EXPECT_EQ(ReadLines(record + ".cwd"), std::vector<std::string>{steamcmd_});
  EXPECT_TRUE(job.managed_ue4ss_applied);
  EXPECT_EQ(job.managed_ue4ss_tag, "experimental-palworld");
  EXPECT_EQ(job.managed_ue4ss_asset, "UE4SS-Palworld.zip");
  EXPECT_EQ(job.managed_ue4ss_source, server_.URL(kUE4SSPath));
  // The game's own output reached the job, its last line included.
  EXPECT_TRUE(HasLine(job, "stdout", "Success! App '2394010' fully installed."));
  EXPECT_TRUE(HasLine(job, "stderr", "fake steamcmd: install diagnostics on stderr"));

  const std::string mod = Target() + "/ue4ss/Mods/Quento";
  EXPECT_EQ(ReadAll(Target() + "/dwmapi.dll"), "fake loader from the archive");
  EXPECT_EQ(ReadAll(mod + "/Scripts/config.lua"), internal::RenderManagedQuentoConfig(kInstanceID));
  EXPECT_EQ(ReadAll(mod + "/Scripts/main.lua"), ReadAll(payload_ + "/Scripts/main.lua"));
  EXPECT_TRUE(IsRegularFile(mod + "/Scripts/Runtime/keep.lua")) << "a nested Runtime is deployed";
  EXPECT_FALSE(std::filesystem::exists(mod + "/Runtime")) << "the top-level Runtime is not";
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/mods.txt"),
            "; archive list\nBPModLoaderMod : 1\nQuento : 1\n");
  EXPECT_NE(ReadAll(Target() + "/ue4ss/Mods/mods.json").find("\"mod_name\": \"Quento\""),
            std::string::npos);
  EXPECT_TRUE(internal::ValidateManagedQuentoInstall(root_, kInstanceID));
  EXPECT_EQ(Names(tmp_), std::vector<std::string>{}) << "archive and staging are removed";
  // The UE4SS steps report in the listed order (90 after 94 included), then the end.
  EXPECT_EQ(recorder_->StepPercents(),
            (std::vector<int>{5, 20, 20, 40, 55, 75, 82, 88, 94, 90, 98}));
}

TEST_F(JobsTest, SteamCMDExitCodeFailsTheJobEvenAfterASuccessLine) {
  InstallFakeSteamCMD(steamcmd_, {"FAKE_EXIT_CODE=7"});
  Manager& m = NewManager();
  JobSummary job = Run(m.StartUpdate(Cfg()));
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.phase, "failed");
  EXPECT_EQ(job.error_message, "exit status 7");
  EXPECT_EQ(job.latest_message, "exit status 7");
  EXPECT_EQ(job.summary, "exit status 7");
  EXPECT_EQ(job.progress_percent, 100) << "a failed job keeps the percentage it reached";
  EXPECT_TRUE(HasLine(job, "stdout", "Success! App '2394010' fully installed."));
}

TEST_F(JobsTest, RunWithoutTheServerExecutableFails) {
  InstallFakeSteamCMD(steamcmd_, {"FAKE_NO_EXE=1"});
  Manager& m = NewManager();
  JobSummary job = Run(m.StartInstall(Cfg()));
  EXPECT_EQ(job.error_message, "managed executable was not created at " + root_ + "/PalServer.exe");
}

TEST_F(JobsTest, UpdateNeverRunsTheUE4SSStep) {
  InstallFakeSteamCMD(steamcmd_);
  ServeUE4SS();
  Manager& m = NewManager();
  JobSummary job = Run(m.StartUpdate(Cfg()));
  EXPECT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(job.summary, "Managed server update completed.");
  EXPECT_FALSE(job.managed_ue4ss_applied);
  EXPECT_EQ(server_.Hits(kUE4SSPath), 0);
}

TEST_F(JobsTest, InstallSkipsUE4SSWhenItIsThere) {
  InstallFakeSteamCMD(steamcmd_);
  ServeUE4SS();
  dir_.Write("Server Root/Pal/Binaries/Win64/dwmapi.dll", "mine");
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/UE4SS.dll", "mine");
  Manager& m = NewManager();
  JobSummary job = Run(m.StartInstall(Cfg()));
  EXPECT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(job.summary, "Managed server install completed.");
  EXPECT_FALSE(job.managed_ue4ss_applied);
  EXPECT_TRUE(
      HasLine(job, "system", "Managed UE4SS markers already exist; skipping auto-install."));
  EXPECT_EQ(server_.Hits(kUE4SSPath), 0);
  EXPECT_FALSE(std::filesystem::exists(Target() + "/ue4ss/Mods/Quento")) << "nor the mod";
  EXPECT_EQ(ReadAll(Target() + "/dwmapi.dll"), "mine");
}

struct DownloadFailure {
  std::string name;
  std::function<void(vesk::testing::DownloadServer&)> setup;
  std::string error_start;
};

TEST_F(JobsTest, FailedBootstrapDownloadsLeaveNoFile) {
  const std::vector<DownloadFailure> cases = {
      {"404", [](auto&) {}, "download failed with status 404"},
      {"stall",
       [](vesk::testing::DownloadServer& s) { s.Stall(kBootstrapPath, "PK\x03\x04", 1 << 20); },
       "Get \""},
      {"redirect to plain http elsewhere",
       [](vesk::testing::DownloadServer& s) {
         s.Redirect(kBootstrapPath, "http://example.invalid/steamcmd.zip");
       },
       "download address \"http://example.invalid/steamcmd.zip\" is refused"},
  };
  for (const DownloadFailure& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(server_);
    Manager& m = NewManager();
    JobSummary job = Run(m.StartSteamCMD(Cfg()));
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.error_message.rfind(c.error_start, 0), 0u) << job.error_message;
    EXPECT_EQ(Names(tmp_), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(steamcmd_ + "/steamcmd.exe"));
  }
}

TEST_F(JobsTest, BootstrapArchiveWithoutTheExecutableFails) {
  server_.Serve(kBootstrapPath, vesk::testing::ZipBytes(dir_.Sub("zips"), {{"readme.txt", "x"}}));
  Manager& m = NewManager();
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  EXPECT_EQ(job.error_message, "steamcmd executable was not found: expected " + steamcmd_ +
                                   "/steamcmd.exe after bootstrap");
}

TEST_F(JobsTest, UE4SSJobKeepsTheOperatorsFilesAndNormalisesTheLists) {
  PlaceServerFiles();
  ServeUE4SS();
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/UE4SS-settings.ini", "[General]\nMine = 1\n");
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/Mods/mods.txt", "Mine : 1\n");
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/Mods/mods.json",
             R"([{"mod_name": "Mine", "mod_enabled": true}])");
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/Mods/Quento/Runtime/Outbox/pending/a.json",
             "kept");
  Manager& m = NewManager();
  JobSummary job = Run(m.StartUE4SS(Cfg()));
  ASSERT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(job.summary, "Managed UE4SS/Quento install/update completed.");
  EXPECT_TRUE(job.managed_ue4ss_applied);
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/UE4SS-settings.ini"), "[General]\nMine = 1\n");
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/mods.txt"), "Mine : 1\nQuento : 1\n");
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/mods.json"),
            "[\n    {\n        \"mod_name\": \"Mine\",\n        \"mod_enabled\": true\n    },\n"
            "    {\n        \"mod_name\": \"Quento\",\n        \"mod_enabled\": true\n    }\n]\n");
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/SomeMod/Scripts/main.lua"), "print('some mod')\n");
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/Quento/Runtime/Outbox/pending/a.json"), "kept");

  // A second run fetches and copies again.
  JobSummary again = Run(m.StartUE4SS(Cfg()));
  EXPECT_EQ(again.state, "succeeded") << again.error_message;
  EXPECT_EQ(server_.Hits(kUE4SSPath), 2);
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/mods.txt"), "Mine : 1\nQuento : 1\n");
}

// The payload shipped beside the program, deployed and validated by the job, with the outbox
// derived from the install root and with an override, which config.lua names as output_root.
TEST_F(JobsTest, UE4SSJobDeploysTheShippedPayload) {
  const std::string build = std::getenv("VESK_BUILD_DIR") ? std::getenv("VESK_BUILD_DIR") : "";
  const std::string shipped = ResolveBundledQuentoRoot({build + "/tests/install"});
  ASSERT_EQ(shipped, build + "/Mods/Quento") << "the build puts the payload beside the program";
  PlaceServerFiles();
  ServeUE4SS();
  const std::string mod = Target() + "/ue4ss/Mods/Quento";
  for (const std::string output_root : {std::string(), dir_.Sub("Outbox Override")}) {
    SCOPED_TRACE(output_root);
    Config cfg = Cfg();
    cfg.bundled_quento_root = shipped;
    cfg.quento_output_root = "  " + output_root + "  ";
    Manager& m = NewManager();
    JobSummary job = Run(m.StartUE4SS(cfg));
    ASSERT_EQ(job.state, "succeeded") << job.error_message;
    EXPECT_EQ(ReadAll(mod + "/Scripts/config.lua"),
              internal::RenderManagedQuentoConfig(kInstanceID, output_root));
    EXPECT_TRUE(internal::ValidateManagedQuentoInstall(root_, kInstanceID, output_root));
    for (const char* file : {"enabled.txt", "Scripts/main.lua", "Scripts/json.lua",
                             "Scripts/mod.lua", "Scripts/players.lua", "Scripts/outbox.lua"}) {
      EXPECT_EQ(ReadAll(mod + "/" + file), ReadAll(shipped + "/" + file)) << file;
    }
  }
}

TEST_F(JobsTest, UE4SSJobNeedsTheServerFiles) {
  Manager& m = NewManager();
  JobSummary job = Run(m.StartUE4SS(Cfg()));
  EXPECT_EQ(job.error_message,
            "managed server files must be installed before UE4SS can be managed");
}

TEST_F(JobsTest, PayloadProblemsFailAfterUE4SSWasCopied) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing enabled.txt", [&](Config&) { std::filesystem::remove(payload_ + "/enabled.txt"); },
       "validate bundled Quento payload: bundled Quento payload is missing " + payload_ +
           "/enabled.txt"},
      {"no instance id", [](Config& c) { c.quento_server_instance_id = "  "; },
       "managed Quento server_instance_id is not configured"},
      {"no payload", [](Config& c) { c.bundled_quento_root = ""; },
       "bundled Quento payload is not configured"},
  };
  PlaceServerFiles();
  ServeUE4SS();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Target());
    Config cfg = Cfg();
    c.change(cfg);
    Manager& m = NewManager();
    JobSummary job = Run(m.StartUE4SS(cfg));
    EXPECT_EQ(job.error_message, c.error);
    EXPECT_EQ(ReadAll(Target() + "/ue4ss/UE4SS.dll"), "fake runtime from the archive")
        << "UE4SS stays installed";
    EXPECT_FALSE(std::filesystem::exists(Target() + "/ue4ss/Mods/Quento/Scripts/config.lua"));
    EXPECT_EQ(Names(tmp_), std::vector<std::string>{});
  }
}

TEST_F(JobsTest, BadUE4SSArchivesCopyNothing) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error_start, error_end;
  };
  const std::vector<Case> cases = {
      {"no loader",
       {{"ue4ss/", "", ZipEntry::Kind::kDir}, {"ue4ss/UE4SS.dll", "x"}},
       "managed UE4SS archive is missing " + tmp_ + "/vesk-ue4ss-stage-",
       "/dwmapi.dll"},
      {"no runtime library",
       {{"dwmapi.dll", "x"}},
       "managed UE4SS archive is missing " + tmp_ + "/vesk-ue4ss-stage-",
       "/ue4ss/UE4SS.dll"},
      {"an entry climbing out",
       {{"dwmapi.dll", "x"}, {"../evil.dll", "x"}},
       "extract UE4SS archive: invalid zip entry path \"../evil.dll\"",
       ""},
      {"an entry naming the folder itself",
       {{"./", "", ZipEntry::Kind::kDir}},
       "extract UE4SS archive: invalid zip entry path \"./\"",
       ""},
  };
  PlaceServerFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeUE4SS(c.entries);
    Manager& m = NewManager();
    JobSummary job = Run(m.StartUE4SS(Cfg()));
    EXPECT_EQ(job.error_message.rfind(c.error_start, 0), 0u) << job.error_message;
    EXPECT_TRUE(job.error_message.ends_with(c.error_end)) << job.error_message;
    EXPECT_EQ(Names(Target()), std::vector<std::string>{}) << "nothing reached the game";
    EXPECT_EQ(Names(tmp_), std::vector<std::string>{}) << "archive and staging are removed";
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("evil.dll")));
  }
}

TEST_F(JobsTest, ArchiveDigestIsCheckedBeforeExtraction) {
  PlaceServerFiles();
  const std::string zip =
      vesk::testing::ZipBytes(dir_.Sub("zips"), vesk::testing::UE4SSArchiveEntries());
  server_.Serve(kUE4SSPath, zip);
  const std::string digest = Sha256Hex(zip);

  ManagerOptions wrong = Options();
  wrong.ue4ss_archive_sha256 = std::string(64, 'a');
  Manager& m1 = NewManager(wrong);
  JobSummary failed = Run(m1.StartUE4SS(Cfg()));
  EXPECT_EQ(failed.error_message, "download UE4SS archive: downloaded archive SHA-256 " + digest +
                                      " does not match the expected " + std::string(64, 'a'));
  EXPECT_FALSE(std::filesystem::exists(Target() + "/dwmapi.dll")) << "nothing extracted";
  EXPECT_EQ(Names(tmp_), std::vector<std::string>{});

  ManagerOptions right = Options();
  right.ue4ss_archive_sha256 = digest;
  Manager& m2 = NewManager(right);
  JobSummary ok = Run(m2.StartUE4SS(Cfg()));
  EXPECT_EQ(ok.state, "succeeded") << ok.error_message;
  for (const OutputLine& l : ok.raw_output) {
    EXPECT_FALSE(l.text.starts_with("SHA-256 of ")) << "a pinned digest is not shown again";
  }
}

TEST_F(JobsTest, RedirectIsFollowedAndHostChecksStayOn) {
  ServeBootstrap();
  server_.Redirect("/moved/steamcmd.zip", server_.URL(kBootstrapPath));
  ManagerOptions o = Options();
  o.steam_cmd_bootstrap_url = server_.URL("/moved/steamcmd.zip");
  Manager& m = NewManager(o);
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  EXPECT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(server_.Hits("/moved/steamcmd.zip"), 1);
  EXPECT_EQ(server_.Hits(kBootstrapPath), 1);
}

TEST_F(JobsTest, ALeftoverChildHoldingThePipesDoesNotHangTheJob) {
  const std::string pidfile = dir_.Sub("leftover.pid");
  InstallFakeSteamCMD(steamcmd_, {"FAKE_LEFTOVER_PIDFILE='" + pidfile + "'"});
  Manager& m = NewManager();
  const auto began = std::chrono::steady_clock::now();
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_TRUE(HasLine(job, "stdout", "[----] Update complete, launching Steamcmd..."));
  for (const std::string& pid : ReadLines(pidfile)) leftovers_.push_back(std::stoi(pid));
}

TEST_F(JobsTest, DestroyingTheManagerEndsARunningSteamCMD) {
  const std::string record = dir_.Sub("argv.txt");
  InstallFakeSteamCMD(steamcmd_, {"FAKE_RECORD='" + record + "'",
                                  "FAKE_WAIT_FOR_FILE='" + dir_.Sub("never") + "'"});
  Manager& m = NewManager();
  auto started = m.StartSteamCMD(Cfg());
  ASSERT_TRUE(started);
  // Wait until SteamCMD runs.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(record));
  const auto began = std::chrono::steady_clock::now();
  manager_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  auto last = recorder_->Changes().back();
  ASSERT_TRUE(last.last_job);
  EXPECT_EQ(last.last_job->error_message, "install job stopped: the installer is shutting down");
}

// SteamCMD starts as the game does: argv, its own process group, nothing blocked or ignored,
// no descriptor of ours but its two pipes; an argument with a NUL byte never starts.
TEST(RunCommandTest, StartsCleanAndCapturesBothStreams) {
  internal::JobState state(ManagerOptions{});
  JobSummary job;
  job.job_id = "j";
  job.state = "running";
  ASSERT_TRUE(state.Queue(job));
  internal::JobRun run{state, "j", "steamcmd", Config{}, {}};

  // A descriptor without close-on-exec and blocked signals in this thread must not reach it.
  const int opened = ::open("/dev/null", O_RDONLY);
  const int stray = ::dup2(opened, 100);
  ::close(opened);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const std::string script =
      "echo fds: $(ls /proc/$$/fd | sort -n | tr '\\n' ' '); "
      "grep -E '^Sig(Blk|Ign):' /proc/$$/status; "
      "echo pgrp-is-pid: $(test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo yes); "
      "echo \"arg: $1\"; echo to-stderr >&2; exit 3";
  Status st = internal::RunCommand(
      run, runtime::LaunchCommand{"/bin/sh", {"-c", script, "sh", "two words"}, "/"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  JobSummary got = *state.Status().current_job;
  // The two streams are read apart, so stderr's line can be captured before stdout's first.
  const auto first_stdout = std::find_if(got.raw_output.begin(), got.raw_output.end(),
                                         [](const OutputLine& l) { return l.stream == "stdout"; });
  ASSERT_NE(first_stdout, got.raw_output.end());
  const std::string fds = first_stdout->text;  // the shell's own, plus its $(...) pipe
  EXPECT_TRUE(fds.starts_with("fds: 0 1 2 ")) << fds;
  EXPECT_EQ((fds + " ").find(" 100 "), std::string::npos) << fds;
  EXPECT_TRUE(HasLine(got, "stdout", "SigBlk:\t0000000000000000"));
  EXPECT_TRUE(HasLine(got, "stdout", "SigIgn:\t0000000000000000"));
  EXPECT_TRUE(HasLine(got, "stdout", "pgrp-is-pid: yes"));
  EXPECT_TRUE(HasLine(got, "stdout", "arg: two words"));
  EXPECT_TRUE(HasLine(got, "stderr", "to-stderr"));

  Status nul = internal::RunCommand(
      run, runtime::LaunchCommand{"/bin/sh", {"-c", std::string("echo a\0b", 8)}, "/"});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), R"(steamcmd argument 2 "echo a\x00b" contains a NUL byte)");
}

}  // namespace
}  // namespace vesk::install::testing
