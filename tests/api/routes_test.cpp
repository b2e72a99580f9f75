// Every row of the route table against its method and what it needs, for each built-in role;
// and the frame's and the session endpoints' answers.
#include "api/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.h"
#include "api/response.h"
#include "auth/permissions.h"
#include "base/log.h"

namespace vesk::testing {
namespace {

constexpr char kNone[] = "<none>";        // no bearer token needed
constexpr char kSession[] = "<session>";  // a valid session, no permission key

struct RouteCase {
  const char* method;
  const char* path;
  const char* needs;  // kNone, kSession or a permission key
  // "{user}", "{password}" and "{refresh}" are replaced by the caller's username, password and
  // a fresh refresh token of the caller's account.
  const char* body;
  int success;  // the status of an allowed call
  // The registered pattern that serves `path`, when it is a subtree ("/api/users/").
  const char* pattern = nullptr;
  // The row checks the session before the method: a method it does not serve gets 401 without
  // a session.
  bool session_first = false;
  // When set, only callers of these role ids (space-separated) that hold `needs` succeed; the
  // others that hold it get 403 with `role_code`.
  const char* roles = nullptr;
  const char* role_code = nullptr;
};

// One case per registered row and method it serves: a path that serves several methods has a
// case for each. "/ws/events" serves every method (its ticket is checked first), is authorised
// by that ticket and is covered by ws_events_test.cpp.
const RouteCase kRouteCases[] = {
    {"GET", "/api/health", kNone, "", 200},
    {"GET", "/api/setup/status", kNone, "", 200},
    // Owner setup is open to anyone holding the token; once done it answers 409.
    {"POST", "/api/setup/initialize", kNone,
     R"({"token":"ABCDEF012345","username":"x","password":"0123456789"})", 409},
    {"POST", "/api/auth/login", kNone, R"({"username":"{user}","password":"{password}"})", 200},
    {"POST", "/api/auth/refresh", kNone, R"({"refreshToken":"{refresh}"})", 200},
    {"POST", "/api/auth/logout", kNone, R"({"refreshToken":"{refresh}"})", 200},
    {"POST", "/api/auth/change-password", kSession,
     R"({"currentPassword":"{password}","newPassword":"{password}"})", 200},
    {"GET", "/api/auth/me", kSession, "", 200},
    {"POST", "/api/auth/ws-ticket", kSession, "", 200},
    // Without a managed server: the views answer, the game's status is not reachable, start and
    // restart have no startup arguments and a graceful stop finds nothing to stop.
    {"GET", "/api/server/snapshot", "server.view", "", 200},
    {"GET", "/api/server/status", "server.view", "", 409},
    {"GET", "/api/server/readiness", "server.view", "", 200},
    {"GET", "/api/server/capabilities", "server.view", "", 200},
    {"POST", "/api/server/runtime/start", "server.start", "", 409},
    {"POST", "/api/server/runtime/stop", "server.stop", "{}", 502},
    {"POST", "/api/server/runtime/restart", "server.restart", "", 409},
    // Without a managed server: the install choice and its dry run refuse an empty body, the
    // settings and the startup arguments are not available yet.
    {"POST", "/api/server/managed-setup", "config.edit", "{}", 400},
    {"POST", "/api/server/validate-existing", "config.edit", "{}", 400},
    {"GET", "/api/server/settings", "config.view", "", 409},
    {"POST", "/api/server/settings", "config.edit", "{}", 409},
    {"GET", "/api/server/startup-args", "config.view", "", 409},
    {"POST", "/api/server/startup-args", "config.edit", "{}", 409},
    // Without a managed server every start is refused with install_not_configured. The UE4SS
    // route takes install.run or install.update, which the built-in roles hold together.
    {"GET", "/api/server/install-status", "server.view", "", 200},
    {"POST", "/api/server/install", "install.run", "", 409},
    {"POST", "/api/server/update", "install.update", "", 409},
    {"POST", "/api/server/steamcmd", "install.run", "", 409},
    {"POST", "/api/server/ue4ss", "install.run", "", 409},
    // Backups without a managed server: the views answer, a save or a backup finds no
    // destination.
    {"GET", "/api/backups", "backups.view", "", 200, nullptr, true},
    {"POST", "/api/backups", "backups.create", "", 400, nullptr, true},
    {"GET", "/api/backups/settings", "backups.view", "", 200, nullptr, true},
    {"POST", "/api/backups/settings", "backups.manage", "{}", 400, nullptr, true},
    {"PATCH", "/api/backups/settings", "backups.manage", "{}", 400, nullptr, true},
    {"DELETE", "/api/backups/nobody", "backups.delete", "", 404, "/api/backups/", true},
    // History: the audit log pages; without a managed server the log list is empty and a read
    // finds no log folder.
    {"GET", "/api/audit", "audit.view", "", 200},
    {"GET", "/api/logs", "logs.view", "", 200},
    {"GET", "/api/logs/abc", "logs.view", "", 409, "/api/logs/"},
    // Without a managed server: a command is queued (it fails on the worker), the roster shows
    // the remembered players only, and every game action finds the game's channels not ready.
    {"GET", "/api/console/state", "console.view", "", 200},
    {"POST", "/api/console/command", "console.command", R"({"command":"Info"})", 202},
    {"GET", "/api/players", "players.view", "", 200},
    {"GET", "/api/players/history", "players.view", "", 200},
    {"GET", "/api/players/history/nobody", "players.view", "", 404, "/api/players/history/"},
    {"POST", "/api/players/abc/kick", "players.kick", "{}", 409, "/api/players/"},
    {"POST", "/api/players/abc/ban", "players.ban", "{}", 409, "/api/players/"},
    {"POST", "/api/players/abc/unban", "players.unban", "", 409, "/api/players/"},
    {"POST", "/api/server/announce", "chat.send", R"({"message":"hi"})", 409},
    {"POST", "/api/server/save", "server.save", "", 409},
    // Users and roles. The role rules stand on top of the permission keys.
    {"GET", "/api/users", "users.view", "", 200, nullptr, true},
    {"POST", "/api/users", "users.create",
     R"({"username":"made-by-{user}","password":"{password}","roleId":"viewer"})", 201, nullptr,
     true},
    // The owner's id is its username. Saving it unchanged revokes its sessions (reauthRequired).
    // The row takes users.edit, users.enable or users.disable, which the built-in roles hold
    // together.
    {"PATCH", "/api/users/owner", "users.edit",
     R"({"username":"owner","roleId":"owner","isEnabled":true})", 200, "/api/users/", true, "owner",
     "user_management_forbidden"},
    {"DELETE", "/api/users/nobody", "users.edit", "", 404, "/api/users/", true},
    {"GET", "/api/roles", "roles.view", "", 200, nullptr, true},
    {"POST", "/api/roles", "roles.edit", R"({"name":"Made by {user}","permissions":{}})", 201,
     nullptr, true},
    {"PUT", "/api/roles/nothing", "roles.edit", R"({"name":"Nothing","permissions":{}})", 200,
     "/api/roles/", true},
    {"DELETE", "/api/roles/nobody", "roles.edit", "", 404, "/api/roles/", true},
    // With one enabled owner resolution is not required: resolve and recover answer the status.
    {"GET", "/api/auth/bootstrap-owner/status", "users.view", "", 200, nullptr, true},
    {"POST", "/api/auth/bootstrap-owner/resolve", "users.edit", R"({"userId":"owner"})", 200},
    {"POST", "/api/auth/bootstrap-owner/recover", "users.edit", R"({"userId":"owner"})", 200},
    // Operators: owners only.
    {"GET", "/api/operators", "users.view", "", 200, nullptr, true, "owner",
     "operators_owner_only"},
    {"PATCH", "/api/operators/owner", "users.edit", R"({"username":"owner","isEnabled":true})", 200,
     "/api/operators/", true, "owner", "operators_owner_only"},
    {"DELETE", "/api/operators/nobody", "users.edit", "", 404, "/api/operators/", true, "owner",
     "operators_owner_only"},
    // Discord without a bot in the process: the settings and the fixed status answer, an empty
    // settings body does not decode, and the bot's actions find no manager.
    {"GET", "/api/discord/settings", "discord.view", "", 200, nullptr, true},
    {"PUT", "/api/discord/settings", "config.edit", "", 400, nullptr, true},
    {"GET", "/api/discord/status", "discord.view", "", 200},
    {"POST", "/api/discord/connect", "config.edit", "", 400},
    {"POST", "/api/discord/disconnect", "config.edit", "", 400},
    {"POST", "/api/discord/test-message", "discord.send", "", 400},
    // Event definitions, globals and reusable functions over an event manager with an empty
    // store: empty bodies fail validation, unknown ids are not found.
    {"GET", "/api/events", "events.view", "", 200, nullptr, true},
    {"POST", "/api/events", "events.manage", "{}", 400, nullptr, true},
    {"PUT", "/api/events/nobody", "events.manage", "{}", 400, "/api/events/", true},
    {"DELETE", "/api/events/nobody", "events.manage", "", 404, "/api/events/", true},
    {"GET", "/api/events/globals", "events.develop", "", 200, "/api/events/", true},
    {"DELETE", "/api/events/globals/nothing", "events.develop", "", 204, "/api/events/", true},
    {"GET", "/api/events/functions/nobody", "events.view", "", 404, "/api/events/", true},
    {"PUT", "/api/events/functions/nobody", "events.manage", "{}", 400, "/api/events/", true},
    {"DELETE", "/api/events/functions/nobody", "events.manage", "", 404, "/api/events/", true},
    {"GET", "/api/events/catalog", "events.view", "", 200},
    {"POST", "/api/events/validate-script", "events.manage", "{}", 400},
    {"POST", "/api/events/preview", "events.manage", "{}", 400},
    {"GET", "/api/events/snapshots?eventTypeKey=player.join", "events.view", "", 200,
     "/api/events/snapshots"},
    {"GET", "/api/events/functions", "events.view", "", 200, nullptr, true},
    {"POST", "/api/events/functions", "events.manage", "{}", 400, nullptr, true},
    {"POST", "/api/events/functions/validate", "events.manage", "{}", 200},
    // Scheduled tasks. The server's own scheduler has no script executor, so every script is
    // refused (400) before an unknown id is looked up (404).
    {"GET", "/api/scheduler/tasks", "scheduler.view", "", 200, nullptr, true},
    {"POST", "/api/scheduler/tasks", "scheduler.manage", R"({"recurrence":{"type":"daily"}})", 400,
     nullptr, true},
    {"PUT", "/api/scheduler/tasks/nobody", "scheduler.manage", R"({"recurrence":{"type":"daily"}})",
     400, "/api/scheduler/tasks/", true},
    {"DELETE", "/api/scheduler/tasks/nobody", "scheduler.manage", "", 404, "/api/scheduler/tasks/",
     true},
    {"POST", "/api/scheduler/tasks/nobody/enable", "scheduler.manage", "", 404,
     "/api/scheduler/tasks/", true},
    {"POST", "/api/scheduler/tasks/nobody/disable", "scheduler.manage", "", 404,
     "/api/scheduler/tasks/", true},
    {"POST", "/api/scheduler/tasks/nobody/run", "scheduler.manage", "", 404,
     "/api/scheduler/tasks/", true},
    // Last: a second owner leaves the bootstrap owner unresolved.
    {"POST", "/api/operators", "users.create",
     R"({"username":"op-{user}","password":"{password}"})", 200, nullptr, true, "owner",
     "operators_owner_only"},
};

bool RoleListed(const char* roles, const std::string& role) {
  std::string list = std::string(" ") + roles + " ";
  return list.find(" " + role + " ") != std::string::npos;
}

const char* const kRoles[] = {"owner", "admin", "moderator", "viewer", kNoPermissionRole};

std::string Fill(std::string body, const std::string& user, const std::string& refresh) {
  auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t pos; (pos = body.find(from)) != std::string::npos;)
      body.replace(pos, from.size(), to);
  };
  replace("{user}", user);
  replace("{password}", kTestPassword);
  replace("{refresh}", refresh);
  return body;
}

