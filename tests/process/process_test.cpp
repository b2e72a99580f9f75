// The real vesk-server binary, started with a temporary data directory and a free port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "support/fake_game_process.h"
#include "support/https_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::HttpsClient;
using testing::ReadAll;
using testing::Scaled;
using testing::TempDir;
using testing::TlsClientOptions;

using testing::CanConnect;
using testing::ServerProcess;

std::string BinaryPath() { return testing::ServerBinaryPath(); }
uint16_t FreePort() { return static_cast<uint16_t>(testing::UnusedLoopbackPort()); }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(BinaryPath().empty()) << "VESK_BUILD_DIR is not set";
    ASSERT_EQ(::access(BinaryPath().c_str(), X_OK), 0) << BinaryPath();
    port_ = FreePort();
    address_ = "127.0.0.1:" + std::to_string(port_);
    config_text_ = "{\n  \"listenAddress\": \"" + address_ + "\"\n}";
    tmp_.Write("VESK/server/config.json", config_text_);
  }
  std::string Root() const { return tmp_.path() + "/VESK/server"; }

  // Starts the server and waits until it accepts connections.
  std::unique_ptr<ServerProcess> Start(const std::vector<std::string>& env = {},
                                       const std::string& binary = BinaryPath()) {
    auto p = std::make_unique<ServerProcess>(tmp_.path(), env, binary);
    if (!p->WaitAccepting(port_)) ADD_FAILURE() << "server did not start: " << p->Output();
    return p;
  }

  std::string PeerFingerprint() {
    auto c = HttpsClient::Connect(port_);
    EXPECT_TRUE(c);
    return c ? Sha256Hex((*c)->PeerCertificateDer()) : "";
  }

  TempDir tmp_;
  uint16_t port_ = 0;
  std::string address_;
  std::string config_text_;
};

std::string FileFingerprint(const std::string& cert_path) {
  std::string pem = ReadAll(cert_path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string out = Sha256Hex(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(ProcessTest, StartsServesAndKeepsItsIdentityAcrossRestarts) {
  std::string fingerprint;
  {
    auto p = Start();
    const std::string token = p->WaitForLine("owner bootstrap token: ([0-9A-F]{12})$");
    ASSERT_EQ(token.size(), 12u) << p->Output();
    EXPECT_TRUE(
        p->WaitOutput("enter this token in vesk-client to create the first owner account\n"));
    // The start-up lines, each in the plain logger's form, in this order and nothing between.
    const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
    const std::string want_lines =
        stamp + "vesk-server listening on https://" + address_ + "\n" + stamp +
        "config root: " + Root() + "\n" + stamp + "sqlite database: " + Root() + "/vesk.db\n" +
        stamp + "owner bootstrap token: " + token + "\n" + stamp +
        "enter this token in vesk-client to create the first owner account\n";
    EXPECT_TRUE(std::regex_search(p->Output(), std::regex(want_lines))) << p->Output();
    EXPECT_EQ(p->Output().find("owner bootstrap status"), std::string::npos);

    // Files of the data directory.
    EXPECT_EQ(ReadAll(Root() + "/config.json"), config_text_);  // a valid address: not rewritten
    EXPECT_EQ(FileMode(Root() + "/server-key.pem"), 0600u);
    EXPECT_EQ(ReadAll(Root() + "/server-key.pem").rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    fingerprint = FileFingerprint(Root() + "/server-cert.pem");
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(PeerFingerprint(), fingerprint);

    // Protocol versions.
    struct Case {
      int version;
      bool want_ok;
    };
    for (Case c :
         {Case{TLS1_1_VERSION, false}, Case{TLS1_2_VERSION, true}, Case{TLS1_3_VERSION, true}}) {
      SCOPED_TRACE(c.version);
      TlsClientOptions o;
      o.min_version = o.max_version = c.version;
      auto client = HttpsClient::ConnectTcp(port_, o);
      ASSERT_TRUE(client);
      EXPECT_EQ((*client)->Handshake().has_value(), c.want_ok) << (*client)->handshake_error();
      if (c.want_ok) {
        auto a = (*client)->Request("GET", "/x");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 404);
        EXPECT_EQ(a->body, "404 page not found\n");
      }
    }
    // The first owner is created with the printed token.
    auto setup = HttpsClient::Connect(port_);
    ASSERT_TRUE(setup);
    auto created = (*setup)->Request(
        "POST", "/api/setup/initialize",
        R"({"token":")" + token + R"(","username":"owner","password":"FirstPass123"})",
        {{"Content-Type", "application/json"}});
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 200) << created->body;
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10s), std::optional<int>(0)) << p->Output();
  }
  {
    auto p = Start();
    // An enabled owner exists now: no token, the status line instead.
    EXPECT_TRUE(p->WaitOutput(
        "owner bootstrap status: existing owner account detected; no bootstrap token is needed\n"))
        << p->Output();
    EXPECT_EQ(p->Output().find("owner bootstrap token"), std::string::npos);
    EXPECT_EQ(PeerFingerprint(), fingerprint);
    EXPECT_EQ(FileFingerprint(Root() + "/server-cert.pem"), fingerprint);
    p->Signal(SIGINT);
    EXPECT_EQ(p->Wait(10s), std::optional<int>(0)) << p->Output();
  }
}

