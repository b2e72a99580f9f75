// The installer's jobs against the fakes: the fake SteamCMD, an https download server trusted
// through a test authority, UE4SS archives and a quento payload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "install/internal.h"
#include "install_env.h"
#include "support/fake_clock.h"
#include "support/faulty_fs.h"
#include "support/throwing_fs.h"
#include "support/wait_until.h"
#include "ue4ss/paths.h"

namespace vesk::install::testing {
namespace {

using vesk::testing::InstallFakeSteamCMD;
using vesk::testing::ReadAll;
using vesk::testing::ZipEntry;

// Returns an empty list for a file that can't be opened, so a fake that never ran shows up as a
// mismatch with the expected lines rather than as a crash here. Line ends are stripped, and a last
// line without one still counts.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Uses lstat, which does not follow links: a symbolic link to a regular file gives false, as does
// a missing path. A test that passes here has seen a real file at that very name.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each test starts jobs through a Manager made by NewManager and waits for them with Run. Making
// another Manager destroys the one before it, so a reference to the earlier one must not be used
// after that.
class JobsTest : public InstallEnv {
 protected:
  // A Manager whose file system fails the first write to a path holding `path_part`, after
  // `keep` bytes of it reached the file.
  Manager& NewManagerFailingAWrite(const std::string& path_part, int errnum, size_t keep) {
    // A new file system for each Manager keeps the count of fired faults separate, so a test that
    // loops over cases can expect exactly one per case. The Manager shares ownership through its
    // options, so replacing this pointer does not pull the file system from under an earlier
    // Manager.
    faulty_ = std::make_shared<vesk::testing::FaultyFileSystem>();
    faulty_->Inject({.op = vesk::testing::FsOp::kWrite,
                     .errnum = errnum,
                     .keep = keep,
                     .path_contains = path_part});
    ManagerOptions o = Options();
    o.fs = faulty_;
    return NewManager(o);
  }

  // Kept by the fixture so that a test can ask, once its job has ended, whether the fault really
  // fired.
  std::shared_ptr<vesk::testing::FaultyFileSystem> faulty_;
};

TEST_F(JobsTest, SteamCMDJobBootstrapsFromTheArchive) {
  // The bytes are held here rather than served by ServeBootstrap, because the digest line expected
  // below is computed from the same bytes the server hands out.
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
  // Each summary is looked for by itself, so the job may pass through other summaries between
  // these without failing the test.
  for (const char* s : {"Downloading SteamCMD bootstrap.", "Extracting SteamCMD bootstrap.",
                        "Running SteamCMD bootstrap/update."}) {
    EXPECT_NE(std::find(summaries.begin(), summaries.end(), s), summaries.end()) << s;
  }
}

// A step that throws fails its job with the exception's text, said on the console; the process
// and the installer go on, and the next job runs.
TEST_F(JobsTest, AStepThatThrowsFailsItsJobAndTheNextJobRuns) {
  // With SteamCMD already in place the job needs no download, so the two runs differ only in
  // whether the file system throws.
  InstallFakeSteamCMD(steamcmd_);
  auto disk = std::make_shared<vesk::testing::ThrowingOnceFileSystem>();
  ManagerOptions o = Options();
  o.fs = disk;
  Manager& m = NewManager(o);
  // The job logs from its own thread while this one waits for it to end, so the lines are
  // collected under a lock.
  std::mutex mu;
  std::vector<std::string> console;
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    console.emplace_back(line);
  });
  // Armed only now, after the Manager is built, so that the single throw falls within the first
  // job and is not used up by the set-up.
  disk->Arm();
  JobSummary failed = Run(m.StartSteamCMD(Cfg()));
  EXPECT_TRUE(disk->Thrown());
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error_message, "unexpected failure: disk double threw");
  JobSummary next = Run(m.StartSteamCMD(Cfg()));
  // The sink refers to `mu` and `console`, which are locals of this test, so it is taken off
  // before they go. No ASSERT stands between setting it and this line, as one that failed would
  // return and leave the sink behind.
  SetLogSinkForTesting(nullptr);
  EXPECT_EQ(next.state, "succeeded") << next.error_message;
  std::lock_guard lock(mu);
  EXPECT_NE(std::find_if(console.begin(), console.end(),
                         [](const std::string& line) {
                           // Both parts must stand in the same console line, so that the
                           // exception's text is tied to the install job and not to some other
                           // service.
                           return line.find("service=\"install job\"") != std::string::npos &&
                                  line.find("error=\"disk double threw\"") != std::string::npos;
                         }),
            console.end());
}

