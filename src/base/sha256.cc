#include "base/sha256.h"

#include <nettle/sha2.h>

#include <cstdint>

#include "base/strings.h"

namespace qor {

std::string Sha256Hex(std::string_view data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), SHA256_DIGEST_SIZE));
}

}  // namespace qor