class RoutesTest : public ApiFixture {
 protected:
  void SetUp() override { with_events_ = true; }
};

TEST(PermissionCheckTest, KeyHeldWithFalseCountsAsMissing) {
  db::SessionContext session;
  session.permissions = {{"server.view", true}, {"install.run", false}};
  EXPECT_FALSE(api::ApiContext::RequirePermission(session, "server.view").has_value());
  auto denied = api::ApiContext::RequirePermission(session, "install.run");
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->body,
            "{\"code\":\"permission_denied\",\"message\":\"Your operator session is not "
            "allowed to do that.\"}\n");
  EXPECT_TRUE(api::ApiContext::RequireAnyPermission(session, {"install.run", "install.update"})
                  .has_value());
  EXPECT_FALSE(
      api::ApiContext::RequireAnyPermission(session, {"install.run", "server.view"}).has_value());
}

TEST(RouteTableTest, EveryRegisteredRowHasPermissionCases) {
  api::Mux mux([](http::Request&) -> Result<db::SessionContext> { return db::SessionContext(); });
  const std::vector<api::Route> rows = api::AllRoutes();
  std::set<std::pair<std::string, std::string>> registered;
  for (const api::Route& route : rows) {
    EXPECT_TRUE(registered.insert({std::string(route.method), std::string(route.pattern)}).second)
        << route.method << " " << route.pattern << " registered twice";
    EXPECT_NE(route.handler, nullptr) << route.pattern;
    mux.Handle(route.method, route.pattern,
               api::Policy{route.access, route.permission, route.rule, route.body_limit},
               [](http::Request&, const db::SessionContext&) { return http::Response(); });
  }
  // "/ws/events" serves every method: its ticket is checked before the upgrade looks at it.
  std::set<const api::Policy*> covered = {mux.Match("GET", "/ws/events")};
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::string_view path = c.path;
    path = path.substr(0, path.find('?'));
    const api::Policy* policy = mux.Match(c.method, path);
    ASSERT_NE(policy, nullptr);
    covered.insert(policy);
    // What the row carries agrees with what the case needs.
    if (policy->access == api::Access::kSession) {
      EXPECT_NE(std::string(c.needs), kNone);
      if (!policy->permission.empty()) {
        EXPECT_NE(std::string(policy->permission).find(c.needs), std::string::npos);
      }
    }
  }
  EXPECT_EQ(covered.size(), rows.size());
}

