/*
 * Runs byte streams and documents through an incremental scanner that finds where the first JSON
 * value ends, and through a reader that yields an object's members as raw text. CheckScan drives
 * the scanner: Feed takes each piece, and Finish marks the end of the stream if the value is still
 * open. The same table goes through whole, cut in two and byte by byte, so results must not depend
 * on how the bytes were split. Offsets count from the start of the whole stream, across pieces.
 * The reader keeps its state between Next calls and reports a fault through failed().
 */
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// An empty error marks a case that must succeed. The kind is compared in both outcomes, so a
// failing row names the kind its first byte announced, or kNone if no value began.
struct ScanCase {
  std::string stream;
  std::string value;  // the first value's bytes when it ends
  JSONKind kind;
  std::string error;  // the syntax error when it does not
};

// Inside a literal or a number the end of the stream is reported as a space, so "nul" names ' ' as
// the wrong character, while an open string or container gives "unexpected end". A non-ASCII byte
// is shown as the code point of that number: 0xEF appears as U+00EF, which is C3 AF in UTF-8.
const ScanCase kScanCases[] = {
    {R"({"a":{"b":[1,{"c":[]}]}} {"next":1})", R"({"a":{"b":[1,{"c":[]}]}})", JSONKind::kObject},
    {" \t\r\n"
     R"({"s":"}\"{]","t":"\\"}x)",
     R"({"s":"}\"{]","t":"\\"})", JSONKind::kObject},
    {R"("a\"b\u00e9{"rest)", R"("a\"b\u00e9{")", JSONKind::kString},
    {"[1,[2,[3]],[]],", "[1,[2,[3]],[]]", JSONKind::kArray},
    {R"({"n":12}3)", R"({"n":12})", JSONKind::kObject},
    {"[-1.5e3]]", "[-1.5e3]", JSONKind::kArray},
    {"{}\x01", "{}", JSONKind::kObject},
    {"true false", "true", JSONKind::kBool},
    {"nullx", "null", JSONKind::kNull},
    {"-12.5e+3,", "-12.5e+3", JSONKind::kNumber},
    {"0 1", "0", JSONKind::kNumber},
    {"42", "42", JSONKind::kNumber},  // a number ends with the stream
    {"", "", JSONKind::kNone, "unexpected end of JSON input"},
    {" \n", "", JSONKind::kNone, "unexpected end of JSON input"},
    {R"({"a":)", "", JSONKind::kObject, "unexpected end of JSON input"},
    {R"("abc)", "", JSONKind::kString, "unexpected end of JSON input"},
    {"nul", "", JSONKind::kNull, "invalid character ' ' in literal null (expecting 'l')"},
    {"1e", "", JSONKind::kNumber, "invalid character ' ' in exponent of numeric literal"},
    {"1.x", "", JSONKind::kNumber, "invalid character 'x' after decimal point in numeric literal"},
    {"\xEF\xBB\xBF{}", "", JSONKind::kNone,
     "invalid character '\xC3\xAF' looking for beginning of value"},
    {R"({"a":1,}{})", "", JSONKind::kObject,
     "invalid character '}' looking for beginning of object key string"},
    {R"({"a":[}]})", "", JSONKind::kObject, "invalid character '}' looking for beginning of value"},
    {"[1 2]", "", JSONKind::kArray, "invalid character '2' after array element"},
    {R"(["\x"])", "", JSONKind::kArray, "invalid character 'x' in string escape code"},
    {"{\"a\":\"\t\"}", "", JSONKind::kObject, "invalid character '\\t' in string literal"},
};

// Feeds the stream in the pieces given, then ends it.
void CheckScan(const ScanCase& c, const std::vector<std::string_view>& pieces) {
  JSONValueScanner scanner;
  // Starting at kMore lets an empty list of pieces, as the byte-by-byte run of the empty stream
  // produces, still reach Finish.
  JSONValueScanner::Outcome outcome = JSONValueScanner::Outcome::kMore;
  // Later pieces overwrite the outcome, so kDone and kError have to persist. With "{}\x01" cut
  // after the braces, the second Feed must still answer kDone.
  for (std::string_view piece : pieces) outcome = scanner.Feed(piece);
  if (outcome == JSONValueScanner::Outcome::kMore) outcome = scanner.Finish();
  EXPECT_EQ(scanner.kind(), c.kind);
  if (!c.error.empty()) {
    ASSERT_EQ(outcome, JSONValueScanner::Outcome::kError);
    EXPECT_EQ(scanner.error(), c.error);
    return;
  }
  ASSERT_EQ(outcome, JSONValueScanner::Outcome::kDone) << scanner.error();
  // substr clamps its length, so an end beyond the stream would go unnoticed without this check.
  ASSERT_LE(scanner.end(), c.stream.size());
  // The start lies after leading whitespace: it is 4 for the row that opens with a space, tab,
  // carriage return and newline.
  EXPECT_EQ(c.stream.substr(scanner.start(), scanner.end() - scanner.start()), c.value);
  // Bytes after the value change nothing.
  EXPECT_EQ(scanner.Feed("}]\"x"), JSONValueScanner::Outcome::kDone);
  EXPECT_EQ(scanner.Finish(), JSONValueScanner::Outcome::kDone);
  EXPECT_EQ(c.stream.substr(scanner.start(), scanner.end() - scanner.start()), c.value);
}

TEST(JSONValueScannerTest, FindsTheFirstValueHoweverTheBytesArrive) {
  for (const auto& c : kScanCases) {
    SCOPED_TRACE(c.stream);
    const std::string_view s = c.stream;
    CheckScan(c, {s});
    // The cut runs from 0 to the full size inclusive, so the first and last rounds also feed an
    // empty piece.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
      SCOPED_TRACE(cut);
      CheckScan(c, {s.substr(0, cut), s.substr(cut)});
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    CheckScan(c, bytes);
  }
}

