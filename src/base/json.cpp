/*
 * Parses JSON text into a tree, reads typed fields out of it and writes it back, following the
 * behaviour of Go's encoding/json. ParseJSON checks the syntax, mends lone surrogates and lets
 * TreeBuilder build a tree that keeps repeated keys. The field readers then apply the members that
 * match a name in document order, while WriteJSON sorts the keys and keeps the last of equal ones.
 * Both results depend on the order in which the builder appended members.
 */
#include "base/json.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "base/json_scan.h"
#include "base/number.h"
#include "base/text.h"

namespace vesk {
namespace {

// Builds the document tree. Unlike nlohmann's own builder, a repeated key does not replace the
// earlier member: every member stays, in document order, because Go's encoding/json applies
// each of them to its field in turn (a wrong type in an earlier one fails the document).
class TreeBuilder : public nlohmann::json_sax<JSONValue> {
 public:
  // While a top-level object or array is open, the lowest pointer in `stack_` points here.
  JSONValue root;
  std::string error;

  bool null() override { return Put(JSONValue(nullptr)); }
  bool boolean(bool v) override { return Put(JSONValue(v)); }
  bool number_integer(number_integer_t v) override { return Put(JSONValue(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(JSONValue(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Put(JSONValue(v)); }
  bool string(string_t& v) override { return Put(JSONValue(std::move(v))); }
  // The interface demands this handler, but JSON text has no binary values, so ParseJSON does not
  // lead here.
  bool binary(binary_t&) override { return Put(JSONValue(nullptr)); }
  bool start_object(std::size_t) override { return Open(JSONValue::object(), '{'); }
  // The key waits here until its value arrives. If that value is a container, Insert uses the key
  // up when it opens, before the first inner key overwrites it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(JSONValue::array(), '['); }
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
    // Answering false ends the parse, and ParseJSON then reports `error`.
    return false;
  }

 private:
  // Stores the value in the innermost open container, or as the root when none is open, and
  // returns its address in the tree so that Open can push it as the new innermost one.
  JSONValue* Insert(JSONValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JSONValue* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // The container's own append keeps a repeated key; the map's emplace would refuse it.
    auto& members =
        static_cast<JSONValue::object_t::Container&>(top->get_ref<JSONValue::object_t&>());
    // Appending at the back keeps equal keys in document order, on which the field lookups and
    // WriteJSON rely to find the last one.
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool Put(JSONValue v) {
    Insert(std::move(v));
    return true;
  }
  bool Open(JSONValue v, char bracket) {
    // encoding/json's nesting limit; it also bounds the recursion of whoever walks the tree.
    if (stack_.size() >= kMaxDepth) {
      error = fmt::format("invalid character '{}' exceeded max depth", bracket);
      return false;
    }
    // Parents are not touched while a child is open, so these pointers stay valid.
    stack_.push_back(Insert(std::move(v)));
    return true;
  }

  // Ten thousand containers may be open at once; the bracket that would open one more is refused.
  static constexpr size_t kMaxDepth = 10000;

  // The containers still open, outermost first. The pointers lead into `root` and own nothing.
  std::vector<JSONValue*> stack_;
  std::string key_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of the \uXXXX escape at text[i], or -1.
int EscapedUnit(std::string_view text, size_t i) {
  // The length test comes first, so a caller may pass an index beyond the end, as the look-ahead
  // for the second half of a pair does.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexValue(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// A failed EscapedUnit answers -1, which lies in neither surrogate range, so callers need no
// separate test for it.
bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit < 0xE000; }

// Go's encoding/json decodes an escaped UTF-16 surrogate that is not part of a pair as U+FFFD;
// the library refuses the document. Runs on syntax-checked text only, where a backslash
// always starts an escape inside a string.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  // Stays empty when nothing had to be replaced, so that the caller goes on with its own text and
  // no copy is made.
  std::optional<std::string> out;
  // Everything before this index is already in `out`, once there is one.
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    int unit = EscapedUnit(text, i);
    if (!IsHighSurrogate(unit) && !IsLowSurrogate(unit)) {
      // Without the skip, the second backslash of an escaped backslash would be taken as the start
      // of an escape, and plain text such as ud800 after it would be replaced.
      ++i;  // skip the escaped character
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
      // Two escapes are twelve characters; the loop's own step supplies the last one.
      i += 11;  // a valid pair
      continue;
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied));
    out->append("\\ufffd");
    i += 5;
    copied = i + 1;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

const char* KindName(const JSONValue& v) {
  switch (v.type()) {
    case JSONValue::value_t::string:
      return "string";
    case JSONValue::value_t::boolean:
      return "bool";
    case JSONValue::value_t::number_integer:
    case JSONValue::value_t::number_unsigned:
    case JSONValue::value_t::number_float:
      return "number";
    case JSONValue::value_t::array:
      return "array";
    case JSONValue::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::string NumberText(const JSONValue& v) {
  // The library counts unsigned values as integers too, so the second test is needed to keep them
  // out of the signed branch.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return FormatFloatJSON(v.get<double>());
}

// `what` names the field; empty for a value outside any field.
Error TypeError(std::string_view jsontype, std::string_view what, std::string_view gotype) {
  if (what.empty()) return JSONTypeError(jsontype, gotype);
  // The struct's name is not known here, so the field starts with a bare dot: a string found in an
  // int field "port" reads "json: cannot unmarshal string into Go struct field .port of type int".
  return JSONTypeError(jsontype, gotype, "." + std::string(what));
}

// Writes `*out` on success alone. The parser stores non-negative integers as unsigned and negative
// ones as signed, so the unsigned branch compares with `max` only, which therefore must not be
// negative. For an int, 3000000000 is above 2147483647 and fails as "number 3000000000".
Status DecodeIntRange(const JSONValue& v, std::string_view what, std::string_view gotype,
                      int64_t min, int64_t max, int64_t* out) {
  if (!v.is_number()) return Fail(TypeError(KindName(v), what, gotype));
  // Numbers written with a fraction or an exponent are floats to the library, so 1.0 and 1e3 are
  // refused although their values are whole.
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

// JSON has no form for infinities and NaN. The walk goes depth first, stops at the first such
// number and hands it back in `bad`, which is otherwise left alone.
bool HasNonFinite(const JSONValue& v, double& bad) {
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

const char* JSONKindName(const JSONValue& v) { return KindName(v); }

Error JSONTypeError(std::string_view json_kind, std::string_view go_type, std::string_view field) {
  if (field.empty()) {
    return Errorf("json: cannot unmarshal {} into Go value of type {}", json_kind, go_type);
  }
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", json_kind, field,
                go_type);
}

Result<JSONValue> ParseJSON(std::string_view text) {
  // Syntax first, with encoding/json's texts; the library would also skip a byte order mark
  // silently, which this check refuses as encoding/json does.
  if (auto err = JSONValueScanner::CheckDocument(text)) return Fail(Error(std::move(*err)));
  std::optional<std::string> mended = ReplaceLoneSurrogates(text);
  // `text` now views the string held by `mended`, which must therefore outlive the parse below.
  if (mended) text = *mended;
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = JSONValue::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::json::input_format_t::json,
                              /*strict=*/true);
  } catch (const std::exception& ex) {
    return Fail(Errorf("invalid JSON: {}", ex.what()));
  }
  // Only what the syntax check lets through reaches here: invalid UTF-8 inside a string.
  if (!ok) return Fail(Error(builder.error.empty() ? "invalid JSON" : builder.error));
  return std::move(builder.root);
}

bool JSONValid(std::string_view text) { return !JSONValueScanner::CheckDocument(text).has_value(); }

// The last match wins, and an exact spelling has no precedence: looking up "name" in
// {"name":1,"NAME":2} finds 2. The pointer leads into `obj` and is good for as long as that tree
// stays unchanged. A member that is null yields a pointer to a null value, whereas a missing one
// yields nullptr.
const JSONValue* JSONField(const JSONValue& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const JSONValue* found = nullptr;
  for (const auto& [key, value] : obj.items()) {
    if (key == name || EqualFold(key, name)) found = &value;
  }
  return found;
}

std::vector<const JSONValue*> JSONFields(const JSONValue& obj, std::string_view name) {
  std::vector<const JSONValue*> found;
  if (!obj.is_object()) return found;
  for (const auto& [key, value] : obj.items()) {
    if (key == name || EqualFold(key, name)) found.push_back(&value);
  }
  return found;
}

// In all these overloads a null succeeds and leaves `*out` as it was, so a default set beforehand
// survives, and a value of the wrong type leaves it alone too.
Status JSONDecode(const JSONValue& v, std::string_view what, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(KindName(v), what, "string"));
  *out = v.get_ref<const std::string&>();
  return {};
}

Status JSONDecode(const JSONValue& v, std::string_view what, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(KindName(v), what, "bool"));
  *out = v.get<bool>();
  return {};
}

Status JSONDecode(const JSONValue& v, std::string_view what, int64_t* out) {
  if (v.is_null()) return {};
  return DecodeIntRange(v, what, "int64", INT64_MIN, INT64_MAX, out);
}

// DecodeIntRange carries its limits as int64_t and so cannot cover the upper half of this range;
// 18446744073709551615 is accepted here.
Status JSONDecode(const JSONValue& v, std::string_view what, uint64_t* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(KindName(v), what, "uint64"));
  if (v.is_number_float()) return Fail(TypeError("number", what, "uint64"));
  if (!v.is_number_unsigned() && v.get<int64_t>() < 0) {
    return Fail(TypeError("number " + NumberText(v), what, "uint64"));
  }
  *out = v.get<uint64_t>();
  return {};
}

// Integers are accepted as well, but above 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Status JSONDecode(const JSONValue& v, std::string_view what, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Fail(TypeError(KindName(v), what, "float64"));
  *out = v.get<double>();
  return {};
}

namespace {

// Applies the matching members in turn, so the last one that is not null stays. {"a":"x","a":1}
// read as a string fails at the second member, with "x" already written to `*out`. A missing field
// succeeds and changes nothing, so the caller cannot tell it from a null.
template <class T>
Status DecodeEach(const JSONValue& obj, std::string_view name, T* out) {
  for (const JSONValue* v : JSONFields(obj, name)) {
    VESK_RETURN_IF_ERROR(JSONDecode(*v, name, out));
  }
  return {};
}

}  // namespace

Status JSONGet(const JSONValue& obj, std::string_view name, std::string* out) {
  return DecodeEach(obj, name, out);
}

Status JSONGet(const JSONValue& obj, std::string_view name, bool* out) {
  return DecodeEach(obj, name, out);
}

Status JSONGet(const JSONValue& obj, std::string_view name, int64_t* out) {
  return DecodeEach(obj, name, out);
}

Status JSONGet(const JSONValue& obj, std::string_view name, int* out) {
  for (const JSONValue* v : JSONFields(obj, name)) {
    // DecodeIntRange would refuse a null, so it has to be passed over first.
    if (v->is_null()) continue;
    int64_t wide = 0;
    // The limits of int are applied while the value is still 64 bits wide, so the narrowing below
    // loses nothing.
    VESK_RETURN_IF_ERROR(DecodeIntRange(*v, name, "int", INT_MIN, INT_MAX, &wide));
    *out = static_cast<int>(wide);
  }
  return {};
}

Status JSONGet(const JSONValue& obj, std::string_view name, uint64_t* out) {
  return DecodeEach(obj, name, out);
}

Status JSONGet(const JSONValue& obj, std::string_view name, double* out) {
  return DecodeEach(obj, name, out);
}

// Unlike in the plain overloads, a null has an effect here: it empties the optional, even after an
// earlier true or false under the same name. A missing field leaves the optional as it was.
Status JSONGet(const JSONValue& obj, std::string_view name, std::optional<bool>* out) {
  for (const JSONValue* v : JSONFields(obj, name)) {
    if (v->is_null()) {
      out->reset();
      continue;
    }
    bool b = false;
    VESK_RETURN_IF_ERROR(JSONDecode(*v, name, &b));
    *out = b;
  }
  return {};
}

// A later array replaces an earlier one and is not appended to it, and a null empties the list.
Status JSONGet(const JSONValue& obj, std::string_view name, std::vector<std::string>* out) {
  for (const JSONValue* v : JSONFields(obj, name)) {
    if (v->is_null()) {
      out->clear();
      continue;
    }
    if (!v->is_array()) return Fail(TypeError(KindName(*v), name, "[]string"));
    // The items are gathered aside, so an element of the wrong type leaves the list in `*out`
    // without a half-read array.
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
      std::string s;  // a null element stays empty
      VESK_RETURN_IF_ERROR(JSONDecode(item, name, &s));
      items.push_back(std::move(s));
    }
    *out = std::move(items);
  }
  return {};
}

// Recurses once for each level of nesting, and does not look for infinities or NaN; EncodeJSON
// does that before it calls.
void WriteJSON(JSONWriter& w, const JSONValue& v) {
  switch (v.type()) {
    case JSONValue::value_t::object: {
      std::vector<const JSONValue::object_t::value_type*> members;
      const auto& obj = v.get_ref<const JSONValue::object_t&>();
      members.reserve(obj.size());
      for (const auto& member : obj) members.push_back(&member);
      // Pointers are sorted, so the tree itself keeps its order. The sort must be stable: it
      // leaves equal keys in document order, and the loop below writes the last of each run.
      // {"b":1,"a":2,"b":3} comes out as {"a":2,"b":3}. Keys that differ in case are different
      // keys here, unlike in the field lookups.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      w.BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        // A repeated key is one map entry holding its last value.
        if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
        w.Key(members[i]->first);
        WriteJSON(w, members[i]->second);
      }
      w.EndObject();
      return;
    }
    case JSONValue::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteJSON(w, item);
      w.EndArray();
      return;
    case JSONValue::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case JSONValue::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case JSONValue::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case JSONValue::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case JSONValue::value_t::number_float:
      w.Double(v.get<double>());
      return;
    default:
      w.Null();
      return;
  }
}

Result<std::string> EncodeJSON(const JSONValue& v) {
  double bad = 0;
  // The whole tree is searched before anything is written. That includes earlier members of a
  // repeated key, so an infinity there fails the call although WriteJSON would have passed over
  // it.
  if (HasNonFinite(v, bad)) return Failf("json: unsupported value: {}", FormatFloatG(bad));
  JSONWriter w;
  WriteJSON(w, v);
  return w.Take();
}

}  // namespace vesk
