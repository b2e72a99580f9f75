#include "http/connection.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "http/websocket_conn.h"

namespace vesk::http::internal {
namespace {

using boost::system::error_code;

// How long a closing connection waits for the client's TLS close_notify.
constexpr std::chrono::milliseconds kTlsCloseWait{250};
// How long a connection closed with unread input keeps reading and dropping it, so that the
// client can read the answer before the connection is reset.
constexpr std::chrono::milliseconds kLingerWait{500};

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value may not end the header block early.
std::string SafeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// A refusal of the server's own, as a plain-text answer that closes the connection; the
// body names the reason when there is one ("400 Bad Request: missing required Host header").
std::string ErrorAnswer(std::string_view status_line, std::string_view detail) {
  const std::string body =
      detail.empty() ? std::string(status_line) : fmt::format("{}: {}", status_line, detail);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status_line, body.size(), body);
}

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Request framing that the server refuses before anything of the body is read (RFC 9112
// 6.1, 6.3): a body whose length cannot be known for sure would be read as a further request.
// Returns the status line and the reason, nullopt when the framing is sound.
std::optional<std::pair<std::string_view, std::string_view>> FramingRefusal(const Request& req) {
  const std::vector<std::string> codings = req.HeaderValues("Transfer-Encoding");
  if (!codings.empty()) {
    if (req.version < 11) {
      return std::pair{"400 Bad Request", "Transfer-Encoding in an HTTP/1.0 request"};
    }
    if (req.HasHeader("Content-Length")) {
      return std::pair{"400 Bad Request", "both Transfer-Encoding and Content-Length"};
    }
    // Only "chunked" alone is served: any other coding, a list or a repeated field is not.
    if (codings.size() != 1 || !AsciiEqualFold(TrimSpace(codings[0]), "chunked")) {
      return std::pair{"501 Not Implemented", "unsupported transfer encoding"};
    }
  }
  if (req.version >= 11 && !req.HasHeader("Host")) {
    return std::pair{"400 Bad Request", "missing required Host header"};
  }
  return std::nullopt;
}

// A request's body as its handler reads it: through the connection while the handler runs.
class ConnectionBody final : public BodySource {
 public:
  explicit ConnectionBody(Connection* conn) : conn_(conn) {}
  Result<size_t> Read(char* buf, size_t n, uint64_t limit) override {
    if (conn_ == nullptr) return Failf("http: request body read after the handler returned");
    return conn_->ReadBody(buf, n, limit);
  }
  // After the handler returned.
  void Detach() { conn_ = nullptr; }

 private:
  Connection* conn_;
};

// The request target split into a decoded path and the raw query.
Status ParseTarget(std::string_view target, Request& req) {
  std::string_view path_and_query;
  if (!target.empty() && target[0] == '/') {
    path_and_query = target;
  } else if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    path_and_query = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (target == "*") {
    path_and_query = target;
  } else {
    return Failf("invalid URI for request");
  }
  size_t q = path_and_query.find('?');
  std::string_view raw_path = path_and_query.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = std::string(path_and_query.substr(q + 1));
  VESK_ASSIGN_OR_RETURN(req.path, PercentDecode(raw_path, false));
  return {};
}

// Whether the head asks for an upgrade: only such a request can become a WebSocket.
bool AsksForUpgrade(const RequestParser& parser) {
  return FindHeader(parser.headers(), "Upgrade") != nullptr;
}

}  // namespace

// A request changes its connection's state twice; a graceful shutdown waits for those changes.
// Until a shutdown begins nobody waits, so the change is a store alone: the state is stored
// before the shutdown flag is read, and the shutdown sets its flag before it reads the states,
// so either the shutdown sees the new state or the connection sees the flag and wakes it.
void Connection::SetState(State s) {
  state.store(s);
  if (server_->closing.load()) {
    std::lock_guard lock(server_->mu);
    server_->cv.notify_all();
  }
}

bool Connection::EnterIdle() {
  SetState(State::kIdle);
  return !server_->closing.load();
}

bool Connection::ShuttingDown() { return server_->closing.load(); }

Connection::Connection(Server::Impl* server, std::shared_ptr<asio::io_context> ioc,
                       tcp::socket socket)
    : server_(server),
      ioc_(std::move(ioc)),
      strand_(socket.get_executor()),
      stream_(net::Stream::WithSocketTls(std::move(socket), server->ssl_ctx.native_handle())) {}

void Connection::PostCloseIfIdleLocked() {
  if (close_posted) return;
  close_posted = true;
  asio::post(strand_, [self = shared_from_this()] {
    std::lock_guard lock(self->server_->mu);
    self->close_posted = false;
    if (self->state == State::kIdle && self->fd >= 0) ::shutdown(self->fd, SHUT_RDWR);
  });
}

ContextPtr Connection::ForceCloseLocked() {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  return RequestContext();
}

ContextPtr Connection::RequestContext() {
  std::lock_guard lock(ctx_mu);
  return request_ctx;
}

void Connection::Arm(std::chrono::steady_clock::time_point deadline) {
  ++phase_;
  timed_out_ = false;
  deadline_.store(deadline.time_since_epoch().count());
}

bool Connection::Disarm() {
  ++phase_;
  deadline_.store(kNoDeadline);
  return timed_out_;
}

void Connection::ExpireIfDue(std::chrono::steady_clock::time_point now) {
  if (deadline_.load() > now.time_since_epoch().count()) return;
  asio::post(strand_, [self = shared_from_this(), phase = phase_.load()] {
    // The operation may have ended, and another begun, since the sweep saw it.
    if (self->phase_.load() != phase || self->deadline_.load() == kNoDeadline) return;
    self->timed_out_ = true;
    error_code ignored;
    beast::get_lowest_layer(*self->stream_).socket().cancel(ignored);
  });
}

void Connection::Start() {
  hangup_fd_ = beast::get_lowest_layer(*stream_).socket().native_handle();
  hangup_ = server_->watcher.Register(hangup_fd_);
  asio::post(strand_, [self = shared_from_this()] {
    self->Arm(std::chrono::steady_clock::now() + self->server_->opts.header_timeout);
    self->stream_->AsyncHandshake(beast::role_type::server,
                                  [self](error_code ec) { self->OnHandshake(ec); });
  });
}

void Connection::OnHandshake(error_code ec) {
  Disarm();
  if (ec) {
    Finish();
    return;
  }
  ReadHead();
}

void Connection::WaitIdle() {
  // Between requests the idle limit holds; the header limit starts with the first byte of the
  // next request.
  if (!EnterIdle()) {
    Finish();
    return;
  }
  Arm(std::chrono::steady_clock::now() + server_->opts.idle_timeout);
  stream_->AsyncWaitReadable([self = shared_from_this()](error_code ec) {
    self->Disarm();
    if (ec) {
      self->Finish();
      return;
    }
    self->ReadHead();
  });
}

void Connection::ReadHead() {
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(static_cast<uint32_t>(server_->opts.max_header_bytes));
  // A head mostly arrives whole, with its first bytes: what is there is read at once, without
  // waiting, and only a head that is not complete yet is waited for.
  error_code ec;
  stream_->set_sync_deadline(net::Stream::Deadline{});
  bhttp::read_header(*stream_, buffer_, *parser_, ec);
  stream_->set_sync_deadline(net::Stream::Deadline::max());
  if (ec != asio::error::timed_out) {
    OnHead(ec);
    return;
  }
  Arm(std::chrono::steady_clock::now() + server_->opts.header_timeout);
  bhttp::async_read_header(*stream_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) {
                             if (self->Disarm() && ec) ec = asio::error::timed_out;
                             self->OnHead(ec);
                           });
}

