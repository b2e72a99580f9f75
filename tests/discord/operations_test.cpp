// The message operations through a connected manager on the fake: each request against its
// golden method, path and body; the checks and their order; presence; the error texts; and
// Discord's rate limits as the operations meet them.
#include "discord/operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/log.h"
#include "operations_fixture.h"
#include "support/fake_clock.h"

namespace vesk::discord::testing {
namespace {

using vesk::testing::FakeClock;
using vesk::testing::RestAnswer;
using vesk::testing::RestRequest;

// Gives these tests a suite name of their own and adds no state. The base SetUp starts the TLS
// fake and adds the "broken" mapping but builds no manager, so a test can still change the fake's
// answers before it calls Connect or Make.
class OperationsTest : public OperationsTestBase {};

// A fragment without outer braces, so that it can be spliced into an expected body before or after
// other keys. Bodies are compared as exact text, which makes key order and spacing part of the
// expectation.
constexpr char kNoMentions[] = R"("allowed_mentions":{"parse":[],"replied_user":false})";

// The last request, which must be the only one since `before`.
RestRequest OnlyRequestSince(FakeDiscord& fake, size_t before) {
  // One copy serves both the count and the last element, so a request that arrives in between
  // cannot make them disagree.
  auto requests = fake.Requests();
  EXPECT_EQ(requests.size(), before + 1);
  // EXPECT_EQ does not end the function, so an empty list can get this far, and back() on an empty
  // vector is undefined. The default request lets the caller's comparisons fail instead.
  return requests.empty() ? RestRequest{} : requests.back();
}

TEST_F(OperationsTest, RequestsMatchTheirGoldenTexts) {
  // Embeds carry a timestamp, so the manager gets a clock that starts at a fixed instant. On the
  // real clock the expected body could not be written down before the call.
  auto clock = std::make_shared<FakeClock>(FromUnixNanos(1'700'000'000'000'000'000));
  Connect(clock);
  // Must come after Connect, which advances the clock by one tick; a stamp taken earlier would be
  // behind the one in the bodies. Nothing below advances the clock, so the one stamp fits the
  // three embed cases.
  const std::string stamp = FormatRFC3339Local(clock->Now());
  const std::string general = std::string("/api/v10/channels/") + kChannelID;
  const std::string message = general + "/messages/" + kMessageID;
  Manager* m = manager_.get();
  ContextPtr ctx = ctx_;
  // Each call answers the id it got ("" when it has none) or the error's text.
  using Call = std::function<Result<std::string>()>;
  // Fits the operations that return a bare status to the Call type: success becomes an empty
  // string, which the loop expects where answers_id is false, and a failure keeps its error and
  // text.
  auto status = [](vesk::Status s) -> Result<std::string> {
    if (!s) return Fail(s.error());
    return std::string();
  };
  // The target is compared in its encoded form, as the fake received it. An empty body stands for
  // a request without one, which must then have no content type either. With answers_id set, the
  // operation has to hand back a message or thread id.
  struct Case {
    std::string name;
    Call call;
    std::string method, target, body;
    bool answers_id;
  };
  // The fields are given by position: user ids, role ids, everyone, replied user. The second case
  // shows where they land: kMemberID under "users", kRoleID under "roles", "everyone" in the parse
  // list and replied_user true.
  AllowedMentions all{{kMemberID}, {kRoleID}, true, true};
  EmbedOptions options{0xff0000, "https://e.example/a?b=1&c=2", "foot", "https://e.example/i.png",
                       "https://e.example/t.png"};
  const std::vector<Case> cases = {
      {"send without mentions: an empty parse list",
       [&] {
         // Passing nullopt does not leave the allowed_mentions object out. Without that object
         // Discord takes the mentions from the content, and this text could then ping everyone;
         // the empty parse list prevents it.
         return m->SendMessageWithMentions(ctx, "general", "hi @everyone <@1>", std::nullopt);
       },
       "POST", general + "/messages",
       std::string(R"({"content":"hi @everyone \u003c@1\u003e",)") + kNoMentions + "}", true},
      {"send with everyone and both id lists",
       [&] { return m->SendMessageWithMentions(ctx, "general", "x", all); }, "POST",
       general + "/messages",
       R"({"content":"x","allowed_mentions":{"parse":["everyone"],"users":["600000000000000001"],"roles":["700000000000000001"],"replied_user":true}})",
       true},
      {"empty mentions object: lists left out",
       [&] { return m->SendMessageWithMentions(ctx, "general", "x", AllowedMentions{}); }, "POST",
       general + "/messages", std::string(R"({"content":"x",)") + kNoMentions + "}", true},
      {"an unmapped numeric channel is used as it is",
       [&] { return m->SendMessageWithMentions(ctx, kForeignChannelID, "x", std::nullopt); },
       "POST", std::string("/api/v10/channels/") + kForeignChannelID + "/messages",
       std::string(R"({"content":"x",)") + kNoMentions + "}", true},
      {"embed without options",
       [&] {
         // Content is sent even when empty, as "content":"", while the optional embed fields are
         // left out when no options are given.
         return m->SendEmbedMessage(ctx, "general", "T", "D", std::nullopt, "", std::nullopt);
       },
       "POST", general + "/messages",
       R"({"content":"","embeds":[{"title":"T","description":"D","timestamp":")" + stamp +
           R"("}],)" + kNoMentions + "}",
       true},
      {"embed with every option",
       [&] { return m->SendEmbedMessage(ctx, "general", "T", "D", options, "c", std::nullopt); },
       "POST", general + "/messages",
       R"({"content":"c","embeds":[{"title":"T","description":"D","timestamp":")" + stamp +
           R"(","color":16711680,"url":"https://e.example/a?b=1\u0026c=2","footer":{"text":"foot"},"image":{"url":"https://e.example/i.png"},"thumbnail":{"url":"https://e.example/t.png"}}],)" +
           kNoMentions + "}",
       true},
      {"embed with options all unset",
       [&] {
         // An options object with nothing set must give no traces such as "color":0 or an empty
         // url. The empty description is dropped as well, which leaves the title and the
         // timestamp.
         return m->SendEmbedMessage(ctx, "general", "T", "", EmbedOptions{}, "c", std::nullopt);
       },
       "POST", general + "/messages",
       R"({"content":"c","embeds":[{"title":"T","timestamp":")" + stamp + R"("}],)" + kNoMentions +
           "}",
       true},
      {"reply: the reference names the message in the resolved channel",
       [&] { return m->ReplyMessage(ctx, "general", kMessageID, "re", std::nullopt); }, "POST",
       general + "/messages",
       std::string(R"({"content":"re",)") + kNoMentions +
           R"(,"message_reference":{"message_id":"777777777777777777","channel_id":"222222222222222222"}})",
       true},
      {"reply with the replied user",
       [&] {
         // With just the last flag set, the parse list stays empty and the empty id lists are left
         // out, so the author of the replied message is the one who can be pinged.
         return m->ReplyMessage(ctx, "general", kMessageID, "re",
                                AllowedMentions{{}, {}, false, true});
       },
       "POST", general + "/messages",
       R"({"content":"re","allowed_mentions":{"parse":[],"replied_user":true},"message_reference":{"message_id":"777777777777777777","channel_id":"222222222222222222"}})",
       true},
      {"edit with empty content",
       [&] { return status(m->EditMessage(ctx, "general", kMessageID, "", std::nullopt)); },
       "PATCH", message, std::string(R"({"content":"",)") + kNoMentions + "}", false},
      {"delete", [&] { return status(m->DeleteMessage(ctx, "general", kMessageID)); }, "DELETE",
       message, "", false},
      {"reaction: trimmed, percent-encoded UTF-8",
       [&] { return status(m->AddReaction(ctx, "general", kMessageID, " \xF0\x9F\x91\x8D\t")); },
       "PUT", message + "/reactions/%F0%9F%91%8D/@me", "", false},
      {"reaction of a custom emoji",
       [&] { return status(m->AddReaction(ctx, "general", kMessageID, "blob:123")); }, "PUT",
       message + "/reactions/blob%3A123/@me", "", false},
      {"pin", [&] { return status(m->PinMessage(ctx, "general", kMessageID)); }, "PUT",
       general + "/messages/pins/" + kMessageID, "", false},
      {"unpin", [&] { return status(m->UnpinMessage(ctx, "general", kMessageID)); }, "DELETE",
       general + "/messages/pins/" + kMessageID, "", false},
      {"thread with minutes 0 sent as 1440",
       [&] { return m->StartThread(ctx, "general", kMessageID, "  Topic ", 0); }, "POST",
       message + "/threads", R"({"name":"Topic","auto_archive_duration":1440})", true},
      {"thread of a week", [&] { return m->StartThread(ctx, "general", kMessageID, "T", 10080); },
       "POST", message + "/threads", R"({"name":"T","auto_archive_duration":10080})", true},
      {"test message: no allowed-mentions object",
       [&] { return status(m->SendMessage(ctx, "other", "test <@&1>")); }, "POST",
       std::string("/api/v10/channels/") + kOtherChannelID + "/messages",
       R"({"content":"test \u003c@\u00261\u003e"})", false},
      {"a 17-digit message id reaches Discord",
       [&] { return status(m->PinMessage(ctx, "general", "77777777777777777")); }, "PUT",
       general + "/messages/pins/77777777777777777", "", false},
      {"an id with spaces around it goes on as given",
       [&] { return status(m->DeleteMessage(ctx, "general", " 777777777777777777 ")); }, "DELETE",
       general + "/messages/%20777777777777777777%20", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, so the requests of Connect and of earlier cases do not matter.
    // The exact before + 1 also shows that resolving the channel key costs no look-up of its own.
    const size_t before = RequestCount();
    auto got = c.call();
    // An assertion that ends the test, because the result is dereferenced below. The trace above
    // adds the case name to the failure.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    RestRequest r = OnlyRequestSince(*fake_, before);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, c.body.empty() ? "" : "application/json");
    if (c.answers_id) {
      // The id comes from the fake's answer and is not known here, so its form is checked rather
      // than its value.
      EXPECT_TRUE(internal::IsNumericSnowflake(*got)) << *got;
    } else {
      EXPECT_EQ(*got, "");
    }
  }
}