TEST_F(RoutesTest, EachRouteAgainstEachBuiltInRole) {
  Start(true);
  auto roles = auth::BuiltInRoles();
  roles[kNoPermissionRole] = {};
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const bool needs_session = std::string(c.needs) != kNone;
    if (needs_session) {
      for (const char* auth : {"", "Bearer ", "Bearer 0123456789abcdef0123456789abcdef"}) {
        auto resp = Call(c.method, c.path, Fill(c.body, "owner", ""), "", auth);
        EXPECT_EQ(resp.status, 401) << auth;
        EXPECT_EQ(resp.body,
                  "{\"code\":\"session_invalid\",\"message\":\"The current session is not "
                  "valid.\"}\n");
      }
    }
    for (const char* role : kRoles) {
      SCOPED_TRACE(role);
      auto session = Login(role);
      const std::string access = session["accessToken"].get<std::string>();
      const std::string refresh = session["refreshToken"].get<std::string>();
      auto resp = Call(c.method, c.path, Fill(c.body, role, refresh), needs_session ? access : "");
      const std::string needs = c.needs;
      const bool allowed = needs == kNone || needs == kSession || auth::Granted(roles[role], needs);
      if (!allowed) {
        EXPECT_EQ(resp.status, 403) << resp.body;
        EXPECT_EQ(Parse(resp)["code"], "permission_denied");
      } else if (c.roles && !RoleListed(c.roles, role)) {
        EXPECT_EQ(resp.status, 403) << resp.body;
        EXPECT_EQ(Parse(resp)["code"], c.role_code);
      } else {
        EXPECT_EQ(resp.status, c.success) << resp.body;
      }
    }
  }
}

