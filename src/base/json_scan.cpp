/*
 * Checks JSON text with a state machine that takes one byte at a time, and cuts an object into raw
 * members. Feed passes each byte to Step, which moves state_ and keeps one parse_ entry per open
 * object or array; the value is over once parse_ is empty and the state is an end state. When
 * input runs out with the outcome still kMore, Finish must be called, because a top-level number
 * has no closing byte. The document check and the member reader each run fresh scanners this way,
 * and the member reader returns views into the caller's text.
 */
#include "base/json_scan.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vesk {
namespace {

// encoding/json's nesting limit.
constexpr size_t kMaxDepth = 10000;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsJSONDigit(unsigned char c) { return c >= '0' && c <= '9'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// encoding/json's syntax error text: the byte quoted as Go quotes a character.
std::string InvalidCharacter(unsigned char c, std::string_view context) {
  std::string quoted;
  if (c == '\'') {
    quoted = "'\\''";
  } else if (c == '"') {
    quoted = "'\"'";
  } else {
    // GoQuote's own double quotes are cut off so that single quotes can go round the character.
    // The two quote characters are handled above because each needs its backslash only inside its
    // own kind of quotes.
    std::string q = GoQuote(EncodeRune(c));
    quoted = "'" + q.substr(1, q.size() - 2) + "'";
  }
  return fmt::format("invalid character {} {}", quoted, context);
}

// Judges by the first byte alone: "nope" counts as kNull here and fails in Step at its second
// byte.
JSONKind JSONKindOf(unsigned char c) {
  switch (c) {
    case '{':
      return JSONKind::kObject;
    case '[':
      return JSONKind::kArray;
    case '"':
      return JSONKind::kString;
    case 't':
    case 'f':
      return JSONKind::kBool;
    case 'n':
      return JSONKind::kNull;
    default:
      return c == '-' || IsJSONDigit(c) ? JSONKind::kNumber : JSONKind::kNone;
  }
}

}  // namespace

JSONValueScanner::Outcome JSONValueScanner::Feed(std::string_view bytes) {
  for (char ch : bytes) {
    if (outcome_ != Outcome::kMore) break;
    const auto c = static_cast<unsigned char>(ch);
    const size_t at = pos_++;
    if (kind_ == JSONKind::kNone) {
      if (IsSpace(c)) continue;
      start_ = at;
      kind_ = JSONKindOf(c);  // a byte that begins no value fails in Step
    }
    // Read before Step, which leaves the number states on the byte that ends the number. The
    // parse_ test keeps out numbers inside a container: in "[1]" the ']' belongs to the value, so
    // end_ must come after it.
    const bool top_number = parse_.empty() && InNumber();
    const bool ok = Step(c);
    if (parse_.empty() && (state_ == State::kEndValue || state_ == State::kEndTop)) {
      // A number on its own is over only at the byte after it, which is not the value's (nor
      // is it this scanner's business, though the state machine refuses it as after the top
      // value). Any other value ends with its last byte.
      end_ = top_number ? at : at + 1;
      // For "12," Step has just refused the comma and filled err_, yet the value "12" is complete
      // with end_ = 2.
      err_.clear();
      outcome_ = Outcome::kDone;
    } else if (!ok) {
      outcome_ = Outcome::kError;
    }
  }
  return outcome_;
}

JSONValueScanner::Outcome JSONValueScanner::Finish() {
  if (outcome_ != Outcome::kMore) return outcome_;
  // encoding/json ends its input with a space: it ends a number, and inside a literal or an
  // exponent it is the error reported.
  const size_t end = pos_;
  Feed(" ");
  // The added space is not part of the stream, so it must not count in the offsets.
  pos_ = end;
  // Still kMore means the space was accepted without completing anything: empty input, an open
  // string, or an object or array not yet closed.
  if (outcome_ == Outcome::kMore) {
    err_ = "unexpected end of JSON input";
    err_offset_ = end;
    outcome_ = Outcome::kError;
  }
  return outcome_;
}

std::optional<std::string> JSONValueScanner::CheckDocument(std::string_view text) {
  auto err = FindSyntaxError(text);
  if (!err) return std::nullopt;
  return std::move(err->message);
}

std::optional<JSONValueScanner::SyntaxError> JSONValueScanner::FindSyntaxError(
    std::string_view text) {
  JSONValueScanner scanner;
  Outcome outcome = scanner.Feed(text);
  if (outcome == Outcome::kMore) outcome = scanner.Finish();
  if (outcome == Outcome::kError) {
    return SyntaxError{std::move(scanner.err_), scanner.err_offset_};
  }
  // The scanner stops at the first value's end, so what follows is checked here: for "1 x" end()
  // is 1 and the error names offset 2.
  const size_t rest = SkipSpace(text, scanner.end());
  if (rest < text.size()) {
    return SyntaxError{
        InvalidCharacter(static_cast<unsigned char>(text[rest]), "after top-level value"), rest};
  }
  return std::nullopt;
}

bool JSONValueScanner::Error(unsigned char c, std::string_view context) {
  err_ = InvalidCharacter(c, context);
  err_offset_ = pos_ - 1;  // the byte just taken
  return false;
}

bool JSONValueScanner::InNumber() const {
  switch (state_) {
    case State::kNeg:
    case State::k1:
    case State::k0:
    case State::kDot:
    case State::kDot0:
    case State::kE:
    case State::kESign:
    case State::kE0:
      return true;
    default:
      return false;
  }
}

bool JSONValueScanner::Push(unsigned char c, Parse p) {
  parse_.push_back(p);
  // Checked after the push, so kMaxDepth open containers pass and one more fails.
  if (parse_.size() > kMaxDepth) return Error(c, "exceeded max depth");
  return true;
}

void JSONValueScanner::Pop() {
  parse_.pop_back();
  // A closed container is itself a value of the one around it, so EndValue judges the next byte by
  // the entry now on top.
  state_ = parse_.empty() ? State::kEndTop : State::kEndValue;
}

bool JSONValueScanner::BeginValue(unsigned char c) {
  if (IsSpace(c)) return true;
  switch (c) {
    case '{':
      state_ = State::kBeginStringOrEmpty;
      return Push(c, Parse::kObjectKey);
    case '[':
      state_ = State::kBeginValueOrEmpty;
      return Push(c, Parse::kArrayValue);
    case '"':
      state_ = State::kInString;
      return true;
    case '-':
      state_ = State::kNeg;
      return true;
    case '0':
      // k0 takes no further digit, unlike k1, so "[01]" fails at the 1 as a byte after an array
      // element.
      state_ = State::k0;
      return true;
    case 't':
      return BeginLiteral("true");
    case 'f':
      return BeginLiteral("false");
    case 'n':
      return BeginLiteral("null");
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::k1;
        return true;
      }
      return Error(c, "looking for beginning of value");
  }
}

