/*
 * Starts, steers and tears down the fake server from the test's thread, while one background
 * thread runs the sockets. Starting opens a loopback listener, queues the first accept and then
 * launches that thread; destruction closes everything on it and joins it. Behaviour switches,
 * scripted answers and recorded traffic sit behind one mutex, and the I/O thread picks up a
 * changed switch when it next reads it. Calls that act on live connections are posted to the I/O
 * thread instead, and the caller blocks until they have run.
 */
#include "fakes/fake_discord.h"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <future>
#include <iostream>

#include "base/json_writer.h"
#include "fakes/fake_discord_impl.h"
#include "fakes/test_pki.h"

namespace vesk::testing {

namespace fake_discord {

// Built on the first call and kept for the whole process, so the CA a client gets from CaPem
// matches the certificate of every fake started in that process.
const Pki& TestPki() {
  static const Pki pki = [] {
    TestAuthority ca("Fake Discord Test CA");
    IssuedCert leaf = ca.Issue("127.0.0.1", "IP:127.0.0.1,DNS:localhost", 2);
    Pki p;
    p.ca_pem = ca.ca_pem();
    // The leaf has to come first: use_certificate_chain takes the first certificate as the
    // server's own and the rest as its chain.
    p.cert_pem = leaf.cert_pem + p.ca_pem;
    p.key_pem = leaf.key_pem;
    return p;
  }();
  return pki;
}

std::string ErrorJSON(std::string_view message, int64_t code) {
  JSONWriter w;
  w.BeginObject().Field("message", message).Field("code", code).EndObject();
  return w.Take();
}

}  // namespace fake_discord

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using fake_discord::GwConn;
using fake_discord::Pki;
using fake_discord::tcp;
using fake_discord::TestPki;
using Impl = FakeDiscord::Impl;
using SteadyClock = std::chrono::steady_clock;

}  // namespace

std::string Impl::GatewayURL() const {
  return fmt::format("{}://127.0.0.1:{}", opts.tls ? "wss" : "ws", port);
}

// Blocks until the I/O thread has run the task, so it must not be called on that thread, which
// would wait for itself. The caller must not hold mu either, since Send locks it inside fn.
void Impl::ForEachConn(const std::function<void(GwConn&)>& fn) {
  std::promise<void> done;
  asio::post(ioc, [&] {
    // The connections are copied out first, so the loop does not depend on conns staying unchanged
    // while fn runs, and each one stays alive until its turn is over.
    std::vector<std::shared_ptr<GwConn>> list;
    for (auto& [id, c] : conns) list.push_back(c);
    for (auto& c : list) fn(*c);
    done.set_value();
  });
  done.get_future().wait();
}

std::unique_ptr<FakeDiscord> FakeDiscord::Start(FakeDiscordOptions options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  if (impl->opts.tls) {
    const Pki& pki = TestPki();
    impl->ssl_ctx.use_certificate_chain(asio::buffer(pki.cert_pem));
    impl->ssl_ctx.use_private_key(asio::buffer(pki.key_pem), ssl::context::pem);
  }
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, so several fakes can run side by side; the real
  // number is read back once the listener is up.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported.
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "fake discord: cannot listen: " << ec.message() << "\n";
    return nullptr;
  }
  impl->port = impl->acceptor.local_endpoint().port();
  // The accept is queued before the thread starts, because run() returns at once when the context
  // has no work. The port is also set by then, as the I/O thread reads it without a lock.
  impl->Accept();
  Impl* raw = impl.get();
  // The thread gets a plain pointer: a shared one would let the running thread keep its own owner
  // alive. The destructor joins it before Impl can go.
  impl->thread = std::jthread([raw] { raw->ioc.run(); });
  return std::unique_ptr<FakeDiscord>(new FakeDiscord(std::move(impl)));
}

FakeDiscord::~FakeDiscord() {
  Impl* i = impl_.get();
  std::promise<void> done;
  // The acceptor and conns belong to the I/O thread, so they are closed there. Waiting for the
  // promise makes sure this has happened before stop() keeps queued handlers from running.
  asio::post(i->ioc, [i, &done] {
    boost::system::error_code ignored;
    i->acceptor.close(ignored);
    for (auto& [id, c] : i->conns) c->Drop();
    done.set_value();
  });
  done.get_future().wait();
  i->ioc.stop();
  if (i->thread.joinable()) i->thread.join();
  // With the thread joined, nothing else touches the map, so it can be emptied from here.
  i->conns.clear();
}

uint16_t FakeDiscord::port() const { return impl_->port; }

std::string FakeDiscord::gateway_url() const { return impl_->GatewayURL(); }

std::string FakeDiscord::api_url() const {
  return fmt::format("{}://127.0.0.1:{}/api/v10", impl_->opts.tls ? "https" : "http", port());
}

const std::string& FakeDiscord::CaPem() { return TestPki().ca_pem; }

void FakeDiscord::AddGuild(FakeGuild guild) {
  std::lock_guard lock(impl_->mu);
  impl_->guilds.push_back(std::move(guild));
}

