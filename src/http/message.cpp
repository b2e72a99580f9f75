#include "http/message.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vesk::http {
namespace {

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) return &v;
  }
  return nullptr;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

bool Request::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (const auto& kv : ParseQuery(raw_query)) {
    if (kv.first == key) return true;
  }
  return false;
}

std::string Request::RemoteAddr() const {
  if (remote_ip.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", remote_ip, remote_port);
  return fmt::format("{}:{}", remote_ip, remote_port);
}

Response& Response::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return AsciiEqualFold(kv.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

std::string Response::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

Response Response::PlainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(text) + "\n";
  return r;
}

Response Response::NotFound() { return PlainError(404, "404 page not found"); }

Result<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return Failf("invalid URL escape \"{}\"", bad);
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A semicolon is refused as a separator, so the whole pair is dropped.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = PercentDecode(part.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace vesk::http
