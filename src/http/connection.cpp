#include "http/connection.h"

#include <sys/socket.h>

#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "http/websocket_conn.h"

namespace vesk::http::internal {
namespace {

using boost::system::error_code;

// How long a closing connection waits for the client's TLS close_notify.
constexpr std::chrono::milliseconds kTlsCloseWait{250};

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

std::string_view AsStd(beast::string_view v) { return std::string_view(v.data(), v.size()); }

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

std::string ErrorAnswer(std::string_view status_line) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status_line, status_line);
}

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

}  // namespace

void Connection::SetState(State s) {
  std::lock_guard lock(server_->mu);
  state = s;
  server_->cv.notify_all();
}

bool Connection::EnterIdle() {
  std::lock_guard lock(server_->mu);
  if (server_->shutting_down) return false;
  state = State::kIdle;
  server_->cv.notify_all();
  return true;
}

bool Connection::ShuttingDown() {
  std::lock_guard lock(server_->mu);
  return server_->shutting_down;
}

void Connection::PostCloseIfIdleLocked() {
  if (close_posted) return;
  close_posted = true;
  asio::post(ioc, [this] {
    std::lock_guard lock(server_->mu);
    close_posted = false;
    if (state == State::kIdle && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  });
}

ContextPtr Connection::ForceCloseLocked() {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  return request_ctx;
}

void Connection::WriteRaw(const std::string& text) {
  RunOp(ioc, [&](auto handler) { asio::async_write(*stream_, asio::buffer(text), handler); });
}

void Connection::CloseTls() {
  beast::get_lowest_layer(*stream_).expires_after(kTlsCloseWait);
  RunOp(ioc, [&](auto handler) { stream_->async_shutdown(handler); });
}

void Connection::Run() {
  stream_.emplace(std::move(socket), server_->ssl_ctx);
  try {
    ServeRequests();
  } catch (const std::exception& e) {
    // A library refusal (such as an unusable header from a handler) ends this connection
    // only, never the process.
    Logf("http: connection from {}:{} ended: {}", remote_ip, remote_port, e.what());
  }

  {
    std::lock_guard lock(server_->mu);
    fd = -1;
  }
  if (stream_) {
    error_code ec;
    beast::get_lowest_layer(*stream_).socket().close(ec);
    stream_.reset();
  }
  server_->OnConnectionEnd(this);
}

void Connection::ServeRequests() {
  const ServerOptions& opts = server_->opts;
  auto& tcp_layer = beast::get_lowest_layer(*stream_);

  tcp_layer.expires_after(opts.header_timeout);
  if (RunOp(ioc,
            [&](auto handler) { stream_->async_handshake(ssl::stream_base::server, handler); })) {
    return;
  }

  for (bool first = true;; first = false) {
    if (!first && buffer_.size() == 0) {
      // Between requests there is no time limit; the header limit starts with the first
      // byte of the next request.
      if (!EnterIdle()) return;
      tcp_layer.expires_never();
      size_t got = 0;
      error_code ec = RunOp(ioc, [&](auto handler) {
        stream_->async_read_some(buffer_.prepare(4096), [&got, handler](error_code e, size_t n) {
          got = n;
          handler(e);
        });
      });
      buffer_.commit(got);
      if (ec && got == 0) return;
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.max_header_bytes));
    parser.body_limit(opts.max_body_bytes);

    tcp_layer.expires_after(opts.header_timeout);
    error_code ec = RunOp(
        ioc, [&](auto handler) { bhttp::async_read_header(*stream_, buffer_, parser, handler); });
    tcp_layer.expires_never();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        WriteRaw(ErrorAnswer("431 Request Header Fields Too Large"));
      } else if (ec == bhttp::error::body_limit) {
        WriteRaw(ErrorAnswer("413 Request Entity Too Large"));
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        WriteRaw(ErrorAnswer("400 Bad Request"));
      }
      return;
    }
    SetState(State::kActive);

    auto& header = parser.get();
    const bool expects_body =
        parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    if (expects_body && header.version() >= 11 &&
        AsciiEqualFold(AsStd(header[bhttp::field::expect]), "100-continue")) {
      WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    ec = RunOp(ioc, [&](auto handler) { bhttp::async_read(*stream_, buffer_, parser, handler); });
    if (ec) {
      if (ec == bhttp::error::body_limit) WriteRaw(ErrorAnswer("413 Request Entity Too Large"));
      return;
    }

    bhttp::request<bhttp::string_body> msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!ParseTarget(req.target, req)) {
      WriteRaw(ErrorAnswer("400 Bad Request"));
      return;
    }
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    req.remote_ip = remote_ip;
    req.remote_port = remote_port;

    Response resp = CallHandler(req);
    if (resp.upgrade) {
      Upgrade(std::move(msg), resp);
      return;
    }
    if (!WriteResponse(msg, resp)) return;
  }
}

