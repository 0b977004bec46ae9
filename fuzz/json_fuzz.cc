// Parses arbitrary bytes as JSON (whole input and first value) and writes the
// result back, compact and indented; nothing may crash, and a written value
// must parse again to an equal value. Large inputs are read in two passes
// (counting, then filling): padded past that size, an input decodes the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Past the size above which the reader counts first.
constexpr size_t kTwoPassPad = 20000;

// Both parsed to equal values, or both failed with the same message.
void Same(const qor::Result<qor::json::Value>& a, const qor::Result<qor::json::Value>& b) {
  Check(a.has_value() == b.has_value());
  if (a.has_value()) {
    Check(*a == *b);
  } else {
    Check(a.error().message() == b.error().message());
  }
}

void RoundTrip(const qor::json::Value& v, size_t input_size) {
  for (bool indent : {false, true}) {
    // Indented text grows with the square of the depth: keep runs fast.
    if (indent && input_size > 4096) continue;
    qor::Result<std::string> text = qor::json::Marshal(v, indent);
    if (!text.has_value()) continue;  // a number text beyond the double range
    qor::Result<qor::json::Value> back = qor::json::Parse(*text);
    Check(back.has_value());
    // Writing the re-read value gives the same bytes.
    qor::Result<std::string> again = qor::json::Marshal(*back, indent);
    Check(again.has_value() && *again == *text);
  }
  qor::json::Value any;
  if (qor::json::DecodeAny(v, &any)) {
    Check(qor::json::Marshal(any).has_value());
  }
  qor::json::Value copy = v;
  Check(copy == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qor::Result<qor::json::Value> whole = qor::json::Parse(text);
  if (whole.has_value()) RoundTrip(*whole, size);
  qor::Result<qor::json::Value> first = qor::json::ParseFirst(text);
  if (first.has_value()) RoundTrip(*first, size);
  // Whatever parses whole also parses as a first value, to the same value.
  if (whole.has_value()) Check(first.has_value() && *first == *whole);
  if (size <= 4096) {
    std::string padded(kTwoPassPad, ' ');
    padded.append(text);
    Same(whole, qor::json::Parse(padded));
    Same(first, qor::json::ParseFirst(padded));
  }
  return 0;
}
