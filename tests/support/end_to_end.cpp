/*
 * Drives a real server process from the outside, over HTTPS and a push connection. A test first
 * writes the configuration and fills the store directly, then starts the server, which uses the
 * same data directory, and talks to it through client_. The store must be closed before the server
 * starts. Ports are picked in SetUp, because the configuration, the game settings and the clients
 * all use the same numbers. Helpers that return a value record a failure and give back an empty or
 * null one, so a test goes on after them.
 */
#include "support/end_to_end.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "db/managed_server_setup.h"
#include "db/owner.h"
#include "db/sessions.h"
#include "db/store.h"
#include "db/users.h"
#include "support/fake_game_process.h"

namespace vesk::testing {

using namespace std::chrono_literals;

// Looks at the body only, not the status, so callers check that themselves. The null given on
// failure is no object, which is why callers test is_object() before reading members from it.
JSONValue JSON(const Result<HttpAnswer>& answer) {
  if (!answer) {
    ADD_FAILURE() << answer.error().message();
    return JSONValue();
  }
  auto v = ParseJSON(answer->body);
  EXPECT_TRUE(v.has_value()) << answer->body;
  return v ? *v : JSONValue();
}

// A failed connection leaves ws_ null, and ReadUntil then returns false at once.
EventWatcher::EventWatcher(uint16_t port, const std::string& ticket) {
  auto ws = WsClient::ConnectEvents(port, ticket);
  EXPECT_TRUE(ws.has_value()) << ws.error().message();
  if (ws) ws_ = std::move(*ws);
}

EventWatcher::~EventWatcher() {
  if (ws_) (void)ws_->Close();
}

bool EventWatcher::ReadUntil(const std::function<bool(const JSONValue&)>& done,
                             std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so a stream of other messages can't extend it: with 20 s
  // allowed, an unwanted message after 15 s leaves 5 s for the next read.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (!ws_ || left <= 0ms) return false;
    auto m = ws_->Read(left);
    if (!m) {
      ws_.reset();
      return false;
    }
    auto v = ParseJSON(*m);
    // Text that is not JSON is skipped; it is neither kept for Take nor shown to `done`.
    if (!v) continue;
    // Kept before the check, so the message that satisfies `done` is also there for Take.
    seen_.push_back(*v);
    if (done(*v)) return true;
  }
}

