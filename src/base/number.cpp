/*
 * Turns text into 64-bit integers and doubles, and doubles back into text. ParseInt works alone,
 * digit by digit. ParseFloat tries Special first, then lets ReadFloat scan the text into a
 * FloatScan, whose hex form HexToDouble rounds bit by bit and whose decimal form goes to
 * std::from_chars. The three formatters answer NaN and infinity through SpecialText, then take
 * their digits from ShortestDigits and differ in whether and when they choose FormatExp over
 * FormatFixed. Decimal digits are held as 0.<digits> * 10^dp, so 1234.5 is "12345" with dp 4.
 */
#include "base/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace vesk {
namespace {

Error NumError(std::string_view func, std::string_view num, std::string_view what) {
  return Errorf("strconv.{}: parsing {}: {}", func, GoQuote(num), what);
}

// Setting bit 0x20 folds ASCII capitals but also changes other bytes ('\x10' becomes '0'), so
// compare the result with lowercase letters only, which nothing but a letter can reach.
char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // `saw` is the kind of the last character: '^' none yet, '0' a digit or base prefix, '_' an
  // underscore, '!' anything else. "1_000" and "0x_1" pass; "1__0", "1_.5" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The scanned form of a float text: value = mantissa * base^exp for hex (base 2), and
// decimal digits with the point at `dp` for decimal.
struct FloatScan {
  bool neg = false;
  bool hex = false;
  bool trunc = false;
  uint64_t mantissa = 0;
  int exp = 0;
  int dp = 0;
  size_t consumed = 0;
  std::string digits;  // decimal: significant digits, value = 0.<digits> * 10^dp
};

bool ReadFloat(std::string_view s, FloatScan& f) {
  bool underscores = false;
  size_t i = 0;
  if (i >= s.size()) return false;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    f.neg = true;
    ++i;
  }
  uint64_t base = 10;
  int max_mant_digits = 19;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    max_mant_digits = 16;
    i += 2;
    exp_char = 'p';
    f.hex = true;
  }
  bool sawdot = false, sawdigits = false;
  int nd = 0, nd_mant = 0, dp = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      continue;
    }
    if (IsDigit(c)) {
      sawdigits = true;
      // Leading zeros are not significant and only move the point. In "0.05" the point sets dp to
      // 0, the next zero lowers it to -1, and the result is "5" with dp -1, that is 0.5 * 10^-1.
      if (c == '0' && nd == 0) {
        --dp;
        continue;
      }
      ++nd;
      if (base == 10) f.digits.push_back(c);
      // Any 19 decimal or 16 hex digits fit a uint64. Further digits leave the mantissa alone, and
      // a nonzero one sets `trunc` so that rounding knows something was cut off.
      if (nd_mant < max_mant_digits) {
        f.mantissa = f.mantissa * base + static_cast<uint64_t>(c - '0');
        ++nd_mant;
      } else if (c != '0') {
        f.trunc = true;
      }
      continue;
    }
    if (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f') {
      sawdigits = true;
      ++nd;
      if (nd_mant < max_mant_digits) {
        f.mantissa = f.mantissa * 16 + static_cast<uint64_t>(Lower(c) - 'a' + 10);
        ++nd_mant;
      } else {
        f.trunc = true;
      }
      continue;
    }
    break;
  }
  if (!sawdigits) return false;
  if (!sawdot) dp = nd;
  if (base == 16) {
    // A hex digit is four bits, so both counts become bits to match the binary exponent. "0x1.8p1"
    // gives mantissa 24, dp 4 + 1 = 5 and nd_mant 8, so exp is -3 and 24 * 2^-3 = 3.
    dp *= 4;
    nd_mant *= 4;
  }
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    int esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || !IsDigit(s[i])) return false;
    int e = 0;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Digits past this cap are read but not added, so `e` stays below 100000 and can't overflow.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    dp += e * esign;
  } else if (base == 16) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (f.mantissa != 0) f.exp = dp - nd_mant;
  f.dp = dp;
  if (underscores && !UnderscoreOK(s.substr(0, i))) return false;
  // The scan stops at the first character that doesn't fit, such as a second point, so the caller
  // must compare `consumed` with the text's length.
  f.consumed = i;
  return true;
}

