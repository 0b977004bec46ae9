/*
 * Byte-level UTF-8 helpers built on one strict decoder, DecodeAt. Sanitize, Valid, TrimSpace,
 * Fields, ToLower, ToUpper and EqualFold all walk text with it and step one byte over each invalid
 * byte. AsciiPrefix skips ASCII runs eight bytes at a time, so Valid and Sanitize only decode the
 * non-ASCII parts. Case mapping, folding and printability for non-ASCII code points come from
 * utf8proc, with a few entries overridden to keep the mappings one-to-one. No function keeps
 * state.
 */
#include "base/utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace qor::utf8 {
namespace {

// Continuation bytes have the form 10xxxxxx, that is 0x80-0xBF.
bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of leading bytes of s below 0x80, tested eight at a time.
size_t AsciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    // memcpy reads the eight bytes without needing alignment. The mask tests the top bit of every
    // byte at once, so byte order does not matter. The byte loop after it then finds the exact
    // position of the first non-ASCII byte.
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080u) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Simple case folding (the common and simple entries of Unicode case
// folding): the full folding where it is one code point, the few simple-only
// entries, and the code point itself otherwise.
char32_t SimpleFold(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  }
  if (cp == 0x1E9E) return 0xDF;  // LATIN CAPITAL LETTER SHARP S folds to sharp s.
  // Greek capitals with prosgegrammeni fold to the small letters with ypogegrammeni.
  if ((cp >= 0x1F88 && cp <= 0x1F8F) || (cp >= 0x1F98 && cp <= 0x1F9F) ||
      (cp >= 0x1FA8 && cp <= 0x1FAF)) {
    // In these three ranges each capital sits 8 above its small letter, so for example 0x1F88
    // folds to 0x1F80.
    return cp - 8;
  }
  if (cp == 0x1FBC) return 0x1FB3;
  if (cp == 0x1FCC) return 0x1FC3;
  if (cp == 0x1FFC) return 0x1FF3;
  utf8proc_int32_t buf[4];
  int boundclass = 0;
  // The full case folding from utf8proc is used only when it is exactly one code point. A folding
  // of several code points, such as ß to "ss", or a negative error count leaves cp unchanged, so ß
  // never matches "ss".
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 4,
                                               UTF8PROC_CASEFOLD, &boundclass);
  if (n == 1) return static_cast<char32_t>(buf[0]);
  return cp;  // Only a multi-character folding (or none): folds to itself.
}

}  // namespace

// *len is set to 1 before any check, so every return of -1 leaves it at 1. Lead bytes 0x80-0xC1
// are either continuation bytes or overlong two-byte leads. Worked example: E2 82 AC gives
// (2<<12)|(0x02<<6)|0x2C = 0x20AC.
int32_t DecodeAt(std::string_view s, size_t pos, size_t* len) {
  *len = 1;
  if (pos >= s.size()) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t left = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  if (c0 < 0xC2) return -1;
  if (c0 < 0xE0) {
    if (left < 2 || !IsCont(p[1])) return -1;
    *len = 2;
    return static_cast<int32_t>(((c0 & 0x1Fu) << 6) | (p[1] & 0x3Fu));
  }
  if (c0 < 0xF0) {
    if (left < 3) return -1;
    // The second-byte range is narrowed per lead byte. After E0 it must be A0-BF, which rejects
    // overlong three-byte forms. After ED it must be 80-9F, which rejects the surrogates
    // D800-DFFF. Since both bounds lie within 80-BF, the range test also checks that it is a
    // continuation byte.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi || !IsCont(p[2])) return -1;
    *len = 3;
    return static_cast<int32_t>(((c0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
  }
  if (c0 < 0xF5) {
    if (left < 4) return -1;
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0 the second byte must be 90-BF, which rejects overlong forms. After F4 it must be
    // 80-8F, which keeps the value at or below U+10FFFF. Lead bytes F5-FF fall through to -1.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || !IsCont(p[2]) || !IsCont(p[3])) return -1;
    *len = 4;
    return static_cast<int32_t>(((c0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                                ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu));
  }
  return -1;
}

void Append(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF become U+FFFD, so the appended bytes are well-formed.
  // Worked example: 0xE9 gives 0xC0|3 = C3 and then 0x80|0x29 = A9.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Sanitize(std::string_view s) {
  size_t pos = AsciiPrefix(s);
  // The fast path copies the text unchanged when everything after the ASCII prefix is valid.
  if (pos == s.size() || Valid(s.substr(pos))) return std::string(s);
  std::string out;
  // Each replacement turns one byte into three, so the extra 8 bytes are only a starting capacity.
  out.reserve(s.size() + 8);
  out.append(s.substr(0, pos));
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      const size_t run = AsciiPrefix(s.substr(pos));
      out.append(s.substr(pos, run));
      pos += run;
      continue;
    }
    size_t len = 0;
    // An invalid byte has len 1, so every bad byte gets its own EF BF BD.
    if (DecodeAt(s, pos, &len) < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(pos, len));
    }
    pos += len;
  }
  return out;
}

bool Valid(std::string_view s) {
  size_t pos = AsciiPrefix(s);
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      pos += AsciiPrefix(s.substr(pos));
      continue;
    }
    size_t len = 0;
    if (DecodeAt(s, pos, &len) < 0) return false;
    pos += len;
  }
  return true;
}

