/*
 * Checks the typed decoders on parsed and hand-built values: int64 and double ranges, null
 * handling, type errors and their messages, the canonical form of dynamically typed values,
 * exact-key maps, and declared-field objects matched by Unicode simple case folding in lenient and
 * strict mode. Record and DecodeRecord model a nested caller record whose list of child records is
 * decoded through DecodeArray and DecodeRecord itself, so context and mode are checked across
 * levels.
 */
#include "base/json/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace qor::json {
namespace {

// A parse failure is recorded but yields null, so the remaining checks still run.
Value MustParse(std::string_view text) {
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v.has_value() ? *v : Value();
}

TEST(DecodeTest, Int64) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  // Text numbers pass only as plain integer literals; a fraction or exponent fails even when the
  // value is integral, as 1e2.
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"-17", true, -17},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"1E2", false, 0},
      {"0.5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is a sentinel that a failed decode must leave in place.
    int64_t got = 99;
    Status s = DecodeInt64(MustParse(c.text), &got);
    EXPECT_EQ(s.has_value(), c.ok);
    EXPECT_EQ(got, c.ok ? c.want : 99);  // a failure leaves the target alone
  }
  int64_t n = 7;
  EXPECT_TRUE(DecodeInt64(Value(), &n));
  EXPECT_EQ(n, 7);
  // Value::Number carries no text, so these take the double path: 1.5 is not integral and 0x1p63
  // is one past int64.
  EXPECT_TRUE(DecodeInt64(Value::Number(3), &n));
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(DecodeInt64(Value::Number(1.5), &n));
  EXPECT_FALSE(DecodeInt64(Value::Number(0x1p63), &n));
  Status s = DecodeInt64(Value::String("4"), &n);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal string into int64");
}

TEST(DecodeTest, Double) {
  struct Case {
    std::string text;
    bool ok;
    double want;
  };
  // 1e-400 and 0.0000001e-400 (leading exponent -407) underflow to zero, 0e400 has no non-zero
  // digit, while 1.7976931348623159e308 rounds past the largest double and 10000000000000000e300
  // has leading exponent 316.
  const Case cases[] = {
      {"0", true, 0},
      {"1", true, 1},
      {"0.1", true, 0.1},
      {"-2.5E3", true, -2500},
      {"12345678901234567890", true, 12345678901234567890.0},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"5e-324", true, 5e-324},
      {"1e-400", true, 0},
      {"0.0000001e-400", true, 0},
      {"0e400", true, 0},
      {"1.7976931348623159e308", false, 0},
      {"1e400", false, 0},
      {"-1e400", false, 0},
      {"10000000000000000e300", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double got = 99;
    Status s = DecodeDouble(Value::NumberText(c.text), &got);
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().message());
    EXPECT_EQ(got, c.ok ? c.want : 99);
  }
  double d = 0;
  // Underflow keeps the sign: -1e-400 gives -0.
  ASSERT_TRUE(DecodeDouble(Value::NumberText("-1e-400"), &d));
  EXPECT_TRUE(d == 0 && std::signbit(d));
  d = 5;
  EXPECT_TRUE(DecodeDouble(Value(), &d));
  EXPECT_EQ(d, 5);
  EXPECT_FALSE(DecodeDouble(Value::String("10"), &d));
  EXPECT_FALSE(DecodeDouble(Value::Bool(true), &d));
}

TEST(DecodeTest, BoolAndStringTypes) {
  bool b = true;
  std::string s = "keep";
  EXPECT_TRUE(DecodeBool(Value(), &b));
  EXPECT_TRUE(DecodeString(Value(), &s));
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(DecodeBool(Value::Bool(false), &b));
  EXPECT_FALSE(b);
  // An embedded NUL byte reaches the target intact.
  EXPECT_TRUE(DecodeString(Value::String(std::string("a\0b", 3)), &s));
  EXPECT_EQ(s, std::string("a\0b", 3));
  // No coercion across JSON types: neither a number nor the string "true" is a bool.
  EXPECT_FALSE(DecodeBool(Value::NumberText("1"), &b));
  EXPECT_FALSE(DecodeBool(Value::String("true"), &b));
  EXPECT_FALSE(DecodeString(Value::NumberText("1"), &s));
  EXPECT_FALSE(DecodeString(Value::Array(), &s));
}