// Nothing is served at the bootstrap address, so a job that tried to download would fail as well
// as be counted.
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
  // The fake writes its arguments one to a line into this file and its working folder into a
  // second file with ".cwd" added to the name.
  InstallFakeSteamCMD(steamcmd_, {"FAKE_RECORD='" + record + "'"});
  ServeUE4SS();
  Manager& m = NewManager();
  JobSummary job = Run(m.StartInstall(Cfg()));
  ASSERT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(job.summary, "Managed server install completed with managed UE4SS and Quento.");
  // The install root holds a space ("Server Root"). It comes back as one line, which shows that it
  // was passed as one argument and not split at the space.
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
  // config.lua is compared with the rendered text and not with the payload, since it carries the
  // instance id of this server. main.lua, checked next, must be the payload's own copy.
  EXPECT_EQ(ReadAll(mod + "/Scripts/config.lua"), internal::RenderManagedQuentoConfig(kInstanceID));
  EXPECT_EQ(ReadAll(mod + "/Scripts/main.lua"), ReadAll(payload_ + "/Scripts/main.lua"));
  // Only a Runtime folder at the top of the mod is left out of the copy. The rule goes by the path
  // relative to the mod, so "Scripts/Runtime" is copied although its last part has the same name.
  EXPECT_TRUE(IsRegularFile(mod + "/Scripts/Runtime/keep.lua")) << "a nested Runtime is deployed";
  EXPECT_FALSE(std::filesystem::exists(mod + "/Runtime")) << "the top-level Runtime is not";
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/mods.txt"),
            "; archive list\nBPModLoaderMod : 1\nQuento : 1\n");
  EXPECT_NE(ReadAll(Target() + "/ue4ss/Mods/mods.json").find("\"mod_name\": \"Quento\""),
            std::string::npos);
  // Runs the installer's own check on the result, so a rule added to that validation is also
  // applied to what this job deployed.
  EXPECT_TRUE(internal::ValidateManagedQuentoInstall(
      *vesk::testing::OpenMadeFolder(Target() + "/ue4ss/Mods"), kInstanceID, ""));
  EXPECT_EQ(Names(tmp_), std::vector<std::string>{}) << "archive and staging are removed";
  // The UE4SS steps report in the listed order (90 after 94 included), then the end.
  EXPECT_EQ(recorder_->StepPercents(),
            (std::vector<int>{5, 20, 20, 40, 55, 75, 82, 88, 94, 90, 98}));
}

// The fake prints its success line and then exits with 7. The exit code decides: the output is
// kept in the job for the operator but is not taken as proof of success.
TEST_F(JobsTest, SteamCMDExitCodeFailsTheJobEvenAfterASuccessLine) {
  InstallFakeSteamCMD(steamcmd_, {"FAKE_EXIT_CODE=7"});
  Manager& m = NewManager();
  JobSummary job = Run(m.StartUpdate(Cfg()));
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.phase, "failed");
  EXPECT_EQ(job.error_message, "exit status 7");
  // The error text also replaces the latest message and the summary, so a client that shows any of
  // the three sees the failure.
  EXPECT_EQ(job.latest_message, "exit status 7");
  EXPECT_EQ(job.summary, "exit status 7");
  EXPECT_EQ(job.progress_percent, 100) << "a failed job keeps the percentage it reached";
  EXPECT_TRUE(HasLine(job, "stdout", "Success! App '2394010' fully installed."));
}

// The fake ends without creating the game's executable. No UE4SS archive is served in this test,
// so the expected message also shows that the executable is checked before that download is tried.
TEST_F(JobsTest, RunWithoutTheServerExecutableFails) {
  InstallFakeSteamCMD(steamcmd_, {"FAKE_NO_EXE=1"});
  Manager& m = NewManager();
  JobSummary job = Run(m.StartInstall(Cfg()));
  EXPECT_EQ(job.error_message, "managed executable was not created at " + root_ + "/PalServer.exe");
}

