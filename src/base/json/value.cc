#include "base/json/value.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/json/internal.h"

namespace qor::json {
namespace {

using internal::Rep;

constexpr size_t kInlineMax = 7;
constexpr unsigned kInlineLenShift = 5;  // the length of text in place: byte 7's top bits
constexpr unsigned char kOwns = 0x08;    // same bit as Value::kOwnsBlock
constexpr unsigned char kKindNumber = static_cast<unsigned char>(Value::Type::kNumber);
constexpr size_t kHead = 8;  // a heap block's own bytes: the count of what follows
constexpr size_t kMaxCount = UINT32_MAX;
// A container's block within an arena slab (the bit that is a text's length
// otherwise): its count is in byte 6, and the block has no head.
constexpr unsigned char kInSlab = 0x20;
// Slabs are allocated at an address that is a multiple of their largest
// size, so the slab of a block is found from the block's address.
constexpr size_t kSlabSize = 32 << 10;
constexpr size_t kSlabHead = 8;  // the count of the slab's blocks still held
constexpr size_t kArenaBlockMax = 1 << 10;  // larger blocks are allocated each on their own
static_assert(kArenaBlockMax / sizeof(Value) <= 255 && kArenaBlockMax <= kSlabSize - kSlabHead);

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr uint64_t kPtrMask = (uint64_t{1} << 48) - 1;  // addresses are held in bytes 0-5

// Bytes 0-6 of a rep as a number, byte 0 lowest.
uint64_t Low7(const Rep& r) {
  uint64_t w = 0;
  if constexpr (kLittleEndian) {
    std::memcpy(&w, r.b, sizeof w);
    return w & ((uint64_t{1} << 56) - 1);
  }
  for (int i = 6; i >= 0; --i) w = (w << 8) | r.b[i];
  return w;
}

// Stores the low 56 bits of w in bytes 0-6 of a rep, keeping byte 7.
void SetLow7(Rep& r, uint64_t w) {
  if constexpr (kLittleEndian) {
    std::memcpy(r.b, &w, 7);
    return;
  }
  for (int i = 0; i < 7; ++i) {
    r.b[i] = static_cast<unsigned char>(w & 0xFF);
    w >>= 8;
  }
}

unsigned char* PtrOf(const Rep& r) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(Low7(r) & kPtrMask));
}

// Byte 6 is left 0 (a slab container keeps its count there).
void SetPtr(Rep& r, const void* p) { SetLow7(r, reinterpret_cast<uintptr_t>(p)); }

uint32_t CountOf(const unsigned char* block) {
  uint32_t n = 0;
  std::memcpy(&n, block, sizeof n);
  return n;
}

void SetCount(unsigned char* block, size_t n) {
  const auto c = static_cast<uint32_t>(n);
  std::memcpy(block, &c, sizeof c);
}

// Whether an allocation of `bytes` at p lies where a rep can point (below
// 2^48, as user addresses do on the platforms this runs on).
bool Addressable(const void* p, size_t bytes) {
  return (reinterpret_cast<uintptr_t>(p) + bytes) >> 48 == 0;
}

unsigned char* Allocate(size_t bytes) {
  void* p = ::operator new(bytes);
  if (!Addressable(p, bytes)) {
    ::operator delete(p);
    throw std::bad_alloc();
  }
  return static_cast<unsigned char*>(p);
}

// A heap block of its own for n objects of `size` bytes.
unsigned char* NewBlock(size_t n, size_t size) {
  if (n > kMaxCount) throw std::bad_alloc();
  unsigned char* block = Allocate(kHead + n * size);
  SetCount(block, n);
  std::memset(block + sizeof(uint32_t), 0, kHead - sizeof(uint32_t));
  return block;
}

// A slab starts with the count of its blocks still held, plus one while an
// arena fills it.
std::atomic<uint64_t>& LiveOf(unsigned char* slab) {
  return *std::launder(reinterpret_cast<std::atomic<uint64_t>*>(slab));
}