TEST_F(RoutesTest, OtherMethodsGetThePlainNotFound) {
  Start(true);
  const std::string access = AccessToken("owner");
  std::map<std::string, std::set<std::string>> served;  // path, or subtree pattern -> its methods
  std::set<std::string> session_first;
  for (const auto& c : kRouteCases) {
    // A subtree serves its methods on every id: the cases may name different ids.
    served[c.pattern ? c.pattern : c.path].insert(c.method);
    if (c.session_first) session_first.insert(c.path);
  }
  std::map<std::string, std::string> pattern_of;  // path -> the key of `served`
  for (const auto& c : kRouteCases) pattern_of[c.path] = c.pattern ? c.pattern : c.path;
  for (const auto& [path, pattern] : pattern_of) {
    const std::set<std::string>& methods = served[pattern];
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
      if (methods.contains(method)) continue;
      // The owner holds every permission, so only the method is left to refuse. Without a
      // session the method comes first, except on the rows that check the session first.
      for (const std::string& bearer : {access, std::string()}) {
        auto resp = Call(method, path, "", bearer);
        if (bearer.empty() && session_first.contains(path)) {
          EXPECT_EQ(resp.status, 401) << method << " " << path;
          continue;
        }
        EXPECT_EQ(resp.status, 404) << method << " " << path;
        EXPECT_EQ(resp.body, "404 page not found\n");
        EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
  EXPECT_EQ(Call("GET", "/api/health/").status, 404);
  EXPECT_EQ(Call("GET", "/api/nothing-here").status, 404);
  // The push channel takes every method to its ticket check.
  for (const char* method : {"GET", "POST", "DELETE", "HEAD"}) {
    auto resp = Call(method, "/ws/events");
    EXPECT_EQ(resp.status, 401) << method;
    EXPECT_EQ(Parse(resp)["code"], "ws_ticket_required") << method;
  }
}

TEST_F(RoutesTest, HealthAnswersWithoutSessionBeforeAnyOwner) {
  Start(false);
  auto resp = Call("GET", "/api/health");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  EXPECT_EQ(resp.body,
            "{\"certificateFingerprint\":\"" + std::string(64, 'f') +
                "\",\"configRoot\":" + JSONQuote(dir_.path()) +
                ",\"listenAddress\":\"127.0.0.1:17443\",\"name\":\"vesk-server\",\"serverId\":\"" +
                store_->ServerID() +
                "\",\"transport\":\"https+websocket\",\"version\":\"0.2.0\"}\n");
}

TEST_F(RoutesTest, AuthorizationHeaderForms) {
  Start(true);
  const std::string access = AccessToken("viewer");
  struct Case {
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"Bearer " + access, 200}, {"   Bearer    " + access + "   ", 200},
      {"bearer " + access, 401}, {"BEARER " + access, 401},
      {"Bearer", 401},           {"Bearer    ", 401},
      {"Basic " + access, 401},  {access, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("GET", "/api/auth/me", "", "", c.header).status, c.status) << c.header;
  }
}

TEST_F(RoutesTest, StoreFailureWhileAuthenticatingIs500) {
  Start(true);
  const std::string access = AccessToken("owner");
  std::vector<std::string> lines;
  SetLogSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
  // A refusal under 500 is the caller's business: no console line.
  EXPECT_EQ(Call("GET", "/api/auth/me", "", "nope").status, 401);
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(store_->Close().has_value());
  auto resp = Call("GET", "/api/auth/me?x=secret", "", access);
  SetLogSinkForTesting(nullptr);
  EXPECT_EQ(resp.status, 500);
  // The body keeps its fixed message; the console line, one per answer, gives the cause, and
  // the path without its query.
  EXPECT_EQ(resp.body,
            "{\"code\":\"authorization_failed\",\"message\":\"The request could not be "
            "authorized.\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("api: GET /api/auth/me: 500 authorization_failed: " + resp.cause + "\n"))
      << lines[0];
  EXPECT_FALSE(resp.cause.empty());
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
}

// The console line of a failed answer: one line whatever the path or the cause hold.
TEST(LogFailedAnswerTest, FormsOneLine) {
  struct Case {
    std::string path;
    http::Response resp;
    std::string want;
  };
  http::Response plain;
  plain.status = 502;
  plain.body = "bad gateway\n";
  const Case cases[] = {
      {"/api/x", api::WithCause(api::ErrorResponse(500, "x_failed", "Fixed."), Error("disk full")),
       "api: POST /api/x: 500 x_failed: disk full\n"},
      {"/api/x", api::ErrorResponse(503, "x_stopping", "Fixed."),
       "api: POST /api/x: 503 x_stopping\n"},
      {"/api/a\nb", api::WithCause(api::ErrorResponse(500, "x", "F."), Error("two\nlines")),
       "api: POST \"/api/a\\nb\": 500 x: \"two\\nlines\"\n"},
      {"/api/y", plain, "api: POST /api/y: 502\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string line;
    SetLogSinkForTesting([&](std::string_view l) { line = std::string(l); });
    http::Request req;
    req.method = "POST";
    req.path = c.path;
    api::LogFailedAnswer(req, c.resp);
    SetLogSinkForTesting(nullptr);
    EXPECT_TRUE(line.ends_with(c.want)) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

TEST_F(RoutesTest, SetupStatusFollowsTheOwnerAccount) {
  Start(false);
  auto before = Call("GET", "/api/setup/status");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(
      before.body,
      "{\"authState\":\"owner_bootstrap_required\",\"message\":\"Enter the startup bootstrap "
      "token to create the first owner account.\",\"readiness\":{\"overall\":"
      "\"needs_owner_bootstrap\",\"checks\":[{\"key\":\"owner_bootstrap\",\"status\":\"fail\","
      "\"summary\":\"Owner bootstrap required\"}],\"nextAction\":{\"kind\":"
      "\"finish_owner_setup\",\"title\":\"Finish owner bootstrap\",\"description\":\"Enter the "
      "startup bootstrap token and create the first owner account before normal management "
      "can continue.\",\"primaryActionLabel\":\"Finish setup\"}}}\n");

  // Nine bytes, blank token or blank username: refused before the store is asked.
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  std::string lower = bootstrap_token_;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
  const Case cases[] = {
      {"", 400, "invalid_json"},
      {R"({"token":5})", 400, "invalid_json"},
      // A repeated key with the wrong type fails even when a later one fits.
      {R"({"token":")" + bootstrap_token_ +
           R"(","username":"first","password":5,"password":"0123456789"})",
       400, "invalid_json"},
      {R"({"token":")" + bootstrap_token_ +
           R"(","username":"first","password":5,"PASSWORD":"0123456789"})",
       400, "invalid_json"},
      {R"({"token":")" + bootstrap_token_ + R"(","username":"first","password":"012345678"})", 400,
       "invalid_owner_setup"},
      {R"({"token":"   ","username":"first","password":"0123456789"})", 400, "invalid_owner_setup"},
      {R"({"token":")" + bootstrap_token_ + R"(","username":"  ","password":"0123456789"})", 400,
       "invalid_owner_setup"},
      {R"({"token":"000000000000","username":"first","password":"0123456789"})", 401,
       "bootstrap_token_invalid"},
      {R"({"token":"  )" + lower + R"(  ","username":" first ","password":"0123456789"})", 200, ""},
      {R"({"token":")" + bootstrap_token_ + R"(","username":"again","password":"0123456789"})", 409,
       "owner_already_initialized"},
  };
  for (const auto& c : cases) {
    auto resp = Call("POST", "/api/setup/initialize", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body << " -> " << resp.body;
    if (*c.code) {
      EXPECT_EQ(Parse(resp)["code"], c.code) << c.body;
    } else {
      EXPECT_EQ(resp.body, "{\"initialized\":true}\n");
    }
  }
  auto after = Call("GET", "/api/setup/status");
  auto json = Parse(after);
  EXPECT_EQ(json["authState"], "login_available");
  EXPECT_EQ(json["readiness"]["overall"], "login_available");
  EXPECT_FALSE(json["readiness"]["nextAction"].contains("primaryActionLabel"));
  // The owner was created under the trimmed name.
  EXPECT_EQ(
      Call("POST", "/api/auth/login", R"({"username":"FIRST","password":"0123456789"})").status,
      200);
}

