#include "base/json/reader.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace qor::json {
namespace {

constexpr size_t kMaxDepth = 10000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" starting at text[pos], or -1.
int EscapeAt(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int cu = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) return -1;
    cu = cu * 16 + d;
  }
  return cu;
}

// Rewrites each lone surrogate escape to "\ufffd" (same length), so that it
// decodes as one U+FFFD. Returns nullopt when text needs no change.
std::optional<std::string> RewriteLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  size_t i = 0;
  while (true) {
    size_t p = text.find('\\', i);
    if (p == std::string_view::npos || p + 1 >= text.size()) break;
    int cu = EscapeAt(text, p);
    if (cu < 0xD800 || cu > 0xDFFF) {
      i = p + 2;  // any other escape, including "\\"
      continue;
    }
    if (cu <= 0xDBFF) {
      int next = EscapeAt(text, p + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i = p + 12;  // a well-formed pair
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(p, 6, "\\ufffd");
    i = p + 6;
  }
  return out;
}

// The value of a string or key as read: each invalid UTF-8 byte becomes U+FFFD.
// `scratch` holds the replaced text when there is one.
std::string_view SanitizedText(const char* str, rapidjson::SizeType length, std::string& scratch) {
  std::string_view s(str, length);
  if (utf8::Valid(s)) return s;
  scratch = utf8::Sanitize(s);
  return scratch;
}

// The reader's calls for numbers read as binary, which never come: every
// handler here reads numbers as their text (RawNumber).
struct NumbersAsText {
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
};

// Why a handler stopped the reader.
enum class Stop { kNone, kTooDeep, kTooLarge };

// The first pass over a large input: the number of elements of each
// container, in order of opening, so that the second pass allocates each
// container once at its final size and builds the tree in place; and what
// the containers will take in an arena.
class Counter : public NumbersAsText {
 public:
  explicit Counter(std::vector<uint32_t>& counts) : counts_(counts) {}

  bool Null() { return Add(); }
  bool Bool(bool) { return Add(); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Add(); }
  bool String(const char*, rapidjson::SizeType, bool) { return Add(); }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
  bool StartObject() { return Open(); }
  bool EndObject(rapidjson::SizeType) { return Close(true); }
  bool StartArray() { return Open(); }
  bool EndArray(rapidjson::SizeType) { return Close(false); }

  Stop stop() const { return stop_; }
  size_t arena_bytes() const { return arena_bytes_; }
  Value TakeRoot() { return Value(); }  // the counts are the result
  // The deepest nesting of containers seen.
  size_t max_depth() const { return max_depth_; }

 private:
  bool Add() {
    if (open_.empty()) return true;
    uint32_t& n = counts_[open_.back()];
    if (n == UINT32_MAX) {
      stop_ = Stop::kTooLarge;
      return false;
    }
    ++n;
    return true;
  }
  bool Open() {
    if (!Add()) return false;
    if (open_.size() >= kMaxDepth) {
      stop_ = Stop::kTooDeep;
      return false;
    }
    open_.push_back(counts_.size());
    counts_.push_back(0);
    if (open_.size() > max_depth_) max_depth_ = open_.size();
    return true;
  }
  bool Close(bool object) {
    arena_bytes_ += Arena::BlockBytes(counts_[open_.back()], object);
    open_.pop_back();
    return true;
  }

  std::vector<uint32_t>& counts_;
  std::vector<size_t> open_;  // counts_ index of each open container, outermost first
  size_t max_depth_ = 0;
  size_t arena_bytes_ = 0;
  Stop stop_ = Stop::kNone;
};

// The second pass: builds the tree in place from the counts of the first,
// small containers in an arena.
class Filler : public NumbersAsText {
 public:
  Filler(const std::vector<uint32_t>& counts, size_t max_depth, size_t arena_bytes)
      : counts_(counts), arena_(arena_bytes) {
    frames_.reserve(max_depth);
  }

  bool Null() { return Add(Value()); }
  bool Bool(bool b) { return Add(Value::Bool(b)); }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return Add(Value::NumberText(std::string_view(str, length)));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    std::string scratch;
    return Add(Value::String(SanitizedText(str, length, scratch)));
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    std::string scratch;
    static_cast<Member*>(frames_.back().next())->key = Text(SanitizedText(str, length, scratch));
    return true;
  }
  bool StartObject() {
    Value& slot = Slot();
    slot = Value::ObjectOf(counts_[next_count_++], arena_);
    frames_.push_back(Frame(slot.object().data(), true));
    return true;
  }
  bool StartArray() {
    Value& slot = Slot();
    slot = Value::ArrayOf(counts_[next_count_++], arena_);
    frames_.push_back(Frame(slot.array().data(), false));
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

  Stop stop() const { return Stop::kNone; }  // the first pass has found every fault
  Value TakeRoot() { return std::move(root_); }

 private:
  // An open container's next slot to fill: an array's element, or an
  // object's member (whose key comes first). Slots are 8-aligned, which
  // leaves the lowest bit to tell the two apart.
  class Frame {
   public:
    Frame(void* next, bool object)
        : bits_(reinterpret_cast<uintptr_t>(next) | (object ? 1 : 0)) {}
    void* next() const {
      return reinterpret_cast<void*>(bits_ & ~uintptr_t{1});  // NOLINT(performance-no-int-to-ptr)
    }
    bool object() const { return (bits_ & 1) != 0; }
    void Advance() { bits_ += object() ? sizeof(Member) : sizeof(Value); }

   private:
    uintptr_t bits_;
  };

  Value& Slot() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    void* next = f.next();
    const bool object = f.object();
    f.Advance();
    if (object) return static_cast<Member*>(next)->value;
    return *static_cast<Value*>(next);
  }
  bool Add(Value v) {
    Slot() = std::move(v);
    return true;
  }
  bool End() {
    frames_.pop_back();
    return true;
  }

  const std::vector<uint32_t>& counts_;
  size_t next_count_ = 0;
  Arena arena_;
  std::vector<Frame> frames_;
  Value root_;
};

