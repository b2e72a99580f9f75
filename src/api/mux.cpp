#include "api/mux.h"

#include "api/response.h"

namespace vesk::api {
namespace {

bool PatternMatches(std::string_view pattern, std::string_view path) {
  bool subtree = !pattern.empty() && pattern.back() == '/';
  return subtree ? path.starts_with(pattern) : path == pattern;
}

}  // namespace

void Mux::Handle(std::string method, std::string pattern, http::Handler handler) {
  for (const auto& e : entries_) {
    if (e.method == method && e.pattern == pattern) return;
  }
  entries_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

const http::Handler* Mux::Match(std::string_view method, std::string_view path) const {
  // The path alone picks the pattern, so that a method a longer pattern does not serve gets
  // the 404 rather than a shorter pattern's handler.
  const std::string* best = nullptr;
  for (const auto& e : entries_) {
    if (PatternMatches(e.pattern, path) && (best == nullptr || e.pattern.size() > best->size())) {
      best = &e.pattern;
    }
  }
  if (best == nullptr) return nullptr;
  const http::Handler* any = nullptr;
  for (const auto& e : entries_) {
    if (e.pattern != *best) continue;
    if (e.method == method) return &e.handler;
    if (e.method == kAnyMethod && any == nullptr) any = &e.handler;
  }
  return any;
}

http::Response Mux::Serve(http::Request& req) const {
  const http::Handler* handler = Match(req.method, req.path);
  if (handler == nullptr) return NotFound();
  return (*handler)(req);
}

}  // namespace vesk::api