// The channel is checked first, then the message id, then the operation's own arguments. Cases
// with two bad inputs pin this: "nope" with "abc" reports the channel, "1" with a blank emoji the
// message id, and a blank thread name with 30 minutes the name.
TEST_F(OperationsTest, ChecksFailInOrderAndSendNothing) {
  Connect();
  Manager* m = manager_.get();
  ContextPtr ctx = ctx_;
  // The text repeats the 404 from an earlier look-up of the mapping's channel. The loop below sees
  // no new request, so the reason must have been kept by the manager and not fetched again for the
  // call.
  const std::string unhealthy =
      R"(discord: channel "broken" is not healthy: channel not found: HTTP 404 Not Found, {"message":"Unknown Channel","code":10003})";
  struct Case {
    std::string name;
    std::function<vesk::Status()> call;
    std::string want;
  };
  // Takes any result type, drops the value and keeps the error, so operations that answer an id
  // fit into the same table as those with a bare status.
  auto st = [](auto r) -> vesk::Status {
    if (!r) return Fail(r.error());
    return {};
  };
  // Digits alone do not make an id: 16 or 21 of them, or a leading sign, are looked up as a
  // mapping key and fail as one. A 17-digit value does pass as an id in other tests here. Keys are
  // not trimmed either, so " general" does not find "general".
  const std::vector<Case> cases = {
      {"16 digits is a key",
       [&] { return st(m->SendMessageWithMentions(ctx, "2222222222222222", "x", std::nullopt)); },
       R"(discord: unknown channel key: "2222222222222222")"},
      {"21 digits is a key",
       [&] {
         return st(m->SendMessageWithMentions(ctx, "123456789012345678901", "x", std::nullopt));
       },
       R"(discord: unknown channel key: "123456789012345678901")"},
      {"a signed id is a key",
       [&] { return st(m->SendMessageWithMentions(ctx, "+22222222222222222", "x", std::nullopt)); },
       R"(discord: unknown channel key: "+22222222222222222")"},
      {"a key with a leading space",
       [&] { return st(m->SendMessageWithMentions(ctx, " general", "x", std::nullopt)); },
       R"(discord: unknown channel key: " general")"},
      {"a key is quoted with escapes", [&] { return st(m->SendMessage(ctx, "a\"b\n", "x")); },
       R"(discord: unknown channel key: "a\"b\n")"},
      {"unhealthy key",
       [&] { return st(m->SendMessageWithMentions(ctx, "broken", "x", std::nullopt)); }, unhealthy},
      {"unhealthy key for the test message", [&] { return m->SendMessage(ctx, "broken", "x"); },
       unhealthy},
      {"message id of letters", [&] { return m->DeleteMessage(ctx, "general", "abc"); },
       "discord: message_id must be a numeric Discord ID"},
      {"the channel before the message id", [&] { return m->PinMessage(ctx, "nope", "abc"); },
       R"(discord: unknown channel key: "nope")"},
      {"the message id before the emoji", [&] { return m->AddReaction(ctx, "general", "1", " "); },
       "discord: message_id must be a numeric Discord ID"},
      {"emoji of spaces", [&] { return m->AddReaction(ctx, "general", kMessageID, "  \t "); },
       "discord: an emoji is required"},
      {"thread name before minutes",
       [&] { return st(m->StartThread(ctx, "general", kMessageID, "  ", 30)); },
       "discord: a thread name is required"},
      {"thread minutes 30", [&] { return st(m->StartThread(ctx, "general", kMessageID, "T", 30)); },
       "discord: archive_minutes must be 60, 1440, 4320, or 10080"},
      {"reply to a message id with a letter",
       [&] { return st(m->ReplyMessage(ctx, "general", "77777777777777777x", "x", std::nullopt)); },
       "discord: message_id must be a numeric Discord ID"},
      {"edit with a 16-digit message id",
       [&] { return m->EditMessage(ctx, "general", "7777777777777777", "x", std::nullopt); },
       "discord: message_id must be a numeric Discord ID"},
      {"delete with a signed message id",
       [&] { return m->DeleteMessage(ctx, "general", "-77777777777777777"); },
       "discord: message_id must be a numeric Discord ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = RequestCount();
    auto got = c.call();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // An unchanged count shows that the refusal came from the manager's own checks and that
    // Discord was not asked.
    EXPECT_EQ(RequestCount(), before);
  }
}

// The wording must follow the HTTP status and not digits found in the text. A 404 and a 403 get
// fixed sentences, while the 400 passes on Discord's own answer, since that says what was wrong
// with the message.
TEST_F(OperationsTest, ClientFailuresAreTranslated) {
  Connect();
  // A channel the fake does not know (a 17-digit id goes on as an id): Discord's 404.
  auto sent = manager_->SendMessageWithMentions(ctx_, "22222222222222222", "x", std::nullopt);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "discord: not found: check guild and channel IDs");
  // The recorded target proves that the request went out, so the error is a translated answer and
  // not a local refusal like "unknown channel key".
  EXPECT_EQ(fake_->Requests().back().target, "/api/v10/channels/22222222222222222/messages");
  // Invalid Form Body: its code holds "500" and the body "401", but the status is 400.
  const std::string body =
      R"({"message":"Invalid Form Body","code":50035,"errors":{"content":{"_errors":[{"code":"BASE_TYPE_MAX_LENGTH","message":"Must be 2000 or fewer in length. 401"}]}}})";
  // The answer is bound to this method and path. The DELETE further down has another of both and
  // needs an answer of its own.
  fake_->QueueRestAnswer("POST", std::string("/api/v10/channels/") + kChannelID + "/messages",
                         RestAnswer{400, body, {}});
  sent = manager_->SendMessageWithMentions(ctx_, "general", "x", std::nullopt);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "discord: discord error: HTTP 400 Bad Request, " + body);
  fake_->QueueRestAnswer("DELETE",
                         std::string("/api/v10/channels/") + kChannelID + "/messages/" + kMessageID,
                         RestAnswer{403, R"({"message":"Missing Permissions","code":50013})", {}});
  auto deleted = manager_->DeleteMessage(ctx_, "general", kMessageID);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(),
            "discord: permission denied: bot missing required permissions");
}