TEST_F(JobsTest, UpdateNeverRunsTheUE4SSStep) {
  InstallFakeSteamCMD(steamcmd_);
  // The archive is served and the tree holds no UE4SS files. If the update did run the step, it
  // would have everything it needs and the hit count would show it.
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
  // Both markers are needed for the skip: the loader beside the game's executable and the runtime
  // library under "ue4ss". Their text, "mine", differs from the archive's, so an overwrite would
  // be seen.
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

// One way for the download to go wrong. `setup` prepares the server before the job, and
// `error_start` holds only the fixed beginning of the message, because what follows can vary from
// run to run.
struct DownloadFailure {
  std::string name;
  std::function<void(vesk::testing::DownloadServer&)> setup;
  std::string error_start;
};

TEST_F(JobsTest, FailedBootstrapDownloadsLeaveNoFile) {
  // The cases share one server, so their order matters. The 404 case relies on nothing being set
  // for the path and has to come first; each later case sets the same path anew. The stalled
  // transfer ends quickly because Options allows only one second of low speed.
  const std::vector<DownloadFailure> cases = {
      {"404", [](auto&) {}, "download failed with status 404"},
      {"stall",
       [](vesk::testing::DownloadServer& s) { s.Stall(kBootstrapPath, "PK\x03\x04", 1 << 20); },
       "Get \""},
      {"redirect to plain http elsewhere",
       [](vesk::testing::DownloadServer& s) {
         // Names under ".invalid" are reserved and never resolve, so the expected refusal has to
         // come from checking the address and not from a failed connection.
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
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The whole message is printed on failure because the prefix alone says little.
    EXPECT_EQ(job.error_message.rfind(c.error_start, 0), 0u) << job.error_message;
    EXPECT_EQ(Names(tmp_), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(steamcmd_ + "/steamcmd.exe"));
  }
}

TEST_F(JobsTest, BootstrapArchiveWithoutTheExecutableFails) {
  // The archive is sound but holds only a readme, so both download and extraction succeed. The job
  // must still look for the executable afterwards, or it would go on to start a program that is
  // not there.
  server_.Serve(kBootstrapPath, vesk::testing::ZipBytes(dir_.Sub("zips"), {{"readme.txt", "x"}}));
  Manager& m = NewManager();
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  EXPECT_EQ(job.error_message, "steamcmd executable was not found: expected " + steamcmd_ +
                                   "/steamcmd.exe after bootstrap");
}

// The game's folder is seeded with files an operator could have changed, some of which the archive
// also brings. The settings must survive unchanged, the two mod lists must keep their entries and
// gain Quento, and files that only the archive has must still arrive.
TEST_F(JobsTest, UE4SSJobKeepsTheOperatorsFilesAndNormalisesTheLists) {
  PlaceServerFiles();
  ServeUE4SS();
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/UE4SS-settings.ini", "[General]\nMine = 1\n");
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/Mods/mods.txt", "Mine : 1\n");
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/Mods/mods.json",
             R"([{"mod_name": "Mine", "mod_enabled": true}])");
  // This lies in the mod's Runtime folder, where files are waiting in an outbox. Deploying the mod
  // again must neither clear nor replace that folder.
  dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/Mods/Quento/Runtime/Outbox/pending/a.json",
             "kept");
  Manager& m = NewManager();
  JobSummary job = Run(m.StartUE4SS(Cfg()));
  ASSERT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_EQ(job.summary, "Managed UE4SS/Quento install/update completed.");
  EXPECT_TRUE(job.managed_ue4ss_applied);
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/UE4SS-settings.ini"), "[General]\nMine = 1\n");
  // The archive brings a mods.txt of its own, which lists BPModLoaderMod. That entry is absent
  // here: the operator's list wins over the archive's, and only the Quento line is added at its
  // end.
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/mods.txt"), "Mine : 1\nQuento : 1\n");
  // The list was written on one line and comes back indented by four spaces, with the operator's
  // entry still first. The comparison is exact, so a change of format or order fails here.
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/mods.json"),
            "[\n    {\n        \"mod_name\": \"Mine\",\n        \"mod_enabled\": true\n    },\n"
            "    {\n        \"mod_name\": \"Quento\",\n        \"mod_enabled\": true\n    }\n]\n");
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/SomeMod/Scripts/main.lua"), "print('some mod')\n");
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/Quento/Runtime/Outbox/pending/a.json"), "kept");

  // A second run fetches and copies again.
  JobSummary again = Run(m.StartUE4SS(Cfg()));
  EXPECT_EQ(again.state, "succeeded") << again.error_message;
  // Two hits mean that the archive is not kept between jobs. The mod list checked next must not
  // have gained a second Quento line from the second run.
  EXPECT_EQ(server_.Hits(kUE4SSPath), 2);
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/Mods/mods.txt"), "Mine : 1\nQuento : 1\n");
}

