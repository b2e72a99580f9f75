// The gateway client against the fake Discord: identify, heartbeats, the gateway's requests,
// reconnects with resume or a fresh identify, backoff, the send limit, and event threads.
#include "discord/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "base/log.h"
#include "session_fixture.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"

namespace vesk::discord::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the fixture's scenarios twice, over plain connections and over TLS, as the test parameter
// says. A test starts the fake, may adjust the options, opens a session, provokes the gateway and
// then compares the frames and connection ends the fake logged with the events the recorder saw.
// Start comes first and option changes go between it and the opening, because a session is built
// from the options as they stand then. A session held in a test's local variable goes away before
// the fixture's recorder does.
class SessionTest : public ::testing::TestWithParam<bool> {
 protected:
  // Replaces the fake, and with it all its counts, and resets the options, so a change made to
  // them before this call is lost.
  void Start(int heartbeat_ms = 10000, FakeDiscordOptions fo = {}) {
    fake_ = StartFake(GetParam(), heartbeat_ms, fo);
    ASSERT_NE(fake_, nullptr);
    options_ = FastOptions(*fake_, GetParam());
  }
  // Attaches the recorder before the events are released, so that the first ready event is not
  // missed. A failed open is recorded as a test failure but the session is still returned; null
  // comes back only when the creation fails.
  std::shared_ptr<Session> Open() {
    auto s = Session::New(std::string("Bot ") + kToken, options_);
    EXPECT_TRUE(s.has_value());
    if (!s) return nullptr;
    (*s)->SetIntents(33281);
    recorder_.Attach(**s);
    auto st = (*s)->Open(Context::Background());
    EXPECT_TRUE(st.has_value()) << st.error().message();
    (*s)->ReleaseEvents();
    return *s;
  }
  // Opcode 2 is IDENTIFY, which starts a session, and 6 is RESUME, which continues one. Both
  // counts run over all connections of the current fake.
  int Identifies() { return static_cast<int>(fake_->FramesWithOp(2).size()); }
  int Resumes() { return static_cast<int>(fake_->FramesWithOp(6).size()); }

  std::unique_ptr<FakeDiscord> fake_;
  SessionOptions options_;
  Recorder recorder_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SessionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(SessionTest, OpenIdentifiesAndHoldsEventsUntilReleased) {
  Start();
  auto s = Session::New(std::string("Bot ") + kToken, options_);
  ASSERT_TRUE(s.has_value());
  (*s)->SetIntents(33281);
  recorder_.Attach(**s);
  ASSERT_TRUE((*s)->Open(Context::Background()).has_value());
  EXPECT_TRUE((*s)->Ready());

  auto identify = fake_->FramesWithOp(2);
  ASSERT_EQ(identify.size(), 1u);
  JSONValue d = FrameJSON(identify[0])["d"];
  EXPECT_EQ(d["token"], kToken);
  EXPECT_EQ(d["intents"], 33281);
  EXPECT_EQ(d["properties"]["os"], "linux");
  EXPECT_EQ(d["properties"]["browser"], "vesk-server");

  // READY has already arrived inside Open, so silence here means that its event is held back, not
  // that it is late.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(recorder_.Events().empty());
  (*s)->ReleaseEvents();
  ASSERT_TRUE(recorder_.WaitCount("ready:fake-session-1", 1));

  // The gateway's guilds fill the name cache: no REST request for them.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] {
    auto g = (*s)->LookupGuild(Context::Background(), kGuildID);
    // Both parts are needed: a guild fetched over REST would be found too, but would leave a
    // request in the fake's log.
    return g.has_value() && fake_->Requests().empty();
  }));
  auto ch = (*s)->LookupChannel(Context::Background(), kChannelID);
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->name, "general");
  EXPECT_TRUE(fake_->Requests().empty());
  // The fake's guild has no such channel, so the cache cannot answer and the REST look-up ends in
  // a 404.
  auto unknown = (*s)->LookupChannel(Context::Background(), "444444444444444444");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().As<RestError>()->status, 404);
}

