/*
 * Pins down how text becomes integers and doubles and how doubles become text again. Tables feed
 * ParseInt and ParseFloat and compare either the value or the whole error message, so the wording
 * is part of the contract too. The formatting tests take one double through FormatFloat,
 * FormatFloatJSON and FormatFloatG, first against literal text and then back through ParseFloat,
 * which ties the two directions together.
 */
#include "base/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace vesk {
namespace {

// Leading zeros do not switch to octal, so "007" is 7. The last row has a magnitude one above
// INT64_MAX, so reading it as a positive int64_t and then negating would overflow.
TEST(ParseIntTest, Accepts) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-0", 0},
      {"007", 7},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseIntTest, Rejects) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"--1", R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"1.0", R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {"\xD9\xA3", "strconv.ParseInt: parsing \"\xD9\xA3\": invalid syntax"},  // Arabic-Indic 3
      {"\xC2\xA0"
       "1",
       R"(strconv.ParseInt: parsing "\u00a01": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // Past the unsigned range the range error wins over the later bad byte.
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ParseFloatTest, Accepts) {
  struct Case {
    std::string in;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Underscores drop out before the value is taken: "1_23.50_0_0e+1_2" is 123.5e12, or 1.235e14.
  // In hexadecimal the p exponent is a power of two, so "0X1.8P1" is 1.5 * 2 = 3.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-3.5", -3.5},
      {"+1e3", 1000},
      {"1E3", 1000},
      {".5", 0.5},
      {"5.", 5},
      {"0.1", 0.1},
      {"1e-2", 0.01},
      {"007.25", 7.25},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x.8p0", -0.5},
      {"0x_1p0", 1},
      {"0x1_0p0", 16},
      {"1_000", 1000},  // digits separated as in a Go literal
      {"1_23.50_0_0e+1_2", 1.235e14},
      {"1e-400", 0},           // underflow reads as zero
      {"4.9e-324", 4.9e-324},  // smallest subnormal
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"inf", inf},
      {"+Inf", inf},
      {"-INFINITY", -inf},
      {"Infinity", inf},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.30000000000000004", 0.30000000000000004},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Equality cannot check these: -0.0 == 0.0 holds and NaN differs from itself. A negative number
  // that underflows must still keep its sign.
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400")));
  EXPECT_TRUE(std::isnan(*ParseFloat("nan")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
}

TEST(ParseFloatTest, Rejects) {
  struct Case {
    std::string in;
    bool range;
  };
  // A hexadecimal number needs its p exponent, so "0x10" fails here although "0x1_0p0" is
  // accepted. An underscore needs a digit or the base prefix before it and a digit after it.
  // Infinity may carry a sign, NaN may not. The last row is 1e400 written out, so the range check
  // cannot rest on a written exponent alone.
  const Case cases[] = {
      {"", false},
      {" 1", false},
      {"1 ", false},
      {"-nan", false},
      {"+nan", false},
      {"nanx", false},
      {"infin", false},
      {"0x10", false},
      {"0x", false},
      {"0x1.8", false},
      {"1e", false},
      {"1e+", false},
      {".", false},
      {"-", false},
      {"e5", false},
      {"1.2.3", false},
      {"_1", false},
      {"1__0", false},
      {"1_", false},
      {"1_.5", false},
      {"0x1p", false},
      {"1,5", false},
      {"\xEF\xBC\x91", false},  // fullwidth 1
      {"1e400", true},
      {"-1e400", true},
      {"0x1p1024", true},
      {"1" + std::string(400, '0'), true},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    std::string want = "strconv.ParseFloat: parsing \"" + c.in +
                       "\": " + (c.range ? "value out of range" : "invalid syntax");
    if (c.in == "\xEF\xBC\x91")
      want = "strconv.ParseFloat: parsing \"\xEF\xBC\x91\": invalid syntax";
    EXPECT_EQ(got.error().message(), want);
  }
  // The largest finite double in hexadecimal is fine; one ulp more overflows.
  EXPECT_EQ(*ParseFloat("0x1.fffffffffffffp1023"), std::numeric_limits<double>::max());
  // Thirteen hex digits fill the 52 fraction bits, so the extra 8 is exactly half a step. The tie
  // goes to the even neighbour, which is 2^1024 and out of range.
  EXPECT_FALSE(ParseFloat("0x1.fffffffffffff8p1023").has_value());
}

TEST(ParseFloatTest, HexRoundsToNearestEven) {
  EXPECT_EQ(*ParseFloat("0x1.00000000000008p0"), 1.0);                // tie, even stays
  EXPECT_EQ(*ParseFloat("0x1.00000000000018p0"), 1.0 + 2 * 0x1p-52);  // tie, odd rounds up
  EXPECT_EQ(*ParseFloat("0x1.000000000000081p0"), 1.0 + 0x1p-52);     // above the tie
  EXPECT_EQ(*ParseFloat("0x1p-1074"), std::numeric_limits<double>::denorm_min());
  // 2^-1080 is less than half the smallest subnormal, 2^-1074, so the nearest double is zero, and
  // that is a result rather than an error.
  EXPECT_EQ(*ParseFloat("0x1p-1080"), 0.0);
}

struct FormatCase {
  double in;
  std::string f, json, g;
};

TEST(FormatFloatTest, Forms) {
  const double inf = std::numeric_limits<double>::infinity();
  // The columns differ in where exponents begin: f has none at any size, json uses them from 1e21
  // up and below 1e-6, and g already at 1e6 and below 1e-4. The json exponent is not padded
  // (1e-7), while g has at least two digits (1e-07).
  const FormatCase cases[] = {
      {0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {1, "1", "1", "1"},
      {-2.5, "-2.5", "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {100000, "100000", "100000", "100000"},
      {1e6, "1000000", "1000000", "1e+06"},
      {123456789, "123456789", "123456789", "1.23456789e+08"},
      {1e20, "100000000000000000000", "100000000000000000000", "1e+20"},
      {1e21, "1000000000000000000000", "1e+21", "1e+21"},
      {1e23, "100000000000000000000000", "1e+23", "1e+23"},
      {1.5e300, "15" + std::string(299, '0'), "1.5e+300", "1.5e+300"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001", "1e-05"},
      {0.000001, "0.000001", "0.000001", "1e-06"},
      {1e-7, "0.0000001", "1e-7", "1e-07"},
      {-1.25e-7, "-0.000000125", "-1.25e-7", "-1.25e-07"},
      {1e-10, "0.0000000001", "1e-10", "1e-10"},
      {5e-324, "0." + std::string(323, '0') + "5", "5e-324", "5e-324"},
      {std::nan(""), "NaN", "NaN", "NaN"},
      {inf, "+Inf", "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf", "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.f) << c.g;
    EXPECT_EQ(FormatFloatG(c.in), c.g) << c.g;
    // JSON has no number for NaN or the infinities, so the json column of those rows is not
    // compared.
    if (std::isfinite(c.in)) {
      EXPECT_EQ(FormatFloatJSON(c.in), c.json) << c.g;
    }
  }
}

TEST(FormatFloatTest, RoundTripsThroughParse) {
  // 9007199254740993 is 2^53 + 1, which no double can hold; the literal itself is already rounded
  // to 9007199254740992.
  const double values[] = {0.1, 1.0 / 3, 2.5e-308, 1e-7, 123.456, 9007199254740993.0, 1e300};
  for (double v : values) {
    EXPECT_EQ(*ParseFloat(FormatFloat(v)), v);
    EXPECT_EQ(*ParseFloat(FormatFloatJSON(v)), v);
    EXPECT_EQ(*ParseFloat(FormatFloatG(v)), v);
  }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Every text form of random doubles (all exponent ranges) reads back to the same value.
TEST(FormatFloatTest, RandomRoundTrip) {
  std::mt19937_64 rng(11);
  for (int n = 0; n < 5000; ++n) {
    // Random bits, rather than a random number in a range, reach both signs and every exponent.
    // Patterns with all exponent bits set are NaN or infinity and are skipped.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    for (const std::string& text : {FormatFloat(v), FormatFloatJSON(v), FormatFloatG(v)}) {
      auto back = ParseFloat(text);
      ASSERT_TRUE(back.has_value()) << text;
      // Comparing bytes also catches a lost sign on zero, which == would let pass.
      EXPECT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << text;
    }
  }
}

}  // namespace
}  // namespace vesk
