// docs/API.md against the route table: every row documented with its method, every documented
// route served by a row, and each route's "Session: … · Permission: …" line well formed, so that
// the operator's reference and the routes cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/mux.h"
#include "api/route.h"
#include "api/routes.h"
#include "auth/permissions.h"

namespace vesk::api {
namespace {

// One "### METHOD /path" heading of the document and the line that follows it.
struct DocRoute {
  std::string method;
  std::string path;  // as written, "{id}" and the like for path parameters
  std::string session;
  std::vector<std::string> permissions;  // empty for "none"; several: any of them
  // Counted from 1: index i plus one. It only labels problems and takes no part in matching.
  int line = 0;
};

// The trailing space keeps deeper headings out: "#### GET /x" has a fourth "#" where the space
// must be.
constexpr std::string_view kHeading = "### ";
constexpr std::string_view kSessionPrefix = "Session: ";
constexpr std::string_view kPermissionSeparator = " · Permission: ";

// Only A to Z count, so "### Users" reads as an ordinary section title and ParseDoc passes over it
// without a problem.
bool IsMethod(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// Gives at least one element, an empty string for empty text. The spaces around the bar are part
// of the separator: "a | b" gives two keys, "a|b" stays one.
std::vector<std::string> SplitAny(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kOr = " | ";
  while (true) {
    size_t at = text.find(kOr);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + kOr.size());
  }
}

// The routes the document names and each problem of their form.
std::vector<DocRoute> ParseDoc(const std::string& doc, std::vector<std::string>* problems) {
  std::vector<std::string> lines;
  std::istringstream in(doc);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<DocRoute> routes;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A view into lines, which must not change while the loop runs; removing the prefix leaves the
    // stored text as it is.
    std::string_view line = lines[i];
    if (!line.starts_with(kHeading)) continue;
    line.remove_prefix(kHeading.size());
    size_t space = line.find(' ');
    if (space == std::string_view::npos || !IsMethod(line.substr(0, space))) continue;
    DocRoute route;
    route.method = std::string(line.substr(0, space));
    route.path = std::string(line.substr(space + 1));
    route.line = static_cast<int>(i) + 1;
    const std::string where =
        "line " + std::to_string(route.line) + " (" + route.method + " " + route.path + "): ";
    // An all-capitals first word is taken for a method, so "### GET users" is reported rather than
    // skipped. The route is then left out of the result, and a row that relied on this heading is
    // reported as undocumented too.
    if (!route.path.starts_with("/") || route.path.find(' ') != std::string::npos) {
      problems->push_back(where + "the heading must be \"### METHOD /path\"");
      continue;
    }
    // Blank lines may stand between the heading and its access line. If the document ends first,
    // access is empty and fails the prefix check below.
    size_t next = i + 1;
    while (next < lines.size() && lines[next].empty()) ++next;
    std::string_view access = next < lines.size() ? std::string_view(lines[next]) : "";
    size_t sep = access.find(kPermissionSeparator);
    if (!access.starts_with(kSessionPrefix) || sep == std::string_view::npos) {
      problems->push_back(where + "the next line must be \"Session: … · Permission: …\"");
      continue;
    }
    // For "Session: none · Permission: none" the prefix is 9 bytes and sep is 13, so 4 bytes from
    // offset 9 give "none".
    route.session = std::string(access.substr(kSessionPrefix.size(), sep - kSessionPrefix.size()));
    // A wrong session, or a wrong key below, is reported but the route is kept, so its row does
    // not also count as undocumented.
    if (route.session != "none" && route.session != "required" && route.session != "ticket") {
      problems->push_back(where + "the session must be none, required or ticket");
    }
    std::string_view permission = access.substr(sep + kPermissionSeparator.size());
    if (permission != "none") {
      route.permissions = SplitAny(permission);
      for (const std::string& key : route.permissions) {
        if (!auth::IsKnownPermission(key)) {
          problems->push_back(where + "\"" + key + "\" is no permission key");
        }
      }
      // "ticket" is refused here as well as "none": only "required" goes with a permission key.
      if (route.session != "required") {
        problems->push_back(where + "a permission needs a session");
      }
    }
    routes.push_back(std::move(route));
  }
  return routes;
}

// "/api/users/{id}" as a request would name it.
std::string ConcretePath(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    size_t open = path.find('{');
    // Without an opening brace close becomes npos too, so the one test below covers both a missing
    // "{" and an unclosed one; the rest is then copied unchanged.
    size_t close = open == std::string_view::npos ? open : path.find('}', open);
    if (close == std::string_view::npos) {
      out.append(path);
      break;
    }
    // For "/api/users/{id}" open is 11 and close is 14: the first 11 characters are kept,
    // "sample-id" is added, and 15 characters are dropped, which ends the loop.
    out.append(path.substr(0, open)).append("sample-id");
    path.remove_prefix(close + 1);
  }
  return out;
}

