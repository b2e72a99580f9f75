// The job manager: starts and their refusals, one job at a time, the job record and its JSON,
// output capture and the notifications.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "install/internal.h"
#include "install_env.h"

namespace vesk::install::testing {
namespace {

using vesk::testing::InstallFakeSteamCMD;

// ---- Starting ------------------------------------------------------------------------------

struct StartCase {
  // Goes to SCOPED_TRACE, so a failure inside the table loop names the row it came from.
  std::string name;
  std::string kind;  // which start
  std::function<void(Config&)> change;
  const ErrorKind* refusal;  // nullptr: accepted
  std::string detail = "";   // after the refusal's text and ": ", when not empty
};

// Start hides which of the four manager methods runs, so one table can cover them all;
// DeadEndOptions supplies options under which an accepted start cannot fetch anything.
class ManagerTest : public InstallEnv {
 protected:
  // Addresses nothing answers, so an accepted job ends at once.
  ManagerOptions DeadEndOptions() {
    // Both URLs are replaced, whichever download a job would try first; the rest of Options()
    // stays as it is.
    ManagerOptions o = Options();
    o.steam_cmd_bootstrap_url = "http://127.0.0.1:1/steamcmd.zip";
    o.ue4ss_archive_url = "http://127.0.0.1:1/UE4SS-Palworld.zip";
    return o;
  }

  // A kind that matches none of the three names falls through to StartUE4SS, so a new kind of
  // start needs its own branch here.
  Result<StatusResponse> Start(Manager& m, std::string_view kind, const Config& cfg) {
    if (kind == "install") return m.StartInstall(cfg);
    if (kind == "update") return m.StartUpdate(cfg);
    if (kind == "steamcmd") return m.StartSteamCMD(cfg);
    return m.StartUE4SS(cfg);
  }
};

// Pins which check wins when a config is wrong in several ways: the install mode for an install,
// then the missing paths, then the channel. An accepted row has a null refusal.
TEST_F(ManagerTest, StartsAreCheckedInOrder) {
  const std::vector<StartCase> cases = {
      {"install needs install_new before anything", "install",
       [](Config& c) {
         // With every path wiped as well, a mode check that came after the path checks would
         // answer with a missing path instead.
         c = Config{};
         c.install_mode = "attach_existing";
       },
       &kInstallActionInvalid},
      {"update of an adopted server is fine", "update",
       [](Config& c) { c.install_mode = "attach_existing"; }, nullptr},
      {"install_new with spaces around", "install",
       [](Config& c) { c.install_mode = " install_new "; }, nullptr},
      {"no SteamCMD root", "update", [](Config& c) { c.steam_cmd_root = "  "; },
       &kInstallNotConfigured, "no SteamCMD folder is saved (managedPaths.steamCmdRoot)"},
      {"steamcmd without its root", "steamcmd", [](Config& c) { c.steam_cmd_root = ""; },
       &kInstallNotConfigured, "no SteamCMD folder is saved (managedPaths.steamCmdRoot)"},
      {"no install root", "update", [](Config& c) { c.install_root = ""; }, &kInstallNotConfigured,
       "no install root is saved"},
      {"no executable", "ue4ss", [](Config& c) { c.executable_path = ""; }, &kInstallNotConfigured,
       "no executable path is saved"},
      {"no mode", "update", [](Config& c) { c.install_mode = ""; }, &kInstallNotConfigured,
       "no install mode is saved"},
      {"missing paths come before the channel", "update",
       [](Config& c) {
         // Two faults at once: the refusal must name the install root, which shows that the
         // channel is looked at later.
         c.install_root = "";
         c.channel = "beta";
       },
       &kInstallNotConfigured, "no install root is saved"},
      {"other channel", "update", [](Config& c) { c.channel = "beta"; },
       &kInstallChannelUnsupported},
      {"empty channel is stable", "update", [](Config& c) { c.channel = " "; }, nullptr},
      {"steamcmd needs only its root", "steamcmd",
       [](Config& c) {
         // The root is copied out first because the assignment of a fresh Config would wipe it.
         const std::string root = c.steam_cmd_root;
         c = Config{};
         c.steam_cmd_root = root;
       },
       nullptr},
      {"steamcmd still checks the channel", "steamcmd", [](Config& c) { c.channel = "beta"; },
       &kInstallChannelUnsupported},
      {"ue4ss needs no SteamCMD root", "ue4ss", [](Config& c) { c.steam_cmd_root = ""; }, nullptr},
  };
  // One manager serves all rows, so each accepted job has to end before the next row starts;
  // otherwise that row would be refused because a job is in progress.
  Manager& m = NewManager(DeadEndOptions());
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Cfg();
    c.change(cfg);
    // The recorder keeps the changes of earlier rows, so a refusal is judged by the count staying
    // the same, not by it being zero.
    const size_t notified = recorder_->Changes().size();
    auto started = Start(m, c.kind, cfg);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(started);
      EXPECT_TRUE(IsError(started.error(), *c.refusal)) << started.error().message();
      // The whole message is compared, so a row without a detail also proves that nothing is
      // appended to the refusal's text.
      EXPECT_EQ(started.error().message(),
                std::string(c.refusal->text) + (c.detail.empty() ? "" : ": " + c.detail));
      EXPECT_EQ(recorder_->Changes().size(), notified) << "a refusal notifies nobody";
      continue;
    }
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(started->current_job);
    EXPECT_EQ(started->current_job->kind, c.kind);
    // Only acceptance matters here. The job's outcome is not looked at, as the dead addresses may
    // well make it fail.
    WaitForJob(m, started->current_job->job_id);
  }
}

