/*
 * Checks the query parser, percent-decoding, the ready-made 404 response and the router by direct
 * calls, with no server or socket involved. The table-driven tests name the failing input, so a
 * new case needs just one more row.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include "http/router.h"

namespace vesk::http {
namespace {

TEST(ParseQueryTest, DecodesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string raw;
    Pairs want;
  };
  // A pair with a malformed escape or a semicolon is dropped alone and parsing goes on:
  // "bad=%zz&ok=1" yields just ok=1. Empty pieces between ampersands vanish, while an empty key or
  // value is kept.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=x+y&a=%7E", {{"a", "x y"}, {"a", "~"}}},
      {"flag&=v", {{"flag", ""}, {"", "v"}}},
      {"bad=%zz&ok=1", {{"ok", "1"}}},
      {"semi=1;x=2&ok=1", {{"ok", "1"}}},
      {"&&a=1&", {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ParseQuery(c.raw), c.want);
  }
}

TEST(PercentDecodeTest, PathAndQueryForms) {
  // The flag selects the query form, where a plus becomes a space; in a path it stays a plus.
  EXPECT_EQ(*PercentDecode("/a%20b+c", false), "/a b+c");
  EXPECT_EQ(*PercentDecode("a%20b+c", true), "a b c");
  EXPECT_FALSE(PercentDecode("%4", false));
  EXPECT_FALSE(PercentDecode("%g0", false));
  EXPECT_EQ(PercentDecode("x%", false).error().message(), "invalid URL escape \"%\"");
}

TEST(ResponseTest, NotFoundText) {
  Response r = Response::NotFound();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // Replaces the existing entry despite the different case, so the count stays at two.
  r.SetHeader("CONTENT-TYPE", "x");
  EXPECT_EQ(r.Header("Content-Type"), "x");
  EXPECT_EQ(r.headers.size(), 2u);
}

TEST(RouterTest, ExactPathAndMethod) {
  Router router;
  router.Handle("GET", "/a", [](Request&) { return Response{.status = 201}; });
  router.Handle("POST", "/a", [](Request&) { return Response{.status = 202}; });
  struct Case {
    std::string method, path;
    int want;
  };
  const Case cases[] = {
      {"GET", "/a", 201},  {"POST", "/a", 202}, {"PUT", "/a", 404},
      {"GET", "/a/", 404}, {"GET", "/A", 404},  {"HEAD", "/a", 404},
  };
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    EXPECT_EQ(router.Serve(req).status, c.want) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace vesk::http