// The keys of a row's permission ("a|b": either).
std::vector<std::string> RowKeys(std::string_view permission) {
  // Unlike SplitAny, this splits on a bare bar and gives an empty list for an empty permission.
  std::vector<std::string> out;
  while (!permission.empty()) {
    size_t bar = permission.find('|');
    out.emplace_back(permission.substr(0, bar));
    if (bar == std::string_view::npos) break;
    permission.remove_prefix(bar + 1);
  }
  return out;
}

// Every problem between the document and the rows. A row must be documented with its method (a
// row that takes every method: with any) on a path its pattern matches; the router must send
// every documented method and path to some row; and a row that needs a session must be
// documented so, with its permission when it names one.
std::vector<std::string> RouteDocProblems(const std::string& doc, const std::vector<Route>& rows) {
  std::vector<std::string> problems;
  const std::vector<DocRoute> documented = ParseDoc(doc, &problems);
  for (size_t i = 0; i < documented.size(); ++i) {
    // Looking only at earlier routes reports a pair once, at its later line. Paths are compared as
    // written, so "{id}" and "{userId}" do not count as the same.
    for (size_t j = 0; j < i; ++j) {
      if (documented[i].method == documented[j].method &&
          documented[i].path == documented[j].path) {
        problems.push_back("line " + std::to_string(documented[i].line) + ": " +
                           documented[i].method + " " + documented[i].path +
                           " is documented twice");
      }
    }
  }
  // Only Match is asked of this mux and no request is sent through it, so the session check and
  // the handlers are stubs. The policies are the rows' own, because the second loop reads them
  // back.
  Mux mux([](http::Request&) -> Result<db::SessionContext> { return db::SessionContext(); });
  for (const Route& row : rows) {
    mux.Handle(row.method, row.pattern,
               Policy{row.access, row.permission, row.rule, row.body_limit},
               [](http::Request&, const db::SessionContext&) { return http::Response(); });
    const bool any = row.method == kAnyMethod;
    const Mux::Pattern pattern = Mux::Pattern::Parse(row.pattern);
    bool found = false;
    // Tests the row's own pattern, whichever row the mux would choose for the path. One matching
    // route is enough; value only receives what Match writes and is not read.
    for (const DocRoute& route : documented) {
      std::string value;
      if (!any && route.method != row.method) continue;
      found = found || pattern.Match(ConcretePath(route.path), &value);
    }
    if (!found) {
      problems.push_back("row " + std::string(any ? "(any method)" : row.method) + " " +
                         std::string(row.pattern) + " is not documented");
    }
  }
  for (const DocRoute& route : documented) {
    const std::string where =
        "line " + std::to_string(route.line) + ": " + route.method + " " + route.path;
    // The path needs a sample value in place of its braces, since the router matches paths as
    // requests carry them. This also shows which row wins when several patterns fit.
    const Policy* policy = mux.Match(route.method, ConcretePath(route.path));
    if (policy == nullptr) {
      problems.push_back(where + " is served by no row");
      continue;
    }
    if (policy->access != Access::kSession) continue;
    if (route.session != "required") problems.push_back(where + " needs a session");
    // The lists must agree in order as well as content: "a | b" in the document fits "a|b" in the
    // row, "b | a" does not. A row without a permission accepts whatever keys the document names.
    if (!policy->permission.empty() && route.permissions != RowKeys(policy->permission)) {
      problems.push_back(where + " needs the permission " + std::string(policy->permission));
    }
  }
  return problems;
}

