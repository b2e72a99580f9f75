// The REST client against the fake Discord: headers, encoded paths, failure texts with their
// status, transport failures, and Discord's rate limits.
#include "discord/rest.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "fakes/fake_discord.h"
#include "support/fake_clock.h"
#include "support/fake_game_process.h"

namespace vesk::discord {
namespace {

using std::chrono::milliseconds;
using testing::FakeDiscord;
using testing::FakeDiscordOptions;
using testing::RestAnswer;

// The token the fake accepts. It doubles as the needle that the tests search for in error texts
// and log lines.
constexpr char kToken[] = "rest-secret-token";

// The parameter chooses TLS (true) or plain HTTP (false), so each TEST_P here runs over both. The
// fake is started anew for every test, so queued answers and recorded requests do not carry over.
class RestTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fake_ = FakeDiscord::Start(FakeDiscordOptions{.tls = GetParam(), .token = kToken});
    ASSERT_NE(fake_, nullptr);
    fake_->AddGuild({"111111111111111111", "Guild One", {{"222222222222222222", "general"}}});
  }

  std::unique_ptr<RestClient> Client(RestOptions o = {}) {
    // Fills in what ties the client to this fake and leaves the caller's other options alone. Over
    // TLS the test CA has to be supplied, because the system does not know it.
    if (o.api_url.empty()) o.api_url = fake_->api_url();
    if (GetParam()) o.ca_pem = FakeDiscord::CaPem();
    return std::make_unique<RestClient>(std::string("Bot ") + kToken, std::move(o));
  }

  std::unique_ptr<FakeDiscord> fake_;
  ContextPtr ctx_ = Context::Background();
};

// Names the two runs "Tls" and "Plain" in the test output instead of numbering them.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RestTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(RestTest, GuildAndChannelWithTheBotsHeaders) {
  auto client = Client();
  auto g = client->GetGuild(ctx_, "111111111111111111");
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->name, "Guild One");
  auto c = client->GetChannel(ctx_, "222222222222222222");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->name, "general");
  EXPECT_EQ(c->guild_id, "111111111111111111");

  auto requests = fake_->Requests();
  // Two calls, two requests: neither look-up causes another. The assertion also guards the
  // indexing below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v10/guilds/111111111111111111");
  EXPECT_EQ(requests[0].authorization, std::string("Bot ") + kToken);
  // Discord asks bots for a user agent of this form: DiscordBot, then an address and a version in
  // brackets.
  EXPECT_EQ(requests[0].user_agent, "DiscordBot (https://vesk.invalid/vesk-server, 0.2.0)");
  EXPECT_EQ(requests[1].target, "/api/v10/channels/222222222222222222");
}

TEST_P(RestTest, PathSegmentsAreEncoded) {
  auto client = Client();
  // An id must stay one path segment. Unencoded, the slashes and dots would lead to another path,
  // and ? or # would cut it short. Here / becomes %2F and the space %20, while the dots stay as
  // they are.
  auto g = client->GetGuild(ctx_, "1/../2 ?#%");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(fake_->Requests().at(0).target, "/api/v10/guilds/1%2F..%2F2%20%3F%23%25");
  // Encoding works on UTF-8 bytes, so this one character gives four escapes.
  EXPECT_EQ(EscapePathSegment("👍"), "%F0%9F%91%8D");
  EXPECT_EQ(EscapePathSegment("a-Z_0.~"), "a-Z_0.~");
}