TEST_F(RoutesTest, LoginRefreshAndLogoutOutcomes) {
  Start(true);
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  const Case logins[] = {
      {R"({"username":"  VIEWER ","password":")" + std::string(kTestPassword) + "\"}", 200, ""},
      {R"({"username":"viewer","password":")" + std::string(kTestPassword) + " \"}", 401,
       "invalid_credentials"},
      {"{}", 401, "invalid_credentials"},
      {"", 400, "invalid_json"},
      {"[1]", 400, "invalid_json"},
  };
  for (const auto& c : logins) {
    auto resp = Call("POST", "/api/auth/login", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body;
    if (*c.code) {
      EXPECT_EQ(Parse(resp)["code"], c.code) << c.body;
    }
  }

  auto session = Login("viewer");
  const std::string refresh = session["refreshToken"];
  auto refreshed = Call("POST", "/api/auth/refresh", R"({"refreshToken":"  )" + refresh + "  \"}");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  auto json = Parse(refreshed);
  for (const char* key : {"accessToken", "accessTokenExpiresAt", "refreshToken",
                          "refreshTokenExpiresAt", "user", "permissions"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  EXPECT_FALSE(json.contains("sessionId"));
  EXPECT_EQ(
      Parse(Call("POST", "/api/auth/refresh", R"({"refreshToken":")" + refresh + "\"}"))["code"],
      "refresh_rejected");
  EXPECT_EQ(Parse(Call("POST", "/api/auth/refresh", R"({"refreshToken":""})"))["code"],
            "refresh_rejected");
  EXPECT_EQ(Call("POST", "/api/auth/refresh", "nope").status, 400);

  const std::string new_refresh = json["refreshToken"];
  EXPECT_EQ(Call("POST", "/api/auth/logout", R"({"refreshToken":")" + new_refresh + "\"}").body,
            "{\"loggedOut\":true}\n");
  auto again = Call("POST", "/api/auth/logout", R"({"refreshToken":")" + new_refresh + "\"}");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(Parse(again)["code"], "logout_rejected");
  EXPECT_EQ(Parse(Call("POST", "/api/auth/logout", R"({"refreshToken":"  "})"))["code"],
            "logout_rejected");
  EXPECT_EQ(Call("GET", "/api/auth/me", "", json["accessToken"].get<std::string>()).status, 401);
}