TEST_F(OperationsTest, PresenceForEveryKind) {
  Connect();
  struct Case {
    std::string kind;
    std::string activities;
  };
  // The type is Discord's activity number. Kinds are matched with their case, so "Playing" is as
  // unknown as "" and both fall back to 2, listening. A custom activity repeats the text in
  // "state", and "clear" ignores the text and sends an empty list.
  const std::vector<Case> cases = {
      {"playing", R"([{"name":"Palworld","type":0}])"},
      {"watching", R"([{"name":"Palworld","type":3}])"},
      {"custom", R"([{"name":"Palworld","type":4,"state":"Palworld"}])"},
      {"listening", R"([{"name":"Palworld","type":2}])"},
      {"", R"([{"name":"Palworld","type":2}])"},
      {"Playing", R"([{"name":"Palworld","type":2}])"},
      {"clear", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Opcode 3 is the gateway's presence update. The frame reaches the fake some time after
    // SetPresence returns, so the test waits until the count has grown by one before it reads the
    // last frame.
    const size_t before = fake_->FramesWithOp(3).size();
    ASSERT_TRUE(manager_->SetPresence(c.kind, "Palworld").has_value());
    ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->FramesWithOp(3).size() == before + 1; }));
    EXPECT_EQ(fake_->FramesWithOp(3).back().text, R"({"op":3,"d":{"since":null,"activities":)" +
                                                      c.activities +
                                                      R"(,"status":"online","afk":false}})");
  }
}

