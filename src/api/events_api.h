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

// The most a list answers: items stored within their own bounds (a script within the text
// limit, a global within the store's) may still add up, and each "<" is six bytes written.
inline constexpr size_t kMaxListAnswerBytes = size_t{16} << 20;

// 200 {"<key>": [every item as its WriteJSON writes it]}, each item whole while the answer
// stays within kMaxListAnswerBytes; when one would pass it, it and every later item are left
// out and the answer says so: "truncated": true and "omitted": how many were left out.
template <class Items>
http::Response ListAnswer(std::string_view key, const Items& items) {
  JSONWriter w;
  w.BeginObject().Key(key).BeginArray();
  size_t written = key.size() + 64;  // the keys and punctuation around the items
  int64_t omitted = 0;
  for (const auto& item : items) {
    if (omitted == 0) {
      JSONWriter one;
      WriteJSON(one, item);
      std::string json = one.Take();
      if (json.size() + 1 <= kMaxListAnswerBytes - written) {
        written += json.size() + 1;
        w.Raw(json);
        continue;
      }
    }
    ++omitted;
  }
  w.EndArray();
  if (omitted > 0) w.Field("truncated", true).Field("omitted", omitted);
  w.EndObject();
  return JSONResponse(200, w.Take());
}

// 500 "events_unavailable" for a request that needs the event manager when there is none.
http::Response EventsUnavailable(std::string_view message = "The event system is not available.");

// Whether this update may rewrite a managed definition: only with config.json's
// "devManagedEventOverride" on, from a loopback peer whose "X-Vesk-Dev-Managed-Event-Override"
// header, trimmed, is "1" or "true" in any letter case.
bool AllowLocalManagedEventOverride(const ApiContext& ctx, const http::Request& req);

}  // namespace vesk::api
