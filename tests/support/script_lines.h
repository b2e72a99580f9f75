// Script texts of many lines, for the tests that make a run keep as much as it can.
#pragma once

#include <fmt/format.h>

#include <string>

namespace vesk::testing {

// `count` lines made by `line` from their index.
template <typename Line>
std::string ScriptLines(int count, Line line) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line(i);
  return out;
}

// Sets a local object `l` of 1,000 members, for a `for each` of a thousand rounds.
inline std::string ThousandMembers() {
  return ScriptLines(1000, [](int i) { return fmt::format("set local.l.m{} = {}\n", i, i); });
}

}  // namespace vesk::testing
