// Scanning JSON text without building a document: where the first value of a byte stream ends,
// and the raw members of an object. Both check the syntax as Go's encoding/json scanner does,
// and so does the whole-document check ParseJSON and JSONValid run first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// What a JSON value is, as its first byte tells.
enum class JSONKind {
  kNone,  // no value has begun, or its first byte begins none
  kObject,
  kArray,
  kString,
  kNumber,
  kBool,
  kNull,
};

// Finds where the first JSON value of a byte stream ends, over the bytes as they arrive, so a
// reader can stop at that value. White space before the value is skipped; the value's syntax
// is checked byte by byte, so a malformed value fails at its first wrong byte with
// encoding/json's text. Bytes after the value's end are never looked at.
class JSONValueScanner {
 public:
  enum class Outcome {
    kMore,   // the value has not ended yet
    kDone,   // the value is the stream's bytes [start(), end())
    kError,  // a syntax error: error() says which
  };

  // Goes on with the stream's next bytes. Once the value has ended or failed, further bytes
  // change nothing and the same outcome comes back.
  Outcome Feed(std::string_view bytes);
  // The stream has ended: a number ends with it; any other value not yet complete fails, as
  // encoding/json reports it ("unexpected end of JSON input", or the error the end makes,
  // e.g. inside a literal).
  Outcome Finish();

  // Known from the value's first byte on.
  JSONKind kind() const { return kind_; }
  // Offsets in the stream, counted from its first byte.
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  const std::string& error() const { return err_; }

  // Offset in the stream of the byte the error names (the stream's length when it ended too
  // early); once an outcome was kError.
  size_t error_offset() const { return err_offset_; }

  // encoding/json's syntax check of a whole document: one value with only white space around
  // it. Returns the error text, or nothing for a well-formed document.
  static std::optional<std::string> CheckDocument(std::string_view text);
  // The same check with the offset of the byte the error names, so that a reader of a file can
  // tell where it is wrong.
  struct SyntaxError {
    std::string message;
    size_t offset = 0;
  };
  static std::optional<SyntaxError> FindSyntaxError(std::string_view text);

 private:
  enum class State {
    kBeginValue,
    kBeginValueOrEmpty,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,  // counts hex digits in u_digits_
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kLiteral,  // the rest of true/false/null in literal_
  };
  enum class Parse : unsigned char { kObjectKey, kObjectValue, kArrayValue };

  bool Step(unsigned char c);
  bool BeginValue(unsigned char c);
  bool BeginLiteral(std::string_view word);
  bool EndValue(unsigned char c);
  bool Push(unsigned char c, Parse p);
  void Pop();
  bool Error(unsigned char c, std::string_view context);
  bool InNumber() const;

  Outcome outcome_ = Outcome::kMore;
  JSONKind kind_ = JSONKind::kNone;
  size_t pos_ = 0;  // offset of the next byte
  size_t start_ = 0;
  size_t end_ = 0;
  std::string err_;
  size_t err_offset_ = 0;

  State state_ = State::kBeginValue;
  std::vector<Parse> parse_;
  std::string_view literal_;
  size_t literal_pos_ = 0;
  int u_digits_ = 0;
};

// One member of a JSON object, as its text holds it.
struct JSONRawMember {
  std::string_view key;    // between its quotes, escapes as written
  std::string_view value;  // the value's own bytes, without the white space around them
  JSONKind kind = JSONKind::kNone;
};

// Reads the members of the JSON object at the start of a text (white space before it allowed)
// one at a time, in document order, checking each key and value as it passes them. Nothing
// after the member returned last is looked at, nor anything after the object.
class JSONMemberReader {
 public:
  explicit JSONMemberReader(std::string_view text) : text_(text) {}

  // The next member; nothing once the object has ended, or when the text does not begin with
  // an object or the object is malformed up to there (failed() then says so).
  std::optional<JSONRawMember> Next();
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kBeforeObject, kInObject, kEnded, kFailed };

  std::optional<JSONRawMember> Fail();

  std::string_view text_;
  size_t pos_ = 0;
  State state_ = State::kBeforeObject;
};

}  // namespace vesk
