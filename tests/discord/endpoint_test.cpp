// The Discord addresses: encrypted transport unless the host is this machine.
#include "discord/endpoint.h"

#include <gtest/gtest.h>

#include "support/loopback_cases.h"

namespace vesk::discord {
namespace {

// Feeds address strings to GatewayEndpoint() and APIEndpoint() and compares the normalised URL, or
// the text of the refusal, with what is expected. Nothing is connected to. The first two tests pin
// exact results for each function, and the last runs both over one shared host table, so they must
// agree on which hosts may go without encryption.
TEST(EndpointTest, GatewayAddresses) {
  struct Case {
    std::string url;
    std::string want_url;  // empty: refused
    // A substring of the refusal, so a case may give just the telling part. Left empty on a
    // refused case it would match any message.
    std::string want_error;
  };
  const Case cases[] = {
      {"wss://gateway.discord.gg", "wss://gateway.discord.gg:443/?v=10&encoding=json", ""},
      {" wss://gateway.discord.gg/ ", "wss://gateway.discord.gg:443/?v=10&encoding=json", ""},
      {"wss://gw.example.com:8443/path?x=1",
       "wss://gw.example.com:8443/path?x=1&v=10&encoding=json", ""},
      {"ws://127.0.0.1:9000", "ws://127.0.0.1:9000/?v=10&encoding=json", ""},
      {"ws://127.5.6.7", "ws://127.5.6.7:80/?v=10&encoding=json", ""},
      {"ws://localhost:9000", "ws://localhost:9000/?v=10&encoding=json", ""},
      {"ws://[::1]:9000", "ws://[::1]:9000/?v=10&encoding=json", ""},
      {"ws://gateway.discord.gg", "",
       "discord gateway address \"ws://gateway.discord.gg\": ws:// is only allowed for a loopback "
       "host"},
      {"ws://10.0.0.1:80", "", "ws:// is only allowed for a loopback host"},
      {"ws://127.0.0.1.example.com", "", "ws:// is only allowed for a loopback host"},
      {"https://gateway.discord.gg", "",
       "the scheme must be wss:// (ws:// only for a loopback host)"},
      {"wss://user:pw@gateway.discord.gg", "", "user information is not allowed"},
      {"not an address", "", "discord gateway address \"not an address\""},
  };
  for (const Case& c : cases) {
    auto e = GatewayEndpoint(c.url, "discord gateway address");
    if (c.want_url.empty()) {
      // ASSERT ends the test here, before error() is read from a result that holds a value.
      ASSERT_FALSE(e.has_value()) << c.url;
      EXPECT_NE(e.error().message().find(c.want_error), std::string::npos)
          << c.url << ": " << e.error().message();
    } else {
      ASSERT_TRUE(e.has_value()) << c.url << ": " << e.error().message();
      EXPECT_EQ(e->url, c.want_url);
    }
  }
}

TEST(EndpointTest, APIAddresses) {
  auto e = APIEndpoint("https://discord.com/api/v10/");
  ASSERT_TRUE(e.has_value());
  // The port is written out and the trailing slash dropped.
  EXPECT_EQ(e->url, "https://discord.com:443/api/v10");
  EXPECT_TRUE(e->tls);
  e = APIEndpoint("http://127.0.0.1:5000/api/v10");
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->tls);
  e = APIEndpoint("http://discord.com/api/v10");
  ASSERT_FALSE(e.has_value());
  // The whole message is compared. Its label comes from APIEndpoint() itself, as the caller passes
  // none.
  EXPECT_EQ(e.error().message(),
            "discord api address \"http://discord.com/api/v10\": http:// is only allowed for a "
            "loopback host");
  EXPECT_FALSE(APIEndpoint("wss://discord.com/api").has_value());
  // A query is refused here, whereas the gateway address keeps its own.
  EXPECT_FALSE(APIEndpoint("https://discord.com/api?x=1").has_value());
}

// Plain http:// and ws:// go only to hosts of the shared loopback table ("localhost." is not
// one: the resolver sends it to DNS).
TEST(EndpointTest, LoopbackHosts) {
  for (const auto& c : testing::LoopbackHostCases()) {
    // The quotes make an empty host visible in the trace.
    SCOPED_TRACE('"' + c.host + '"');
    const std::string host = testing::UrlHost(c.host);
    EXPECT_EQ(APIEndpoint("http://" + host + ":5000/api/v10").has_value(), c.loopback);
    EXPECT_EQ(GatewayEndpoint("ws://" + host + ":5000/", "discord gateway address").has_value(),
              c.loopback);
    // The control: over https each non-empty host is accepted, so a refusal above is due to the
    // plain scheme and not to the way the host is written.
    EXPECT_TRUE(APIEndpoint("https://" + host + ":5000/api/v10").has_value() || c.host.empty());
  }
}

}  // namespace
}  // namespace vesk::discord
