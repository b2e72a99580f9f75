#include "api/mux.h"

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

TEST(MuxTest, ExactAndSubtreePatternsLongestWins) {
  Mux mux;
  for (const char* p : {"/api/health", "/api/players", "/api/players/", "/api/players/history",
                        "/api/players/history/", "/api/events/", "/api/events/catalog"}) {
    std::string pattern = p;
    mux.Handle(pattern, [pattern](http::Request&) {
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

}  // namespace
}  // namespace vesk::api
