#include "base/json/value.h"

#include <utility>

#include "base/json/internal.h"

namespace qor::json {
namespace {

bool HasChildren(const Value& v) { return !v.array().empty() || !v.object().empty(); }

// Moves the children of v that have children themselves onto pending, so that
// v's own destruction only frees leaves.
void DetachChildren(Value& v, std::vector<Value>& pending) {
  for (Value& c : v.array()) {
    if (HasChildren(c)) pending.push_back(std::move(c));
  }
  for (Member& m : v.object()) {
    if (HasChildren(m.value)) pending.push_back(std::move(m.value));
  }
}

bool NumbersEqual(const Value& a, const Value& b) {
  if (a.has_number_text() && b.has_number_text()) return a.number_text() == b.number_text();
  double x = a.number_double();
  double y = b.number_double();
  if (a.has_number_text() && !internal::NumberTextToDouble(a.number_text(), &x)) return false;
  if (b.has_number_text() && !internal::NumberTextToDouble(b.number_text(), &y)) return false;
  return x == y;
}

// Compares everything but the children (only their count and keys).
bool ShallowEqual(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.bool_value() == b.bool_value();
    case Value::Type::kNumber:
      return NumbersEqual(a, b);
    case Value::Type::kString:
      return a.string_value() == b.string_value();
    case Value::Type::kArray:
      return a.array().size() == b.array().size();
    case Value::Type::kObject:
      if (a.object().size() != b.object().size()) return false;
      for (size_t i = 0; i < a.object().size(); ++i) {
        if (a.object()[i].key != b.object()[i].key) return false;
      }
      return true;
  }
  return false;
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.type_ = Type::kNumber;
  v.num_ = d;
  return v;
}

Value Value::NumberText(std::string text) {
  Value v;
  v.type_ = Type::kNumber;
  v.has_text_ = true;
  v.str_ = std::move(text);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.str_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object() {
  Value v;
  v.type_ = Type::kObject;
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  return v;
}

Value::Value(const Value& other)
    : type_(other.type_),
      bool_(other.bool_),
      has_text_(other.has_text_),
      num_(other.num_),
      str_(other.str_) {
  if (!HasChildren(other)) return;
  auto shallow = [](const Value& src) {
    Value v;
    v.type_ = src.type_;
    v.bool_ = src.bool_;
    v.has_text_ = src.has_text_;
    v.num_ = src.num_;
    v.str_ = src.str_;
    return v;
  };
  // Each work item copies one level; pointers into a destination vector are
  // taken only after that vector is complete.
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&other, this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->items_.reserve(src->items_.size());
    for (const Value& c : src->items_) dst->items_.push_back(shallow(c));
    dst->members_.reserve(src->members_.size());
    for (const Member& m : src->members_) dst->members_.push_back(Member{m.key, shallow(m.value)});
    for (size_t i = 0; i < src->items_.size(); ++i) {
      if (HasChildren(src->items_[i])) work.emplace_back(&src->items_[i], &dst->items_[i]);
    }
    for (size_t i = 0; i < src->members_.size(); ++i) {
      if (HasChildren(src->members_[i].value)) {
        work.emplace_back(&src->members_[i].value, &dst->members_[i].value);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  if (!HasChildren(*this)) {  // other cannot be a descendant of this value
    type_ = other.type_;
    bool_ = other.bool_;
    has_text_ = other.has_text_;
    num_ = other.num_;
    str_ = std::move(other.str_);
    items_ = std::move(other.items_);
    members_ = std::move(other.members_);
    return *this;
  }
  // Take other first: it may be a descendant of this value.
  Value taken(std::move(other));
  std::swap(type_, taken.type_);
  std::swap(bool_, taken.bool_);
  std::swap(has_text_, taken.has_text_);
  std::swap(num_, taken.num_);
  str_.swap(taken.str_);
  items_.swap(taken.items_);
  members_.swap(taken.members_);
  return *this;  // the old contents die with `taken`
}

void Value::DestroyChildren() {
  std::vector<Value> pending;
  DetachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    DetachChildren(v, pending);
  }
}

bool Value::operator==(const Value& other) const {
  std::vector<std::pair<const Value*, const Value*>> work;
  work.emplace_back(this, &other);
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (!ShallowEqual(*a, *b)) return false;
    for (size_t i = 0; i < a->items_.size(); ++i) work.emplace_back(&a->items_[i], &b->items_[i]);
    for (size_t i = 0; i < a->members_.size(); ++i) {
      work.emplace_back(&a->members_[i].value, &b->members_[i].value);
    }
  }
  return true;
}

}  // namespace qor::json
