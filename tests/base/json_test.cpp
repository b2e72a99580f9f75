/*
 * Exercises the JSON layer in both directions: escaping and writing text, parsing text into a
 * JSONValue, decoding members into typed targets, and encoding a value again. Expected texts and
 * messages follow Go's encoding/json, including its wording for syntax and type errors. ParseJSON
 * feeds the lookups: JSONGet finds a member regardless of letter case and applies every match in
 * document order, so a parsed document has to keep repeated keys. EncodeJSON later reduces those
 * to one entry per key, in sorted order. Most tests are tables of input and exact expected text,
 * so a change of wording or number format shows up here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "base/json_writer.h"

namespace vesk {
namespace {

TEST(JSONQuoteTest, Escapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"x\xFFy\xC3", R"("x\ufffdy\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is three invalid bytes
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xC2\xA0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONQuote(c.in), c.want);
}

// The escaped form written within a size: never past it, never through a character or an
// escape, and the pieces, however small the room each time, make the form of the whole.
TEST(JSONQuoteTest, EscapedWithinASize) {
  // The sample mixes unit sizes: plain letters, two-byte escapes, six-byte escapes, an invalid
  // byte, and characters of two and four bytes that are copied raw. Its 15 bytes escape to 30, so
  // the loop tries every room from 1 to 30.
  const std::string text = "a\"b<\xC3\xA9\xE2\x80\xA8\xFF\xF0\x9F\x98\x80\n";
  const std::string whole = JSONQuote(text);
  // AppendEscapedWithin writes no surrounding quotes, so they are removed from the reference form.
  const std::string inner = whole.substr(1, whole.size() - 2);
  for (size_t room = 1; room <= inner.size(); ++room) {
    // The leading bracket shows that the limit applies to the total size of out, not just to the
    // appended part. It also keeps out non-empty, so an empty out can later mean that the room was
    // too small.
    std::string out = "[";
    std::string_view rest = text;
    size_t pieces = 0;
    while (!rest.empty()) {
      const size_t max = out.size() + room;
      const size_t taken = JSONWriter::AppendEscapedWithin(out, rest, max);
      ASSERT_LE(out.size(), max) << room;
      // Taking nothing while text remains means the next unit does not fit, and trying again with
      // the same room would loop forever. With room 1 the letter a fits, then the two-byte escape
      // of the quote does not.
      if (taken == 0) {
        ASSERT_LT(room, 6u) << "nothing fitted in " << room;  // the longest escape is 6 bytes
        out.clear();
        break;
      }
      // The return value counts source bytes, not bytes written: for < it is 1 while out grows by
      // 6.
      rest.remove_prefix(taken);
      ++pieces;
    }
    if (!out.empty()) {
      EXPECT_EQ(out.substr(1), inner) << room;
    }
    if (room >= inner.size()) {
      EXPECT_EQ(pieces, 1u);
    }
  }
  // Nothing fits in no room; an empty text takes nothing.
  std::string full = "xyz";
  // The limit equals the current size, so there is no room at all and the buffer must stay as it
  // was.
  EXPECT_EQ(JSONWriter::AppendEscapedWithin(full, "abc", 3), 0u);
  EXPECT_EQ(full, "xyz");
  // Zero is also the answer for an empty text, so a caller has to test for remaining input before
  // reading zero as a lack of room.
  EXPECT_EQ(JSONWriter::AppendEscapedWithin(full, "", 3), 0u);
}

TEST(JSONWriterTest, CompactDocument) {
  // The 64-bit integers here would lose digits if they passed through a double: 9007199254740993
  // is 2^53 + 1, which a double cannot represent. A double without a fraction is written without a
  // point, so 1.0 becomes 1, and the writer places commas itself, also after Raw and nested
  // containers.
  JSONWriter w;
  w.BeginObject()
      .Field("name", "x")
      .Field("n", 3)
      .Field("big", int64_t{-9007199254740993})
      .Field("f", 1.0)
      .Field("g", 0.1)
      .Field("ok", true)
      .Key("none")
      .Null()
      .Key("u")
      .Uint(UINT64_MAX)
      .FieldStrings("list", {"a", "b"})
      .FieldStrings("empty", {})
      .Key("obj")
      .BeginObject()
      .EndObject()
      .Key("raw")
      .Raw(R"({"z":1})")
      .Key("arr")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .Field("k", "v")
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .EndObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(),
            R"({"name":"x","n":3,"big":-9007199254740993,"f":1,"g":0.1,"ok":true,"none":null,)"
            R"("u":18446744073709551615,"list":["a","b"],"empty":[],"obj":{},"raw":{"z":1},)"
            R"("arr":[1,{"k":"v"},[]]})");
}

TEST(JSONWriterTest, IndentedLikeMarshalIndent) {
  // The argument is the number of spaces per nesting level. Indenting also adds a space after each
  // colon, while empty arrays and objects stay on one line.
  JSONWriter w(4);
  w.BeginObject()
      .Field("a", 1)
      .Key("mods")
      .BeginArray()
      .BeginObject()
      .Field("name", "<x>")
      .Field("on", false)
      .EndObject()
      .EndArray()
      .Key("e")
      .BeginArray()
      .EndArray()
      .Key("o")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "    \"a\": 1,\n"
            "    \"mods\": [\n"
            "        {\n"
            "            \"name\": \"\\u003cx\\u003e\",\n"
            "            \"on\": false\n"
            "        }\n"
            "    ],\n"
            "    \"e\": [],\n"
            "    \"o\": {}\n"
            "}");
  JSONWriter top(2);
  top.BeginArray().String("x").EndArray();
  EXPECT_EQ(top.str(), "[\n  \"x\"\n]");
}

TEST(JSONWriterTest, NonFiniteMarksFailure) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    JSONWriter w;
    // A non-finite number is written as null, which keeps the text valid JSON, so ok() is the only
    // sign that a value was lost. The finite 1e21 beside it shows the exponent form.
    w.BeginArray().Double(1e21).Double(bad).EndArray();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.str(), "[1e+21,null]");
  }
}

TEST(ParseJSONTest, RejectsBadDocuments) {
  // Syntax errors read as encoding/json's.
  struct Case {
    std::string in, error;
  };
  // As in the scanner, input that stops inside a literal or number is reported as a space, and
  // inside a string or container as an unexpected end. The first letter picks the literal, so "not
  // json" fails at its o while null is expected. In "01" the zero is already a complete number,
  // which makes the 1 a character after the top-level value.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"listenAddress\": ", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"/* c */ 1", "invalid character '/' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\xC3\xA9", "invalid character '\xC3\x83' looking for beginning of value"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":\"x\"}\"", "invalid character '\"' after top-level value"},
  };
  for (const auto& c : cases) {
    auto got = ParseJSON(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.error) << c.in;
  }
  // Invalid UTF-8 inside a string is refused (encoding/json would read it as U+FFFD).
  auto bad_utf8 = ParseJSON("\"a\xFF\"");
  ASSERT_FALSE(bad_utf8.has_value());
  // The prefix belongs to the exception texts of nlohmann/json, which must not reach callers
  // through the error message.
  EXPECT_EQ(bad_utf8.error().message().find("[json.exception"), std::string::npos);
  // Valid numbers and literals at the very end of the input.
  for (const char* ok : {"0", "-0.5e+3", "1E9", "true", "null", "[]", "{}", " [ ] "}) {
    EXPECT_TRUE(ParseJSON(ok).has_value()) << ok;
  }
}

