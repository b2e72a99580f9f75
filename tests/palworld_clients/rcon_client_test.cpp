// RCON client against the fake game server (a real process on 127.0.0.1).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "games/palworld/rcon.h"
#include "games/palworld/settings_values.h"
#include "support/fake_clock.h"
#include "support/fake_game_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk::palworld {
namespace {

using std::chrono::milliseconds;
using testing::FakeGameOptions;
using testing::FakeGameProcess;
using testing::TempDir;

constexpr char kPassword[] = " secret pass";  // the leading blank must reach the game

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RCONTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeGameProcess> StartFake(std::vector<std::string> args) {
    args.push_back(std::string("--fake-password=") + kPassword);
    args.push_back("--fake-rcon-log=" + rcon_log());
    args.push_back("--fake-rest=0");
    args.push_back("--fake-shutdown-delay-ms=600000");  // the shutdown command must not end it
    auto started = FakeGameProcess::Start(FakeGameOptions{.args = std::move(args)});
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }
  std::string rcon_log() const { return dir_.path() + "/rcon.log"; }
  // The "hex=" part of every packet the fake received.
  std::vector<std::string> ReceivedBodies() const {
    std::vector<std::string> out;
    for (const std::string& line : ReadLines(rcon_log()))
      out.push_back(line.substr(line.find("hex=") + 4));
    return out;
  }
  static RCONClient Client(const FakeGameProcess& fake, RCONTimings t = {}) {
    return RCONClient::ForLocalPort(fake.rcon_port(), kPassword, t);
  }

  TempDir dir_;
  ContextPtr ctx_ = Context::Background();
};

TEST(RCONReadiness, FirstFailingTestDecides) {
  struct Case {
    bool enabled;
    std::string password;
    int64_t port;
    bool ready;
    std::string reason;
  } cases[] = {
      {false, "", 0, false, "RCON is disabled in the managed settings."},
      {true, "", 25575, false, "Set an admin password before using RCON."},
      {true, " \t ", 25575, false, "Set an admin password before using RCON."},
      {true, "pw", 0, false, "Set a valid RCON port before using RCON."},
      {true, "pw", 70000, false, "Set a valid RCON port before using RCON."},
      {true, "pw", 1, true, ""},
      {true, "pw", 65535, true, ""},
  };
  for (const Case& c : cases) {
    ManagedSettingsValues v;
    v.RCONEnabled = c.enabled;
    v.AdminPassword = c.password;
    v.RCONPort = c.port;
    RCONReadiness r = EvaluateRCONReadiness(v);
    EXPECT_EQ(r.ready, c.ready) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
    auto client = RCONClientFromSettings(v);
    EXPECT_EQ(client.has_value(), c.ready);
    if (!client) {
      EXPECT_TRUE(IsError(client.error(), kRCONUnavailable));
      EXPECT_EQ(client.error().message(), "palworld rcon unavailable: " + c.reason);
    }
  }
}

TEST(RCONReadiness, ClientFromSettingsKeepsThePasswordAsStored) {
  ManagedSettingsValues v;
  v.RCONEnabled = true;
  v.AdminPassword = " pw ";
  v.RCONPort = 25575;
  auto client = RCONClientFromSettings(v);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->address(), "127.0.0.1:25575");
  EXPECT_EQ(client->password(), " pw ");
  EXPECT_EQ(client->timings().timeout, std::chrono::seconds(5));
}

TEST(RCONEncoding, BroadcastBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Hello world", "Hello\xA0world"},
      {"a  b",
       "a\xA0\xA0"
       "b"},
      {"\xC3\xA9", "\xE9"},       // é: one byte
      {"\xE2\x82\xAC", "?"},      // euro sign: above 255
      {"x\xFFy", "x?y"},          // an invalid byte counts as U+FFFD
      {"\xF0\x9F\x98\x80", "?"},  // one code point, one byte
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Latin1WithNonBreakingSpaces(c.in), c.out) << c.in;
}

TEST(RCONEncoding, BroadcastCleaning) {
  // Every C0 control character becomes a space before the message is trimmed.
  for (int c = 0; c < 0x20; ++c) {
    const std::string in = std::string("a") + static_cast<char>(c) + "b";
    EXPECT_EQ(CleanBroadcastMessage(in), "a b") << c;
    EXPECT_EQ(CleanBroadcastMessage(std::string(1, static_cast<char>(c))), "") << c;
  }
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string("\0hi", 3), "hi"},                                         // a leading NUL
      {"  hi\r\nthere\tend  ", "hi  there end"},                              // CR LF: two spaces
      {"a\x7Fz", "a\x7Fz"},                                                   // DEL is not C0: kept
      {"\xC3\xA9t\xC3\xA9\n\xE2\x82\xAC", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},  // multi-byte text
      {"x\xC2\x85y", "x\xC2\x85y"},  // U+0085 is a C1 character: kept
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanBroadcastMessage(c.in), c.out) << c.in;
}

