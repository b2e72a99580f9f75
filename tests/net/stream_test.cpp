/*
 * Checks that bytes written to one end of a TLS connection come out unchanged at the other. Each
 * case builds a fresh TlsPair, whose constructor connects and runs both handshakes, so the test
 * body starts with a ready connection. The body then queues one gathered write on the client and
 * one read on the server. Both advance only while RunUntil drives the shared I/O context on the
 * test's own thread, so the handlers need no locking.
 */
#include "net/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/test_pki.h"

namespace vesk::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A TLS connection over loopback between two Streams on one I/O context.
struct TlsPair {
  TlsPair() {
    const testing::IssuedCert cert = authority.Issue("localhost", "IP:127.0.0.1", 1);
    server_ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    server_ctx.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    client_ctx.set_verify_mode(ssl::verify_none);

    // Port 0 lets the kernel pick a free port; the connect below learns it from local_endpoint().
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.emplace(ioc, &client_ctx);
    error_code server_ec, client_ec;
    bool server_done = false, client_done = false;
    acceptor.async_accept([&](error_code ec, tcp::socket socket) {
      if (ec) {
        server_ec = ec;
        server_done = true;
        return;
      }
      server.emplace(std::move(socket), &server_ctx);
      server->AsyncHandshake(boost::beast::role_type::server, [&](error_code e) {
        server_ec = e;
        server_done = true;
      });
    });
    client->next_layer().async_connect(acceptor.local_endpoint(), [&](error_code ec) {
      if (ec) {
        client_ec = ec;
        client_done = true;
        return;
      }
      client->AsyncHandshake(boost::beast::role_type::client, [&](error_code e) {
        client_ec = e;
        client_done = true;
      });
    });
    // Once no work is left, run_for returns before its 30 seconds are up and the context is
    // stopped. Without restart() a later run_one_for would return 0 without running a handler.
    ioc.run_for(std::chrono::seconds(30));
    ioc.restart();
    EXPECT_TRUE(server_done && client_done);
    EXPECT_FALSE(server_ec) << server_ec.message();
    EXPECT_FALSE(client_ec) << client_ec.message();
  }

  // Runs the context until `done` or the time limit.
  void RunUntil(const bool& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until) {
      // A 0 means a second without a handler or a context out of work; restart() clears the
      // stopped state for the next pass.
      if (ioc.run_one_for(std::chrono::seconds(1)) == 0) ioc.restart();
    }
  }

  testing::TestAuthority authority{"stream test authority"};
  asio::io_context ioc;
  ssl::context server_ctx{ssl::context::tls_server};
  ssl::context client_ctx{ssl::context::tls_client};
  // Declared after the I/O and TLS contexts, the streams are destroyed before them.
  std::optional<Stream> server;
  std::optional<Stream> client;
};

std::string Pattern(size_t n, size_t seed) {
  std::string out(n, '\0');
  // Seed 0 gives a, h, o, v, c; seed 1 starts at b. As 7 and 26 share no factor, 26 bytes in a row
  // all differ, which exposes shifted data.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return out;
}

// A write of several buffers arrives whole and in order, whatever their sizes against the TLS
// record (16 KiB): small ones are gathered into one record, larger ones go out as they are.
TEST(StreamTest, WritesOfManyBuffersArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"two small pieces", {3, 5}},
      {"a piece of a whole record first", {16384, 10, 20}},
      {"pieces crossing a record", {16000, 1000, 50000, 1}},
      {"many small pieces", std::vector<size_t>(40, 100)},
      {"empty pieces between", {0, 7, 0, 9}},
  };
  for (const Case& c : cases) {
    TlsPair pair;
    ASSERT_TRUE(pair.server && pair.client) << c.name;
    std::vector<std::string> pieces;
    std::string expected;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      pieces.push_back(Pattern(c.sizes[i], i));
      expected += pieces.back();
    }
    std::vector<asio::const_buffer> buffers;
    // Taken only once pieces is full: growing the vector moves its strings, and a short string may
    // hold its bytes inside itself, so earlier pointers would dangle.
    for (const std::string& p : pieces) buffers.push_back(asio::buffer(p));

    bool written = false, read = false;
    error_code write_ec, read_ec;
    size_t write_n = 0;
    asio::async_write(*pair.client, buffers, [&](error_code ec, size_t n) {
      write_ec = ec;
      write_n = n;
      written = true;
    });
    std::string got(expected.size(), '\0');
    asio::async_read(*pair.server, asio::buffer(got), [&](error_code ec, size_t) {
      read_ec = ec;
      read = true;
    });
    pair.RunUntil(written);
    pair.RunUntil(read);
    EXPECT_FALSE(write_ec) << c.name << ": " << write_ec.message();
    EXPECT_FALSE(read_ec) << c.name << ": " << read_ec.message();
    EXPECT_EQ(write_n, expected.size()) << c.name;
    // Comparing to a bool keeps a failure from printing both strings, 67001 bytes each in the
    // third case.
    EXPECT_TRUE(got == expected) << c.name;
  }
}

}  // namespace
}  // namespace vesk::net