TEST_F(ProcessTest, StartUpFailuresAreFatal) {
  struct Case {
    const char* name;
    std::string config;  // "" keeps the valid one
    bool cert_without_key;
    std::string want_line;
  };
  const Case cases[] = {
      {"damaged config", "{\"listenAddress\": ", false,
       "load config: " + Root() +
           "/config.json: line 1, column 19: unexpected end of JSON input\n"},
      {"damaged on a later line", "{\n  \"listenAddress\": \"x\",\n  \"other\": tru\n}", false,
       "load config: " + Root() +
           "/config.json: line 3, column 15: invalid character '\\n' in literal true (expecting "
           "'e')\n"},
      {"address not a text", "{\"listenAddress\": 17443}", false,
       "load config: " + Root() +
           "/config.json: json: cannot unmarshal number into Go struct field "
           "Config.listenAddress of type string\n"},
      {"certificate without key", "", true,
       "ensure TLS certificate: open " + Root() + "/server-key.pem: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((Root() + "/server-cert.pem").c_str());
    std::remove((Root() + "/server-key.pem").c_str());
    tmp_.Write("VESK/server/config.json", c.config.empty() ? config_text_ : c.config);
    if (c.cert_without_key) {
      auto p = Start();
      p->Signal(SIGTERM);
      ASSERT_EQ(p->Wait(10s), std::optional<int>(0));
      std::remove((Root() + "/server-key.pem").c_str());
    }
    ServerProcess p(tmp_.path());
    EXPECT_EQ(p.Wait(10s), std::optional<int>(1));
    EXPECT_TRUE(p.WaitOutput(c.want_line, 1s)) << p.Output();
    EXPECT_EQ(p.Output().find("listening"), std::string::npos);
    if (!c.cert_without_key) {
      // Nothing after the configuration was touched.
      EXPECT_EQ(FileMode(Root() + "/server-cert.pem"), 0u);
      EXPECT_EQ(FileMode(Root() + "/server-key.pem"), 0u);
      EXPECT_EQ(FileMode(Root() + "/vesk.db"), 0u);
      EXPECT_EQ(ReadAll(Root() + "/config.json"), c.config);
    }
    EXPECT_FALSE(CanConnect(port_));
  }
}

TEST_F(ProcessTest, SecondInstanceOnTheSameAddressEnds) {
  auto first = Start();
  ServerProcess second(tmp_.path());
  EXPECT_EQ(second.Wait(10s), std::optional<int>(1));
  const std::string fatal =
      "serve HTTPS: listen tcp " + address_ + ": bind: address already in use\n";
  // The process has ended, but its last lines may still be on their way through the pipe.
  EXPECT_TRUE(second.WaitOutput(fatal, 10s));
  const std::string out = second.Output();
  ASSERT_NE(out.find(fatal), std::string::npos) << out;
  // The port is taken before anything is said of it: no start-up line at all.
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  EXPECT_EQ(out.find("config root: "), std::string::npos) << out;
  EXPECT_TRUE(first->Running());
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(10s), std::optional<int>(0));
}

// The program takes no argument: any argument, --help included, gets the usage line and exit
// status 2 before the data directory is looked at, so nothing is created.
TEST_F(ProcessTest, AnyArgumentGetsTheUsageAndTouchesNothing) {
  const std::vector<std::vector<std::string>> calls = {
      {"--help"}, {"-h"}, {"serve"}, {"--config", "/tmp/x.json"}, {""}};
  for (const auto& args : calls) {
    SCOPED_TRACE(args.front());
    TempDir home;
    ServerProcess p(home.path(), {}, BinaryPath(), args);
    EXPECT_EQ(p.Wait(10s), std::optional<int>(2)) << p.Output();
    const std::string usage =
        "usage: vesk-server (no arguments). It serves the data directory "
        "$XDG_CONFIG_HOME/VESK/server, or $HOME/.config/VESK/server when XDG_CONFIG_HOME is not "
        "set (here " +
        home.path() + "/VESK/server); see README.md.\n";
    EXPECT_TRUE(p.WaitOutput(usage, 5s)) << p.Output();
    EXPECT_EQ(p.Output(), usage);
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << home.path();
  }
}