Response Connection::CallHandler(Request& req) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  req.ctx = ctx;
  int watched_fd;
  {
    std::lock_guard lock(server_->mu);
    request_ctx = ctx;
    watched_fd = fd;
  }
  uint64_t watch = server_->watcher.Watch(watched_fd, [c = ctx] { c->Cancel(); });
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
  server_->watcher.Unwatch(watch);
  cancel();
  {
    std::lock_guard lock(server_->mu);
    request_ctx.reset();
  }
  return resp;
}

bool Connection::WriteResponse(const bhttp::request<bhttp::string_body>& msg,
                               const Response& resp) {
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

  const bool head = msg.method() == bhttp::verb::head;
  const bool bodiless =
      (resp.status >= 100 && resp.status < 200) || resp.status == 204 || resp.status == 304;
  if (!bodiless && !resp.body.empty() && res.find(bhttp::field::content_type) == res.end()) {
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  const bool keep_alive = msg.keep_alive() && !close_requested && !ShuttingDown();
  if (!bodiless) {
    if (!head) res.body() = resp.body;
    res.content_length(resp.body.size());
  }
  res.keep_alive(keep_alive);

  bhttp::response_serializer<bhttp::string_body> sr(res);
  if (head) sr.split(true);
  error_code ec;
  if (head) {
    ec = RunOp(ioc, [&](auto handler) { bhttp::async_write_header(*stream_, sr, handler); });
  } else {
    ec = RunOp(ioc, [&](auto handler) { bhttp::async_write(*stream_, sr, handler); });
  }
  if (ec) return false;
  if (!keep_alive) {
    CloseTls();
    return false;
  }
  return true;
}

void Connection::Upgrade(bhttp::request<bhttp::string_body> msg, const Response& resp) {
  if (!beast::websocket::is_upgrade(msg)) {
    // Not a WebSocket handshake at all: answer it ourselves and close. Leaving it to the
    // WebSocket layer would hold the connection for the TLS close handshake until its
    // handshake limit ran out.
    Response bad = Response::PlainError(400, "Bad Request");
    bad.SetHeader("Connection", "close");
    WriteResponse(msg, bad);
    return;
  }
  beast::get_lowest_layer(*stream_).expires_never();
  auto ws = std::make_shared<WebSocketConn>(shared_from_this(), std::move(*stream_), server_->opts);
  stream_.reset();
  SetState(State::kUpgraded);
  if (ws->Accept(msg, resp.headers)) {
    {
      std::lock_guard lock(server_->mu);
      fd = -1;
    }
    ws->StopIo();
    return;
  }
  ws->StartIo();
  try {
    resp.upgrade(ws);
  } catch (const std::exception& e) {
    Logf("http: panic serving websocket {}:{}: {}", remote_ip, remote_port, e.what());
  } catch (...) {
    Logf("http: panic serving websocket {}:{}", remote_ip, remote_port);
  }
  ws->Close();
  {
    std::lock_guard lock(server_->mu);
    fd = -1;
  }
  ws->StopIo();
}

}  // namespace vesk::http::internal