void Connection::OnHead(error_code ec) {
  if (ec && ec != bhttp::error::header_limit && !IsParseError(ec)) {
    // The client went away, broke the connection or ran out of time: nothing to answer.
    if (ec != asio::error::timed_out && ec != asio::error::operation_aborted) peer_ended_ = true;
    Finish();
    return;
  }
  head_error_ = ec;
  head_read_ = std::chrono::steady_clock::now();
  if (!ec) SetState(State::kActive);
  if (ec || !AsksForUpgrade(*parser_)) {
    // Here, on the strand: nothing else of the connection runs until the request is over.
    ServeRequest();
    return;
  }
  // Deferred: a WebSocket's upgrade runs outside the strand, on this thread once the strand's
  // handler has returned, so that the reads and writes it starts can run on the strand.
  asio::defer(*ioc_, [self = shared_from_this()] { self->ServeRequest(); });
}

void Connection::ServeRequest() {
  Next next = Next::kEnd;
  {
    IoPool::Blocking blocking(server_->pool);
    try {
      if (head_error_ == bhttp::error::header_limit) {
        next = Refuse("431 Request Header Fields Too Large");
      } else if (head_error_) {
        next = Refuse("400 Bad Request");
      } else {
        next = ServeOne();
      }
    } catch (const std::exception& e) {
      // A library refusal (such as an unusable header from a handler) ends this connection
      // only, never the process.
      Logf("http: connection from {}:{} ended: {}", remote_ip, remote_port, e.what());
      next = Next::kEnd;
    }
  }
  Continue(next);
}

