#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace qor::json {

namespace internal {

// The writer's text so far: the first bytes of a string whose size is the
// room, so that bytes are placed without a string's bookkeeping per append.
class TextBuffer {
 public:
  explicit TextBuffer(size_t capacity) { text_.resize(capacity); }
  // Where the next n bytes go; Commit(n) once they are written.
  char* Room(size_t n) {
    if (text_.size() - len_ < n) Grow(n);
    return text_.data() + len_;
  }
  void Commit(size_t n) { len_ += n; }
  void append(const char* p, size_t n) {
    std::memcpy(Room(n), p, n);
    len_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(size_t n, char c) {
    std::memset(Room(n), c, n);
    len_ += n;
  }
  TextBuffer& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  TextBuffer& operator+=(char c) {
    *Room(1) = c;
    ++len_;
    return *this;
  }
  // The text; the buffer is left empty.
  std::string Take();

 private:
  void Grow(size_t n);

  std::string text_;
  size_t len_ = 0;
};

}  // namespace internal

// Streams JSON text by the program's rules: strings escaped with \" \\ \b \f
// \n \r \t, other control bytes as \u00xx, < > & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, each invalid UTF-8 byte as the six characters \ufffd;
// numbers in the ECMAScript form; a non-finite double makes Finish fail.
// Indented output uses two spaces per level, "key": value, and {} / [] inline
// when empty. The caller is responsible for well-formed nesting.
class Writer {
 public:
  explicit Writer(bool indent = false);
  // A writer whose text has room for `capacity` bytes from the start, so
  // that text of a known size is built in one buffer of that size.
  Writer(bool indent, size_t capacity);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  // A key that needs no escaping (printable ASCII without '"', '\\', '<', '>'
  // and '&', as every key the program names itself), written as it is.
  void PlainKey(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Double(double v);
  void Bool(bool b);
  void Null();
  // A record's optional member: left out when the value is empty, 0 (-0 too) or false.
  void OptionalString(std::string_view key, std::string_view v);
  void OptionalInt(std::string_view key, int64_t v);
  void OptionalDouble(std::string_view key, double v);
  void OptionalBool(std::string_view key, bool v);

  // Writes a value; object members in their stored order. Numbers held as
  // text are written in the ECMAScript form of their double value.
  void Write(const Value& v);

  // The text written, or the first failure ("json: unsupported value: NaN").
  Result<std::string> Finish();

 private:
  void BeforeValue();
  void Newline();

  internal::TextBuffer out_;
  bool indent_;
  bool failed_ = false;
  std::string failure_;
  // Per open container: whether it already holds an element.
  std::string stack_;  // 'o'/'a' per level, upper case once non-empty
  bool after_key_ = false;
};

// Appends s to out as a string written by the Writer's rules, quotes
// included.
void AppendQuoted(std::string& out, std::string_view s);

// A double in the ECMAScript number-to-string form: 100, 0.000001, 1e-7,
// 1.5e-10, 1e+21, 123456789012345680000; -0 is written "0". Non-finite: "".
std::string FormatNumber(double v);

// Writes any record that has a `void WriteJson(Writer&, const T&)` overload.
template <typename T>
Result<std::string> Marshal(const T& value, bool indent = false) {
  Writer w(indent);
  WriteJson(w, value);
  return w.Finish();
}

inline void WriteJson(Writer& w, const Value& v) { w.Write(v); }

}  // namespace qor::json
