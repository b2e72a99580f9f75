/*
 * Appends JSON text to out_ as the calls come in. Every value and key first passes through
 * BeforeValue, which uses the top of stack_ and after_key_ to decide on a comma and a line break.
 * Begin and End calls must pair up, and Key must come before each value in an object, since the
 * order of calls alone shapes the output. Strings share one escaping routine, which also serves
 * quoting outside a writer and escaping up to a size limit.
 */
#include "base/json_writer.h"

#include <fmt/format.h>

#include <cmath>

#include "base/number.h"
#include "base/text.h"

namespace vesk {

namespace {

// The escaped form of `s` (without quotes) appended to `out`. Bounded, it stops before the
// first character whose form would take `out` past `max_size` bytes; the bytes of `s` taken.
template <bool kBounded>
size_t AppendEscaped(std::string& out, std::string_view s, size_t max_size) {
  // Leaves out the plain bytes still waiting in [start, i), so those are counted against it
  // separately until flush. Unbounded calls never use it.
  size_t room = max_size > out.size() ? max_size - out.size() : 0;
  size_t start = 0;  // first byte not yet copied: [start, i) are plain bytes waiting
  size_t i = 0;
  auto flush = [&] {
    out.append(s.substr(start, i - start));
    if constexpr (kBounded) room -= i - start;
    start = i;
  };
  // Writes the escape `e` in place of the `width` bytes at i; false when it does not fit.
  auto escape = [&](std::string_view e, size_t width) {
    // Waiting bytes go first, both to keep the order and to bring `room` up to date. With room 3,
    // "ab<" writes "ab", then the six bytes of the escape do not fit the 1 left, and 2 is
    // returned.
    flush();
    if constexpr (kBounded) {
      if (e.size() > room) return false;
      room -= e.size();
    }
    out.append(e);
    i += width;
    start = i;
    return true;
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        if constexpr (kBounded) {
          if (i - start == room) break;
        }
        ++i;
        continue;
      }
      char code[6] = {'\\', 'u', '0', '0', kLowerHex[b >> 4], kLowerHex[b & 0xF]};
      std::string_view e(code, sizeof code);  // other control bytes (\b and \f included), < > &
      switch (b) {
        case '"':
          e = "\\\"";
          break;
        case '\\':
          e = "\\\\";
          break;
        case '\n':
          e = "\\n";
          break;
        case '\r':
          e = "\\r";
          break;
        case '\t':
          e = "\\t";
          break;
        default:
          break;
      }
      if (!escape(e, 1)) break;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // Width 1 marks an invalid byte. A U+FFFD properly encoded in the input is three bytes wide
    // and is copied unchanged.
    if (d.width == 1 && d.rune == kRuneError) {
      if (!escape("\\ufffd", 1)) break;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      if (!escape(d.rune == 0x2028 ? "\\u2028" : "\\u2029", d.width)) break;
      continue;
    }
    if constexpr (kBounded) {
      // Tested for the whole character, so the limit never splits a UTF-8 sequence.
      if (i - start + d.width > room) break;
    }
    i += d.width;
  }
  flush();
  return i;
}

}  // namespace

void JSONWriter::AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped<false>(out, s, 0);
  out.push_back('"');
}

size_t JSONWriter::AppendEscapedWithin(std::string& out, std::string_view s, size_t max_size) {
  return AppendEscaped<true>(out, s, max_size);
}

std::string JSONQuote(std::string_view s) {
  std::string out;
  // Exact when nothing needs escaping; otherwise the string grows.
  out.reserve(s.size() + 2);
  JSONWriter::AppendQuoted(out, s);
  return out;
}

void JSONWriter::NewlineIndent() {
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JSONWriter::BeforeValue() {
  // Key has already written the comma and indentation for this member, so its value follows
  // directly.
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
  // Must run before the push, so that the comma is decided by the enclosing level and not the new
  // one.
  BeforeValue();
  out_.push_back('{');
  stack_.push_back({true, true});
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  bool empty = stack_.empty() || stack_.back().empty;
  if (!stack_.empty()) stack_.pop_back();
  // After the pop, so the closing brace lines up with the enclosing level. An empty object stays
  // "{}" on one line.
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
    // A value must still be written, or a preceding key would be left without one; ok_ records the
    // failure.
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
  // Copied unescaped and not re-indented, so it must be one complete JSON value.
  out_.append(json);
  return *this;
}

JSONWriter& JSONWriter::FieldStrings(std::string_view key, const std::vector<std::string>& values) {
  // An empty list gives [], not null.
  Key(key).BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

}  // namespace vesk