// A key of config.json that names no setting is named in a warning at start, and the server
// starts as usual.
TEST_F(ProcessTest, UnknownConfigKeysAreNamedAtStart) {
  tmp_.Write("VESK/server/config.json", "{\n  \"listenAddress\": \"" + address_ +
                                            "\",\n  \"ue4ssArchiveURL\": \"x\",\n  "
                                            "\"discordApiUri\": \"y\",\n  \"x\": 1\n}");
  auto p = Start();
  EXPECT_TRUE(p->WaitOutput("warning: " + Root() +
                            "/config.json: unknown keys ignored: \"discordApiUri\", \"x\"\n"))
      << p->Output();
  EXPECT_LT(p->Output().find("unknown keys"), p->Output().find("listening on"));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), std::optional<int>(0)) << p->Output();
}

TEST_F(ProcessTest, RequestInFlightAtInterruptStillGetsItsAnswer) {
  auto p = Start();
  // A request whose body is still arriving is running: the server reads a whole request
  // before handing it to the route table.
  auto client = HttpsClient::Connect(port_);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Write("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
  std::this_thread::sleep_for(200ms);
  p->Signal(SIGINT);
  std::this_thread::sleep_for(300ms);
  p->Signal(SIGINT);  // a second interrupt does not hurry the shutdown
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p->Running());
  EXPECT_FALSE(CanConnect(port_));  // no longer accepting
  ASSERT_TRUE((*client)->Write("67890"));
  auto a = (*client)->ReadAnswer();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(a->Header("Connection"), "close");
  EXPECT_EQ(p->Wait(10s), std::optional<int>(0)) << p->Output();
  EXPECT_EQ(p->Output().find("shutdown error"), std::string::npos);
}

TEST_F(ProcessTest, SignalBeforeWaitingEndsTheProcessAtOnce) {
  // Sent right after the start, while the first start still makes its RSA key: the default
  // action ends the process, no shutdown step runs.
  ServerProcess p(tmp_.path());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), std::optional<int>(-SIGTERM)) << p.Output();
  EXPECT_EQ(p.Output().find("listening"), std::string::npos);
}

TEST_F(ProcessTest, StalledHeaderIsCutOffWhileOthersAreServed) {
  // The header limit also covers the TLS handshake, which an instrumented build (or a loaded
  // machine) makes slower: the half header must still arrive within it.
  const auto kHeaderLimit = Scaled(1000ms);
  auto p = Start({"VESK_TEST_HEADER_TIMEOUT_MS=" + std::to_string(kHeaderLimit.count())},
                 testing::TestHooksBinaryPath());
  const auto start = std::chrono::steady_clock::now();  // before the server's clock starts
  auto stalled = HttpsClient::Connect(port_);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE((*stalled)->Write("GET /x HTTP/1.1\r\nHost: x\r\n"));
  for (int i = 0; i < 3; ++i) {
    auto other = HttpsClient::Connect(port_);
    ASSERT_TRUE(other);
    auto a = (*other)->Request("GET", "/y");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
  }
  EXPECT_TRUE((*stalled)->WaitClosed(Scaled(5s)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kHeaderLimit);
  EXPECT_LT(took, Scaled(3s));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), std::optional<int>(0));
}