void ReleaseSlab(unsigned char* slab) noexcept {
  if (LiveOf(slab).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    LiveOf(slab).~atomic();
    std::free(slab);
  }
}

// Lets go of a container's block: a heap block is freed, a slab block gives
// up its hold on the slab.
void FreeContainerBlock(unsigned char* block, bool in_slab) noexcept {
  if (!in_slab) {
    ::operator delete(block);
    return;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  ReleaseSlab(reinterpret_cast<unsigned char*>(reinterpret_cast<uintptr_t>(block) &
                                               ~uintptr_t{kSlabSize - 1}));
}

// A container's elements (an object's members): where they start, how many.
struct Elements {
  unsigned char* data;
  size_t n;
};

Elements ElementsOf(const Rep& r) {
  unsigned char* block = PtrOf(r);
  if ((r.b[7] & kInSlab) != 0) return {block, r.b[6]};
  return {block + kHead, CountOf(block)};
}

// Stores text s in r with the flag bits `tag` (plus kOwns when it goes to the heap).
void SetText(Rep& r, std::string_view s, unsigned char tag) {
  if (s.size() <= kInlineMax) {
    if (!s.empty()) std::memcpy(r.b, s.data(), s.size());
    r.b[7] = static_cast<unsigned char>(tag | (s.size() << kInlineLenShift));
    return;
  }
  unsigned char* block = NewBlock(s.size(), 1);
  std::memcpy(block + kHead, s.data(), s.size());
  SetPtr(r, block);
  r.b[7] = tag | kOwns;
}

std::string_view TextOf(const Rep& r) {
  if ((r.b[7] & kOwns) != 0) {
    const unsigned char* block = PtrOf(r);
    return {reinterpret_cast<const char*>(block + kHead), CountOf(block)};
  }
  return {reinterpret_cast<const char*>(r.b), static_cast<size_t>(r.b[7] >> kInlineLenShift)};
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

bool IsContainer(const Value& v) { return v.is_array() || v.is_object(); }

}  // namespace

Arena::~Arena() {
  if (slab_ != nullptr) ReleaseSlab(slab_);
}

size_t Arena::BlockBytes(size_t n, bool object) {
  if (n == 0 || n > kArenaBlockMax) return 0;
  const size_t bytes = n * (object ? sizeof(Member) : sizeof(Value));
  return bytes <= kArenaBlockMax ? bytes : 0;
}

void* Arena::Take(size_t bytes) {
  if (slab_ == nullptr || size_ - used_ < bytes) {
    // The slab's head keeps blocks 8-aligned.
    const size_t size = kSlabHead + std::max(bytes, std::min(left_, kSlabSize - kSlabHead));
    void* p = nullptr;
    if (posix_memalign(&p, kSlabSize, size) != 0) throw std::bad_alloc();
    if (!Addressable(p, size)) {
      std::free(p);
      throw std::bad_alloc();
    }
    auto* slab = static_cast<unsigned char*>(p);
    new (slab) std::atomic<uint64_t>(1);
    if (slab_ != nullptr) ReleaseSlab(slab_);
    slab_ = slab;
    used_ = kSlabHead;
    size_ = size;
  }
  unsigned char* block = slab_ + used_;
  used_ += bytes;
  left_ -= std::min(left_, bytes);
  LiveOf(slab_).fetch_add(1, std::memory_order_relaxed);
  return block;
}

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
    if ((old.b[7] & kOwns) != 0) ::operator delete(PtrOf(old));
  }
  return *this;
}

Text::~Text() {
  if ((rep_.b[7] & kOwns) != 0) ::operator delete(PtrOf(rep_));
}

std::string_view Text::view() const { return TextOf(rep_); }

Value Value::Bool(bool b) {
  Value v;
  v.rep_.b[0] = b ? 1 : 0;
  v.rep_.b[7] = static_cast<unsigned char>(Type::kBool);
  return v;
}

