#include "control/services.h"

#include "base/json.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "broker/broker.h"
#include "db/audit.h"

namespace vesk::control {

void Publish(const Services& services, std::string type, std::string json) {
  services.broker.Publish(std::move(type), std::move(json));
}

void RecordAudit(const Services& services, std::string_view action, const JSONValue& detail,
                 const db::SessionContext& session) {
  auto event = db::RecordAuditEvent(services.store, action, detail, session);
  // An audit failure must not change the outcome of the action it describes, but the operator
  // learns from the log that the trail has a gap.
  if (!event) {
    Logf("record audit {}: {}", action, event.error().message());
    return;
  }
  JSONWriter w;
  // Map-built messages and answers keep their keys in byte order.
  w.BeginObject().Key("event");
  db::WriteJSON(w, *event);
  w.Field("type", "audit.created").EndObject();
  Publish(services, "audit.created", w.Take());
}

}  // namespace vesk::control