bool IsSpace(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the white-space character starting at pos, or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t pos) {
  size_t len = 0;
  int32_t cp = DecodeAt(s, pos, &len);
  // An invalid byte decodes to -1 and is never white space, so a lone 0x85 continuation byte is
  // not read as U+0085.
  return (cp >= 0 && IsSpace(static_cast<char32_t>(cp))) ? len : 0;
}

// Length of the white-space character ending at end (exclusive), or 0 when
// the last character there is not white space or is an invalid byte.
size_t SpaceBefore(std::string_view s, size_t end) {
  // Precondition: end is at least 1. The walk steps back over at most three continuation bytes to
  // reach a candidate lead byte and then decodes forward. If that sequence does not end exactly at
  // end, the last byte is not a whole character and 0 is returned. Example: in "x\x85", decoding
  // from 'x' ends before end, so nothing is trimmed.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  size_t len = 0;
  int32_t cp = DecodeAt(s, start, &len);
  if (cp < 0 || start + len != end) return 0;
  return IsSpace(static_cast<char32_t>(cp)) ? len : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = SpaceBefore(s, end);
    // The check that end - n stays at or after start keeps the back scan from reaching into the
    // part already skipped at the front.
    if (n == 0 || end - n < start) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // npos means the scan is not inside a field.
  size_t field_start = std::string_view::npos;
  while (pos < s.size()) {
    size_t n = SpaceAt(s, pos);
    if (n > 0) {
      if (field_start != std::string_view::npos) {
        out.push_back(s.substr(field_start, pos - field_start));
        field_start = std::string_view::npos;
      }
      pos += n;
      continue;
    }
    size_t len = 0;
    // Only the length is used, so invalid bytes become part of a field one byte at a time, as in
    // "x\xFFy".
    DecodeAt(s, pos, &len);
    if (field_start == std::string_view::npos) field_start = pos;
    pos += len;
  }
  if (field_start != std::string_view::npos) out.push_back(s.substr(field_start));
  return out;
}

char32_t SimpleLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  // Values above U+10FFFF are returned unchanged and never passed to utf8proc.
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t SimpleUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp;
  if (cp > 0x10FFFF) return cp;
  // Sharp s has no simple upper-case mapping; the library maps it to U+1E9E.
  if (cp == 0xDF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    int32_t cp = DecodeAt(s, pos, &len);
    if (cp < 0) {
      Append(out, kReplacement);
    } else if (cp < 0x80) {
      // An ASCII code point stays ASCII after lowering, so it is pushed as a single byte without
      // Append.
      out.push_back(static_cast<char>(SimpleLower(static_cast<char32_t>(cp))));
    } else {
      Append(out, SimpleLower(static_cast<char32_t>(cp)));
    }
    pos += len;
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t len = 0;
    int32_t cp = DecodeAt(s, pos, &len);
    if (cp < 0) {
      // An invalid byte has len 1, so exactly that raw byte is copied.
      out.push_back(s[pos]);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>(SimpleUpper(static_cast<char32_t>(cp))));
    } else {
      Append(out, SimpleUpper(static_cast<char32_t>(cp)));
    }
    pos += len;
  }
  return out;
}

// Both texts are walked one code point at a time in lockstep, so a one-to-many folding can never
// match. Folding is computed only when the two code points differ.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0;
    size_t lb = 0;
    int32_t ca = DecodeAt(a, i, &la);
    int32_t cb = DecodeAt(b, j, &lb);
    if (ca < 0 || cb < 0) {
      // An invalid byte matches only the identical invalid byte.
      if (ca >= 0 || cb >= 0 || a[i] != b[j]) return false;
    } else if (ca != cb &&
               SimpleFold(static_cast<char32_t>(ca)) != SimpleFold(static_cast<char32_t>(cb))) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both texts must be used up, so a prefix never matches: "ab" against "a" is false.
  return i == a.size() && j == b.size();
}

// Letters, marks, numbers, punctuation and symbols count as printable. Separators other than
// U+0020, controls, format characters, private use, surrogates and unassigned code points do not,
// so U+00A0 (a space separator) and U+00AD (a format character) are not printable.
bool IsPrint(char32_t cp) {
  if (cp == 0x20) return true;
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace qor::utf8