// A beat carries the sequence number of the last dispatch received, so one more dispatch moves it
// from 2 to 3.
TEST_P(SessionTest, HeartbeatsCarryTheLastSequence) {
  Start(150);
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->FramesWithOp(1).size() >= 4; }));
  auto beats = fake_->FramesWithOp(1);
  auto identify = fake_->FramesWithOp(2).at(0);
  // The first beat comes within the first interval, then one per interval.
  EXPECT_LE(beats[0].at - identify.at, 200ms);
  for (size_t i = 1; i < 4; ++i) {
    // With an interval of 150 ms the bounds let a beat come 50 ms early or 150 ms late.
    auto gap = beats[i].at - beats[i - 1].at;
    EXPECT_GE(gap, 100ms) << i;
    EXPECT_LE(gap, 300ms) << i;
  }
  // READY was 1, GUILD_CREATE 2.
  EXPECT_EQ(FrameJSON(beats[3])["d"], 2);
  fake_->SendDispatch("TYPING_START", "{}");
  // A beat sent before the dispatch arrived still carries 2, so the newest one is looked at until
  // it shows 3.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] {
    auto b = fake_->FramesWithOp(1);
    return FrameJSON(b.back())["d"] == 3;
  }));
}

TEST_P(SessionTest, TheGatewaysHeartbeatRequestIsAnsweredAtOnce) {
  // With a 20 s interval, a beat within 500 ms of the request is hardly ever a regular one.
  Start(20000);
  auto s = Open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 2; ++i) {
    // Taken before the request, so that an earlier beat cannot pass for the answer.
    const size_t before = fake_->FramesWithOp(1).size();
    const auto asked = Clock::now();
    fake_->SendHeartbeatRequest();
    ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->FramesWithOp(1).size() > before; }));
    EXPECT_LE(fake_->FramesWithOp(1).back().at - asked, 500ms);
  }
}

TEST_P(SessionTest, ABeatWithoutAckClosesWith4000AndResumes) {
  Start(100);
  auto s = Open();
  ASSERT_TRUE(s);
  fake_->SetAckHeartbeats(false);
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !fake_->Ends().empty(); }));
  EXPECT_EQ(fake_->Ends()[0].close_code, 4000);
  // The session ended the connection itself; the fake only stopped acknowledging.
  EXPECT_FALSE(fake_->Ends()[0].by_fake);
  // Acks have to be back for the new connection, or it would be closed for the same reason and a
  // second resume would follow.
  fake_->SetAckHeartbeats(true);
  // The fake logs RESUME as soon as it arrives, so Ready is asked as well to know that the session
  // is usable again.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return Resumes() == 1 && s->Ready(); }));
  JSONValue d = FrameJSON(fake_->FramesWithOp(6)[0])["d"];
  EXPECT_EQ(d["token"], kToken);
  EXPECT_EQ(d["session_id"], "fake-session-1");
  // The open brought READY as 1 and GUILD_CREATE as 2, so the resume continues after 2.
  EXPECT_EQ(d["seq"], 2);
  EXPECT_EQ(Identifies(), 1);
  EXPECT_EQ(recorder_.Count("disconnect"), 1);
  // A resumed session brings no ready event.
  EXPECT_EQ(recorder_.Count("ready:fake-session-1"), 1);
}

TEST_P(SessionTest, ADropIsReportedOnceAndResumed) {
  Start();
  auto s = Open();
  ASSERT_TRUE(s);
  fake_->DropConnections();
  ASSERT_TRUE(recorder_.WaitCount("disconnect", 1));
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return Resumes() == 1 && s->Ready(); }));
  // A dropped connection ends without a close frame, which the fake logs as -1.
  EXPECT_EQ(fake_->Ends().at(0).close_code, -1);
  EXPECT_EQ(Identifies(), 1);
  EXPECT_EQ(recorder_.Count("disconnect"), 1);
}