TEST_F(ManagerTest, OneJobAtATimeAndTheLastOneStaysVisible) {
  // Only the path is made here, not the file. The fake SteamCMD waits for it, which keeps the
  // first job current until the test creates it.
  const std::string gate = dir_.Sub("gate");
  InstallFakeSteamCMD(steamcmd_, {"FAKE_WAIT_FOR_FILE='" + gate + "'"});
  Manager& m = NewManager();
  // A manager that has run nothing has neither a current nor a last job, and both keys are left
  // out of the JSON.
  EXPECT_EQ(m.Status(), StatusResponse{});
  EXPECT_EQ(EncodeStatusResponse(m.Status()), "{}");

  std::thread::id listener_thread;
  // The thread id is taken only for the queued state, so later changes, which may arrive on
  // another thread, cannot overwrite it.
  m.SetOnChange([&](const StatusResponse& s) {
    if (s.current_job && s.current_job->state == "queued") {
      listener_thread = std::this_thread::get_id();
    }
    (void)m.Status();  // the listener runs outside the lock
  });
  auto first = m.StartSteamCMD(Cfg());
  ASSERT_TRUE(first);
  EXPECT_EQ(listener_thread, std::this_thread::get_id())
      << "the queued job is announced on the starting thread before Start returns";
  // Refers into the response held by first, a snapshot taken at the start, so it still reads as
  // queued while the job itself moves on.
  const JobSummary& queued = *first->current_job;
  EXPECT_EQ(queued.state, "queued");
  EXPECT_EQ(queued.phase, "queued");
  EXPECT_EQ(queued.summary, "Queued SteamCMD bootstrap/update.");
  EXPECT_TRUE(queued.updated_at);
  EXPECT_FALSE(queued.started_at);
  EXPECT_FALSE(first->last_job);
  EXPECT_FALSE(queued.job_id.empty());
  // npos means no character outside digits and lower-case letters was found. An empty id would
  // pass this too, hence the check before it.
  EXPECT_EQ(queued.job_id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
            std::string::npos);

  // The four methods share one signature, so their pointers fit in one list. A running SteamCMD
  // job must block every kind of start, not just its own.
  for (auto start : {&Manager::StartUpdate, &Manager::StartSteamCMD, &Manager::StartUE4SS,
                     &Manager::StartInstall}) {
    auto second = (m.*start)(Cfg());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "install operation already in progress");
  }
  StatusResponse during = m.Status();
  ASSERT_TRUE(during.current_job);
  // The refused starts must leave the running job in place.
  EXPECT_EQ(during.current_job->job_id, queued.job_id);

  vesk::testing::TempDir unused;
  unused.Write("x", "");
  // The gate file appears and the fake goes on. Until this point the job could not end, so the
  // refusals above do not depend on timing.
  std::filesystem::copy_file(unused.Sub("x"), gate);
  JobSummary done = WaitForJob(m, queued.job_id);
  EXPECT_EQ(done.state, "succeeded");
  EXPECT_TRUE(done.started_at);
  EXPECT_TRUE(done.completed_at);
  // An assert rather than an expect, because back() on an empty list is undefined.
  ASSERT_FALSE(done.raw_output.empty());
  EXPECT_EQ(done.latest_message, done.raw_output.back().text)
      << "completion keeps the latest message";

  auto next = m.StartSteamCMD(Cfg());
  ASSERT_TRUE(next) << next.error().message();
  ASSERT_TRUE(next->last_job);
  EXPECT_EQ(next->last_job->job_id, queued.job_id) << "the finished job stays the last one";
  JobSummary second_done = WaitForJob(m, next->current_job->job_id);
  // The second job takes the place of the first as the last one; only one finished job is kept
  // there.
  EXPECT_EQ(m.Status().last_job->job_id, second_done.job_id);
}