TEST_F(RoutesTest, ChangePasswordChecksAndRevokesEverySession) {
  Start(true);
  const std::string first = AccessToken("moderator");
  auto other = Login("moderator");
  const std::string second = other["accessToken"];
  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"", 400, "invalid_json"},
      {R"({"currentPassword":"   ","newPassword":"0123456789"})", 400, "invalid_password_change"},
      {R"({"currentPassword":"x","newPassword":"012345678"})", 400, "invalid_password_change"},
      {R"({"currentPassword":"WrongPassword1","newPassword":"0123456789"})", 401,
       "invalid_credentials"},
      {R"({"currentPassword":"WrongPassword1","newPassword":")" + std::string(73, 'a') + "\"}", 401,
       "invalid_credentials"},
      // Too long for bcrypt: the caller's to shorten, not a failure of the server.
      {R"({"currentPassword":")" + std::string(kTestPassword) + R"(","newPassword":")" +
           std::string(73, 'a') + "\"}",
       400, "invalid_password_change"},
  };
  for (const auto& c : cases) {
    auto resp = Call("POST", "/api/auth/change-password", c.body, first);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(Parse(resp)["code"], c.code) << c.body;
  }
  EXPECT_EQ(Parse(Call("POST", "/api/auth/change-password",
                       R"({"currentPassword":")" + std::string(kTestPassword) +
                           R"(","newPassword":")" + std::string(73, 'a') + "\"}",
                       first))["message"],
            "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(Call("GET", "/api/auth/me", "", first).status, 200);  // nothing was changed
  auto ok = Call("POST", "/api/auth/change-password",
                 R"({"currentPassword":"  )" + std::string(kTestPassword) +
                     R"(  ","newPassword":"0123456789"})",
                 first);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"passwordChanged\":true,\"reauthRequired\":true}\n");
  EXPECT_EQ(Call("GET", "/api/auth/me", "", first).status, 401);
  EXPECT_EQ(Call("GET", "/api/auth/me", "", second).status, 401);
  EXPECT_EQ(Call("POST", "/api/auth/refresh",
                 R"({"refreshToken":")" + other["refreshToken"].get<std::string>() + "\"}")
                .status,
            401);
  EXPECT_EQ(
      Call("POST", "/api/auth/login", R"({"username":"moderator","password":"0123456789"})").status,
      200);
}