TEST_P(SessionTest, ReconnectRequestResumes) {
  Start();
  auto s = Open();
  ASSERT_TRUE(s);
  fake_->SendReconnect();
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return Resumes() == 1 && s->Ready(); }));
  // Closing with 1000 would end the session at Discord and leave nothing to resume, hence a code
  // of the client's own.
  EXPECT_EQ(fake_->Ends().at(0).close_code, 4000);
  EXPECT_EQ(Identifies(), 1);
}

TEST_P(SessionTest, RefusedResumeLeadsToAFreshIdentify) {
  Start();
  auto s = Open();
  ASSERT_TRUE(s);
  fake_->SetRefuseResume(true);
  fake_->DropConnections();
  // The fake numbers its sessions, so the 2 in the name proves a new session and not a resumed
  // one.
  ASSERT_TRUE(recorder_.WaitCount("ready:fake-session-2", 1));
  EXPECT_EQ(Resumes(), 1);
  EXPECT_EQ(Identifies(), 2);
  EXPECT_TRUE(s->Ready());
  // No second disconnect appears, because the refused resume did not end the connection.
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"ready:fake-session-1", "disconnect",
                                                          "ready:fake-session-2"}));
  // The new IDENTIFY went over the connection that refused the resume.
  EXPECT_EQ(fake_->FramesWithOp(2)[1].conn, fake_->FramesWithOp(6)[0].conn);
}

TEST_P(SessionTest, InvalidSessionResumableReconnectsAndResumes) {
  Start();
  auto s = Open();
  ASSERT_TRUE(s);
  // The flag tells whether the session can still be resumed: true leads to a RESUME on a new
  // connection, false further down to a fresh IDENTIFY and so to session 2.
  fake_->SendInvalidSession(true);
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return Resumes() == 1 && s->Ready(); }));
  EXPECT_EQ(fake_->Ends().at(0).close_code, 4000);
  fake_->SendInvalidSession(false);
  ASSERT_TRUE(recorder_.WaitCount("ready:fake-session-2", 1));
  EXPECT_EQ(Identifies(), 2);
}

TEST_P(SessionTest, CloseCodesDecideResumeIdentifyOrNothing) {
  struct Case {
    int code;
    const char* then;  // "resume", "identify" or "none"
  };
  // After 4007 and 4009 the old sequence or session is no longer valid, so only a new IDENTIFY
  // helps. The "none" codes reject the token, shard or intents, which a retry would send
  // unchanged.
  const Case cases[] = {{4000, "resume"},   {4001, "resume"},   {4008, "resume"},
                        {4007, "identify"}, {4009, "identify"}, {4004, "none"},
                        {4010, "none"},     {4013, "none"},     {4014, "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A new fake for each code lets the counts of connections, resumes and identifies start from
    // zero.
    Start();
    // The fixture's recorder would still hold the previous code's disconnect and end the wait
    // below at once. Declared before the session, this one also outlives it.
    Recorder recorder;
    auto s = Session::New(std::string("Bot ") + kToken, options_);
    ASSERT_TRUE(s.has_value());
    recorder.Attach(**s);
    ASSERT_TRUE((*s)->Open(Context::Background()).has_value());
    (*s)->ReleaseEvents();
    fake_->CloseConnections(c.code, "closed by test");
    ASSERT_TRUE(recorder.WaitCount("disconnect", 1));
    if (std::string(c.then) == "none") {
      std::this_thread::sleep_for(600ms);  // more than the backoff cap
      EXPECT_EQ(fake_->Connections(), 1);
      EXPECT_FALSE((*s)->Ready());
      continue;
    }
    // Two connections are the opened one and a single reconnect; Ready alone could still be true
    // from before the close.
    ASSERT_TRUE(FakeDiscord::WaitFor([&] { return (*s)->Ready() && fake_->Connections() == 2; }));
    if (std::string(c.then) == "resume") {
      EXPECT_EQ(Resumes(), 1);
      EXPECT_EQ(Identifies(), 1);
    } else {
      EXPECT_EQ(Resumes(), 0);
      EXPECT_EQ(Identifies(), 2);
    }
  }
}

TEST_P(SessionTest, OpenFailsWithTheCloseCodeAndReason) {
  Start();
  auto s = Session::New("Bot wrong-token", options_);
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->Open(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "websocket: close 4004: Authentication failed.");
  // Longer than the 320 ms backoff cap, so a retry would have reached the fake by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake_->Connections(), 1);

  // The token is right this time, so the code and reason in the error can only come from what the
  // fake was told to send.
  fake_->SetIdentifyClose(4014, "Disallowed intent(s).");
  auto t = Session::New(std::string("Bot ") + kToken, options_);
  auto st2 = (*t)->Open(Context::Background());
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message(), "websocket: close 4014: Disallowed intent(s).");
}

