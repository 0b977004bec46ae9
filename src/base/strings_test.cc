/*
 * Unit tests that pin the exact text produced by the qor string helpers: concatenation, printf
 * formatting that rounds the exact binary value with ties to even, shortest round-trip doubles,
 * "%q"-style quoting, durations, RFC 3339 timestamps, strict signed integer parsing and hex
 * encoding. Most tests are tables of input and expected output walked in a loop, with SCOPED_TRACE
 * naming the row that fails. The tests share no state, so they can run in any order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qor {
namespace {

TEST(StrCat, JoinsPieces) {
  EXPECT_EQ(StrCat({}), "");
  // The string_view built with an explicit length of 3 keeps the embedded NUL in "d\0e". The
  // expected value is built with length 6, so it is not cut short at the NUL either.
  EXPECT_EQ(StrCat({"a", "", "bc", std::string_view("d\0e", 3)}), std::string("abcd\0e", 6));
}

TEST(StrFormat, FollowsPrintfRules) {
  EXPECT_EQ(StrFormat("%d|%03d|%03d|%s", -7, 5, 1234, "x"), "-7|005|1234|x");
  struct Case {
    int decimals;
    double v;
    std::string want;
  };
  // Rounds the exact binary value, ties to even.
  const Case cases[] = {
      {0, 2.5, "2"},        {0, 3.5, "4"},          {0, 100.5, "100"},        {0, 62.5, "62"},
      {0, 199.99, "200"},   {2, 100.005, "100.00"}, {2, 0.125, "0.12"},       {2, -0.001, "-0.00"},
      {3, 1.0005, "1.000"}, {4, 0.00005, "0.0001"}, {6, 1.0 / 3, "0.333333"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StrFormat("%.*f", c.decimals, c.v), c.want);
  }
}

TEST(StrFormat, LongOutput) {
  // A 1000-character argument checks that a long result comes back whole and is not truncated.
  std::string big(1000, 'x');
  EXPECT_EQ(StrFormat("<%s>", big.c_str()), "<" + big + ">");
}

// The switch point is the decimal exponent. 999999 has exponent 5 and stays plain, while 1e6 has
// exponent 6 and becomes "1e+06". 0.0001 has exponent -4 and stays plain, while 1.5e-5 has
// exponent -5 and gets a two-digit exponent. 0.1 + 0.2 needs 17 digits to round-trip. Infinity is
// written with an explicit '+'.
TEST(FormatPlain, ShortestRoundTripWithExponentOutsideRange) {
  struct Case {
    double v;
    std::string want;
  };
  const Case cases[] = {
      {120000, "120000"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {999999, "999999"},
      {100000.5, "100000.5"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1.5e-5, "1.5e-05"},
      {-1.2e6, "-1.2e+06"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0050999999999999995, "0.0050999999999999995"},
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatPlain(c.v), c.want);
  }
}

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xE2\x82"
       "A",
       R"("\xe2\x82A")"},
      {"\xFF\xC0\xAF", R"("\xff\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD \xE2\x80\x94",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD \xE2\x80\x94\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Worked example: 3605 s + 250 ms gives 1 h, 0 m and 5.25 s. Once a larger unit is present, the
// zero units below it are still written ("2m0s"). Below one second the largest fitting unit is
// used, and µ is the two bytes C2 B5. The minimum int64 has no positive counterpart, so its
// magnitude ends in ...808.
TEST(FormatDuration, WritesLikeDurationString) {
  constexpr int64_t kMs = 1'000'000;
  constexpr int64_t kS = 1'000'000'000;
  struct Case {
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {250'000, "250\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {kS, "1s"},
      {10 * kS, "10s"},
      {120 * kS, "2m0s"},
      {3605 * kS + 250 * kMs, "1h0m5.25s"},
      {3600 * kS, "1h0m0s"},
      {kS + 1, "1.000000001s"},
      {-1'500'000, "-1.5ms"},
      {-90 * kS, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.ns), c.want);
  }
}

// A negative time rounds down to the earlier second rather than toward zero: -1 ns gives
// 23:59:59.999999999 on the previous day, and -1.5 s gives 23:59:58.5. The int64 extremes cover
// years 1677 and 2262.
TEST(FormatRfc3339, UtcWithTrimmedFraction) {
  struct Case {
    int64_t ns;
    std::string want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1735787045'120000000, "2025-01-02T03:04:05.12Z"},
      {1735787045'000000000, "2025-01-02T03:04:05Z"},
      {1735787045'000000001, "2025-01-02T03:04:05.000000001Z"},
      {951868799'999999999, "2000-02-29T23:59:59.999999999Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1'500'000'000, "1969-12-31T23:59:58.5Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRfc3339(c.ns), c.want);
  }
}

// The table accepts leading zeros and "-0", and accepts exactly the int64 bounds while rejecting
// one past them. It rejects whitespace, a trailing newline, a hex prefix, a decimal point and a
// doubled sign.
TEST(ParseInt64, SignedDecimalWholeText) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"+1", true, 1},
      {"01", true, 1},
      {"-0", true, 0},
      {"-42", true, -42},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"++1", false, 0},
      {" 1", false, 0},
      {"1\n", false, 0},
      {"1x", false, 0},
      {"0x10", false, 0},
      {"1.0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int64_t got = 0;
    EXPECT_EQ(ParseInt64(c.in, &got), c.ok);
    // The output is compared only on success, because the header does not say what *out holds
    // after a failed parse.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(HexEncode, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  // Each byte becomes exactly two lowercase digits, keeping the leading zero, so 00 0f ab ff gives
  // "000fabff".
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

}  // namespace
}  // namespace qor
