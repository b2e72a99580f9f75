/*
 * Checks that reading a request body yields one JSON value, an object or null, and leaves what
 * follows it unread. Most inputs pass through a local helper that wraps a string in a request. The
 * tests of read counts and limits plug in a body source that delivers a few bytes at a time and
 * tracks its position. The later tests decode fields from the parsed object to pin down key
 * matching, type mismatches and the repair of invalid text.
 */
#include "api/body.h"

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

// Hands the body out `step` bytes per read, as a connection does when it arrives piecemeal,
// and counts what was read.
class TrickleBody final : public http::BodySource {
 public:
  TrickleBody(std::string body, size_t step) : body_(std::move(body)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n, uint64_t limit) override {
    // Reaching the limit is an error only while bytes remain, so a body of exactly `limit` bytes
    // ends with a normal zero-byte read.
    if (pos_ >= limit && pos_ < body_.size()) return Fail(http::kRequestBodyTooLarge);
    const size_t k = std::min({n, step_, body_.size() - pos_, static_cast<size_t>(limit - pos_)});
    body_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  size_t read() const { return pos_; }

 private:
  std::string body_;
  size_t step_;
  size_t pos_ = 0;
};

// This name hides the api function for unqualified calls in this namespace, so tests that build
// their own request must write `api::`.
Result<JSONValue> ReadRequestObject(std::string body) {
  http::Request req;
  req.SetBody(std::move(body));
  return api::ReadRequestObject(req);
}

TEST(ReadRequestObjectTest, AcceptsAndRefuses) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Braces inside strings must not end the object, and a leading byte order mark is refused, not
  // skipped.
  const Case cases[] = {
      {R"({"username":"a"})", true},
      {"  \n{\"a\":{\"b\":[1,2]}} trailing garbage is not read", true},
      {R"({"a":"}"}{)", true},
      {"null", true},
      {"{}", true},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"\"text\"", false},
      {"42", false},
      {"{\"a\":1", false},
      {"{a:1}", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadRequestObject(c.body).has_value(), c.ok) << c.body;
  }
}

TEST(ReadRequestObjectTest, ReadsNothingAfterTheFirstValue) {
  const std::string value = R"({"a":"\"}{","b":[{"c":"\\"}]})";
  // The last step exceeds the whole body, so there the size of the reader's own request decides
  // how much is taken.
  for (size_t step : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    auto source = std::make_shared<TrickleBody>(value + std::string(100000, 'x'), step);
    http::Request req;
    req.body_source = source;
    auto obj = api::ReadRequestObject(req);
    ASSERT_TRUE(obj.has_value()) << obj.error().message();
    EXPECT_EQ((*obj)["b"][0]["c"], "\\");
    // At most the read that held the value's end goes past it.
    EXPECT_LT(source->read(), value.size() + std::min<size_t>(step, 16 * 1024));
  }
}

TEST(ReadRequestObjectTest, TheLimitHolds) {
  const std::string body = R"({"a":")" + std::string(100, 'x') + R"("})";
  http::Request req;
  // The body is 108 bytes and the limit 107: fifteen reads of 7 give 105, the next gives 2, and
  // the one after fails with one byte left.
  req.body_limit = body.size() - 1;
  req.body_source = std::make_shared<TrickleBody>(body, 7);
  auto over = api::ReadRequestObject(req);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(IsError(over.error(), http::kRequestBodyTooLarge)) << over.error().message();

  http::Request exact;
  exact.body_limit = body.size();
  exact.body_source = std::make_shared<TrickleBody>(body, 7);
  EXPECT_TRUE(api::ReadRequestObject(exact).has_value());

  // The value ends within the limit: what follows it is not the reader's concern.
  http::Request trailing;
  // The sixteenth read reaches 112 bytes, past the value's end at 108 but below the limit of 118.
  trailing.body_limit = body.size() + 10;
  trailing.body_source = std::make_shared<TrickleBody>(body + std::string(1000, ' '), 7);
  EXPECT_TRUE(api::ReadRequestObject(trailing).has_value());
}

TEST(ReadRequestObjectTest, FieldsDecodeGoStyle) {
  auto obj = ReadRequestObject(R"({"USERNAME":"first","username":"exact","password":5})");
  ASSERT_TRUE(obj.has_value());
  std::string username;
  ASSERT_TRUE(JSONGet(*obj, "username", &username).has_value());
  EXPECT_EQ(username, "exact");
  // A number is not converted to text: decoding 5 into a string fails.
  std::string password;
  EXPECT_FALSE(JSONGet(*obj, "password", &password).has_value());
}

TEST(ReadRequestObjectTest, InvalidUtf8BecomesReplacementCharacter) {
  auto obj = ReadRequestObject("{\"username\":\"a\xFF\"}");
  ASSERT_TRUE(obj.has_value());
  std::string username;
  ASSERT_TRUE(JSONGet(*obj, "username", &username).has_value());
  EXPECT_EQ(username, "a\xEF\xBF\xBD");
}

TEST(ReadRequestObjectTest, LoneSurrogateEscapesBecomeReplacementCharacter) {
  struct Case {
    std::string body;
    std::string username;
  };
  // Only a high surrogate followed by a low one forms a character; reversed, each becomes its own
  // U+FFFD. An escaped backslash before `ud800` stays plain text. Expected strings are split
  // before "b" and "A" because a hex escape would otherwise absorb those letters as digits.
  const Case cases[] = {
      {R"({"username":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"username":"\udc00\ud800"})", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"username":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"username":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
      {R"({"username":"\\ud800"})", "\\ud800"},
      {R"({"other":"\ud800","username":"x"})", "x"},
  };
  for (const auto& c : cases) {
    auto obj = ReadRequestObject(c.body);
    ASSERT_TRUE(obj.has_value()) << c.body << ": " << obj.error().message();
    std::string username;
    ASSERT_TRUE(JSONGet(*obj, "username", &username).has_value());
    EXPECT_EQ(username, c.username) << c.body;
  }
}

}  // namespace
}  // namespace vesk::api