// Hands the reader's calls to an Events receiver, strings and keys as read
// and numbers as text, and stops the reader beyond the nesting limit.
template <typename E>
class EventAdapter : public NumbersAsText {
 public:
  explicit EventAdapter(E& events) : events_(events) {}

  bool Null() {
    events_.Null();
    return true;
  }
  bool Bool(bool b) {
    events_.Bool(b);
    return true;
  }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    events_.Number(std::string_view(str, length));
    return true;
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    events_.String(SanitizedText(str, length, scratch_));
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    events_.Key(SanitizedText(str, length, scratch_));
    return true;
  }
  bool StartObject() {
    if (!Open()) return false;
    events_.StartObject();
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    events_.EndObject();
    return true;
  }
  bool StartArray() {
    if (!Open()) return false;
    events_.StartArray();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    events_.EndArray();
    return true;
  }

  Stop stop() const { return stop_; }

 private:
  bool Open() {
    if (depth_ >= kMaxDepth) {
      stop_ = Stop::kTooDeep;
      return false;
    }
    ++depth_;
    return true;
  }

  E& events_;
  size_t depth_ = 0;
  Stop stop_ = Stop::kNone;
  std::string scratch_;  // a string or key whose invalid bytes were replaced
};

// 'x' for a printable ASCII byte, '\xNN' otherwise.
std::string QuoteByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "'";
  if (c == '\'' || c == '\\') {
    s += '\\';
    s += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7F) {
    s += static_cast<char>(c);
  } else {
    s += "\\x";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  s += '\'';
  return s;
}

