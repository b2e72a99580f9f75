// The gateway and REST addresses of Discord: parsed, and held to encrypted transport unless
// they name this machine (IsLoopbackHost).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/loopback.h"

namespace vesk::discord {

struct Endpoint {
  bool tls = true;     // wss:// or https://
  std::string scheme;  // "wss", "ws", "https" or "http"
  std::string host;    // without IPv6 brackets
  std::string port;    // explicit, else the scheme's default
  std::string target;  // path and query, at least "/"
  std::string url;     // the whole address as used
};

// A gateway address (wss://, or ws:// for a loopback host) with "?v=10&encoding=json"
// appended to its query. `what` names the address in errors ("discord gateway address").
Result<Endpoint> GatewayEndpoint(std::string_view url, std::string_view what);

// The REST base address (https://, or http:// for a loopback host) without trailing "/".
Result<Endpoint> APIEndpoint(std::string_view url);

}  // namespace vesk::discord
