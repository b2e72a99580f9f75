#include "base/json_writer.h"

#include <fmt/format.h>

#include <cmath>

#include "base/number.h"
#include "base/text.h"

namespace vesk {

void JSONWriter::AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.substr(start, end - start)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other control bytes (\b and \f included) and the HTML-sensitive < > &.
          out += "\\u00";
          out.push_back(kLowerHex[b >> 4]);
          out.push_back(kLowerHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.width == 1 && d.rune == kRuneError) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  flush(i);
  out.push_back('"');
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  JSONWriter::AppendQuoted(out, s);
  return out;
}

void JSONWriter::NewlineIndent() {
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JSONWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (indent_ > 0) NewlineIndent();
}

JSONWriter& JSONWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty && indent_ > 0) NewlineIndent();
  out_.push_back('}');
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  stack_.push_back({false, true});
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  if (!empty && indent_ > 0) NewlineIndent();
  out_.push_back(']');
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JSONWriter& JSONWriter::Uint(uint64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JSONWriter& JSONWriter::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    ok_ = false;
    out_ += "null";
    return *this;
  }
  out_ += FormatFloatJSON(value);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

JSONWriter& JSONWriter::FieldStrings(std::string_view key, const std::vector<std::string>& values) {
  Key(key).BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

}  // namespace vesk
