#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::json {

namespace internal {

// The 8 bytes every value and key is held in. Byte 7 holds the kind and
// flags. Text up to 7 bytes sits in bytes 0-6 (its length in the top bits of
// byte 7); longer text, the elements of a container, and a double whose
// lowest byte is not zero sit in one heap block (its address in bytes 0-5).
// A heap block starts with 8 bytes of its own, the count of what follows; a
// container block within an Arena slab has none (its count is in byte 6).
// The layout has no pointer into itself, so a rep may be moved by copying
// its bytes.
struct alignas(8) Rep {
  unsigned char b[8] = {};
};

}  // namespace internal

// Room for the containers of one tree built at once (as the reader builds a
// large input's tree): small containers take their blocks in turn from a few
// large allocations ("slabs") instead of one heap allocation each, which
// costs small blocks more than their contents. A slab is freed with the last
// block in it, whichever value holds it: values may be moved out of the tree
// and outlive the arena and the rest of the tree.
class Arena {
 public:
  // `bytes`: what the containers to be built here will take, the sum of
  // BlockBytes over them; each slab is sized from what is left of it.
  explicit Arena(size_t bytes) : left_(bytes) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // What a container of n elements (n members if `object`) takes in an
  // arena: 0 when its block goes to the heap of its own (no elements, or
  // too many to share a slab).
  static size_t BlockBytes(size_t n, bool object);

 private:
  friend class Value;
  // A block of `bytes` (a BlockBytes figure other than 0) within a slab.
  void* Take(size_t bytes);

  unsigned char* slab_ = nullptr;  // the slab being filled; the arena holds one count of it
  size_t used_ = 0;                // bytes of slab_ taken
  size_t size_ = 0;                // bytes of slab_
  size_t left_;                    // bytes still to be taken, as announced
};

// Owned text in 8 bytes, used for object keys: up to 7 bytes in place,
// longer text in one heap block of its size. Text of 4 GiB or more cannot be
// held (std::bad_alloc).
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view s);
  Text(const Text& other);
  Text(Text&& other) noexcept : rep_(other.rep_) { other.rep_ = internal::Rep(); }
  Text& operator=(const Text& other);
  Text& operator=(Text&& other) noexcept;
  ~Text();

  std::string_view view() const;
  operator std::string_view() const { return view(); }  // NOLINT: reads like a string
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) {
    return a.view() <=> b;
  }

 private:
  friend class Value;
  internal::Rep rep_;
};

struct Member;

// A decoded JSON value in 8 bytes. Objects keep their members in input
// order, duplicates included; numbers read from text keep that text, so
// integers decode exactly. Strings and number texts up to 7 bytes are held
// in place; an array's elements and an object's members are each one block
// of exactly their count, so a decoded tree costs 8 bytes per value (16 per
// member), 8 per non-empty container outside an arena, plus the texts
// longer than 7 bytes.
// Allocation failures throw std::bad_alloc, as do containers of 2^32
// elements or more and texts of 4 GiB or more.
class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  // Copying, comparing and destroying work without recursion, so values
  // nested as deeply as the reader allows are safe on any thread's stack.
  Value(const Value& other);
  Value(Value&& other) noexcept : rep_(other.rep_) { other.rep_ = internal::Rep(); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (OwnsBlock()) Release();
  }

  static Value Bool(bool b);
  // A number held as a double (the form of "any" values built or decoded by the program).
  static Value Number(double d);
  // A number held as the text it was read from (e.g. "-0", "1e2", "12345678901234567890").
  static Value NumberText(std::string_view text);
  static Value String(std::string_view s);
  static Value Array(std::vector<Value> items = {});
  // An array of n nulls, to be filled in place through array(); with an
  // arena, its block is taken there when BlockBytes(n, false) is not 0.
  static Value ArrayOf(size_t n);
  static Value ArrayOf(size_t n, Arena& arena);
  static Value Object();
  static Value Object(std::vector<Member> members);
  // An object of n members with empty keys and null values, to be filled in
  // place through object().
  static Value ObjectOf(size_t n);
  static Value ObjectOf(size_t n, Arena& arena);

  Type type() const { return static_cast<Type>(rep_.b[7] & kTypeMask); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  bool bool_value() const { return is_bool() && rep_.b[0] != 0; }
  // True when the number was read from text (then number_text() holds it);
  // false when it holds a double (number_double()).
  bool has_number_text() const { return is_number() && (rep_.b[7] & kNumberText) != 0; }
  std::string_view number_text() const;
  double number_double() const;
  // The string's bytes (valid UTF-8 after decoding; may hold U+0000).
  std::string_view string_value() const;
  std::span<const Value> array() const;
  std::span<Value> array();
  std::span<const Member> object() const;
  std::span<Member> object();
  // Keeps the first n elements or members of an array or object (n no more
  // than there are) and destroys the rest.
  void Shrink(size_t n);

  bool operator==(const Value& other) const;

 private:
  friend class Text;
  static constexpr unsigned char kTypeMask = 0x07;
  // Long text, a non-empty container, or a double held in a block.
  static constexpr unsigned char kOwnsBlock = 0x08;
  static constexpr unsigned char kNumberText = 0x10;

  bool OwnsBlock() const { return (rep_.b[7] & kOwnsBlock) != 0; }
  static Value Container(Type type, size_t n, Arena* arena);
  // Frees the value's blocks, its descendants' without recursion or
  // allocation; leaves null.
  void Release() noexcept;
  // Frees a container's block and every block below it, keeping the way
  // back in the slots being freed.
  static void FreeContainer(internal::Rep rep) noexcept;

  internal::Rep rep_;
};

struct Member {
  Member() = default;
  Member(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  Member(Text k, Value v) : key(std::move(k)), value(std::move(v)) {}

  Text key;
  Value value;
  bool operator==(const Member&) const = default;
};

static_assert(sizeof(Value) == 8 && sizeof(Text) == 8 && sizeof(Member) == 16);

}  // namespace qor::json