TEST_F(OperationsTest, PresenceBeyondTheGatewaySendLimitFails) {
  SessionOptions session = FastOptions(*fake_, true);
  session.timings.send_limit = 8;
  session.timings.send_reserve = 2;  // six sends per window besides heartbeats
  // A minute is meant to outlast the test, so a used-up allowance does not refill between the
  // calls below.
  session.timings.send_window = 60000ms;
  Connect(nullptr, &session);
  // IDENTIFY took one of the six (a heartbeat may have taken another).
  int accepted = 0;
  Result<void> last;
  // The assignment sits in the loop condition so that `last` keeps the refusal that ended the
  // loop. Ten tries are more than the six sends allowed, so the loop has to end by a refusal and
  // not by its count.
  for (int i = 0; i < 10 && (last = manager_->SetPresence("playing", "x")); ++i) ++accepted;
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message(), "discord gateway send limit reached: 6 sends within 60000ms");
  // Six sends less IDENTIFY leave 5, and one heartbeat counted among them leaves 4. The lower
  // bound guards against refusing too early, the upper one against spending the reserve.
  EXPECT_GE(accepted, 4);
  EXPECT_LE(accepted, 5);
  // Every accepted update went out at once; none waits in a queue.
  ASSERT_TRUE(FakeDiscord::WaitFor(
      [&] { return fake_->FramesWithOp(3).size() == static_cast<size_t>(accepted); }));
}

