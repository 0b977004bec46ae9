#include "base/json/value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qor::json {
namespace {

TEST(ValueTest, TextsAroundTheInlineLimitKeepTheirBytes) {
  for (size_t n : {0, 1, 6, 7, 8, 9, 14, 15, 100}) {
    SCOPED_TRACE(n);
    std::string s(n, 'x');
    if (n > 0) s[n - 1] = '\0';
    Value str = Value::String(s);
    Value num = Value::NumberText(s);
    Text key(s);
    EXPECT_EQ(str.string_value(), s);
    EXPECT_TRUE(str.is_string());
    EXPECT_TRUE(num.is_number());
    EXPECT_TRUE(num.has_number_text());
    EXPECT_EQ(num.number_text(), s);
    EXPECT_EQ(key.view(), s);
    // Copies are independent of their source.
    Value copy = str;
    Text key_copy = key;
    str = Value::String("other");
    key = Text("other");
    EXPECT_EQ(copy.string_value(), s);
    EXPECT_EQ(key_copy.view(), s);
    // A moved-from value is null, a moved-from key empty.
    Value moved = std::move(copy);
    EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.string_value(), s);
    Text moved_key = std::move(key_copy);
    EXPECT_TRUE(key_copy.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved_key, s);
  }
}

TEST(ValueTest, ScalarsAndAccessorsOfOtherTypes) {
  EXPECT_TRUE(Value::Bool(true).bool_value());
  EXPECT_FALSE(Value::Bool(false).bool_value());
  EXPECT_EQ(Value::Number(-0.5).number_double(), -0.5);
  EXPECT_FALSE(Value::Number(1).has_number_text());
  // Accessors of another type give empty results, never another type's bytes.
  const Value s = Value::String("abc");
  EXPECT_TRUE(s.array().empty());
  EXPECT_TRUE(s.object().empty());
  EXPECT_TRUE(s.number_text().empty());
  EXPECT_TRUE(Value::Number(2).string_value().empty());
  EXPECT_TRUE(Value::Array().is_array());
  EXPECT_TRUE(Value::Object().is_object());
  EXPECT_FALSE(Value::Array() == Value::Object());
  EXPECT_TRUE(Value::NumberText("1e0") == Value::Number(1));
  EXPECT_FALSE(Value::NumberText("1e0") == Value::String("1e0"));
}

// Doubles whose lowest byte is zero are held in place, others in a block:
// both keep every bit.
TEST(ValueTest, DoublesKeepEveryBit) {
  for (double d : {0.0, -0.0, 1.0, -2.5, 0.1, 1e300, 5e-324, 1700000000.0, 9007199254740993.0,
                   -123456.789}) {
    SCOPED_TRACE(d);
    Value v = Value::Number(d);
    Value copy = v;
    v = Value();
    EXPECT_FALSE(copy.has_number_text());
    const double got = copy.number_double();
    EXPECT_EQ(std::memcmp(&got, &d, sizeof d), 0);
    EXPECT_TRUE(copy == Value::Number(d));
  }
}

TEST(ValueTest, ContainersHoldTheirElementsAndShrink) {
  Value obj = Value::Object({{"a_long_key_of_20_chars", Value::String("a long string value here")},
                             {"b", Value::Array({Value::Number(1), Value()})},
                             {"c", Value::Bool(true)}});
  ASSERT_EQ(obj.object().size(), 3u);
  EXPECT_EQ(obj.object()[0].key, "a_long_key_of_20_chars");
  EXPECT_EQ(obj.object()[1].value.array().size(), 2u);
  Value copy = obj;
  EXPECT_TRUE(copy == obj);
  copy.object()[1].value.array()[1] = Value::String("changed");
  EXPECT_FALSE(copy == obj);
  EXPECT_TRUE(obj.object()[1].value.array()[1].is_null());
  copy.Shrink(1);
  ASSERT_EQ(copy.object().size(), 1u);
  EXPECT_EQ(copy.object()[0].value.string_value(), "a long string value here");
  copy.Shrink(0);
  EXPECT_TRUE(copy.is_object());
  EXPECT_TRUE(copy == Value::Object());
  Value arr = Value::ArrayOf(3);
  EXPECT_TRUE(arr == Value::Array({Value(), Value(), Value()}));
  arr.array()[2] = std::move(obj);
  arr.Shrink(2);
  EXPECT_TRUE(arr == Value::Array({Value(), Value()}));
}

