/*
 * Tests the JSON Writer and its free helpers by comparing their output with exact expected text.
 * The tests cover string escaping for values, for keys and through AppendQuoted; numbers through
 * FormatNumber, through Value numbers and through number text; int64 limits; failure on non-finite
 * numbers; compact and indented layout; streaming calls against Write; very deep nesting; and
 * optional members. Most tests loop over a table of cases under SCOPED_TRACE, so a failing case is
 * reported with its expected text.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/reader.h"

namespace qor::json {
namespace {

// Marshals without indentation. On an error it records a test failure with the message and returns
// "", so the caller's comparison fails too.
std::string Compact(const Value& v) {
  Result<std::string> r = Marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? *r : "";
}

// Another name for Compact, used by the table tests that write a single value.
std::string Str(const Value& v) { return Compact(v); }

TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\x7f/\xc2\x80\xc2\x9f", "\"\x7f/\xc2\x80\xc2\x9f\""},  // DEL, '/', C1 controls raw
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays raw
      {"a\xff", R"("a\ufffd")"},             // one invalid byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},     // a cut sequence: one per byte
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  // Each case is checked three ways: as a string value, as an object key, and appended after
  // existing text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Str(Value::String(c.in)), c.want);
    // Keys are escaped the same way.
    Writer w;
    w.BeginObject();
    w.Key(c.in);
    w.Int(1);
    w.EndObject();
    // Compact output puts no space after the key's colon.
    EXPECT_EQ(*w.Finish(), "{" + c.want + ":1}");
    // And appended to a string.
    std::string appended = "x";
    AppendQuoted(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

TEST(WriterTest, EscapesAreFoundAtEveryOffsetOfLongStrings) {
  // Long plain runs are scanned in blocks; each byte that needs care must be
  // found wherever it falls in or across a block.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},
      {" $%'=?", " $%'=?"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xff", R"(\ufffd)"},
  };
  for (const Case& c : cases) {
    // Placing the byte after 0 to 39 plain characters moves it through every offset within and
    // across a block. A second copy at the very end checks the last position.
    for (size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(c.want + " at " + std::to_string(at));
      const std::string before(at, 'a');
      // The run after the byte is 21 to 37 long because at % 17 is 0 to 16. For example, at=5
      // gives 32 'z's and at=16 gives 21.
      const std::string after(37 - at % 17, 'z');
      EXPECT_EQ(Str(Value::String(before + c.in + after + c.in)),
                "\"" + before + c.want + after + c.want + "\"");
    }
  }
}

TEST(WriterTest, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  // The expected text is the shortest text that reads back as the same double, with -0 written as
  // "0". Magnitudes from 1e21 up use an exponent with an explicit '+', and magnitudes below 1e-6
  // use a plain exponent. The literal 9007199254740993.0 is already 2^53 as a double, so it is
  // written as ...992.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},
      {0.0000012, "0.0000012"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1.5e-10, "-1.5e-10"},
      {123456789012345680000.0, "123456789012345680000"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {-9007199254740992.0, "-9007199254740992"},
      {4503599627370495.5, "4503599627370495.5"},
      {123.456, "123.456"},
      {0.0050999999999999995, "0.0050999999999999995"},
  };
  // Checked directly and also through a marshalled Value number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumber(c.in), c.want);
    EXPECT_EQ(Str(Value::Number(c.in)), c.want);
  }
}

TEST(WriterTest, NumberTextIsWrittenInCanonicalForm) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Number text is read as a double and written again. For example, "1e-400" underflows to 0 and
  // "12345678901234567890" keeps only the precision of a double.
  const Case cases[] = {
      {"1.0", "1"},     {"1e2", "100"},  {"-0", "0"},
      {"1E-7", "1e-7"}, {"1e-400", "0"}, {"12345678901234567890", "12345678901234567000"},
      {"0.10", "0.1"},  {"100e-2", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Str(Value::NumberText(c.text)), c.want);
  }
}

// The int64 extremes are written with all their digits, not rounded as doubles would be.
TEST(WriterTest, Integers) {
  Writer w;
  w.BeginArray();
  w.Int(0);
  w.Int(-1);
  w.Int(std::numeric_limits<int64_t>::max());
  w.Int(std::numeric_limits<int64_t>::min());
  w.EndArray();
  EXPECT_EQ(*w.Finish(), "[0,-1,9223372036854775807,-9223372036854775808]");
}

TEST(WriterTest, NonFiniteFailsTheWholeWrite) {
  struct Case {
    double in;
    const char* want;
  };
  // Each case expects the failure message for the first non-finite value written, here b's. The
  // later NaN in c does not replace it.
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {HUGE_VAL, "json: unsupported value: +Inf"},
      {-HUGE_VAL, "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Writer w;
    w.BeginObject();
    w.Key("a");
    w.Double(1);
    w.Key("b");
    w.Double(c.in);
    w.Key("c");
    w.Double(std::nan(""));  // the first failure is the one reported
    w.EndObject();
    Result<std::string> r = w.Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(FormatNumber(c.in), "");
  }
  // A number text beyond the double range cannot be written either.
  Result<std::string> r = Marshal(Value::Array({Value::NumberText("-1e400")}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: -Inf");
}

// A tree with one value of each kind, including empty containers and an empty object inside an
// array inside an object. The layout and streaming tests share it.
Value Sample() {
  return Value::Object({
      {"name", Value::String("x")},
      {"list", Value::Array({Value::Number(1), Value::Bool(true), Value()})},
      {"empty_obj", Value::Object()},
      {"empty_list", Value::Array()},
      {"nested", Value::Object({{"a", Value::Array({Value::Object()})}})},
  });
}

// Empty containers stay inline even when indented. A top-level scalar or empty object gets no
// newline.
TEST(WriterTest, CompactAndIndented) {
  EXPECT_EQ(Compact(Sample()), R"({"name":"x","list":[1,true,null],"empty_obj":{},"empty_list":[],)"
                               R"("nested":{"a":[{}]}})");
  Result<std::string> indented = Marshal(Sample(), /*indent=*/true);
  ASSERT_TRUE(indented.has_value());
  EXPECT_EQ(*indented,
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_list\": [],\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(*Marshal(Value::String("s"), true), "\"s\"");
  EXPECT_EQ(*Marshal(Value::Object(), true), "{}");
}

