// UTF-8 text helpers with Go's semantics (invalid bytes are one
// U+FFFD rune of width 1; Unicode White_Space; simple case mapping and folding).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

inline constexpr char32_t kRuneError = 0xFFFD;
// Digits of lower-case hexadecimal, by value.
inline constexpr char kLowerHex[] = "0123456789abcdef";

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  int width;      // bytes consumed, 1 for an invalid byte; 0 only at end of input
};

// Decodes the rune starting at byte `pos` of `s`.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Decodes the rune ending at byte `end` of `s` (utf8.DecodeLastRune on s[:end]).
DecodedRune DecodeLastRune(std::string_view s, size_t end);
// Appends the UTF-8 form of `r` (surrogates and out-of-range values as U+FFFD).
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// []rune(s) and string(runes).
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view runes);
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Replaces each invalid byte with U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Unicode White_Space.
bool IsSpace(char32_t r);
// Unicode categories L, M, N, P, S and U+0020 (strconv.IsPrint).
bool IsPrint(char32_t r);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary, so a
// cut never splits a UTF-8 sequence (an invalid byte counts as a character of its own). Every
// place that shortens a text to a byte budget for people to read cuts through this.
std::string_view CutAtRuneBoundary(std::string_view s, size_t max_bytes);

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// strings.Fields: split around runs of White_Space.
std::vector<std::string_view> Fields(std::string_view s);
// The fields of `s` one at a time: the next from byte `pos` on, `pos` moved past it; empty at
// the end. For walks that must not hold every field of a long text at once.
std::string_view NextField(std::string_view s, size_t& pos);

// Simple (one-to-one) case mapping. A text with any non-ASCII byte is rebuilt rune by rune,
// so each invalid byte comes out as U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string AsciiToLower(std::string_view s);
// Equal when only ASCII letters differ in case (HTTP header names and tokens).
bool AsciiEqualFold(std::string_view a, std::string_view b);
// strings.EqualFold: simple case-folding orbits, no multi-rune folds.
bool EqualFold(std::string_view a, std::string_view b);

// strconv.Quote: the %q form used in every quoted text of messages.
std::string GoQuote(std::string_view s);
// strconv.Unquote for a double-quoted literal (including the quotes).
Result<std::string> GoUnquote(std::string_view quoted);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace vesk