// A double whose lowest byte is zero (integers up to 2^45, and most values
// written by hand) keeps its other seven bytes in place; others take a block.
Value Value::Number(double d) {
  Value v;
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  if ((bits & 0xFF) == 0) {
    SetLow7(v.rep_, bits >> 8);
    v.rep_.b[7] = kKindNumber;
    return v;
  }
  unsigned char* block = NewBlock(1, sizeof d);
  std::memcpy(block + kHead, &d, sizeof d);
  SetPtr(v.rep_, block);
  v.rep_.b[7] = kKindNumber | kOwns;
  return v;
}

Value Value::NumberText(std::string_view text) {
  Value v;
  SetText(v.rep_, text, kKindNumber | kNumberText);
  return v;
}

Value Value::String(std::string_view s) {
  Value v;
  SetText(v.rep_, s, static_cast<unsigned char>(Type::kString));
  return v;
}

Value Value::Container(Type type, size_t n, Arena* arena) {
  Value v;
  v.rep_.b[7] = static_cast<unsigned char>(type);
  if (n == 0) return v;
  const bool object = type == Type::kObject;
  const size_t bytes = arena != nullptr ? Arena::BlockBytes(n, object) : 0;
  unsigned char* data = nullptr;
  if (bytes != 0) {
    data = static_cast<unsigned char*>(arena->Take(bytes));
    SetPtr(v.rep_, data);
    v.rep_.b[6] = static_cast<unsigned char>(n);
    v.rep_.b[7] |= kOwnsBlock | kInSlab;
  } else {
    unsigned char* block = NewBlock(n, object ? sizeof(Member) : sizeof(Value));
    data = block + kHead;
    SetPtr(v.rep_, block);
    v.rep_.b[7] |= kOwnsBlock;
  }
  if (object) {
    auto* members = reinterpret_cast<Member*>(data);
    for (size_t i = 0; i < n; ++i) new (members + i) Member();
  } else {
    auto* items = reinterpret_cast<Value*>(data);
    for (size_t i = 0; i < n; ++i) new (items + i) Value();
  }
  return v;
}

Value Value::ArrayOf(size_t n) { return Container(Type::kArray, n, nullptr); }

Value Value::ArrayOf(size_t n, Arena& arena) { return Container(Type::kArray, n, &arena); }

Value Value::Array(std::vector<Value> items) {
  Value v = ArrayOf(items.size());
  std::span<Value> dst = v.array();
  for (size_t i = 0; i < items.size(); ++i) dst[i] = std::move(items[i]);
  return v;
}

Value Value::ObjectOf(size_t n) { return Container(Type::kObject, n, nullptr); }

Value Value::ObjectOf(size_t n, Arena& arena) { return Container(Type::kObject, n, &arena); }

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
  if (OwnsBlock()) {
    std::memcpy(&d, PtrOf(rep_) + kHead, sizeof d);
    return d;
  }
  const uint64_t bits = Low7(rep_) << 8;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string_view Value::string_value() const {
  return is_string() ? TextOf(rep_) : std::string_view();
}

std::span<const Value> Value::array() const {
  if (!is_array() || !OwnsBlock()) return {};
  const Elements e = ElementsOf(rep_);
  return {reinterpret_cast<const Value*>(e.data), e.n};
}

std::span<Value> Value::array() {
  if (!is_array() || !OwnsBlock()) return {};
  const Elements e = ElementsOf(rep_);
  return {reinterpret_cast<Value*>(e.data), e.n};
}

std::span<const Member> Value::object() const {
  if (!is_object() || !OwnsBlock()) return {};
  const Elements e = ElementsOf(rep_);
  return {reinterpret_cast<const Member*>(e.data), e.n};
}