TEST_P(RestTest, DiscordErrorsKeepTheirStatus) {
  auto client = Client();
  auto g = client->GetGuild(ctx_, "999999999999999999");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), R"(HTTP 404 Not Found, {"message":"Unknown Guild","code":10004})");
  // The typed error behind the text lets a caller act on the status or Discord's code without
  // searching the message for digits.
  const RestError* e = g.error().As<RestError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->code, 10004);
  EXPECT_EQ(e->message, "Unknown Guild");

  // Two answers for the same path are used in the order they were queued: first the 403, then the
  // 502. The body is repeated unchanged, spaces after the colons included, so the empty body of
  // the 502 leaves the text ending in a comma and a space.
  fake_->QueueRestAnswer("GET", "/api/v10/channels/1",
                         RestAnswer{403, R"({"message": "Missing Access", "code": 50001})", {}});
  fake_->QueueRestAnswer("GET", "/api/v10/channels/1", RestAnswer{502, "", {}});
  auto c = client->GetChannel(ctx_, "1");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            R"(HTTP 403 Forbidden, {"message": "Missing Access", "code": 50001})");
  EXPECT_EQ(c.error().As<RestError>()->status, 403);
  c = client->GetChannel(ctx_, "1");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "HTTP 502 Bad Gateway, ");
}

// The client is built by hand because Client() would put in the right token.
TEST_P(RestTest, WrongTokenIsUnauthorizedWithoutTheTokenInTheText) {
  RestOptions o;
  o.api_url = fake_->api_url();
  if (GetParam()) o.ca_pem = FakeDiscord::CaPem();
  RestClient client("Bot wrong-secret-token", o);
  auto g = client.GetGuild(ctx_, "111111111111111111");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(),
            R"(HTTP 401 Unauthorized, {"message":"401: Unauthorized","code":0})");
  // Both the wrong token and the fake's own contain "secret", so this one search covers them both.
  EXPECT_EQ(g.error().message().find("secret"), std::string::npos);
}

TEST_P(RestTest, SlowAnswerTimesOut) {
  // Far longer than the 200 ms and 100 ms limits below, so it is the limit that ends each call.
  fake_->SetRestDelay(milliseconds(2000));
  RestOptions o;
  o.timeout = milliseconds(200);
  auto client = Client(o);
  auto g = client->GetGuild(ctx_, "111111111111111111");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(),
            "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

  // Now the caller's deadline ends the call and the client keeps its default timeout. The shorter
  // text, without the Client.Timeout part, tells the two causes apart.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(100));
  g = Client()->GetGuild(ctx, "111111111111111111");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "context deadline exceeded");
  cancel();
}

TEST(RestTransportTest, FailuresReadLikeThePlatform) {
  const int port = testing::UnusedLoopbackPort();
  RestClient client("Bot t",
                    RestOptions{.api_url = fmt::format("http://127.0.0.1:{}/api/v10", port)});
  auto g = client.GetGuild(Context::Background(), "1");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(),
            fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port));
  // No answer arrived, so there is no HTTP status and no RestError to find. This is how a caller
  // tells a transport failure from a refusal by Discord.
  EXPECT_EQ(g.error().As<RestError>(), nullptr);

  // Plain HTTP would carry the Authorization header unencrypted, so it is accepted for loopback
  // hosts alone. The text is about the address, not about a connection attempt.
  RestClient remote("Bot t", RestOptions{.api_url = "http://discord.com/api/v10"});
  g = remote.GetGuild(Context::Background(), "1");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(),
            "discord api address \"http://discord.com/api/v10\": http:// is only allowed for a "
            "loopback host");
}

TEST(RestTlsTest, UnknownCertificateAuthorityIsRefused) {
  auto fake = FakeDiscord::Start(FakeDiscordOptions{.tls = true});
  ASSERT_NE(fake, nullptr);
  // The system's trust anchors do not know the test CA.
  RestClient client("Bot fake-bot-token", RestOptions{.api_url = fake->api_url()});
  auto g = client.GetGuild(Context::Background(), "1");
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << g.error().message();
  // The handshake failed before any HTTP was exchanged, so the fake has no request on record and
  // the Authorization header was not sent.
  EXPECT_TRUE(fake->Requests().empty());
  // The certificate names 127.0.0.1 and localhost, nothing else.
  auto port = fake->port();
  RestClient wrong_name("Bot fake-bot-token",
                        RestOptions{.api_url = fmt::format("https://127.0.0.2:{}/api/v10", port),
                                    .ca_pem = FakeDiscord::CaPem()});
  g = wrong_name.GetGuild(Context::Background(), "1");
  ASSERT_FALSE(g.has_value());
}

