#include "games/palworld/rcon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "base/directory.h"
#include "base/intake.h"
#include "base/number.h"
#include "base/text.h"
#include "games/palworld/settings_values.h"

namespace vesk::palworld {
namespace {

// Marks a read or write that ran into its deadline: the end of a reply, not a failure.
const ErrorKind kIoTimeout{"i/o timeout"};

std::string SockAddrText(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

Result<sockaddr_in> ParseAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(Errorf("address {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  auto port = ParseInt(address.substr(colon + 1));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (!port || *port < 0 || *port > 65535) {
    return Fail(Errorf("address {}: invalid port", address));
  }
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Fail(Errorf("address {}: not a numeric IPv4 address", address));
  }
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  return sa;
}

// Milliseconds to wait in poll() until `deadline` on `clock`, rounded up so we never wake early.
int PollTimeout(const Clock& clock, std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  auto left = clock.BlockingSlice(*deadline);
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// A failed system call as Go reports it inside a socket error: "read: <errno text>".
Error SyscallError(std::string_view call, int errnum) {
  return Errorf("{}: {}", call, ErrnoText(errnum));
}

// An eventfd closed only when its last user lets go.
struct OwnedEventFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  OwnedEventFd() = default;
  OwnedEventFd(const OwnedEventFd&) = delete;
  OwnedEventFd& operator=(const OwnedEventFd&) = delete;
  ~OwnedEventFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Wakes a poll() when the caller's context is cancelled while dialing.
class CancelWaker {
 public:
  explicit CancelWaker(const ContextPtr& ctx)
      : ctx_(ctx), event_(std::make_shared<OwnedEventFd>()) {
    if (event_->fd >= 0 && ctx_) {
      // The context may already have taken this callback out of its list and be running it
      // on another thread when we deregister, so the callback shares the eventfd: closing it
      // here could otherwise make that write land on a descriptor reused by someone else.
      token_ = ctx_->OnCancel([event = event_] {
        uint64_t one = 1;
        [[maybe_unused]] auto rc = ::write(event->fd, &one, sizeof one);
      });
    }
  }
  ~CancelWaker() {
    if (token_ != 0) ctx_->RemoveOnCancel(token_);
  }
  int fd() const { return event_->fd; }

 private:
  ContextPtr ctx_;
  std::shared_ptr<OwnedEventFd> event_;
  uint64_t token_ = 0;
};

// One TCP connection with Go-style read and write deadlines on a clock. A wait for the peer also
// hears the caller's context: once it is cancelled (a stop, the shutdown) the read or write ends
// with the context's error instead of running on to its deadline.
class Conn {
 public:
  Conn(int fd, const Clock& clock, const ContextPtr& ctx)
      : fd_(fd), clock_(clock), ctx_(ctx), waker_(ctx) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { ::close(fd_); }

  void SetDeadline(SteadyTime t) { read_deadline_ = write_deadline_ = t; }
  int wake_fd() const { return waker_.fd(); }
  void SetReadDeadline(SteadyTime t) { read_deadline_ = t; }

  Status WriteAll(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      if (Expired(write_deadline_)) return Fail(OpError("write", Error(kIoTimeout)));
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        VESK_RETURN_IF_ERROR(WaitFor(POLLOUT, write_deadline_, "write"));
        continue;
      }
      return Fail(OpError("write", SyscallError("write", errno)));
    }
    return {};
  }

