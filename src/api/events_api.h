// Event definition routes: "/api/events" (list, create), the exact paths "/api/events/catalog",
// "/api/events/validate-script", "/api/events/preview" and "/api/events/snapshots", and the
// subtree "/api/events/" ({id}: edit, delete; "globals" and "globals/{name}"; "functions/{id}"
// is passed to the reusable-function item handler). The event manager does the work; these
// handlers check, call and answer.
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

// How a key names a catalogue item: the first item whose key equals the trimmed key, letter
// case ignored.
struct CatalogEventType {
  bool found = false;
  bool supports_scripting = false;
  std::string key;  // the item's own key when found
};
CatalogEventType ResolveCatalogEventType(const std::vector<eventing::CatalogItem>& items,
                                         std::string_view event_type_key);

// The field errors of a definition request ("name", "eventTypeKey", "script", "order"); the
// script is checked by the manager only when nothing else is wrong. Empty when it is valid.
std::map<std::string, std::string> ValidateEventDefinitionRequest(
    eventing::Manager* manager, const eventing::EventDefinitionInput& request);

// The manager's input of a request: name, event type key, description and script version
// trimmed; the event type key replaced by the catalogue's own key when the catalogue knows it
// in another letter case; script, enabled flag and order as sent.
eventing::EventDefinitionInput EventDefinitionUpsertInput(
    const std::vector<eventing::CatalogItem>& catalog,
    const eventing::EventDefinitionInput& request);

// Whether this update may rewrite a managed definition: only with config.json's
// "devManagedEventOverride" on, from a loopback peer whose "X-Vesk-Dev-Managed-Event-Override"
// header, trimmed, is "1" or "true" in any letter case.
bool AllowLocalManagedEventOverride(const ApiContext& ctx, const http::Request& req);

}  // namespace vesk::api
