#include "support/end_to_end.h"

#include <signal.h>

#include <chrono>

#include "db/owner.h"
#include "db/sessions.h"
#include "db/store.h"
#include "db/users.h"
#include "support/fake_game_process.h"

namespace vesk::testing {

using namespace std::chrono_literals;

JSONValue JSON(const Result<HttpAnswer>& answer) {
  if (!answer) {
    ADD_FAILURE() << answer.error().message();
    return JSONValue();
  }
  auto v = ParseJSON(answer->body);
  EXPECT_TRUE(v.has_value()) << answer->body;
  return v ? *v : JSONValue();
}

void EndToEndTest::SetUp() {
  ASSERT_FALSE(ServerBinaryPath().empty()) << "VESK_BUILD_DIR is not set";
  port_ = static_cast<uint16_t>(UnusedLoopbackPort());
  WriteConfig();
}

void EndToEndTest::TearDown() {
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
    ASSERT_NO_FATAL_FAILURE(more(**store, *owner));
  }
  ASSERT_TRUE((*store)->Close().has_value());
}

ServerProcess& EndToEndTest::StartServer(const std::vector<std::string>& env,
                                         const std::string& binary) {
  servers_.push_back(std::make_unique<ServerProcess>(home_.path(), env, binary));
  ServerProcess& p = *servers_.back();
  if (!p.WaitAccepting(port_)) ADD_FAILURE() << "server did not start: " << p.Output();
  client_ = std::make_unique<HttpsClient>(port_);
  return p;
}

void EndToEndTest::StopServer(ServerProcess& server, int sig) {
  server.Signal(sig);
  EXPECT_EQ(server.Wait(15s), 0) << server.Output();
}

std::string EndToEndTest::BootstrapToken(ServerProcess& server) {
  std::string token = server.WaitForLine("owner bootstrap token: ([0-9A-F]{12})");
  EXPECT_EQ(token.size(), 12u) << server.Output();
  return token;
}

Result<HttpAnswer> EndToEndTest::Do(const std::string& method, const std::string& target,
                                    const std::string& body, const std::string& bearer) {
  return client_->Do(method, target, body, bearer);
}

std::string EndToEndTest::Login(const std::string& username, const std::string& password) {
  auto r = Do("POST", "/api/auth/login",
              R"({"username":")" + username + R"(","password":")" + password + "\"}");
  EXPECT_TRUE(r.has_value() && r->status == 200) << (r ? r->body : r.error().message());
  JSONValue session = JSON(r);
  return session.is_object() ? session.value("accessToken", "") : "";
}

}  // namespace vesk::testing
