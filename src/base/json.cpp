#include "base/json.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/number.h"
#include "base/text.h"

namespace vesk {
namespace {

// Builds the document tree. Unlike nlohmann's own builder, a repeated key replaces the
// earlier member and takes its own place in document order, so "last key wins" holds for
// keys that differ only in letter case too.
class TreeBuilder : public nlohmann::json_sax<JsonValue> {
 public:
  JsonValue root;
  std::string error;

  bool null() override { return Put(JsonValue(nullptr)); }
  bool boolean(bool v) override { return Put(JsonValue(v)); }
  bool number_integer(number_integer_t v) override { return Put(JsonValue(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(JsonValue(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Put(JsonValue(v)); }
  bool string(string_t& v) override { return Put(JsonValue(std::move(v))); }
  bool binary(binary_t&) override { return Put(JsonValue(nullptr)); }
  bool start_object(std::size_t) override { return Open(JsonValue::object(), '{'); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(JsonValue::array(), '['); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!error.empty() && error[0] == '[') {
      size_t end = error.find("] ");
      if (end != std::string::npos) error.erase(0, end + 2);
    }
    return false;
  }

 private:
  JsonValue* Insert(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    auto& obj = top->get_ref<JsonValue::object_t&>();
    obj.erase(key_);
    auto it = obj.emplace(std::move(key_), std::move(v)).first;
    return &it->second;
  }
  bool Put(JsonValue v) {
    Insert(std::move(v));
    return true;
  }
  bool Open(JsonValue v, char bracket) {
    // The original's nesting limit; it also bounds the recursion of whoever walks the tree.
    if (stack_.size() >= kMaxDepth) {
      error = fmt::format("invalid character '{}' exceeded max depth", bracket);
      return false;
    }
    // Parents are not touched while a child is open, so these pointers stay valid.
    stack_.push_back(Insert(std::move(v)));
    return true;
  }

  static constexpr size_t kMaxDepth = 10000;

  std::vector<JsonValue*> stack_;
  std::string key_;
};

const char* JsonTypeName(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::string:
      return "string";
    case JsonValue::value_t::boolean:
      return "bool";
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float:
      return "number";
    case JsonValue::value_t::array:
      return "array";
    case JsonValue::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::string NumberText(const JsonValue& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return FormatFloatJSON(v.get<double>());
}

// `what` names the field; empty for a value outside any field.
Error TypeError(std::string_view jsontype, std::string_view what, std::string_view gotype) {
  if (what.empty()) {
    return Errorf("json: cannot unmarshal {} into Go value of type {}", jsontype, gotype);
  }
  return Errorf("json: cannot unmarshal {} into Go struct field .{} of type {}", jsontype, what,
                gotype);
}

Status DecodeIntRange(const JsonValue& v, std::string_view what, std::string_view gotype,
                      int64_t min, int64_t max, int64_t* out) {
  if (!v.is_number()) return Fail(TypeError(JsonTypeName(v), what, gotype));
  if (v.is_number_float()) return Fail(TypeError("number", what, gotype));
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) {
      return Fail(TypeError("number " + NumberText(v), what, gotype));
    }
    *out = static_cast<int64_t>(u);
    return {};
  }
  auto i = v.get<int64_t>();
  if (i < min || i > max) return Fail(TypeError("number " + NumberText(v), what, gotype));
  *out = i;
  return {};
}

bool HasNonFinite(const JsonValue& v, double& bad) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) {
      bad = d;
      return true;
    }
    return false;
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (HasNonFinite(item, bad)) return true;
    }
  }
  return false;
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  // The library would skip a byte order mark silently; the original treats it as a syntax error.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(Error("invalid character '\xC3\xAF' looking for beginning of value"));
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = JsonValue::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::json::input_format_t::json,
                              /*strict=*/true);
  } catch (const std::exception& ex) {
    return Fail(Errorf("invalid JSON: {}", ex.what()));
  }
  if (!ok) return Fail(Error(builder.error.empty() ? "invalid JSON" : builder.error));
  return std::move(builder.root);
}

const JsonValue* JsonField(const JsonValue& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [key, value] : obj.items()) {
    if (key == name || EqualFold(key, name)) found = &value;
  }
  return found;
}

Status JsonDecode(const JsonValue& v, std::string_view what, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(JsonTypeName(v), what, "string"));
  *out = v.get_ref<const std::string&>();
  return {};
}

Status JsonDecode(const JsonValue& v, std::string_view what, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(JsonTypeName(v), what, "bool"));
  *out = v.get<bool>();
  return {};
}

Status JsonDecode(const JsonValue& v, std::string_view what, int64_t* out) {
  if (v.is_null()) return {};
  return DecodeIntRange(v, what, "int64", INT64_MIN, INT64_MAX, out);
}

Status JsonDecode(const JsonValue& v, std::string_view what, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(JsonTypeName(v), what, "float64"));
  *out = v.get<double>();
  return {};
}

Status JsonGet(const JsonValue& obj, std::string_view name, std::string* out) {
  const JsonValue* v = JsonField(obj, name);
  return v ? JsonDecode(*v, name, out) : Status{};
}

Status JsonGet(const JsonValue& obj, std::string_view name, bool* out) {
  const JsonValue* v = JsonField(obj, name);
  return v ? JsonDecode(*v, name, out) : Status{};
}

Status JsonGet(const JsonValue& obj, std::string_view name, int64_t* out) {
  const JsonValue* v = JsonField(obj, name);
  return v ? JsonDecode(*v, name, out) : Status{};
}

Status JsonGet(const JsonValue& obj, std::string_view name, int* out) {
  const JsonValue* v = JsonField(obj, name);
  if (!v || v->is_null()) return {};
  int64_t wide = 0;
  VESK_RETURN_IF_ERROR(DecodeIntRange(*v, name, "int", INT_MIN, INT_MAX, &wide));
  *out = static_cast<int>(wide);
  return {};
}

Status JsonGet(const JsonValue& obj, std::string_view name, double* out) {
  const JsonValue* v = JsonField(obj, name);
  return v ? JsonDecode(*v, name, out) : Status{};
}

Status JsonGet(const JsonValue& obj, std::string_view name, std::vector<std::string>* out) {
  const JsonValue* v = JsonField(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Fail(TypeError(JsonTypeName(*v), name, "[]string"));
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    std::string s;  // a null element stays empty
    VESK_RETURN_IF_ERROR(JsonDecode(item, name, &s));
    items.push_back(std::move(s));
  }
  *out = std::move(items);
  return {};
}

void WriteJson(JsonWriter& w, const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::object: {
      std::vector<const JsonValue::object_t::value_type*> members;
      const auto& obj = v.get_ref<const JsonValue::object_t&>();
      members.reserve(obj.size());
      for (const auto& member : obj) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      w.BeginObject();
      for (const auto* member : members) {
        w.Key(member->first);
        WriteJson(w, member->second);
      }
      w.EndObject();
      return;
    }
    case JsonValue::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteJson(w, item);
      w.EndArray();
      return;
    case JsonValue::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case JsonValue::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case JsonValue::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case JsonValue::value_t::number_float:
      w.Double(v.get<double>());
      return;
    default:
      w.Null();
      return;
  }
}

Result<std::string> EncodeJson(const JsonValue& v) {
  double bad = 0;
  if (HasNonFinite(v, bad)) return Failf("json: unsupported value: {}", FormatFloatG(bad));
  JsonWriter w;
  WriteJson(w, v);
  return w.Take();
}

}  // namespace vesk
