/*
 * Hashes data with nettle's SHA-256 and appends the digest as lowercase hex. Sha256Hex is the
 * append onto an empty string with all 64 digits.
 */
#include "base/sha256.h"

#include <nettle/sha2.h>

#include <cstdint>

namespace qor {

std::string Sha256Hex(std::string_view data) {
  std::string out;
  AppendSha256Hex(out, data);
  return out;
}

void AppendSha256Hex(std::string& out, std::string_view data, size_t digits) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
  constexpr char kDigits[] = "0123456789abcdef";
  char hex[2 * SHA256_DIGEST_SIZE];
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    // The high nibble comes first in each byte's pair of digits.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  // A digits value above 64 is clamped to 64, and 0 appends nothing.
  out.append(hex, digits < sizeof hex ? digits : sizeof hex);
}

}  // namespace qor