TEST(RCONEncoding, PacketFraming) {
  std::string p = rcon_internal::EncodePacket(2, 2, "abc");
  EXPECT_EQ(Hex(p),
            "0d000000"
            "02000000"
            "02000000"
            "616263"
            "0000");
}

TEST_F(RCONTest, ExecuteSendsTrimmedCommandAndReturnsReply) {
  auto fake = StartFake({});
  ASSERT_TRUE(fake);
  auto reply = Client(*fake).Execute(ctx_, "  ShowPlayers  ");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply,
            "name,playeruid,steamid\nAlice,A1B2C3D4,76561190000000001\n"
            "Bob,0000BEEF,76561190000000002");
  auto bodies = ReceivedBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], Hex(kPassword));  // auth packet, password untouched
  EXPECT_EQ(bodies[1], Hex("ShowPlayers"));
  auto lines = ReadLines(rcon_log());
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" hex=")), "id=1 type=3");
  EXPECT_EQ(lines[1].substr(0, lines[1].find(" hex=")), "id=2 type=2");
}

TEST_F(RCONTest, BroadcastShutdownAndCheck) {
  auto fake = StartFake({});
  ASSERT_TRUE(fake);
  RCONClient client = Client(*fake);
  ASSERT_TRUE(client.Check(ctx_));
  auto reply = client.Broadcast(ctx_, "  Hello world \xC3\xA9\xE2\x82\xAC  ");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "Broadcasted: Hello\xA0world\xA0\xE9?");
  ASSERT_TRUE(client.Shutdown(ctx_, 30, " Bye ", false));
  ASSERT_TRUE(client.Shutdown(ctx_, 5, "  ", false));
  ASSERT_TRUE(client.Execute(ctx_, ""));

  auto bodies = ReceivedBodies();
  // Check: auth only; then auth + command for each call.
  ASSERT_EQ(bodies.size(), 9u);
  EXPECT_EQ(bodies[2], Hex("broadcast Hello\xA0world\xA0\xE9?"));
  EXPECT_EQ(bodies[4], Hex("shutdown 30 Bye"));
  EXPECT_EQ(bodies[6], Hex("shutdown 5 "));
  EXPECT_EQ(bodies[8], "");  // an empty command is sent as an empty body
}

TEST_F(RCONTest, ForcedShutdownSendsDoExitAndTheGameEnds) {
  std::vector<std::string> args = {"--fake-password=pw", "--fake-rest=0"};
  auto fake = FakeGameProcess::Start(FakeGameOptions{.args = args});
  ASSERT_TRUE(fake) << fake.error().message();
  RCONClient client = RCONClient::ForLocalPort((*fake)->rcon_port(), "pw");
  auto reply = client.Shutdown(ctx_, 30, "ignored", true);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "Shutdown the server");
  EXPECT_EQ((*fake)->WaitExit(milliseconds(5000)), 0);
}

