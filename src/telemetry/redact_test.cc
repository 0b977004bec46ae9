#include "telemetry/redact.h"

#include <gtest/gtest.h>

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
  return out.has_value() ? *out : "<" + out.error().message() + ">";
}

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
  ToolArgs args;
  args["query"] = Value::String("q");
  args["apiKey"] = Value::Object({{"inner", Value::String("s")}});
  args["limit"] = Value::Number(3);
  args["nested"] = Value::Object({
      {"token", Value::String("t")},
      {"plain", Value::Bool(false)},
      {"deeper", Value::Object({{"Password", Value::Number(1)}, {"ok", Value()}})},
      {"plain", Value::Bool(true)},  // a repeated key: the last one is kept
  });
  args["list"] = Value::Array({
      Value::String("keep"),
      Value::Object({{"bearer", Value::String("b")}, {"id", Value::Number(7)}}),
      Value::Array({Value::Object({{"secret", Value::String("x")}})}),
  });
  const ToolArgs original = args;

  EXPECT_EQ(Encode(RedactToolArgs(args)),
            R"({"apiKey":"***","limit":3,"list":["keep",{"bearer":"***","id":7},)"
            R"([{"secret":"***"}]],"nested":{"deeper":{"Password":"***","ok":null},)"
            R"("plain":true,"token":"***"},"query":"q"})");
  EXPECT_EQ(args, original);  // the input is not changed
}

TEST(RedactToolArgsTest, AbsentStaysAbsentAndEmptyStaysEmpty) {
  EXPECT_FALSE(RedactToolArgs(std::optional<ToolArgs>()).has_value());
  std::optional<ToolArgs> empty = RedactToolArgs(std::optional<ToolArgs>(ToolArgs{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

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
}

}  // namespace
}  // namespace qor::telemetry