// ---- rate limits ----

RestAnswer Limited(int remaining, double reset_after, const std::string& bucket = "b1") {
  // A success whose body serves for a guild as well as for a channel, with the rate headers set.
  // Limited(0, 0.4) says that nothing is left for 0.400 seconds. Answers share the bucket "b1"
  // unless a test names another.
  return RestAnswer{200,
                    R"({"id":"1","name":"n"})",
                    {{"X-RateLimit-Limit", "5"},
                     {"X-RateLimit-Remaining", std::to_string(remaining)},
                     {"X-RateLimit-Reset-After", fmt::format("{:.3f}", reset_after)},
                     {"X-RateLimit-Bucket", bucket}}};
}

TEST_P(RestTest, ExhaustedBucketWaitsForAResetThatComesSoon) {
  auto client = Client();
  fake_->QueueRestAnswer("GET", "/api/v10/channels/1", Limited(0, 0.4));
  fake_->QueueRestAnswer("GET", "/api/v10/channels/1", Limited(4, 0.4));
  ASSERT_TRUE(client->GetChannel(ctx_, "1").has_value());
  // Only the second call is timed. The first answer left 0 requests for 0.4 s, so the second waits
  // for the reset and then goes out; 350 ms leaves room for inaccuracy.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->GetChannel(ctx_, "1").has_value());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(350));
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

TEST_P(RestTest, ExhaustedBucketBeyondTheWaitIsRefusedUnsent) {
  auto client = Client();
  // 30 seconds are more than the default options are willing to wait, so the next call has to fail
  // instead of blocking.
  fake_->QueueRestAnswer("GET", "/api/v10/channels/1", Limited(0, 30));
  ASSERT_TRUE(client->GetChannel(ctx_, "1").has_value());
  auto c = client->GetChannel(ctx_, "1");
  ASSERT_FALSE(c.has_value());
  // The text names 429 although Discord sent none for this call; "request not sent" marks it as
  // the client's own refusal, and the count of one request confirms it.
  EXPECT_NE(c.error().message().find("429"), std::string::npos) << c.error().message();
  EXPECT_NE(c.error().message().find("request not sent"), std::string::npos);
  EXPECT_EQ(fake_->Requests().size(), 1u);

  // Another major id is another bucket, although the hash is the same.
  fake_->QueueRestAnswer("GET", "/api/v10/channels/2", Limited(4, 30));
  EXPECT_TRUE(client->GetChannel(ctx_, "2").has_value());

  // A reset after the caller's deadline is not waited for either.
  fake_->QueueRestAnswer("GET", "/api/v10/guilds/7", Limited(0, 1.0, "g1"));
  ASSERT_TRUE(client->GetGuild(ctx_, "7").has_value());
  // The reset is 1.0 s away and the deadline 200 ms, so waiting could not succeed. Returning
  // within 150 ms, before the deadline itself, shows that the client compares the two up front.
  auto [short_ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto g = client->GetGuild(short_ctx, "7");
  cancel();
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().message().find("429"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(150));
}

TEST_P(RestTest, A429IsNotRetriedAndHoldsItsBucket) {
  auto client = Client();
  fake_->QueueRestAnswer(
      "GET", "/api/v10/channels/1",
      RestAnswer{
          429,
          R"({"message": "You are being rate limited.", "retry_after": 0.5, "global": false})",
          {{"X-RateLimit-Bucket", "b1"}, {"Retry-After", "1"}}});
  fake_->QueueRestAnswer("GET", "/api/v10/channels/1", Limited(4, 1));
  auto c = client->GetChannel(ctx_, "1");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().As<RestError>()->status, 429);
  // rfind from position 0 tests for a prefix, so the body after it is left open.
  EXPECT_EQ(c.error().message().rfind("HTTP 429 Too Many Requests, ", 0), 0u);
  EXPECT_EQ(fake_->Requests().size(), 1u);
  // The bucket is held for retry_after: the next request waits that long, others go at once.
  auto start = std::chrono::steady_clock::now();
  // Sent while the channel's bucket is still held, so finishing within 300 ms shows that it did
  // not wait out the 0.5 s.
  ASSERT_TRUE(client->GetGuild(ctx_, "111111111111111111").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(300));
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->GetChannel(ctx_, "1").has_value());
  // Less than the full 500 ms is required, because the guild look-up above has already used up
  // part of the hold.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));
}

