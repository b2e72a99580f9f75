#include "api/body.h"

#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "base/text.h"

namespace vesk::api {

Result<JSONValue> ReadRequestObject(http::Request& req) {
  std::string text;
  JSONValueScanner scanner;
  using Outcome = JSONValueScanner::Outcome;
  Outcome outcome = Outcome::kMore;
  // Only an object or null will do, and the first value's first byte tells: any other value,
  // or a byte that begins none, is refused before more of the body is read.
  const auto refused = [&] {
    switch (scanner.kind()) {
      case JSONKind::kObject:
        return false;
      case JSONKind::kNull:
      case JSONKind::kNone:
        return outcome == Outcome::kError;
      default:
        return true;
    }
  };
  char chunk[16 * 1024];
  while (outcome == Outcome::kMore && !refused()) {
    auto n = req.ReadBody(chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    // The body ended before its first value did; neither an object nor null ends with it.
    if (*n == 0) return Failf("unexpected end of JSON input");
    text.append(chunk, *n);
    outcome = scanner.Feed(std::string_view(chunk, *n));
  }
  if (refused()) return Failf("request body is not a JSON object");
  if (outcome == Outcome::kError) return Fail(Error(scanner.error()));
  if (scanner.kind() == JSONKind::kNull) return JSONValue::object();
  std::string_view object(text);
  auto parsed =
      ParseJSON(ToValidUTF8(object.substr(scanner.start(), scanner.end() - scanner.start())));
  if (!parsed) return Fail(parsed.error());
  return std::move(*parsed);
}

}  // namespace vesk::api
