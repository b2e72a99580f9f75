// The API's path router: a pattern without a trailing "/" matches exactly that path; a
// pattern ending in "/" matches every path below it (itself included); the longest matching
// pattern wins. Among the registrations of that pattern, the one for the request's method
// (compared exactly) serves it, else one registered for any method; with neither, the answer
// is the plain-text 404, as for an unknown path, before any handler runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace vesk::api {

class Mux {
 public:
  // The method that matches every request method.
  static constexpr std::string_view kAnyMethod = "*";

  // Registrations keep their order; registering the same method and pattern twice is a
  // programming error and the later one is ignored.
  void Handle(std::string method, std::string pattern, http::Handler handler);

  // The handler for `method` on `path`, or nullptr when no registration serves it.
  const http::Handler* Match(std::string_view method, std::string_view path) const;

  // Answers a request: the matching handler, else the plain-text 404.
  http::Response Serve(http::Request& req) const;

 private:
  struct Entry {
    std::string method;
    std::string pattern;
    http::Handler handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace vesk::api