  // io.ReadFull: "EOF" when nothing came, "unexpected EOF" when part of it came.
  Status ReadFull(char* buf, size_t size) {
    size_t done = 0;
    while (done < size) {
      if (Expired(read_deadline_)) return Fail(OpError("read", Error(kIoTimeout)));
      ssize_t n = ::recv(fd_, buf + done, size - done, 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) return Fail(Error(done == 0 ? "EOF" : "unexpected EOF"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        VESK_RETURN_IF_ERROR(WaitFor(POLLIN, read_deadline_, "read"));
        continue;
      }
      return Fail(OpError("read", SyscallError("read", errno)));
    }
    return {};
  }

 private:
  bool Expired(std::optional<SteadyTime> deadline) const {
    return deadline && clock_.SteadyNow() >= *deadline;
  }

  Status WaitFor(short events, std::optional<SteadyTime> deadline, std::string_view op) {
    for (;;) {
      if (ctx_) {
        if (auto err = ctx_->Err()) return Fail(OpError(op, *err));
      }
      pollfd fds[2] = {{fd_, events, 0}, {waker_.fd(), POLLIN, 0}};
      int rc = ::poll(fds, waker_.fd() >= 0 ? 2 : 1, PollTimeout(clock_, deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Fail(OpError(op, SyscallError("poll", errno)));
      if (rc > 0 && fds[0].revents != 0) return {};
      if (Expired(deadline)) return Fail(OpError(op, Error(kIoTimeout)));
    }
  }

  // "read tcp 127.0.0.1:5000->127.0.0.1:25575: i/o timeout", keeping the cause's identity.
  Error OpError(std::string_view op, const Error& cause) const {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof peer;
    ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    return Wrap(cause, fmt::format("{} tcp {}->{}", op, SockAddrText(local), SockAddrText(peer)));
  }

  int fd_;
  const Clock& clock_;
  ContextPtr ctx_;
  CancelWaker waker_;
  std::optional<SteadyTime> read_deadline_;
  std::optional<SteadyTime> write_deadline_;
};

// net.Dialer{Timeout}.DialContext: bounded by the time-out and by the context.
Result<std::unique_ptr<Conn>> Dial(const ContextPtr& ctx, const std::string& address,
                                   Duration timeout, const Clock& clock) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("dial tcp {}: {}", address, why)); };
  auto sa = ParseAddress(address);
  if (!sa) return Fail(sa.error());

  SteadyTime deadline = clock.After(timeout);
  if (ctx) {
    if (auto d = ctx->DeadlineOn(clock); d && *d < deadline) deadline = *d;
  }
  auto context_failure = [&]() -> std::optional<std::string> {
    if (!ctx) return std::nullopt;
    auto err = ctx->Err();
    if (!err) return std::nullopt;
    return std::string(err->Is(kDeadlineExceeded) ? "i/o timeout" : "operation was canceled");
  };
  if (auto why = context_failure()) return fail(*why);
  if (clock.SteadyNow() >= deadline) return fail("i/o timeout");

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", ErrnoText(errno)));
  auto conn = std::make_unique<Conn>(fd, clock, ctx);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) == 0) return conn;
  if (errno != EINPROGRESS) return fail(fmt::format("connect: {}", ErrnoText(errno)));

  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {conn->wake_fd(), POLLIN, 0}};
    int rc = ::poll(fds, conn->wake_fd() >= 0 ? 2 : 1, PollTimeout(clock, deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail(fmt::format("poll: {}", ErrnoText(errno)));
    if (auto why = context_failure()) return fail(*why);
    if (rc > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) break;
    if (clock.SteadyNow() >= deadline) return fail("i/o timeout");
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return fail(fmt::format("connect: {}", ErrnoText(so_error)));
  return conn;
}

int32_t LoadLE32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 |
                              static_cast<uint32_t>(b[3]) << 24);
}

struct Packet {
  int32_t id = 0;
  int32_t type = 0;
  std::string body;
};

// `intake`, when given, counts each packet's body against the reply's budget before it is read
// (the reply is its bodies: the 10 bytes of id, type and terminators that frame each packet are
// not part of it), and its stop is heard between packets.
// With `body_by`, the read deadline moves there once the packet's length has come: the quiet
// that ends a reply is the wait for the next packet, not the time one packet takes to arrive
// (`in_body` then says whether a failure came inside a packet).
Result<Packet> ReadPacket(Conn& conn, Intake* intake = nullptr,
                          std::optional<SteadyTime> body_by = std::nullopt,
                          bool* in_body = nullptr) {
  char head[4];
  VESK_RETURN_IF_ERROR(conn.ReadFull(head, sizeof head));
  if (body_by) conn.SetReadDeadline(*body_by);
  if (in_body != nullptr) *in_body = true;
  uint32_t size = static_cast<uint32_t>(LoadLE32(head));
  if (size < 10) return Fail(kRCONInvalidPacketLength);
  if (size > kRCONMaxPacketSize) {
    return Fail(
        Errorf("rcon packet length {} exceeds the limit of {} bytes", size, kRCONMaxPacketSize));
  }
  if (intake != nullptr) VESK_RETURN_IF_ERROR(intake->TakeBytes(size - 10));
  std::string data(size, '\0');
  VESK_RETURN_IF_ERROR(conn.ReadFull(data.data(), size));
  Packet p;
  p.id = LoadLE32(data.data());
  p.type = LoadLE32(data.data() + 4);
  p.body.assign(data, 8, size - 10);
  return p;
}

