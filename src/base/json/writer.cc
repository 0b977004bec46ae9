#include "base/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/internal.h"
#include "base/utf8.h"

namespace qor::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 when written as it is, else 1: escaped when ASCII, or the
// start of a sequence to check.
constexpr auto kNeedsEscape = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<size_t>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<size_t>(c)] = 1;
  return t;
}();

template <typename Out>
void AppendEscapedAscii(Out& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '<':
      out += "\\u003c";
      break;
    case '>':
      out += "\\u003e";
      break;
    case '&':
      out += "\\u0026";
      break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// The index of the first byte at or after `i` that is not written as it is
// when ASCII: a control byte, '"', '\\', '<', '>', '&', or any byte of 0x80 and
// above (which starts a sequence to check); s.size() when there is none.
size_t PlainAsciiEnd(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time. As signed bytes, those of 0x80 and above are
  // negative, so one comparison finds them with the control bytes; '<' and '>'
  // are the two bytes that become '>' with bit 1 set, '"' and '&' the two that
  // become '&' with bit 2 set.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i bit1 = _mm_set1_epi8(0x02);
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i bit2 = _mm_set1_epi8(0x04);
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(x, bit1), gt),
                                  _mm_cmpeq_epi8(_mm_or_si128(x, bit2), amp)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (kNeedsEscape[p[i]] != 0) return i;
  }
  return n;
}

// Appends s as a quoted string. Runs of bytes written as they are (plain
// ASCII and valid sequences other than U+2028/U+2029) are appended at once.
template <typename Out>
void AppendQuotedTo(Out& out, std::string_view s) {
  size_t i = PlainAsciiEnd(s, 0);
  if (i == s.size()) {
    // The common case, a string written as it is.
    if constexpr (std::is_same_v<Out, internal::TextBuffer>) {
      char* d = out.Room(s.size() + 2);
      d[0] = '"';
      std::memcpy(d + 1, s.data(), s.size());
      d[s.size() + 1] = '"';
      out.Commit(s.size() + 2);
    } else {
      out += '"';
      out.append(s);
      out += '"';
    }
    return;
  }
  out += '"';
  size_t run = 0;  // start of the pending run of bytes written unchanged
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kNeedsEscape[c] == 0) {
        i = PlainAsciiEnd(s, i + 1);
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendEscapedAscii(out, c);
      run = ++i;
      continue;
    }
    size_t len = 1;
    int32_t cp = utf8::DecodeAt(s, i, &len);
    if (cp >= 0 && cp != 0x2028 && cp != 0x2029) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (cp < 0) {
      out += "\\ufffd";
      len = 1;
    } else {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    }
    i += len;
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedTo(out, s); }

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "";
  if (v == 0) return "0";
  // A whole number below 2^53 has the digits of its integer: the form below
  // writes them without an exponent.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v > -kExact && v < kExact && std::trunc(v) == v) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(v));
    return std::string(digits, end);
  }
  // Shortest round-trip digits, e.g. "-1.2345e+02".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // ECMAScript Number::toString: k digits, decimal point after n of them.
  int k = static_cast<int>(digits.size());
  int n = exp + 1;
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

Writer::Writer(bool indent) : Writer(indent, 256) {}  // most replies fit without growing

Writer::Writer(bool indent, size_t capacity) : out_(capacity), indent_(indent) {}

void internal::TextBuffer::Grow(size_t n) { text_.resize(std::max(2 * text_.size(), len_ + n)); }

std::string internal::TextBuffer::Take() {
  text_.resize(len_);
  len_ = 0;
  return std::move(text_);
}

void Writer::Newline() {
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  char& top = stack_.back();
  if (top == 'A') out_ += ',';
  top = 'A';
  if (indent_) Newline();
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_ += 'o';
}

void Writer::EndObject() {
  bool filled = !stack_.empty() && stack_.back() == 'O';
  if (!stack_.empty()) stack_.pop_back();
  if (filled && indent_) Newline();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_ += 'a';
}

void Writer::EndArray() {
  bool filled = !stack_.empty() && stack_.back() == 'A';
  if (!stack_.empty()) stack_.pop_back();
  if (filled && indent_) Newline();
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  if (!stack_.empty()) {
    char& top = stack_.back();
    if (top == 'O') out_ += ',';
    top = 'O';
  }
  if (indent_) Newline();
  AppendQuotedTo(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::PlainKey(std::string_view key) {
  bool comma = false;
  if (!stack_.empty()) {
    char& top = stack_.back();
    comma = top == 'O';
    top = 'O';
  }
  after_key_ = true;
  if (!indent_) {
    // Compact: the comma, the quoted key and the colon at once.
    char* d = out_.Room(key.size() + 4);
    size_t n = 0;
    if (comma) d[n++] = ',';
    d[n++] = '"';
    std::memcpy(d + n, key.data(), key.size());
    n += key.size();
    d[n++] = '"';
    d[n++] = ':';
    out_.Commit(n);
    return;
  }
  if (comma) out_ += ',';
  if (indent_) Newline();
  out_ += '"';
  out_ += key;
  out_ += indent_ ? "\": " : "\":";
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuotedTo(out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char* d = out_.Room(24);
  auto [end, ec] = std::to_chars(d, d + 24, v);
  out_.Commit(static_cast<size_t>(end - d));
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    if (!failed_) {
      failed_ = true;
      failure_ = std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                             : v > 0       ? "+Inf"
                                                                           : "-Inf");
    }
    out_ += "null";
    return;
  }
  out_ += FormatNumber(v);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::OptionalString(std::string_view key, std::string_view v) {
  if (v.empty()) return;
  Key(key);
  String(v);
}

void Writer::OptionalInt(std::string_view key, int64_t v) {
  if (v == 0) return;
  Key(key);
  Int(v);
}

void Writer::OptionalDouble(std::string_view key, double v) {
  if (v == 0) return;  // -0 too
  Key(key);
  Double(v);
}

void Writer::OptionalBool(std::string_view key, bool v) {
  if (!v) return;
  Key(key);
  Bool(v);
}

void Writer::Write(const Value& v) {
  // Containers still being written, with the index of the next child.
  struct Frame {
    const Value* value;
    size_t next;
  };
  std::vector<Frame> open;
  auto begin = [&](const Value& x) {
    switch (x.type()) {
      case Value::Type::kNull:
        Null();
        break;
      case Value::Type::kBool:
        Bool(x.bool_value());
        break;
      case Value::Type::kNumber: {
        double d = x.number_double();
        if (x.has_number_text() && !internal::NumberTextToDouble(x.number_text(), &d)) {
          d = x.number_text().starts_with('-') ? -HUGE_VAL : HUGE_VAL;
        }
        Double(d);
        break;
      }
      case Value::Type::kString:
        String(x.string_value());
        break;
      case Value::Type::kArray:
        BeginArray();
        open.push_back({&x, 0});
        break;
      case Value::Type::kObject:
        BeginObject();
        open.push_back({&x, 0});
        break;
    }
  };
  begin(v);
  while (!open.empty()) {
    const Value* top = open.back().value;
    size_t i = open.back().next++;
    if (top->is_array()) {
      if (i < top->array().size()) {
        begin(top->array()[i]);
      } else {
        EndArray();
        open.pop_back();
      }
    } else if (i < top->object().size()) {
      const Member& m = top->object()[i];
      Key(m.key);
      begin(m.value);
    } else {
      EndObject();
      open.pop_back();
    }
  }
}

Result<std::string> Writer::Finish() {
  if (failed_) return Error::Message(failure_);
  return out_.Take();
}

}  // namespace qor::json
