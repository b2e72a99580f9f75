// A small route table for the HTTP server's own tests (the API has its mux): exact path and
// method. Anything else answers "404 page not found".
#pragma once

#include <map>
#include <string>

#include "http/message.h"

namespace vesk::http {

class Router {
 public:
  // Registers `handler` for `method` on exactly `path` (no prefix matching). A later
  // registration of the same pair replaces the earlier one.
  void Handle(const std::string& method, const std::string& path, Handler handler);

  Response Serve(Request& req) const;
  // A handler that dispatches through this router; the router must outlive it and must not
  // change while the server runs.
  Handler AsHandler() const;

 private:
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes_;  // path -> method
};

}  // namespace vesk::http
