/*
 * Finds the path first, then the method in that path's inner map, so an unknown path and a known
 * path with an unregistered method get the same 404.
 */
#include "http/router.h"

namespace vesk::http {

void Router::Handle(const std::string& method, const std::string& path, Handler handler) {
  routes_[path][method] = std::move(handler);
}

Response Router::Serve(Request& req) const {
  auto by_path = routes_.find(req.path);
  if (by_path == routes_.end()) return Response::NotFound();
  auto by_method = by_path->second.find(req.method);
  if (by_method == by_path->second.end()) return Response::NotFound();
  return by_method->second(req);
}

Handler Router::AsHandler() const {
  return [this](Request& req) { return Serve(req); };
}

}  // namespace vesk::http
