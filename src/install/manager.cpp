// The job manager: one job at a time, its record, its changes and their notification.
#include "install/manager.h"

#include <algorithm>
#include <cstdlib>

#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"
#include "install/internal.h"

namespace vesk::install {
namespace internal {
namespace {

// The three summary texts of one job kind. The views point at string literals, which last as long
// as the program, so a row owns nothing.
struct KindTexts {
  std::string_view kind;
  std::string_view queued;
  std::string_view running;
  std::string_view completed;
};

// TextsOf searches this table by kind. A kind without a row still gets a summary, the general
// "managed action" text of each of the three Summary functions.
constexpr KindTexts kKindTexts[] = {
    {kKindInstall, "Queued managed server install.", "Preparing managed server install.",
     "Managed server install completed."},
    {kKindSteamCMD, "Queued SteamCMD bootstrap/update.", "Preparing SteamCMD bootstrap/update.",
     "SteamCMD bootstrap/update completed."},
    {kKindUE4SS, "Queued managed UE4SS/Quento install/update.",
     "Preparing managed UE4SS/Quento install/update.",
     "Managed UE4SS/Quento install/update completed."},
    {kKindUpdate, "Queued managed server update.", "Preparing managed server update.",
     "Managed server update completed."},
};

// Null for a kind without a row, so callers test it before use. The pointer leads into the
// constant table and stays valid.
const KindTexts* TextsOf(std::string_view kind) {
  for (const KindTexts& t : kKindTexts) {
    if (t.kind == kind) return &t;
  }
  return nullptr;
}

// Builds a new string before the caller assigns it back, so a field is not overwritten from a view
// into its own text.
std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

}  // namespace

std::string QueuedSummary(std::string_view kind) {
  const KindTexts* t = TextsOf(kind);
  return t ? std::string(t->queued) : "Queued managed action.";
}

std::string RunningSummary(std::string_view kind) {
  const KindTexts* t = TextsOf(kind);
  return t ? std::string(t->running) : "Preparing managed action.";
}

std::string CompletedSummary(std::string_view kind) {
  const KindTexts* t = TextsOf(kind);
  return t ? std::string(t->completed) : "Managed action completed.";
}

Config NormalizeConfig(Config cfg) {
  cfg.install_mode = Trimmed(cfg.install_mode);
  cfg.install_root = Trimmed(cfg.install_root);
  cfg.steam_cmd_root = Trimmed(cfg.steam_cmd_root);
  cfg.executable_path = Trimmed(cfg.executable_path);
  cfg.channel = Trimmed(cfg.channel);
  cfg.bundled_quento_root = Trimmed(cfg.bundled_quento_root);
  cfg.quento_server_instance_id = Trimmed(cfg.quento_server_instance_id);
  cfg.quento_output_root = Trimmed(cfg.quento_output_root);
  // Tested after the trim, so a channel of blanks counts as empty too: "  " becomes "" and then
  // "stable", the one channel ValidateConfig accepts.
  if (cfg.channel.empty()) cfg.channel = "stable";
  return cfg;
}

// The refusal names what is missing, so that the console line of the failed request says which
// setting of the managed server to save.
Status ValidateConfig(std::string_view kind, const Config& cfg) {
  // The checks only ask for empty(), so blanks must have been trimmed by NormalizeConfig first.
  // Order decides which refusal is seen: an update with neither a SteamCMD folder nor an install
  // root is refused for the SteamCMD folder.
  if (kind != kKindUE4SS && cfg.steam_cmd_root.empty()) {
    return Fail(WithDetail(kInstallNotConfigured,
                           "no SteamCMD folder is saved (managedPaths.steamCmdRoot)"));
  }
  // The settings of the game server count for every kind but the SteamCMD job, which can therefore
  // run before a server is set up.
  if (kind != kKindSteamCMD && cfg.install_root.empty()) {
    return Fail(WithDetail(kInstallNotConfigured, "no install root is saved"));
  }
  if (kind != kKindSteamCMD && cfg.executable_path.empty()) {
    return Fail(WithDetail(kInstallNotConfigured, "no executable path is saved"));
  }
  if (kind != kKindSteamCMD && cfg.install_mode.empty()) {
    return Fail(WithDetail(kInstallNotConfigured, "no install mode is saved"));
  }
  // Unlike the checks above, this one holds for every kind.
  if (cfg.channel != "stable") return Fail(kInstallChannelUnsupported);
  // Only an install is tied to a mode; an update takes any mode that is not empty.
  if (kind == kKindInstall && cfg.install_mode != "install_new") {
    return Fail(kInstallActionInvalid);
  }
  return {};
}

// Members are initialised in the order the class declares them, options_ first. The others must
// read options_ and not the parameter, which has been moved from by then. The folder maker's
// callback holds its own copy of the data directories.
JobState::JobState(ManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock::Instance()),
      fs_(FileSystemOrDefault(options_.fs)),
      folders_(GameFoldersMaker::Over(options_.fs, [dirs = options_.data_dirs] { return dirs; })) {}

Time JobState::Now() const { return clock_->Now(); }

ProtectedItems JobState::LookProtectedItems() const {
  return ProtectedItems::Look(fs_, options_.data_dirs);
}

void JobState::SetOnChange(Manager::ChangeListener listener) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(listener);
}

StatusResponse JobState::Status() const {
  std::lock_guard lock(mu_);
  return statusLocked();
}

// The caller holds mu_. The two records are copied together, so the answer shows one moment and
// can be used after the lock is released.
StatusResponse JobState::statusLocked() const { return StatusResponse{current_, last_}; }

Result<StatusResponse> JobState::Queue(const JobSummary& job) {
  std::lock_guard lock(mu_);
  // The check and the store below share one lock, so of two starts at the same time only one gets
  // through. endJob empties current_, which is what lets the next job in.
  if (current_ && (current_->state == kStateQueued || current_->state == kStateRunning)) {
    return Fail(kInstallInProgress);
  }
  // last_ stays as it is, so the result of the previous job is still reported beside the new one.
  current_ = job;
  return statusLocked();
}

// The listener is copied under the lock and called after it is released, because mu_ is not
// recursive and a listener that calls Status would otherwise block forever. A listener that has
// just been replaced may still receive a call already on its way.
void JobState::EmitChange(const StatusResponse& status) {
  Manager::ChangeListener listener;
  {
    std::lock_guard lock(mu_);
    listener = on_change_;
  }
  if (listener) listener(status);
}

void JobState::UpdateCurrentJob(const std::string& job_id,
                                const std::function<void(JobSummary&)>& change) {
  StatusResponse status;
  {
    std::lock_guard lock(mu_);
    // A change that arrives after its job has ended, or once another job is current, is dropped
    // without a notification.
    if (!current_ || current_->job_id != job_id) return;
    // Stamped first so that `change` can set its own time, as RunOperation does to make the start
    // and update times equal.
    current_->updated_at = Now();
    // Runs with mu_ held, so `change` must only touch the record it is given and not call a
    // JobState method that takes the lock.
    change(*current_);
    status = statusLocked();
  }
  EmitChange(status);
}

void JobState::endJob(const std::string& job_id, const std::function<void(JobSummary&)>& change) {
  StatusResponse status;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->job_id != job_id) return;
    // Read once, so that the completion and update times are exactly equal.
    const Time now = Now();
    current_->completed_at = now;
    current_->updated_at = now;
    change(*current_);
    last_ = std::move(current_);
    // Moving out of an optional leaves it engaged with an emptied record, so without the reset the
    // status would still show a current job.
    current_.reset();
    status = statusLocked();
  }
  EmitChange(status);
}

