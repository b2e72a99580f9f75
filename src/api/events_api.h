// Event definition routes: "/api/events" (list, create), "/api/events/{id}" (edit, delete), the
// exact paths "/api/events/catalog", "/api/events/validate-script", "/api/events/preview" and
// "/api/events/snapshots", and "/api/events/globals" (list) with "globals/{name}" (unset). The
// event manager does the work; these handlers decode, call and answer.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/response.h"
#include "api/route.h"
#include "base/json_writer.h"
#include "eventing/catalog.h"
#include "eventing/definitions.h"

namespace vesk::eventing {
class Manager;
}

namespace vesk::api {

std::vector<Route> EventRoutes();
std::vector<Guard> EventGuards();

// 200 {"<key>": [every item as its WriteJSON writes it]}.
template <class Items>
http::Response ListAnswer(std::string_view key, const Items& items) {
  JSONWriter w;
  w.BeginObject().Key(key).BeginArray();
  for (const auto& item : items) WriteJSON(w, item);
  w.EndArray().EndObject();
  return JSONResponse(200, w.Take());
}

// 500 "events_unavailable" for a request that needs the event manager when there is none.
http::Response EventsUnavailable(std::string_view message = "The event system is not available.");

// Whether this update may rewrite a managed definition: only with config.json's
// "devManagedEventOverride" on, from a loopback peer whose "X-Vesk-Dev-Managed-Event-Override"
// header, trimmed, is "1" or "true" in any letter case.
bool AllowLocalManagedEventOverride(const ApiContext& ctx, const http::Request& req);

}  // namespace vesk::api