void Connection::Continue(Next next) {
  switch (next) {
    case Next::kIdle:
      // What an idle connection keeps of its last request is not worth its memory.
      if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();
      WaitIdle();
      return;
    case Next::kHead:  // a further request already arrived with the last one
      if (!EnterIdle()) {
        Finish();
        return;
      }
      // Through the strand's queue: a client that sends many requests at once would otherwise
      // have them served ever deeper on one stack.
      asio::post(strand_, [self = shared_from_this()] { self->ReadHead(); });
      return;
    case Next::kEnd:
      Finish();
      return;
    case Next::kCloseTls:
      CloseTls();
      return;
    case Next::kLinger:
      LingerClose();
      return;
    case Next::kUpgraded:  // the WebSocket ends the connection
      return;
  }
}

void Connection::Finish() {
  body_ = {};
  parser_.reset();
  StopHangupWatch();
  {
    std::lock_guard lock(server_->mu);
    fd = -1;
  }
  if (stream_) {
    error_code ec;
    beast::get_lowest_layer(*stream_).socket().close(ec);
  }
  server_->OnConnectionEnd(this);
}

void Connection::EndUpgraded() {
  {
    std::lock_guard lock(server_->mu);
    fd = -1;
  }
  server_->OnConnectionEnd(this);
}

void Connection::CloseTls() {
  if (peer_ended_) {
    // The client's stream is over: no close_notify of its own will follow, and the socket
    // must not be read again. Ours is sent without waiting for one.
    SSL* ssl = stream_->native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  }
  Arm(std::chrono::steady_clock::now() + kTlsCloseWait);
  stream_->AsyncShutdown([self = shared_from_this()](error_code) {
    self->Disarm();
    self->Finish();
  });
}

void Connection::LingerClose() {
  if (::shutdown(beast::get_lowest_layer(*stream_).socket().native_handle(), SHUT_WR) != 0) {
    Finish();
    return;
  }
  Arm(std::chrono::steady_clock::now() + kLingerWait);
  Drain();
}

void Connection::Drain() {
  // Raw bytes: the TLS session is over for this side.
  auto& sock = beast::get_lowest_layer(*stream_).socket();
  sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (!ec) {
      char scratch[16 * 1024];
      for (;;) {
        const ssize_t n = ::recv(self->hangup_fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          self->Drain();
          return;
        }
        break;  // the end of the client's stream, or a failure
      }
    }
    self->Disarm();
    self->Finish();
  });
}

Connection::Next Connection::Refuse(std::string_view status_line, std::string_view detail) {
  // Bounded like the headers: a client that does not read its refusal is not waited for.
  stream_->set_sync_deadline(std::chrono::steady_clock::now() + server_->opts.header_timeout);
  const std::string text = ErrorAnswer(status_line, detail);
  error_code ec;
  asio::write(*stream_, asio::buffer(text), ec);
  stream_->set_sync_deadline(net::Stream::Deadline::max());
  return ec ? Next::kEnd : Next::kLinger;
}

Connection::Next Connection::ServeOne() {
  const ServerOptions& opts = server_->opts;
  RequestParser& parser = *parser_;
  Request req;
  req.method = parser.method();
  req.target = parser.target();
  req.version = parser.version();
  req.headers = parser.headers();
  req.remote_ip = remote_ip;
  req.remote_port = remote_port;
  if (auto refusal = FramingRefusal(req)) {
    return Refuse(refusal->first, refusal->second);
  }
  if (!ParseTarget(req.target, req)) return Refuse("400 Bad Request");

  parser.eager(true);
  body_ = BodyState{};
  body_.parser = &parser;
  body_.deadline = head_read_ + opts.body_timeout;
  body_.expect_continue = !parser.is_done() && req.version >= 11 &&
                          AsciiEqualFold(req.Header("Expect"), "100-continue");
  auto body = std::make_shared<ConnectionBody>(this);
  req.body_source = body;
  req.body_limit = opts.max_body_bytes;

  Response resp = CallHandler(req);
  body->Detach();

  if (resp.upgrade) {
    body_ = {};
    return Upgrade(parser, req, resp);
  }
  if (const ErrorKind* failure = body_.failure) {
    // The handler's answer rests on a body it could not read: the server's refusal replaces
    // it, and whatever is left on the wire must not be read as a further request.
    body_ = {};
    if (failure == &kRequestBodyTooLarge) {
      return Refuse("413 Request Entity Too Large", "request body too large");
    } else if (failure == &kRequestBodyTimeout) {
      return Refuse("408 Request Timeout", "request body not received in time");
    } else if (failure == &kRequestBodyMalformed) {
      return Refuse("400 Bad Request", "malformed request body");
    }
    return Next::kEnd;  // a client that went away gets no answer
  }
  const bool body_read = parser.is_done() || DiscardBody();
  body_ = {};
  const Next next = WriteResponse(req, resp, parser.keep_alive() && body_read, !body_read);
  parser_.reset();
  if (next == Next::kIdle && buffer_.size() > 0) return Next::kHead;
  return next;
}