// The summary can be moved inside the callback because endJob runs it at most once, before it
// returns. The latest message stays the last one the job reported.
void JobState::CompleteJob(const std::string& job_id, std::string summary) {
  endJob(job_id, [&](JobSummary& job) {
    job.state = kStateSucceeded;
    job.phase = "completed";
    job.progress_percent = 100;
    job.summary = std::move(summary);
  });
}

void JobState::FailJob(const std::string& job_id, const Error& err) {
  endJob(job_id, [&](JobSummary& job) {
    job.state = kStateFailed;
    job.phase = "failed";
    job.error_message = err.message();
    job.latest_message = err.message();
    job.summary = err.message();
  });
}

void JobState::appendLineLocked(JobSummary& job, std::string_view stream, std::string text) {
  // One counter serves all streams, so the numbers give the order across them: "stdout-1" may be
  // followed by "system-2" and "stderr-3".
  const uint64_t n = ++output_seq_;
  job.raw_output.push_back(
      OutputLine{fmt::format("{}-{}", stream, n), Now(), std::string(stream), std::move(text)});
  job.raw_output.KeepLast(kMaxOutputLines);
}

void JobState::ApplyProgress(const std::string& job_id, std::string_view stream,
                             std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) return;
  // The patterns run outside the lock; an empty fallback leaves the summary as it is.
  DerivedProgress progress = DeriveProgress(trimmed, "");
  StatusResponse status;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->job_id != job_id) return;
    JobSummary& job = *current_;
    job.updated_at = Now();
    appendLineLocked(job, stream, std::string(trimmed));
    job.latest_message = std::string(trimmed);
    // An empty message or phase, or no percentage, means the line says nothing about it and the
    // job keeps its earlier value. The line itself still becomes the latest message.
    if (!progress.message.empty()) job.summary = std::move(progress.message);
    if (!progress.phase.empty()) job.phase = std::move(progress.phase);
    if (progress.percent) job.progress_percent = progress.percent;
    status = statusLocked();
  }
  EmitChange(status);
}