// The payload shipped beside the program, deployed and validated by the job, with the outbox
// derived from the install root and with an override, which config.lua names as output_root.
TEST_F(JobsTest, UE4SSJobDeploysTheShippedPayload) {
  // The variable is tested first because building a string from a null pointer is undefined. When
  // it is not set, the path is left without its build folder and the next check stops the test.
  const std::string build = std::getenv("VESK_BUILD_DIR") ? std::getenv("VESK_BUILD_DIR") : "";
  // The search climbs from the given folder: starting in "tests/install" it passes "tests" and
  // finds the payload in the build folder, two levels up.
  const std::string shipped = NewManager().ResolveBundledQuentoRoot({build + "/tests/install"});
  ASSERT_EQ(shipped, build + "/Mods/Quento") << "the build puts the payload beside the program";
  PlaceServerFiles();
  ServeUE4SS();
  const std::string mod = Target() + "/ue4ss/Mods/Quento";
  // The second pass deploys over the result of the first, so config.lua has to be written anew
  // with the override and not kept because it already exists.
  for (const std::string& output_root : {std::string(), dir_.Sub("Outbox Override")}) {
    SCOPED_TRACE(output_root);
    Config cfg = Cfg();
    cfg.bundled_quento_root = shipped;
    // The padding checks that the setting is trimmed: the rendered file and the validation below
    // are both given the text without the spaces.
    cfg.quento_output_root = "  " + output_root + "  ";
    Manager& m = NewManager();
    JobSummary job = Run(m.StartUE4SS(cfg));
    ASSERT_EQ(job.state, "succeeded") << job.error_message;
    EXPECT_EQ(ReadAll(mod + "/Scripts/config.lua"),
              internal::RenderManagedQuentoConfig(kInstanceID, output_root));
    EXPECT_TRUE(internal::ValidateManagedQuentoInstall(
        *vesk::testing::OpenMadeFolder(Target() + "/ue4ss/Mods"), kInstanceID, output_root));
    // config.lua is not in this list because the job renders it. These files have to match the
    // shipped ones byte for byte.
    for (const char* file : {"enabled.txt", "Scripts/main.lua", "Scripts/json.lua",
                             "Scripts/mod.lua", "Scripts/players.lua", "Scripts/outbox.lua"}) {
      EXPECT_EQ(ReadAll(mod + "/" + file), ReadAll(shipped + "/" + file)) << file;
    }
  }
}

// Neither the executable nor the archive is put in place, and the message names the executable's
// absence: the job gives up before it tries to fetch UE4SS.
TEST_F(JobsTest, UE4SSJobNeedsTheServerFiles) {
  Manager& m = NewManager();
  JobSummary job = Run(m.StartUE4SS(Cfg()));
  EXPECT_EQ(job.error_message,
            "managed server files must be installed before UE4SS can be managed");
}

