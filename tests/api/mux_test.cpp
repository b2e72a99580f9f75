#include "api/mux.h"

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

TEST(MuxTest, ExactAndSubtreePatternsLongestWins) {
  Mux mux;
  for (const char* p : {"/api/health", "/api/players", "/api/players/", "/api/players/history",
                        "/api/players/history/", "/api/events/", "/api/events/catalog"}) {
    std::string pattern = p;
    mux.Handle("GET", pattern, [pattern](http::Request&) {
      http::Response r;
      r.body = pattern;
      return r;
    });
  }
  struct Case {
    const char* path;
    const char* pattern;  // "" = plain 404
  };
  const Case cases[] = {
      {"/api/health", "/api/health"},
      {"/api/health/", ""},
      {"/api/healthz", ""},
      {"/api/players", "/api/players"},
      {"/api/players/", "/api/players/"},
      {"/api/players/abc/kick", "/api/players/"},
      {"/api/players/history", "/api/players/history"},
      {"/api/players/history/p1", "/api/players/history/"},
      {"/api/events", ""},
      {"/api/events/catalog", "/api/events/catalog"},
      {"/api/events/catalog/x", "/api/events/"},
      {"/", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.path = c.path;
    http::Response resp = mux.Serve(req);
    if (*c.pattern) {
      EXPECT_EQ(resp.body, c.pattern) << c.path;
    } else {
      EXPECT_EQ(resp.status, 404) << c.path;
      EXPECT_EQ(resp.body, "404 page not found\n") << c.path;
      EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(MuxTest, MethodsAfterThePathLongestPatternDecides) {
  Mux mux;
  auto answer = [](std::string text) {
    return [text](http::Request&) {
      http::Response r;
      r.body = text;
      return r;
    };
  };
  mux.Handle("GET", "/api/settings", answer("get settings"));
  mux.Handle("POST", "/api/settings", answer("post settings"));
  mux.Handle("POST", "/api/settings", answer("ignored repeat"));
  mux.Handle(std::string(Mux::kAnyMethod), "/api/users/", answer("any users"));
  mux.Handle("DELETE", "/api/users/", answer("delete users"));
  mux.Handle("GET", "/api/users/me", answer("get me"));
  mux.Handle(std::string(Mux::kAnyMethod), "/ws", answer("any ws"));
  struct Case {
    const char* method;
    const char* path;
    const char* body;  // "" = plain 404
  };
  const Case cases[] = {
      {"GET", "/api/settings", "get settings"},
      {"POST", "/api/settings", "post settings"},
      {"PUT", "/api/settings", ""},
      {"get", "/api/settings", ""},
      {"HEAD", "/api/settings", ""},
      {"PATCH", "/api/users/x", "any users"},
      {"DELETE", "/api/users/x", "delete users"},
      {"GET", "/api/users/me", "get me"},
      // The longer pattern owns its path: a method it does not serve is not passed on to
      // the subtree.
      {"DELETE", "/api/users/me", ""},
      {"OPTIONS", "/ws", "any ws"},
      {"GET", "/ws/", ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.path = c.path;
    http::Response resp = mux.Serve(req);
    if (*c.body) {
      EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(resp.status, 404) << c.method << " " << c.path;
      EXPECT_EQ(resp.body, "404 page not found\n");
      EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace vesk::api