std::string ReadDoc() {
  std::ifstream in(VESK_API_DOC);
  std::ostringstream text;
  // A file that cannot be opened adds nothing, so the result is empty and the caller's
  // ASSERT_FALSE stops the test there.
  text << in.rdbuf();
  return text.str();
}

std::string Joined(const std::vector<std::string>& problems) {
  std::string out;
  for (const std::string& p : problems) out += p + "\n";
  return out;
}

TEST(RoutesDocTest, EveryRouteIsDocumentedWithItsMethodAndAccess) {
  const std::string doc = ReadDoc();
  ASSERT_FALSE(doc.empty()) << VESK_API_DOC;
  std::vector<std::string> problems = RouteDocProblems(doc, AllRoutes());
  EXPECT_TRUE(problems.empty()) << Joined(problems);
  // RouteDocProblems has already reported the problems of form, so this second parse drops them.
  std::vector<std::string> ignored;
  // Each row yields at least one documented route.
  EXPECT_GE(ParseDoc(doc, &ignored).size(), AllRoutes().size());
}

TEST(RoutesDocTest, FindsWhatDrifted) {
  // The null handlers do no harm, as RouteDocProblems registers its own stub for each row.
  const std::vector<Route> rows = {
      {"GET", "/api/health", kPublic, "", kBodyLimitWithoutSession, nullptr},
      {"GET", "/api/users", kSession, "users.view", kBodyLimitWithSession, nullptr},
      {"PATCH", "/api/users/{id}[/]", kSession, "", kBodyLimitWithSession, nullptr},
      {"GET", "/api/logs/{id...}", kSession, "logs.view", kBodyLimitWithSession, nullptr},
  };
  // Also covers what must be accepted: a blank line before the access line, a parameter named
  // differently from the pattern's, and two keys on a row that names no permission.
  const std::string good =
      "# API\n\n### GET /api/health\n\nSession: none · Permission: none\n\n"
      "### GET /api/users\nSession: required · Permission: users.view\n"
      "### PATCH /api/users/{id}\nSession: required · Permission: users.edit | users.enable\n"
      "### GET /api/logs/{logId}\nSession: required · Permission: logs.view\n";
  // The unedited text must give no problems, or a case below could pass on a problem its edit did
  // not cause.
  EXPECT_EQ(Joined(RouteDocProblems(good, rows)), "");

  // One edit may cause several problems, so a case looks for one text among them. Changing GET
  // /api/health to POST, for example, leaves a route without a row and a row without a route.
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    const char* expected;  // a text every problem list of the case contains
  };
  const Case cases[] = {
      {"missing exact row", "### GET /api/health\n", "", "row GET /api/health is not documented"},
      {"another method", "### GET /api/health", "### POST /api/health",
       "POST /api/health is served by no row"},
      {"row with a named part undocumented", "### PATCH /api/users/{id}",
       "### PATCH /api/userz/{id}", "row PATCH /api/users/{id}[/] is not documented"},
      {"rest row of one method", "### GET /api/logs/{logId}", "### DELETE /api/logs/{logId}",
       "row GET /api/logs/{id...} is not documented"},
      {"session dropped", "Session: required · Permission: users.view",
       "Session: none · Permission: none", "GET /api/users needs a session"},
      {"another permission", "Permission: logs.view", "Permission: audit.view",
       "GET /api/logs/{logId} needs the permission logs.view"},
      {"unknown permission", "users.enable", "users.enabled",
       "\"users.enabled\" is no permission key"},
      {"no access line", "Session: none · Permission: none", "Open to anyone.",
       "the next line must be"},
      {"permission without session", "Session: none · Permission: none",
       "Session: none · Permission: users.view", "a permission needs a session"},
      {"twice", "### GET /api/users\n", "### GET /api/health\n", "documented twice"},
  };
  for (const Case& c : cases) {
    std::string doc = good;
    size_t at = doc.find(c.from);
    // If from no longer occurs in good, the edit cannot be made; stopping here also keeps npos
    // from reaching replace, which would throw.
    ASSERT_NE(at, std::string::npos) << c.name;
    doc.replace(at, c.from.size(), c.to);
    EXPECT_NE(Joined(RouteDocProblems(doc, rows)).find(c.expected), std::string::npos)
        << c.name << ":\n"
        << Joined(RouteDocProblems(doc, rows));
  }
}

}  // namespace
}  // namespace vesk::api
