#pragma once

#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace qor::json {

// Parses exactly one JSON value with only space, tab, LF and CR around it.
// Each invalid UTF-8 byte in a string or key becomes U+FFFD; a lone surrogate
// escape becomes one U+FFFD; nesting deeper than 10000 levels is an error.
// Numbers keep their text. Error messages describe the fault, e.g.
// "unexpected end of JSON input" or "invalid character 'x' after top-level value".
Result<Value> Parse(std::string_view text);

// Parses the first JSON value of text (leading white space allowed) and
// ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);

}  // namespace qor::json
