#include "base/loopback.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"

namespace vesk {
namespace {

bool IsLoopbackV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

// One part of an IPv4 address as strtoul(..., 0) reads it: "0x" hex, a leading 0 octal, else
// decimal; nothing but digits of that base, and no more than 32 bits.
std::optional<uint64_t> ParseIPv4Part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  return value;
}

// The address an IPv4 text stands for in the shorthand forms (a.b.c.d, a.b.c, a.b, a).
std::optional<uint32_t> ParseIPv4Shorthand(std::string_view text) {
  std::array<uint64_t, 4> parts{};
  size_t n = 0;
  for (std::string_view part : Split(text, ".")) {
    if (n == parts.size()) return std::nullopt;
    auto v = ParseIPv4Part(part);
    if (!v) return std::nullopt;
    parts[n++] = *v;
  }
  if (n == 0) return std::nullopt;
  // Every part but the last is one byte; the last fills the bytes that are left.
  uint32_t addr = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    addr |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  const uint64_t last_max = n == 1 ? 0xffffffffu : (uint64_t{1} << (8 * (5 - n))) - 1;
  if (parts[n - 1] > last_max) return std::nullopt;
  return addr | static_cast<uint32_t>(parts[n - 1]);
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IsLoopbackV6(v6);
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IsLoopbackV6(v6);
  }
  if (AsciiEqualFold(host, "localhost")) return true;
  if (auto v4 = ParseIPv4Shorthand(host)) return (*v4 >> 24) == 127;
  const std::string text(host);
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IsLoopbackV6(v6);
}

}  // namespace vesk