TEST(JSONValueScannerTest, StopsAtTheValueEnd) {
  // The value's end is known at its last byte (or, for a number, the byte after it), before
  // anything further arrives.
  JSONValueScanner object;
  // These 8 bytes end with the string "}", whose brace must not close the object. The real brace
  // in the next call is byte 9, hence the end of 9.
  EXPECT_EQ(object.Feed(R"({"a":"}")"), JSONValueScanner::Outcome::kMore);
  EXPECT_EQ(object.Feed("}"), JSONValueScanner::Outcome::kDone);
  EXPECT_EQ(object.end(), 9u);

  JSONValueScanner number;
  EXPECT_EQ(number.Feed("  12"), JSONValueScanner::Outcome::kMore);
  // The comma at offset 5 ends the number but is not part of it, so 123 spans offsets 2 to 5.
  EXPECT_EQ(number.Feed("3,"), JSONValueScanner::Outcome::kDone);
  EXPECT_EQ(number.start(), 2u);
  EXPECT_EQ(number.end(), 5u);
}

TEST(JSONValueScannerTest, NestingLimit) {
  // The error comes from Feed as soon as the bracket past the limit is read, with no closing
  // bracket needed.
  const std::string deep = std::string(10001, '[');
  JSONValueScanner scanner;
  EXPECT_EQ(scanner.Feed(deep), JSONValueScanner::Outcome::kError);
  EXPECT_EQ(scanner.error(), "invalid character '[' exceeded max depth");
}

// A document's syntax error with the offset of the byte it names: the failing byte, the byte
// after the value, or the end of a document that ended too early.
TEST(JSONValueScannerTest, SyntaxErrorsSayWhere) {
  struct Case {
    std::string text;
    size_t offset;
    std::string error;
  };
  const Case cases[] = {
      {"", 0, "unexpected end of JSON input"},
      {"  {\"a\":", 7, "unexpected end of JSON input"},
      {"{\"a\" 1}", 5, "invalid character '1' after object key"},
      {"[1,]", 3, "invalid character ']' looking for beginning of value"},
      {"tru", 3, "invalid character ' ' in literal true (expecting 'e')"},
      {"trux", 3, "invalid character 'x' in literal true (expecting 'e')"},
      {"12 3", 3, "invalid character '3' after top-level value"},
      {"{}\n\n x", 5, "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto err = JSONValueScanner::FindSyntaxError(c.text);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->offset, c.offset);
    EXPECT_EQ(err->message, c.error);
    // CheckDocument returns the message alone and has to agree with FindSyntaxError.
    EXPECT_EQ(JSONValueScanner::CheckDocument(c.text), c.error);
  }
  EXPECT_FALSE(JSONValueScanner::FindSyntaxError(" {\"a\": [1, true, null]} \n").has_value());
}

TEST(JSONMemberReaderTest, ReadsRawMembers) {
  struct Case {
    // Keys and values keep their escapes, and string values their quotes, while whitespace around
    // them is dropped. Nested members stay inside their parent's text, and repeated keys are
    // returned each time. Text after the closing brace is not examined, so "trailing" is no
    // failure.
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // key, value as written
    bool failed;
  };
  const Case cases[] = {
      {R"( { "a" : 1 , "b":[1, {"c":"}"}] ,"c\"d":"x\"y,}", "e":null,"f":-0.5e3} trailing)",
       {{"a", "1"},
        {"b", R"([1, {"c":"}"}])"},
        {R"(c\"d)", R"("x\"y,}")"},
        {"e", "null"},
        {"f", "-0.5e3"}},
       false},
      {R"({"o":{"n":1},"p":[2],"q":3})", {{"o", R"({"n":1})"}, {"p", "[2]"}, {"q", "3"}}, false},
      {"{}", {}, false},
      {" {\n} x", {}, false},
      {R"({"a":{"x":1},"a":"dup"})", {{"a", R"({"x":1})"}, {"a", R"("dup")"}}, false},
      {R"({"a":1,})", {{"a", "1"}}, true},
      {R"({"a":1)", {{"a", "1"}}, true},
      {R"({"a":1 "b":2})", {{"a", "1"}}, true},
      {R"({"a":tru,"b":1})", {}, true},
      {R"({"a" 1})", {}, true},
      {R"({1:2})", {}, true},
      {R"(["a",1])", {}, true},
      {"", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JSONMemberReader reader(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    while (auto m = reader.Next()) got.emplace_back(m->key, m->value);
    // Members read before a fault are still delivered: {"a":1,} yields a and then fails. A member
    // whose own value is malformed, such as tru, is not delivered.
    EXPECT_EQ(got, c.members);
    // Next returns empty both at the closing brace and on a fault, so a caller has to ask failed()
    // after the loop to tell them apart.
    EXPECT_EQ(reader.failed(), c.failed);
    EXPECT_FALSE(reader.Next().has_value());
  }
}

TEST(JSONMemberReaderTest, TellsEachValuesKind) {
  JSONMemberReader reader(R"({"o":{},"a":[],"s":"","n":1,"b":false,"z":null})");
  std::vector<JSONKind> kinds;
  while (auto m = reader.Next()) kinds.push_back(m->kind);
  EXPECT_EQ(kinds, (std::vector<JSONKind>{JSONKind::kObject, JSONKind::kArray, JSONKind::kString,
                                          JSONKind::kNumber, JSONKind::kBool, JSONKind::kNull}));
}

}  // namespace
}  // namespace vesk
