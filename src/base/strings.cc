/*
 * String helpers: concatenation, printf-style formatting, plain double text, C-style quoting of
 * UTF-8 text, compact duration text, UTC timestamps, strict int64 parsing and hex encoding. Quote
 * decodes code points with utf8::DecodeAt and escapes the ones that are not printable. The
 * duration formatter writes right to left into a stack buffer through FmtInt and FmtFrac.
 */
#include "base/strings.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/utf8.h"

namespace qor {

// The sizes are summed first so that the result is allocated only once.
std::string StrCat(std::initializer_list<std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  std::string out;
  out.reserve(total);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

// Formats into a 256-byte stack buffer first. vsnprintf consumes a va_list, so that first pass
// uses a copy and keeps args for a second pass. A negative length gives "".
std::string StrFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    va_end(args);
    return out;
  }
  auto size = static_cast<size_t>(n);
  if (size < sizeof(small)) {
    out.assign(small, size);
  } else {
    out.resize(size + 1);
    std::vsnprintf(out.data(), size + 1, format, args);
    out.resize(size);
  }
  va_end(args);
  return out;
}

// to_chars in general form picks fixed or exponent notation with the shortest digits that read
// back exactly. Non-finite values get the names NaN, +Inf and -Inf.
std::string FormatPlain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general);
  return std::string(buf, res.ptr);
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes a backslash, the prefix, then exactly `digits` hex digits, most significant first; for
// example, 0x1b with 2 digits gives \x1b.
void AppendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    int32_t cp = utf8::DecodeAt(s, pos, &len);
    if (cp < 0) {
      // A byte that does not decode is shown as \xNN of that single byte.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[pos]), 2);
    } else if (cp < 0x80) {
      switch (cp) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          // Other C0 controls and DEL use \xNN. Printable ASCII passes through raw.
          if (cp < 0x20 || cp == 0x7F) {
            AppendHexEscape(out, 'x', static_cast<uint32_t>(cp), 2);
          } else {
            out.push_back(static_cast<char>(cp));
          }
      }
    } else if (utf8::IsPrint(static_cast<char32_t>(cp))) {
      out.append(s.substr(pos, len));
    } else if (cp < 0x10000) {
      AppendHexEscape(out, 'u', static_cast<uint32_t>(cp), 4);
    } else {
      AppendHexEscape(out, 'U', static_cast<uint32_t>(cp), 8);
    }
    pos += len;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v's decimal digits ending before w; returns the new start.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The digit loop would write nothing for zero.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Writes the low prec digits of v as a fraction (trailing zeros and a bare
// point omitted) ending before w; returns the new start and v without them.
size_t FmtFrac(char* buf, size_t w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(*v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

}  // namespace

// Example: 1500000 ns gives FmtFrac(prec 3) writing ".5", then "1" and "ms", which reads "1.5ms".
std::string FormatDuration(int64_t ns) {
  char buf[40];
  size_t w = sizeof(buf);
  auto u = static_cast<uint64_t>(ns);
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also gives the right magnitude for INT64_MIN.
  if (neg) u = 0 - u;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < 1'000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign go in reverse order because the buffer is filled
      // from the end.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    // Example: 3723500000000 ns gives ".5", then 3723 % 60 = 3, 62 % 60 = 2 minutes and 1 hour,
    // which reads "1h2m3.5s". Whole hours still show "0m0s".
    buf[--w] = 's';
    w = FmtFrac(buf, w, &u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string FormatRfc3339(int64_t unix_nanos) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t secs = unix_nanos / kNanosPerSecond;
  int64_t frac = unix_nanos % kNanosPerSecond;
  // Makes the split a floor division, so -1 ns becomes second -1 plus 999999999 ns, which reads
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  auto t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::string out = StrFormat("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = StrFormat(".%09lld", static_cast<long long>(frac));
    while (digits.back() == '0') digits.pop_back();
    out.append(digits);
  }
  out.push_back('Z');
  return out;
}

bool ParseInt64(std::string_view s, int64_t* out) {
  size_t pos = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    pos = 1;
  }
  if (pos == s.size()) return false;
  // A negative number may reach 2^63, so INT64_MIN parses. Without a sign or any digit, the string
  // is rejected.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<uint64_t>(c - '0');
    // Rejects a digit before the multiplication can pass the limit. For example,
    // 922337203685477580 followed by 8 fails, while followed by 7 it gives INT64_MAX.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string HexEncode(std::string_view bytes) {
  // Two lowercase digits per byte, high nibble first; empty input gives "".
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

}  // namespace qor
