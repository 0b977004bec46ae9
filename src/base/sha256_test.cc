/*
 * Checks Sha256Hex against published SHA-256 test vectors, among them empty input and input
 * containing a NUL byte. Each case also checks that appending 32 digits keeps the existing "p:"
 * prefix and adds the digest's first half.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qor {
namespace {

TEST(Sha256Hex, KnownVectors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\x00\xFF", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Sha256Hex(c.in), c.want);
    std::string out = "p:";
    AppendSha256Hex(out, c.in, 32);
    EXPECT_EQ(out, "p:" + c.want.substr(0, 32));
  }
}

}  // namespace
}  // namespace qor
