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
  auto parsed = ParseJson(ToValidUTF8(rest.substr(0, length)));
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Failf("request body is not a JSON object");
  return std::move(*parsed);
}

}  // namespace vesk::api
