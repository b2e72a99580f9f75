/*
 * Routes a request to its handler and enforces the policy on the way. Handle and Guard fill two
 * lists; Serve calls Answer, which asks Find for the row, Check for the caller's rights, and then
 * runs the handler or falls back to the guards. Best ranks patterns the same way for rows and
 * guards, which makes the two comparable. The lists are read without a lock, so registration has
 * to be finished before requests are served on other threads.
 */
#include "api/mux.h"

#include "api/context.h"
#include "api/response.h"
#include "base/text.h"

namespace vesk::api {
namespace {

// For "server.view|logs.view" the first round tests "server.view", drops 12 characters with the
// bar, and the second tests "logs.view". Without a bar, substr takes the whole text.
bool HoldsAny(const db::SessionContext& session, std::string_view keys) {
  while (true) {
    size_t bar = keys.find('|');
    if (session.Has(keys.substr(0, bar))) return true;
    if (bar == std::string_view::npos) return false;
    keys.remove_prefix(bar + 1);
  }
}

// The most specific of `entries` whose pattern matches `path`, with its named part's value.
template <class E>
const E* Best(const std::vector<E>& entries, std::string_view path, std::string* value) {
  const E* best = nullptr;
  std::string v;
  for (const auto& e : entries) {
    if (!e.pattern.Match(path, &v)) continue;
    // Only a strictly more specific pattern replaces the best, so on a tie the one registered
    // first stays. The value is copied for a new best only; a weaker match later in the list
    // cannot overwrite it.
    if (best == nullptr || e.pattern.MoreSpecificThan(best->pattern)) {
      best = &e;
      *value = v;
    }
  }
  return best;
}

}  // namespace

std::optional<http::Response> NotServedHere(const db::SessionContext&) { return NotFound(); }

// "/api/players/{id...}/kick" gives the prefix "/api/players/", the name "id", the part kRest and
// the suffix "/kick". Text without a proper pair of braces is taken as a literal path.
Mux::Pattern Mux::Pattern::Parse(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  size_t open = text.find('{');
  size_t close = text.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    p.prefix = p.text;
    return p;
  }
  p.prefix = std::string(text.substr(0, open));
  std::string_view name = text.substr(open + 1, close - open - 1);
  std::string_view rest = text.substr(close + 1);
  p.part = Part::kSegment;
  if (name.ends_with("...")) {
    name.remove_suffix(3);
    p.part = Part::kRest;
  } else if (rest.starts_with("[/]")) {
    rest.remove_prefix(3);
    p.part = Part::kSegmentSlash;
  }
  p.name = std::string(name);
  p.suffix = std::string(rest);
  return p;
}

// A literal pattern leaves the value untouched.
bool Mux::Pattern::Match(std::string_view path, std::string* value) const {
  if (part == Part::kNone) return path == prefix;
  if (!path.starts_with(prefix)) return false;
  std::string_view rest = path.substr(prefix.size());
  if (!suffix.empty()) {
    // The suffix is sought only in what follows the prefix, so the two cannot overlap:
    // "/api/players/kick" leaves "kick", which does not end with "/kick", and is no match.
    if (!rest.ends_with(suffix)) return false;
    rest.remove_suffix(suffix.size());
  }
  std::string_view v = TrimSpace(rest);
  // "7/" becomes "7" for kSegmentSlash and kRest; for kSegment the slash stays and the next test
  // refuses it.
  if (part != Part::kSegment && v.ends_with('/')) v.remove_suffix(1);
  if (part != Part::kRest && (v.empty() || v.find('/') != std::string_view::npos)) return false;
  *value = std::string(v);
  return true;
}

// Equal rank gives false both ways, which Best and Find rely on for ties.
bool Mux::Pattern::MoreSpecificThan(const Pattern& other) const {
  if ((part == Part::kNone) != (other.part == Part::kNone)) return part == Part::kNone;
  if (prefix.size() != other.prefix.size()) return prefix.size() > other.prefix.size();
  if (suffix.size() != other.suffix.size()) return suffix.size() > other.suffix.size();
  return part != Part::kRest && other.part == Part::kRest;
}