TEST_P(SessionTest, OpenFailsWhenTheUpgradeFailsOrAtTheDeadline) {
  Start();
  fake_->SetRejectConnections(true);
  auto s = Session::New(std::string("Bot ") + kToken, options_);
  auto st = (*s)->Open(Context::Background());
  ASSERT_FALSE(st.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(st.error().message().rfind("websocket: ", 0), 0u) << st.error().message();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake_->Connections(), 1);  // a session that never opened does not retry
  fake_->SetRejectConnections(false);

  // The connection now succeeds but READY never follows, so only a time limit can end the open.
  fake_->SetIgnoreIdentify(true);
  options_.timings.open_timeout = 300ms;
  auto t = Session::New(std::string("Bot ") + kToken, options_);
  auto st2 = (*t)->Open(Context::Background());
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message(), "no READY from the gateway within 300ms");

  // The context's deadline ends the open long before the open's own limit would.
  options_.timings.open_timeout = vesk::testing::Scaled(10000ms);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto u = Session::New(std::string("Bot ") + kToken, options_);
  const auto start = Clock::now();
  auto st3 = (*u)->Open(ctx);
  cancel();
  ASSERT_FALSE(st3.has_value());
  EXPECT_EQ(st3.error().message(), "context deadline exceeded");
  // The bound lies between the 200 ms deadline and the 10 s limit, so it shows which of the two
  // ended the open.
  EXPECT_LT(Clock::now() - start, vesk::testing::Scaled(2000ms));
}

// The open's limit and the caller's deadline run on the session's clock: a gateway that never
// sends READY fails the open when the test moves the clock past the limit, not before.
TEST_P(SessionTest, OpenDeadlinesPassOnlyWhenTheSessionsClockMoves) {
  Start();
  fake_->SetIgnoreIdentify(true);
  struct Case {
    std::chrono::milliseconds open_timeout;
    std::optional<std::chrono::milliseconds> context_timeout;
    std::string error;
  };
  // In both cases the nearer limit is 5000 ms: the open's own in the first, the caller's in the
  // second, where the open's own is 60000 ms. The same clock steps therefore fit both.
  const Case cases[] = {
      {5000ms, std::nullopt, "no READY from the gateway within 5000ms"},
      {60000ms, 5000ms, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<vesk::testing::FakeClock>();
    options_.clock = clock;
    options_.timings.open_timeout = c.open_timeout;
    ContextPtr ctx = Context::Background();
    // Does nothing, so that cancel can be called below whether or not the case has a context
    // deadline.
    CancelFunc cancel = [] {};
    if (c.context_timeout) {
      // The context has to share the fake clock, or its deadline would pass in real time whatever
      // the test does.
      std::tie(ctx, cancel) =
          Context::WithTimeout(Context::Background(), *c.context_timeout, clock);
    }
    auto s = Session::New(std::string("Bot ") + kToken, options_);
    ASSERT_TRUE(s);
    // Both cases use one fake, so a new connection is recognised by comparing with the count
    // before this open.
    const int connections = fake_->Connections();
    // Open blocks until a limit passes, so it runs on its own thread while this one moves the
    // clock.
    auto opened = std::async(std::launch::async, [&] { return (*s)->Open(ctx); });
    // The clock may move only once the open is waiting on it. A limit set after the move would be
    // counted from the later time and not be reached by the 5000 ms advanced here.
    ASSERT_TRUE(clock->AwaitSleepers(1));
    ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->Connections() > connections; }));
    clock->Advance(4999ms);
    // A zero wait only asks whether the open has returned; at 4999 ms it must not have.
    EXPECT_EQ(opened.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(clock->Expirations(), 0u);
    // 4999 + 1 = 5000, so this step reaches the limit exactly.
    clock->Advance(1ms);
    Status st = opened.get();
    cancel();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(clock->Expirations(), 1u);
  }
}

