/*
 * Checks the identifier and encoding helpers in two ways: random identifiers by their shape, and
 * in one case by not repeating, and the fixed conversions against known results, with rejected
 * Base64 input compared down to the byte position in the error.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vesk {
namespace {

TEST(IdsTest, RandomIdShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = RandomID();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdsTest, HashTokenIsLowercaseSha256OfExactBytes) {
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(HashToken("abc "), HashToken("abc"));
}

TEST(IdsTest, UuidV4Layout) {
  // The fixed 4 is the version digit, and `[89ab]` are the digits whose top two bits are 10, the
  // variant.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(UUIDv4(), shape));
}

TEST(IdsTest, Base64RawUrlRoundTripAndRejections) {
  // Encoded text carries no padding. The last pair covers the URL alphabet: 0xfb 0xff splits into
  // 62, 63 and 60, giving `-`, `_` and `8`.
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg"},
               {"fo", "Zm8"},
               {"foo", "Zm9v"},
               {"2026-03-01T08:05:09Z|abc", "MjAyNi0wMy0wMVQwODowNTowOVp8YWJj"},
               {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64RawURLEncode(c.plain), c.encoded);
    auto back = Base64RawURLDecode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(*Base64RawURLDecode("Zm\r\n9v"), "foo") << "CR and LF are skipped";
  struct Bad {
    const char* in;
    const char* error;
  };
  // Skipped line breaks still count in positions: a lone last character is reported at the input
  // length minus one, so 4 for `Zm9vZ` and 5 once a newline follows.
  for (const Bad& bad : {Bad{"Zg==", "illegal base64 data at input byte 2"},
                         Bad{"+/8", "illegal base64 data at input byte 0"},
                         Bad{"Z", "illegal base64 data at input byte 0"},
                         Bad{"Zm9vZ", "illegal base64 data at input byte 4"},
                         Bad{"Zm9vZ\n", "illegal base64 data at input byte 5"},
                         Bad{"Zm9v!", "illegal base64 data at input byte 4"}}) {
    auto got = Base64RawURLDecode(bad.in);
    ASSERT_FALSE(got) << bad.in;
    EXPECT_EQ(got.error().message(), bad.error) << bad.in;
  }
}

TEST(IdsTest, Helpers) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_EQ(FormatBase36(0), "0");
  EXPECT_EQ(FormatBase36(35), "z");
  EXPECT_EQ(FormatBase36(1781234567890123456), "dj6qyfw83vls");
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(HexEncode(std::string("\x00\xff", 2)), "00ff");
}

}  // namespace
}  // namespace vesk
