// The API's router. A pattern is a path with at most one named part:
//   "/api/health"                   exactly that path;
//   "/api/backups/{id}"             one segment, trimmed, not empty, without "/";
//   "/api/users/{id}[/]"            the same, also with one "/" after it;
//   "/api/logs/{id...}"             the rest of the path, trimmed, without one trailing "/"
//                                   (may be empty or hold "/": the handler judges it);
// and a literal text may follow the part ("/api/players/{id...}/kick"). The path alone picks
// the most specific matching pattern (a whole literal path, then the longer literal start, then
// the longer literal end, then a segment before a rest); among its rows, the one for the
// request's method (compared exactly) serves it. A row's policy is applied in this order: the
// session (401), the permission (403), the rule on the caller, then the body limit is set and
// the handler runs with the named part in req.PathValue. A request no row serves gets the
// plain-text 404, unless the most specific guard matching its path refuses it first for a
// missing session, its permission or its rule. A guard more specific than every row pattern
// matching the path holds that path: no row serves it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/account_types.h"
#include "http/message.h"

namespace vesk::api {

enum class Access { kPublic, kSession };

// A rule on the caller beyond a permission key: nullopt lets the request through.
using CallerRule = std::optional<http::Response> (*)(const db::SessionContext& session);

// The rule of a guard that answers the plain 404 before the caller is looked at: it keeps a part
// of the path space (a literal path's other methods, a sub-path none of its rows matches) from
// a less specific guard that would ask for a session, or from a less specific row.
std::optional<http::Response> NotServedHere(const db::SessionContext& session);

// What a row or a guard demands of the caller.
struct Policy {
  Access access = Access::kPublic;
  // "" none; several keys separated by "|": any one of them.
  std::string_view permission;
  CallerRule rule = nullptr;
  // Set on the request before the handler runs.
  uint64_t body_limit = 0;
};

class Mux {
 public:
  // The method of a row that serves every method (the handler judges the method).
  static constexpr std::string_view kAnyMethod = "*";

  using Handler = std::function<http::Response(http::Request&, const db::SessionContext&)>;
  // The caller's session from the request; its failure is answered through
  // ApiContext::AuthError.
  using Authenticate = std::function<Result<db::SessionContext>(http::Request&)>;

  explicit Mux(Authenticate authenticate);

  // Registrations keep their order; registering the same method and pattern twice is a
  // programming error and the later one is ignored.
  void Handle(std::string_view method, std::string_view pattern, Policy policy, Handler handler);
  // The policy that refuses the requests under `pattern` that no row serves (a guard's body
  // limit is unused).
  void Guard(std::string_view pattern, Policy policy);

  // The policy of the row that serves `method` on `path`, or nullptr when no row does.
  const Policy* Match(std::string_view method, std::string_view path) const;

  // Answers a request: the policy and handler of the row that serves it, else the guard's
  // refusal or the plain-text 404. An answer of 500 or more is logged with its cause
  // (LogFailedAnswer).
  http::Response Serve(http::Request& req) const;

  // A parsed pattern.
  struct Pattern {
    enum class Part { kNone, kSegment, kSegmentSlash, kRest };
    std::string text;    // as registered
    std::string prefix;  // the whole path when part is kNone
    std::string name;
    Part part = Part::kNone;
    std::string suffix;

    static Pattern Parse(std::string_view text);
    // Whether `path` matches; the named part's value goes to `value`.
    bool Match(std::string_view path, std::string* value) const;
    // Whether this pattern is more specific than `other` (both matching one path).
    bool MoreSpecificThan(const Pattern& other) const;
  };

 private:
  struct Entry {
    std::string method;
    Pattern pattern;
    Policy policy;
    Handler handler;
  };
  // The row that serves `method` on `path` (the named part's value in `value`), or nullptr.
  const Entry* Find(std::string_view method, std::string_view path, std::string* value) const;
  // Serve's answer before it is logged.
  http::Response Answer(http::Request& req) const;
  // nullopt when the caller passes the policy; else the refusal.
  std::optional<http::Response> Check(const Policy& policy, http::Request& req,
                                      db::SessionContext* session) const;

  Authenticate authenticate_;
  std::vector<Entry> entries_;
  std::vector<Entry> guards_;
};

}  // namespace vesk::api
