#include "api/mux.h"

#include <gtest/gtest.h>

#include <span>

#include "api/response.h"
#include "db/errors.h"

namespace vesk::api {
namespace {

// "Bearer ok" is a session holding "a.view"; "Bearer owner" one whose user has the role
// "owner" and holds "a.view" and "a.edit"; anything else is no session.
Result<db::SessionContext> FakeAuthenticate(http::Request& req) {
  std::string header = req.Header("Authorization");
  db::SessionContext session;
  if (header == "Bearer ok") {
    session.permissions = db::PermissionMap{{"a.view", true}};
  } else if (header == "Bearer owner") {
    session.user.role_id = "owner";
    session.permissions = db::PermissionMap{{"a.view", true}, {"a.edit", true}};
  } else {
    return Fail(db::kSessionNotFound);
  }
  return session;
}

std::optional<http::Response> OwnersOnly(const db::SessionContext& session) {
  if (session.user.role_id == "owner") return std::nullopt;
  return ErrorResponse(403, "owners_only", "Owners only.");
}

// Answers "<pattern> <value of id>".
Mux::Handler Echo(std::string pattern) {
  return [pattern](http::Request& req, const db::SessionContext&) {
    http::Response r;
    r.body = pattern + " " + std::string(req.PathValue("id"));
    return r;
  };
}

http::Response Call(const Mux& mux, const char* method, const char* path, const char* auth = "") {
  http::Request req;
  req.method = method;
  req.path = path;
  if (*auth) req.headers.push_back({"Authorization", auth});
  return mux.Serve(req);
}

// A request and the answer it must get; every 401 is the session refusal.
struct AnswerCase {
  const char* method;
  const char* path;
  const char* auth;
  int status;
  const char* body;  // compared when not empty
};

void ExpectAnswers(const Mux& mux, std::span<const AnswerCase> cases) {
  for (const AnswerCase& c : cases) {
    http::Response resp = Call(mux, c.method, c.path, c.auth);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path << " " << c.auth;
    if (*c.body) {
      EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
    }
    if (c.status == 401) {
      EXPECT_EQ(resp.body,
                "{\"code\":\"session_invalid\",\"message\":\"The current session is not "
                "valid.\"}\n");
    }
  }
}

TEST(MuxTest, PatternsAndTheirNamedParts) {
  Mux mux(FakeAuthenticate);
  for (const char* p :
       {"/api/health", "/api/players", "/api/players/history", "/api/players/history/{id...}",
        "/api/players/{id...}/kick", "/api/backups/{id}", "/api/backups/settings",
        "/api/users/{id}[/]", "/api/tasks/{id}/run"}) {
    mux.Handle("GET", p, Policy{}, Echo(p));
  }
  struct Case {
    const char* path;
    const char* body;  // "" = plain 404
  };
  const Case cases[] = {
      {"/api/health", "/api/health "},
      {"/api/health/", ""},
      {"/api/healthz", ""},
      {"/api/players", "/api/players "},
      {"/api/players/", ""},
      {"/api/players/history", "/api/players/history "},
      // A rest takes what is left, trimmed and without one trailing "/", empty or not.
      {"/api/players/history/", "/api/players/history/{id...} "},
      {"/api/players/history/ p1 ", "/api/players/history/{id...} p1"},
      {"/api/players/history/p1/", "/api/players/history/{id...} p1"},
      {"/api/players/history/a/b", "/api/players/history/{id...} a/b"},
      {"/api/players/abc/kick", "/api/players/{id...}/kick abc"},
      {"/api/players/abc/kick/", ""},
      // One segment: trimmed, not empty, no "/" (with "[/]": one trailing "/" allowed).
      {"/api/backups/b1", "/api/backups/{id} b1"},
      {"/api/backups/%20b1 ", "/api/backups/{id} %20b1"},
      {"/api/backups/b1/", ""},
      {"/api/backups/ ", ""},
      {"/api/backups/settings", "/api/backups/settings "},
      {"/api/users/u1", "/api/users/{id}[/] u1"},
      {"/api/users/u1/", "/api/users/{id}[/] u1"},
      {"/api/users/u1/x", ""},
      {"/api/users/", ""},
      {"/api/tasks/t1/run", "/api/tasks/{id}/run t1"},
      {"/api/tasks//run", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    http::Response resp = Call(mux, "GET", c.path);
    if (*c.body) {
      EXPECT_EQ(resp.body, c.body) << c.path;
    } else {
      EXPECT_EQ(resp.status, 404) << c.path;
      EXPECT_EQ(resp.body, "404 page not found\n") << c.path;
      EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(MuxTest, ThePathPicksThePatternThenTheMethod) {
  Mux mux(FakeAuthenticate);
  mux.Handle("GET", "/api/settings", Policy{}, Echo("get"));
  mux.Handle("POST", "/api/settings", Policy{}, Echo("post"));
  mux.Handle("POST", "/api/settings", Policy{}, Echo("ignored repeat"));
  mux.Handle("DELETE", "/api/users/{id}", Policy{}, Echo("delete"));
  mux.Handle("GET", "/api/users/me", Policy{}, Echo("me"));
  mux.Handle(Mux::kAnyMethod, "/ws", Policy{}, Echo("any ws"));
  struct Case {
    const char* method;
    const char* path;
    const char* body;  // "" = plain 404
  };
  const Case cases[] = {
      {"GET", "/api/settings", "get "},
      {"POST", "/api/settings", "post "},
      {"PUT", "/api/settings", ""},
      {"get", "/api/settings", ""},
      {"HEAD", "/api/settings", ""},
      {"DELETE", "/api/users/x", "delete x"},
      {"GET", "/api/users/me", "me "},
      // The literal path owns it: a method it does not serve is not passed on to the pattern.
      {"DELETE", "/api/users/me", ""},
      {"OPTIONS", "/ws", "any ws "},
      {"GET", "/ws/", ""},
  };
  for (const auto& c : cases) {
    http::Response resp = Call(mux, c.method, c.path);
    if (*c.body) {
      EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(resp.status, 404) << c.method << " " << c.path;
      EXPECT_EQ(resp.body, "404 page not found\n");
    }
  }
}

TEST(MuxTest, PolicyOrderAndGuards) {
  Mux mux(FakeAuthenticate);
  mux.Handle("GET", "/open", Policy{.body_limit = 10}, [](http::Request& req, auto&) {
    http::Response r;
    r.body = std::to_string(req.body_limit);
    return r;
  });
  mux.Handle("GET", "/things/{id}", Policy{Access::kSession, "a.view", nullptr, 20}, Echo("view"));
  mux.Handle("PUT", "/things/{id}", Policy{Access::kSession, "a.edit|a.admin", OwnersOnly, 20},
             Echo("edit"));
  mux.Handle("GET", "/plain", Policy{Access::kSession, "a.view"}, Echo("plain"));
  // Under /things/ the session and "a.edit" come before any 404.
  mux.Guard("/things/{rest...}", Policy{Access::kSession, "a.edit"});
  mux.Guard("/things/special", Policy{Access::kSession});
  const AnswerCase cases[] = {
      {"GET", "/open", "", 200, "10"},
      {"GET", "/things/t1", "", 401, ""},
      {"GET", "/things/t1", "Bearer nope", 401, ""},
      {"GET", "/things/t1", "Bearer ok", 200, "view t1"},
      {"PUT", "/things/t1", "Bearer ok", 403, ""},
      {"PUT", "/things/t1", "Bearer owner", 200, "edit t1"},
      // Unserved under the guard: session, then its permission, then the 404.
      {"DELETE", "/things/t1", "", 401, ""},
      {"DELETE", "/things/t1", "Bearer ok", 403, ""},
      {"DELETE", "/things/t1", "Bearer owner", 404, "404 page not found\n"},
      {"GET", "/things/a/b", "Bearer ok", 403, ""},
      // The more specific guard holds only the session.
      {"DELETE", "/things/special", "Bearer ok", 404, "404 page not found\n"},
      {"DELETE", "/things/special", "", 401, ""},
      // Without a guard the method comes first.
      {"POST", "/plain", "", 404, "404 page not found\n"},
      {"GET", "/plain", "", 401, ""},
  };
  ExpectAnswers(mux, cases);
}

TEST(MuxTest, AMoreSpecificGuardHoldsItsPaths) {
  Mux mux(FakeAuthenticate);
  mux.Handle("PUT", "/items/{id}[/]", Policy{Access::kSession}, Echo("item"));
  mux.Handle("GET", "/items/list", Policy{Access::kSession}, Echo("list"));
  mux.Handle("DELETE", "/items/sub/{id}", Policy{Access::kSession}, Echo("sub"));
  // An item's other methods: the session before the 404.
  mux.Guard("/items/{id}[/]", Policy{Access::kSession});
  // The literal path's other methods: the plain 404 at once.
  mux.Guard("/items/list", Policy{Access::kSession, "", NotServedHere});
  // Everything under "sub" belongs to it, even where a shorter pattern would match.
  mux.Guard("/items/sub{rest...}", Policy{Access::kSession});
  mux.Guard("/items/sub/{rest...}", Policy{Access::kSession, "", NotServedHere});
  const AnswerCase cases[] = {
      {"PUT", "/items/x/", "Bearer ok", 200, "item x"},
      {"PATCH", "/items/x", "", 401, ""},
      {"PATCH", "/items/x", "Bearer ok", 404, "404 page not found\n"},
      {"GET", "/items/list", "Bearer ok", 200, "list "},
      {"POST", "/items/list", "", 404, "404 page not found\n"},
      // The longer literal start holds "sub", "subx" and "sub/", which "{id}[/]" would match.
      {"PUT", "/items/sub", "", 401, ""},
      {"PUT", "/items/subx", "Bearer ok", 404, "404 page not found\n"},
      {"PUT", "/items/sub/", "", 404, "404 page not found\n"},
      {"PUT", "/items/sub/a/b", "", 404, "404 page not found\n"},
      {"DELETE", "/items/sub/y", "Bearer ok", 200, "sub y"},
      {"GET", "/items/sub/y", "Bearer ok", 404, "404 page not found\n"},
  };
  ExpectAnswers(mux, cases);
  // The router's view of a row agrees: a guarded path has none.
  EXPECT_EQ(mux.Match("PUT", "/items/sub/"), nullptr);
  EXPECT_NE(mux.Match("PUT", "/items/x"), nullptr);
}

}  // namespace
}  // namespace vesk::api
