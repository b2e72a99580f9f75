/*
 * Builds a server inside the test process on a store in a temporary directory and sends it
 * requests without a socket. Start opens the store, assembles the services around it and keeps the
 * route handler; Call turns plain strings into a request for that handler, and the login helpers
 * go through Call. Start must therefore run before any request, and members that configure it must
 * be set before Start. On request it also creates one account per role, each with the same
 * password.
 */
#include "api/api_fixture.h"

#include "db/owner.h"
#include "db/roles.h"
#include "db/sessions.h"
#include "db/users.h"
#include "eventing/manager.h"
#include "files/logs.h"
#include "script/specs.h"

namespace vesk::testing {

// Starts nothing, so a test can set members such as with_events_ before it calls Start.
void ApiFixture::SetUp() {}

// Users of the store go first and the store is closed last. It is null when Start never ran or
// could not open it.
void ApiFixture::TearDown() {
  installer_.reset();
  handler_ = nullptr;
  server_.reset();
  events_.reset();
  if (store_) (void)store_->Close();
}

void ApiFixture::Start(bool with_accounts, db::StoreOptions store_options,
                       TestServerOptions server_options) {
  auto store = db::Store::Open(dir_.Sub("vesk.db"), std::string(64, 'a'), dir_.Sub("state.json"),
                               std::move(store_options));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  store_ = *store;
  broker_ = std::make_shared<broker::Broker>();
  // A log service whose tail passes once at the start (the endpoints read through it).
  if (!server_options.logs) {
    // The tick of one hour keeps a second pass out of a test's run time. A log service passed in
    // by the caller is kept.
    server_options.logs = std::make_shared<files::ManagedLogService>(
        store_, files::ManagedLogServiceOptions{.tick = std::chrono::hours(1)});
  }
  // The manager is created only on request and never replaces one that the caller passed in.
  if (with_events_ && !server_options.events) {
    script::InitScriptBuiltins();
    events_ = eventing::NewManager(store_, events_options_);
    server_options.events = events_;
  }
  config::Config cfg;
  cfg.RootDir = dir_.path();
  cfg.ListenAddress = "127.0.0.1:17443";
  cfg.DevManagedEventOverride = dev_managed_event_override_;
  server_options.supervisor = supervisor_;
  server_options.installer = installer_;
  server_ = std::make_unique<TestServer>(cfg, store_, broker_, std::string(64, 'f'),
                                         std::move(server_options));
  handler_ = server_->Routes();
  auto token = EnsureOwnerBootstrapToken(*store_);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  bootstrap_token_ = token->token;
  // Without accounts the bootstrap token stays unspent, so a test can run the owner setup itself.
  if (!with_accounts) return;

  ASSERT_TRUE(InitializeOwner(*store_, bootstrap_token_, "owner", kTestPassword).has_value());
  auto owner = LoginOwner(*store_, "owner", kTestPassword);
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  auto ctx = AuthenticateAccessToken(*store_, owner->access_token);
  ASSERT_TRUE(ctx.has_value());
  // The owner's context acts as the creator of the role and the users below.
  owner_ = *ctx;
  ASSERT_TRUE(CreateRole(*store_, kNoPermissionRole, "Nothing", {}, owner_).has_value());
  // Each username equals its role id, which is why Login takes a role.
  for (const char* role : {"admin", "moderator", "viewer", kNoPermissionRole}) {
    auto user = CreateUser(*store_, role, kTestPassword, role, owner_);
    ASSERT_TRUE(user.has_value()) << user.error().message();
  }
}

http::Response ApiFixture::Call(const std::string& method, const std::string& target,
                                const std::string& body, const std::string& bearer,
                                const std::string& authorization) {
  http::Request req;
  req.method = method;
  req.target = target;
  // For "/a?b=1" the path is "/a" and the raw query "b=1"; the target keeps the whole text.
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  // Takes the header value as given, for tests that need something other than the Bearer form; if
  // both are set, both headers are sent.
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  for (const auto& header : extra_headers_) req.headers.push_back(header);
  req.SetBody(body);
  req.remote_ip = remote_ip_;
  req.remote_port = 50000;
  req.ctx = Context::Background();
  return handler_(req);
}

JSONValue ApiFixture::Login(const std::string& role) {
  auto resp = Call("POST", "/api/auth/login",
                   R"({"username":")" + role + R"(","password":")" + kTestPassword + "\"}");
  EXPECT_EQ(resp.status, 200) << resp.body;
  return Parse(resp);
}

// A failed login has already failed the test in Login; here it just gives "".
std::string ApiFixture::AccessToken(const std::string& role) {
  auto session = Login(role);
  return session.contains("accessToken") ? session["accessToken"].get<std::string>() : "";
}

JSONValue ApiFixture::Parse(const http::Response& resp) {
  auto v = ParseJSON(resp.body);
  EXPECT_TRUE(v.has_value()) << resp.body;
  return v ? *v : JSONValue();
}

}  // namespace vesk::testing
