/*
 * Fixes the byte-level behaviour of the UTF-8, white space, case, quoting and splitting helpers.
 * The decoding tests set the rule that the rest lean on: a byte that starts no valid sequence is a
 * character of its own, one byte wide. Counting, cutting, case mapping and quoting are then
 * checked against the same kind of broken input. Quoting is tested against literal text and also
 * by sending random bytes through GoQuote and GoUnquote. Many failure messages pass the input
 * through GoQuote, so that control and broken bytes stay readable.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk {
namespace {

TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  };
  // The rune alone does not tell an error from a real U+FFFD; the width does. It is 0 for empty
  // input, 1 for a bad byte and 3 for the encoded character.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},          // a real U+FFFD
      {"\xFF", kRuneError, 1},              // never valid
      {"\x80", kRuneError, 1},              // lone continuation
      {"\xC0\xAF", kRuneError, 1},          // overlong '/'
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE2\x82", kRuneError, 1},          // truncated
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << GoQuote(c.in);
    EXPECT_EQ(d.width, c.width) << GoQuote(c.in);
  }
}

TEST(DecodeRuneTest, LastRuneAndCounts) {
  // Five bytes: "a" at 0, the euro sign at 1 to 3 and a bad byte at 4. The second argument of
  // DecodeLastRune is the end offset, so 4 leaves out the bad byte and finds the euro sign.
  std::string s = "a\xE2\x82\xAC\xFF";
  EXPECT_EQ(DecodeLastRune(s, s.size()).rune, kRuneError);
  EXPECT_EQ(DecodeLastRune(s, s.size()).width, 1);
  EXPECT_EQ(DecodeLastRune(s, 4).rune, 0x20AC);
  EXPECT_EQ(DecodeLastRune(s, 4).width, 3);
  EXPECT_EQ(DecodeLastRune(s, 0).width, 0);
  EXPECT_EQ(DecodeLastRune("\xE2\x82", 2).width, 1);  // truncated tail is one invalid byte

  EXPECT_EQ(RuneCount(s), 3u);
  EXPECT_EQ(RuneCount("\xE2\x82"), 2u);
  EXPECT_EQ(ToRunes(s), (std::u32string{'a', 0x20AC, kRuneError}));
  // The trip through runes loses the original bad byte: 0xFF comes back as the three bytes of
  // U+FFFD.
  EXPECT_EQ(FromRunes(ToRunes(s)), "a\xE2\x82\xAC\xEF\xBF\xBD");
  // A surrogate and a value above U+10FFFF have no UTF-8 form, so each is replaced.
  EXPECT_EQ(FromRunes(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Replacement goes byte by byte, not by run, so the truncated two-byte tail gives two U+FFFD.
  EXPECT_EQ(ToValidUTF8("x\xFFy\xE2\x82"), "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo"));
  EXPECT_FALSE(ValidUTF8("h\xC3llo"));
}

TEST(SpaceTest, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // Trimming works on whole characters: 0xC2 begins the encoding of U+00A0 but is not space when
  // it stands alone. White space between other characters stays.
  const Case cases[] = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},              // U+0085, U+00A0
      {"\xE3\x80\x80x y\xE2\x80\xA8", "x y"},  // U+3000, U+2028
      {"\xE1\x9A\x80\xE2\x80\x8A"
       "a",
       "a"},                               // U+1680, U+200A
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
      {"\xFF x \xFF", "\xFF x \xFF"},      // invalid bytes are not space
      {" \xC2", "\xC2"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << GoQuote(c.in);
  EXPECT_EQ(TrimLeftSpace("  a  "), "a  ");
  EXPECT_EQ(TrimRightSpace("  a  "), "  a");
}

// A run of white space is one separator and the ends yield nothing, so no field is empty, unlike
// with Split.
TEST(SpaceTest, Fields) {
  EXPECT_EQ(Fields("  a b\xC2\xA0"
                   "c\t\n"),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(Fields("x\xFFy z"), (std::vector<std::string_view>{"x\xFFy", "z"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_TRUE(Fields("").empty());
}

TEST(CutTest, CutAtRuneBoundaryKeepsWholeCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit counts bytes, not characters. If even the first character does not fit, the result
  // is empty, as with the euro sign and a limit of 2.
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + euro, 5, "ab" + euro},  // ends exactly on the boundary
      {"ab" + euro, 4, "ab"},         // the euro sign straddles the limit: left out whole
      {"ab" + euro, 3, "ab"},
      {euro + "x", 2, ""},
      {"a\xFF\xFE", 2, "a\xFF"},  // invalid bytes are characters of one byte
      {"a\xE2\x82", 2, "a\xE2"},  // a broken sequence is bytes of its own
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutAtRuneBoundary(c.in, c.max), c.want) << GoQuote(c.in) << " " << c.max;
  }
}

TEST(CaseTest, ToLowerToUpper) {
  struct Case {
    std::string in, lower, upper;
  };
  // Mapping can change the byte length, so offsets into the input do not carry over: the Kelvin
  // sign shrinks from three bytes to one, and an invalid byte grows from one to three.
  const Case cases[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"\xC3\x84pfel", "\xC3\xA4pfel", "\xC3\x84PFEL"},  // Ä
      {"stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRA\xC3\x9F"
       "E"},                                                         // ß has no simple upper
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},                         // Kelvin sign
      {"\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},  // Σς
      {"A\xFFz", "a\xEF\xBF\xBDz", "A\xEF\xBF\xBDZ"},                // invalid -> U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << GoQuote(c.in);
    EXPECT_EQ(ToUpper(c.in), c.upper) << GoQuote(c.in);
  }
  // Only the "B" changes; the two bytes of Ä pass through, where ToLower would map them.
  EXPECT_EQ(AsciiToLower("\xC3\x84"
                         "Bc"),
            "\xC3\x84"
            "bc");
}

TEST(CaseTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Folding is wider than comparing lower-case forms: ToLower leaves σ and ς distinct, yet they
  // match here. A match does not mean equal bytes either, since any two invalid bytes compare as
  // U+FFFD.
  const Case cases[] = {
      {"Go", "GO", true},
      {"k", "\xE2\x84\xAA", true},  // Kelvin sign folds with k
      {"K", "\xE2\x84\xAA", true},
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},                  // no multi-rune folding
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß and capital sharp s
      {"\xCF\x83", "\xCF\x82", true},      // σ and ς share an orbit
      {"\xC3\xA9", "\xC3\x89", true},
      {"a", "a\xCC\x81", false},
      {"\xFF", "\xFE", true},  // both decode to U+FFFD
      {"\xFF", "\xEF\xBF\xBD", true},
      {"i", "\xC4\xB0", false},  // dotted capital I has no simple fold
      {"", "", true},
      {"abc", "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << GoQuote(c.a) << " " << GoQuote(c.b);
  }
}

TEST(QuoteTest, GoQuote) {
  struct Case {
    std::string in, want;
  };
  // Invalid bytes become \x escapes while a real U+FFFD is kept, so the two stay distinct in the
  // output. The row with a zero byte passes its length, because a string built from a plain
  // literal would end at that byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xC2\xA0", R"("\u00a0")"},  // no-break space is not printable
      {"\xC2\xAD", R"("\u00ad")"},  // soft hyphen
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xFF\xC3", R"("\xff\xc3")"},            // each invalid byte
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},     // a real U+FFFD is printable
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want);
}

TEST(QuoteTest, GoUnquoteAccepts) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\xff")", "A\xFF"},
      {R"("\101\377")", "A\xFF"},
      {R"("\u00e9\U0001F600")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"\"a\xFF\\n\"", "a\xEF\xBF\xBD\n"},  // invalid bytes on the escape path become U+FFFD
      {"`raw \\n\r`", "raw \\n"},
      {"'x'", "x"},
  };
  for (const auto& c : cases) {
    auto got = GoUnquote(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Round trip through GoQuote.
  for (std::string s : {std::string("a\xC2\xA0\xFF\x01\"\\"), std::string("\xF3\xA0\x80\x81z")}) {
    // The 0xFF survives because GoQuote writes it as an escape; left raw next to other escapes it
    // would come back as U+FFFD.
    auto got = GoUnquote(GoQuote(s));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, s);
  }
}

TEST(QuoteTest, GoUnquoteRejects) {
  // Octal escapes need three digits and must fit a byte, and \400 is 256. Surrogates and values
  // above U+10FFFF are refused. In "\" the backslash takes the closing quote, which leaves the
  // string open.
  const std::string cases[] = {
      "",          "\"",       "abc",     "\"abc",       "abc\"",
      "\"a\"b\"",  "\"a\nb\"", R"("\q")", R"("\x4")",    R"("\xg0")",
      R"("\400")", R"("\12")", R"("\'")", R"("\ud800")", R"("\U00110000")",
      R"("\")",    "'ab'",     "`a`b`",
  };
  for (const auto& c : cases) {
    auto got = GoUnquote(c);
    ASSERT_FALSE(got.has_value()) << c;
    EXPECT_EQ(got.error().message(), "invalid syntax");
  }
}

TEST(SplitTest, GoSemantics) {
  using V = std::vector<std::string_view>;
  // Each separator adds one piece, so text without any, even empty text, gives exactly one.
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split(",", ","), (V{"", ""}));
  EXPECT_EQ(Split("a--b", "--"), (V{"a", "b"}));
  // An empty separator splits into characters, an invalid byte being one of them; empty text then
  // gives no pieces at all.
  EXPECT_EQ(Split("a\xC3\xA9\xFF", ""), (V{"a", "\xC3\xA9", "\xFF"}));
  EXPECT_TRUE(Split("", "").empty());
  EXPECT_EQ(JoinStrings({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(JoinStrings({}, ","), "");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasPrefix("a", "ab"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_TRUE(HasSuffix("abc", ""));
}

TEST(PrintTest, Categories) {
  // The ASCII space counts as printable, but the no-break and ideographic spaces below do not.
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_FALSE(IsPrint(0x2028));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space is Zs
  EXPECT_TRUE(IsPrint(0x0301));   // combining mark
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Random byte strings, valid UTF-8 or not, survive quoting and unquoting unchanged.
TEST(QuoteTest, RandomBytesRoundTrip) {
  std::mt19937 rng(7);
  // Mixes characters that need escapes, whole sequences and fragments. Fragments can meet by
  // chance and form a valid character, as 0xC3 followed by 0x80 does.
  const std::string alphabet[] = {
      "a",    "\"",   "\\",   "\n",   "\x7f",    "\xC2\xA0", "\xE2\x80\xA8", "\xF0\x9F\x98\x80",
      "\xFF", "\xC3", "\x80", "\x01", "\xE2\x82"};
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    // Lengths run from 0 to 11, so the empty string is covered.
    int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % std::size(alphabet)];
    std::string q = GoQuote(s);
    // Quoted text is valid UTF-8 even for broken input, since bad bytes are spelled out in ASCII.
    EXPECT_TRUE(ValidUTF8(q)) << q;
    auto back = GoUnquote(q);
    ASSERT_TRUE(back.has_value()) << q;
    EXPECT_EQ(*back, s) << q;
    EXPECT_EQ(RuneCount(s), ToRunes(s).size());
  }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Unlike EqualFold, this leaves everything outside ASCII to exact comparison, so "k" and the
// Kelvin sign differ here but match there.
TEST(AsciiEqualFoldTest, OnlyAsciiLettersFold) {
  EXPECT_TRUE(AsciiEqualFold("Content-Length", "content-length"));
  EXPECT_TRUE(AsciiEqualFold("", ""));
  EXPECT_FALSE(AsciiEqualFold("close", "closed"));
  EXPECT_FALSE(AsciiEqualFold("\xc3\x84", "\xc3\xa4")) << "non-ASCII letters are not folded";
  EXPECT_FALSE(AsciiEqualFold("k", "\xe2\x84\xaa")) << "no Kelvin sign folding here";
}

}  // namespace
}  // namespace vesk
