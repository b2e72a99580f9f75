#include "control/console.h"

#include <utility>

#include "base/ids.h"
#include "base/intake.h"
#include "base/text.h"
#include "control/game_clients.h"
#include "games/palworld/rcon.h"

namespace vesk::control {
namespace {

// The name the console gives the command worker when a runner throws.
constexpr std::string_view kConsoleService = "console commands";

constexpr std::string_view kQueuedSummary = "Queued console command";
constexpr std::string_view kQueuedMessage = "Waiting for earlier console commands to finish.";
constexpr std::string_view kRunningSummary = "Running console command";
constexpr std::string_view kRunningMessage = "The command is running.";
constexpr std::string_view kSucceededSummary = "Console command completed";
constexpr std::string_view kSucceededMessage = "The command completed.";
constexpr std::string_view kFailedSummary = "Console command failed";

// `text` as kept or shown: whole within `max` bytes, else its first bytes up to a rune's start and
// " [line cut: <size> left out]".
std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  const std::string_view head = CutAtRuneBoundary(text, max);
  return fmt::format("{} [line cut: {} left out]", head, ByteCountText(text.size() - head.size()));
}

}  // namespace

void WriteJSON(JSONWriter& w, const ConsoleJobSummary& job) {
  w.BeginObject()
      .Field("jobId", job.job_id)
      .Field("command", job.command)
      .Field("state", job.state)
      .Field("summary", job.summary)
      .Field("submittedBy", job.submitted_by)
      .Field("queuedAt", ToTS(job.queued_at));
  if (job.started_at) w.Field("startedAt", ToTS(*job.started_at));
  w.Field("updatedAt", ToTS(job.updated_at));
  if (job.completed_at) w.Field("completedAt", ToTS(*job.completed_at));
  w.Field("latestMessage", job.latest_message);
  if (job.error_message) w.Field("errorMessage", *job.error_message);
  w.EndObject();
}

void WriteJSON(JSONWriter& w, const ConsoleLine& line) {
  w.BeginObject()
      .Field("id", line.id)
      .Field("timestamp", ToTS(line.timestamp))
      .Field("source", line.source)
      .Field("text", line.text)
      .EndObject();
}

void WriteJSON(JSONWriter& w, const ConsoleState& state) {
  w.BeginObject();
  if (state.current_job) {
    w.Key("currentJob");
    WriteJSON(w, *state.current_job);
  }
  w.Key("queuedJobs").BeginArray();
  for (const ConsoleJobSummary& job : state.queued_jobs) WriteJSON(w, job);
  w.EndArray().Key("recentLines").BeginArray();
  for (const ConsoleLine& line : state.recent_lines) WriteJSON(w, line);
  w.EndArray().EndObject();
}

void WriteJSON(JSONWriter& w, const ConsoleCommandResponse& response) {
  w.BeginObject().Field("submitted", true).Key("job");
  WriteJSON(w, response.job);
  w.EndObject();
}

ConsoleService::ConsoleService(ConsoleOptions options)
    : options_([&] {
        if (!options.clock) options.clock = SystemClock::Instance();
        return std::move(options);
      }()) {}

ConsoleService::~ConsoleService() { Close(); }

void ConsoleService::SetOnStateChanged(std::function<void(const ConsoleState&)> callback) {
  std::lock_guard lock(mu_);
  on_state_changed_ = std::move(callback);
}

void ConsoleService::SetOnLinePublished(std::function<void(const ConsoleLine&)> callback) {
  std::lock_guard lock(mu_);
  on_line_published_ = std::move(callback);
}

ConsoleState ConsoleService::SnapshotLocked() const {
  ConsoleState state;
  if (current_) state.current_job = *current_;
  state.queued_jobs.reserve(queue_.size());
  // Every state message and answer copies the whole queue: the waiting commands are shown cut,
  // so that a full queue costs a few hundred kilobytes each time, not megabytes.
  for (const auto& job : queue_) {
    ConsoleJobSummary shown;
    shown.job_id = job->job_id;
    shown.command = CutText(job->command, options_.max_shown_command_bytes);
    shown.state = job->state;
    shown.summary = job->summary;
    shown.submitted_by = job->submitted_by;
    shown.queued_at = job->queued_at;
    shown.started_at = job->started_at;
    shown.updated_at = job->updated_at;
    shown.completed_at = job->completed_at;
    shown.latest_message = job->latest_message;
    shown.error_message = job->error_message;
    state.queued_jobs.push_back(std::move(shown));
  }
  state.recent_lines.assign(recent_lines_.begin(), recent_lines_.end());
  return state;
}

ConsoleState ConsoleService::Snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

