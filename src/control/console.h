// The server console over RCON that never blocks a request: each submitted command becomes a job
// in a first-in, first-out queue, one worker thread runs the jobs one after another, and every
// change of the queue and every output line (the echoed command, each line of the game's reply,
// or the failure text) goes to the installed callbacks. The newest output lines are kept for a
// console opened later. Nothing is stored: queue, jobs and lines are gone when the process ends.
//
// Threads: one lock guards everything; callbacks and the command itself run outside it. The
// worker exists only while there is work: Enqueue on an idle service starts it, and it ends when
// it finds the queue empty. Its final emptiness test and the clearing of the current job happen
// under the same lock as Enqueue's idle test, so a command queued while the worker still
// publishes the previous job is taken by that worker and never starts a second one. Close drops
// the queued jobs and cancels the command in progress (its context), then waits for it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "games/palworld/rcon.h"

namespace vesk::db {
class Store;
}

namespace vesk::control {

// Job states and line sources, as the companion client tests them.
inline constexpr std::string_view kConsoleQueued = "queued";
inline constexpr std::string_view kConsoleRunning = "running";
inline constexpr std::string_view kConsoleSucceeded = "succeeded";
inline constexpr std::string_view kConsoleFailed = "failed";
inline constexpr std::string_view kConsoleSourceCommand = "command";
inline constexpr std::string_view kConsoleSourceResponse = "response";
inline constexpr std::string_view kConsoleSourceError = "error";

struct ConsoleJobSummary {
  std::string job_id;
  std::string command;       // trimmed
  std::string state;         // kConsoleQueued, kConsoleRunning, kConsoleSucceeded or kConsoleFailed
  std::string summary;       // the state's fixed sentence
  std::string submitted_by;  // trimmed
  Time queued_at = kZeroTime;
  std::optional<Time> started_at;
  Time updated_at = kZeroTime;
  std::optional<Time> completed_at;
  std::string latest_message;  // the state's fixed sentence, or the failure text
  std::optional<std::string> error_message;
};

struct ConsoleLine {
  std::string id;
  Time timestamp = kZeroTime;
  std::string source;  // kConsoleSource*
  std::string text;    // trimmed, never empty
};

// A copy taken under the lock: later changes of the jobs never reach it.
struct ConsoleState {
  std::optional<ConsoleJobSummary> current_job;  // left out of the JSON form when absent
  std::vector<ConsoleJobSummary> queued_jobs;    // oldest first
  std::vector<ConsoleLine> recent_lines;         // oldest first
};

struct ConsoleCommandResponse {
  ConsoleJobSummary job;  // as queued
};

void WriteJSON(JSONWriter& w, const ConsoleJobSummary& job);
void WriteJSON(JSONWriter& w, const ConsoleLine& line);
void WriteJSON(JSONWriter& w, const ConsoleState& state);
// {"submitted":true,"job":...}.
void WriteJSON(JSONWriter& w, const ConsoleCommandResponse& response);

// A command past the queue's bound, and a command longer than one RCON packet carries: both are
// refused when submitted, so that what waits, and what a state answer copies, stays bounded.
inline const ErrorKind kConsoleQueueFull{"the console queue is full"};
inline const ErrorKind kConsoleCommandTooLong{"the console command is too long"};

// Runs one command and gives the game's reply.
using ConsoleExecute = std::function<Result<std::string>(const ContextPtr&, std::string_view)>;

struct ConsoleOptions {
  // The instants of jobs and lines; null: the system clock.
  std::shared_ptr<Clock> clock;
  // Runs one command; called on the worker with a context that is never cancelled.
  ConsoleExecute execute;
  size_t max_recent_lines = 200;
  // Commands waiting at once. Far more than anyone types, and few enough that every state
  // answer and message (which copies the queue) stays a few megabytes.
  size_t max_queued = 1000;
  // The longest command: what one RCON packet carries (a longer one would not reach the game
  // whole).
  size_t max_command_bytes = palworld::kRCONMaxCommandBytes;
  // A line of the game's reply longer than this is kept cut, with " [line cut: <size> left
  // out]", so the recent lines stay bounded whatever the game answers.
  size_t max_line_bytes = 4096;
  // A waiting command is shown in the state cut to this many bytes (the same marker); the job
  // answered when it was queued, the running one and its echoed line show it whole.
  size_t max_shown_command_bytes = 256;
};

class ConsoleService {
 public:
  explicit ConsoleService(ConsoleOptions options);
  // Close.
  ~ConsoleService();
  ConsoleService(const ConsoleService&) = delete;
  ConsoleService& operator=(const ConsoleService&) = delete;

  // Replace the callback (null: none). They run on the thread that caused the change (the
  // request's for a queued job, the worker's for everything after), outside the lock.
  void SetOnStateChanged(std::function<void(const ConsoleState&)> callback);
  void SetOnLinePublished(std::function<void(const ConsoleLine&)> callback);

  ConsoleState Snapshot() const;
  // Queues `command` (trimmed) for `submitted_by` (trimmed), publishes the state and starts the
  // worker when the service was idle. After Close the job is queued and never runs. Refused
  // (nothing queued) with kConsoleCommandTooLong past `max_command_bytes` and with
  // kConsoleQueueFull when `max_queued` commands wait already.
  Result<ConsoleCommandResponse> Enqueue(std::string_view command, std::string_view submitted_by);
  // Drops the queued jobs and waits until the worker has finished the command in progress. Later
  // jobs never run. Must not be called from a callback.
  void Close();

 private:
  void Run();
  void PublishLine(std::string_view source, std::string_view text);
  ConsoleState SnapshotLocked() const;

  const ConsoleOptions options_;
  mutable std::mutex mu_;
  // The job the worker took last; it keeps its final state until the worker takes the next one
  // or finds the queue empty.
  std::shared_ptr<ConsoleJobSummary> current_;                 // guarded by mu_
  std::deque<std::shared_ptr<ConsoleJobSummary>> queue_;       // guarded by mu_
  std::deque<ConsoleLine> recent_lines_;                       // guarded by mu_
  std::function<void(const ConsoleState&)> on_state_changed_;  // guarded by mu_
  std::function<void(const ConsoleLine&)> on_line_published_;  // guarded by mu_
  // The worker of the current busy period, or the finished one of the last (joined when the
  // next starts, or by Close).
  ServiceThread worker_;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  // The context of every command; Close cancels it, so a game that never ends its reply does
  // not hold the shutdown.
  std::pair<ContextPtr, CancelFunc> commands_ = Context::WithCancel(Context::Background());
};

// 16 random bytes as 32 lowercase hexadecimal characters.
std::string RandomConsoleID();

// The reply split into lines: CR LF counts as LF, each piece trimmed, empty pieces dropped.
std::vector<std::string> SplitConsoleLines(std::string_view text);

// Runs `command` over RCON with a client built from the current settings, within `limit`
// (the console's 15 seconds) on `clock` (null: the context's). The client's failures come back
// unchanged.
Result<std::string> ExecuteConsoleCommand(db::Store& store, const ContextPtr& c,
                                          std::string_view command, Duration limit,
                                          std::shared_ptr<Clock> clock = nullptr);

}  // namespace vesk::control
