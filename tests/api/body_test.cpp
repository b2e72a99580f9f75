#include "api/body.h"

#include <gtest/gtest.h>

namespace vesk::api {
namespace {

TEST(ReadRequestObjectTest, AcceptsAndRefuses) {
  struct Case {
    std::string body;
    bool ok;
  };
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

TEST(ReadRequestObjectTest, FieldsDecodeGoStyle) {
  auto obj = ReadRequestObject(R"({"USERNAME":"first","username":"exact","password":5})");
  ASSERT_TRUE(obj.has_value());
  std::string username;
  ASSERT_TRUE(JsonGet(*obj, "username", &username).has_value());
  EXPECT_EQ(username, "exact");
  std::string password;
  EXPECT_FALSE(JsonGet(*obj, "password", &password).has_value());
}

TEST(ReadRequestObjectTest, InvalidUtf8BecomesReplacementCharacter) {
  auto obj = ReadRequestObject("{\"username\":\"a\xFF\"}");
  ASSERT_TRUE(obj.has_value());
  std::string username;
  ASSERT_TRUE(JsonGet(*obj, "username", &username).has_value());
  EXPECT_EQ(username, "a\xEF\xBF\xBD");
}

TEST(ReadRequestObjectTest, LoneSurrogateEscapesBecomeReplacementCharacter) {
  struct Case {
    std::string body;
    std::string username;
  };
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
    ASSERT_TRUE(JsonGet(*obj, "username", &username).has_value());
    EXPECT_EQ(username, c.username) << c.body;
  }
}

}  // namespace
}  // namespace vesk::api
