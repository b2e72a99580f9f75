// Whether an address or a host name means this machine. Two rules share the numeric part:
// IsLoopbackHost for the host of an address the system is about to connect to (the rule
// "plain http or ws only to this machine": a name qualifies only when no resolver is asked),
// IsLoopbackAddress for an address taken from a socket.
#pragma once

#include <string_view>

namespace vesk {

// True for a numeric address of this machine in its one standard text form: IPv4 in
// 127.0.0.0/8 as four decimal parts (inet_pton), ::1, or an IPv4-mapped IPv6 address
// (::ffff:127.x.y.z) whose IPv4 part is in 127.0.0.0/8. No brackets, no port, no name.
bool IsLoopbackAddress(std::string_view address);

// True when a connection to `host` (as it stands in an address; IPv6 in brackets or not)
// can only reach this machine, the way libcurl and the system resolver read it:
//   - "localhost" in any ASCII letter case: libcurl answers it with 127.0.0.1 and ::1 itself,
//     and RFC 6761 reserves the name for the loopback interface.
//   - "localhost." (the absolute form) is not: libcurl hands it to getaddrinfo, whose hosts
//     file does not match the trailing dot, so the name goes out to DNS, which can answer with
//     any address. Nor is "localhost.example", "x.localhost" or any other name.
//   - An IPv4 address in 127.0.0.0/8 in every form libcurl's URL parser and inet_aton accept:
//     one to four parts, each decimal, octal (leading 0) or hex (0x), the last part filling
//     the remaining bytes ("127.1", "0x7f.1", "2130706433" are 127.0.0.1). Both turn these
//     into the address without asking a resolver, so where they connect is this machine. A
//     trailing dot ("127.0.0.1.") makes it a name again.
//   - ::1 in any IPv6 spelling, and IPv4-mapped addresses of 127.0.0.0/8 (::ffff:127.0.0.1):
//     the kernel sends those to the IPv4 loopback address (or refuses them); they never leave
//     the machine. A zone ("::1%lo") is refused.
bool IsLoopbackHost(std::string_view host);

}  // namespace vesk