TEST_F(ManagerTest, OutputKeepsTheLast200LinesAndIdsGoOnAcrossJobs) {
  InstallFakeSteamCMD(steamcmd_, {"FAKE_QUIET=1", "FAKE_LINES=250"});
  Manager& m = NewManager();
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  ASSERT_EQ(job.raw_output.size(), 200u);
  for (size_t i = 0; i < 200; ++i) {
    // Ids are numbered before old lines are dropped: i = 0 gives stdout-51 and i = 199 gives
    // stdout-250.
    EXPECT_EQ(job.raw_output[i].id, "stdout-" + std::to_string(51 + i));
    EXPECT_EQ(job.raw_output[i].text, "line " + std::to_string(51 + i));
    EXPECT_EQ(job.raw_output[i].stream, "stdout");
    EXPECT_TRUE(job.raw_output[i].timestamp);
  }
  InstallFakeSteamCMD(steamcmd_, {"FAKE_QUIET=1", "FAKE_LINES=3"});
  JobSummary next = Run(m.StartSteamCMD(Cfg()));
  ASSERT_EQ(next.raw_output.size(), 3u);
  // The counter belongs to the manager, not to the job: the first job used ids up to 250, so the
  // three new lines get 251 to 253, although the list itself starts empty again.
  EXPECT_EQ(next.raw_output[0].id, "stdout-251");
  EXPECT_EQ(next.raw_output[2].id, "stdout-253");
}

TEST_F(ManagerTest, ALineOverTheLimitIsCutAndNeverBlocks) {
  // 2097152 bytes is 2 MiB, written as one line.
  InstallFakeSteamCMD(steamcmd_, {"FAKE_LONG_LINE_BYTES=2097152"});
  Manager& m = NewManager();
  const auto began = std::chrono::steady_clock::now();
  JobSummary job = Run(m.StartSteamCMD(Cfg()));
  // A generous bound against a stall: if reading stopped at the limit, the process could block on
  // a full pipe and never exit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(job.state, "succeeded") << job.error_message;
  int cut = 0;
  // The start of the line is kept up to the limit and a marker is added. The marker still says 2.0
  // MiB because the kept part is small beside the whole; a much larger limit would change that
  // figure.
  const std::string kept(internal::kMaxLineBytes, 'x');
  for (const OutputLine& l : job.raw_output) {
    if (l.text == kept + " [line cut: 2.0 MiB left out]") ++cut;
    // The 64 spare bytes leave room for the marker, which takes 29 here.
    EXPECT_LE(l.text.size(), internal::kMaxLineBytes + 64) << l.id;
  }
  EXPECT_EQ(cut, 1);
  EXPECT_TRUE(HasLine(job, "stdout", "[----] Update complete, launching Steamcmd..."))
      << "reading went on after the long line";
}

TEST_F(ManagerTest, OutputLinesDriveThePhaseAndPercentage) {
  InstallFakeSteamCMD(steamcmd_);
  Manager& m = NewManager();
  Run(m.StartSteamCMD(Cfg()));
  bool seen = false;
  for (const StatusResponse& s : recorder_->Changes()) {
    // Skips changes without a current job or without output, since back() below needs at least one
    // line.
    if (!s.current_job || s.current_job->raw_output.empty()) continue;
    const JobSummary& j = *s.current_job;
    // Looks at the very change in which this line is the newest, so the phase, percentage and
    // summary must be updated together with the line, not in a later change.
    if (j.raw_output.back().text == "[ 45%] Downloading update (17,358 of 38,574 KB)...") {
      seen = true;
      EXPECT_EQ(j.phase, "downloading");
      EXPECT_EQ(j.progress_percent, 45);
      EXPECT_EQ(j.summary, "Downloading managed server files.");
      EXPECT_EQ(j.latest_message, j.raw_output.back().text);
    }
  }
  // Without this the test would pass even if the line never arrived, as the checks in the loop
  // would simply not run.
  EXPECT_TRUE(seen);
}