bool JSONValueScanner::BeginLiteral(std::string_view word) {
  literal_ = word;
  // The first letter was matched by BeginValue. Only a view of the word is kept, so it must
  // outlive the scan, as the string literals passed here do.
  literal_pos_ = 1;
  state_ = State::kLiteral;
  return true;
}

// Takes the byte after a finished key, value or element; parse_.back() tells which of them ended.
// Number states call it directly, since the byte that ends a number already belongs to the
// container. In {"a":1} the ':' turns the top entry from kObjectKey to kObjectValue, and the '}'
// read in state k1 comes here and pops it.
bool JSONValueScanner::EndValue(unsigned char c) {
  if (parse_.empty()) {
    state_ = State::kEndTop;
    if (!IsSpace(c)) return Error(c, "after top-level value");
    return true;
  }
  if (IsSpace(c)) {
    state_ = State::kEndValue;
    return true;
  }
  switch (parse_.back()) {
    case Parse::kObjectKey:
      if (c == ':') {
        parse_.back() = Parse::kObjectValue;
        state_ = State::kBeginValue;
        return true;
      }
      return Error(c, "after object key");
    case Parse::kObjectValue:
      if (c == ',') {
        parse_.back() = Parse::kObjectKey;
        // Not kBeginStringOrEmpty: after a comma a key must follow, so {"a":1,} fails at the
        // brace. Arrays refuse a trailing comma likewise through kBeginValue.
        state_ = State::kBeginString;
        return true;
      }
      if (c == '}') {
        Pop();
        return true;
      }
      return Error(c, "after object key:value pair");
    case Parse::kArrayValue:
      if (c == ',') {
        state_ = State::kBeginValue;
        return true;
      }
      if (c == ']') {
        Pop();
        return true;
      }
      return Error(c, "after array element");
  }
  return true;
}

