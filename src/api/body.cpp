#include "api/body.h"

#include <string>
#include <string_view>

#include "base/text.h"

namespace vesk::api {
namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where the first JSON value of a body ends, over the bytes as they arrive, so that
// the body is read no further than that value.
class FirstValueScanner {
 public:
  enum class Outcome {
    kMore,       // the first value has not ended yet
    kObject,     // an object: text[start(), end())
    kNull,       // the literal null
    kNotObject,  // anything else
  };

  // Goes on over `text`, which holds everything read so far.
  Outcome Scan(std::string_view text) {
    if (!started_) {
      while (pos_ < text.size() && IsJSONSpace(text[pos_])) ++pos_;
      if (pos_ == text.size()) return Outcome::kMore;
      start_ = pos_;
      started_ = true;
    }
    if (text[start_] == 'n') {
      constexpr std::string_view kNull = "null";
      std::string_view seen = text.substr(start_, kNull.size());
      if (seen == kNull) return Outcome::kNull;
      return kNull.starts_with(seen) ? Outcome::kMore : Outcome::kNotObject;
    }
    if (text[start_] != '{') return Outcome::kNotObject;
    for (; pos_ < text.size(); ++pos_) {
      const char c = text[pos_];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) {
          end_ = pos_ + 1;
          return Outcome::kObject;
        }
      }
    }
    return Outcome::kMore;
  }

  size_t start() const { return start_; }
  size_t end() const { return end_; }

 private:
  bool started_ = false;
  size_t start_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace

Result<JSONValue> ReadRequestObject(http::Request& req) {
  std::string text;
  FirstValueScanner scanner;
  FirstValueScanner::Outcome outcome = FirstValueScanner::Outcome::kMore;
  char chunk[16 * 1024];
  while (outcome == FirstValueScanner::Outcome::kMore) {
    auto n = req.ReadBody(chunk, sizeof chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) break;  // the body ended
    text.append(chunk, *n);
    outcome = scanner.Scan(text);
  }
  switch (outcome) {
    case FirstValueScanner::Outcome::kMore:
      return Failf("unexpected end of JSON input");
    case FirstValueScanner::Outcome::kNull:
      return JSONValue::object();
    case FirstValueScanner::Outcome::kNotObject:
      return Failf("request body is not a JSON object");
    case FirstValueScanner::Outcome::kObject:
      break;
  }
  std::string_view object(text);
  auto parsed =
      ParseJSON(ToValidUTF8(object.substr(scanner.start(), scanner.end() - scanner.start())));
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Failf("request body is not a JSON object");
  return std::move(*parsed);
}

}  // namespace vesk::api
