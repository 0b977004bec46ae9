#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

// Concatenates the pieces.
std::string StrCat(std::initializer_list<std::string_view> pieces);

// printf-style formatting with the C library's rules (no locale is ever set, so
// "%.2f" rounds the exact binary value, ties to even). Checked by the compiler.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The plain form of a double ("%v"): shortest round-trip digits, exponent form
// (mantissa, 'e', sign, at least two exponent digits) when the decimal exponent
// is below -4 or at least 6: 120000, 1.234567e+06, 1.5e-05.
std::string FormatPlain(double v);

// A text in double quotes, escaped the way "%q" does it: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes, 0x7F and each invalid UTF-8 byte, \uNNNN or
// \UNNNNNNNN for other non-printable code points; printable characters raw.
std::string Quote(std::string_view s);

// A duration in nanoseconds written the way "%v" writes one: "1h0m5.25s",
// "2m0s", "1.5ms", "250µs", "999ns", "0s".
std::string FormatDuration(int64_t ns);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros and a bare
// point dropped: "2025-01-02T03:04:05.12Z", "2025-01-02T03:04:05Z".
std::string FormatRfc3339(int64_t unix_nanos);

// Parses an integer text: optional '+' or '-', decimal digits, the whole text.
// False when empty, malformed or outside int64.
bool ParseInt64(std::string_view s, int64_t* out);

// Lowercase hexadecimal encoding of bytes, two digits per byte.
std::string HexEncode(std::string_view bytes);

}  // namespace qor