Status WritePacket(Conn& conn, int32_t id, int32_t type, std::string_view body) {
  return conn.WriteAll(rcon_internal::EncodePacket(id, type, body));
}

Result<std::unique_ptr<Conn>> Connect(const ContextPtr& ctx, const std::string& address,
                                      const std::string& password, const RCONTimings& t) {
  if (TrimSpace(address).empty() || TrimSpace(password).empty()) return Fail(kRCONUnavailable);
  const Clock& clock = t.clock ? *t.clock : *SystemClock::Instance();
  auto dialed = Dial(ctx, address, t.timeout, clock);
  if (!dialed) return Fail(WithDetail(kRCONRequestFailed, dialed.error().message()));
  std::unique_ptr<Conn> conn = std::move(*dialed);

  std::optional<SteadyTime> ctx_deadline = ctx ? ctx->DeadlineOn(clock) : std::nullopt;
  conn->SetDeadline(ctx_deadline ? *ctx_deadline : clock.After(t.timeout));

  if (auto st =
          WritePacket(*conn, rcon_internal::kAuthRequestId, rcon_internal::kTypeAuth, password);
      !st) {
    return Fail(WithDetail(kRCONRequestFailed, st.error().message()));
  }
  // The game may send an empty value packet ahead of the auth response; look at two at most.
  for (int i = 0; i < 2; ++i) {
    auto packet = ReadPacket(*conn);
    if (!packet) return Fail(WithDetail(kRCONRequestFailed, packet.error().message()));
    if (packet->type != rcon_internal::kTypeAuthResponse) continue;
    if (packet->id == -1) return Fail(kRCONAuthorizationFailed);
    return conn;
  }
  return Fail(WithDetail(kRCONRequestFailed, "missing auth response"));
}

// The game never marks the end of a reply: silence for `reply_quiet` after the last packet ends
// it. A peer that never falls silent is cut twice over: the reply's bytes are counted against
// kRCONMaxReplyBytes as they come, and no read waits past `reply_limit` after the command was
// sent (nor past the context's deadline); either fails the command, and the caller closes the
// connection. The stop of the context is heard between packets and while waiting for one.
Result<std::string> ExecuteOn(Conn& conn, int32_t id, std::string_view body, const RCONTimings& t,
                              const Clock& clock, const ContextPtr& ctx) {
  if (auto st = WritePacket(conn, id, rcon_internal::kTypeCommand, body); !st) {
    return Fail(WithDetail(kRCONRequestFailed, st.error().message()));
  }
  // A context's deadline that comes first ends the reply as silence does; only the reply's own
  // limit fails it.
  const SteadyTime own_limit = clock.After(t.reply_limit);
  SteadyTime limit = own_limit;
  if (ctx) {
    if (auto d = ctx->DeadlineOn(clock); d && *d < limit) limit = *d;
  }
  Intake intake(ctx, {.max_bytes = kRCONMaxReplyBytes}, "the RCON reply");
  std::vector<std::string> parts;
  bool cut_by_limit = false;
  for (;;) {
    bool in_body = false;
    auto packet = ReadPacket(conn, &intake, limit, &in_body);
    if (!packet) {
      if (packet.error().Is(kIoTimeout)) {
        // Silence between packets ends the reply; a packet still arriving at the limit does not.
        if (in_body) cut_by_limit = limit == own_limit;
        if (!cut_by_limit) break;
        return Fail(WithDetail(
            kRCONRequestFailed,
            fmt::format("the RCON reply did not end within {}", FormatDuration(t.reply_limit))));
      }
      return Fail(WithDetail(kRCONRequestFailed, packet.error().message()));
    }
    if (packet->id == -1) return Fail(kRCONAuthorizationFailed);
    if (packet->type == rcon_internal::kTypeResponseValue && !TrimSpace(packet->body).empty()) {
      parts.push_back(std::move(packet->body));
    }
    SteadyTime quiet = clock.After(t.reply_quiet);
    cut_by_limit = quiet >= limit && limit == own_limit;
    conn.SetReadDeadline(std::min(quiet, limit));
  }
  return std::string(TrimSpace(JoinStrings(parts, "\n")));
}

}  // namespace

