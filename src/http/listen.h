// Opening the listening socket, with Go's net error texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::http::internal {

struct HostPort {
  std::string host;
  std::string port;
};
// net.SplitHostPort.
Result<HostPort> SplitHostPort(std::string_view hostport);

// A listening TCP socket (close-on-exec, SO_REUSEADDR) for "host:port". Errors read like
// "listen tcp 127.0.0.1:17443: bind: address already in use".
Result<int> ListenTCP(const std::string& address);

}  // namespace vesk::http::internal