TEST_P(RestTest, AGlobal429HoldsEveryRoute) {
  RestOptions o;
  // Far below the 3 s of the global hold, so the hold shows as an immediate error and the test
  // need not wait it out.
  o.max_rate_limit_wait = milliseconds(100);
  auto client = Client(o);
  fake_->QueueRestAnswer(
      "GET", "/api/v10/channels/1",
      RestAnswer{429,
                 R"({"message": "You are being rate limited.", "retry_after": 3, "global": true})",
                 {{"X-RateLimit-Global", "true"}, {"X-RateLimit-Scope", "global"}}});
  ASSERT_FALSE(client->GetChannel(ctx_, "1").has_value());
  // This call shares neither route nor major id with the limited one, so nothing but the global
  // hold can refuse it.
  auto g = client->GetGuild(ctx_, "111111111111111111");
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().message().find("429"), std::string::npos);
  EXPECT_NE(g.error().message().find("global"), std::string::npos);
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST(RateLimiterTest, BucketsFollowTheAnnouncedHashAndMajorID) {
  // With a longest wait of zero, Acquire refuses where it would otherwise wait, so its result
  // reads as a plain yes or no.
  RateLimiter limiter(milliseconds(0));
  auto ctx = Context::Background();
  RateLimitHeaders h;
  h.bucket = "shared";
  h.limit = 2;
  h.remaining = 0;
  h.reset_after = 30;
  // Two routes of one channel announce the same bucket: exhausting one blocks the other.
  ASSERT_TRUE(limiter.Acquire(ctx, "GET /channels/1/messages/{message.id}").has_value());
  limiter.Update("GET /channels/1/messages/{message.id}", 200, h);
  // Answers of one bucket can arrive out of order. After a remaining count of 0, a 1 from the
  // other route must not open the window again.
  h.remaining = 1;
  limiter.Update("DELETE /channels/1/messages/{message.id}", 200, h);
  EXPECT_FALSE(limiter.Acquire(ctx, "GET /channels/1/messages/{message.id}").has_value());
  // The shared window keeps the smaller count of the two answers.
  EXPECT_FALSE(limiter.Acquire(ctx, "DELETE /channels/1/messages/{message.id}").has_value());
  // The same hash under another channel is another bucket.
  limiter.Update("GET /channels/2/messages/{message.id}", 200,
                 RateLimitHeaders{.bucket = "shared"});
  EXPECT_TRUE(limiter.Acquire(ctx, "GET /channels/2/messages/{message.id}").has_value());
  // The major id is the guild or channel id in the route key. With the announced hash it names the
  // bucket; a route without one gives an empty string.
  EXPECT_EQ(MajorID("GET /guilds/55/members/{user.id}"), "55");
  EXPECT_EQ(MajorID("GET /gateway"), "");
  // The key fills in the channel id and keeps the message placeholder, so requests for different
  // messages count together. RoutePath fills in both ids, as the request needs them.
  EXPECT_EQ(RouteKey(Route{"GET", "/channels/{channel.id}/messages/{message.id}", {"9", "8"}}),
            "GET /channels/9/messages/{message.id}");
  EXPECT_EQ(RoutePath(Route{"GET", "/channels/{channel.id}/messages/{message.id}", {"9", "8"}}),
            "/channels/9/messages/8");
}