namespace {

// `text` with the first `from` replaced by `to` (the test fails when there is none).
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  // std::string::replace throws when the position is npos, so the text is returned unchanged
  // instead.
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

void InstallRootEndToEndTest::SetUp() {
  EndToEndTest::SetUp();
  rcon_port_ = UnusedLoopbackPort();
  rest_port_ = UnusedLoopbackPort();
}

void InstallRootEndToEndTest::TearDown() {
  EndToEndTest::TearDown();
  root_.Cleanup();
}

void InstallRootEndToEndTest::PrepareInstallRoot(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::string settings = ReadAll(std::string(VESK_SETTINGS_FIXTURES) + "/PalWorldSettings.ini");
  settings = ReplaceFirst(settings, "RCONPort=25575", "RCONPort=" + std::to_string(rcon_port_));
  settings =
      ReplaceFirst(settings, "RESTAPIPort=8212", "RESTAPIPort=" + std::to_string(rest_port_));
  // The changes run in order on text already altered, so a change that touches a port line must
  // name the picked port, not 25575, and a later change can match what an earlier one put in.
  for (const auto& [from, to] : changes) {
    EXPECT_NE(settings.find(from), std::string::npos) << from;
    settings = ReplaceFirst(settings, from, to);
  }
  const std::string path = root_.Sub("Pal/Saved/Config/WindowsServer/PalWorldSettings.ini");
  // An ofstream creates the file but not its folders. The stream is a temporary, so the file is
  // flushed and closed by the end of its statement.
  std::filesystem::create_directories(DirPath(path));
  std::ofstream(path) << settings;
  std::filesystem::create_directories(root_.Sub("Pal/Saved/Logs"));
  std::filesystem::create_directories(root_.Sub("Pal/Saved/SaveGames"));
}

void InstallRootEndToEndTest::ServeSettingsPorts(const std::string& password) {
  // Written beside the server copy under its name plus ".fakeconf", one key=value per line, so the
  // password can't contain a line break. The ports are those PrepareInstallRoot puts in the
  // settings file.
  std::ofstream(root_.server() + ".fakeconf")
      << "rcon-port=" << rcon_port_ << "\nrest-port=" << rest_port_ << "\npassword=" << password
      << "\nports-file=" << PortsFile() << "\n";
}

void InstallRootEndToEndTest::CreateAccountsAndAttach(const std::string& password) {
  // The ASSERT leaves only the lambda; CreateAccounts notices the fatal failure and stops as well.
  CreateAccounts(password, {}, [&](db::Store& store, const db::SessionContext& owner) {
    db::ManagedServerSetupInput in;
    in.install_mode = "attach_existing";
    in.managed_paths.install_root = root_.root();
    auto saved = db::SaveManagedServer(store, owner, in);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  });
}

std::vector<JSONValue> EventWatcher::Take(const std::string& prefix) {
  std::vector<JSONValue> out;
  for (const JSONValue& m : seen_) {
    // Needs a string "type" in every message read so far, not just in the wanted ones.
    if (m["type"].get<std::string>().starts_with(prefix)) out.push_back(m);
  }
  seen_.clear();
  return out;
}

void EndToEndTest::SetUp() {
  ASSERT_FALSE(ServerBinaryPath().empty()) << "VESK_BUILD_DIR is not set";
  // Comes before WriteConfig, which puts the port into the listen address.
  port_ = static_cast<uint16_t>(UnusedLoopbackPort());
  WriteConfig();
}

void EndToEndTest::TearDown() {
  // Servers a test has already stopped stay in the list, hence the Running() check. Clearing it
  // destroys the process objects while home_ still exists.
  for (auto& s : servers_) {
    if (s->Running()) s->Signal(SIGKILL);
  }
  servers_.clear();
}

void EndToEndTest::WriteConfig(const std::vector<std::string>& members) {
  std::string text = "{\n  \"listenAddress\": \"127.0.0.1:" + std::to_string(port_) + "\"";
  for (const std::string& m : members) text += ",\n  " + m;
  home_.Write("VESK/server/config.json", text + "\n}");
}

void EndToEndTest::CreateAccounts(
    const std::string& password, const std::vector<StoreAccount>& users,
    const std::function<void(db::Store&, const db::SessionContext& owner)>& more) {
  auto store = db::Store::Open(home_.Sub("VESK/server/vesk.db"), std::string(64, '0'),
                               home_.Sub("VESK/server/state.json"));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Each step feeds the next: the bootstrap token allows the owner to be made, the login gives an
  // access token, and authenticating that gives the context CreateUser needs.
  auto token = db::EnsureOwnerBootstrapToken(**store);
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(db::InitializeOwner(**store, token->token, "Owner1", password).has_value());
  auto login = db::LoginOwner(**store, "Owner1", password);
  ASSERT_TRUE(login.has_value());
  auto owner = db::AuthenticateAccessToken(**store, login->access_token);
  ASSERT_TRUE(owner.has_value());
  for (const StoreAccount& user : users) {
    ASSERT_TRUE(db::CreateUser(**store, user.username, password, user.role, *owner).has_value())
        << user.username;
  }
  if (more) {
    // A fatal failure inside a callback returns only from the callback, so it is checked for here.
    ASSERT_NO_FATAL_FAILURE(more(**store, *owner));
  }
  ASSERT_TRUE((*store)->Close().has_value());
}

ServerProcess& EndToEndTest::StartServer(const std::vector<std::string>& env,
                                         const std::string& binary) {
  // Held by pointer, so the reference returned stays valid when a later start makes the vector
  // grow.
  servers_.push_back(std::make_unique<ServerProcess>(home_.path(), env, binary));
  ServerProcess& p = *servers_.back();
  if (!p.WaitAccepting(port_)) ADD_FAILURE() << "server did not start: " << p.Output();
  // Replaced at each start, so a restarted server is reached through a new client. A server that
  // did not start is still returned, with the failure recorded.
  client_ = std::make_unique<HttpsClient>(port_);
  return p;
}

void EndToEndTest::StopServer(ServerProcess& server, int sig) {
  server.Signal(sig);
  EXPECT_EQ(server.Wait(15s), 0) << server.Output();
}

std::string EndToEndTest::BootstrapToken(ServerProcess& server) {
  // The pattern asks for exactly 12 uppercase hex digits, so any other length means the line never
  // came.
  std::string token = server.WaitForLine("owner bootstrap token: ([0-9A-F]{12})");
  EXPECT_EQ(token.size(), 12u) << server.Output();
  return token;
}

Result<HttpAnswer> EndToEndTest::Do(const std::string& method, const std::string& target,
                                    const std::string& body, const std::string& bearer) {
  return client_->Do(method, target, body, bearer);
}

std::string EndToEndTest::Login(const std::string& username, const std::string& password) {
  // The body is joined from plain text, so neither value may contain a quote, a backslash or
  // anything else JSON would need escaped.
  auto r = Do("POST", "/api/auth/login",
              R"({"username":")" + username + R"(","password":")" + password + "\"}");
  EXPECT_TRUE(r.has_value() && r->status == 200) << (r ? r->body : r.error().message());
  JSONValue session = JSON(r);
  return session.is_object() ? session.value("accessToken", "") : "";
}

std::string EndToEndTest::DefineChatRun(const std::string& bearer, const std::string& name,
                                        const std::string& script) {
  // Built as a JSON value and dumped, so a script with quotes or line breaks is escaped properly.
  auto made = Do(
      "POST", "/api/events",
      JSONValue(
          {{"name", name}, {"eventTypeKey", "player.chat"}, {"script", script}, {"enabled", true}})
          .dump(),
      bearer);
  EXPECT_TRUE(made.has_value() && made->status == 201) << (made ? made->body : "");
  return JSON(made)["event"].value("id", "");
}

std::unique_ptr<EventWatcher> EndToEndTest::Watch(const std::string& bearer) {
  // The access token buys a ticket, and the push connection is opened with that ticket alone.
  JSONValue ticket = JSON(Do("POST", "/api/auth/ws-ticket", "", bearer));
  return std::make_unique<EventWatcher>(
      port_, ticket.is_object() ? ticket.value("ticket", "") : std::string());
}

}  // namespace vesk::testing