TEST(JSONValidTest, SyntaxOnly) {
  // The invalid byte inside a string is accepted here although ParseJSON refuses it, so a true
  // result does not promise that ParseJSON will succeed.
  for (const char* ok : {"{}", " [1, {\"a\": null}] ", "\"a\xFF\"", "-0.5e+3", "null"}) {
    EXPECT_TRUE(JSONValid(ok)) << ok;
  }
  for (const char* bad : {"", "{", "{} {}", "\xEF\xBB\xBF{}", "[1,]", "01", "'a'"}) {
    EXPECT_FALSE(JSONValid(bad)) << bad;
  }
}

TEST(ParseJSONTest, NestingLimit) {
  // The limit is inclusive: 10000 open brackets parse, and the next one is the character the error
  // names.
  EXPECT_TRUE(ParseJSON(std::string(10000, '[') + std::string(10000, ']')).has_value());
  auto deep = ParseJSON(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");
  // A parser that recursed once per bracket without a limit could exhaust the stack on input this
  // deep.
  auto very_deep = ParseJSON(std::string(200000, '['));
  ASSERT_FALSE(very_deep.has_value());
}

TEST(ParseJSONTest, AcceptsDocuments) {
  auto v = ParseJSON(" {\"a\": [1, -2, 3.5, \"\\u00e9\\ud83d\\ude00\", true, null], \"b\": {}} \n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ((*v)["a"][3].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(ParseJSON("1").has_value());
  EXPECT_TRUE(ParseJSON("\"x\"").has_value());
}

TEST(ParseJSONTest, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("a\uD83Db")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
  };
  for (const Case& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Keys go through the same replacement as values.
  auto key = ParseJSON(R"({"\udfff":1})");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->contains("\xEF\xBF\xBD"));
}

TEST(JSONFieldTest, CaseInsensitiveLastWins) {
  auto doc = ParseJSON(R"({"Name":"a","other":1,"NAME":"b","listenAddress":"x","Kelvin":2})");
  ASSERT_TRUE(doc.has_value());
  std::string name;
  // Name and NAME both match, and the later one, b, is what remains.
  ASSERT_TRUE(JSONGet(*doc, "name", &name).has_value());
  EXPECT_EQ(name, "b");
  std::string addr;
  ASSERT_TRUE(JSONGet(*doc, "LISTENADDRESS", &addr).has_value());
  EXPECT_EQ(addr, "x");
  EXPECT_NE(JSONField(*doc,
                      "\xE2\x84\xAA"
                      "elvin"),
            nullptr);  // Kelvin sign folds with K
  EXPECT_EQ(JSONField(*doc, "missing"), nullptr);
  // Looking up a member in something other than an object finds nothing instead of failing.
  EXPECT_EQ(JSONField(JSONValue::array(), "a"), nullptr);

  // Repeated keys, exact or not, apply in document order.
  auto dup = ParseJSON(R"({"a":1,"A":2,"a":3})");
  ASSERT_TRUE(dup.has_value());
  int64_t a = 0;
  ASSERT_TRUE(JSONGet(*dup, "a", &a).has_value());
  EXPECT_EQ(a, 3);
  // An exact spelling gets no preference over a case variant: "A":2 comes last, so it overrides
  // "a":3.
  auto dup2 = ParseJSON(R"({"a":1,"a":3,"A":2})");
  ASSERT_TRUE(JSONGet(*dup2, "a", &a).has_value());
  EXPECT_EQ(a, 2);
}

TEST(JSONGetTest, TypedDecoding) {
  auto doc = ParseJSON(R"({"s":"x","b":true,"i":-7,"big":9223372036854775807,"f":2.5,)"
                       R"("n":null,"one":1.0,"exp":1e0,"huge":18446744073709551615,)"
                       R"("i32":2147483648,"tags":["a",null,"c"]})");
  ASSERT_TRUE(doc.has_value());
  std::string s = "keep";
  bool b = false;
  int64_t i = 0;
  int small = 0;
  double f = 0;
  std::vector<std::string> tags;

  ASSERT_TRUE(JSONGet(*doc, "s", &s).has_value());
  ASSERT_TRUE(JSONGet(*doc, "b", &b).has_value());
  ASSERT_TRUE(JSONGet(*doc, "i", &i).has_value());
  ASSERT_TRUE(JSONGet(*doc, "i", &small).has_value());
  ASSERT_TRUE(JSONGet(*doc, "f", &f).has_value());
  ASSERT_TRUE(JSONGet(*doc, "tags", &tags).has_value());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(small, -7);
  EXPECT_EQ(f, 2.5);
  // A null inside a list of strings becomes an empty string and keeps its position.
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "c"}));
  // The largest int64 must arrive exactly; a double in between would round it to 2^63, which is
  // out of range.
  ASSERT_TRUE(JSONGet(*doc, "big", &i).has_value());
  EXPECT_EQ(i, INT64_MAX);
  ASSERT_TRUE(JSONGet(*doc, "i", &f).has_value());  // an integer literal into a float
  EXPECT_EQ(f, -7.0);

  // Absent members and null leave the target as it was; null empties a list.
  s = "keep";
  i = 42;
  ASSERT_TRUE(JSONGet(*doc, "n", &s).has_value());
  ASSERT_TRUE(JSONGet(*doc, "absent", &s).has_value());
  ASSERT_TRUE(JSONGet(*doc, "n", &i).has_value());
  // A list differs from the string and integer above: null clears the three tags read earlier.
  ASSERT_TRUE(JSONGet(*doc, "n", &tags).has_value());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(tags.empty());
}

