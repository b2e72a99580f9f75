// Threads that run scripts. A script run recurses once per block, expression level and nested
// function call, so the deepest run the language's caps allow (32 nested calls, each through
// 200 nested blocks and an expression 200 levels deep) needs about 9.5 MiB of stack in an
// optimised build and about 90 MiB under AddressSanitizer: more than the 8 MiB a thread gets
// by default. Every script run therefore happens on a thread made here, with a stack of
// kScriptThreadStackBytes (only the pages a run touches are ever committed).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "script/function_ref.h"

namespace vesk::script {

#ifdef VESK_SANITIZER_BUILD
inline constexpr size_t kScriptThreadStackBytes = size_t{256} << 20;
#else
inline constexpr size_t kScriptThreadStackBytes = size_t{64} << 20;
#endif

// An owned thread with a script-sized stack. Like std::jthread, its destructor asks the body to
// stop and joins it.
class ScriptThread {
 public:
  ScriptThread() = default;
  ScriptThread(ScriptThread&&) noexcept;
  ScriptThread& operator=(ScriptThread&& other) noexcept;
  ScriptThread(const ScriptThread&) = delete;
  ScriptThread& operator=(const ScriptThread&) = delete;
  ~ScriptThread();

  // Starts `body` with the thread's stop token; fails when the system cannot make the thread.
  static Result<ScriptThread> Start(std::function<void(std::stop_token)> body);

  bool joinable() const { return state_ != nullptr; }
  void RequestStop();
  // Waits for the body to return; nothing to do when not joinable.
  void Join();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether the calling thread is a script thread.
bool OnScriptThread();

// Runs `fn` to its end with a script-sized stack: in place on a script thread, else on a new
// script thread that has ended when this returns. Fails only when no thread can be made (then
// `fn` has not run).
Status RunOnScriptStack(FunctionRef<void()> fn);

}  // namespace vesk::script