void JobState::PublishManagedStep(const std::string& job_id, std::string_view phase,
                                  std::string_view summary, std::string_view detail, int percent) {
  StatusResponse status;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->job_id != job_id) return;
    JobSummary& job = *current_;
    job.updated_at = Now();
    job.phase = std::string(phase);
    job.summary = std::string(summary);
    job.latest_message = std::string(detail);
    job.progress_percent = ClampPercent(percent);
    // Added under the same lock as the step, so a status never shows the new phase without its
    // line, and the listener hears of both in one call.
    appendLineLocked(job, "system", std::string(detail));
    status = statusLocked();
  }
  EmitChange(status);
}

void JobState::AppendSystemLine(const std::string& job_id, std::string_view text) {
  StatusResponse status;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->job_id != job_id) return;
    JobSummary& job = *current_;
    job.updated_at = Now();
    job.latest_message = std::string(text);
    appendLineLocked(job, "system", std::string(text));
    status = statusLocked();
  }
  EmitChange(status);
}

// Changes phase and summary only; unlike PublishManagedStep it adds no output line and leaves the
// latest message and percentage alone.
void JobRun::SetStep(std::string_view phase, std::string_view summary) {
  Update([&](JobSummary& job) {
    job.phase = std::string(phase);
    job.summary = std::string(summary);
  });
}

void RunOperation(JobRun& run) {
  const Time began = run.state.Now();
  run.Update([&](JobSummary& job) {
    job.state = kStateRunning;
    job.phase = "preparing";
    job.started_at = began;
    job.updated_at = began;
    job.summary = RunningSummary(run.kind);
  });
  // Starts as a failure, so a kind that matches no branch below ends as a failed job and not as a
  // success.
  Result<std::string> done = Fail(kInstallNotConfigured);
  // A step that throws fails the job with the exception's text; the process goes on.
  Status guarded = RunGuarded(kJobService, [&] {
    if (run.kind == kKindSteamCMD) {
      done = RunSteamCMDJob(run);
    } else if (run.kind == kKindInstall || run.kind == kKindUpdate) {
      done = RunServerJob(run);
    } else if (run.kind == kKindUE4SS) {
      // Forced, so an existing installation is applied again. Only an unforced run can answer
      // false for "skipped", which is why the value itself is not looked at.
      Result<bool> applied = RunUE4SSInstall(run, /*force=*/true);
      if (applied) {
        done = CompletedSummary(run.kind);
      } else {
        done = Fail(applied.error());
      }
    }
  });
  // An exception takes precedence over whatever `done` held when it was thrown. Either way one of
  // the two calls below ends the job, which frees the place for the next Queue.
  if (!guarded) done = Fail(guarded.error());
  if (done) {
    run.state.CompleteJob(run.job_id, std::move(*done));
  } else {
    run.state.FailJob(run.job_id, done.error());
  }
}

}  // namespace internal

// ---- Output lines ----------------------------------------------------------------------------