// A window this side opened after a reset waits for its first answer as long as a request of it
// is on its way, and the longest wait from when that request ended without telling its reset:
// Discord's window starts when Discord counts the request, which a slow or lost answer leaves
// open.
TEST(RateLimiterTest, AWindowAwaitsItsRequestOnItsWayThenTheLongestWaitFromItsEnd) {
  // `end` finishes the request that is on its way without announcing a reset, in three different
  // ways that must have the same effect on the window.
  struct Case {
    const char* name;
    std::function<void(RateLimiter&, const std::string&)> end;
  };
  const std::vector<Case> cases = {
      {"transport failure", [](RateLimiter& l, const std::string& k) { l.Unanswered(k); }},
      {"answer without rate headers",
       [](RateLimiter& l, const std::string& k) { l.Update(k, 500, RateLimitHeaders{}); }},
      {"global 429",
       [](RateLimiter& l, const std::string& k) {
         // The global hold of 1 ms has long passed when the test asks again, so what still refuses
         // then is the window and not this hold.
         l.Update(k, 429, RateLimitHeaders{.global = true, .retry_after = 0.001});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<testing::FakeClock>();
    RateLimiter limiter(milliseconds(5000), clock);
    const std::string key = "POST /channels/1/messages";
    // Asks without waiting: true when a slot is given now.
    auto goes = [&] {
      // The deadline runs on the same fake clock, which moves just when the test advances it. A
      // wait beyond these 10 ms is refused at once, so the test does not hang.
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(10), clock);
      const bool given = limiter.Acquire(ctx, key).has_value();
      cancel();
      return given;
    };
    ASSERT_TRUE(goes());
    // One request per window, and that one is used: closed for 4.5 s. The announcement also binds
    // the key to bucket "b".
    limiter.Update(key, 200,
                   RateLimitHeaders{.bucket = "b", .limit = 1, .remaining = 0, .reset_after = 4.5});
    EXPECT_FALSE(goes());
    clock->Advance(milliseconds(4500));
    ASSERT_TRUE(goes());  // the next window, its answer still to come
    // Longer than the 5000 ms longest wait, to show that this limit does not run while the request
    // is unanswered.
    clock->Advance(milliseconds(6000));
    EXPECT_FALSE(goes()) << "a second window opened while the first one's request was on its way";
    c.end(limiter, key);
    // 4900 + 100 ms make up the longest wait of 5000, counted from the end of the request. Counted
    // from its start, the 6000 ms above would already have used it up and the window would open
    // too early.
    clock->Advance(milliseconds(4900));
    EXPECT_FALSE(goes()) << "the longest wait counts from the request's end";
    clock->Advance(milliseconds(100));
    EXPECT_TRUE(goes());
  }
}

TEST_P(RestTest, NoLogLineOrErrorHoldsTheToken) {
  std::string captured;
  std::mutex mu;
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    captured += line;
  });
  auto client = Client();
  std::string errors;
  fake_->QueueRestAnswer("GET", "/api/v10/channels/1", RestAnswer{500, "", {}});
  // Three failures of two kinds: "1" gets the queued 500, and the fake knows no channel under the
  // other two ids.
  for (const char* id : {"1", "2", "999999999999999999"}) {
    auto c = client->GetChannel(ctx_, id);
    if (!c) errors += c.error().message();
  }
  // Removed before `captured` is read without the lock and before the sink's captured locals are
  // gone.
  SetLogSinkForTesting(nullptr);
  // Without any collected text the search for the token would pass for no reason.
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(errors.find(kToken), std::string::npos);
  EXPECT_EQ(captured.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace vesk::discord