TEST_P(SessionTest, AClosedSessionNeverReconnectsButReportsTheDisconnect) {
  Start();
  auto s = Open();
  ASSERT_TRUE(s);
  s->Close(1000);
  ASSERT_TRUE(recorder_.WaitCount("disconnect", 1));
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !fake_->Ends().empty(); }));
  EXPECT_EQ(fake_->Ends()[0].close_code, 1000);
  EXPECT_FALSE(fake_->Ends()[0].by_fake);
  EXPECT_FALSE(s->Ready());
  // Past the 320 ms backoff cap, so a reconnect would have been counted by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fake_->Connections(), 1);
  // With no connection left and none to come, the send has to report an error.
  EXPECT_FALSE(s->SendGateway(3, "{}").has_value());
}

TEST_P(SessionTest, ReconnectsBackOffWithFullJitter) {
  Start();
  const auto opening = Clock::now();
  auto s = Open();
  ASSERT_TRUE(s);
  // A refused attempt does a part of what an open does (TCP, TLS, the upgrade): how long the
  // open took tells how slow the machine is right now.
  const auto open_work = Clock::now() - opening;
  // Set before the drop, or the first attempt could get through and end the series.
  fake_->SetRejectConnections(true);
  fake_->DropConnections();
  // Watch the attempts come in.
  std::vector<Clock::time_point> attempts;
  // The opened connection is already in the count, so only what comes on top of it is an attempt.
  int seen = fake_->Connections();
  const auto dropped = Clock::now();
  // The longest waits for seven attempts add up to 40 + 80 + 160 + 4 * 320 = 1560 ms, so 5 s
  // leaves ample room.
  while (attempts.size() < 7 && Clock::now() - dropped < 5s) {
    int n = fake_->Connections();
    if (n > seen) {
      for (int i = seen; i < n; ++i) attempts.push_back(Clock::now());
      seen = n;
    }
    std::this_thread::sleep_for(2ms);
  }
  // One poll can see two attempts; the first seven are the ones checked.
  ASSERT_GE(attempts.size(), 7u);
  attempts.resize(7);
  // Attempt k waits at most min(320ms, 40ms * 2^k) after the previous one failed.
  Clock::time_point prev = dropped;
  for (size_t k = 0; k < attempts.size(); ++k) {
    // The slack covers the attempt's own work, several times longer in an instrumented build
    // or on a loaded machine.
    auto bound = std::min(320ms, 40ms * (1 << k)) +
                 std::max<Clock::duration>(vesk::testing::Scaled(60ms), open_work);
    // Only the upper bound is checked, because full jitter may choose a delay close to zero.
    EXPECT_LE(attempts[k] - prev, bound) << k;
    prev = attempts[k];
  }
  // Failed attempts are not reported as further disconnects; only the loss of the working
  // connection is.
  EXPECT_EQ(recorder_.Count("disconnect"), 1);
  fake_->SetRejectConnections(false);
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return s->Ready(); }));
  // Refused upgrades never get as far as a RESUME, so the one counted belongs to the attempt that
  // got through.
  EXPECT_EQ(Resumes(), 1);
}