Mux::Mux(Authenticate authenticate) : authenticate_(std::move(authenticate)) {}

void Mux::Handle(std::string_view method, std::string_view pattern, Policy policy,
                 Handler handler) {
  for (const auto& e : entries_) {
    if (e.method == method && e.pattern.text == pattern) return;
  }
  entries_.push_back({std::string(method), Pattern::Parse(pattern), policy, std::move(handler)});
}

void Mux::Guard(std::string_view pattern, Policy policy) {
  // A guard has no method and no handler: it can refuse a request but never serve one.
  guards_.push_back({std::string(), Pattern::Parse(pattern), policy, nullptr});
}

std::optional<http::Response> Mux::Check(const Policy& policy, http::Request& req,
                                         db::SessionContext* session) const {
  // A public policy ends here: its permission and rule are not looked at, and the handler gets an
  // empty session.
  if (policy.access == Access::kPublic) return std::nullopt;
  auto caller = authenticate_(req);
  if (!caller) return ApiContext::AuthError(caller.error());
  *session = std::move(*caller);
  if (!policy.permission.empty() && !HoldsAny(*session, policy.permission)) {
    return PermissionDenied();
  }
  if (policy.rule != nullptr) return policy.rule(*session);
  return std::nullopt;
}

const Mux::Entry* Mux::Find(std::string_view method, std::string_view path,
                            std::string* value) const {
  // The path alone picks the pattern, so that a method a more specific pattern does not serve
  // gets its refusal rather than a less specific pattern's handler.
  const Entry* best = Best(entries_, path, value);
  if (best == nullptr) return nullptr;
  std::string unused;
  const Entry* guard = Best(guards_, path, &unused);
  // On equal rank the row wins. The value may already be set when this returns nullptr.
  if (guard != nullptr && guard->pattern.MoreSpecificThan(best->pattern)) return nullptr;
  const Entry* any = nullptr;
  for (const auto& e : entries_) {
    // Rows belong together only if their pattern text is identical; the same path with another
    // part name is a separate pattern.
    if (e.pattern.text != best->pattern.text) continue;
    // An exact method wins over a kAnyMethod row, even one registered earlier.
    if (e.method == method) return &e;
    if (e.method == kAnyMethod && any == nullptr) any = &e;
  }
  return any;
}

// The pointer leads into the row list, so a later Handle call can invalidate it.
const Policy* Mux::Match(std::string_view method, std::string_view path) const {
  std::string value;
  const Entry* row = Find(method, path, &value);
  return row == nullptr ? nullptr : &row->policy;
}

http::Response Mux::Serve(http::Request& req) const {
  http::Response resp = Answer(req);
  // The one place where every failed answer reaches the console, with its cause: the body
  // keeps the fixed message, the operator reads why here.
  if (resp.status >= 500) LogFailedAnswer(req, resp);
  return resp;
}

http::Response Mux::Answer(http::Request& req) const {
  std::string value;
  db::SessionContext session;
  if (const Entry* row = Find(req.method, req.path, &value)) {
    if (auto refused = Check(row->policy, req, &session)) return *refused;
    if (!row->pattern.name.empty()) req.SetPathValue(row->pattern.name, std::move(value));
    // Zero leaves the request's own limit in place.
    if (row->policy.body_limit != 0) req.body_limit = row->policy.body_limit;
    return row->handler(req, session);
  }
  if (const Entry* guard = Best(guards_, req.path, &value)) {
    // Compared by address before Check, so that this 404 needs no session.
    if (guard->policy.rule == &NotServedHere) return NotFound();
    Policy policy = guard->policy;
    // A guard asks for a session even when its policy was left at the public default.
    policy.access = Access::kSession;
    if (auto refused = Check(policy, req, &session)) return *refused;
  }
  // A caller who passes the guard still gets the 404, since no row serves the request.
  return NotFound();
}

}  // namespace vesk::api