Result<size_t> Connection::ReadBody(char* buf, size_t n, uint64_t limit) {
  if (body_.parser == nullptr) return Failf("http: request body read outside its request");
  if (body_.failure != nullptr) return Fail(*body_.failure);
  RequestParser& parser = *body_.parser;
  if (parser.is_done() || n == 0) return size_t{0};
  auto fail = [&](const ErrorKind& kind) -> Result<size_t> {
    body_.failure = &kind;
    return Fail(kind);
  };
  // A body announced longer than the limit is refused without reading a byte of it.
  if (auto declared = parser.declared_length(); declared && *declared > limit) {
    return fail(kRequestBodyTooLarge);
  }
  if (body_.expect_continue && !body_.continue_sent) {
    body_.continue_sent = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    stream_->set_sync_deadline(body_.deadline);
    asio::write(*stream_, asio::buffer(kContinue), ec);
    stream_->set_sync_deadline(net::Stream::Deadline::max());
    if (ec) return fail(ec == asio::error::timed_out ? kRequestBodyTimeout : kRequestBodyBroken);
  }
  if (body_.received >= limit) {
    // At the limit: one more byte tells a complete body from a longer one.
    char probe;
    VESK_ASSIGN_OR_RETURN(size_t more, ReadBodyBytes(&probe, 1));
    if (more > 0) return fail(kRequestBodyTooLarge);
    return size_t{0};
  }
  return ReadBodyBytes(buf, static_cast<size_t>(std::min<uint64_t>(n, limit - body_.received)));
}

Result<size_t> Connection::ReadBodyBytes(char* buf, size_t n) {
  if (body_.ended != nullptr) {
    body_.failure = body_.ended;
    return Fail(*body_.ended);
  }
  RequestParser& parser = *body_.parser;
  parser.SetBodyBuffer(buf, n);
  error_code ec;
  stream_->set_sync_deadline(body_.deadline);
  while (!ec && parser.body_room() == n && !parser.is_done()) {
    bhttp::read_some(*stream_, buffer_, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
  }
  stream_->set_sync_deadline(net::Stream::Deadline::max());
  const size_t got = n - parser.body_room();
  parser.SetBodyBuffer(nullptr, 0);
  body_.received += got;
  if (!ec) return got;
  const ErrorKind& kind = ec == asio::error::timed_out ? kRequestBodyTimeout
                          : IsParseError(ec)           ? kRequestBodyMalformed
                                                       : kRequestBodyBroken;
  // The end of the client's stream (with or without close_notify) or a broken connection.
  if (&kind == &kRequestBodyBroken) peer_ended_ = true;
  if (got > 0) {
    // The bytes go to the reader now, the failure with its next read.
    body_.ended = &kind;
    return got;
  }
  body_.failure = &kind;
  return Fail(kind);
}

bool Connection::DiscardBody() {
  // A client that waits for "100 Continue" may never send its body: the connection cannot
  // tell where the next request would start.
  if (body_.expect_continue && !body_.continue_sent) return false;
  uint64_t budget = server_->opts.max_discard_bytes;
  if (auto declared = body_.parser->declared_length();
      declared && *declared - body_.received > budget) {
    return false;
  }
  char scratch[16 * 1024];
  while (!body_.parser->is_done()) {
    if (budget == 0) return false;
    auto got = ReadBody(scratch, static_cast<size_t>(std::min<uint64_t>(sizeof scratch, budget)),
                        std::numeric_limits<uint64_t>::max());
    if (!got) return false;
    budget -= *got;
  }
  return true;
}

void Connection::StopHangupWatch() {
  // A socket that was closed left the watcher's set; its number may already name another
  // connection's socket, whose watch must stay.
  if (!hangup_) return;
  const bool open = stream_ && beast::get_lowest_layer(*stream_).socket().is_open();
  server_->watcher.Unregister(hangup_, open ? hangup_fd_ : -1);
  hangup_.reset();
}

Response Connection::CallHandler(Request& req) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  req.ctx = ctx;
  bool cancelled_at_start;
  {
    std::lock_guard lock(ctx_mu);
    request_ctx = ctx;
    cancelled_at_start = server_->requests_cancelled.load();
  }
  // A request that begins after a shutdown cancelled those running hears the stop too.
  if (cancelled_at_start) ctx->Cancel();
  if (hangup_) hangup_->Arm(ctx);
  Response resp;
  try {
    resp = server_->opts.handler ? server_->opts.handler(req) : Response::NotFound();
  } catch (const std::exception& e) {
    Logf("http: panic serving {}: {}", req.RemoteAddr(), e.what());
    resp = Response::PlainError(500, "Internal Server Error");
    resp.SetHeader("Connection", "close");
  } catch (...) {
    Logf("http: panic serving {}: unknown exception", req.RemoteAddr());
    resp = Response::PlainError(500, "Internal Server Error");
    resp.SetHeader("Connection", "close");
  }
  if (hangup_) hangup_->Disarm();
  cancel();
  {
    std::lock_guard lock(ctx_mu);
    request_ctx.reset();
  }
  return resp;
}