// Each mode of the fake against the outcome the client must report.
TEST_F(RCONTest, ExchangeOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string password = kPassword;
    const ErrorKind* kind;  // nullptr: success
    std::string text;       // exact error text or reply; with `suffix`, the error's start
    std::string suffix;     // the error's end, for texts that carry the ephemeral port
  };
  const std::string failed = "palworld rcon request failed: ";
  std::vector<Case> cases = {
      {"wrong password",
       {},
       "wrong",
       &kRCONAuthorizationFailed,
       "palworld rcon authorization failed"},
      {"empty packet before auth response",
       {"--fake-rcon-mode=auth-preamble"},
       kPassword,
       nullptr,
       "Welcome to Pal Server[v0.3.4.56710] Fake Palworld Server"},
      {"two packets without auth response",
       {"--fake-rcon-mode=auth-two-values"},
       kPassword,
       &kRCONRequestFailed,
       failed + "missing auth response"},
      {"closed during auth",
       {"--fake-rcon-mode=auth-close"},
       kPassword,
       &kRCONRequestFailed,
       failed + "EOF"},
      {"size 9 during auth",
       {"--fake-rcon-mode=auth-short-size"},
       kPassword,
       &kRCONRequestFailed,
       failed + "invalid rcon packet length"},
      {"size 9 in reply",
       {"--fake-rcon-mode=short-size"},
       kPassword,
       &kRCONRequestFailed,
       failed + "invalid rcon packet length"},
      {"size 10 is an empty body", {"--fake-rcon-mode=empty-reply"}, kPassword, nullptr, ""},
      {"oversized reply",
       {"--fake-rcon-mode=oversize"},
       kPassword,
       &kRCONRequestFailed,
       failed + "rcon packet length 4294967280 exceeds the limit of 1048576 bytes"},
      {"closed after reply",
       {"--fake-rcon-mode=close-after-reply"},
       kPassword,
       &kRCONRequestFailed,
       failed + "EOF"},
      {"reset after reply: the reply is lost",
       {"--fake-rcon-mode=reset-after-reply"},
       kPassword,
       &kRCONRequestFailed,
       failed + "read tcp 127.0.0.1:",
       ": read: connection reset by peer"},
      {"closed before reply",
       {"--fake-rcon-mode=close-before-reply"},
       kPassword,
       &kRCONRequestFailed,
       failed + "EOF"},
      {"reply with id -1",
       {"--fake-rcon-mode=unauthorized-reply"},
       kPassword,
       &kRCONAuthorizationFailed,
       "palworld rcon authorization failed"},
      {"reply in parts",
       {"--fake-rcon-mode=split-reply"},
       kPassword,
       nullptr,
       "part one\npart two\n part three"},
      {"reply id not compared",
       {"--fake-rcon-reply-id=77"},
       kPassword,
       nullptr,
       "Welcome to Pal Server[v0.3.4.56710] Fake Palworld Server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(std::string("--fake-password=") + kPassword);
    args.push_back("--fake-rest=0");
    auto fake = FakeGameProcess::Start(FakeGameOptions{.args = args});
    ASSERT_TRUE(fake) << fake.error().message();
    RCONClient client = RCONClient::ForLocalPort((*fake)->rcon_port(), c.password);
    auto reply = client.Execute(ctx_, "Info");
    if (c.kind == nullptr) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(*reply, c.text);
    } else {
      ASSERT_FALSE(reply) << *reply;
      EXPECT_TRUE(IsError(reply.error(), *c.kind)) << reply.error().message();
      if (c.suffix.empty()) {
        EXPECT_EQ(reply.error().message(), c.text);
      } else {
        EXPECT_TRUE(reply.error().message().starts_with(c.text)) << reply.error().message();
        EXPECT_TRUE(reply.error().message().ends_with(c.suffix)) << reply.error().message();
      }
    }
  }
}

TEST_F(RCONTest, BlankReplyPacketStillMovesTheDeadline) {
  // Parts 600 ms apart with a 1000 ms quiet time: "part two" comes 1200 ms after "part one",
  // so it is only collected because the blank packet between them renewed the deadline. The
  // 400 ms between a gap and the quiet time leave room for a loaded machine.
  auto fake = StartFake({"--fake-rcon-mode=split-reply", "--fake-rcon-part-gap-ms=600"});
  ASSERT_TRUE(fake);
  RCONTimings t;
  t.reply_quiet = milliseconds(1000);
  auto reply = Client(*fake, t).Execute(ctx_, "Info");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "part one\npart two\n part three");
}

// A peer that never ends its reply is cut, whichever bound it meets first: the bytes of a fast
// one (1000 KiB packets every 20 ms), the reply's time limit for a slow one. Either fails the
// command with what was passed; nothing of the reply is kept.
TEST_F(RCONTest, AReplyThatNeverEndsIsCutByItsSizeOrItsTime) {
  struct Case {
    std::string packet_bytes;
    milliseconds reply_limit;
    std::string message;
  } cases[] = {
      {"1024000", milliseconds(10000),
       "palworld rcon request failed: the RCON reply: more than 4 MiB; the rest was left out"},
      {"16", milliseconds(600),
       "palworld rcon request failed: the RCON reply did not end within 600ms"},
  };
  for (const Case& c : cases) {
    auto fake =
        StartFake({"--fake-rcon-mode=endless-reply", "--fake-rcon-packet-bytes=" + c.packet_bytes});
    ASSERT_TRUE(fake);
    RCONTimings t;
    t.reply_limit = c.reply_limit;
    // Only the size or the limit may end the reply: a pause of the fake on a loaded machine
    // longer than the usual quiet time would otherwise end it as a whole reply.
    t.reply_quiet = testing::Scaled(milliseconds(10000));
    const auto start = std::chrono::steady_clock::now();
    auto reply = Client(*fake, t).Execute(ctx_, "ShowPlayers");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply) << c.packet_bytes;
    EXPECT_TRUE(IsError(reply.error(), kRCONRequestFailed));
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_LT(elapsed, testing::Scaled(milliseconds(5000))) << c.packet_bytes;
  }
}

