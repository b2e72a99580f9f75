// JSON reading with Go's encoding/json decoding rules, and encoding of dynamic values.
// Include only where JSON documents are read: nlohmann is heavy.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/json_writer.h"

namespace vesk {

// Parses one JSON document: a leading UTF-8 BOM, trailing data, invalid UTF-8 inside
// strings and any syntax error fail, syntax errors with encoding/json's texts. An
// escaped UTF-16 surrogate outside a valid pair reads as U+FFFD, as encoding/json decodes it.
// A repeated key keeps every member in document order: read members through JsonField,
// JsonFields and JsonGet (or by iterating), not with find(), which would see the first one.
Result<JsonValue> ParseJson(std::string_view text);

// The member for field `name` of an object: exact key match, else a case-insensitive one
// (EqualFold); where several keys match, the last in document order wins. nullptr when
// absent or when `obj` is not an object.
const JsonValue* JsonField(const JsonValue& obj, std::string_view name);
// Every member that names field `name`, in document order, exact repeats and letter-case
// variants alike: encoding/json applies each of them to the field in turn.
std::vector<const JsonValue*> JsonFields(const JsonValue& obj, std::string_view name);

// The decoder's name for a value's JSON kind in its type errors: "string", "bool", "number",
// "array", "object" or "null".
const char* JsonKindName(const JsonValue& v);
// The decoder's type-error text, which clients and stored error texts match: "json: cannot
// unmarshal <kind> into Go value of type <go_type>", or, for a value inside a field, "... into
// Go struct field <field> of type <go_type>" (`field` as the decoder names it, e.g.
// "Config.listenAddress" or ".channelMappings").
Error JsonTypeError(std::string_view json_kind, std::string_view go_type,
                    std::string_view field = {});

// Decoding one field into a typed target, applying every member that names it in document
// order: an absent member or null leaves `out` unchanged (a list is emptied by null); a wrong
// JSON type, a non-integer into an integer or a value out of range fails with a text naming
// the field, even when a later member would have fitted.
Status JsonGet(const JsonValue& obj, std::string_view name, std::string* out);
Status JsonGet(const JsonValue& obj, std::string_view name, bool* out);
Status JsonGet(const JsonValue& obj, std::string_view name, int64_t* out);
Status JsonGet(const JsonValue& obj, std::string_view name, int* out);
// Unsigned: a negative number is out of range.
Status JsonGet(const JsonValue& obj, std::string_view name, uint64_t* out);
Status JsonGet(const JsonValue& obj, std::string_view name, double* out);
Status JsonGet(const JsonValue& obj, std::string_view name, std::vector<std::string>* out);
// Same for a value that is not a member (array elements, top-level values).
Status JsonDecode(const JsonValue& v, std::string_view what, std::string* out);
Status JsonDecode(const JsonValue& v, std::string_view what, bool* out);
Status JsonDecode(const JsonValue& v, std::string_view what, int64_t* out);
Status JsonDecode(const JsonValue& v, std::string_view what, uint64_t* out);
Status JsonDecode(const JsonValue& v, std::string_view what, double* out);

// Go's encoding of a dynamic value (map[string]any / []any): object keys sorted by bytes,
// numbers as written by JsonWriter. Returns an error for NaN/Inf.
Result<std::string> EncodeJson(const JsonValue& v);
void WriteJson(JsonWriter& w, const JsonValue& v);

}  // namespace vesk