std::span<Member> Value::object() {
  if (!is_object() || !OwnsBlock()) return {};
  const Elements e = ElementsOf(rep_);
  return {reinterpret_cast<Member*>(e.data), e.n};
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
  const bool in_slab = (rep_.b[7] & kInSlab) != 0;
  if (n == 0) {
    FreeContainerBlock(PtrOf(rep_), in_slab);  // every slot left is empty
    const unsigned char tag = rep_.b[7] & kTypeMask;
    rep_ = Rep();
    rep_.b[7] = tag;
    return;
  }
  if (in_slab) {
    rep_.b[6] = static_cast<unsigned char>(n);
  } else {
    SetCount(PtrOf(rep_), n);
  }
}

Value::Value(const Value& other) {
  if (!other.OwnsBlock()) {
    rep_ = other.rep_;
    return;
  }
  if (other.is_number() && !other.has_number_text()) {
    *this = Number(other.number_double());
    return;
  }
  if (!IsContainer(other)) {
    SetText(rep_, TextOf(other.rep_), other.rep_.b[7] & static_cast<unsigned char>(~kOwnsBlock));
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
  if ((old.b[7] & kOwnsBlock) != 0) {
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
  // the index of the slot being descended into. The slot itself, which held
  // the child container's rep, keeps the link back to the block above it
  // and that block's index: a slab block's index in the link, a heap
  // block's in its head.
  struct Block {
    unsigned char* ptr = nullptr;  // null above the top
    bool object = false;
    bool in_slab = false;
  };
  auto data = [](const Block& b) { return b.in_slab ? b.ptr : b.ptr + kHead; };
  auto slot_of = [&data](const Block& b, size_t index) -> Rep& {
    if (b.object) return reinterpret_cast<Member*>(data(b))[index].value.rep_;
    return reinterpret_cast<Value*>(data(b))[index].rep_;
  };
  auto block_of = [](const Rep& r) {
    return Block{PtrOf(r), (r.b[7] & kTypeMask) == static_cast<unsigned char>(Type::kObject),
                 (r.b[7] & kInSlab) != 0};
  };
  Block parent;
  size_t parent_index = 0;
  Block block = block_of(rep);
  size_t left = ElementsOf(rep).n;
  while (true) {
    if (left == 0) {
      FreeContainerBlock(block.ptr, block.in_slab);
      if (parent.ptr == nullptr) return;
      block = parent;
      left = parent_index;
      uint64_t link = 0;
      std::memcpy(&link, slot_of(block, left).b, sizeof link);
      // NOLINTNEXTLINE(performance-no-int-to-ptr)
      parent.ptr = reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(link & kPtrMask));
      parent.object = ((link >> 48) & 1) != 0;
      parent.in_slab = ((link >> 49) & 1) != 0;
      if (parent.ptr != nullptr) parent_index = parent.in_slab ? (link >> 50) : CountOf(parent.ptr);
      continue;
    }
    --left;
    if (block.object) {
      Text& key = reinterpret_cast<Member*>(data(block))[left].key;
      if ((key.rep_.b[7] & kOwns) != 0) ::operator delete(PtrOf(key.rep_));
    }
    Rep& slot = slot_of(block, left);
    if ((slot.b[7] & kOwnsBlock) == 0) continue;
    const auto type = static_cast<Type>(slot.b[7] & kTypeMask);
    if (type != Type::kArray && type != Type::kObject) {
      ::operator delete(PtrOf(slot));
      continue;
    }
    const Block child = block_of(slot);
    const size_t child_len = ElementsOf(slot).n;
    uint64_t link = reinterpret_cast<uintptr_t>(parent.ptr) | (uint64_t{parent.object} << 48) |
                    (uint64_t{parent.in_slab} << 49);
    if (parent.in_slab) {
      link |= uint64_t{parent_index} << 50;
    } else if (parent.ptr != nullptr) {
      SetCount(parent.ptr, parent_index);
    }
    std::memcpy(slot.b, &link, sizeof link);
    parent = block;
    parent_index = left;
    block = child;
    left = child_len;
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