// The shipped program reads no settings from its environment: the test hook has no effect.
TEST_F(ProcessTest, ShippedProgramIgnoresTestHooks) {
  auto p = Start({"VESK_TEST_HEADER_TIMEOUT_MS=200"});
  auto stalled = HttpsClient::Connect(port_);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE((*stalled)->Write("GET /x HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_FALSE((*stalled)->WaitClosed(1s));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), std::optional<int>(0));
}

// Out of descriptors, the server keeps the connections it has, refuses further clients at once
// (their connections are accepted and closed, rather than left waiting in the listen queue) and
// accepts again instead of failing; once descriptors are free, a new client is served.
TEST_F(ProcessTest, RunningOutOfDescriptorsPausesAccepting) {
  // The limit is inherited by the child; this process gets its own back at once.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto p = Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(p->started());
  // At start the server takes all the descriptors the hard limit allows.
  rlimit child{};
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, nullptr, &child), 0);
  EXPECT_EQ(child.rlim_cur, old.rlim_max);
  // Now a hard limit of 64 that the server cannot raise.
  rlimit tight{64, 64};
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<int> held;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (p->Output().find("http: Accept error") == std::string::npos &&
         std::chrono::steady_clock::now() < until && held.size() < 200) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno) << " after " << held.size() << " connections\n"
        << p->Output();
    held.push_back(fd);
    std::this_thread::sleep_for(10ms);
  }
  const std::string line = p->WaitForLine("http: Accept error: .*", 5s);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(http: Accept error: accept tcp 127\.0\.0\.1:)" + std::to_string(port_) +
                       R"(: accept4: too many open files; retrying in (\d+ms|1s))")))
      << line;
  EXPECT_TRUE(p->Running()) << p->Output();
  // A client that comes now is told at once.
  auto refused = HttpsClient::ConnectTcp(port_);
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)->WaitClosed(Scaled(5s))) << p->Output();

  // Free the server's descriptors: the held connections end, a new client is served.
  for (int fd : held) ::close(fd);
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    auto c = HttpsClient::Connect(port_);
    if (c) {
      auto r = (*c)->Request("GET", "/x");
      served = r && r->status == 404;
    }
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served) << p->Output();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), std::optional<int>(0)) << p->Output();
}

// `data` as one chunk of a chunked body.
std::string ChunkOf(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(ProcessTest, TricklingBodiesAreCutWhileOthersAreServed) {
  ::signal(SIGPIPE, SIG_IGN);  // writes to connections the server has closed
  const auto kBodyLimit = Scaled(2000ms);
  auto p = Start({"VESK_TEST_BODY_TIMEOUT_MS=" + std::to_string(kBodyLimit.count())},
                 testing::TestHooksBinaryPath());
  constexpr int kClients = 50;
  std::vector<std::unique_ptr<HttpsClient>> slow;
  for (int i = 0; i < kClients; ++i) {
    auto c = HttpsClient::Connect(port_);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(
        (*c)->Write("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: 1000\r\n\r\n{"));
    slow.push_back(std::move(*c));
  }
  // A new client is served while every slow one holds its slot.
  const auto asked = std::chrono::steady_clock::now();
  auto fresh = HttpsClient::Connect(port_);
  ASSERT_TRUE(fresh);
  auto health = (*fresh)->Request("GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, Scaled(2s));
  // One byte a second each, past the limit: the clock is not reset by what arrives.
  for (int second = 0; second < 3 * testing::kTimeScale; ++second) {
    for (auto& c : slow) (void)c->Write(" ");
    std::this_thread::sleep_for(1s);
  }
  const auto trickled = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    auto a = slow[i]->ReadAnswer();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 408) << a->body;
    EXPECT_EQ(a->body, "408 Request Timeout: request body not received in time");
    EXPECT_TRUE(slow[i]->WaitClosed(Scaled(3s)));
    // Cut at the limit, counted from the header: every answer was there when the trickle
    // ended. Had each byte restarted the clock, none would come before a whole limit after
    // the last byte, a second before the end. (Measured from the end, not from the sending:
    // the clients' own connecting and trickling take seconds on a loaded machine.)
    EXPECT_LT(std::chrono::steady_clock::now() - trickled, Scaled(1s));
  }
}

TEST_F(ProcessTest, IdleKeepAliveConnectionsAreClosed) {
  const auto kIdle = Scaled(4000ms);
  auto p = Start({"VESK_TEST_IDLE_TIMEOUT_MS=" + std::to_string(kIdle.count())},
                 testing::TestHooksBinaryPath());
  constexpr int kClients = 1000;
  std::vector<std::unique_ptr<HttpsClient>> idle;
  std::vector<std::chrono::steady_clock::time_point> answered;
  for (int i = 0; i < kClients; ++i) {
    auto c = HttpsClient::Connect(port_);
    ASSERT_TRUE(c) << i << ": " << c.error().message() << "\n" << p->Output();
    auto a = (*c)->Request("GET", "/api/health");
    ASSERT_TRUE(a) << i << ": " << a.error().message() << "\n" << p->Output();
    ASSERT_EQ(a->status, 200);
    answered.push_back(std::chrono::steady_clock::now());
    idle.push_back(std::move(*c));
  }
  // The newest is kept while it is within the limit...
  EXPECT_FALSE(idle.back()->WaitClosed(kIdle / 2));
  // ...and every one is closed once the limit has passed since its answer.
  for (int i = 0; i < kClients; ++i) {
    const auto deadline = answered[i] + kIdle + Scaled(5s);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ASSERT_TRUE(idle[i]->WaitClosed(std::max(left, 1ms))) << i;
  }
  auto after = HttpsClient::Connect(port_);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->Request("GET", "/api/health")->status, 200);
}