OutputLines::OutputLines(std::initializer_list<OutputLine> lines) {
  for (const OutputLine& line : lines) push_back(line);
}

// Lines are stored as shared constants, so they cannot change once added and lists can share them
// without copying the text. That matters because a status is copied for every output line.
void OutputLines::push_back(OutputLine line) {
  lines_.push_back(std::make_shared<const OutputLine>(std::move(line)));
}

void OutputLines::KeepLast(size_t n) {
  // Also keeps the unsigned difference below from wrapping around. With 201 lines and n = 200, one
  // line is erased from the front.
  if (lines_.size() <= n) return;
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - n));
}

bool OutputLines::operator==(const OutputLines& other) const {
  // Compares the lines the iterators yield, in order; given both ends, std::equal answers false
  // for lists of different length.
  return std::equal(begin(), end(), other.begin(), other.end());
}

// ---- JSON ----------------------------------------------------------------------------------

void WriteJobSummary(JSONWriter& w, const JobSummary& job) {
  w.BeginObject();
  w.Field("jobId", job.job_id);
  w.Field("kind", job.kind);
  w.Field("state", job.state);
  w.Field("phase", job.phase);
  // From here on, a field without a value is left out instead of written as null or empty: a
  // queued job has no startedAt. The summary is the exception and is written even when empty.
  if (job.started_at) w.Field("startedAt", ToTS(*job.started_at));
  if (job.updated_at) w.Field("updatedAt", ToTS(*job.updated_at));
  if (job.completed_at) w.Field("completedAt", ToTS(*job.completed_at));
  if (job.progress_percent) w.Field("progressPercent", *job.progress_percent);
  w.Field("summary", job.summary);
  if (!job.latest_message.empty()) w.Field("latestMessage", job.latest_message);
  if (!job.raw_output.empty()) {
    w.Key("rawOutput").BeginArray();
    for (const OutputLine& line : job.raw_output) {
      w.BeginObject();
      w.Field("id", line.id);
      if (line.timestamp) w.Field("timestamp", ToTS(*line.timestamp));
      w.Field("stream", line.stream);
      w.Field("text", line.text);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!job.error_message.empty()) w.Field("errorMessage", job.error_message);
  // Written only when true; a reader takes a missing key as false.
  if (job.managed_ue4ss_applied) w.Field("managedUe4ssApplied", true);
  if (!job.managed_ue4ss_tag.empty()) w.Field("managedUe4ssTag", job.managed_ue4ss_tag);
  if (!job.managed_ue4ss_asset.empty()) w.Field("managedUe4ssAsset", job.managed_ue4ss_asset);
  if (!job.managed_ue4ss_source.empty()) w.Field("managedUe4ssSource", job.managed_ue4ss_source);
  w.EndObject();
}

void WriteStatusResponse(JSONWriter& w, const StatusResponse& status) {
  // Before the first job neither key is written and the result is an empty object.
  w.BeginObject();
  if (status.current_job) {
    w.Key("currentJob");
    WriteJobSummary(w, *status.current_job);
  }
  if (status.last_job) {
    w.Key("lastJob");
    WriteJobSummary(w, *status.last_job);
  }
  w.EndObject();
}

std::string EncodeJobSummary(const JobSummary& job) {
  JSONWriter w;
  WriteJobSummary(w, job);
  return w.Take();
}

std::string EncodeStatusResponse(const StatusResponse& status) {
  JSONWriter w;
  WriteStatusResponse(w, status);
  return w.Take();
}

// ---- Manager -------------------------------------------------------------------------------

ManagerOptions ManagerOptions::FromConfig(const config::Config& cfg) {
  ManagerOptions options;
  options.steam_cmd_bootstrap_url = cfg.SteamCmdBootstrapURL;
  options.ue4ss_archive_url = cfg.UE4SSArchiveURL;
  options.steam_cmd_bootstrap_sha256 = cfg.SteamCmdBootstrapSHA256;
  options.ue4ss_archive_sha256 = cfg.UE4SSArchiveSHA256;
  // Checked when the file was read: a duration above zero.
  auto limit = [](const std::string& text, std::chrono::milliseconds& into) {
    // No text, or one that does not parse to more than zero, leaves the option's default in place.
    if (text.empty()) return;
    if (auto d = ParseDuration(text); d && *d > Duration::zero()) {
      // Rounded up so that a limit above zero never becomes zero: 500 microseconds give 1 ms,
      // where truncation would give 0.
      into = std::chrono::ceil<std::chrono::milliseconds>(*d);
    }
  };
  limit(cfg.DownloadTimeLimit, options.download_time_limit);
  limit(cfg.SteamCmdSilenceLimit, options.steamcmd_silence_limit);
  if (!cfg.RootDir.empty()) {
    auto resolved = ResolveThroughExistingAncestor(*FileSystem::Default(), cfg.RootDir);
    // If resolving fails, the path is taken as configured, so the data directory is on the list
    // either way.
    options.data_dirs.push_back(resolved ? *resolved : cfg.RootDir);
  }
  return options;
}

Manager::Manager(ManagerOptions options)
    : state_(std::make_shared<internal::JobState>(std::move(options))) {}

Manager::~Manager() { Stop(); }

void Manager::Stop() {
  // Held through the join, so a start waits here until the job thread has ended. The listener runs
  // on that thread for a job's changes and so must not call Stop or a Start method.
  std::lock_guard lock(worker_mu_);
  stopped_ = true;
  // Makes a second call harmless, as when the destructor follows an explicit Stop. The stop
  // request comes before the join, which would otherwise wait for the whole job to run its course.
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void Manager::SetOnChange(ChangeListener listener) { state_->SetOnChange(std::move(listener)); }

StatusResponse Manager::Status() const { return state_->Status(); }

Result<StatusResponse> Manager::StartInstall(const Config& cfg) {
  // Trimmed here because the configuration is not normalised yet. A wrong mode is thus refused as
  // an invalid action even when other settings are missing as well.
  if (TrimSpace(cfg.install_mode) != "install_new") return Fail(kInstallActionInvalid);
  return startOperation(kKindInstall, cfg);
}

Result<StatusResponse> Manager::StartUpdate(const Config& cfg) {
  return startOperation(kKindUpdate, cfg);
}

Result<StatusResponse> Manager::StartSteamCMD(const Config& cfg) {
  return startOperation(kKindSteamCMD, cfg);
}

Result<StatusResponse> Manager::StartUE4SS(const Config& cfg) {
  return startOperation(kKindUE4SS, cfg);
}

Result<StatusResponse> Manager::startOperation(std::string_view kind, const Config& cfg) {
  {
    std::lock_guard lock(worker_mu_);
    if (stopped_) return Fail(kInstallJobStopped);
  }
  Config normalized = internal::NormalizeConfig(cfg);
  // Done before Queue, so a refused start leaves no record and notifies nobody.
  VESK_RETURN_IF_ERROR(internal::ValidateConfig(kind, normalized));

  JobSummary job;
  // The time in nanoseconds as base-36 text. Later changes find their job by this id.
  job.job_id = FormatBase36(UnixNanos(state_->Now()));
  job.kind = std::string(kind);
  job.state = internal::kStateQueued;
  job.phase = "queued";
  job.summary = internal::QueuedSummary(kind);
  job.updated_at = state_->Now();
  VESK_ASSIGN_OR_RETURN(StatusResponse status, state_->Queue(job));
  // Sent on the caller's thread before the job thread exists, so the listener hears of "queued"
  // before anything the job itself reports.
  state_->EmitChange(status);

  std::lock_guard lock(worker_mu_);
  // The previous job has ended (a new one could be queued); at most its last notification is
  // still on its way.
  if (worker_.joinable()) worker_.join();
  // The thread gets its own share of the state and owns its id, kind and settings, so it refers to
  // nothing on this call's stack. The lambda is mutable because it moves them on into the JobRun.
  worker_ = ServiceThread(internal::kJobService, FailurePolicy::Passes(),
                          [state = state_, id = job.job_id, kind = job.kind,
                           cfg = std::move(normalized)](std::stop_token stop) mutable {
                            internal::JobRun run{*state, std::move(id), std::move(kind),
                                                 std::move(cfg), std::move(stop)};
                            internal::RunOperation(run);
                          });
  // The snapshot taken by Queue: it says "queued" even if the job is already running by now.
  return status;
}

}  // namespace vesk::install