TEST(BackoffTest, FullJitterBelowTheDoublingCeiling) {
  using std::chrono::milliseconds;
  // The last argument is the random fraction, applied to min(cap, base * 2^attempt): here 0.5 *
  // 1000 = 500.
  EXPECT_EQ(BackoffDelay(0, 1000ms, 60000ms, 0.5), milliseconds(500));
  EXPECT_EQ(BackoffDelay(1, 1000ms, 60000ms, 0.5), milliseconds(1000));
  // 1000 * 2^5 = 32000 is still below the cap, and 0.999 of it is 31968.
  EXPECT_EQ(BackoffDelay(5, 1000ms, 60000ms, 0.999), milliseconds(31968));
  // 1000 * 2^6 = 64000 is cut to 60000 before the fraction is applied.
  EXPECT_EQ(BackoffDelay(6, 1000ms, 60000ms, 1.0), milliseconds(60000));
  // The doubling has to stop at the cap without overflowing, however many attempts have failed:
  // 0.25 * 60000 = 15000.
  EXPECT_EQ(BackoffDelay(40, 1000ms, 60000ms, 0.25), milliseconds(15000));
  EXPECT_EQ(BackoffDelay(3, 1000ms, 60000ms, 0.0), milliseconds(0));
  // Fatal codes are those after which the session does not reconnect; 4007, 4009 and a normal 1000
  // are not among them.
  EXPECT_TRUE(IsFatalCloseCode(4004));
  EXPECT_TRUE(IsFatalCloseCode(4012));
  EXPECT_FALSE(IsFatalCloseCode(4007));
  EXPECT_FALSE(IsFatalCloseCode(4009));
  EXPECT_FALSE(IsFatalCloseCode(1000));
}

TEST_P(SessionTest, SendsStayWithinTheWindowAndHeartbeatsAlwaysGo) {
  // Heartbeats every 300 ms: at most four in a window, within the reserve.
  Start(300);
  // Set after Start, which resets the options. Of 12 frames in a window 5 are kept for heartbeats,
  // leaving 12 - 5 = 7 for other sends.
  options_.timings.send_limit = 12;
  options_.timings.send_reserve = 5;
  options_.timings.send_window = 1000ms;
  auto s = Open();
  ASSERT_TRUE(s);
  // Twenty updates at seven a window need at least three windows (7 + 7 + 6), so the limit must
  // take effect.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s->SendGateway(3, R"({"since":null,"activities":[],"status":"online","afk":false})")
                    .has_value());
  }
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return fake_->FramesWithOp(3).size() == 20; }, 8s));
  // The fake stamps a frame when it reads it: on a busy machine the reads of one batch can lag
  // and bunch up towards the next, so the window looked at is shortened by that lag.
  const auto read_lag = vesk::testing::Scaled(30ms);
  auto frames = fake_->Frames();
  // Each frame in turn opens a window and counts itself. All opcodes count, heartbeats and
  // IDENTIFY included, because the limit covers the whole connection.
  for (size_t i = 0; i < frames.size(); ++i) {
    int in_window = 0;
    for (size_t j = i; j < frames.size() && frames[j].at - frames[i].at < 1000ms - read_lag; ++j) {
      ++in_window;
    }
    EXPECT_LE(in_window, 12) << i;
  }
  // Heartbeats went on while presence updates waited: no zombie close, one connection.
  EXPECT_EQ(fake_->Connections(), 1);
  EXPECT_TRUE(fake_->Ends().empty());
}