Error SyntaxError(std::string_view text, rapidjson::ParseErrorCode code, size_t offset,
                  bool too_deep) {
  if (too_deep) return Error::Message("exceeded max depth");
  // RapidJSON reports a bad escape at its backslash; point at the offending character.
  bool in_escape = false;
  if (code == rapidjson::kParseErrorStringUnicodeEscapeInvalidHex) {
    offset += 2;
    while (offset < text.size() && HexDigit(text[offset]) >= 0) ++offset;
  } else if (code == rapidjson::kParseErrorStringEscapeInvalid && offset < text.size() &&
             text[offset] == '\\') {
    in_escape = true;
    ++offset;
  }
  if (offset >= text.size()) return Error::Message("unexpected end of JSON input");
  std::string c = QuoteByte(static_cast<unsigned char>(text[offset]));
  switch (code) {
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return Error::Message("invalid character " + c + " after top-level value");
    case rapidjson::kParseErrorObjectMissName:
      return Error::Message("invalid character " + c +
                            " looking for beginning of object key string");
    case rapidjson::kParseErrorObjectMissColon:
      return Error::Message("invalid character " + c + " after object key");
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return Error::Message("invalid character " + c + " after object key:value pair");
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return Error::Message("invalid character " + c + " after array element");
    case rapidjson::kParseErrorStringEscapeInvalid:
      if (in_escape) return Error::Message("invalid character " + c + " in string escape code");
      return Error::Message("invalid character " + c + " in string literal");
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return Error::Message("invalid character " + c + " in \\u hexadecimal character escape");
    case rapidjson::kParseErrorStringMissQuotationMark:
    case rapidjson::kParseErrorStringInvalidEncoding:
      return Error::Message("invalid character " + c + " in string literal");
    case rapidjson::kParseErrorNumberMissFraction:
      return Error::Message("invalid character " + c + " after decimal point in numeric literal");
    case rapidjson::kParseErrorNumberMissExponent:
      return Error::Message("invalid character " + c + " in exponent of numeric literal");
    case rapidjson::kParseErrorNumberTooBig: {
      size_t end = offset;
      while (end < text.size() &&
             std::string_view("+-.0123456789eE").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      return Error::Message("number " + std::string(text.substr(offset, end - offset)) +
                            " out of range");
    }
    default:
      return Error::Message("invalid character " + c + " looking for beginning of value");
  }
}

// Inputs above this size are read twice (counting, then filling), so that
// decoding costs little more than the tree itself.
constexpr size_t kCountFirstAbove = 16 << 10;

template <unsigned kFlags, typename Stream, typename Handler>
Status Run(Stream& stream, std::string_view text, bool first_only, Handler& handler) {
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, handler);
  if (!ok) {
    const Stop why = handler.stop();
    if (why == Stop::kTooLarge) return Error::Message("JSON container too large");
    return SyntaxError(text, ok.Code(), ok.Offset(), why == Stop::kTooDeep);
  }
  // A NUL byte looks like the end of input to the reader.
  if (!first_only && stream.Tell() != text.size()) {
    return SyntaxError(text, rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell(), false);
  }
  return OkStatus();
}

template <unsigned kFlags, typename Handler>
Status RunInPlace(std::string_view text, bool first_only, Handler& handler) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  return Run<kFlags>(stream, text, first_only, handler);
}

// Reads a NUL-terminated copy of text, where the reader hands over strings
// and numbers where they stand (decoding escapes in place) instead of
// copying each. A NUL byte within text stops the reader there, as it does
// reading in place. (The reader's 16-byte string scan is not used: it takes
// the control bytes 0x1A-0x1F for ordinary ones.)
template <unsigned kFlags, typename Handler>
Status RunCopy(std::string_view text, bool first_only, Handler& handler) {
  std::string copy(text);
  rapidjson::InsituStringStream stream(copy.data());
  return Run<kFlags | rapidjson::kParseInsituFlag>(stream, text, first_only, handler);
}