// ---- The job record ------------------------------------------------------------------------

// The time limits of config.json reach the jobs; without them the jobs keep their own.
TEST(ManagerOptionsTest, TimeLimitsComeFromTheConfigFile) {
  using std::chrono::milliseconds;
  config::Config cfg;
  ManagerOptions defaults = ManagerOptions::FromConfig(cfg);
  EXPECT_EQ(defaults.download_time_limit, std::chrono::minutes(30));
  EXPECT_EQ(defaults.steamcmd_silence_limit, std::chrono::minutes(10));
  EXPECT_EQ(defaults.max_download_bytes, 1ull << 30);
  // Limits are strings with a unit, and fractions count: "90s" becomes 90000 ms and "1.5s" becomes
  // 1500 ms.
  cfg.DownloadTimeLimit = "90s";
  cfg.SteamCmdSilenceLimit = "1.5s";
  ManagerOptions set = ManagerOptions::FromConfig(cfg);
  EXPECT_EQ(set.download_time_limit, milliseconds(90000));
  EXPECT_EQ(set.steamcmd_silence_limit, milliseconds(1500));
}

// Drives JobState directly, without a process or a thread, so the number of listener calls after
// each step is exact.
TEST(JobStateTest, ChangesOfOtherJobsAndBlankLinesAreIgnored) {
  internal::JobState state(ManagerOptions{});
  int calls = 0;
  state.SetOnChange([&](const StatusResponse&) {
    ++calls;
    (void)state.Status();
  });
  JobSummary job;
  job.job_id = "a";
  job.state = "running";
  job.summary = "Working.";
  // Queue does not call the listener by itself: the count is still 0 after the blank line below.
  ASSERT_TRUE(state.Queue(job));
  // Nothing is left after trimming, so the line is neither stored nor announced, and it uses up no
  // id.
  state.ApplyProgress("a", "stdout", " \t \r");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(state.Status().current_job->raw_output.empty());
  // A line, an update and a failure, each with the wrong job id, must leave job "a" untouched and
  // running.
  state.ApplyProgress("other", "stdout", "[ 10%] x");
  state.UpdateCurrentJob("other", [](JobSummary& j) { j.summary = "changed"; });
  state.FailJob("other", Error("boom"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(state.Status().current_job->summary, "Working.");

  // The text is trimmed at both ends and a percentage counts on stderr too. The id is stderr-1, so
  // the ignored lines before it took no number.
  state.ApplyProgress("a", "stderr", "  [ 30%] something  ");
  EXPECT_EQ(calls, 1);
  StatusResponse s = state.Status();
  EXPECT_EQ(s.current_job->raw_output.back().text, "[ 30%] something");
  EXPECT_EQ(s.current_job->raw_output.back().id, "stderr-1");
  EXPECT_EQ(s.current_job->progress_percent, 30);
  EXPECT_EQ(s.current_job->summary, "Working.") << "no phase row matched";

  // The percentage is capped, so 250 is stored as 100.
  state.PublishManagedStep("a", "installing", "Step.", "Detail.", 250);
  EXPECT_EQ(state.Status().current_job->progress_percent, 100);
  state.PublishManagedStep("a", "validating", "Step 2.", "Detail 2.", 7);
  EXPECT_EQ(state.Status().current_job->progress_percent, 7) << "a step may go down";
  // Each managed step adds an output line of its own, and one counter serves all streams:
  // stderr-1, then system-2 and system-3.
  EXPECT_EQ(state.Status().current_job->raw_output.back().id, "system-3");

  // Failing moves the job from current to last and makes the error's text its summary.
  state.FailJob("a", Error("it broke"));
  s = state.Status();
  EXPECT_FALSE(s.current_job);
  EXPECT_EQ(s.last_job->state, "failed");
  EXPECT_EQ(s.last_job->progress_percent, 7) << "a failed job keeps its percentage";
  EXPECT_EQ(s.last_job->summary, "it broke");
  // Job "a" is no longer current, so the late line is dropped. The three lines left are the stderr
  // one and the two steps.
  state.ApplyProgress("a", "stdout", "late line");
  EXPECT_EQ(state.Status().last_job->raw_output.size(), 3u) << "reports after the end drop";
}

// Every change hands the listener a copy of the job; the copies share the lines captured
// before, so a line is never copied again, and an earlier copy still shows its own lines.
TEST(JobStateTest, CopiesShareTheirOutputLines) {
  internal::JobState state(ManagerOptions{});
  JobSummary job;
  job.job_id = "a";
  job.state = "running";
  ASSERT_TRUE(state.Queue(job));
  state.ApplyProgress("a", "stdout", "first");
  // Taken while "first" is the only line; the 250 lines that follow push it out of the live job
  // but must not touch this copy.
  const StatusResponse before = state.Status();
  for (int i = 0; i < 250; ++i) state.ApplyProgress("a", "stdout", "line " + std::to_string(i));
  const StatusResponse after = state.Status();
  const StatusResponse again = state.Status();
  ASSERT_EQ(before.current_job->raw_output.size(), 1u);
  EXPECT_EQ(before.current_job->raw_output[0].text, "first");
  ASSERT_EQ(after.current_job->raw_output.size(), internal::kMaxOutputLines);
  EXPECT_EQ(after.current_job->raw_output[0].text, "line 50");
  for (size_t i = 0; i < internal::kMaxOutputLines; ++i) {
    // Compares addresses, not contents: two separate status copies must point at the same stored
    // line.
    EXPECT_EQ(&after.current_job->raw_output[i], &again.current_job->raw_output[i]) << i;
  }
  EXPECT_EQ(after, again);
}

TEST(JobJSONTest, FieldsInOrderAndOnlyWhenSet) {
  JobSummary full;
  full.job_id = "k1";
  full.kind = "install";
  full.state = "succeeded";
  full.phase = "completed";
  // Times are nanoseconds since the epoch. A whole second is written without a fraction, and
  // 250000000 ns becomes .25 with the trailing zeros dropped.
  full.started_at = FromUnixNanos(1772352309000000000);
  full.updated_at = FromUnixNanos(1772352309250000000);
  full.completed_at = FromUnixNanos(1772352310000000000);
  full.progress_percent = 100;
  full.summary = "Done <ok>.";
  full.latest_message = "last";
  // The second line has no timestamp, so its key is left out rather than written as null.
  full.raw_output = {OutputLine{"system-1", FromUnixNanos(1772352309120000000), "system", "a"},
                     OutputLine{"stdout-2", std::nullopt, "stdout", "b"}};
  // An empty error message counts as not set and must not appear below.
  full.error_message = "";
  full.managed_ue4ss_applied = true;
  full.managed_ue4ss_tag = "experimental-palworld";
  full.managed_ue4ss_asset = "UE4SS-Palworld.zip";
  full.managed_ue4ss_source = "https://x/UE4SS-Palworld.zip";
  EXPECT_EQ(
      EncodeJobSummary(full),
      R"({"jobId":"k1","kind":"install","state":"succeeded","phase":"completed",)"
      R"("startedAt":"2026-03-01T08:05:09Z","updatedAt":"2026-03-01T08:05:09.25Z",)"
      R"("completedAt":"2026-03-01T08:05:10Z","progressPercent":100,"summary":"Done \u003cok\u003e.",)"
      R"("latestMessage":"last","rawOutput":[{"id":"system-1","timestamp":"2026-03-01T08:05:09.12Z",)"
      R"("stream":"system","text":"a"},{"id":"stdout-2","stream":"stdout","text":"b"}],)"
      R"("managedUe4ssApplied":true,"managedUe4ssTag":"experimental-palworld",)"
      R"("managedUe4ssAsset":"UE4SS-Palworld.zip","managedUe4ssSource":"https://x/UE4SS-Palworld.zip"})");

  JobSummary bare;
  bare.job_id = "k2";
  bare.kind = "update";
  bare.state = "failed";
  bare.phase = "failed";
  // A percentage of 0 that was set is written, unlike one that was never set.
  bare.progress_percent = 0;
  bare.summary = "exit status 7";
  bare.error_message = "exit status 7";
  // With no current job the currentJob key is missing altogether, as are the job's unset times,
  // its empty output and the UE4SS fields.
  EXPECT_EQ(EncodeStatusResponse(StatusResponse{std::nullopt, bare}),
            R"({"lastJob":{"jobId":"k2","kind":"update","state":"failed","phase":"failed",)"
            R"("progressPercent":0,"summary":"exit status 7","errorMessage":"exit status 7"}})");
}

}  // namespace
}  // namespace vesk::install::testing
