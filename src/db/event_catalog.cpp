// Event catalogue records.
#include "db/event_catalog.h"

#include <utility>

#include "base/json.h"
#include "db/store.h"
#include "db/stored_time_internal.h"

namespace vesk::db {
namespace {

// Reads and writes event_catalog_entries rows, keeping the token and template lists as JSON text
// inside the row. A write encodes both lists before it takes a connection, then stores everything
// with one upsert. A read steps through the select and turns each row into an entry, decoding both
// lists through DecodeList. The encoders and decoders share no schema, so a JSON key renamed on
// one side must be renamed on the other. An absent list and an empty one stay distinct: the first
// is stored as null, the second as an empty array.
constexpr std::string_view kCatalogUpsert =
    "INSERT INTO event_catalog_entries (key, display_name, category, description, parser_match, "
    "supports_scripting, supports_ordering, payload_schema_version, status, tokens_json, "
    "templates_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET display_name = excluded.display_name, "
    "category = excluded.category, description = excluded.description, "
    "parser_match = excluded.parser_match, supports_scripting = excluded.supports_scripting, "
    "supports_ordering = excluded.supports_ordering, "
    "payload_schema_version = excluded.payload_schema_version, status = excluded.status, "
    "tokens_json = excluded.tokens_json, templates_json = excluded.templates_json, "
    "updated_at = excluded.updated_at";
// ScanEventCatalogEntry picks these columns by index, so a column added or moved here shifts the
// numbers there.
constexpr std::string_view kCatalogSelectAll =
    "SELECT key, display_name, category, description, parser_match, supports_scripting, "
    "supports_ordering, payload_schema_version, status, tokens_json, templates_json, "
    "created_at, updated_at FROM event_catalog_entries ORDER BY category COLLATE NOCASE ASC, "
    "display_name COLLATE NOCASE ASC, key COLLATE NOCASE ASC";

std::string EncodeCatalogTokens(const std::optional<std::vector<EventCatalogToken>>& tokens) {
  if (!tokens) return "null";
  JSONWriter w;
  w.BeginArray();
  for (const EventCatalogToken& t : *tokens) {
    w.BeginObject();
    w.Field("name", t.name).Field("description", t.description).Field("required", t.required);
    // Presence decides here, not content: an example holding an empty string is written and comes
    // back present, whereas an empty category or kind leaves no key at all.
    if (t.example) w.Field("example", *t.example);
    if (!t.category.empty()) w.Field("category", t.category);
    if (!t.kind.empty()) w.Field("kind", t.kind);
    if (t.nullable) w.Field("nullable", true);
    if (!t.supported_script_versions.empty()) {
      w.FieldStrings("supportedScriptVersions", t.supported_script_versions);
    }
    if (!t.detail_lines.empty()) w.FieldStrings("detailLines", t.detail_lines);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// All three keys are written even when their text is empty, unlike the optional token keys above.
std::string EncodeTemplates(const std::optional<std::vector<EventCatalogTemplate>>& templates) {
  if (!templates) return "null";
  JSONWriter w;
  w.BeginArray();
  for (const EventCatalogTemplate& t : *templates) {
    w.BeginObject();
    w.Field("name", t.name).Field("description", t.description).Field("script", t.script);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Fills the token in place and stops at the first field that fails, which may leave it half
// filled; DecodeList then returns the error without appending it.
Status DecodeToken(const JSONValue& v, EventCatalogToken* t) {
  if (v.is_null()) return {};  // a null element stays the zero token
  if (!v.is_object()) {
    return Fail(JSONTypeError(JSONKindName(v), "db.EventCatalogToken"));
  }
  VESK_RETURN_IF_ERROR(JSONGet(v, "name", &t->name));
  VESK_RETURN_IF_ERROR(JSONGet(v, "description", &t->description));
  VESK_RETURN_IF_ERROR(JSONGet(v, "required", &t->required));
  // Each value found under the key is applied in turn, so the last one decides: "a" followed by
  // null ends absent, null followed by "a" ends as "a".
  for (const JSONValue* example : JSONFields(v, "example")) {
    if (example->is_null()) {  // null clears an optional value
      t->example.reset();
      continue;
    }
    std::string text;
    VESK_RETURN_IF_ERROR(JSONDecode(*example, "example", &text));
    t->example = std::move(text);
  }
  VESK_RETURN_IF_ERROR(JSONGet(v, "category", &t->category));
  VESK_RETURN_IF_ERROR(JSONGet(v, "kind", &t->kind));
  VESK_RETURN_IF_ERROR(JSONGet(v, "nullable", &t->nullable));
  VESK_RETURN_IF_ERROR(JSONGet(v, "supportedScriptVersions", &t->supported_script_versions));
  VESK_RETURN_IF_ERROR(JSONGet(v, "detailLines", &t->detail_lines));
  return {};
}

Status DecodeTemplate(const JSONValue& v, EventCatalogTemplate* t) {
  // A null element still takes its place in the list, as a template with three empty strings.
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Fail(JSONTypeError(JSONKindName(v), "db.EventCatalogTemplate"));
  }
  VESK_RETURN_IF_ERROR(JSONGet(v, "name", &t->name));
  VESK_RETURN_IF_ERROR(JSONGet(v, "description", &t->description));
  VESK_RETURN_IF_ERROR(JSONGet(v, "script", &t->script));
  return {};
}

// An empty text leaves an empty list; the JSON null gives an absent one.
template <class T>
Status DecodeList(std::string_view text, std::string_view type_name,
                  Status (*decode)(const JSONValue&, T*), std::optional<std::vector<T>>* out) {
  // The list must exist before the loop appends to it. A failure part way leaves the items decoded
  // so far in it, and ScanEventCatalogEntry then gives up the whole entry.
  out->emplace();
  if (text.empty()) return {};
  VESK_ASSIGN_OR_RETURN(JSONValue doc, ParseJSON(text));
  if (doc.is_null()) {
    out->reset();
    return {};
  }
  if (!doc.is_array()) {
    // For tokens the type reads "[]db.EventCatalogToken", which tells a wrong outer value from a
    // wrong element, reported without the brackets.
    return Fail(JSONTypeError(JSONKindName(doc), "[]db." + std::string(type_name)));
  }
  (*out)->reserve(doc.size());
  for (const JSONValue& item : doc) {
    // Declared inside the loop so that each element starts from the defaults and inherits nothing
    // from the one before.
    T value;
    VESK_RETURN_IF_ERROR(decode(item, &value));
    (*out)->push_back(std::move(value));
  }
  return {};
}

Result<EventCatalogEntry> ScanEventCatalogEntry(const Stmt& st) {
  EventCatalogEntry e;
  e.key = st.Text(0);
  e.display_name = st.Text(1);
  e.category = st.Text(2);
  e.description = st.Text(3);
  e.parser_match = st.Text(4);
  e.supports_scripting = st.Int(5) != 0;
  e.supports_ordering = st.Int(6) != 0;
  e.payload_schema_version = st.Int(7);
  e.status = st.Text(8);
  VESK_RETURN_IF_ERROR(DecodeList(st.Text(9), "EventCatalogToken", &DecodeToken, &e.tokens));
  VESK_RETURN_IF_ERROR(
      DecodeList(st.Text(10), "EventCatalogTemplate", &DecodeTemplate, &e.templates));
  e.created_at = internal::StoredTimeOrZero(st.Text(11));
  e.updated_at = internal::StoredTimeOrZero(st.Text(12));
  return e;
}

}  // namespace

Status UpsertEventCatalogEntry(Store& store, Time now, const EventCatalogEntry& entry) {
  const std::string tokens_json = EncodeCatalogTokens(entry.tokens);
  const std::string templates_json = EncodeTemplates(entry.templates);
  // Bound on each call, but the conflict clause does not assign created_at, so the value counts
  // only when the key is new. A second upsert with a later creation time leaves the first one
  // stored.
  const Time created_at = IsZeroTime(entry.created_at) ? now : entry.created_at;
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_RETURN_IF_ERROR(conn.Exec(
      kCatalogUpsert,
      {entry.key, entry.display_name, entry.category, entry.description, entry.parser_match,
       entry.supports_scripting, entry.supports_ordering, entry.payload_schema_version,
       entry.status, tokens_json, templates_json, ToTS(created_at), ToTS(now)}));
  return {};
}

Result<std::vector<EventCatalogEntry>> ListEventCatalogEntries(Store& store) {
  VESK_ASSIGN_OR_RETURN(Conn conn, store.Acquire());
  VESK_ASSIGN_OR_RETURN(Stmt st, conn.Query(kCatalogSelectAll));
  std::vector<EventCatalogEntry> out;
  while (true) {
    VESK_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    // One row that fails to decode ends the call with its error, and the rows gathered so far are
    // dropped.
    VESK_ASSIGN_OR_RETURN(EventCatalogEntry e, ScanEventCatalogEntry(st));
    out.push_back(std::move(e));
  }
}

}  // namespace vesk::db
