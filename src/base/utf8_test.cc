/*
 * Tests for the qor::utf8 helpers. They check strict decoding step by step and against Valid, then
 * sanitizing and encoding. The remaining tests cover the fixed white-space set, trimming and
 * splitting on it, simple case mapping, case-fold equality and printability. Table rows are
 * checked in loops under SCOPED_TRACE.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qor::utf8 {
namespace {

TEST(Utf8DecodeAt, StepsOneByteOverEachInvalidByte) {
  struct Case {
    std::string in;
    std::vector<int32_t> cps;  // -1 for an invalid byte
  };
  // A row lists one result per decode step. Every byte of an invalid sequence yields its own -1,
  // for example E2 82 followed by 'A' gives -1, -1, 'A'. U+FFFE still decodes as an ordinary code
  // point.
  const Case cases[] = {
      {"A", {'A'}},
      {"\xC3\xA9", {0xE9}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
      {"\xEF\xBF\xBE", {0xFFFE}},
      {"\xE2\x82\x41", {-1, -1, 'A'}},         // truncated sequence
      {"\xC0\xAF", {-1, -1}},                  // overlong
      {"\xE0\x80\xAF", {-1, -1, -1}},          // overlong
      {"\xED\xA0\x80", {-1, -1, -1}},          // surrogate
      {"\xF4\x90\x80\x80", {-1, -1, -1, -1}},  // above U+10FFFF
      {"\xF5\x80", {-1, -1}},
      {"\x80z", {-1, 'z'}},
      {"\xF0\x9F\x98", {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<int32_t> got;
    size_t pos = 0;
    while (pos < c.in.size()) {
      size_t len = 0;
      int32_t cp = DecodeAt(c.in, pos, &len);
      got.push_back(cp);
      // This is an ASSERT rather than an EXPECT because a zero length would leave the while loop
      // stuck at the same position.
      ASSERT_GE(len, 1u);
      if (cp < 0) {
        EXPECT_EQ(len, 1u);
      }
      pos += len;
    }
    EXPECT_EQ(got, c.cps);
    // Valid must agree with the decode walk: it is false exactly when some step returned -1.
    EXPECT_EQ(Valid(c.in), std::find(got.begin(), got.end(), -1) == got.end());
  }
}

TEST(Utf8Sanitize, ReplacesEachInvalidByte) {
  // The U+FFFD already in the input (EF BF BD) is kept as it is. Only E2, 82 and FF are invalid,
  // and each becomes one replacement.
  EXPECT_EQ(Sanitize("a\xE2\x82"
                     "A\xEF\xBF\xBD\xFF"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "A\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(Sanitize("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8Append, EncodesEveryLength) {
  std::string out;
  // The four code points cover the one-, two-, three- and four-byte encodings.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) Append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8IsSpace, ExactlyTheFixedSet) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces) EXPECT_TRUE(IsSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
  // These are near misses just outside the set: 0x84 next to 0x85, 0x200B just past the
  // 0x2000-0x200A range, and 0xFEFF.
  const char32_t others[] = {0x00, 0x08,   0x0E,   0x1C,   0x1F,   0x21,
                             0x84, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD};
  for (char32_t cp : others) EXPECT_FALSE(IsSpace(cp)) << std::hex << static_cast<uint32_t>(cp);
}

TEST(Utf8TrimSpace, TrimsUnicodeSpaceAndStopsAtInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In " \xC2 " the truncated lead byte is an invalid byte. Trimming stops at it from both sides,
  // so it survives.
  const Case cases[] = {
      {" \t\r\n x y \r\n", "x y"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // U+200B, U+FEFF kept
      {" \xFF x \x85 ", "\xFF x \x85"},  // a lone continuation byte is not U+0085
      {" \xC2 ", "\xC2"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Utf8Fields, SplitsAtRunsOfSpace) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  // Invalid bytes never split a field: "x\xFFy" stays whole, and the lone C2 forms a field of its
  // own.
  const Case cases[] = {
      {"  a  b\t\nc ", {"a", "b", "c"}},
      {"a\xE3\x80\x80"
       "b\xC2\xA0\xC2\xA0"
       "c",
       {"a", "b", "c"}},
      {"x\xFFy \xC2", {"x\xFFy", "\xC2"}},
      {" \t ", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

TEST(Utf8Case, SimpleMappings) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  // Every case is mapped per code point with no context. Final sigma stays ς when lowered and
  // becomes Σ when raised. The titlecase Dž maps down to dž and up to DŽ. The last row shows the
  // asymmetry: lowering replaces invalid bytes with U+FFFD, while raising keeps them raw.
  const Case cases[] = {
      {"Hello World", "hello world", "HELLO WORLD"},
      {"\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},          // ß has no simple upper case
      {"\xE1\xBA\x9E", "\xC3\x9F", "\xE1\xBA\x9E"},  // ẞ
      {"\xC4\xB0", "i", "\xC4\xB0"},                 // İ
      {"\xC4\xB1", "\xC4\xB1", "I"},                 // ı
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},         // KELVIN SIGN
      {"\xC5\xBF", "\xC5\xBF", "S"},                 // ſ
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
      {"\xCE\xA3\xCF\x83\xCF\x82", "\xCF\x83\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3\xCE\xA3"},
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},              // Dž titlecase
      {"\xE1\xBE\x80", "\xE1\xBE\x80", "\xE1\xBE\x88"},  // ᾀ
      {"A\xE2\x82"
       "b\xFF",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       "A\xE2\x82"
       "B\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
}

TEST(Utf8EqualFold, SimpleCaseFoldingEquivalence) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"a", "", false},
      {"ab", "a", false},
      {"\xE2\x84\xAA", "k", true},  // KELVIN SIGN
      {"\xE2\x84\xAA", "K", true},
      {"\xC5\xBF", "s", true},  // LONG S
      {"\xC5\xBF", "S", true},
      {"\xC4\xB0", "i", false},  // İ
      {"\xC4\xB0", "I", false},
      {"\xC4\xB1", "i", false},  // ı
      {"\xC4\xB1", "I", false},
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß ~ ẞ
      {"\xC3\x9F", "ss", false},
      {"\xC2\xB5", "\xCE\xBC", true},  // MICRO SIGN ~ μ
      {"\xC2\xB5", "\xCE\x9C", true},
      {"\xCF\x82", "\xCE\xA3", true},  // ς ~ Σ
      {"\xC3\x89", "\xC3\xA9", true},
      {"\xC3\x89", "e", false},
      {"\xE1\xBE\x88", "\xE1\xBE\x80", true},
      {"a\xFF", "A\xFF", true},  // identical invalid bytes
      {"\xFF", "\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},  // invalid byte vs valid U+FFFD
      {"\xC3", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // Each pair is also checked with the arguments swapped, which tests that the relation is
    // symmetric.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(Utf8IsPrint, LettersMarksNumbersPunctuationSymbolsAndSpace) {
  // U+0301, a combining mark, counts as printable. U+00A0 and U+3000 are space separators and do
  // not. U+E000 (private use) and U+0378 (unassigned) do not count either.
  const char32_t printable[] = {U' ', U'a', U'~', 0xE9, 0x301, 0x20AC, 0x1F600, 0xFFFD, 0x4E2D};
  for (char32_t cp : printable) EXPECT_TRUE(IsPrint(cp)) << std::hex << static_cast<uint32_t>(cp);
  const char32_t not_printable[] = {0x00,   0x1F,   0x7F,   0x85,    0xA0,   0xAD,
                                    0x2028, 0xFEFF, 0xE000, 0xE0001, 0x0378, 0x3000};
  for (char32_t cp : not_printable)
    EXPECT_FALSE(IsPrint(cp)) << std::hex << static_cast<uint32_t>(cp);
}

}  // namespace
}  // namespace qor::utf8