TEST_F(OperationsTest, DegradedRefusesEveryOperationButPresenceSaysNoSession) {
  // The guild cannot be read: READY degrades and drops the session.
  fake_->SetSendGuildCreate(false);
  fake_->SetRestAnswer("GET", std::string("/api/v10/guilds/") + kGuildID,
                       RestAnswer{404, R"({"message":"Unknown Guild","code":10004})", {}});
  // Built by hand because Connect waits for "connected", a state this setup is not meant to reach.
  Make(Options(500ms));
  ASSERT_TRUE(manager_->Start(ctx_).has_value());
  ASSERT_TRUE(WaitState("degraded"));
  // Stopped, the manager keeps its state (and holds no session).
  ASSERT_TRUE(manager_->Stop(ctx_).has_value());
  // The expected text below contains the state's name, so it is confirmed once more after Stop,
  // when no further tick can move it.
  ASSERT_EQ(Status().state, "degraded");
  const size_t before = RequestCount();
  const std::string want = "discord: not connected (state: degraded)";
  // A failed ASSERT inside a lambda leaves just the lambda, so the remaining operations are still
  // tried.
  auto check = [&](auto r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
  };
  // Many of the arguments from here on are invalid too: unknown keys, "abc" as a message id, an
  // empty emoji, 30 minutes. That they still report the state shows that the connection check
  // comes before the checks of the arguments.
  check(manager_->SendMessageWithMentions(ctx_, "unknown key", "x", std::nullopt));
  check(manager_->SendEmbedMessage(ctx_, "x", "T", "D", std::nullopt, "", std::nullopt));
  check(manager_->ReplyMessage(ctx_, "x", "abc", "x", std::nullopt));
  check(manager_->EditMessage(ctx_, "x", "abc", "x", std::nullopt));
  check(manager_->DeleteMessage(ctx_, "x", "abc"));
  check(manager_->AddReaction(ctx_, "x", "abc", ""));
  check(manager_->PinMessage(ctx_, "x", "abc"));
  check(manager_->UnpinMessage(ctx_, "x", "abc"));
  check(manager_->StartThread(ctx_, "x", "abc", "", 30));
  check(manager_->SendMessage(ctx_, "x", "x"));
  check(manager_->UserInGuild(ctx_, "abc"));
  check(manager_->ChannelExists(ctx_, "x"));
  // Presence travels over the gateway session and asks for that session rather than for the state,
  // hence its different text. The next test shows the other side: with a session open, it works
  // before the state is "connected".
  auto presence = manager_->SetPresence("playing", "x");
  ASSERT_FALSE(presence.has_value());
  EXPECT_EQ(presence.error().message(), "discord: session not available");
  EXPECT_EQ(RequestCount(), before);
}