// In both modes, the hand-written calls must produce exactly the text that Write gives for Sample.
TEST(WriterTest, StreamingCallsMatchWrite) {
  for (bool indent : {false, true}) {
    SCOPED_TRACE(indent);
    Writer w(indent);
    w.BeginObject();
    w.Key("name");
    w.String("x");
    w.Key("list");
    w.BeginArray();
    w.Int(1);
    w.Bool(true);
    w.Null();
    w.EndArray();
    w.Key("empty_obj");
    w.BeginObject();
    w.EndObject();
    w.Key("empty_list");
    w.BeginArray();
    w.EndArray();
    w.Key("nested");
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.BeginObject();
    w.EndObject();
    w.EndArray();
    w.EndObject();
    w.EndObject();
    EXPECT_EQ(*w.Finish(), *Marshal(Sample(), indent));
  }
}

// A 10000-level array is parsed, written back byte for byte, and written indented with two spaces
// per level. The indented text is parsed again and must compare equal to the original.
TEST(WriterTest, DeepValuesDoNotOverflowTheStack) {
  constexpr int kDepth = 10000;
  std::string text(kDepth, '[');
  text += std::string(kDepth, ']');
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Compact(*v), text);
  Result<std::string> indented = Marshal(*v, true);
  ASSERT_TRUE(indented.has_value());
  EXPECT_TRUE(indented->starts_with("[\n  [\n    [\n"));
  EXPECT_TRUE(indented->ends_with("\n    ]\n  ]\n]"));
  Result<Value> back = Parse(*indented);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == *v);
}

}  // namespace
}  // namespace qor::json

namespace qor::json {
namespace {

// Optional record members are left out when empty, 0, -0 or false.
TEST(WriterTest, OptionalMembersAreLeftOutWhenEmpty) {
  // Each key pair has one empty and one non-empty value, and -0.0 counts as empty. Only the
  // non-empty members appear, in call order.
  Writer w;
  w.BeginObject();
  w.OptionalString("s0", "");
  w.OptionalString("s1", "x");
  w.OptionalInt("i0", 0);
  w.OptionalInt("i1", -1);
  w.OptionalDouble("d0", -0.0);
  w.OptionalDouble("d1", 0.5);
  w.OptionalBool("b0", false);
  w.OptionalBool("b1", true);
  w.EndObject();
  EXPECT_EQ(*w.Finish(), R"({"s1":"x","i1":-1,"d1":0.5,"b1":true})");
}

}  // namespace
}  // namespace qor::json