TEST_P(SessionTest, MessagesRunSideBySideOnBoundedThreads) {
  Start();
  options_.timings.max_event_threads = 2;
  auto s = Session::New(std::string("Bot ") + kToken, options_);
  ASSERT_TRUE(s.has_value());
  std::mutex mu;
  std::condition_variable cv;
  // The handlers change these on several threads, so they are touched only under the mutex.
  int running = 0, max_running = 0, done = 0;
  bool release = false;
  (*s)->OnMessageCreate([&](Session&, const MessageEvent&) {
    std::unique_lock lock(mu);
    ++running;
    max_running = std::max(max_running, running);
    cv.notify_all();
    // Each handler stays here until released, so the number running at once shows how many threads
    // the session uses.
    cv.wait(lock, [&] { return release; });
    --running;
    ++done;
    cv.notify_all();
  });
  ASSERT_TRUE((*s)->Open(Context::Background()).has_value());
  (*s)->ReleaseEvents();
  // Five messages for two threads: three have to wait until a handler returns.
  for (int i = 0; i < 5; ++i) {
    fake_->SendMessageCreate(fmt::format(R"({{"id":"{}","channel_id":"1","content":"x"}})", i));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 2; }));
  }
  // Gives a third handler time to start, which would raise the maximum to 3.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(max_running, 2);
    // Set under the mutex, so that a handler between checking the flag and going to sleep cannot
    // miss the wake-up.
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  // The messages beyond the thread limit were queued, not dropped, so all five get handled.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return done == 5; }));
}

TEST_P(SessionTest, AResumeAddressMustKeepTheTransportRule) {
  FakeDiscordOptions fo;
  // Discord names the address for resuming in READY. This one is remote and without TLS, unlike
  // the fake's own address.
  fo.resume_gateway_url = "ws://gateway.example.com:1";
  Start(10000, fo);
  auto s = Open();
  ASSERT_TRUE(s);
  fake_->DropConnections();
  // The remote plain address is not used; the session resumes through the configured one.
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return Resumes() == 1 && s->Ready(); }));
  // The opened connection and the resumed one; both reached the fake.
  EXPECT_EQ(fake_->Connections(), 2);
}

TEST(SessionTlsTest, UnknownCertificateAuthorityFailsTheOpen) {
  auto fake = StartFake(true);
  ASSERT_NE(fake, nullptr);
  // The false only leaves the CA out. The address still comes from the fake started with TLS, so a
  // handshake does take place.
  auto o = FastOptions(*fake, false);  // no test CA: the system's trust anchors
  auto s = Session::New(std::string("Bot ") + kToken, o);
  auto st = (*s)->Open(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << st.error().message();
}

TEST(SessionTokenTest, AControlCharacterFailsCreationWithoutTheToken) {
  // The 0x7f literal is split because a hex escape takes in all hex digits that follow, and a, b
  // and c are hex digits.
  for (const char* token : {"abc\r\ndef", "abc\tdef",
                            "\x7f"
                            "abc",
                            "abc\ndef"}) {
    // Default options are enough, since the token is checked when the session is created, before
    // any connection.
    auto s = Session::New(std::string("Bot ") + token, SessionOptions{});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "the bot token holds a control character");
  }
  // A space is not a control character, so even a token that starts with one is accepted.
  EXPECT_TRUE(Session::New("Bot  leading-space", SessionOptions{}).has_value());
}

TEST_P(SessionTest, NothingLoggedOrReportedHoldsTheToken) {
  std::string captured;
  std::mutex mu;
  SetLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    captured += line;
  });
  // The steps below pass the places where the token is used: IDENTIFY, RESUME after a missed ack,
  // and an open refused for its authentication.
  Start(100);
  auto s = Open();
  ASSERT_TRUE(s);
  fake_->SetAckHeartbeats(false);
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return !fake_->Ends().empty(); }));
  fake_->SetAckHeartbeats(true);
  ASSERT_TRUE(FakeDiscord::WaitFor([&] { return s->Ready(); }));
  s->Close(1000);
  fake_->SetIdentifyClose(4004, "Authentication failed.");
  auto t = Session::New(std::string("Bot ") + kToken, options_);
  auto st = (*t)->Open(Context::Background());
  ASSERT_FALSE(st.has_value());
  // The sink refers to the local string and mutex, so it has to be removed before they go out of
  // scope.
  SetLogSinkForTesting(nullptr);
  EXPECT_EQ(st.error().message().find(kToken), std::string::npos);
  // Searches for the bare token, which is found with or without the "Bot " in front.
  EXPECT_EQ(captured.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace vesk::discord::testing
