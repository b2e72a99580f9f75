// Splitting an HTTP/1.1 head (the bytes before the blank line) into its first line and its
// header fields. Header-only: the standalone fake game server uses it as well as the tests'
// HTTPS client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::testing {

struct HttpHead {
  std::string first_line;
  // Names as sent; values without the whitespace around them. A line without a colon is
  // kept as a name with an empty value.
  std::vector<std::pair<std::string, std::string>> fields;
};

inline HttpHead SplitHttpHead(std::string_view head) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
  };
  HttpHead out;
  size_t line_end = head.find("\r\n");
  out.first_line = std::string(head.substr(0, line_end));
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      out.fields.emplace_back(trim(line), "");
    } else {
      out.fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    pos = end + 2;
  }
  return out;
}

}  // namespace vesk::testing
