// The one table of host names and what the rule "plain http or ws only to this machine" makes
// of each (IsLoopbackHost). Every caller that enforces the rule runs it, so they cannot drift
// apart again. Why each row answers as it does is written beside IsLoopbackHost.
#pragma once

#include <string>
#include <vector>

namespace vesk::testing {

struct LoopbackHostCase {
  std::string host;  // as it stands in an address (IPv6 with or without brackets)
  bool loopback;
};

inline const std::vector<LoopbackHostCase>& LoopbackHostCases() {
  static const std::vector<LoopbackHostCase> cases = {
      // 127.0.0.0/8 and its shorthand forms, which libcurl and inet_aton read as 127.x.y.z.
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"127.1", true},
      {"0x7f.1", true},
      {"0177.0.0.1", true},
      {"2130706433", true},
      // Not IPv4 to either reader, so a name for the resolver.
      {"127.0.0.1.", false},
      {"127.0.0.1.5", false},
      {"127.256.0.1", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      // IPv6.
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true},
      {"::ffff:10.0.0.1", false},
      {"::2", false},
      // Names: only "localhost" itself, which libcurl answers without a resolver.
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost", true},
      {"localhost.", false},
      {"localhost.example", false},
      {"x.localhost", false},
      {"example.com", false},
      {"", false},
  };
  return cases;
}

// The host as written in a URL: a bare IPv6 address goes in brackets.
inline std::string UrlHost(const std::string& host) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

}  // namespace vesk::testing
