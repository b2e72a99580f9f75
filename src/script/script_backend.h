// The gateway through which the effectful built-ins act (game server, Discord, files, live
// state) and read live data. A run's state holds one; the interpreter itself calls none of its
// methods. Each operation is added together with the built-ins that call it.
#pragma once

namespace vesk::eventing {

class ScriptBuiltinBackend {
 public:
  virtual ~ScriptBuiltinBackend() = default;
};

}  // namespace vesk::eventing
