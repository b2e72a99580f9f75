/*
 * Handles text as UTF-8 that may contain invalid bytes: decoding and encoding runes, trimming,
 * splitting, changing and comparing case, and quoting the way Go does. DecodeRune is the centre:
 * the rune-wise functions step through a text by the width it reports, and AppendRune is the way
 * back to bytes. A replacement rune of width 1 stands for an invalid byte, and width 0 for the end
 * of the text. Functions that return string_view point into their argument, which must outlive the
 * result. No state is kept between calls, except the position that NextField's caller holds.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace vesk {
namespace {

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The rune for each byte in a string as `for range` sees it: invalid bytes become U+FFFD.
template <class F>
void ForEachRune(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    f(d, i);
    // The width is at least 1 while `i` is inside the text, so the loop ends.
    i += d.width;
  }
}

bool IsValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// One step of strings.EqualFold's comparison of two decoded runes.
bool RunesFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
    return lower(a) == lower(b);
  }
  // Also reached when just one side is ASCII: the Kelvin sign U+212A folds to "k", so the two
  // match.
  return u_foldCase(static_cast<UChar32>(a), U_FOLD_CASE_DEFAULT) ==
         u_foldCase(static_cast<UChar32>(b), U_FOLD_CASE_DEFAULT);
}

template <class Map>
std::string MapRunes(std::string_view s, Map&& map) {
  std::string out;
  // A first guess at the size only: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  ForEachRune(s, [&](DecodedRune d, size_t) { AppendRune(out, map(d.rune)); });
  return out;
}

void AppendHexEscape(std::string& out, char kind, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  // Takes the highest digit first: with four digits the shifts are 12, 8, 4 and 0, so 0x2028 is
  // written as 2028.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

int UnHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const ErrorKind kSyntax{"invalid syntax"};

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // A bad sequence uses up one byte, so decoding tries again at the very next one. A U+FFFD really
  // written in the text has width 3, which is how callers tell the two apart.
  const DecodedRune bad{kRuneError, 1};
  // Accepted range of the second byte, which rules out overlongs, surrogates and > U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  int width;
  char32_t r;
  // C0 and C1 could begin only overlong forms, and F5 and above only values past U+10FFFF; these
  // and stray continuation bytes end in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    // E0 followed by less than A0 would encode a value below U+0800; ED followed by more than 9F
    // would reach the surrogates at U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    // F0 90 begins at U+10000, the first value that needs four bytes, and F4 8F ends at U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // Must come before the reads of p[1] and beyond, which rely on `width` bytes being there.
  if (n < static_cast<size_t>(width)) return bad;
  if (p[1] < lo || p[1] > hi) return bad;
  // Each continuation byte adds six bits: for E2 82 AC, `r` goes from 0x2 to 0x82 and then to
  // 0x20AC.
  r = (r << 6) | (p[1] & 0x3F);
  for (int k = 2; k < width; ++k) {
    if (!IsCont(p[k])) return bad;
    r = (r << 6) | (p[k] & 0x3F);
  }
  return {r, width};
}

DecodedRune DecodeLastRune(std::string_view s, size_t end) {
  if (end > s.size()) end = s.size();
  if (end == 0) return {kRuneError, 0};
  size_t start = end - 1;
  auto b = static_cast<unsigned char>(s[start]);
  if (b < 0x80) return {b, 1};
  // Look back at most four bytes so that long runs of invalid bytes stay linear.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  // The text is cut at `end` so that a sequence running past it is not taken as whole.
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  // The sequence found must stop exactly at `end`. For "a" followed by a stray 0x80 the search
  // backs up to "a", whose width 1 falls short, so the last byte is reported as invalid by itself.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing surrogates and values above U+10FFFF first means that what is appended is
  // well-formed UTF-8 for any `r`.
  if (!IsValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  // One place per byte is enough, as a rune uses at least one byte.
  out.reserve(s.size());
  ForEachRune(s, [&](DecodedRune d, size_t) { out.push_back(d.rune); });
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  ForEachRune(s, [&](DecodedRune, size_t) { ++n; });
  return n;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // ASCII was dealt with above, so width 1 can only mean an invalid byte here; a written U+FFFD
    // has width 3 and passes.
    if (d.width == 1) return false;
    i += d.width;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](DecodedRune d, size_t i) {
    // Each invalid byte gets a mark of its own: two stray bytes in a row become two U+FFFD.
    if (d.width == 1 && d.rune == kRuneError) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
  });
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops before the zero-width space U+200B, which therefore is not trimmed and
      // does not separate fields.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Up to U+00FF the answer comes from fixed ranges that leave out the no-break space U+00A0 and the
// soft hyphen U+00AD. Above that the Unicode category decides, and separators are not in the mask,
// so the ASCII space is the one space that counts as printable.
bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1) return r != 0xAD;
    return false;
  }
  if (!IsValidRune(r)) return false;
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    // An invalid byte decodes to U+FFFD, which is no space, so trimming stops there and the byte
    // is kept.
    if (!IsSpace(d.rune)) break;
    i += d.width;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    DecodedRune d = DecodeLastRune(s, end);
    if (!IsSpace(d.rune)) break;
    end -= d.width;
  }
  return s.substr(0, end);
}

std::string_view CutAtRuneBoundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  while (end < s.size()) {
    const int width = DecodeRune(s, end).width;
    // A rune that would cross the limit is left out whole: "aé" cut to 2 bytes gives "a", since
    // "é" needs bytes 2 and 3.
    if (end + static_cast<size_t>(width) > max_bytes) break;
    end += static_cast<size_t>(width);
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // NextField returns an empty view only when no field is left, so it can serve as the end mark.
  for (std::string_view field = NextField(s, pos); !field.empty(); field = NextField(s, pos)) {
    out.push_back(field);
  }
  return out;
}

// `pos` carries the scan from call to call: start it at 0 and pass it back unchanged. After a
// field it rests on the space that ended it, which the next call skips; at the end it equals
// s.size(), and further calls return an empty view.
std::string_view NextField(std::string_view s, size_t& pos) {
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    DecodedRune d = DecodeRune(s, pos);
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) return s.substr(start, pos - start);
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += d.width;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start);
}

// Like Go's strings package, a non-ASCII text is rebuilt rune by rune, so invalid bytes come out
// as U+FFFD.
std::string ToLower(std::string_view s) {
  // Plain ASCII, checked first, needs neither decoding nor ICU's tables.
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return AsciiToLower(s);
  return MapRunes(
      s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string ToUpper(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  // u_toupper maps one code point to one code point, so "ß" stays as it is and does not become
  // "SS".
  return MapRunes(
      s, [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// Bytes outside A-Z must match exactly, and folding keeps the length, so texts of different sizes
// can be turned down at once.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Sizes cannot be compared up front as in AsciiEqualFold: "k" has one byte and the Kelvin sign
// that matches it has three, hence the two separate positions. Invalid bytes all decode to U+FFFD
// and so match one another.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a, i);
    DecodedRune rb = DecodeRune(b, j);
    if (!RunesFoldEqual(ra.rune, rb.rune)) return false;
    i += ra.width;
    j += rb.width;
  }
  // Both texts must be used up, or "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    // Writing the raw byte as \x keeps its value, so GoUnquote can give back the same byte; U+FFFD
    // would lose it.
    if (d.width == 1 && r == kRuneError) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += d.width;
    // Has to come before the IsPrint test: both characters are printable and would go out without
    // their backslash.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          AppendHexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHexEscape(out, 'u', r, 4);
        } else {
          AppendHexEscape(out, 'U', r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> GoUnquote(std::string_view in) {
  // With fewer than two characters, a single quote mark would serve as both the opening and the
  // closing one.
  if (in.size() < 2) return Fail(kSyntax);
  char quote = in.front();
  if (quote != in.back()) return Fail(kSyntax);
  std::string_view body = in.substr(1, in.size() - 2);

  if (quote == '`') {
    if (body.find('`') != std::string_view::npos) return Fail(kSyntax);
    std::string out;
    out.reserve(body.size());
    // Carriage returns are dropped from raw literals.
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(kSyntax);

  // A shortcut for text the loop below would copy unchanged. Valid UTF-8 is part of the condition
  // because the loop turns invalid bytes into U+FFFD.
  if (quote == '"' && body.find('\\') == std::string_view::npos &&
      body.find('\n') == std::string_view::npos && body.find('"') == std::string_view::npos &&
      ValidUTF8(body)) {
    return std::string(body);
  }

  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  size_t runes = 0;
  while (i < body.size()) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\n') return Fail(kSyntax);
    // Counts an escape as one character however long it is, so '\x41' passes the single-quote
    // check at the end.
    ++runes;
    if (c >= 0x80) {
      DecodedRune d = DecodeRune(body, i);
      AppendRune(out, d.rune);
      i += d.width;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A backslash at the very end of the body would have escaped the closing quote, so the literal
    // is unfinished.
    if (i + 1 >= body.size()) return Fail(kSyntax);
    char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\'':
      case '"':
        // Only the quote that delimits the literal may be escaped: \' is an error between double
        // quotes, and \" between single ones.
        if (e != quote) return Fail(kSyntax);
        out.push_back(e);
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
        // `i` already stands after the escape letter and is at most body.size(), so the
        // subtraction cannot wrap. The check also covers the reads in the loop below.
        if (body.size() - i < n) return Fail(kSyntax);
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int h = UnHex(body[i + k]);
          if (h < 0) return Fail(kSyntax);
          v = (v << 4) | static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          // A single byte, possibly not UTF-8.
          out.push_back(static_cast<char>(v));
        } else {
          // Eight hex digits fill `v` exactly, so nothing overflows, but they can name a surrogate
          // or a value above U+10FFFF. Those are refused here, before AppendRune would quietly
          // replace them.
          if (!IsValidRune(v)) return Fail(kSyntax);
          AppendRune(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // The first octal digit is already in `e`; exactly two more must follow, so "\0" alone is
        // an error.
        if (body.size() - i < 2) return Fail(kSyntax);
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return Fail(kSyntax);
          v = (v << 3) | static_cast<uint32_t>(d - '0');
        }
        i += 2;
        // Three octal digits reach 511 (\777), but the escape stands for one byte, so \377 is the
        // highest accepted.
        if (v > 255) return Fail(kSyntax);
        out.push_back(static_cast<char>(v));
        break;
      }
      default:
        return Fail(kSyntax);
    }
  }
  // A single-quoted literal holds exactly one character.
  if (quote == '\'' && runes != 1) return Fail(kSyntax);
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator must not reach the loop below: find would match at `start` each time and
  // never move on.
  if (sep.empty()) {
    // One element per UTF-8 sequence; each invalid byte is its own element.
    size_t i = 0;
    while (i < s.size()) {
      DecodedRune d = DecodeRune(s, i);
      out.push_back(s.substr(i, d.width));
      i += d.width;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The rest is added even when empty: "a," split at "," gives "a" and "", and an empty text gives
  // one empty element.
  out.push_back(s.substr(start));
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Empty parts keep their separators: "a", "" and "b" joined with "," give "a,,b".
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace vesk
