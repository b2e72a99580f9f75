// The cached look-ups: their answers and keys on the fake, the 30-second expiry on a fake
// clock, failures never cached, the overflow rule, concurrent callers; and the id test, the
// not-found test and the error translation as tables.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "discord/lookup_cache.h"
#include "discord/operations.h"
#include "discord/ratelimit.h"
#include "discord/rest.h"
#include "operations_fixture.h"
#include "support/fake_clock.h"

namespace vesk::discord::testing {
namespace {

using vesk::testing::FakeClock;
using vesk::testing::RestAnswer;

// Asks the manager its yes-or-no questions about members, roles and channels, and counts the
// requests that reach the fake server, so that a cached answer shows as a count that did not move.
// A test first calls Connect with the fixture's clock; cached answers then age only when the test
// advances that clock. Queued REST answers stand in front of the fake's usual ones to bring about
// failures. The later suites need no server: they call the cache, the id check, the error
// translation and the not-found test directly.
class LookupsTest : public OperationsTestBase {
 protected:
  // Compares the whole target and ignores the method, so a request to a longer path under the same
  // prefix is not counted.
  size_t RequestsTo(const std::string& target) {
    size_t n = 0;
    for (const auto& r : fake_->Requests()) n += r.target == target ? 1 : 0;
    return n;
  }
  // Starts at a fixed instant and stands still until a test advances it, so the expiry checks do
  // not depend on how long the test takes.
  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(FromUnixNanos(1'700'000'000'000'000'000));
};

// Ends with a slash so that a user id can be appended directly; the result must equal the request
// target exactly for RequestsTo to count it.
const std::string kMemberPath = std::string("/api/v10/guilds/") + kGuildID + "/members/";
const std::string kRolesPath = std::string("/api/v10/guilds/") + kGuildID + "/roles";

TEST_F(LookupsTest, OneRequestPerKeyWithinThirtySeconds) {
  Connect(clock_);
  for (int i = 0; i < 3; ++i) {
    auto in = manager_->UserInGuild(ctx_, kMemberID);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(in.has_value()) << in.error().message();
    EXPECT_TRUE(*in);
  }
  EXPECT_EQ(RequestsTo(kMemberPath + kMemberID), 1u);
  // The entry was stored at clock time 0 s and is asked for at 30 s exactly, so the limit itself
  // still counts as fresh. One millisecond more makes it stale, and the count goes from 1 to 2.
  clock_->Advance(std::chrono::seconds(30));  // expires at now: still fresh
  ASSERT_TRUE(manager_->UserInGuild(ctx_, kMemberID).value());
  EXPECT_EQ(RequestsTo(kMemberPath + kMemberID), 1u);
  clock_->Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(manager_->UserInGuild(ctx_, kMemberID).value());
  EXPECT_EQ(RequestsTo(kMemberPath + kMemberID), 2u);
  // The role question has a key of its own, though it asks the same route.
  ASSERT_TRUE(manager_->UserHasRole(ctx_, kMemberID, kRoleID).value());
  // The member entry was renewed just above and is still fresh, so a key shared by both questions
  // would have left the count at 2.
  EXPECT_EQ(RequestsTo(kMemberPath + kMemberID), 3u);
}

// The clock is never advanced here, so an answer stored by the first call of a case is still fresh
// at the second.
TEST_F(LookupsTest, AnswersOfEachLookUp) {
  Connect(clock_);
  struct Case {
    std::string name;
    std::function<Result<bool>()> call;
    bool want;
  };
  Manager* m = manager_.get();
  ContextPtr ctx = ctx_;
  // The calls are stored as lambdas and run in the loop below. They capture the locals m and ctx
  // by reference, which is sound because the table does not outlive the test body. The role id
  // with a trailing space yields false and not an error: the id check tolerates blanks at the
  // ends, but the comparison with the member's roles uses the text as given.
  const std::vector<Case> cases = {
      {"member", [&] { return m->UserInGuild(ctx, kMemberID); }, true},
      {"a user who left: the 404 is false", [&] { return m->UserInGuild(ctx, kStrangerID); },
       false},
      {"member with the role", [&] { return m->UserHasRole(ctx, kMemberID, kRoleID); }, true},
      {"member without the role", [&] { return m->UserHasRole(ctx, kMemberID, kOtherRoleID); },
       false},
      {"non-member has no role", [&] { return m->UserHasRole(ctx, kStrangerID, kRoleID); }, false},
      {"role id with a trailing space matches nothing",
       [&] { return m->UserHasRole(ctx, kMemberID, std::string(kRoleID) + " "); }, false},
      {"role exists", [&] { return m->RoleExists(ctx, kOtherRoleID); }, true},
      {"role missing", [&] { return m->RoleExists(ctx, "700000000000000009"); }, false},
      {"channel of the guild by key", [&] { return m->ChannelExists(ctx, "general"); }, true},
      {"channel of the guild by id", [&] { return m->ChannelExists(ctx, kOtherChannelID); }, true},
      {"another guild's channel", [&] { return m->ChannelExists(ctx, kForeignChannelID); }, false},
      {"a channel Discord does not know", [&] { return m->ChannelExists(ctx, kMissingChannelID); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // A second call is answered from the cache, false answers too.
    const size_t before = RequestCount();
    // The count was taken after the first call, so a request made by this one would show, whether
    // the stored answer is true or false.
    got = c.call();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(RequestCount(), before);
  }
}

// A key is matched as written, so " general" does not find "general". Text that is neither a known
// key nor a well-formed id, such as digits that are too few or carry a sign, is answered false on
// the spot and not as an error.
TEST_F(LookupsTest, UnknownOrUnhealthyChannelKeyIsFalseWithoutARequest) {
  Connect(clock_);
  // Taken after Connect, because connecting may itself send requests.
  const size_t before = RequestCount();
  for (const char* key : {"nope", "broken", " general", "2222222222222222", "+22222222222222222"}) {
    SCOPED_TRACE(key);
    auto got = manager_->ChannelExists(ctx_, key);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(*got);
  }
  EXPECT_EQ(RequestCount(), before);
}

TEST_F(LookupsTest, FailuresAreTranslatedAndAskedAgain) {
  Connect(clock_);
  // Queued answers are used up in order: the first call gets the 403, the second the 502, and the
  // third falls through to the fake's usual role list. Three calls making three requests shows
  // that neither failure was stored.
  fake_->QueueRestAnswer("GET", kRolesPath, RestAnswer{403, R"({"message":"Missing Access"})", {}});
  fake_->QueueRestAnswer("GET", kRolesPath, RestAnswer{502, "bad gateway", {}});
  auto got = manager_->RoleExists(ctx_, kRoleID);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "discord: permission denied: bot missing required permissions");
  got = manager_->RoleExists(ctx_, kRoleID);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "discord: Discord service error: try again later");
  got = manager_->RoleExists(ctx_, kRoleID);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  EXPECT_EQ(RequestsTo(kRolesPath), 3u);
  // A member look-up failing otherwise than with a 404 is an error, not false.
  fake_->QueueRestAnswer("GET", kMemberPath + kStrangerID,
                         RestAnswer{500, R"({"message":"Unknown Member 404"})", {}});
  // The body of the queued 500 contains "404" on purpose: the status decides, so this must not be
  // read as "the user is not a member".
  auto in = manager_->UserInGuild(ctx_, kStrangerID);
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().message(), "discord: Discord service error: try again later");
  // The queue is empty again, so the fake answers with its usual 404, which does mean false. The
  // second request proves that the 500 before it was not cached.
  EXPECT_FALSE(manager_->UserInGuild(ctx_, kStrangerID).value());
  EXPECT_EQ(RequestsTo(kMemberPath + kStrangerID), 2u);
}

TEST_F(LookupsTest, ArgumentChecksComeFirstAndTouchNoCache) {
  Connect(clock_);
  const size_t before = RequestCount();
  struct Case {
    std::string name;
    std::function<Result<bool>()> call;
    std::string want;
  };
  Manager* m = manager_.get();
  ContextPtr ctx = ctx_;
  // In "user before role" both arguments are bad, and the text names user_id, which fixes the
  // order of the checks. An empty role id is refused like any other text that is not an id.
  const std::vector<Case> cases = {
      {"user of letters", [&] { return m->UserInGuild(ctx, "someone"); },
       "discord: user_id must be a numeric Discord ID"},
      {"user before role", [&] { return m->UserHasRole(ctx, "x", "y"); },
       "discord: user_id must be a numeric Discord ID"},
      {"role", [&] { return m->UserHasRole(ctx, kMemberID, "y"); },
       "discord: role_id must be a numeric Discord ID"},
      {"role exists", [&] { return m->RoleExists(ctx, ""); },
       "discord: role_id must be a numeric Discord ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_EQ(RequestCount(), before);
}

TEST_F(LookupsTest, NotConnectedFailsBeforeTheCache) {
  // The manager is made but not connected, so its state is still the initial "disabled", which the
  // error text quotes.
  Make(Options(60000ms));
  // The three calls run while the list is built, before the loop body looks at the first result.
  for (auto got : {manager_->UserInGuild(ctx_, kMemberID), manager_->RoleExists(ctx_, kRoleID),
                   manager_->ChannelExists(ctx_, "general")}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "discord: not connected (state: disabled)");
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

// Looks for races between readers and expiry: eight threads ask three different questions while
// the same threads push the shared clock past the lifetime of the entries.
TEST_F(LookupsTest, ManyThreadsAtOnce) {
  Connect(clock_);
  std::vector<std::jthread> threads;
  std::atomic<int> answers{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The sum of i and t spreads the questions: at i = 0, thread 0 asks for the member, thread
        // 1 for the role and thread 2 for the channel, so different keys are in use at the same
        // moment.
        Result<bool> r = (i + t) % 3 == 0   ? manager_->UserInGuild(ctx_, kMemberID)
                         : (i + t) % 3 == 1 ? manager_->UserHasRole(ctx_, kMemberID, kRoleID)
                                            : manager_->ChannelExists(ctx_, "general");
        EXPECT_TRUE(r.has_value()) << r.error().message();
        if (r) {
          EXPECT_TRUE(*r);
        }
        if (r && *r) ++answers;
        // Happens at i = 0, 10 and 20, so 24 times over the eight threads. Each step of 31 seconds
        // outlasts the 30-second lifetime and makes what is stored stale under the other threads.
        if (i % 10 == 0) clock_->Advance(std::chrono::seconds(31));
      }
    });
  }
  // Destroying a jthread joins it, so the total is read after the last increment: 8 threads times
  // 25 calls gives 200.
  threads.clear();
  EXPECT_EQ(answers.load(), 200);
  EXPECT_EQ(fake_->Connections(), 1);
}

TEST(LookupCacheTest, OverflowEmptiesTheMapBeforeStoring) {
  auto clock = std::make_shared<FakeClock>(FromUnixNanos(0));
  LookupCache cache(clock);
  auto yes = []() -> Result<bool> { return true; };
  // The size is tested before storing, and only more than 1024 entries empty the map. Storing
  // k1024 finds 1024 entries and brings them to 1025; the next new key finds 1025, clears them and
  // is left alone, hence size 1.
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(cache.Lookup("k" + std::to_string(i), yes).value());
  EXPECT_EQ(cache.Size(), 1025u);
  ASSERT_TRUE(cache.Lookup("one more", yes).value());
  EXPECT_EQ(cache.Size(), 1u);
  // Failures are returned and leave the map as it is.
  auto failing = []() -> Result<bool> { return Fail(Error("boom")); };
  // "k1" was stored as true in the loop but went with the overflow, so the failing function is
  // really called; a surviving entry would have hidden it.
  auto got = cache.Lookup("k1", failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "boom");
  EXPECT_EQ(cache.Size(), 1u);
  // An expired entry asks again, and a false answer is kept like a true one.
  int asked = 0;
  // Counts its own calls, which tells a stored false from one that was asked for again.
  auto no = [&]() -> Result<bool> {
    ++asked;
    return false;
  };
  EXPECT_FALSE(cache.Lookup("f", no).value());
  EXPECT_FALSE(cache.Lookup("f", no).value());
  EXPECT_EQ(asked, 1);
  clock->Advance(std::chrono::seconds(31));
  EXPECT_FALSE(cache.Lookup("f", no).value());
  EXPECT_EQ(asked, 2);
}

// An id is 17 to 20 ASCII digits, judged as text and never as a number. That is why twenty nines,
// beyond even an unsigned 64-bit integer, and a row of zeros both pass. A sign is refused even
// where the length would fit: "-1234567890123456789" has 20 characters.
TEST(SnowflakeTest, NumericIDs) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"1234567890123456", false},     // 16 digits
      {"12345678901234567", true},     // 17
      {"123456789012345678", true},    // 18
      {"1234567890123456789", true},   // 19
      {"9223372036854775808", true},   // beyond int64: still an id
      {"12345678901234567890", true},  // 20
      {"99999999999999999999", true},
      {"-1234567890123456789", false},  // a signed text is no id
      {"+12345678901234567", false},
      {"-12345678901234567", false},
      {"--1234567890123456", false},
      {"１２３４５６７８９０１２３４５６７", false},  // fullwidth digits are not ASCII
      {" 123456789012345678", false},                 // untrimmed
      {"123456789012345678 ", false},
      {"12345678901234567a", false},
      {"123456789012345678901", false},
      {"", false},
      {"000000000000000000", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::IsNumericSnowflake(c.text), c.want) << GoQuote(c.text);
  }
  // ValidateSnowflake forgives white space at the ends, which IsNumericSnowflake refuses; its
  // first argument is the name that opens the error text.
  EXPECT_TRUE(internal::ValidateSnowflake("message_id", " 123456789012345678\t").has_value());
  auto bad = internal::ValidateSnowflake("channel_id", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "discord: channel_id must be a numeric Discord ID");
}

