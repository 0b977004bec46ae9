#include "base/json/value.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/json/internal.h"

namespace qor::json {
namespace {

using internal::Rep;

constexpr size_t kInlineMax = 14;
constexpr size_t kMaxLen = (size_t{1} << 48) - 1;
constexpr unsigned char kOwns = 0x08;  // same bit as Value::kOwnsBlock

void* PtrOf(const Rep& r) {
  void* p = nullptr;
  std::memcpy(&p, r.b, sizeof p);
  return p;
}

size_t LenOf(const Rep& r) {
  size_t n = 0;
  for (int i = 13; i >= 8; --i) n = (n << 8) | r.b[i];
  return n;
}

void SetBlock(Rep& r, void* p, size_t n) {
  std::memcpy(r.b, &p, sizeof p);
  for (int i = 8; i < 14; ++i) {
    r.b[i] = static_cast<unsigned char>(n & 0xFF);
    n >>= 8;
  }
}

// A heap block for n objects of `size` bytes; throws std::bad_alloc when the
// size cannot be held.
void* Allocate(size_t n, size_t size) {
  if (n > kMaxLen || n > SIZE_MAX / size) throw std::bad_alloc();
  return ::operator new(n* size);
}

// Stores text s in r with the flag bits `tag` (plus kOwns when it goes to the heap).
void SetText(Rep& r, std::string_view s, unsigned char tag) {
  if (s.size() <= kInlineMax) {
    if (!s.empty()) std::memcpy(r.b, s.data(), s.size());
    r.b[14] = static_cast<unsigned char>(s.size());
    r.b[15] = tag;
    return;
  }
  void* p = Allocate(s.size(), 1);
  std::memcpy(p, s.data(), s.size());
  SetBlock(r, p, s.size());
  r.b[15] = tag | kOwns;
}

std::string_view TextOf(const Rep& r) {
  if ((r.b[15] & kOwns) != 0) return {static_cast<const char*>(PtrOf(r)), LenOf(r)};
  return {reinterpret_cast<const char*>(r.b), r.b[14]};
}

// Stores a link back to a slot under way: its block, its index, whether it is
// an object's.
struct Link {
  void* block = nullptr;
  size_t index = 0;
  bool object = false;
};

void StoreLink(Rep& r, const Link& l) {
  r = Rep();
  SetBlock(r, l.block, l.index);
  r.b[14] = l.object ? 1 : 0;
}

Link LoadLink(const Rep& r) { return Link{PtrOf(r), LenOf(r), r.b[14] != 0}; }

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

bool IsContainer(const Value& v) { return v.is_array() || v.is_object(); }

}  // namespace

Text::Text(std::string_view s) { SetText(rep_, s, 0); }

Text::Text(const Text& other) { SetText(rep_, other.view(), 0); }

Text& Text::operator=(const Text& other) {
  if (this != &other) *this = Text(other);
  return *this;
}

Text& Text::operator=(Text&& other) noexcept {
  if (this != &other) {
    Rep old = rep_;
    rep_ = other.rep_;
    other.rep_ = Rep();
    if ((old.b[15] & kOwns) != 0) ::operator delete(PtrOf(old));
  }
  return *this;
}

Text::~Text() {
  if ((rep_.b[15] & kOwns) != 0) ::operator delete(PtrOf(rep_));
}

std::string_view Text::view() const { return TextOf(rep_); }

Value Value::Bool(bool b) {
  Value v;
  v.rep_.b[0] = b ? 1 : 0;
  v.rep_.b[15] = static_cast<unsigned char>(Type::kBool);
  return v;
}

Value Value::Number(double d) {
  Value v;
  std::memcpy(v.rep_.b, &d, sizeof d);
  v.rep_.b[15] = static_cast<unsigned char>(Type::kNumber);
  return v;
}

Value Value::NumberText(std::string_view text) {
  Value v;
  SetText(v.rep_, text, static_cast<unsigned char>(Type::kNumber) | kNumberText);
  return v;
}

Value Value::String(std::string_view s) {
  Value v;
  SetText(v.rep_, s, static_cast<unsigned char>(Type::kString));
  return v;
}

Value Value::ArrayOf(size_t n) {
  Value v;
  v.rep_.b[15] = static_cast<unsigned char>(Type::kArray);
  if (n == 0) return v;
  auto* items = static_cast<Value*>(Allocate(n, sizeof(Value)));
  for (size_t i = 0; i < n; ++i) new (items + i) Value();
  SetBlock(v.rep_, items, n);
  v.rep_.b[15] |= kOwnsBlock;
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v = ArrayOf(items.size());
  std::span<Value> dst = v.array();
  for (size_t i = 0; i < items.size(); ++i) dst[i] = std::move(items[i]);
  return v;
}

Value Value::ObjectOf(size_t n) {
  Value v;
  v.rep_.b[15] = static_cast<unsigned char>(Type::kObject);
  if (n == 0) return v;
  auto* members = static_cast<Member*>(Allocate(n, sizeof(Member)));
  for (size_t i = 0; i < n; ++i) new (members + i) Member();
  SetBlock(v.rep_, members, n);
  v.rep_.b[15] |= kOwnsBlock;
  return v;
}

Value Value::Object() { return ObjectOf(0); }

Value Value::Object(std::vector<Member> members) {
  Value v = ObjectOf(members.size());
  std::span<Member> dst = v.object();
  for (size_t i = 0; i < members.size(); ++i) dst[i] = std::move(members[i]);
  return v;
}

std::string_view Value::number_text() const {
  return has_number_text() ? TextOf(rep_) : std::string_view();
}

double Value::number_double() const {
  if (!is_number() || has_number_text()) return 0;
  double d = 0;
  std::memcpy(&d, rep_.b, sizeof d);
  return d;
}

std::string_view Value::string_value() const {
  return is_string() ? TextOf(rep_) : std::string_view();
}

std::span<const Value> Value::array() const {
  if (!is_array() || !OwnsBlock()) return {};
  return {static_cast<const Value*>(PtrOf(rep_)), LenOf(rep_)};
}

std::span<Value> Value::array() {
  if (!is_array() || !OwnsBlock()) return {};
  return {static_cast<Value*>(PtrOf(rep_)), LenOf(rep_)};
}

std::span<const Member> Value::object() const {
  if (!is_object() || !OwnsBlock()) return {};
  return {static_cast<const Member*>(PtrOf(rep_)), LenOf(rep_)};
}

std::span<Member> Value::object() {
  if (!is_object() || !OwnsBlock()) return {};
  return {static_cast<Member*>(PtrOf(rep_)), LenOf(rep_)};
}

void Value::Shrink(size_t n) {
  if (is_array()) {
    std::span<Value> items = array();
    if (n >= items.size()) return;
    for (size_t i = n; i < items.size(); ++i) items[i] = Value();
  } else if (is_object()) {
    std::span<Member> members = object();
    if (n >= members.size()) return;
    for (size_t i = n; i < members.size(); ++i) members[i] = Member();
  } else {
    return;
  }
  if (n == 0) {
    ::operator delete(PtrOf(rep_));  // every slot left is empty
    const unsigned char tag = rep_.b[15] & kTypeMask;
    rep_ = Rep();
    rep_.b[15] = tag;
    return;
  }
  SetBlock(rep_, PtrOf(rep_), n);
}

Value::Value(const Value& other) {
  if (!other.OwnsBlock()) {
    rep_ = other.rep_;
    return;
  }
  if (!IsContainer(other)) {
    SetText(rep_, TextOf(other.rep_), other.rep_.b[15] & static_cast<unsigned char>(~kOwnsBlock));
    return;
  }
  // Each work item copies one container level into a destination already
  // holding that many nulls; a failure leaves `out` whole and freeable.
  auto empty_like = [](const Value& src) -> Value {
    if (src.is_array()) return ArrayOf(src.array().size());
    if (src.is_object()) return ObjectOf(src.object().size());
    return Value(src);  // a leaf: no recursion
  };
  Value out = empty_like(other);
  std::vector<std::pair<const Value*, Value*>> work;
  work.emplace_back(&other, &out);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->is_array()) {
      std::span<const Value> from = src->array();
      std::span<Value> to = dst->array();
      for (size_t i = 0; i < from.size(); ++i) {
        to[i] = empty_like(from[i]);
        if (IsContainer(from[i]) && from[i].OwnsBlock()) work.emplace_back(&from[i], &to[i]);
      }
    } else {
      std::span<const Member> from = src->object();
      std::span<Member> to = dst->object();
      for (size_t i = 0; i < from.size(); ++i) {
        to[i].key = from[i].key;
        to[i].value = empty_like(from[i].value);
        if (IsContainer(from[i].value) && from[i].value.OwnsBlock()) {
          work.emplace_back(&from[i].value, &to[i].value);
        }
      }
    }
  }
  rep_ = out.rep_;
  out.rep_ = Rep();
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Take other first: it may be a descendant of this value.
  Rep old = rep_;
  rep_ = other.rep_;
  other.rep_ = Rep();
  if ((old.b[15] & kOwnsBlock) != 0) {
    Value dying;
    dying.rep_ = old;
  }
  return *this;
}