// Objects in dynamically typed values are maps: keys in byte order, the last of
// a repeated key kept, at any depth and inside lists, so differently ordered
// inputs write (and fingerprint) alike.
TEST(DecodeTest, AnyObjectsAreCanonicalAtEveryDepth) {
  // The first input repeats "b" with 3 last and orders keys differently at every depth; canonical
  // form makes both equal and writes keys sorted.
  Value a, b;
  ASSERT_TRUE(
      DecodeAny(MustParse(R"({"z":{"b":1,"a":2,"b":3},"l":[{"y":1,"x":[{"d":0,"c":0}]}]})"), &a));
  ASSERT_TRUE(DecodeAny(MustParse(R"({"l":[{"x":[{"c":0,"d":0}],"y":1}],"z":{"a":2,"b":3}})"), &b));
  EXPECT_EQ(*Marshal(a), R"({"l":[{"x":[{"c":0,"d":0}],"y":1}],"z":{"a":2,"b":3}})");
  EXPECT_TRUE(a == b);
}

TEST(DecodeTest, AnyConvertsNumbersToDoubles) {
  Value any;
  ASSERT_TRUE(DecodeAny(MustParse(R"({"a":[1,1.0,1e0,{"b":-0}],"c":null,"d":"x",)"
                                  R"("e":12345678901234567890})"),
                        &any));
  // Every number is now a double: 1.0 and 1e0 write as 1, -0 as 0, and the 20-digit integer loses
  // precision.
  EXPECT_EQ(*Marshal(any), R"({"a":[1,1,1,{"b":0}],"c":null,"d":"x","e":12345678901234567000})");
  // Converted numbers no longer keep their text.
  EXPECT_FALSE(any.object()[0].value.array()[1].has_number_text());
  EXPECT_TRUE(any == Value::Object({
                         {"a", Value::Array({Value::Number(1), Value::Number(1), Value::Number(1),
                                             Value::Object({{"b", Value::Number(0)}})})},
                         {"c", Value()},
                         {"d", Value::String("x")},
                         {"e", Value::Number(12345678901234567890.0)},
                     }));
  Value keep = Value::String("old");
  // The failing number sits inside an array; the conversion ran on a copy, so keep is untouched.
  EXPECT_FALSE(DecodeAny(Value::Array({Value::NumberText("1e400")}), &keep));
  EXPECT_EQ(keep.string_value(), "old");
  // null is stored here, not ignored.
  ASSERT_TRUE(DecodeAny(Value(), &keep));
  EXPECT_TRUE(keep.is_null());
}

