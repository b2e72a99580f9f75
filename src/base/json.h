// JSON reading with Go's encoding/json decoding rules, and encoding of dynamic values.
// Include only where JSON documents are read: nlohmann is heavy.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"

namespace vesk {

// Parses one JSON document: a leading UTF-8 BOM, trailing data, invalid UTF-8 inside
// strings and any syntax error fail, syntax errors with encoding/json's texts. An
// escaped UTF-16 surrogate outside a valid pair reads as U+FFFD, as encoding/json decodes it.
// A repeated key keeps every member in document order: read members through JSONField,
// JSONFields and JSONGet (or by iterating), not with find(), which would see the first one.
Result<JSONValue> ParseJSON(std::string_view text);

// json.Valid: the text is one well-formed JSON value (surrounding white space allowed). Only the
// syntax is checked: bytes inside strings are not checked for valid UTF-8, as encoding/json
// does not check them either.
bool JSONValid(std::string_view text);

// The member for field `name` of an object: exact key match, else a case-insensitive one
// (EqualFold); where several keys match, the last in document order wins. nullptr when
// absent or when `obj` is not an object.
const JSONValue* JSONField(const JSONValue& obj, std::string_view name);
// Every member that names field `name`, in document order, exact repeats and letter-case
// variants alike: encoding/json applies each of them to the field in turn.
std::vector<const JSONValue*> JSONFields(const JSONValue& obj, std::string_view name);

// The decoder's name for a value's JSON kind in its type errors: "string", "bool", "number",
// "array", "object" or "null".
const char* JSONKindName(const JSONValue& v);
// The decoder's type-error text, which clients and stored error texts match: "json: cannot
// unmarshal <kind> into Go value of type <go_type>", or, for a value inside a field, "... into
// Go struct field <field> of type <go_type>" (`field` as the decoder names it, e.g.
// "Config.listenAddress" or ".channelMappings").
Error JSONTypeError(std::string_view json_kind, std::string_view go_type,
                    std::string_view field = {});

// Decoding one field into a typed target, applying every member that names it in document
// order: an absent member or null leaves `out` unchanged (a list is emptied by null); a wrong
// JSON type, a non-integer into an integer or a value out of range fails with a text naming
// the field, even when a later member would have fitted.
Status JSONGet(const JSONValue& obj, std::string_view name, std::string* out);
Status JSONGet(const JSONValue& obj, std::string_view name, bool* out);
Status JSONGet(const JSONValue& obj, std::string_view name, int64_t* out);
Status JSONGet(const JSONValue& obj, std::string_view name, int* out);
// Unsigned: a negative number is out of range.
Status JSONGet(const JSONValue& obj, std::string_view name, uint64_t* out);
Status JSONGet(const JSONValue& obj, std::string_view name, double* out);
Status JSONGet(const JSONValue& obj, std::string_view name, std::vector<std::string>* out);
// A field that may be left out (a pointer field in Go): null empties it again.
Status JSONGet(const JSONValue& obj, std::string_view name, std::optional<bool>* out);
// Same for a value that is not a member (array elements, top-level values).
Status JSONDecode(const JSONValue& v, std::string_view what, std::string* out);
Status JSONDecode(const JSONValue& v, std::string_view what, bool* out);
Status JSONDecode(const JSONValue& v, std::string_view what, int64_t* out);
Status JSONDecode(const JSONValue& v, std::string_view what, uint64_t* out);
Status JSONDecode(const JSONValue& v, std::string_view what, double* out);

// The preamble of every input decoder: null decodes to nothing (the target stays as it is), an
// object has its members decoded by `fields` (a callable returning Status), anything else fails
// with "<what> must be a JSON object".
template <class Fields>
Status DecodeObject(const JSONValue& obj, std::string_view what, Fields&& fields) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Failf("{} must be a JSON object", what);
  return std::forward<Fields>(fields)();
}

// Go's encoding of a dynamic value (map[string]any / []any): object keys sorted by bytes,
// numbers as written by JSONWriter. Returns an error for NaN/Inf.
Result<std::string> EncodeJSON(const JSONValue& v);
void WriteJSON(JSONWriter& w, const JSONValue& v);

}  // namespace vesk
