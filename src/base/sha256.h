#pragma once

#include <string>
#include <string_view>

namespace qor {

// The 64 lowercase hexadecimal digits of the SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace qor