TEST(DecodeTest, MapsUseExactKeys) {
  std::map<std::string, Value> any;
  ASSERT_TRUE(DecodeAnyMap(MustParse(R"({"K":1,"k":2.5,"\u212A":null,"k":"last"})"), &any));
  ASSERT_EQ(any.size(), 3u);
  EXPECT_TRUE(any["K"] == Value::Number(1));
  EXPECT_TRUE(any["k"] == Value::String("last"));
  EXPECT_TRUE(any["\xe2\x84\xaa"].is_null());

  // The "old" entry vanishes: a successful decode replaces the whole map.
  std::map<std::string, double> facts{{"old", 1}};
  // null stores 0 here; of the two "x" members, 3e0 wins.
  ASSERT_TRUE(DecodeDoubleMap(MustParse(R"({"limit":null,"Limit":2,"x":1,"x":3e0})"), &facts));
  EXPECT_EQ(facts, (std::map<std::string, double>{{"limit", 0}, {"Limit", 2}, {"x", 3}}));
  EXPECT_TRUE(DecodeDoubleMap(Value(), &facts));  // null: unchanged
  EXPECT_EQ(facts.size(), 3u);

  // A type error names the key and leaves the map as it was.
  Status s = DecodeDoubleMap(MustParse(R"({"a":1,"b":"10"})"), &facts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(json: cannot unmarshal string into number in key "b")");
  EXPECT_EQ(facts.size(), 3u);  // untouched on failure
  EXPECT_FALSE(DecodeDoubleMap(MustParse("[1]"), &facts));
  EXPECT_FALSE(DecodeAnyMap(MustParse("\"x\""), &any));
}

struct Record {
  std::string kind;
  std::string scope;
  std::string id;
  int64_t count = 0;
  std::vector<Record> items;
};

// mode is passed down so nested records are decoded as strictly as the outer one.
Status DecodeRecord(const Value& v, Mode mode, Record* r) {
  return DecodeObject(v, mode,
                      {
                          {"kind", [r](const Value& x) { return DecodeString(x, &r->kind); }},
                          {"scope", [r](const Value& x) { return DecodeString(x, &r->scope); }},
                          {"id", [r](const Value& x) { return DecodeString(x, &r->id); }},
                          {"count", [r](const Value& x) { return DecodeInt64(x, &r->count); }},
                          {"items",
                           [r, mode](const Value& x) {
                             // Clearing first makes a later "items" member replace the list
                             // instead of appending to it.
                             r->items.clear();
                             return DecodeArray(x, [r, mode](const Value& item) -> Status {
                               // A fresh default Record per element: a null element leaves it
                               // default, giving an empty record.
                               Record rec;
                               QOR_TRY(DecodeRecord(item, mode, &rec));
                               r->items.push_back(std::move(rec));
                               return OkStatus();
                             });
                           }},
                      });
}

TEST(DecodeTest, ObjectKeysMatchBySimpleCaseFolding) {
  struct Case {
    std::string json;
    std::string kind, scope, id;
  };
  const Case cases[] = {
      {R"({"kind":"a"})", "a", "", ""},
      {R"({"KIND":"a","Scope":"s","ID":"i"})", "a", "s", "i"},
      {R"({"\u212Aind":"kelvin"})", "kelvin", "", ""},
      {"{\"\xc5\xbf"
       "cope\":\"long s\"}",
       "", "long s", ""},
      {R"({"\u017FCOPE":"long s"})", "", "long s", ""},
      {R"({"kind":"a","Kind":"b","KIND":"d"})", "d", "", ""},
      {R"({"KIND":"d","kind":"a"})", "a", "", ""},
      {R"({"kind":"a","kind":null})", "a", "", ""},
      {R"({"\u0130d":"dotted","\u0131d":"dotless"})", "", "", ""},
      {R"({"kinds":"x","kin":"y"})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Record r;
    Status s = DecodeRecord(MustParse(c.json), Mode::kLenient, &r);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.scope, c.scope);
    EXPECT_EQ(r.id, c.id);
  }
}

TEST(DecodeTest, StrictModeRefusesUnknownKeys) {
  struct Case {
    std::string json;
    std::string want;  // "" for success
  };
  // A folded match counts as declared in strict mode; an unknown key inside items is reported
  // bare, without element or field context.
  const Case cases[] = {
      {R"({"kind":"a","\u212AIND":"b"})", ""},
      {R"({"kind":"a","extra":1})", R"(json: unknown field "extra")"},
      {R"({"\u0130d":"x"})",
       "json: unknown field \"\xc4\xb0"
       "d\""},
      {R"({"items":[{"kind":"a"},{"nope":null}]})", R"(json: unknown field "nope")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Record r;
    Status s = DecodeRecord(MustParse(c.json), Mode::kStrict, &r);
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
    Record lenient;
    // Lenient mode accepts each of these inputs.
    EXPECT_TRUE(DecodeRecord(MustParse(c.json), Mode::kLenient, &lenient));
  }
}

TEST(DecodeTest, ObjectTypeErrorsAndNull) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Number messages quote the original text such as 1e2; nested context reads outward; a
  // non-object at the top gets no context.
  const Case cases[] = {
      {R"({"count":"4"})", R"(json: cannot unmarshal string into int64 in field "count")"},
      {R"({"count":1.5})", R"(json: cannot unmarshal number 1.5 into int64 in field "count")"},
      {R"({"kind":"a","count":1e2})",
       R"(json: cannot unmarshal number 1e2 into int64 in field "count")"},
      {R"({"kind":5})", R"(json: cannot unmarshal number into string in field "kind")"},
      {R"({"items":{}})", R"(json: cannot unmarshal object into array in field "items")"},
      {R"({"items":[{},{"id":[]}]})",
       R"(json: cannot unmarshal array into string in field "id" in element 1 in field "items")"},
      {"[]", "json: cannot unmarshal array into object"},
      {"\"x\"", "json: cannot unmarshal string into object"},
      {"5", "json: cannot unmarshal number into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Record r;
    Status s = DecodeRecord(MustParse(c.json), Mode::kLenient, &r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  // null: nothing happens, at the top and for members.
  Record r;
  r.kind = "k";
  r.count = 3;
  // null at the top and for every member leaves the record unchanged, even in strict mode.
  ASSERT_TRUE(DecodeRecord(Value(), Mode::kStrict, &r));
  ASSERT_TRUE(
      DecodeRecord(MustParse(R"({"kind":null,"count":null,"items":null})"), Mode::kStrict, &r));
  EXPECT_EQ(r.kind, "k");
  EXPECT_EQ(r.count, 3);
  // A null element of a list of records is an empty record.
  ASSERT_TRUE(DecodeRecord(MustParse(R"({"items":[null,{"id":"x"}]})"), Mode::kStrict, &r));
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].id, "");
  EXPECT_EQ(r.items[1].id, "x");
}

}  // namespace
}  // namespace qor::json
