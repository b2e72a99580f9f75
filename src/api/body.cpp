#include "api/body.h"

#include <string>

#include "base/text.h"

namespace vesk::api {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the object that starts at text[start] == '{', or 0 when it never closes.
size_t ObjectLength(std::string_view text, size_t start) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1 - start;
    }
  }
  return 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a backslash-u escape (four hex digits) at text[i], or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = HexDigit(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit < 0xE000; }

// Clients written in languages with UTF-16 strings may send a lone surrogate as a
// backslash-u escape. It decodes to U+FFFD, as the client's own encoder would accept,
// instead of failing the whole body; a valid pair stays as it is.
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    int unit = EscapedUnit(text, i);
    if (unit < 0 || !(IsHighSurrogate(unit) || IsLowSurrogate(unit))) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
      out.append(text.substr(i, 12));
      i += 11;
      continue;
    }
    out.append("\\ufffd");
    i += 5;
  }
  return out;
}

}  // namespace

Result<JsonValue> ReadRequestObject(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && IsJsonSpace(body[start])) ++start;
  if (start == body.size()) return Failf("unexpected end of JSON input");
  std::string_view rest = body.substr(start);
  if (rest.substr(0, 4) == "null") return JsonValue::object();
  if (rest.front() != '{') return Failf("request body is not a JSON object");
  size_t length = ObjectLength(rest, 0);
  if (length == 0) return Failf("unexpected end of JSON input");
  auto parsed = ParseJson(ReplaceLoneSurrogates(ToValidUTF8(rest.substr(0, length))));
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Failf("request body is not a JSON object");
  return std::move(*parsed);
}

}  // namespace vesk::api
