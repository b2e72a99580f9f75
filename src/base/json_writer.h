// The JSON writer for every response body and stored JSON text: compact (or indented),
// fields in the order written, "<" ">" "&" U+2028 U+2029 escaped, invalid UTF-8 as \ufffd,
// integral floats without ".0", shortest floats. Nobody calls nlohmann's dump() for output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class JSONWriter {
 public:
  // indent 0 = compact; otherwise json.MarshalIndent with that many spaces per level.
  explicit JSONWriter(int indent = 0) : indent_(indent) {}

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);
  JSONWriter& String(std::string_view value);
  JSONWriter& Int(int64_t value);
  JSONWriter& Uint(uint64_t value);
  // NaN or infinity marks the writer failed (encoding error), as encoding/json does.
  JSONWriter& Double(double value);
  JSONWriter& Bool(bool value);
  JSONWriter& Null();
  // Inserts an already encoded JSON value (compact) as it stands.
  JSONWriter& Raw(std::string_view json);

  // Shorthands for object members.
  JSONWriter& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JSONWriter& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  JSONWriter& Field(std::string_view key, const std::string& value) {
    return Key(key).String(value);
  }
  JSONWriter& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  JSONWriter& Field(std::string_view key, int value) { return Key(key).Int(value); }
  JSONWriter& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JSONWriter& Field(std::string_view key, double value) { return Key(key).Double(value); }
  JSONWriter& FieldStrings(std::string_view key, const std::vector<std::string>& values);

  // False once a non-finite number was written.
  bool ok() const { return ok_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  // Appends the escaped, quoted form of `s` to `out`.
  static void AppendQuoted(std::string& out, std::string_view s);
  // Appends the escaped form of `s` without its quotes, character by character, as long as
  // `out` stays within `max_size` bytes: a writer that must not pass a size stops before it
  // writes past it. Returns the bytes of `s` taken (all of them when the whole form fits);
  // what is left can be appended the same way, and the pieces make the form of the whole.
  static size_t AppendEscapedWithin(std::string& out, std::string_view s, size_t max_size);

 private:
  void BeforeValue();
  void NewlineIndent();

  struct Level {
    bool is_object;
    bool empty;
  };
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool ok_ = true;
  int indent_;
};

// A quoted JSON string.
std::string JSONQuote(std::string_view s);

}  // namespace vesk
