// JSON reading with the original platform's decoding rules, and encoding of dynamic values.
// Include only where JSON documents are read: nlohmann is heavy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"

namespace vesk {

// Objects keep document order, so that "last key wins" can be applied.
using JsonValue = nlohmann::ordered_json;

// Parses one JSON document: a leading UTF-8 BOM, trailing data, invalid UTF-8 inside
// strings and any syntax error fail, syntax errors with the original decoder's texts. An
// escaped UTF-16 surrogate outside a valid pair reads as U+FFFD, as the original decodes it.
Result<JsonValue> ParseJson(std::string_view text);

// The member for field `name` of an object: exact key match, else a case-insensitive one
// (EqualFold); where several keys match, the last in document order wins. nullptr when
// absent or when `obj` is not an object.
const JsonValue* JsonField(const JsonValue& obj, std::string_view name);

// Decoding one field into a typed target: an absent member or null leaves `out` unchanged;
// a wrong JSON type, a non-integer into an integer or a value out of range fails with a
// text naming the field.
Status JsonGet(const JsonValue& obj, std::string_view name, std::string* out);
Status JsonGet(const JsonValue& obj, std::string_view name, bool* out);
Status JsonGet(const JsonValue& obj, std::string_view name, int64_t* out);
Status JsonGet(const JsonValue& obj, std::string_view name, int* out);
Status JsonGet(const JsonValue& obj, std::string_view name, double* out);
Status JsonGet(const JsonValue& obj, std::string_view name, std::vector<std::string>* out);
// Same for a value that is not a member (array elements, top-level values).
Status JsonDecode(const JsonValue& v, std::string_view what, std::string* out);
Status JsonDecode(const JsonValue& v, std::string_view what, bool* out);
Status JsonDecode(const JsonValue& v, std::string_view what, int64_t* out);
Status JsonDecode(const JsonValue& v, std::string_view what, double* out);

// Go's encoding of a dynamic value (map[string]any / []any): object keys sorted by bytes,
// numbers as written by JsonWriter. Returns an error for NaN/Inf.
Result<std::string> EncodeJson(const JsonValue& v);
void WriteJson(JsonWriter& w, const JsonValue& v);

}  // namespace vesk
