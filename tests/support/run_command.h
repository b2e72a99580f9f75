// Runs a shell command line of the test's own (unzip, head, ...) and gives what it printed.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <utility>

namespace vesk::testing {

// What `command` prints on its standard output, and its exit status as pclose gives it (-1 when
// it could not be started).
inline std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {"", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  return {out, pclose(p)};
}

}  // namespace vesk::testing
