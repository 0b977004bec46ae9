#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qor {

// The 64 lowercase hexadecimal digits of the SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// Appends the first `digits` (at most 64) lowercase hexadecimal digits of the
// SHA-256 of data to out.
void AppendSha256Hex(std::string& out, std::string_view data, size_t digits = 64);

}  // namespace qor
