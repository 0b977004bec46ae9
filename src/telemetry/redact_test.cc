/*
 * Tests SecretKey, RedactToolArgs and RedactedArgsText. It checks substring matching after ASCII
 * lower-casing, masking inside nested objects and lists, the handling of absent and empty maps,
 * and input nested far deeper than recursion could handle. Encode writes an argument map unmasked
 * as one JSON object. Comparing its output for the redacted copy with RedactedArgsText shows that
 * the copy and the direct text mask the same members.
 */
#include "telemetry/redact.h"

#include <gtest/gtest.h>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace qor::telemetry {
namespace {

using json::Member;
using json::Value;

std::string Encode(const ToolArgs& args) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : args) {
    w.Key(k);
    w.Write(v);
  }
  w.EndObject();
  Result<std::string> out = w.Finish();
  // A writer failure comes back as a bracketed message, so it shows up as a mismatching text
  // instead of an empty value.
  return out.has_value() ? *out : "<" + out.error().message() + ">";
}

// Matching looks for a substring, so "monkey" (holding "key") and "author" (holding "auth") count
// as secret. "pass", "pwd" and "credit" contain none of the words, and the empty name never
// matches.
TEST(SecretKeyTest, MatchesSecretWordsAfterAsciiLowerCasing) {
  struct Case {
    std::string name;
    bool secret;
  };
  const Case cases[] = {
      {"X-API-KEY", true},
      {"Authorization", true},
      {"monkey", true},
      {"author", true},
      {"bearer_tok", true},
      {"PASSWD", true},
      {"Credentials", true},
      {"mySecretThing", true},
      {"pass", false},
      {"pwd", false},
      {"credit", false},
      {"query", false},
      {"", false},
      // Only ASCII capitals are lowered: KELVIN SIGN + "EY" does not read "key".
      {"\xe2\x84\xaa"
       "EY",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecretKey(c.name), c.secret);
  }
}

TEST(RedactToolArgsTest, MasksSecretsAtEveryDepth) {
  // Tool arguments arrive decoded as dynamically typed values (objects with keys in
  // byte order, the last of a repeated key kept).
  Result<Value> parsed = json::Parse(
      R"({"query":"q","apiKey":{"inner":"s"},"limit":3,)"
      R"("nested":{"token":"t","plain":false,"deeper":{"Password":1,"ok":null},"plain":true},)"
      R"("list":["keep",{"bearer":"b","id":7},[{"secret":"x"}]]})");
  ASSERT_TRUE(parsed.has_value());
  ToolArgs args;
  ASSERT_TRUE(json::DecodeAnyMap(parsed.value(), &args).has_value());
  const ToolArgs original = args;

  // "apiKey" is masked as a whole even though its value is an object, so nothing below it is
  // visited. The repeated "plain" keeps its last value, true. Objects inside lists, and lists
  // inside lists, are searched at every depth. "Password" matches only after lower-casing.
  EXPECT_EQ(Encode(RedactToolArgs(args)),
            R"({"apiKey":"***","limit":3,"list":["keep",{"bearer":"***","id":7},)"
            R"([{"secret":"***"}]],"nested":{"deeper":{"Password":"***","ok":null},)"
            R"("plain":true,"token":"***"},"query":"q"})");
  // The text is written straight from the arguments, with the same masking.
  EXPECT_EQ(RedactedArgsText(args), Encode(RedactToolArgs(args)));
  EXPECT_EQ(args, original);  // the input is not changed
}

TEST(RedactToolArgsTest, AbsentStaysAbsentAndEmptyStaysEmpty) {
  EXPECT_FALSE(RedactToolArgs(std::optional<ToolArgs>()).has_value());
  std::optional<ToolArgs> empty = RedactToolArgs(std::optional<ToolArgs>(ToolArgs{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The argument is 100000 levels of lists holding single-member objects, with "auth" at the bottom.
// The test walks back down the copy to confirm the mask, then checks that the direct text matches
// it.
TEST(RedactToolArgsTest, DeepNestingIsRedactedWithoutRecursion) {
  constexpr int kDepth = 100000;
  Value v = Value::Object({{"auth", Value::String("deep")}});
  for (int i = 0; i < kDepth; ++i) {
    std::vector<json::Member> members;
    members.push_back({"n", std::move(v)});
    std::vector<Value> items;
    items.push_back(Value::Object(std::move(members)));
    v = Value::Array(std::move(items));
  }
  ToolArgs args;
  args["x"] = std::move(v);
  ToolArgs out = RedactToolArgs(args);
  const Value* cur = &out["x"];
  for (int i = 0; i < kDepth; ++i) cur = &cur->array()[0].object()[0].value;
  EXPECT_EQ(cur->object()[0].value, Value::String("***"));
  EXPECT_EQ(RedactedArgsText(args), Encode(out));
}

}  // namespace
}  // namespace qor::telemetry
