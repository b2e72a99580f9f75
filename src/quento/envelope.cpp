#include "quento/envelope.h"

#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"
#include "quento/envelope_internal.h"

namespace vesk::quento {
namespace {

Error Invalid(std::string_view detail) { return WithDetail(kInvalidEnvelope, detail); }

const char* GoTypeName(const JSONValue& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

bool IsField(const std::string& key, std::string_view name) {
  return key == name || EqualFold(key, name);
}

// A pointer-to-struct field of encoding/json: null clears it, an object fills it (merging into
// a block an earlier key already made), anything else is a type error.
template <class Block, class Fill>
Status DecodeBlock(const JSONValue& doc, std::string_view name, std::string_view go_type,
                   std::optional<Block>& out, Fill fill) {
  for (const JSONValue* v : JSONFields(doc, name)) {
    if (v->is_null()) {
      out.reset();
      continue;
    }
    if (!v->is_object()) {
      return Failf("json: cannot unmarshal {} into Go struct field Envelope.{} of type {}",
                   GoTypeName(*v), name, go_type);
    }
    if (!out) out.emplace();
    VESK_RETURN_IF_ERROR(fill(*v, *out));
  }
  return {};
}

// encoding/json's decoding of the document into the envelope; `data` is the file as read, for
// the payload's own bytes.
Status DecodeEnvelope(const JSONValue& doc, std::string_view data, db::PalEvent& env) {
  if (doc.is_null()) return {};  // a top-level null decodes to nothing
  if (!doc.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type quento.Envelope",
                 GoTypeName(doc));
  }
  VESK_RETURN_IF_ERROR(JSONGet(doc, "schemaVersion", &env.schema_version));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "eventId", &env.event_id));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "sequence", &env.sequence));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "producerSessionId", &env.producer_session_id));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "observedVia", &env.observed_via));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "observationConfidence", &env.observation_confidence));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "dedupeKey", &env.dedupe_key));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "eventType", &env.event_type));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "eventTimeUtc", &env.event_time_utc));
  VESK_RETURN_IF_ERROR(JSONGet(doc, "source", &env.source));
  VESK_RETURN_IF_ERROR(DecodeBlock(doc, "server", "quento.EnvelopeServer", env.server,
                                   [](const JSONValue& v, db::PalEventServer& s) {
                                     return JSONGet(v, "instanceId", &s.instance_id);
                                   }));
  VESK_RETURN_IF_ERROR(DecodeBlock(doc, "player", "quento.EnvelopePlayer", env.player,
                                   [](const JSONValue& v, db::PalEventPlayer& p) -> Status {
                                     VESK_RETURN_IF_ERROR(JSONGet(v, "name", &p.name));
                                     VESK_RETURN_IF_ERROR(JSONGet(v, "playerUid", &p.player_uid));
                                     VESK_RETURN_IF_ERROR(JSONGet(v, "runtimeId", &p.runtime_id));
                                     return JSONGet(v, "identityConfidence",
                                                    &p.identity_confidence);
                                   }));
  // The payload keeps the bytes of the last member that names it (null included, as "null").
  std::optional<size_t> payload_index;
  size_t index = 0;
  for (const auto& member : doc.items()) {
    if (IsField(member.key(), "payload")) payload_index = index;
    ++index;
  }
  if (payload_index) {
    // The member's value without the white space around it, what encoding/json hands a
    // json.RawMessage; the file passed the syntax check (its invalid UTF-8 aside, which sits in
    // texts), so every member is there.
    JSONMemberReader members(data);
    std::optional<JSONRawMember> member = members.Next();
    for (size_t i = 0; member && i < *payload_index; ++i) member = members.Next();
    if (member) env.payload = std::string(member->value);
  }
  return {};
}

void Trim(std::string& s) {
  std::string_view t = TrimSpace(s);
  if (t.size() != s.size()) s = std::string(t);
}

// Numbers become doubles and repeated keys collapse to the last, as a decode into `any` does;
// false for a number a double cannot hold.
bool ToGenericValue(JSONValue& v) {
  switch (v.type()) {
    case JSONValue::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      return true;
    case JSONValue::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      return true;
    case JSONValue::value_t::number_float:
      return std::isfinite(v.get<double>());
    case JSONValue::value_t::array:
      for (auto& item : v) {
        if (!ToGenericValue(item)) return false;
      }
      return true;
    case JSONValue::value_t::object: {
      JSONValue out = JSONValue::object();
      for (auto& member : v.items()) {
        if (!ToGenericValue(member.value())) return false;
        out[member.key()] = std::move(member.value());
      }
      v = std::move(out);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

Error UnsupportedSchemaVersionError::AsError() const {
  return WithDetail(kUnsupportedSchemaVersion, std::to_string(schema_version)).WithPayload(*this);
}

Result<db::PalEvent> ParseEnvelope(std::string_view data) {
  // encoding/json reads invalid UTF-8 inside a text as U+FFFD; the shared reader refuses it,
  // so such bytes are mended first. Outside texts they stay a syntax error either way.
  std::string mended;
  std::string_view text = data;
  if (!ValidUTF8(data)) {
    mended = ToValidUTF8(data);
    text = mended;
  }
  Result<JSONValue> doc = ParseJSON(text);
  if (!doc) return Fail(Invalid(doc.error().message()));
  db::PalEvent env;
  if (Status st = DecodeEnvelope(*doc, data, env); !st) return Fail(Invalid(st.error().message()));

  for (std::string* s :
       {&env.event_id, &env.producer_session_id, &env.observed_via, &env.observation_confidence,
        &env.dedupe_key, &env.event_type, &env.event_time_utc, &env.source}) {
    Trim(*s);
  }
  if (env.server) Trim(env.server->instance_id);
  if (env.player) {
    for (std::string* s : {&env.player->name, &env.player->player_uid, &env.player->runtime_id,
                           &env.player->identity_confidence}) {
      Trim(*s);
    }
  }
  if (env.payload.empty()) env.payload = "{}";

  // A newer schema is told apart before any other check, so it is "unsupported" even when the
  // rest of the file would not pass.
  if (env.schema_version > 1) {
    return Fail(UnsupportedSchemaVersionError{env.schema_version}.AsError());
  }
  if (env.schema_version <= 0) return Fail(Invalid("schemaVersion is required"));
  if (env.event_id.empty()) return Fail(Invalid("eventId is required"));
  if (env.sequence <= 0) return Fail(Invalid("sequence must be positive"));
  if (env.producer_session_id.empty()) return Fail(Invalid("producerSessionId is required"));
  if (env.event_type.empty()) return Fail(Invalid("eventType is required"));
  if (env.event_time_utc.empty()) return Fail(Invalid("eventTimeUtc is required"));
  if (env.source.empty()) return Fail(Invalid("source is required"));
  if (!JSONValid(env.payload)) return Fail(Invalid("payload must be valid JSON"));
  env.raw_json = std::string(data);
  return env;
}

namespace internal {

JSONValue DecodePayload(std::string_view raw) {
  if (raw.empty()) return JSONValue::object();
  std::string mended;
  std::string_view text = raw;
  if (!ValidUTF8(raw)) {
    mended = ToValidUTF8(raw);
    text = mended;
  }
  Result<JSONValue> v = ParseJSON(text);
  if (!v || !ToGenericValue(*v)) return JSONValue(std::string(raw));
  return std::move(*v);
}

}  // namespace internal
}  // namespace vesk::quento
