#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// Packing of fields into a byte string and back, for records kept in memory
// at their exact size: unsigned varints, length-prefixed texts, raw doubles.
// Readers take from the front of a view and give zero or empty past its end.
namespace qor::pack {

inline void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The number of bytes PutVarint writes for v.
inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

inline uint64_t GetVarint(std::string_view& in) {
  uint64_t v = 0;
  for (int shift = 0; !in.empty() && shift < 64; shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

// Signed values as their two's complement bits (small negatives take 10 bytes).
inline void PutInt(std::string& out, int64_t v) { PutVarint(out, static_cast<uint64_t>(v)); }
inline int64_t GetInt(std::string_view& in) { return static_cast<int64_t>(GetVarint(in)); }

inline void PutText(std::string& out, std::string_view s) {
  PutVarint(out, s.size());
  out.append(s);
}

inline std::string_view GetTextView(std::string_view& in) {
  const uint64_t n = GetVarint(in);
  const size_t len = n < in.size() ? static_cast<size_t>(n) : in.size();
  std::string_view s = in.substr(0, len);
  in.remove_prefix(len);
  return s;
}

inline std::string GetText(std::string_view& in) { return std::string(GetTextView(in)); }

inline void PutDouble(std::string& out, double d) {
  char b[sizeof d];
  std::memcpy(b, &d, sizeof d);
  out.append(b, sizeof d);
}

inline double GetDouble(std::string_view& in) {
  double d = 0;
  if (in.size() < sizeof d) {
    in = {};
    return d;
  }
  std::memcpy(&d, in.data(), sizeof d);
  in.remove_prefix(sizeof d);
  return d;
}

}  // namespace qor::pack