TEST_F(RoutesTest, StoreFailuresOfTheSessionEndpoints) {
  Start(false);
  const std::string token_body =
      R"({"token":")" + bootstrap_token_ + R"(","username":"first","password":"0123456789"})";
  ASSERT_TRUE(store_->Close().has_value());
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"GET", "/api/setup/status", "", 500, "status_unavailable",
       "The setup status could not be loaded."},
      {"POST", "/api/setup/initialize", token_body, 500, "owner_setup_failed",
       "The owner account could not be created."},
      {"POST", "/api/auth/login", R"({"username":"first","password":"0123456789"})", 500,
       "login_failed", "The login attempt could not be completed."},
      {"POST", "/api/auth/refresh", R"({"refreshToken":"0123456789abcdef0123456789abcdef"})", 500,
       "refresh_failed", "The session refresh could not be completed."},
      {"POST", "/api/auth/logout", R"({"refreshToken":"0123456789abcdef0123456789abcdef"})", 500,
       "logout_failed", "The logout request could not be completed."},
  };
  for (const auto& c : cases) {
    auto resp = Call(c.method, c.path, c.body);
    EXPECT_EQ(resp.status, c.status) << c.path;
    EXPECT_EQ(resp.body, api::ErrorBody(c.code, c.message) + "\n") << c.path;
  }
}

TEST_F(RoutesTest, MeAndTicketWorkForARoleWithoutPermissions) {
  Start(true);
  const std::string access = AccessToken(kNoPermissionRole);
  auto me = Call("GET", "/api/auth/me", "", access);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "{\"permissions\":{},\"user\":{\"id\":\"" +
                         Parse(me)["user"]["id"].get<std::string>() +
                         "\",\"username\":\"nothing\",\"roleId\":\"nothing\",\"roleName\":"
                         "\"Nothing\",\"isEnabled\":true}}\n");
  auto ticket = Call("POST", "/api/auth/ws-ticket", "", access);
  ASSERT_EQ(ticket.status, 200);
  auto json = Parse(ticket);
  EXPECT_EQ(json["ticket"].get<std::string>().size(), 32u);
  EXPECT_TRUE(json.contains("expiresAt"));
}

}  // namespace
}  // namespace vesk::testing