// The reply's cap counts the bytes of the reply, not the 10 bytes framing each packet: exactly
// 4 MiB of bodies, in five packets, is taken whole; one byte more fails the command.
TEST_F(RCONTest, TheReplyCapCountsTheReplysBytesNotItsFraming) {
  struct Case {
    uint64_t bytes;
    bool taken;
  } cases[] = {{kRCONMaxReplyBytes, true}, {kRCONMaxReplyBytes + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto fake = StartFake(
        {"--fake-rcon-mode=sized-reply", "--fake-rcon-reply-bytes=" + std::to_string(c.bytes)});
    ASSERT_TRUE(fake);
    RCONTimings t;
    t.reply_quiet = testing::Scaled(milliseconds(500));
    auto reply = Client(*fake, t).Execute(ctx_, "ShowPlayers");
    if (c.taken) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(std::count(reply->begin(), reply->end(), 'p'), static_cast<long>(c.bytes));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(),
                "palworld rcon request failed: the RCON reply: more than 4 MiB; the rest was left "
                "out");
    }
  }
}

// A stop (the shutdown, a cancelled request) ends the wait for the game at once, not at the
// exchange's deadline.
TEST_F(RCONTest, ACancelledContextEndsTheWaitForTheReply) {
  auto fake = StartFake({"--fake-rcon-mode=silent"});
  ASSERT_TRUE(fake);
  RCONTimings t;
  t.timeout = std::chrono::seconds(60);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const size_t packets = ReceivedBodies().size();
  auto reply =
      std::async(std::launch::async, [&] { return Client(*fake, t).Execute(ctx, "Info"); });
  ASSERT_TRUE(testing::WaitUntil([&] { return ReceivedBodies().size() == packets + 2; }));
  const auto start = std::chrono::steady_clock::now();
  cancel();
  auto got = reply.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::Scaled(milliseconds(1000)));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), kRCONRequestFailed));
  EXPECT_TRUE(got.error().message().ends_with(": context canceled")) << got.error().message();
}

TEST_F(RCONTest, RefusedConnection) {
  int port = testing::UnusedLoopbackPort();
  auto reply = RCONClient::ForLocalPort(port, "pw").Execute(ctx_, "Info");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsError(reply.error(), kRCONRequestFailed));
  EXPECT_EQ(reply.error().message(), "palworld rcon request failed: dial tcp 127.0.0.1:" +
                                         std::to_string(port) + ": connect: connection refused");
}

TEST_F(RCONTest, BlankAddressOrPasswordIsUnavailableWithoutDialing) {
  for (auto [address, password] : {std::pair<std::string, std::string>{"127.0.0.1:1", "  "},
                                   std::pair<std::string, std::string>{" ", "pw"}}) {
    auto reply = RCONClient(address, password).Execute(ctx_, "Info");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "palworld rcon unavailable");
    EXPECT_TRUE(IsError(reply.error(), kRCONUnavailable));
  }
}

TEST_F(RCONTest, SilentServerGivesEmptyReplyAtTheDeadline) {
  auto fake = StartFake({"--fake-rcon-mode=silent"});
  ASSERT_TRUE(fake);
  RCONTimings t;
  t.timeout = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto reply = Client(*fake, t).Execute(ctx_, "Info");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "");
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(2000));

  // A context deadline replaces the client's own, even when it is later. The clock starts
  // before the deadline is set, which it counts from.
  start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(500));
  reply = Client(*fake, t).Execute(ctx, "Info");
  elapsed = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_GE(elapsed, milliseconds(500));
  EXPECT_LT(elapsed, milliseconds(2000));
}

// No broadcast carries a line break or NUL: each C0 control character is a space before the
// text is trimmed, so a trailing line feed goes and inner ones become no-break spaces.
TEST_F(RCONTest, BroadcastTurnsControlCharactersIntoSpaces) {
  auto fake = StartFake({});
  ASSERT_TRUE(fake);
  RCONClient client = Client(*fake);
  ASSERT_TRUE(client.Broadcast(ctx_, std::string("\ta\rb\nc\0d\x1f"
                                                 "e\n",
                                                 11)));
  auto bodies = ReceivedBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], Hex("broadcast a\xA0"
                           "b\xA0"
                           "c\xA0"
                           "d\xA0"
                           "e"));
}

TEST_F(RCONTest, BroadcastWaitsOnlyItsShortDeadline) {
  auto fake = StartFake({"--fake-rcon-mode=silent"});
  ASSERT_TRUE(fake);
  auto start = std::chrono::steady_clock::now();
  auto reply = Client(*fake).Broadcast(ctx_, "hi");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "");
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(1500));  // not the 5-second exchange deadline
}