Result<ConsoleCommandResponse> ConsoleService::Enqueue(std::string_view command,
                                                       std::string_view submitted_by) {
  command = TrimSpace(command);
  if (command.size() > options_.max_command_bytes) {
    return Fail(Error(kConsoleCommandTooLong)
                    .Rewrite(fmt::format("A console command is at most {} bytes (this one has {}): "
                                         "RCON carries no more to the game in one command.",
                                         options_.max_command_bytes, command.size())));
  }
  const Time now = options_.clock->Now();
  auto job = std::make_shared<ConsoleJobSummary>();
  job->job_id = RandomConsoleID();
  job->command = std::string(TrimSpace(command));
  job->state = std::string(kConsoleQueued);
  job->summary = std::string(kQueuedSummary);
  job->submitted_by = std::string(TrimSpace(submitted_by));
  job->queued_at = now;
  job->updated_at = now;
  job->latest_message = std::string(kQueuedMessage);

  ConsoleCommandResponse response;
  ConsoleState snapshot;
  std::function<void(const ConsoleState&)> on_state;
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= options_.max_queued) {
      return Fail(Error(kConsoleQueueFull)
                      .Rewrite(fmt::format("The console already holds {} waiting commands; submit "
                                           "this one when they have run.",
                                           queue_.size())));
    }
    idle = !current_ && queue_.empty() && !closed_;
    queue_.push_back(job);
    snapshot = SnapshotLocked();
    response.job = *job;
    on_state = on_state_changed_;
  }
  if (on_state) on_state(snapshot);
  if (idle) {
    ServiceThread finished;
    {
      std::lock_guard lock(mu_);
      // The worker of the last busy period has cleared `current_` and is only returning.
      finished = std::move(worker_);
      // It takes the lock before anything else, so `worker_` names it before it can end. A
      // Close that came in between has dropped the job: nothing is left to run or to join.
      if (!closed_)
        worker_ = ServiceThread(kConsoleService, FailurePolicy::Passes(), [this] { Run(); });
    }
    if (finished.joinable()) finished.join();
  }
  return response;
}

void ConsoleService::Close() {
  ServiceThread worker;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    worker = std::move(worker_);
  }
  commands_.second();
  if (worker.joinable()) worker.join();
}

void ConsoleService::Run() {
  for (;;) {
    std::shared_ptr<ConsoleJobSummary> job;
    ConsoleState snapshot;
    std::function<void(const ConsoleState&)> on_state;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        // No state message: the last one already showed the finished job.
        current_.reset();
        return;
      }
      job = queue_.front();
      queue_.pop_front();
      const Time now = options_.clock->Now();
      job->state = std::string(kConsoleRunning);
      job->summary = std::string(kRunningSummary);
      job->started_at = now;
      job->updated_at = now;
      job->latest_message = std::string(kRunningMessage);
      job->error_message.reset();
      current_ = job;
      snapshot = SnapshotLocked();
      on_state = on_state_changed_;
    }
    if (on_state) on_state(snapshot);

    // The job's command is only written before it is queued, so it is read here without the lock.
    PublishLine(kConsoleSourceCommand, "> " + job->command);
    Result<std::string> reply = Fail(Error("console command runner is not available"));
    // A runner that throws fails the job with the exception's text; the queue goes on.
    Status guarded = RunGuarded(kConsoleService, [&] {
      if (options_.execute) reply = options_.execute(commands_.first, job->command);
    });
    if (!guarded) reply = Fail(guarded.error());
    const Time returned = options_.clock->Now();

    if (!reply) {
      const std::string failure = reply.error().message();
      {
        std::lock_guard lock(mu_);
        job->state = std::string(kConsoleFailed);
        job->summary = std::string(kFailedSummary);
        job->error_message = failure;
        job->latest_message = failure;
      }
      PublishLine(kConsoleSourceError, failure);
    } else {
      {
        std::lock_guard lock(mu_);
        job->state = std::string(kConsoleSucceeded);
        job->summary = std::string(kSucceededSummary);
        job->latest_message = std::string(kSucceededMessage);
      }
      for (const std::string& line : SplitConsoleLines(*reply)) {
        PublishLine(kConsoleSourceResponse, line);
      }
    }

    {
      std::lock_guard lock(mu_);
      job->completed_at = returned;
      job->updated_at = returned;
      snapshot = SnapshotLocked();
      on_state = on_state_changed_;
    }
    if (on_state) on_state(snapshot);
  }
}

void ConsoleService::PublishLine(std::string_view source, std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return;
  ConsoleLine line{RandomConsoleID(), options_.clock->Now(), std::string(source),
                   CutText(text, options_.max_line_bytes)};
  std::function<void(const ConsoleLine&)> on_line;
  {
    std::lock_guard lock(mu_);
    recent_lines_.push_back(line);
    while (recent_lines_.size() > options_.max_recent_lines) recent_lines_.pop_front();
    on_line = on_line_published_;
  }
  if (on_line) on_line(line);
}

std::string RandomConsoleID() {
  // The random source never fails here (it ends the process rather than hand out predictable
  // ids), so no time-based fallback is needed.
  return RandomID();
}

std::vector<std::string> SplitConsoleLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    // A CR before the LF is white space, so trimming removes it with the rest.
    piece = TrimSpace(piece);
    if (!piece.empty()) lines.emplace_back(piece);
    start = end + 1;
  }
  return lines;
}

Result<std::string> ExecuteConsoleCommand(db::Store& store, const ContextPtr& c,
                                          std::string_view command, Duration limit,
                                          std::shared_ptr<Clock> clock) {
  VESK_ASSIGN_OR_RETURN(palworld::RCONClient client, RCONClient(store));
  auto [bounded, cancel] =
      Context::WithTimeout(c ? c : Context::Background(), limit, std::move(clock));
  Result<std::string> reply = client.Execute(bounded, command);
  cancel();
  return reply;
}

}  // namespace vesk::control
