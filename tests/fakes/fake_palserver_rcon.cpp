// The game's RCON endpoint: Source RCON framing with the game's habits (the auth response
// and every reply echo the request id, a reply is always one packet, no empty value packet
// ahead of the auth response) and test modes that break the exchange on purpose.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "fakes/fake_palserver.h"

namespace fakepal {
namespace {

struct Packet {
  int32_t id = 0;
  int32_t type = 0;
  std::string body;
};

std::string Encode(int32_t id, int32_t type, std::string_view body, int64_t size_override = -1) {
  std::string out;
  auto put = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(size_override >= 0 ? static_cast<uint32_t>(size_override)
                         : static_cast<uint32_t>(body.size() + 10));
  put(static_cast<uint32_t>(id));
  put(static_cast<uint32_t>(type));
  out.append(body);
  out.append(2, '\0');
  return out;
}

int32_t Le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

bool ReadPacket(int fd, Packet* p) {
  char head[4];
  if (!RecvAll(fd, head, 4)) return false;
  uint32_t size = static_cast<uint32_t>(Le32(head));
  if (size < 10 || size > (1u << 20)) return false;
  std::string data(size, '\0');
  if (!RecvAll(fd, data.data(), size)) return false;
  p->id = Le32(data.data());
  p->type = Le32(data.data() + 4);
  p->body = data.substr(8, size - 10);
  return true;
}

// Blocks until the peer closes (a fake that stays silent must not close first).
void WaitForPeerClose(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// The pace of a sender: waits `ms`, or less when the client goes away (it shut its side down or
// the connection failed); true while the client is still there. Data the client sends does not
// end the wait.
bool PeerStaysFor(int fd, int64_t ms) {
  pollfd p{fd, POLLRDHUP, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

// The game's answers to the console commands the system sends. A stop command sets
// `*exit_delay_ms`: the caller asks for the exit once the reply is out, as the game answers
// "shutdown 0" before it goes down.
std::string Answer(Server& server, const std::string& command,
                   std::optional<int64_t>* exit_delay_ms) {
  std::string fixed = server.config.Get("rcon-reply");
  std::string trimmed = Trim(command);
  std::string verb = LowerAscii(trimmed.substr(0, trimmed.find(' ')));
  std::string rest = trimmed.find(' ') == std::string::npos
                         ? std::string()
                         : Trim(trimmed.substr(trimmed.find(' ') + 1));
  if (verb == "doexit") {
    // Late enough for the console to collect the reply before the connection drops.
    *exit_delay_ms = server.config.GetInt("shutdown-delay-ms", 500);
  } else if (verb == "shutdown") {
    // The countdown asked for, but never so soon that the console loses the reply: like the
    // game, a "shutdown 0" still answers and keeps the connection a moment.
    int64_t seconds = std::atoll(rest.c_str());
    *exit_delay_ms =
        server.config.GetInt("shutdown-delay-ms", std::max<int64_t>(seconds * 1000, 500));
  }
  if (server.config.Has("rcon-reply")) return fixed;
  if (verb == "info") return "Welcome to Pal Server[v0.3.4.56710] Fake Palworld Server";
  if (verb == "showplayers") {
    return "name,playeruid,steamid\nAlice,A1B2C3D4,76561190000000001\n"
           "Bob,0000BEEF,76561190000000002\n";
  }
  if (verb == "broadcast") return "Broadcasted: " + rest;
  if (verb == "save") return "Complete Save";
  if (verb == "doexit") return "Shutdown the server";
  if (verb == "shutdown") return "The server will shut down in " + rest;
  if (verb == "kickplayer") return "Kicked: " + rest;
  if (verb == "banplayer") return "Baned: " + rest;
  if (verb == "unbanplayer") return "Unbanned: " + rest;
  return "Unknown command: " + trimmed;
}

void Serve(Server& server, int fd) {
  const std::string mode = server.config.Get("rcon-mode", "normal");
  auto send = [fd](int32_t id, int32_t type, std::string_view body) {
    return SendAll(fd, Encode(id, type, body));
  };
  Packet p;
  bool authed = false;
  while (ReadPacket(fd, &p)) {
    server.AppendTo("rcon-log", "id=" + std::to_string(p.id) + " type=" + std::to_string(p.type) +
                                    " hex=" + Hex(p.body));
    if (!authed) {
      if (p.type != 3) break;
      if (mode == "auth-silent") return WaitForPeerClose(fd);
      if (mode == "auth-close") return;
      if (mode == "auth-short-size") {
        SendAll(fd, Encode(p.id, 2, "", 9));
        return WaitForPeerClose(fd);
      }
      if (mode == "auth-two-values") {
        send(p.id, 0, "");
        send(p.id, 0, "");
        return WaitForPeerClose(fd);
      }
      if (mode == "auth-preamble") send(p.id, 0, "");
      bool ok = p.body == server.password;
      send(ok ? p.id : -1, 2, "");
      server.Log(ok ? "RCON: authenticated" : "RCON: authentication refused");
      if (!ok) continue;
      authed = true;
      continue;
    }
    if (p.type != 2) continue;
    server.Log("RCON command: " + p.body);
    std::optional<int64_t> exit_delay_ms;
    std::string reply = Answer(server, p.body, &exit_delay_ms);
    // Whatever the mode does with the reply, a stop command takes effect once it is done.
    struct ExitAfterReply {
      Server& server;
      const std::optional<int64_t>& delay_ms;
      ~ExitAfterReply() {
        if (delay_ms) server.RequestExit(0, *delay_ms);
      }
    } exit_after_reply{server, exit_delay_ms};
    const int32_t reply_id = static_cast<int32_t>(server.config.GetInt("rcon-reply-id", p.id));
    if (mode == "silent") return WaitForPeerClose(fd);
    if (mode == "close-before-reply") return;
    if (mode == "oversize") {
      SendAll(fd, Encode(reply_id, 0, "", 0xFFFFFFF0LL));
      return WaitForPeerClose(fd);
    }
    if (mode == "short-size") {
      SendAll(fd, Encode(reply_id, 0, "", 9));
      return WaitForPeerClose(fd);
    }
    if (mode == "empty-reply") {
      send(reply_id, 0, "");
      continue;
    }
    if (mode == "unauthorized-reply") {
      send(-1, 0, "");
      continue;
    }
    if (mode == "endless-reply") {
      // A reply that never ends: packets of `rcon-packet-bytes` every `rcon-part-gap-ms` until
      // the client goes away.
      const std::string chunk(
          static_cast<size_t>(server.config.GetInt("rcon-packet-bytes", 1000 * 1024)), 'p');
      const int64_t gap = server.config.GetInt("rcon-part-gap-ms", 20);
      while (send(reply_id, 0, chunk) && PeerStaysFor(fd, gap)) {
      }
      return;
    }
    if (mode == "sized-reply") {
      // A reply of exactly `rcon-reply-bytes` body bytes in packets of at most
      // `rcon-packet-bytes`, all sent at once; then the connection stays open and silent.
      int64_t left = server.config.GetInt("rcon-reply-bytes", 4 << 20);
      const auto most =
          static_cast<int64_t>(server.config.GetInt("rcon-packet-bytes", 1000 * 1024));
      while (left > 0) {
        const int64_t n = std::min(left, most);
        if (!send(reply_id, 0, std::string(static_cast<size_t>(n), 'p'))) return;
        left -= n;
      }
      continue;
    }
    if (mode == "split-reply") {
      // Three parts with a blank packet between them that adds nothing but still counts.
      const int64_t gap = server.config.GetInt("rcon-part-gap-ms", 50);
      send(reply_id, 0, "part one");
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      send(reply_id, 0, "   ");
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      send(reply_id, 0, "part two");
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      send(reply_id, 0, " part three ");
      continue;
    }
    send(reply_id, 0, reply);
    if (mode == "close-after-reply") return;
    if (mode == "reset-after-reply") {
      // Long enough for the reply to be read, then an abortive close (RST).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return;
    }
  }
}

}  // namespace

int StartRCONServer(Server& server) {
  return ServeLoopback("rcon", static_cast<int>(server.config.GetInt("rcon-port", 0)),
                       [&server](int c) {
                         Serve(server, c);
                         ::close(c);
                       });
}

}  // namespace fakepal
