/*
 * Tests for the JSON reader, driven only through Parse and ParseFirst and checked through the
 * Value accessors and Marshal's compact re-encoding. Each test builds its inputs in code. Many
 * inputs are parsed twice, once as written and once behind 20000 spaces of padding, so that small
 * and large inputs must give the same trees and the same error messages. The tests cover member
 * order and duplicate keys, number text, syntax errors, raw control bytes, the 10000-level nesting
 * limit and the replacement of invalid UTF-8.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/json/writer.h"

namespace qor::json {
namespace {

// Folds a result into one string so that an error case compares by message alone. An unexpected
// success shows up as "<ok>" in the failure output instead of calling error() on a value.
std::string ParseError(std::string_view text) {
  Result<Value> r = Parse(text);
  return r.has_value() ? "<ok>" : r.error().message();
}

// Key "b" appears twice and both members stay, in input order. Numbers keep their exact spelling:
// "-0" stays "-0", "1e2" is not expanded, the 20-digit integer is kept whole and "1.50" keeps its
// trailing zero.
TEST(ReaderTest, ParsesValuesKeepingOrderDuplicatesAndNumberText) {
  Result<Value> v = Parse(
      " \t\r\n{\"b\":1,\"a\":[true,false,null,\"s\"],\"b\":-0,\"n\":1e2,\"big\":"
      "12345678901234567890,"
      "\"f\":1.50}\r\n ");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->is_object());
  const auto& m = v->object();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[0].value.number_text(), "1");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_TRUE(m[1].value ==
              Value::Array({Value::Bool(true), Value::Bool(false), Value(), Value::String("s")}));
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value.number_text(), "-0");
  EXPECT_EQ(m[3].value.number_text(), "1e2");
  EXPECT_EQ(m[4].value.number_text(), "12345678901234567890");
  EXPECT_TRUE(m[5].value.has_number_text());
  EXPECT_EQ(m[5].value.number_text(), "1.50");
}

TEST(ReaderTest, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Messages name the offending byte but not its position, so the padded run below can expect the
  // same text. A byte outside printable ASCII is shown as \xNN, e.g. form feed as '\x0c'. A BOM, a
  // non-breaking space and a form feed are refused, not skipped as white space. "1e400" is refused
  // for range even though numbers otherwise keep their text.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {std::string("{}\0{}", 5), "invalid character '\\x00' after top-level value"},
      {std::string("{}\0", 3), "invalid character '\\x00' after top-level value"},
      {std::string("\0{}", 3), "invalid character '\\x00' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"{}\xc2\xa0", "invalid character '\\xc2' after top-level value"},
      {"{}\f", "invalid character '\\x0c' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"// c\n{}", "invalid character '/' looking for beginning of value"},
      {"[1e400]", "number 1e400 out of range"},
  };
  // Large inputs are read in two passes; they fail the same way.
  const std::string pad(20000, ' ');
  // Each case runs bare and then behind 20000 spaces of leading padding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseError(c.in), c.want);
    EXPECT_EQ(ParseError(pad + c.in), c.want);
  }
}

// Each small input must give the same tree when padded on both sides, and again through ParseFirst
// with trailing text after it.
TEST(ReaderTest, LargeInputsDecodeAsSmallOnes) {
  const std::string small[] = {
      R"({"b":1,"a":[true,false,null,"s",[],{}],"b":-0,"n":1e2,"k\u00e9y":{"x":[[1],[2,{"y":"\ud800"}]]}})",
      "[{\"\":0,\"\":\"0123456789abcdef\"},[[[]]],\"\xff-byte\",12345678901234567890123]",
      "\"s\"",
      "-1.5e-7",
  };
  const std::string pad(20000, ' ');
  for (const std::string& in : small) {
    SCOPED_TRACE(in);
    Result<Value> want = Parse(in);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    Result<Value> got = Parse(pad + in + pad);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got == *want);
    // Comparing the re-encoded bytes as well as the trees also checks that Marshal writes the same
    // text for both.
    EXPECT_EQ(*Marshal(*got), *Marshal(*want));
    Result<Value> first = ParseFirst(pad + in + " trailing");
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(*first == *want);
  }
  // Many elements and members, each container allocated at its exact size.
  std::string many = "[";
  // For i = 0 this appends {"k":0}, and every element ends with a comma. The closing "[]]" turns
  // the last comma into a valid separator, which gives 20000 objects plus one empty array, 20001
  // elements in all.
  for (int i = 0; i < 20000; ++i) many += "{\"k\":" + std::to_string(i) + "},";
  many += "[]]";
  Result<Value> v = Parse(many);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->array().size(), 20001u);
  EXPECT_EQ(v->array()[19999].object()[0].value.number_text(), "19999");
  EXPECT_TRUE(v->array()[20000] == Value::Array());
  // Parts moved out of a large input's tree outlive it.
  Value last = std::move(v->array()[19999]);
  Value copy = v->array()[5];
  v = Value();
  EXPECT_EQ(last.object()[0].value.number_text(), "19999");
  EXPECT_EQ(copy.object()[0].key, "k");
}

// Every raw control byte is refused wherever it stands in a string or key,
// however the reader scans (byte by byte, or many bytes at a time from an
// aligned position), small input or large.
TEST(ReaderTest, RawControlBytesInStringsAreRefusedAtEveryPosition) {
  const std::string pad(20000, ' ');
  // c runs over 0x01 to 0x1f. For each byte, `at` puts it at each of 40 offsets in a 41-character
  // text, with 'a' before it and 'b' after it.
  for (int c = 0x01; c < 0x20; ++c) {
    for (size_t at = 0; at < 40; ++at) {
      std::string text(at, 'a');
      text.push_back(static_cast<char>(c));
      text.append(40 - at, 'b');
      char hex[8];
      // The byte is printed as two lowercase hex digits, e.g. 10 gives "0a", to build the expected
      // message.
      std::snprintf(hex, sizeof hex, "%02x", c);
      const std::string want = std::string("invalid character '\\x") + hex + "' in string literal";
      // The same text is tried as a bare string, as an object key, as a second array element and
      // behind padding.
      for (const std::string& in : {"\"" + text + "\"", "{\"" + text + "\":1}",
                                    "[\"x\",\"" + text + "\"]", pad + "\"" + text + "\""}) {
        SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at << " in " << in.size());
        Result<Value> v = Parse(in);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().message(), want);
      }
    }
  }
}

TEST(ReaderTest, NestingLimit) {
  for (char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    // For '{' and depth 2 this builds {"k":{"k":0}}. For '[' and depth 2 it builds [[0]].
    auto nested = [open](int depth) {
      std::string s;
      for (int i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"k\":";
      s += "0";
      s += std::string(static_cast<size_t>(depth), open == '[' ? ']' : '}');
      return s;
    };
    Result<Value> ok = Parse(nested(10000));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ParseError(nested(10001)), "exceeded max depth");
    Result<Value> first = ParseFirst(nested(10001));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), "exceeded max depth");
  }
  // A line of a million '[' is an error, not a crash.
  EXPECT_EQ(ParseError(std::string(1000000, '[')), "exceeded max depth");
  // Copies and comparisons of the deepest values are safe too.
  Result<Value> deep = Parse(std::string(10000, '[') + std::string(10000, ']'));
  ASSERT_TRUE(deep.has_value());
  Value copy = *deep;
  EXPECT_TRUE(copy == *deep);
  // The right-hand side is a child of copy itself and holds 9999 levels, so after the assignment
  // copy no longer equals the 10000-level original.
  copy = copy.array()[0];  // assigning a descendant
  EXPECT_FALSE(copy == *deep);
}

TEST(ReaderTest, StringsAndKeysDecodeToValidUtf8) {
  struct Case {
    std::string in;  // the text inside the quotes
    std::string want;
  };
  // Each invalid byte becomes its own U+FFFD, so a truncated three-byte sequence of two bytes
  // gives two. An already valid U+FFFD or é passes through unchanged. An unpaired surrogate escape
  // gives one U+FFFD, and a high surrogate followed by a valid pair yields the replacement and
  // then the pair's character.
  const Case cases[] = {
      {"a\xe2\x82"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b"},
      {"\xff", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xc3\xa9", "\xc3\xa9"},
      {R"(\ud800)", "\xef\xbf\xbd"},
      {R"(\udc00)", "\xef\xbf\xbd"},
      {R"(\ud800\u0041)",
       "\xef\xbf\xbd"
       "A"},
      {R"(\uD800\uD800\uDC00)", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\ude00\ud83d)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"(x\ud800)", "x\xef\xbf\xbd"},
      {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then plain text
      {R"(\u00e9\n\"\/)", "\xc3\xa9\n\"/"},
      {R"(a\u0000b)", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Value> s = Parse("\"" + c.in + "\"");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->string_value(), c.want);
    // The same text is used as both key and value, so both decode paths must agree.
    Result<Value> o = Parse("{\"" + c.in + "\":\"" + c.in + "\"}");
    ASSERT_TRUE(o.has_value()) << o.error().message();
    ASSERT_EQ(o->object().size(), 1u);
    EXPECT_EQ(o->object()[0].key, c.want);
    EXPECT_EQ(o->object()[0].value.string_value(), c.want);
  }
}

TEST(ReaderTest, ParseFirstIgnoresWhatFollows) {
  struct Case {
    std::string in;
    std::string want;  // compact re-encoding, or the error
  };
  // Whatever follows the first value is ignored, even a NUL or a second string that touches it.
  // Faults before or inside the first value, such as empty input, an incomplete object or a
  // leading BOM, still fail.
  const Case cases[] = {
      {R"({"a":1} trailing {)", R"({"a":1})"},
      {" \n[1]x", "[1]"},
      {std::string("{}\0{}", 5), "{}"},
      {"5 6", "5"},
      {"\"s\"\"t\"", "\"s\""},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
      {"x{}", "invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Value> v = ParseFirst(c.in);
    if (!v.has_value()) {
      EXPECT_EQ(v.error().message(), c.want);
      continue;
    }
    // A success is compared through its compact encoding, so the case list can hold either the
    // expected JSON or the expected error in one field.
    EXPECT_EQ(*Marshal(*v), c.want);
  }
}

}  // namespace
}  // namespace qor::json
