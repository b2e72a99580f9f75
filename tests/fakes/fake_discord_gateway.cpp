// The fake Discord's gateway: the WebSocket after the upgrade, and the gateway's side of the
// protocol (HELLO, IDENTIFY and RESUME, heartbeats, dispatches).
#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>

#include "base/json.h"
#include "base/json_writer.h"
#include "fakes/fake_discord_impl.h"
#include "net/stream.h"
#include "net/websocket.h"

namespace vesk::testing {

using Impl = FakeDiscord::Impl;
using fake_discord::GwConn;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using fake_discord::SteadyClock;
using fake_discord::tcp;

// Runs wholly on the I/O thread, which is why its flags and queue need no lock. The map of open
// connections and the handler of each pending operation share ownership, so the object lives until
// the last of them lets go.
struct WsConn : GwConn, std::enable_shared_from_this<WsConn> {
  WsConn(net::Stream&& s, Impl* i) : ws(std::move(s)), impl(i) {}

  beast::tcp_stream& Tcp() { return ws.next_layer().next_layer(); }

  void Start(bhttp::request<bhttp::string_body> upgrade) {
    // The accept takes the request's head; an upgrade has no body.
    req = websocket::request_type(upgrade.base());
    // Only the handshakes are timed. There is no idle limit and no keep-alive ping, so a quiet
    // client is not cut off by the transport and heartbeats alone are left to the test.
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                  websocket::stream_base::none(), false});
    auto self = shared_from_this();
    ws.AsyncAccept(req, [self](const beast::error_code& ec) {
      if (ec) return;
      Impl& i = *self->impl;
      // Numbered and registered only after the handshake succeeds; a failed one leaves no trace in
      // conns, the open count or the recorded ends.
      self->id = ++i.next_conn;
      i.conns[self->id] = self;
      int interval;
      {
        std::lock_guard lock(i.mu);
        ++i.open_connections;
        interval = i.hb_interval;
      }
      // Sent after the lock is released, because Send locks mu itself and the mutex is not
      // recursive. Doubled braces print as single ones.
      self->Send(fmt::format(R"({{"op":10,"d":{{"heartbeat_interval":{}}}}})", interval));
      self->Read();
    });
  }

  void Read() {
    auto self = shared_from_this();
    ws.AsyncRead(buf, [self](const beast::error_code& ec, size_t) {
      if (ec) return self->End(ec);
      std::string text = beast::buffers_to_string(self->buf.data());
      // The buffer must be emptied after the text is copied, or the next frame would be appended
      // to this one.
      self->buf.consume(self->buf.size());
      self->impl->OnFrame(*self, text);
      if (!self->ended) self->Read();
    });
  }

  // Reached from a failed read, whatever the cause, so each accepted connection is recorded once.
  // A client closing with 1000 gives code 1000; a lost or dropped socket gives -1.
  void End(const beast::error_code& ec) {
    if (ended) return;
    ended = true;
    int code = -1;
    if (ec == websocket::error::closed) code = static_cast<int>(ws.reason().code);
    beast::error_code ignored;
    Tcp().socket().close(ignored);
    Impl& i = *impl;
    // This may release the map's reference; the read handler that called still holds one, so the
    // members used below remain valid.
    i.conns.erase(id);
    std::lock_guard lock(i.mu);
    --i.open_connections;
    i.ends.push_back({id, code, by_fake});
  }

  void Send(std::string text) override {
    if (ended || closing) return;
    {
      std::lock_guard lock(impl->mu);
      auto doc = ParseJSON(text);
      int64_t op = -1;
      if (doc && doc->is_object()) (void)JSONGet(*doc, "op", &op);
      // Recorded when queued, not when written, so a frame can show up here before the client has
      // it. Text without a readable op is kept as -1.
      impl->sent.push_back({id, static_cast<int>(op), text, SteadyClock::now()});
    }
    outq.push_back(std::move(text));
    DoWrite();
  }

  void Flood(std::string data_json) override {
    flood = std::move(data_json);
    DoWrite();
  }

  void DoWrite() {
    // A flood frame is made only when nothing is queued or being written. Ordinary frames
    // therefore go first, and since the next one waits for the write to finish, the client's
    // reading sets the pace instead of a growing queue.
    if (!writing && outq.empty() && !flood.empty() && !ended && !closing && !session_id.empty()) {
      outq.push_back(impl->Dispatch(*this, "MESSAGE_CREATE", flood));
      ++impl->flood_sent;
    }
    // A WebSocket stream allows one write at a time; the handler below starts the next.
    if (writing || outq.empty() || ended) return;
    writing = true;
    auto self = shared_from_this();
    // The write uses the string's memory in place. Adding to the back of a deque does not move its
    // elements, so the front stays put until the handler pops it.
    ws.AsyncWriteText(asio::buffer(outq.front()), [self](const beast::error_code& ec, size_t) {
      self->writing = false;
      self->outq.pop_front();
      if (ec) return;
      self->DoWrite();
    });
  }

  void Close(int code, std::string reason) override {
    if (ended || closing) return;
    // Set before the close starts, so later sends are dropped and no new flood frame is made. The
    // connection leaves conns only when its read fails.
    closing = true;
    by_fake = true;
    websocket::close_reason r(static_cast<std::uint16_t>(code));
    r.reason = reason;
    auto self = shared_from_this();
    ws.AsyncClose(r, [self](const beast::error_code&) {});
  }

  // Does not call End: closing the socket fails the pending read, whose handler does the
  // bookkeeping later. The destructor of FakeDiscord relies on this, as it calls Drop while
  // looping over conns and an erase inside the loop would break it.
  void Drop() override {
    if (ended) return;
    by_fake = true;
    beast::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().socket().close(ignored);
  }

  net::WebSocketStream ws;
  Impl* impl;
  websocket::request_type req;  // the upgrade request, kept for the accept
  beast::flat_buffer buf;
  std::deque<std::string> outq;
  bool writing = false;
  std::string flood;  // the MESSAGE_CREATE data sent again and again; empty: none
  bool ended = false;
  bool closing = false;
};

}  // namespace