// UE4SS and the mod are deployed one after the other, with no rollback: when the mod can't be
// deployed the job fails, yet the UE4SS files already copied remain. Each case checks both halves.
TEST_F(JobsTest, PayloadProblemsFailAfterUE4SSWasCopied) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;
  };
  // The first case deletes enabled.txt from the payload, and nothing puts it back. The second case
  // therefore runs with that file still missing and yet expects the message about the instance id,
  // so the id has to be checked before the payload's files are.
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
    // Cleared for each case so that the UE4SS.dll found afterwards was copied by this run.
    // PalServer.exe lies higher up, in the install root, and survives.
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
  // The staging folder's name ends in a part that changes with each run, so the message is
  // compared by its start and its end, with that part left out between them.
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string error_start, error_end;
  };
  // The first two archives unpack well but lack one of the two required files; the last two are
  // refused because of an entry's path. In the climbing case a good entry comes first, so the
  // refusal must also hold when part of the archive was acceptable.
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
    // Names gives an empty list for a folder that does not exist as well as for an empty one, so
    // it does not matter whether the job got as far as creating the target.
    EXPECT_EQ(Names(Target()), std::vector<std::string>{}) << "nothing reached the game";
    EXPECT_EQ(Names(tmp_), std::vector<std::string>{}) << "archive and staging are removed";
    // The staging folder lies in `tmp_`, so a file written one level above it would show in the
    // check before this. This one looks a folder further up.
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("evil.dll")));
  }
}