TEST_F(RCONTest, SilenceDuringAuthenticationFails) {
  auto fake = StartFake({"--fake-rcon-mode=auth-silent"});
  ASSERT_TRUE(fake);
  RCONTimings t;
  t.timeout = milliseconds(200);
  auto reply = Client(*fake, t).Execute(ctx_, "Info");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsError(reply.error(), kRCONRequestFailed));
  EXPECT_TRUE(
      reply.error().message().starts_with("palworld rcon request failed: read tcp 127.0.0.1:"))
      << reply.error().message();
  EXPECT_TRUE(reply.error().message().ends_with(": i/o timeout")) << reply.error().message();
}

// A probe's deadlines run on the client's clock: against a game that never answers the auth
// packet, the check fails when the test moves the clock past the client's time-out or past the
// probe context's deadline (on the same clock), and not before, though in real time both are
// long gone.
TEST_F(RCONTest, ProbeDeadlinesPassOnlyWhenTheClockMoves) {
  auto fake = StartFake({"--fake-rcon-mode=auth-silent"});
  ASSERT_TRUE(fake);
  struct Case {
    milliseconds timeout;
    std::optional<milliseconds> context_timeout;
  };
  for (const Case& c :
       {Case{milliseconds(10), std::nullopt}, Case{std::chrono::hours(1), milliseconds(10)}}) {
    auto clock = std::make_shared<testing::FakeClock>();
    RCONTimings t;
    t.timeout = c.timeout;
    t.clock = clock;
    ContextPtr probe = Context::Background();
    CancelFunc cancel = [] {};
    if (c.context_timeout) {
      std::tie(probe, cancel) =
          Context::WithTimeout(Context::Background(), *c.context_timeout, clock);
    }
    const size_t packets = ReceivedBodies().size();
    auto checked = std::async(std::launch::async, [&] { return Client(*fake, t).Check(probe); });
    // The auth packet arrived; the reply never comes.
    ASSERT_TRUE(testing::WaitUntil([&] { return ReceivedBodies().size() == packets + 1; }));
    EXPECT_EQ(checked.wait_for(testing::Scaled(milliseconds(100))), std::future_status::timeout);
    clock->Advance(milliseconds(9));
    EXPECT_EQ(checked.wait_for(testing::Scaled(milliseconds(50))), std::future_status::timeout);
    clock->Advance(milliseconds(1));
    Status st = checked.get();
    cancel();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsError(st.error(), kRCONRequestFailed)) << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with(": i/o timeout")) << st.error().message();
  }
}

TEST_F(RCONTest, CancelledContextFailsTheDial) {
  auto fake = StartFake({});
  ASSERT_TRUE(fake);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto reply = Client(*fake).Execute(ctx, "Info");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "palworld rcon request failed: dial tcp 127.0.0.1:" +
                                         std::to_string(fake->rcon_port()) +
                                         ": operation was canceled");
}

// A listener with a full accept queue that never accepts: the kernel drops further SYNs, so
// a dial to it stays pending until its time-out or its context ends.
class StalledListener {
 public:
  StalledListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_fd_, 0) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    // Fill the queue (backlog 0 still admits one or two) with connections nobody accepts.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  ~StalledListener() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(RCONTest, CancelDuringTheDialEndsItAtOnce) {
  StalledListener stalled;
  ASSERT_GT(stalled.port(), 0);
  // Several at once, each cancelled from another thread while its dial is pending.
  std::vector<std::jthread> threads;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::jthread canceller([cancel] {
        std::this_thread::sleep_for(milliseconds(100));
        cancel();
      });
      auto start = std::chrono::steady_clock::now();
      auto reply = RCONClient::ForLocalPort(stalled.port(), "pw").Execute(ctx, "Info");
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (!reply && elapsed < milliseconds(1500) &&
          reply.error().message() ==
              "palworld rcon request failed: dial tcp 127.0.0.1:" + std::to_string(stalled.port()) +
                  ": operation was canceled") {
        ++cancelled;
      } else {
        ADD_FAILURE() << (reply ? *reply : reply.error().message());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(cancelled.load(), 8);
}

TEST_F(RCONTest, ConcurrentCallsUseTheirOwnConnections) {
  auto fake = StartFake({});
  ASSERT_TRUE(fake);
  const RCONClient client = Client(*fake);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto reply = client.Execute(ctx_, "Broadcast n" + std::to_string(i));
      if (reply && *reply == "Broadcasted: n" + std::to_string(i)) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace vesk::palworld
