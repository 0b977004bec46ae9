#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 helpers. An invalid byte is a byte at which no well-formed sequence
// starts (overlong forms, surrogates, values above U+10FFFF, truncated
// sequences); every helper steps exactly one byte past it.
namespace qor::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[pos]. Sets *len to the bytes consumed (at least
// 1). Returns -1 for an invalid byte (then *len is 1).
int32_t DecodeAt(std::string_view s, size_t pos, size_t* len);

// Appends the UTF-8 encoding of cp.
void Append(std::string& out, char32_t cp);

// Replaces each invalid byte with U+FFFD (EF BF BD).
std::string Sanitize(std::string_view s);
// True when s holds no invalid byte.
bool Valid(std::string_view s);

// The fixed white-space set of 25 code points (U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t cp);

// Removes white space at both ends; stops at an invalid byte.
std::string_view TrimSpace(std::string_view s);
// Splits at every run of white space, dropping empty pieces.
std::vector<std::string_view> Fields(std::string_view s);

// Unicode simple case mappings. Lower-casing turns each invalid byte into
// U+FFFD; upper-casing leaves invalid bytes as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t SimpleLower(char32_t cp);
char32_t SimpleUpper(char32_t cp);

// Unicode simple case folding for key matching: true when a and b are equal
// under it (ASCII letters, plus U+212A KELVIN SIGN ~ k and U+017F LONG S ~ s,
// and every other simple folding pair).
bool EqualFold(std::string_view a, std::string_view b);

// Printable in the "%q" sense: general category L, M, N, P, S, or U+0020.
bool IsPrint(char32_t cp);

}  // namespace qor::utf8