void FakeDiscord::SetAckHeartbeats(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ack_heartbeats = on;
}

void FakeDiscord::SetRefuseResume(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_resume = on;
}

void FakeDiscord::SetIdentifyClose(int code, std::string reason) {
  // Code and reason change under one lock, so an IDENTIFY never sees the new code with the old
  // reason.
  std::lock_guard lock(impl_->mu);
  impl_->identify_close = code;
  impl_->identify_close_reason = std::move(reason);
}

void FakeDiscord::SetSendGuildCreate(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->send_guild_create = on;
}

void FakeDiscord::SetIgnoreIdentify(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ignore_identify = on;
}

void FakeDiscord::SetRejectConnections(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->reject = on;
}

void FakeDiscord::SetHeartbeatInterval(int ms) {
  std::lock_guard lock(impl_->mu);
  // The interval is read when a gateway connection is accepted and sent in its HELLO, so
  // connections already open keep the one they were given.
  impl_->hb_interval = ms;
}

void FakeDiscord::DropConnections() {
  impl_->ForEachConn([](GwConn& c) { c.Drop(); });
}

void FakeDiscord::CloseConnections(int code, std::string reason) {
  impl_->ForEachConn([&](GwConn& c) { c.Close(code, reason); });
}

void FakeDiscord::SendReconnect() {
  impl_->ForEachConn([](GwConn& c) { c.Send(R"({"op":7,"d":null})"); });
}

void FakeDiscord::SendInvalidSession(bool resumable) {
  impl_->ForEachConn(
      [&](GwConn& c) { c.Send(resumable ? R"({"op":9,"d":true})" : R"({"op":9,"d":false})"); });
}

void FakeDiscord::SendHeartbeatRequest() {
  impl_->ForEachConn([](GwConn& c) { c.Send(R"({"op":1,"d":null})"); });
}

void FakeDiscord::SendDispatch(std::string type, std::string data_json) {
  Impl* i = impl_.get();
  i->ForEachConn([&](GwConn& c) {
    // A connection that has not identified or resumed has no session and is skipped. The frame is
    // built per connection because sequences belong to sessions: with sessions at 4 and 9, the
    // same event goes out as 5 and 10.
    if (!c.session_id.empty()) c.Send(i->Dispatch(c, type, data_json));
  });
}

void FakeDiscord::StartMessageFlood(std::string data_json) {
  impl_->ForEachConn([&](GwConn& c) {
    if (!c.session_id.empty()) c.Flood(data_json);
  });
}

void FakeDiscord::StopMessageFlood() {
  // Empty data ends the flood. A flood frame already queued or being written still goes out.
  impl_->ForEachConn([](GwConn& c) { c.Flood(""); });
}

uint64_t FakeDiscord::FloodFramesSent() const { return impl_->flood_sent.load(); }

void FakeDiscord::QueueRestAnswer(const std::string& method, const std::string& path,
                                  RestAnswer answer) {
  std::lock_guard lock(impl_->mu);
  // The key is method, space, path, for example "GET /api/v10/guilds/1/roles". Repeated calls add
  // to the same queue, whereas SetRestAnswer replaces its single entry.
  impl_->queued[method + " " + path].push_back(std::move(answer));
}

void FakeDiscord::SetRestAnswer(const std::string& method, const std::string& path,
                                RestAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->fixed[method + " " + path] = std::move(answer);
}

void FakeDiscord::SetRestDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->rest_delay = delay;
}

void FakeDiscord::SetSendBucket(int limit, std::chrono::milliseconds window) {
  std::lock_guard lock(impl_->mu);
  impl_->send_limit = limit;
  impl_->send_window = window;
  // Windows counted under the old limit are forgotten, so each channel starts with a full bucket.
  impl_->send_windows.clear();
}

int FakeDiscord::BucketOverruns() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bucket_overruns;
}

std::vector<GatewayFrame> FakeDiscord::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<GatewayFrame> FakeDiscord::SentFrames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

std::vector<GatewayFrame> FakeDiscord::FramesWithOp(int op) const {
  std::vector<GatewayFrame> out;
  // Frames() returns a copy, so moving frames out of it leaves the record itself intact.
  for (GatewayFrame& f : Frames()) {
    if (f.op == op) out.push_back(std::move(f));
  }
  return out;
}

std::vector<GatewayEnd> FakeDiscord::Ends() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ends;
}

std::vector<RestRequest> FakeDiscord::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeDiscord::Connections() const {
  std::lock_guard lock(impl_->mu);
  // Counted when the upgrade request arrives, so connections turned away by SetRejectConnections
  // are included; OpenConnections counts only those whose WebSocket handshake finished.
  return impl_->connections;
}

int FakeDiscord::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_connections;
}

int FakeDiscord::RestConnectionsEnded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rest_connections_ended;
}

bool FakeDiscord::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // The condition is tested before the deadline, so even a zero timeout gets one try. With 12 ms
    // the tries fall at about 0, 5, 10 and 15 ms, and a success on the last still counts. No lock
    // is held here, so pred may call the getters.
    if (pred()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vesk::testing