TEST_F(OperationsTest, PresenceWorksWhileConnectingWithTheNewSession) {
  // READY's guild look-up hangs, so the opened session is held in state "connecting".
  fake_->SetSendGuildCreate(false);
  fake_->QueueRestAnswer(
      "GET", std::string("/api/v10/guilds/") + kGuildID,
      RestAnswer{200, R"({"id":"111111111111111111","name":"Guild One"})", {}, 2000ms});
  // One tick opens the session; the next, which would replace it, is far enough away.
  Make(Options(800ms));
  ASSERT_TRUE(manager_->Start(ctx_).has_value());
  // The recorded look-up is the sign that the session is open and its READY is being handled. A
  // state check made earlier could pass before there is a session to send the presence on.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !fake_->Requests().empty(); }));
  ASSERT_EQ(Status().state, "connecting");
  ASSERT_TRUE(manager_->SetPresence("watching", "the server").has_value());
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->FramesWithOp(3).size() == 1; }));
  // The same moment seen from a message operation: an open session is not enough for it, the state
  // has to be "connected".
  auto sent = manager_->SendMessage(ctx_, "general", "x");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "discord: not connected (state: connecting)");
  // The held answer is a good one, so once its 2000 ms are over the session goes on to
  // "connected".
  ASSERT_TRUE(WaitState("connected"));
}

TEST_F(OperationsTest, BurstIntoThePerChannelBucketWaitsForResets) {
  // Two sends per window of 300 ms. Set before Connect, so the first send already meets the
  // bucket.
  fake_->SetSendBucket(2, 300ms);
  Connect();
  // Taken before the first send, because that one uses up a place in the first window and counts
  // among the nine.
  const auto start = std::chrono::steady_clock::now();
  // The first answer teaches the bucket; then a burst from several threads.
  ASSERT_TRUE(manager_->SendMessageWithMentions(ctx_, "general", "0", std::nullopt).has_value());
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2; ++i) {
        auto r = manager_->SendMessageWithMentions(ctx_, "general", "x", std::nullopt);
        // Running into the limit must show as a longer call and not as an error: a send without a
        // free place waits for the reset inside the client.
        EXPECT_TRUE(r.has_value()) << r.error().message();
        if (r) ++ok;
      }
    });
  }
  // Another channel has a bucket of its own and is not held back.
  auto other = manager_->SendMessageWithMentions(ctx_, "other", "y", std::nullopt);
  EXPECT_TRUE(other.has_value());
  // Destroying a jthread joins it, so after this line the eight sends are finished and the counter
  // is final.
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
  // The fake saw no send beyond the allowance, so the client held back by its own count instead of
  // learning from a 429.
  EXPECT_EQ(fake_->BucketOverruns(), 0);
  // Nine sends at two per window need four resets.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 300ms - 50ms);
}

