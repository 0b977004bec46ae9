#pragma once

#include <string_view>

// Helpers shared by the JSON reader, decoder and writer; not for other components.
namespace qor::json::internal {

// Converts the text of a JSON number to the nearest double. Returns false when
// the text is not a number or its magnitude exceeds the double range; a
// magnitude below the smallest subnormal gives zero of the number's sign.
bool NumberTextToDouble(std::string_view text, double* out);

}  // namespace qor::json::internal
