/*
 * Makes POSIX threads with a larger stack and runs script bodies on them. The handle, stop source
 * and body sit in one heap block that the running thread reads through a raw pointer, so the owner
 * may be moved while the thread runs, but the block must outlive the join. A thread-local flag set
 * at entry lets nested runs stay on the stack they already have.
 */
#include "script/thread.h"

#include <pthread.h>

#include <cstring>
#include <utility>

#include "base/service_thread.h"

namespace vesk::script {
namespace {

thread_local bool t_on_script_thread = false;

// The name the console gives a script thread whose body throws.
constexpr std::string_view kScriptService = "script run";

}  // namespace

struct ScriptThread::State {
  pthread_t thread{};
  std::stop_source stop;
  std::function<void(std::stop_token)> body;

  static void* Main(void* arg) {
    auto* state = static_cast<State*>(arg);
    t_on_script_thread = true;
    // What a body throws ends the body, never the process.
    (void)RunGuarded(kScriptService, [state] { state->body(state->stop.get_token()); });
    return nullptr;
  }
};

ScriptThread::ScriptThread(ScriptThread&& other) noexcept = default;

ScriptThread& ScriptThread::operator=(ScriptThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is stopped and waited for first: replacing its state while it runs
    // would leave it reading freed memory.
    RequestStop();
    Join();
    state_ = std::move(other.state_);
  }
  return *this;
}

ScriptThread::~ScriptThread() {
  RequestStop();
  Join();
}

Result<ScriptThread> ScriptThread::Start(std::function<void(std::stop_token)> body) {
  auto state = std::make_unique<State>();
  state->body = std::move(body);
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return Failf("start script thread: {}", std::strerror(rc));
  }
  int rc = pthread_attr_setstacksize(&attr, kScriptThreadStackBytes);
  if (rc == 0) rc = pthread_create(&state->thread, &attr, &State::Main, state.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Failf("start script thread: {}", std::strerror(rc));
  ScriptThread out;
  out.state_ = std::move(state);
  return out;
}

void ScriptThread::RequestStop() {
  if (state_ != nullptr) state_->stop.request_stop();
}

void ScriptThread::Join() {
  if (state_ == nullptr) return;
  pthread_join(state_->thread, nullptr);
  state_.reset();
}

bool OnScriptThread() { return t_on_script_thread; }

Status RunOnScriptStack(FunctionRef<void()> fn) {
  if (t_on_script_thread) {
    fn();
    return {};
  }
  Status ran;
  VESK_ASSIGN_OR_RETURN(ScriptThread thread, ScriptThread::Start([fn, &ran](std::stop_token) {
                          ran = RunGuarded(kScriptService, [fn] { fn(); });
                        }));
  // The body writes to the local `ran` by reference, so it must end before this function returns;
  // the join also makes that write visible here.
  thread.Join();
  return ran;
}

}  // namespace vesk::script