void Value::Release() noexcept {
  if (IsContainer(*this)) {
    FreeContainer(rep_);
  } else {
    ::operator delete(PtrOf(rep_));
  }
  rep_ = Rep();
}

void Value::FreeContainer(Rep rep) noexcept {
  // Slots are taken from the last one down, so a block under way needs only
  // its pointer and the index of the slot being descended into; that link is
  // kept in the slot itself, which held the child container's rep.
  Link parent;
  void* block = PtrOf(rep);
  size_t left = LenOf(rep);
  bool object = (rep.b[15] & kTypeMask) == static_cast<unsigned char>(Type::kObject);
  while (true) {
    if (left == 0) {
      ::operator delete(block);
      if (parent.block == nullptr) return;
      block = parent.block;
      left = parent.index;
      object = parent.object;
      Rep& slot = object ? static_cast<Member*>(block)[left].value.rep_
                         : static_cast<Value*>(block)[left].rep_;
      parent = LoadLink(slot);
      continue;
    }
    --left;
    Rep* slot;
    if (object) {
      Member& m = static_cast<Member*>(block)[left];
      if ((m.key.rep_.b[15] & kOwns) != 0) ::operator delete(PtrOf(m.key.rep_));
      slot = &m.value.rep_;
    } else {
      slot = &static_cast<Value*>(block)[left].rep_;
    }
    if ((slot->b[15] & kOwnsBlock) == 0) continue;
    const auto type = static_cast<Type>(slot->b[15] & kTypeMask);
    if (type != Type::kArray && type != Type::kObject) {
      ::operator delete(PtrOf(*slot));
      continue;
    }
    void* child = PtrOf(*slot);
    const size_t child_len = LenOf(*slot);
    StoreLink(*slot, parent);
    parent = Link{block, left, object};
    block = child;
    left = child_len;
    object = type == Type::kObject;
  }
}

bool Value::operator==(const Value& other) const {
  // Two scalars, or a scalar and anything: no pairs to walk.
  if (!IsContainer(*this) || !IsContainer(other)) return ShallowEqual(*this, other);
  std::vector<std::pair<const Value*, const Value*>> work;
  work.emplace_back(this, &other);
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (!ShallowEqual(*a, *b)) return false;
    std::span<const Value> ai = a->array();
    std::span<const Value> bi = b->array();
    for (size_t i = 0; i < ai.size(); ++i) work.emplace_back(&ai[i], &bi[i]);
    std::span<const Member> am = a->object();
    std::span<const Member> bm = b->object();
    for (size_t i = 0; i < am.size(); ++i) work.emplace_back(&am[i].value, &bm[i].value);
  }
  return true;
}

}  // namespace qor::json