bool JSONValueScanner::Step(unsigned char c) {
  switch (state_) {
    case State::kBeginValue:
      return BeginValue(c);
    case State::kBeginValueOrEmpty:
      if (IsSpace(c)) return true;
      if (c == ']') return EndValue(c);
      return BeginValue(c);
    case State::kBeginStringOrEmpty:
      if (IsSpace(c)) return true;
      if (c == '}') {
        // The top entry is still kObjectKey, for which EndValue accepts only ':'. Switching it
        // lets the '}' of an empty object close it.
        parse_.back() = Parse::kObjectValue;
        return EndValue(c);
      }
      [[fallthrough]];
    case State::kBeginString:
      if (IsSpace(c)) return true;
      if (c == '"') {
        state_ = State::kInString;
        return true;
      }
      return Error(c, "looking for beginning of object key string");
    case State::kEndValue:
      return EndValue(c);
    case State::kEndTop:
      if (!IsSpace(c)) return Error(c, "after top-level value");
      return true;
    case State::kInString:
      if (c == '"') {
        // The same state serves keys and string values; the top of parse_ tells EndValue whether
        // ':' or a separator must follow.
        state_ = State::kEndValue;
        return true;
      }
      if (c == '\\') {
        state_ = State::kInStringEsc;
        return true;
      }
      // Bytes from 0x80 up pass without a UTF-8 check.
      if (c < 0x20) return Error(c, "in string literal");
      return true;
    case State::kInStringEsc:
      switch (c) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          state_ = State::kInString;
          return true;
        case 'u':
          state_ = State::kInStringEscU;
          u_digits_ = 0;
          return true;
        default:
          return Error(c, "in string escape code");
      }
    case State::kInStringEscU:
      if (IsJSONDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
        // Four hex digits of any value are accepted; surrogate pairing is not looked at here.
        if (++u_digits_ == 4) state_ = State::kInString;
        return true;
      }
      return Error(c, "in \\u hexadecimal character escape");
    case State::kNeg:
      if (c == '0') {
        state_ = State::k0;
        return true;
      }
      if (c >= '1' && c <= '9') {
        state_ = State::k1;
        return true;
      }
      return Error(c, "in numeric literal");
    case State::k1:
      if (IsJSONDigit(c)) return true;
      [[fallthrough]];
    case State::k0:
      if (c == '.') {
        state_ = State::kDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        state_ = State::kE;
        return true;
      }
      return EndValue(c);
    case State::kDot:
      if (IsJSONDigit(c)) {
        state_ = State::kDot0;
        return true;
      }
      return Error(c, "after decimal point in numeric literal");
    case State::kDot0:
      if (IsJSONDigit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = State::kE;
        return true;
      }
      return EndValue(c);
    case State::kE:
      if (c == '+' || c == '-') {
        state_ = State::kESign;
        return true;
      }
      // A sign is optional but may come only once, since kESign accepts nothing but a digit.
      [[fallthrough]];
    case State::kESign:
      if (IsJSONDigit(c)) {
        state_ = State::kE0;
        return true;
      }
      return Error(c, "in exponent of numeric literal");
    case State::kE0:
      if (IsJSONDigit(c)) return true;
      return EndValue(c);
    case State::kLiteral: {
      const char want = literal_[literal_pos_];
      if (c != static_cast<unsigned char>(want)) {
        return Error(c, fmt::format("in literal {} (expecting '{}')", literal_, want));
      }
      if (++literal_pos_ == literal_.size()) state_ = State::kEndValue;
      return true;
    }
  }
  return true;
}

namespace {

struct ScannedValue {
  // A view into the scanned text, with the quotes included for a string.
  std::string_view text;
  JSONKind kind;
  size_t end;  // offset after the value in the whole text
};

// The value at text[from] (white space before it skipped), or nothing when it is malformed.
std::optional<ScannedValue> ScanValue(std::string_view text, size_t from) {
  JSONValueScanner scanner;
  // substr needs from <= text.size(), which holds because Next passes an offset no further than
  // just past a byte it has matched.
  JSONValueScanner::Outcome outcome = scanner.Feed(text.substr(from));
  if (outcome == JSONValueScanner::Outcome::kMore) outcome = scanner.Finish();
  if (outcome != JSONValueScanner::Outcome::kDone) return std::nullopt;
  // start() and end() count from `from`. For {"a": 12} and from = 5 they are 1 and 3, so the text
  // is the two bytes at offset 6 and the end is 8.
  return ScannedValue{text.substr(from + scanner.start(), scanner.end() - scanner.start()),
                      scanner.kind(), from + scanner.end()};
}

}  // namespace

// The failed state is final: later calls to Next return nothing without reading the text again.
std::optional<JSONRawMember> JSONMemberReader::Fail() {
  state_ = State::kFailed;
  return std::nullopt;
}

std::optional<JSONRawMember> JSONMemberReader::Next() {
  if (state_ == State::kEnded || state_ == State::kFailed) return std::nullopt;
  size_t i = SkipSpace(text_, pos_);
  const auto at = [&](char c) { return i < text_.size() && text_[i] == c; };
  const auto ended = [&] {
    state_ = State::kEnded;
    return std::nullopt;
  };
  if (state_ == State::kBeforeObject) {
    if (!at('{')) return Fail();
    state_ = State::kInObject;
    i = SkipSpace(text_, i + 1);
    if (at('}')) return ended();
  } else {
    if (at('}')) return ended();
    if (!at(',')) return Fail();
    ++i;
  }
  std::optional<ScannedValue> key = ScanValue(text_, i);
  // This also refuses a trailing comma, as the '}' after it begins no value.
  if (!key || key->kind != JSONKind::kString) return Fail();
  i = SkipSpace(text_, key->end);
  if (!at(':')) return Fail();
  std::optional<ScannedValue> value = ScanValue(text_, i + 1);
  if (!value) return Fail();
  // The byte after the value is judged only by the next call, so {"a":1 x still yields its first
  // member before failing.
  pos_ = value->end;
  // A completed string has both its quotes, so the size is at least 2 and the subtraction cannot
  // wrap.
  return JSONRawMember{key->text.substr(1, key->text.size() - 2), value->text, value->kind};
}

}  // namespace vesk