Connection::Next Connection::WriteResponse(const Request& req, const Response& resp,
                                           bool keep_alive, bool linger) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  // A status outside 100..999 cannot be written; Go's net/http refuses it too.
  res.result(resp.status >= 100 && resp.status <= 999 ? static_cast<unsigned>(resp.status) : 500u);
  bool close_requested = false;
  for (const auto& [name, value] : resp.headers) {
    if (!IsToken(name)) continue;
    if (AsciiEqualFold(name, "Content-Length") || AsciiEqualFold(name, "Transfer-Encoding")) {
      continue;  // framing is ours
    }
    if (AsciiEqualFold(name, "Connection")) {
      close_requested = close_requested || AsciiEqualFold(value, "close");
      continue;
    }
    res.insert(name, SafeHeaderValue(value));
  }
  if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());

  const bool head = req.method == "HEAD";
  const bool bodiless =
      (resp.status >= 100 && resp.status < 200) || resp.status == 204 || resp.status == 304;
  if (!bodiless && !resp.body.empty() && res.find(bhttp::field::content_type) == res.end()) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  keep_alive = keep_alive && !close_requested && !ShuttingDown();
  if (!bodiless) {
    if (!head) res.body() = resp.body;
    res.content_length(resp.body.size());
  }
  res.keep_alive(keep_alive);

  bhttp::response_serializer<bhttp::string_body> sr(res);
  if (head) sr.split(true);
  error_code ec;
  if (head) {
    bhttp::write_header(*stream_, sr, ec);
  } else {
    bhttp::write(*stream_, sr, ec);
  }
  if (ec) return Next::kEnd;
  if (keep_alive) return Next::kIdle;
  return linger && !peer_ended_ ? Next::kLinger : Next::kCloseTls;
}

Connection::Next Connection::Upgrade(const RequestParser& parser, const Request& req,
                                     const Response& resp) {
  // Not a sound WebSocket handshake (or one that carries a body): answer it ourselves and
  // close. Leaving it to the WebSocket layer would hold the connection for the TLS close
  // handshake until its handshake limit ran out.
  Status handshake = CheckWebSocketHandshake(req);
  if (handshake && !parser.is_done()) handshake = Failf("websocket: the handshake has a body");
  if (!handshake) {
    Response bad = Response::PlainError(400, handshake.error().message());
    return WriteResponse(req, bad, false, !parser.is_done());
  }
  bhttp::request<bhttp::empty_body> msg;
  msg.method_string(req.method);
  msg.target(req.target);
  msg.version(req.version);
  // Each field fits: the parser refuses longer ones.
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  // The WebSocket reads its socket itself and sees its client go.
  StopHangupWatch();
  auto ws = std::make_shared<WebSocketConn>(shared_from_this(), std::move(*stream_), strand_,
                                            server_->opts);
  stream_.reset();
  SetState(State::kUpgraded);
  if (ws->Accept(msg, resp.headers)) {
    ws->StopIo();
    return Next::kEnd;
  }
  ws->StartIo();
  try {
    resp.upgrade(ws);
  } catch (const std::exception& e) {
    Logf("http: panic serving websocket {}:{}: {}", remote_ip, remote_port, e.what());
  } catch (...) {
    Logf("http: panic serving websocket {}:{}", remote_ip, remote_port);
  }
  // A connection read on the I/O threads ends when its reading does.
  if (ws->ReadingAsync()) return Next::kUpgraded;
  ws->Close();
  ws->StopIo();
  return Next::kEnd;
}

}  // namespace vesk::http::internal
