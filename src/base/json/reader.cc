#include "base/json/reader.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <iterator>
#include <optional>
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

// Builds a Value from the reader's events without recursion. Every value read
// and every open container sits on one flat stack with the key it belongs to;
// a closing container takes its children off the top in one move, so each
// container's vector is allocated once at its final size.
class Builder {
 public:
  Builder() { stack_.reserve(32); }

  bool Null() { return Add(Value()); }
  bool Bool(bool b) { return Add(Value::Bool(b)); }
  // Only RawNumber is called with kParseNumbersAsStringsFlag.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    return Add(Value::NumberText(std::string(str, length)));
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    return Add(Value::String(utf8::Sanitize(std::string_view(str, length))));
  }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    key_ = utf8::Sanitize(std::string_view(str, length));
    return true;
  }
  bool StartObject() { return Open(); }
  bool EndObject(rapidjson::SizeType) {
    const size_t first = open_.back() + 1;
    std::vector<Member> members(std::make_move_iterator(stack_.begin() + Offset(first)),
                                std::make_move_iterator(stack_.end()));
    return Close(Value::Object(std::move(members)));
  }
  bool StartArray() { return Open(); }
  bool EndArray(rapidjson::SizeType) {
    const size_t first = open_.back() + 1;
    std::vector<Value> items;
    items.reserve(stack_.size() - first);
    for (size_t i = first; i < stack_.size(); ++i) items.push_back(std::move(stack_[i].value));
    return Close(Value::Array(std::move(items)));
  }

  bool too_deep() const { return too_deep_; }
  Value TakeRoot() { return stack_.empty() ? Value() : std::move(stack_.front().value); }

 private:
  static std::ptrdiff_t Offset(size_t i) { return static_cast<std::ptrdiff_t>(i); }

  // Pushes a value with the pending key (an array element's key is unused).
  bool Add(Value v) {
    Member& m = stack_.emplace_back();
    m.key.swap(key_);
    m.value = std::move(v);
    return true;
  }
  bool Open() {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(stack_.size());
    return Add(Value());
  }
  // Drops the children of the innermost open container and puts `v` in its slot.
  bool Close(Value v) {
    const size_t slot = open_.back();
    open_.pop_back();
    stack_.erase(stack_.begin() + Offset(slot + 1), stack_.end());
    stack_[slot].value = std::move(v);
    return true;
  }

  std::vector<Member> stack_;  // values read and containers still open, in input order
  std::vector<size_t> open_;   // stack_ index of each open container, outermost first
  std::string key_;            // the key read for the next value
  bool too_deep_ = false;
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

Result<Value> ParseWith(std::string_view input, bool first_only) {
  std::optional<std::string> rewritten = RewriteLoneSurrogates(input);
  std::string_view text = rewritten ? std::string_view(*rewritten) : input;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  Builder builder;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult ok =
      first_only ? reader.Parse<kFlags | rapidjson::kParseStopWhenDoneFlag>(stream, builder)
                 : reader.Parse<kFlags>(stream, builder);
  if (!ok) return SyntaxError(text, ok.Code(), ok.Offset(), builder.too_deep());
  // A NUL byte looks like the end of input to the reader.
  if (!first_only && stream.Tell() != text.size()) {
    return SyntaxError(text, rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell(), false);
  }
  return builder.TakeRoot();
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseWith(text, false); }

Result<Value> ParseFirst(std::string_view text) { return ParseWith(text, true); }

}  // namespace qor::json