// Rounds a binary mantissa/exponent pair to a double, nearest-even; false on overflow.
bool HexToDouble(FloatScan f, double& out) {
  constexpr int kMantBits = 52, kExpBits = 11, kBias = -1023;
  constexpr int kMaxExp = (1 << kExpBits) + kBias - 2;
  constexpr int kMinExp = kBias + 1;
  uint64_t mantissa = f.mantissa;
  int exp = f.exp + kMantBits;
  // Brings the top bit up to bit 54: 53 bits of result plus two below them, one for the half and
  // one for anything smaller.
  while (mantissa != 0 && (mantissa >> (kMantBits + 2)) == 0) {
    mantissa <<= 1;
    --exp;
  }
  if (f.trunc) mantissa |= 1;
  while ((mantissa >> (1 + kMantBits + 2)) != 0) {
    // The bit shifted out is ORed into the new lowest bit, which thus stays set once anything
    // nonzero was lost. A plain shift would make a value just above a tie look like an exact tie.
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  // Below the smallest normal exponent the mantissa gives up bits instead, which makes a
  // subnormal. Stopping at 1 ends the loop early for huge negative exponents; that 1 then rounds
  // to zero.
  while (mantissa > 1 && exp < kMinExp - 2) {
    mantissa = (mantissa >> 1) | (mantissa & 1);
    ++exp;
  }
  uint64_t round = mantissa & 3;
  mantissa >>= 2;
  // A `round` of 3 means the half bit is set together with a lower bit or an odd mantissa, the
  // cases that round up. An exact tie on an even mantissa stays at 2 and rounds down.
  round |= mantissa & 1;
  exp += 2;
  if (round == 3) {
    ++mantissa;
    if (mantissa == (uint64_t{1} << (1 + kMantBits))) {
      mantissa >>= 1;
      ++exp;
    }
  }
  if ((mantissa >> kMantBits) == 0) exp = kBias;
  bool ok = true;
  if (exp > kMaxExp) {
    // Exponent 1024 is stored as field 2047 with a zero fraction, the encoding of infinity; the
    // false result makes ParseFloat report the range.
    mantissa = uint64_t{1} << kMantBits;
    exp = kMaxExp + 1;
    ok = false;
  }
  uint64_t bits = mantissa & ((uint64_t{1} << kMantBits) - 1);
  bits |= static_cast<uint64_t>((exp - kBias) & ((1 << kExpBits) - 1)) << kMantBits;
  if (f.neg) bits |= uint64_t{1} << 63;
  std::memcpy(&out, &bits, sizeof out);
  return ok;
}

// "inf", "infinity" (optional sign) and "nan" (no sign), any letter case.
bool Special(std::string_view s, double& out, size_t& n) {
  auto prefix_len = [](std::string_view a, std::string_view word) {
    size_t k = 0;
    while (k < a.size() && k < word.size() && Lower(a[k]) == word[k]) ++k;
    return k;
  };
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  char c = s[0];
  if (c == '+' || c == '-') {
    if (c == '-') sign = -1;
    nsign = 1;
    s.remove_prefix(1);
    // After a sign only the infinity branch may run, so "+nan" matches nothing here and then fails
    // in ReadFloat for want of digits.
    c = 'i';
  }
  if (c == 'i' || c == 'I') {
    size_t k = prefix_len(s, "infinity");
    // A partial "infinity" counts as just "inf": "infinite" matches seven letters, gives n = 3,
    // and ParseFloat rejects it because n is not the full length.
    if (k > 3 && k < 8) k = 3;
    if (k == 3 || k == 8) {
      out = sign * HUGE_VAL;
      n = nsign + k;
      return true;
    }
  } else if (c == 'n' || c == 'N') {
    if (prefix_len(s, "nan") == 3) {
      out = std::nan("");
      n = 3;
      return true;
    }
  }
  return false;
}

// The shortest decimal digits of a finite double: value = 0.<digits> * 10^dp.
struct Shortest {
  bool neg = false;
  std::string digits;  // empty for zero
  int dp = 0;
};

Shortest ShortestDigits(double f) {
  Shortest s;
  s.neg = std::signbit(f);
  if (f == 0) return s;
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  // 1234.5 comes out as "1.2345e+03", so exp is 3; dp is one more because its point stands before
  // the first digit.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = t.find('e');
  for (size_t k = 0; k < e; ++k) {
    if (t[k] != '.') s.digits.push_back(t[k]);
  }
  int exp = 0;
  std::string_view et = t.substr(e + 1);
  bool eneg = et[0] == '-';
  std::from_chars(et.data() + 1, et.data() + et.size(), exp);
  s.dp = (eneg ? -exp : exp) + 1;
  return s;
}

std::string FormatFixed(const Shortest& d, int prec) {
  std::string out;
  int nd = static_cast<int>(d.digits.size());
  if (d.neg) out.push_back('-');
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.digits, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Positions outside the digits are zeros. For 0.05 (digits "5", dp -1) and prec 2, j is -1
      // and then 0, which writes "05" after the point.
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.digits[static_cast<size_t>(j)] : '0');
    }
  }
  return out;
}