// Trees far deeper than the reader allows are copied, compared, assigned
// from a descendant and destroyed without recursion.
TEST(ValueTest, DeepTreesNeedNoRecursion) {
  constexpr int kDepth = 200000;
  Value v = Value::String("a leaf longer than fourteen bytes");
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      std::vector<Value> items;
      items.push_back(Value::Number(i));
      items.push_back(std::move(v));
      v = Value::Array(std::move(items));
    } else {
      std::vector<Member> members;
      members.emplace_back("a key longer than fourteen bytes", std::move(v));
      v = Value::Object(std::move(members));
    }
  }
  Value copy = v;
  EXPECT_TRUE(copy == v);
  copy = copy.object()[0].value;
  EXPECT_FALSE(copy == v);
  copy = std::move(copy.array()[1]);
  EXPECT_TRUE(copy.is_object());
}

}  // namespace
}  // namespace qor::json

namespace qor::json {
namespace {

// Containers built in an arena, some in more slabs than announced, are
// moved out, copied, shrunk and destroyed in any order, on any thread: each
// slab lives as long as a block in it.
TEST(ArenaTest, BlocksOutliveTheArenaAndTheirTree) {
  std::vector<Value> kept;
  {
    Arena arena(4096);  // far less than what follows takes
    Value root = Value::ArrayOf(3000, arena);
    for (size_t i = 0; i < root.array().size(); ++i) {
      Value item = Value::ObjectOf(1 + i % 40, arena);
      for (Member& m : item.object()) {
        m.key = Text("key number " + std::to_string(i));
        m.value = Value::ArrayOf(i % 3, arena);
      }
      root.array()[i] = std::move(item);
    }
    for (size_t i = 0; i < root.array().size(); i += 7) kept.push_back(std::move(root.array()[i]));
    Value copy = root.array()[1];
    root.array()[2].Shrink(1);
    root.array()[4].Shrink(0);
    EXPECT_TRUE(copy == root.array()[1]);
  }
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&kept, t] {
      for (size_t i = t; i < kept.size(); i += 4) {
        const size_t n = 1 + (i * 7) % 40;
        ASSERT_EQ(kept[i].object().size(), n);
        EXPECT_EQ(kept[i].object()[n - 1].key, "key number " + std::to_string(i * 7));
        EXPECT_EQ(kept[i].object()[0].value.array().size(), (i * 7) % 3);
        kept[i] = Value();
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// A deep tree mixing slab and heap blocks, arrays and objects, is copied,
// compared and destroyed without recursion.
TEST(ArenaTest, DeepTreesOfSlabAndHeapBlocks) {
  Arena arena(1 << 20);
  Value v = Value::String("a leaf longer than seven bytes");
  for (int i = 0; i < 100000; ++i) {
    const size_t n = i % 5 == 0 ? 200 : 1 + i % 3;  // 200 members or elements: a heap block
    Value up = i % 2 == 0 ? Value::ArrayOf(n, arena) : Value::ObjectOf(n, arena);
    Value& last = up.is_array() ? up.array()[n - 1] : up.object()[n - 1].value;
    if (up.is_object()) up.object()[0].key = Text("a key of some length");
    last = std::move(v);
    v = std::move(up);
  }
  Value copy = v;
  EXPECT_TRUE(copy == v);
  v = Value();
  ASSERT_EQ(copy.object().size(), 1u);
  Value inner = std::move(copy.object()[0].value);  // the level below: an array of 3
  copy = Value();
  EXPECT_EQ(inner.array().size(), 3u);
}

}  // namespace
}  // namespace qor::json
