#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qor::json {

struct Member;

// A decoded JSON value. Objects keep their members in input order, duplicates
// included; numbers read from text keep that text, so integers decode exactly.
class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  // Copying, comparing and destroying work without recursion, so values
  // nested as deeply as the reader allows are safe on any thread's stack.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Bool(bool b);
  // A number held as a double (the form of "any" values built or decoded by the program).
  static Value Number(double d);
  // A number held as the text it was read from (e.g. "-0", "1e2", "12345678901234567890").
  static Value NumberText(std::string text);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  // (Two overloads rather than a default argument: Member is incomplete here.)
  static Value Object();
  static Value Object(std::vector<Member> members);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool bool_value() const { return bool_; }
  // True when the number was read from text (then number_text() holds it);
  // false when it holds a double (number_double()).
  bool has_number_text() const { return has_text_; }
  const std::string& number_text() const { return str_; }
  double number_double() const { return num_; }
  // The string's bytes (valid UTF-8 after decoding; may hold U+0000).
  const std::string& string_value() const { return str_; }
  const std::vector<Value>& array() const { return items_; }
  std::vector<Value>& array() { return items_; }
  const std::vector<Member>& object() const { return members_; }
  std::vector<Member>& object() { return members_; }

  bool operator==(const Value& other) const;

 private:
  // Frees the children without recursion, leaving this value's containers
  // holding only leaves.
  void DestroyChildren();

  Type type_ = Type::kNull;
  bool bool_ = false;
  bool has_text_ = false;
  double num_ = 0;
  std::string str_;  // string bytes, or number text
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// Defined here, where Member is complete; inline because values are moved and
// destroyed on every hot path.
inline Value::Value(Value&& other) noexcept = default;
inline Value::~Value() {
  if (!items_.empty() || !members_.empty()) DestroyChildren();
}

}  // namespace qor::json
