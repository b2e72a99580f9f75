#include "api/mux.h"

#include "api/response.h"

namespace vesk::api {

void Mux::Handle(std::string pattern, http::Handler handler) {
  for (const auto& e : entries_) {
    if (e.pattern == pattern) return;
  }
  entries_.push_back({std::move(pattern), std::move(handler)});
}

const http::Handler* Mux::Match(std::string_view path) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    bool subtree = !e.pattern.empty() && e.pattern.back() == '/';
    bool matches = subtree ? path.starts_with(e.pattern) : path == e.pattern;
    if (matches && (best == nullptr || e.pattern.size() > best->pattern.size())) best = &e;
  }
  return best ? &best->handler : nullptr;
}

http::Response Mux::Serve(http::Request& req) const {
  const http::Handler* handler = Match(req.path);
  if (handler == nullptr) return NotFound();
  return (*handler)(req);
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.pattern);
  return out;
}

}  // namespace vesk::api