TEST_F(ProcessTest, LargeBodiesAreNeverHeld) {
  ::signal(SIGPIPE, SIG_IGN);
  auto p = Start();
  ASSERT_TRUE(p->started());
  // 60 MiB offered to an unknown route: answered before the body is read, and the process
  // does not take the body in.
  {
    std::vector<std::jthread> senders;
    std::atomic<int> not_found{0};
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&] {
        auto c = HttpsClient::Connect(port_);
        if (!c) return;
        constexpr size_t kBody = 60 << 20;
        if (!(*c)->Write("POST /api/no-such-route HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(kBody) + "\r\n\r\n")) {
          return;
        }
        auto a = (*c)->ReadAnswer();
        if (a && a->status == 404) ++not_found;
        if (!a) ADD_FAILURE() << a.error().message();
        if (a && a->status != 404) ADD_FAILURE() << a->status_line << " " << a->body;
        const std::string chunk(1 << 20, 'x');
        for (size_t sent = 0; sent < kBody && (*c)->Write(chunk); sent += chunk.size()) {
        }
      });
    }
    senders.clear();
    EXPECT_EQ(not_found.load(), 4);
  }
  // Over the login route's limit without a session (1 MiB): announced as 2 MiB, or chunked
  // with no length given, where only the bytes past the limit tell.
  std::string chunked = ChunkOf("{\"username\":\"");
  for (size_t sent = 0; sent <= (1 << 20); sent += 64 << 10) {
    chunked += ChunkOf(std::string(64 << 10, 'u'));
  }
  struct Case {
    std::string name, framing, body;
  };
  const Case cases[] = {
      {"Content-Length", "Content-Length: 2097152", "{\"username\":\""},
      {"chunked", "Transfer-Encoding: chunked", chunked},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = HttpsClient::Connect(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write(
        "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
        k.framing + "\r\n\r\n" + k.body));
    auto a = (*c)->ReadAnswer();
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 413);
    EXPECT_EQ(a->body, "413 Request Entity Too Large: request body too large");
    EXPECT_EQ(a->Header("Connection"), "close");
    EXPECT_TRUE((*c)->WaitClosed(Scaled(3s)));
  }
  // Sanitizers bring allocators and shadow memory of their own: the figure means nothing there.
  if (!testing::kSanitizerBuild) {
    const long peak_kb = testing::ProcStatus(p->pid(), "VmHWM");
    ASSERT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 100 * 1024) << "peak RSS " << peak_kb << " kB";
  }
  auto c = HttpsClient::Connect(port_);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Request("GET", "/api/health")->status, 200);
}

TEST_F(ProcessTest, AmbiguousOrIncompleteRequestsAreRefusedAndClosed) {
  auto p = Start();
  const std::string smuggled(kHealth);
  const std::string login = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, raw;
    int status;
    std::string body;  // "" : any
  };
  const Case cases[] = {
      {"chunked, gzip", login + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 501,
       "501 Not Implemented: unsupported transfer encoding"},
      {"xchunked", login + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 501, ""},
      {"gzip", login + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 501, ""},
      {"two fields",
       login + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 501, ""},
      {"with Content-Length",
       login + "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n" + smuggled, 400, ""},
      {"70,000-byte header value",
       "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431,
       ""},
      {"no Host", "GET /api/health HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = HttpsClient::Connect(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Write(c.raw));
    auto a = (*client)->ReadAnswer();
    ASSERT_TRUE(a) << a.error().message();
    // Framing that the parser itself refuses gets 400 rather than 501: one error either way.
    if (c.status == 501 && c.body.empty()) {
      EXPECT_TRUE(a->status == 501 || a->status == 400) << a->body;
    } else {
      EXPECT_EQ(a->status, c.status) << a->body;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(a->body, c.body);
    }
    EXPECT_EQ(a->Header("Connection"), "close");
    // Nothing more: the hidden request is never answered.
    EXPECT_TRUE((*client)->WaitClosed(Scaled(3s)));
  }
  // HTTP/1.0 needs no Host.
  auto old = HttpsClient::Connect(port_);
  ASSERT_TRUE(old);
  ASSERT_TRUE((*old)->Write("GET /api/health HTTP/1.0\r\n\r\n"));
  auto a = (*old)->ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

}  // namespace
}  // namespace vesk