std::string FormatExp(const Shortest& d, int prec) {
  std::string out;
  int nd = static_cast<int>(d.digits.size());
  if (d.neg) out.push_back('-');
  out.push_back(nd != 0 ? d.digits[0] : '0');
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(d.digits, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back('e');
  int exp = nd == 0 ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out.push_back(static_cast<char>('0' + exp / 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  } else {
    out.push_back(static_cast<char>('0' + exp / 100));
    out.push_back(static_cast<char>('0' + (exp / 10) % 10));
    out.push_back(static_cast<char>('0' + exp % 10));
  }
  return out;
}

bool SpecialText(double f, std::string& out) {
  if (std::isnan(f)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(f)) {
    out = f > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  constexpr std::string_view kFunc = "ParseInt";
  if (s.empty()) return Fail(NumError(kFunc, s, "invalid syntax"));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(NumError(kFunc, s, "invalid syntax"));
  constexpr uint64_t kCutoff = uint64_t{1} << 63;  // |min int64|
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (!IsDigit(c)) return Fail(NumError(kFunc, s, "invalid syntax"));
    // Past the uint64 range Go's strconv stops and reports the range, whatever follows.
    auto d = static_cast<uint64_t>(c - '0');
    // Both tests come before the update, so `n` can't wrap: at 1844674407370955161 a next digit of
    // 5 still fits and 6 does not.
    if (n > UINT64_MAX / 10 || n * 10 > UINT64_MAX - d) {
      overflow = true;
      break;
    }
    n = n * 10 + d;
  }
  if (overflow || (!neg && n >= kCutoff) || (neg && n > kCutoff)) {
    return Fail(NumError(kFunc, s, "value out of range"));
  }
  // 2^63 has no positive int64_t form, so the minimum is returned directly instead of by negation.
  if (neg) return n == kCutoff ? INT64_MIN : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFunc = "ParseFloat";
  double special = 0;
  size_t n = 0;
  if (Special(s, special, n)) {
    if (n != s.size()) return Fail(NumError(kFunc, s, "invalid syntax"));
    return special;
  }
  FloatScan f;
  if (!ReadFloat(s, f) || f.consumed != s.size()) {
    return Fail(NumError(kFunc, s, "invalid syntax"));
  }
  if (f.hex) {
    double out = 0;
    if (!HexToDouble(f, out)) return Fail(NumError(kFunc, s, "value out of range"));
    return out;
  }
  double out = 0;
  if (f.digits.empty()) return f.neg ? -0.0 : 0.0;
  // A canonical text for the correctly rounding library parser: digits and one exponent.
  std::string text = f.digits;
  text += 'e';
  // "1234.5" becomes "12345e-1", dp 4 minus 5 digits. Every significant digit goes along, so
  // rounding happens once, in from_chars.
  text += std::to_string(static_cast<int64_t>(f.dp) - static_cast<int64_t>(f.digits.size()));
  const char* first = text.data();
  const char* last = first + text.size();
  auto res = std::from_chars(first, last, out, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // The point position tells overflow (huge) from underflow (tiny, which reads as 0).
    if (f.dp > 0) return Fail(NumError(kFunc, s, "value out of range"));
    out = 0;
  } else if (res.ec != std::errc() || res.ptr != last) {
    return Fail(NumError(kFunc, s, "invalid syntax"));
  }
  return f.neg ? -out : out;
}

std::string FormatFloat(double f) {
  std::string out;
  if (SpecialText(f, out)) return out;
  Shortest d = ShortestDigits(f);
  // Digits minus dp is the count right of the point: 1 for 1234.5, but 1 - 3 = -2 for 100, hence
  // the floor of 0.
  return FormatFixed(d, std::max(static_cast<int>(d.digits.size()) - d.dp, 0));
}

std::string FormatFloatJSON(double f) {
  std::string out;
  if (SpecialText(f, out)) return out;
  double a = std::fabs(f);
  Shortest d = ShortestDigits(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out = FormatExp(d, static_cast<int>(d.digits.size()) - 1);
    // "e-07" becomes "e-7", as browsers write it.
    size_t k = out.size();
    if (k >= 4 && out[k - 4] == 'e' && out[k - 3] == '-' && out[k - 2] == '0') {
      out[k - 2] = out[k - 1];
      out.pop_back();
    }
    return out;
  }
  return FormatFixed(d, std::max(static_cast<int>(d.digits.size()) - d.dp, 0));
}

std::string FormatFloatG(double f) {
  std::string out;
  if (SpecialText(f, out)) return out;
  Shortest d = ShortestDigits(f);
  int nd = static_cast<int>(d.digits.size());
  // 123456 has exp 5 and stays fixed; 1234567 has exp 6 and becomes "1.234567e+06".
  int exp = d.dp - 1;
  // Shortest %g switches to the exponent form outside 1e-4 <= |f| < 1e6.
  if (exp < -4 || exp >= 6) return FormatExp(d, nd - 1);
  return FormatFixed(d, std::max(nd - d.dp, 0));
}

}  // namespace vesk