namespace rcon_internal {
std::string EncodePacket(int32_t id, int32_t type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 14);
  auto put = [&out](int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  };
  put(static_cast<int32_t>(body.size() + 10));
  put(id);
  put(type);
  out.append(body);
  out.append(2, '\0');
  return out;
}
}  // namespace rcon_internal

RCONReadiness EvaluateRCONReadiness(bool rcon_enabled, std::string_view admin_password,
                                    int64_t rcon_port) {
  if (!rcon_enabled) return {false, "RCON is disabled in the managed settings."};
  if (TrimSpace(admin_password).empty()) {
    return {false, "Set an admin password before using RCON."};
  }
  if (rcon_port < 1 || rcon_port > 65535) {
    return {false, "Set a valid RCON port before using RCON."};
  }
  return {true, ""};
}

RCONReadiness EvaluateRCONReadiness(const ManagedSettingsValues& settings) {
  return EvaluateRCONReadiness(settings.RCONEnabled, settings.AdminPassword, settings.RCONPort);
}

Result<RCONClient> RCONClientFromSettings(const ManagedSettingsValues& settings) {
  return RCONClientFromSettings(settings.RCONEnabled, settings.AdminPassword, settings.RCONPort);
}

Result<RCONClient> RCONClientFromSettings(bool rcon_enabled, std::string_view admin_password,
                                          int64_t rcon_port) {
  RCONReadiness r = EvaluateRCONReadiness(rcon_enabled, admin_password, rcon_port);
  if (!r.ready) return Fail(WithDetail(kRCONUnavailable, r.reason));
  return RCONClient::ForLocalPort(rcon_port, std::string(admin_password));
}

RCONClient::RCONClient(std::string address, std::string password, RCONTimings timings)
    : address_(std::move(address)), password_(std::move(password)), timings_(timings) {}

RCONClient RCONClient::ForLocalPort(int64_t port, std::string password, RCONTimings timings) {
  return RCONClient(fmt::format("127.0.0.1:{}", port), std::move(password), timings);
}

Result<std::string> RCONClient::Run(const ContextPtr& ctx, std::string_view body,
                                    bool broadcast_deadline) const {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Connect(ctx, address_, password_, timings_));
  const Clock& clock = timings_.clock ? *timings_.clock : *SystemClock::Instance();
  if (broadcast_deadline) {
    SteadyTime t = clock.After(timings_.broadcast_first_read);
    if (ctx) {
      if (auto d = ctx->DeadlineOn(clock); d && *d < t) t = *d;
    }
    conn->SetReadDeadline(t);
  }
  return ExecuteOn(*conn, rcon_internal::kCommandRequestId, body, timings_, clock, ctx);
}

Status RCONClient::Check(const ContextPtr& ctx) const {
  VESK_ASSIGN_OR_RETURN([[maybe_unused]] std::unique_ptr<Conn> conn,
                        Connect(ctx, address_, password_, timings_));
  return {};
}

Result<std::string> RCONClient::Execute(const ContextPtr& ctx, std::string_view command) const {
  return Run(ctx, TrimSpace(command), false);
}

Result<std::string> RCONClient::Broadcast(const ContextPtr& ctx, std::string_view message) const {
  std::string body = "broadcast ";
  body += Latin1WithNonBreakingSpaces(CleanBroadcastMessage(message));
  return Run(ctx, body, true);
}

Result<std::string> RCONClient::Shutdown(const ContextPtr& ctx, int64_t seconds,
                                         std::string_view message, bool force) const {
  std::string body =
      force ? std::string("doexit") : fmt::format("shutdown {} {}", seconds, TrimSpace(message));
  return Run(ctx, body, false);
}

std::string CleanBroadcastMessage(std::string_view message) {
  // C0 bytes never occur inside a multi-byte UTF-8 sequence, so a byte-wise pass is safe.
  std::string out(message);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return std::string(TrimSpace(out));
}

std::string Latin1WithNonBreakingSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune r = DecodeRune(text, pos);
    pos += static_cast<size_t>(r.width);
    char32_t c = r.rune == U' ' ? U'\u00A0' : r.rune;
    out.push_back(c < 256 ? static_cast<char>(static_cast<unsigned char>(c)) : '?');
  }
  return out;
}

}  // namespace vesk::palworld