void Impl::StartGateway(net::Stream stream, bhttp::request<bhttp::string_body> upgrade) {
  auto ws = std::make_shared<WsConn>(std::move(stream), this);
  ws->Start(std::move(upgrade));
}

void Impl::OnFrame(GwConn& conn, const std::string& text) {
  auto doc = ParseJSON(text);
  int64_t op = -1;
  if (doc && doc->is_object()) (void)JSONGet(*doc, "op", &op);
  bool ack;
  int close_code;
  std::string close_reason;
  bool refuse;
  bool ignore;
  {
    // The frame is recorded and the switches are copied under one lock, which must be released
    // before any answer, since Send takes it again. Unreadable frames are recorded with op -1 and
    // get no answer.
    std::lock_guard lock(mu);
    frames.push_back({conn.id, static_cast<int>(op), text, SteadyClock::now()});
    ack = ack_heartbeats;
    close_code = identify_close;
    close_reason = identify_close_reason;
    refuse = refuse_resume;
    ignore = ignore_identify;
  }
  const JSONValue* d = doc && doc->is_object() ? JSONField(*doc, "d") : nullptr;
  std::string token;
  if (d != nullptr && d->is_object()) (void)JSONGet(*d, "token", &token);
  switch (op) {
    case 1:
      if (ack) conn.Send(R"({"op":11})");
      break;
    case 2: {
      // The order decides when several switches are on: ignoring wins over the scripted close, and
      // that wins over the token check.
      if (ignore) break;
      if (close_code != 0) return conn.Close(close_code, close_reason);
      if (token != opts.token) return conn.Close(4004, "Authentication failed.");
      conn.session_id = "fake-session-" + std::to_string(++next_session);
      // The session must exist before READY is built, because Dispatch counts by session id.
      // Starting at 0 gives READY sequence 1, and the first GUILD_CREATE 2.
      sessions[conn.session_id] = 0;
      SendReady(conn);
      break;
    }
    case 6: {
      std::string session;
      if (d != nullptr && d->is_object()) (void)JSONGet(*d, "session_id", &session);
      if (token != opts.token) return conn.Close(4004, "Authentication failed.");
      // A refused resume leaves the connection open, so the client can still identify on it.
      if (refuse || !sessions.contains(session)) {
        conn.Send(R"({"op":9,"d":false})");
        break;
      }
      conn.session_id = session;
      // The sequence continues from the session's last one: after 7, RESUMED carries 8. The
      // client's own sequence is not read and missed events are not replayed.
      conn.Send(Dispatch(conn, "RESUMED", "{}"));
      break;
    }
    default:
      break;
  }
}

// Needs a connection with a session, since the lookup would otherwise create a counter. The data
// goes in as it is and must already be valid JSON; only the type is quoted.
std::string Impl::Dispatch(GwConn& conn, std::string_view type, std::string_view data) {
  int64_t seq = ++sessions[conn.session_id];
  return fmt::format(R"({{"op":0,"t":{},"s":{},"d":{}}})", JSONQuote(type), seq, data);
}

void Impl::SendReady(GwConn& conn) {
  std::vector<FakeGuild> gs;
  bool guild_create;
  {
    std::lock_guard lock(mu);
    // Copied so that the lock is free during the sends below.
    gs = guilds;
    guild_create = send_guild_create;
  }
  JSONWriter w;
  w.BeginObject().Field("v", 10);
  w.Key("user").BeginObject().Field("id", opts.bot_user_id).Field("username", "fake-bot");
  w.Field("discriminator", "0").Field("bot", true).EndObject();
  w.Key("guilds").BeginArray();
  // READY lists each guild by id as unavailable; its name and channels follow in GUILD_CREATE, if
  // that is switched on.
  for (const FakeGuild& g : gs)
    w.BeginObject().Field("id", g.id).Field("unavailable", true).EndObject();
  w.EndArray();
  w.Field("session_id", conn.session_id);
  w.Field("resume_gateway_url",
          opts.resume_gateway_url.empty() ? GatewayURL() : opts.resume_gateway_url);
  w.Key("application").BeginObject().Field("id", "900000000000000002").EndObject();
  w.EndObject();
  conn.Send(Dispatch(conn, "READY", w.str()));
  if (!guild_create) return;
  for (const FakeGuild& g : gs) {
    JSONWriter gw;
    gw.BeginObject().Field("id", g.id).Field("name", g.name).Field("unavailable", false);
    gw.Key("channels").BeginArray();
    for (const FakeChannel& c : g.channels) {
      gw.BeginObject().Field("id", c.id).Field("name", c.name).Field("type", 0).EndObject();
    }
    gw.EndArray().EndObject();
    conn.Send(Dispatch(conn, "GUILD_CREATE", gw.str()));
  }
}

}  // namespace vesk::testing
