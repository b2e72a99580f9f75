/*
 * Turns an address such as "host:port" into a bound, listening TCP socket. ListenTCP splits the
 * text, makes a number of the port, resolves the host to a single socket address, and then runs
 * socket, bind and listen on it; the first step that fails ends the call with its error. An empty
 * or unspecified host becomes the IPv6 wildcard address, with IPv4 as the fallback where the
 * system has no IPv6. Nothing is kept between calls.
 */
#include "http/listen.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/directory.h"

namespace vesk::http::internal {
namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  return Errorf("address {}: {}", addr, why);
}

// An empty port gives 0, for which bind picks a free port. Text with any non-digit, "-1" included,
// is looked up as a TCP service name.
Result<int> ParsePort(const std::string& port) {
  if (port.empty()) return 0;
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // The length is tested first, so that std::stol cannot throw on a number too long for it.
    // "65536" passes that test and fails the range; "000080" is refused for its six characters.
    if (port.size() > 5 || std::stol(port) > 65535) return Fail(AddrError(port, "invalid port"));
    return static_cast<int>(std::stol(port));
  }
  struct servent result;
  struct servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return Failf("lookup tcp/{}: unknown port", port);
  }
  return static_cast<int>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// The brackets keep an IPv6 address apart from its port: "::1" and 8080 give "[::1]:8080".
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  std::string text;  // the address as error texts show it
  bool wildcard = false;
};

Result<Resolved> Resolve(const std::string& host, int port) {
  Resolved r;
  if (host.empty()) {
    // Every interface, both families where the system allows it.
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&r.addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    r.len = sizeof(sockaddr_in6);
    r.family = AF_INET6;
    r.text = fmt::format(":{}", port);
    r.wildcard = true;
    return r;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // A literal address is tried first, which needs no name lookup; only when that fails is the host
  // looked up as a name.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  bool numeric = getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0;
  if (!numeric) {
    hints.ai_flags = 0;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
      return Failf("lookup {}: no such host", host);
    }
  }
  // Prefer an IPv4 address for a host name, as Go's net package does.
  const addrinfo* pick = list;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  // Copied before freeaddrinfo, since `pick` points into the list.
  std::memcpy(&r.addr, pick->ai_addr, pick->ai_addrlen);
  r.len = pick->ai_addrlen;
  r.family = pick->ai_family;
  freeaddrinfo(list);
  char text[INET6_ADDRSTRLEN] = {};
  if (r.family == AF_INET) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&r.addr);
    a4->sin_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&r.addr);
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
  }
  r.text = JoinHostPort(text, port);
  // An unspecified address ("0.0.0.0", "::") listens like an empty host: on every interface of
  // both families where the system allows it, as Go's net package does. Error texts keep the
  // address as written.
  const bool unspecified =
      r.family == AF_INET
          ? reinterpret_cast<sockaddr_in*>(&r.addr)->sin_addr.s_addr == htonl(INADDR_ANY)
          : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&r.addr)->sin6_addr);
  if (unspecified) {
    std::string as_written = r.text;
    VESK_ASSIGN_OR_RETURN(r, Resolve("", port));
    r.text = std::move(as_written);
  }
  return r;
}

}  // namespace

// The last colon separates the port. For "[::1]:80" it is at 5 and the bracket ends at 4, so the
// host is "::1" and the port "80". The port is returned unchecked and may be empty.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  size_t i = hostport.rfind(':');
  // Also catches empty input, so reading the first character below is valid.
  if (i == std::string_view::npos) return Fail(AddrError(hostport, kMissingPort));
  std::string_view host;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(AddrError(hostport, kMissingPort));
    // "[::1]:80:90" has too many colons, while "[::1]80" lacks a port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Fail(AddrError(hostport, kTooManyColons));
      return Fail(AddrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(hostport, kTooManyColons));
  }
  // `j` and `k` skip the brackets already matched; without brackets both are 0, and a bracket
  // anywhere is refused.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// On success the caller owns the returned descriptor and must close it.
Result<int> ListenTCP(const std::string& address) {
  auto prefix = [](const Error& e) { return Wrap(e, "listen tcp"); };
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(prefix(hp.error()));
  auto port = ParsePort(hp->port);
  if (!port) return Fail(prefix(port.error()));
  auto resolved = Resolve(hp->host, *port);
  if (!resolved) return Fail(prefix(resolved.error()));

  auto op_error = [&](std::string_view op, int err) {
    return Errorf("listen tcp {}: {}: {}", resolved->text, op, ErrnoText(err));
  };
  int fd = ::socket(resolved->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && resolved->wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this system: every IPv4 interface instead.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&resolved->addr);
    // Cleared first because the IPv6 form filled the same storage; the error text stays as it was.
    std::memset(&resolved->addr, 0, sizeof resolved->addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(*port));
    resolved->len = sizeof(sockaddr_in);
    resolved->family = AF_INET;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(op_error("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Lets the IPv6 socket take IPv4 connections too; this has to be set before bind.
  if (resolved->wildcard && resolved->family == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&resolved->addr), resolved->len) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(op_error("bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(op_error("listen", err));
  }
  return fd;
}

}  // namespace vesk::http::internal