TEST_F(OperationsTest, A429ReachesTheCallerAfterOneRequest) {
  Connect();
  const std::string path = std::string("/api/v10/channels/") + kChannelID + "/messages";
  // A retry after just 0.2 s would be easy to make and would hide the limit from the caller. The
  // count at the end, one more than before, shows that none is made.
  fake_->QueueRestAnswer(
      "POST", path,
      RestAnswer{429,
                 R"({"message":"You are being rate limited.","retry_after":0.2,"global":false})",
                 {{"X-RateLimit-Scope", "user"}}});
  const size_t before = RequestCount();
  auto sent = manager_->SendMessageWithMentions(ctx_, "general", "x", std::nullopt);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "discord: rate limited by Discord: try again later");
  EXPECT_EQ(RequestCount(), before + 1);
}

TEST_F(OperationsTest, AGlobal429HoldsOtherRoutesBack) {
  Connect();
  const std::string path = std::string("/api/v10/channels/") + kChannelID + "/messages";
  fake_->QueueRestAnswer(
      "POST", path,
      RestAnswer{429,
                 R"({"message":"You are being rate limited.","retry_after":0.4,"global":true})",
                 {{"X-RateLimit-Global", "true"}}});
  auto sent = manager_->SendMessageWithMentions(ctx_, "general", "x", std::nullopt);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "discord: rate limited by Discord: try again later");
  // The gap is measured between arrival times recorded by the fake, not around the calls.
  const auto limited_at = fake_->Requests().back().at;
  // A different channel and a different route, so a hold on the first bucket alone would let this
  // through at once. It succeeds after waiting out the 0.4 s; 350 ms leaves room for inaccuracy.
  ASSERT_TRUE(manager_->PinMessage(ctx_, "other", kMessageID).has_value());
  auto r = fake_->Requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_GE(r.at - limited_at, 350ms);
}

TEST_F(OperationsTest, NoLogLineErrorOrRequestTraceHoldsTheToken) {
  std::string captured;
  std::mutex mu;
  // Installed before Connect so that the lines written while connecting are caught as well. Lines
  // may come from several threads, hence the mutex.
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    captured += line;
  });
  Connect();
  std::string errors;
  // Collects the texts of failed calls and ignores successes. The calls below fail in different
  // places: an answer of 500, an unhealthy mapping, a bad message id, a channel the fake does not
  // know.
  auto keep = [&](auto r) {
    if (!r) errors += r.error().message() + "\n";
  };
  fake_->QueueRestAnswer("POST", std::string("/api/v10/channels/") + kChannelID + "/messages",
                         RestAnswer{500, R"({"message":"500: Internal Server Error"})", {}});
  keep(manager_->SendMessageWithMentions(ctx_, "general", "x", std::nullopt));
  keep(manager_->SendMessage(ctx_, "broken", "x"));
  keep(manager_->DeleteMessage(ctx_, kForeignChannelID, "abc"));
  keep(manager_->ReplyMessage(ctx_, "333333333333333334", kMessageID, "x", std::nullopt));
  keep(manager_->UserInGuild(ctx_, kStrangerID));
  keep(manager_->RoleExists(ctx_, "x"));
  ASSERT_TRUE(manager_->SetPresence("custom", "hello").has_value());
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->FramesWithOp(3).size() == 1; }));
  // Removes the sink before `captured` is read without the lock, and before the locals it refers
  // to go out of scope.
  SetLogSinkForTesting(nullptr);
  // Shows that error texts were collected at all; on an empty string the search for the token
  // would prove nothing.
  EXPECT_NE(errors.find("discord: Discord service error: try again later"), std::string::npos);
  EXPECT_EQ(errors.find(kToken), std::string::npos) << errors;
  EXPECT_EQ(captured.find(kToken), std::string::npos);
  for (const RestRequest& r : fake_->Requests()) {
    EXPECT_EQ(r.authorization, std::string("Bot ") + kToken);  // the one place it belongs
    EXPECT_EQ(r.target.find(kToken), std::string::npos);
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
  }
  // On the gateway only IDENTIFY carries it.
  for (const GatewayFrame& f : fake_->Frames()) {
    if (f.op != 2) {
      EXPECT_EQ(f.text.find(kToken), std::string::npos) << f.text;
    }
  }
}

}  // namespace
}  // namespace vesk::discord::testing