// True when some entry of the folder's tree is a temporary file left from a replacement.
bool HoldsTemporaryFile(const std::string& dir) {
  // With the error code, a folder that does not exist gives an empty walk and the answer false
  // instead of an exception.
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    // Looks at the last part of each path only, so a parent folder with such a name would not make
    // every file below it count.
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// A write that fails while the loader is copied into the game fails the job with the disk's
// own error. No partial file is left under the loader's name: a fresh install leaves the
// markers incomplete, so the next install does not skip UE4SS as "already installed"; an
// update keeps the complete previous file.
TEST_F(JobsTest, AFailedWriteMidCopyLeavesNoPartialFile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // UE4SS.dll already in the game
  };
  const std::vector<Case> cases = {{"fresh install", std::nullopt},
                                   {"update", "old runtime, complete"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole install, so nothing from the first case can pass for the older file that
    // the second case needs.
    std::filesystem::remove_all(root_);
    PlaceServerFiles();
    if (c.before) dir_.Write("Server Root/Pal/Binaries/Win64/ue4ss/UE4SS.dll", *c.before);
    ServeUE4SS();
    // The copy into the game fails after 4 bytes; the staging copy of the same name does not.
    Manager& m = NewManagerFailingAWrite("/Win64/ue4ss/UE4SS.dll", ENOSPC, 4);
    JobSummary job = Run(m.StartUE4SS(Cfg()));
    EXPECT_EQ(job.state, "failed");
    const std::string dll = Target() + "/ue4ss/UE4SS.dll";
    // The failing path has ".tmp-" after the file's name: the copy is written beside the target
    // and takes its name only when complete. That is why the older file is still whole after a
    // write that stopped at 4 bytes.
    EXPECT_TRUE(job.error_message.starts_with("copy managed UE4SS files: write " + dll + ".tmp-"))
        << job.error_message;
    EXPECT_TRUE(job.error_message.ends_with(": no space left on device")) << job.error_message;
    // Shows that the job failed through the injected fault and not for another reason that happens
    // to leave the same files.
    EXPECT_EQ(faulty_->FaultsFired(), 1);
    EXPECT_FALSE(job.managed_ue4ss_applied);
    if (c.before) {
      EXPECT_EQ(ReadAll(dll), *c.before) << "the previous file stays whole";
    } else {
      EXPECT_FALSE(std::filesystem::exists(dll)) << "no partial loader under its own name";
      EXPECT_FALSE(ue4ss::FindMarkers(root_, Platform::kWindows).RuntimeDLLExists);
    }
    EXPECT_FALSE(HoldsTemporaryFile(Target())) << "the partial copy is removed";
    EXPECT_EQ(Names(tmp_), std::vector<std::string>{}) << "archive and staging are removed";
  }

  // With the disk sound again, an install takes up UE4SS where the failure left it.
  InstallFakeSteamCMD(steamcmd_);
  // The update case ended with its old UE4SS.dll in place. Removing it leaves the markers
  // incomplete, so the install runs the UE4SS step instead of skipping it.
  std::filesystem::remove(Target() + "/ue4ss/UE4SS.dll");
  Manager& m = NewManager();
  JobSummary job = Run(m.StartInstall(Cfg()));
  ASSERT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_TRUE(job.managed_ue4ss_applied);
  EXPECT_EQ(ReadAll(Target() + "/ue4ss/UE4SS.dll"), "fake runtime from the archive");
}

// The bootstrap archive is unpacked straight into the SteamCMD folder: a write that fails
// there leaves no steamcmd.exe that a later job would take for an installed SteamCMD.
TEST_F(JobsTest, AFailedWriteWhileUnpackingSteamCMDLeavesNoExecutable) {
  ServeBootstrap();
  // The fault is matched by a part of the path, so it also catches the temporary name, which
  // begins with the file's final name.
  Manager& m = NewManagerFailingAWrite("/steamcmd.exe", EIO, 10);
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  EXPECT_EQ(job.state, "failed");
  EXPECT_TRUE(job.error_message.starts_with("write " + steamcmd_ + "/steamcmd.exe.tmp-"))
      << job.error_message;
  EXPECT_TRUE(job.error_message.ends_with(": input/output error")) << job.error_message;
  EXPECT_EQ(Names(steamcmd_), std::vector<std::string>{});
  EXPECT_EQ(Names(tmp_), std::vector<std::string>{});

  // The same Manager is used again: the fault applies to the first matching write only, so this
  // run meets a working disk. It has to download again because the first run left neither the
  // executable nor the archive.
  JobSummary again = Run(m.StartSteamCMD(Cfg()));
  EXPECT_EQ(again.state, "succeeded") << again.error_message;
  EXPECT_EQ(server_.Hits(kBootstrapPath), 2) << "the bootstrap is fetched again";
}

TEST_F(JobsTest, ArchiveDigestIsCheckedBeforeExtraction) {
  PlaceServerFiles();
  const std::string zip =
      vesk::testing::ZipBytes(dir_.Sub("zips"), vesk::testing::UE4SSArchiveEntries());
  server_.Serve(kUE4SSPath, zip);
  const std::string digest = Sha256Hex(zip);

  ManagerOptions wrong = Options();
  // Has the length of a real digest in hex, so what fails is the comparison and not the form of
  // the value.
  wrong.ue4ss_archive_sha256 = std::string(64, 'a');
  Manager& m1 = NewManager(wrong);
  JobSummary failed = Run(m1.StartUE4SS(Cfg()));
  // The message gives the digest that was computed as well as the one expected, so an operator can
  // compare them without fetching the archive again.
  EXPECT_EQ(failed.error_message, "download UE4SS archive: downloaded archive SHA-256 " + digest +
                                      " does not match the expected " + std::string(64, 'a'));
  EXPECT_FALSE(std::filesystem::exists(Target() + "/dwmapi.dll")) << "nothing extracted";
  EXPECT_EQ(Names(tmp_), std::vector<std::string>{});

  ManagerOptions right = Options();
  right.ue4ss_archive_sha256 = digest;
  // Destroys the first Manager, so `m1` may not be used from here on.
  Manager& m2 = NewManager(right);
  JobSummary ok = Run(m2.StartUE4SS(Cfg()));
  EXPECT_EQ(ok.state, "succeeded") << ok.error_message;
  for (const OutputLine& l : ok.raw_output) {
    EXPECT_FALSE(l.text.starts_with("SHA-256 of ")) << "a pinned digest is not shown again";
  }
}

TEST_F(JobsTest, RedirectIsFollowedAndHostChecksStayOn) {
  ServeBootstrap();
  // Both addresses are on the https test server, unlike the redirect to plain http in the failure
  // cases, which is refused. One hit on each shows that the redirect was followed once and without
  // a retry.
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
  // The fake leaves a child running that still holds the output pipes. Reading until they close
  // would wait for that child, so once SteamCMD itself has exited the job waits only for the
  // output grace, 300 ms in Options.
  InstallFakeSteamCMD(steamcmd_, {"FAKE_LEFTOVER_PIDFILE='" + pidfile + "'"});
  Manager& m = NewManager();
  const auto began = std::chrono::steady_clock::now();
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(job.state, "succeeded") << job.error_message;
  EXPECT_TRUE(HasLine(job, "stdout", "[----] Update complete, launching Steamcmd..."));
  // Handed to the fixture, whose destructor kills them. The checks above are EXPECTs, so this line
  // is reached even when one of them fails.
  for (const std::string& pid : ReadLines(pidfile)) leftovers_.push_back(std::stoi(pid));
}

TEST_F(JobsTest, DestroyingTheManagerEndsARunningSteamCMD) {
  const std::string record = dir_.Sub("argv.txt");
  // The file to wait for is never created, so the fake can't end by itself during the test. The
  // record file shows that it has started.
  InstallFakeSteamCMD(steamcmd_, {"FAKE_RECORD='" + record + "'",
                                  "FAKE_WAIT_FOR_FILE='" + dir_.Sub("never") + "'"});
  Manager& m = NewManager();
  auto started = m.StartSteamCMD(Cfg());
  ASSERT_TRUE(started);
  // Wait until SteamCMD runs.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
    // Gives the fake up to 500 times 10 ms, five seconds, to start. Without this wait the Manager
    // could be destroyed before there is a process to end, and the test would show nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(record));
  const auto began = std::chrono::steady_clock::now();
  // `m` refers to the object destroyed here, so the job's end can only be read from the recorder,
  // which the fixture keeps. The last change must have been reported before the destructor
  // returned.
  manager_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  auto last = recorder_->Changes().back();
  ASSERT_TRUE(last.last_job);
  EXPECT_EQ(last.last_job->error_message, "install job stopped: the installer is shutting down");
}

// SteamCMD that prints nothing for its silence limit (read on the job's clock) is taken for hung:
// its process group is killed and the job fails with the message. A test clock passes the time.
TEST_F(JobsTest, ASilentSteamCMDIsStoppedAndItsJobFails) {
  InstallFakeSteamCMD(steamcmd_, {"FAKE_HANG=1"});
  auto clock = std::make_shared<vesk::testing::FakeClock>();
  ManagerOptions o = Options();
  o.clock = clock;
  Manager& m = NewManager(o);
  auto started = m.StartSteamCMD(Cfg());
  ASSERT_TRUE(started) << started.error().message();
  // Its first lines are in; then it says nothing more.
  ASSERT_TRUE(vesk::testing::WaitUntil([&] {
    // The clock may move only after the last line the fake prints. A line arriving after the
    // advance would start the silence limit afresh, and with the clock standing still the job
    // would never be stopped.
    auto job = m.Status().current_job;
    return job && HasLine(*job, "stderr", "fake steamcmd: diagnostics on stderr");
  }));
  clock->Advance(std::chrono::minutes(10));
  // The timeout of this wait runs on the real clock, so a job that is not stopped fails the test
  // after 30 seconds although the job's own clock stands still.
  JobSummary job = WaitForJob(m, started->current_job->job_id);
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error_message, "SteamCMD printed nothing for 10m0s; it was stopped");
  EXPECT_FALSE(m.Status().current_job) << "a new job may start";
}

