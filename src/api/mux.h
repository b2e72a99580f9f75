// The API's path router: a pattern without a trailing "/" matches exactly that path; a
// pattern ending in "/" matches every path below it (itself included); the longest matching
// pattern wins. Methods are not part of a pattern: each handler checks its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace vesk::api {

class Mux {
 public:
  // Registrations keep their order; registering the same pattern twice is a programming
  // error and the later one is ignored.
  void Handle(std::string pattern, http::Handler handler);

  // The handler for `path`, or nullptr when no pattern matches.
  const http::Handler* Match(std::string_view path) const;

  // Answers a request: the matching handler, else the plain-text 404.
  http::Response Serve(http::Request& req) const;

  std::vector<std::string> Patterns() const;

 private:
  struct Entry {
    std::string pattern;
    http::Handler handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace vesk::api