// For an optional, null is a value of its own that undoes an earlier true, so
// {"on":true,"on":null} ends empty. A string or integer target would keep what the earlier key
// set.
TEST(JSONGetTest, OptionalBoolIsEmptiedByNull) {
  struct Case {
    const char* doc;
    bool ok;
    std::optional<bool> want;
  } cases[] = {
      {R"({})", true, std::nullopt},
      {R"({"on":null})", true, std::nullopt},
      {R"({"on":false})", true, false},
      {R"({"ON":true})", true, true},
      {R"({"on":true,"on":null})", true, std::nullopt},
      {R"({"on":null,"On":false})", true, false},
      {R"({"on":1})", false, std::nullopt},
      {R"({"on":"true"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = ParseJSON(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.doc;
    std::optional<bool> on;
    auto st = JSONGet(*doc, "on", &on);
    EXPECT_EQ(st.has_value(), c.ok) << c.doc;
    // The optional is compared only on success; after a wrong type its content is not checked.
    if (c.ok) {
      EXPECT_EQ(on, c.want) << c.doc;
    }
  }
}

// Keys that name one field in different letter case are applied in document order: null skips,
// and a wrong type fails even when a later key would fit.
TEST(JSONGetTest, EveryCaseVariantAppliesInOrder) {
  auto doc = ParseJSON(R"({"Name":"a","NAME":null,"Level":1,"level":null,"v":5,"V":"x",)"
                       R"("tags":["t"],"TAGS":null,"list":null,"LIST":["u"]})");
  ASSERT_TRUE(doc.has_value());
  std::string name;
  int64_t level = 0;
  // The old entry shows that a list's previous content goes: ["t"] replaces it, then the null
  // under TAGS leaves the list empty. For list the order is reversed, so ["u"] survives.
  std::vector<std::string> tags{"old"}, list;
  ASSERT_TRUE(JSONGet(*doc, "name", &name).has_value());
  ASSERT_TRUE(JSONGet(*doc, "level", &level).has_value());
  ASSERT_TRUE(JSONGet(*doc, "tags", &tags).has_value());
  ASSERT_TRUE(JSONGet(*doc, "list", &list).has_value());
  EXPECT_EQ(name, "a");
  EXPECT_EQ(level, 1);
  EXPECT_TRUE(tags.empty());
  EXPECT_EQ(list, std::vector<std::string>{"u"});
  std::string v;
  // The 5 under v is decoded first and fails for a string target, so the fitting "x" under V
  // cannot rescue the call.
  auto st = JSONGet(*doc, "v", &v);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number into Go struct field .v of type string");
  EXPECT_EQ(JSONFields(*doc, "NAME").size(), 2u);

  // An exact repeat is kept as well: its earlier wrong type still fails.
  auto exact = ParseJSON(R"({"p":5,"p":"x","q":"y","q":null})");
  ASSERT_TRUE(exact.has_value());
  std::string p, q;
  EXPECT_FALSE(JSONGet(*exact, "p", &p).has_value());
  ASSERT_TRUE(JSONGet(*exact, "q", &q).has_value());
  EXPECT_EQ(q, "y");
  // Encoded as a map: one entry per key, holding the last value.
  EXPECT_EQ(*EncodeJSON(*exact), R"({"p":"x","q":null})");
}

TEST(JSONGetTest, Failures) {
  auto doc = ParseJSON(R"({"s":"x","b":true,"one":1.0,"exp":1e0,"huge":18446744073709551615,)"
                       R"("i32":2147483648,"tags":["a",2],"obj":{}})");
  ASSERT_TRUE(doc.has_value());
  std::string s;
  bool b = false;
  int64_t i = 5;
  int small = 5;
  double f = 0;
  std::vector<std::string> tags{"keep"};
  struct Case {
    Status got;
    std::string error;
  };
  // The decodes run in order while this table is being built, all on the shared targets above. The
  // literal appears in the message when an integer is out of range for the target, as 2147483648
  // is for int, one past its maximum; 1.0 and 1e0 are refused for integer targets by their form,
  // without the number. A bad list element is reported with the element type string, not []string.
  const Case cases[] = {
      {JSONGet(*doc, "s", &i),
       "json: cannot unmarshal string into Go struct field .s of type int64"},
      {JSONGet(*doc, "b", &s),
       "json: cannot unmarshal bool into Go struct field .b of type string"},
      {JSONGet(*doc, "s", &b),
       "json: cannot unmarshal string into Go struct field .s of type bool"},
      {JSONGet(*doc, "one", &i),
       "json: cannot unmarshal number into Go struct field .one of type int64"},
      {JSONGet(*doc, "exp", &small),
       "json: cannot unmarshal number into Go struct field .exp of type int"},
      {JSONGet(*doc, "huge", &i),
       "json: cannot unmarshal number 18446744073709551615 into Go struct field .huge of type "
       "int64"},
      {JSONGet(*doc, "i32", &small),
       "json: cannot unmarshal number 2147483648 into Go struct field .i32 of type int"},
      {JSONGet(*doc, "obj", &f),
       "json: cannot unmarshal object into Go struct field .obj of type float64"},
      {JSONGet(*doc, "s", &tags),
       "json: cannot unmarshal string into Go struct field .s of type []string"},
      {JSONGet(*doc, "tags", &tags),
       "json: cannot unmarshal number into Go struct field .tags of type string"},
      {JSONDecode(JSONValue::array(), "", &s),
       "json: cannot unmarshal array into Go value of type string"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.error;
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  EXPECT_EQ(i, 5);
  EXPECT_EQ(small, 5);
  // The list in tags begins with a valid "a" before the 2 fails, so keeping the old entry proves
  // that a partly read list is not stored.
  EXPECT_EQ(tags, std::vector<std::string>{"keep"});
}

TEST(JSONGetTest, Unsigned) {
  auto doc = ParseJSON(R"({"max":18446744073709551615,"zero":0,"seven":7,"n":null,)"
                       R"("neg":-1,"frac":1.5,"over":18446744073709551616,"s":"1"})");
  ASSERT_TRUE(doc.has_value());
  struct Case {
    const char* name;
    uint64_t want;  // when error is empty
    std::string error;
  };
  const Case cases[] = {
      {"max", UINT64_MAX, ""},
      {"zero", 0, ""},
      {"seven", 7, ""},
      {"n", 42, ""},  // null keeps the value
      {"absent", 42, ""},
      {"neg", 42, "json: cannot unmarshal number -1 into Go struct field .neg of type uint64"},
      {"frac", 42, "json: cannot unmarshal number into Go struct field .frac of type uint64"},
      {"over", 42, "json: cannot unmarshal number into Go struct field .over of type uint64"},
      {"s", 42, "json: cannot unmarshal string into Go struct field .s of type uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset 42 reveals whether the target was written: rows that expect 42 are nulls, absent
    // members and failures.
    uint64_t u = 42;
    Status st = JSONGet(*doc, c.name, &u);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(u, c.want);
  }
}

TEST(EncodeJSONTest, SortedKeysAndNumberForms) {
  JSONValue v = JSONValue::object();
  // Keys are inserted out of order on purpose. Sorting is by byte value, so Beta comes before
  // alpha, and é, whose first byte is 0xC3, comes after zeta.
  v["zeta"] = 1;
  // Numbers use the shortest form: 1.0 loses its point, 1e-7 has no padded exponent, and negative
  // zero keeps its sign.
  v["alpha"] = JSONValue::array({1.0, 0.5, 1e21, 1e-7, -0.0, "<&>", nullptr, false});
  v["Beta"] = JSONValue::object();
  v["Beta"]["y"] = "\xE2\x80\xA8";
  v["Beta"]["x"] = JSONValue::object();
  v["\xC3\xA9"] = 2;
  auto got = EncodeJSON(v);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      *got,
      R"({"Beta":{"x":{},"y":"\u2028"},"alpha":[1,0.5,1e+21,1e-7,-0,"\u003c\u0026\u003e",null,false],)"
      "\"zeta\":1,\"\xC3\xA9\":2}");

  // Parsed documents are written back in key order, not document order.
  auto doc = ParseJSON(R"({"b":[{"d":1,"c":2}],"a":"x"})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*EncodeJSON(*doc), R"({"a":"x","b":[{"c":2,"d":1}]})");
}

TEST(EncodeJSONTest, NonFiniteFails) {
  struct Case {
    double value;
    std::string error;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad number sits in an object within an array within an object, so the error has to
    // travel up from the nested levels. Unlike JSONWriter, EncodeJSON returns no text at all in
    // this case.
    JSONValue v = {{"a", JSONValue::array({1, {{"b", c.value}}})}};
    auto got = EncodeJSON(v);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vesk