// What SteamCMD prints moves its silence limit on: a run that says something every 9 minutes of
// its clock is never stopped, and its exit decides.
TEST(RunCommandTest, OutputMovesTheSilenceLimitOn) {
  auto clock = std::make_shared<vesk::testing::FakeClock>();
  ManagerOptions options;
  options.clock = clock;
  // RunCommand is tried without a Manager. It needs a state with a current job to take the output,
  // and the run's id must be the id of the job queued here.
  internal::JobState state(options);
  JobSummary job;
  job.job_id = "j";
  job.state = "running";
  ASSERT_TRUE(state.Queue(job));
  internal::JobRun run{state, "j", "steamcmd", Config{}, {}};
  vesk::testing::TempDir dir;
  // The shell gets the temporary folder as $1 and prints each word only after the test has made
  // the next file there, so the test decides how much clock time lies between two lines.
  const std::string script =
      "echo one; while [ ! -e \"$1/a\" ]; do sleep 0.01; done; echo two; "
      "while [ ! -e \"$1/b\" ]; do sleep 0.01; done; echo three; exit 4";
  // The shell itself: /bin/sh is usually a link to it, and a link at a program's name is refused.
  const std::string shell = std::filesystem::canonical("/bin/sh").string();
  // RunCommand returns only when the program has ended, so it runs on another thread while this
  // one moves the clock. The future's destructor waits for that thread, and being declared last it
  // does so before the locals the call refers to are gone.
  auto done = std::async(std::launch::async, [&] {
    return internal::RunCommand(
        run, runtime::LaunchCommand{shell, {"-c", script, "sh", dir.path()}, "/"});
  });
  auto printed = [&](const std::string& text) {
    return vesk::testing::WaitUntil(
        [&] { return HasLine(*state.Status().current_job, "stdout", text); });
  };
  ASSERT_TRUE(printed("one"));
  clock->Advance(std::chrono::minutes(9));
  dir.Write("a", "");
  // The line must be in before the clock moves again. The two steps of 9 minutes make 18, beyond
  // the limit of 10, so the run survives only if "two" started the count anew.
  ASSERT_TRUE(printed("two"));
  clock->Advance(std::chrono::minutes(9));
  dir.Write("b", "");
  Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 4");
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
  // dup2 gives a descriptor without close-on-exec, so the program would inherit it unless the
  // start closes it. The number 100 is far from those the shell opens itself, which makes it easy
  // to tell apart in the list.
  const int stray = ::dup2(opened, 100);
  ::close(opened);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // A signal mask belongs to a thread and is inherited by a new process, so it is set on the
  // thread that calls RunCommand.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // The shell's own masks are read first and by the shell itself: while it waits for a child
  // (a $(...) substitution, or a grep of its status) dash blocks every signal for a moment,
  // and a reader at that moment would see the shell's mask, not the one it was given.
  const std::string script =
      "while IFS= read -r l; do case $l in Sig[BI]*) echo \"$l\";; esac; done </proc/$$/status; "
      "echo fds: $(ls /proc/$$/fd | sort -n | tr '\\n' ' '); "
      "echo pgrp-is-pid: $(test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo yes); "
      "echo \"arg: $1\"; echo to-stderr >&2; exit 3";
  // The shell itself: /bin/sh is usually a link to it, and a link at a program's name is refused.
  const std::string shell = std::filesystem::canonical("/bin/sh").string();
  Status st = internal::RunCommand(
      run, runtime::LaunchCommand{shell, {"-c", script, "sh", "two words"}, "/"});
  // Put back before the first ASSERT, so a failure does not leave later tests in this process with
  // SIGTERM and SIGINT blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  JobSummary got = *state.Status().current_job;
  // Found by its beginning because the descriptors after 0, 1 and 2 depend on the shell and on its
  // own pipe.
  const auto fds_line = std::find_if(
      got.raw_output.begin(), got.raw_output.end(),
      [](const OutputLine& l) { return l.stream == "stdout" && l.text.starts_with("fds: "); });
  ASSERT_NE(fds_line, got.raw_output.end());
  const std::string fds = fds_line->text;  // the shell's own, plus its $(...) pipe
  EXPECT_TRUE(fds.starts_with("fds: 0 1 2 ")) << fds;
  // The space added at the end lets the last number match too, and the spaces around 100 keep a
  // number such as 1001 from counting.
  EXPECT_EQ((fds + " ").find(" 100 "), std::string::npos) << fds;
  EXPECT_TRUE(HasLine(got, "stdout", "SigBlk:\t0000000000000000"));
  EXPECT_TRUE(HasLine(got, "stdout", "SigIgn:\t0000000000000000"));
  // The fifth field of the stat file is the process group. When it equals the process id the
  // program leads its own group, so the group can be killed without touching the test.
  EXPECT_TRUE(HasLine(got, "stdout", "pgrp-is-pid: yes"));
  EXPECT_TRUE(HasLine(got, "stdout", "arg: two words"));
  EXPECT_TRUE(HasLine(got, "stderr", "to-stderr"));

  // The length is given because a string built from the literal alone would end at the NUL. The 8
  // bytes are "echo a", the NUL and "b".
  Status nul = internal::RunCommand(
      run, runtime::LaunchCommand{"/bin/sh", {"-c", std::string("echo a\0b", 8)}, "/"});
  ASSERT_FALSE(nul);
  // Arguments are counted from 1, so "-c" is the first and the script the second. The NUL is shown
  // as the four characters \x00, which keeps the message printable.
  EXPECT_EQ(nul.error().message(), R"(steamcmd argument 2 "echo a\x00b" contains a NUL byte)");
}

}  // namespace
}  // namespace vesk::install::testing