template <unsigned kFlags>
Result<Value> ParseText(std::string_view text, bool first_only) {
  if (text.size() <= kCountFirstAbove) {
    TreeBuilder builder;
    EventAdapter<TreeBuilder> events(builder);
    if (Status s = RunCopy<kFlags>(text, first_only, events); !s.has_value()) return s.error();
    return builder.Take();
  }
  std::vector<uint32_t> counts;
  // At most one container per bracket byte: the counts need no spare room.
  counts.reserve(static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; })));
  size_t depth = 0;
  size_t arena_bytes = 0;
  {
    Counter counter(counts);
    if (Status s = RunInPlace<kFlags>(text, first_only, counter); !s.has_value()) return s.error();
    depth = counter.max_depth();
    arena_bytes = counter.arena_bytes();
  }
  Filler filler(counts, depth, arena_bytes);
  if (Status s = RunInPlace<kFlags>(text, first_only, filler); !s.has_value()) return s.error();
  return filler.TakeRoot();
}

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Calls parse with the input as the reader is to see it: each lone
// surrogate escape rewritten so that it reads as U+FFFD.
template <typename F>
auto WithLoneSurrogatesReplaced(std::string_view input, F parse) {
  std::optional<std::string> rewritten = RewriteLoneSurrogates(input);
  return parse(rewritten ? std::string_view(*rewritten) : input);
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  return WithLoneSurrogatesReplaced(text,
                                    [](std::string_view t) { return ParseText<kFlags>(t, false); });
}

Result<Value> ParseFirst(std::string_view text) {
  return WithLoneSurrogatesReplaced(text, [](std::string_view t) {
    return ParseText<kFlags | rapidjson::kParseStopWhenDoneFlag>(t, true);
  });
}

Status ParseEvents(std::string_view text, Events& events) {
  return WithLoneSurrogatesReplaced(text, [&events](std::string_view t) {
    EventAdapter<Events> adapter(events);
    if (t.size() <= kCountFirstAbove) return RunCopy<kFlags>(t, false, adapter);
    return RunInPlace<kFlags>(t, false, adapter);
  });
}

TreeBuilder::TreeBuilder() {
  values_.reserve(32);
  keys_.reserve(32);
  open_.reserve(8);
}

void TreeBuilder::Null() { Add(Value()); }
void TreeBuilder::Bool(bool b) { Add(Value::Bool(b)); }
void TreeBuilder::Number(std::string_view text) { Add(Value::NumberText(text)); }
void TreeBuilder::String(std::string_view s) { Add(Value::String(s)); }
void TreeBuilder::Key(std::string_view key) { keys_.emplace_back(key); }
void TreeBuilder::StartObject() { Open(); }
void TreeBuilder::StartArray() { Open(); }

void TreeBuilder::EndObject() {
  const size_t first = open_.back();
  const size_t n = values_.size() - first;
  Value v = Value::ObjectOf(n);
  std::span<Member> members = v.object();
  const size_t first_key = keys_.size() - n;
  for (size_t i = 0; i < n; ++i) {
    members[i].key = std::move(keys_[first_key + i]);
    members[i].value = std::move(values_[first + i]);
  }
  keys_.resize(first_key);
  Close(std::move(v));
}

void TreeBuilder::EndArray() {
  const size_t first = open_.back();
  Value v = Value::ArrayOf(values_.size() - first);
  std::span<Value> items = v.array();
  for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(values_[first + i]);
  Close(std::move(v));
}

Value TreeBuilder::Take() {
  Value v = values_.empty() ? Value() : std::move(values_.front());
  values_.clear();
  keys_.clear();
  open_.clear();
  return v;
}

void TreeBuilder::Add(Value v) { values_.push_back(std::move(v)); }

void TreeBuilder::Open() { open_.push_back(values_.size()); }

void TreeBuilder::Close(Value v) {
  values_.resize(open_.back());
  open_.pop_back();
  Add(std::move(v));
}

}  // namespace qor::json