// Builds the error of a failed REST call with the status held twice: in the text, as in "HTTP 504
// Reason, " for an empty body, and in a RestError payload, where it can be read without searching
// the text.
Error HttpFailure(long status, std::string body) {
  RestError e;
  e.status = status;
  e.status_text = std::to_string(status) + " Reason";
  e.body = body;
  return Error(fmt::format("HTTP {}, {}", e.status_text, body)).WithPayload(e);
}

TEST(TranslateErrorTest, ByTheStatusOfTheFailedCall) {
  struct Case {
    std::string name;
    Error err;
    std::string want;
  };
  // The payload's status decides when there is one, so digits inside a body change nothing. 500,
  // 502 and 503 share one text, while 504 and 400 fall to the general form that repeats the
  // original message. Without a status, the kRateLimitRefused mark gives the same text as a real
  // 429, and a refused connection is known by its wording.
  const std::vector<Case> cases = {
      {"401", HttpFailure(401, R"({"message":"401: Unauthorized","code":0})"),
       "discord: authentication failed: check bot token"},
      {"403 whose body holds 404", HttpFailure(403, R"({"message":"404 missing"})"),
       "discord: permission denied: bot missing required permissions"},
      {"404", HttpFailure(404, R"({"message":"Unknown Channel","code":10003})"),
       "discord: not found: check guild and channel IDs"},
      {"429", HttpFailure(429, R"({"retry_after":1})"),
       "discord: rate limited by Discord: try again later"},
      {"500", HttpFailure(500, ""), "discord: Discord service error: try again later"},
      {"502", HttpFailure(502, ""), "discord: Discord service error: try again later"},
      {"503", HttpFailure(503, ""), "discord: Discord service error: try again later"},
      {"504", HttpFailure(504, ""), "discord: discord error: HTTP 504 Reason, "},
      {"400 with code 50035", HttpFailure(400, R"({"message":"Invalid Form Body","code":50035})"),
       R"(discord: discord error: HTTP 400 Reason, {"message":"Invalid Form Body","code":50035})"},
      {"400 whose body holds 401", HttpFailure(400, "user 4011"),
       "discord: discord error: HTTP 400 Reason, user 4011"},
      {"held back by the rate limiter",
       Error("rate limited (429): the route's bucket resets in 9.000s; request not sent")
           .AlsoIs(kRateLimitRefused),
       "discord: rate limited by Discord: try again later"},
      {"connection refused", Error("dial tcp 127.0.0.1:9: connect: connection refused"),
       "discord: cannot connect to Discord"},
      {"numbers in a transport text are not statuses", Error("read 404 bytes: EOF"),
       "discord: discord error: read 404 bytes: EOF"},
      {"other", Error("EOF"), "discord: discord error: EOF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::TranslateError(c.err).message(), c.want) << c.name;
  }
}

// A status in the payload outranks the text, so a 500 with "404" as its body is not a not-found.
// An error without a payload is judged by its text, unlike in TranslateError, where such a number
// means nothing.
TEST(NotFoundTest, StatusWhenThereIsOneElseTheText) {
  EXPECT_TRUE(internal::IsDiscordNotFound(HttpFailure(404, "")));
  EXPECT_FALSE(internal::IsDiscordNotFound(HttpFailure(500, "404")));
  EXPECT_TRUE(internal::IsDiscordNotFound(Error("status 404")));
  EXPECT_FALSE(internal::IsDiscordNotFound(Error("EOF")));
}

}  // namespace
}  // namespace vesk::discord::testing
