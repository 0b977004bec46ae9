/*
 * Converts parsed JSON values into typed C++ targets: scalars, maps of strings to values or
 * doubles, arrays and objects with declared fields. The scalar and map decoders leave their target
 * unchanged on null and on failure, while DecodeArray and DecodeObject pass elements and members
 * to caller callbacks and add " in element i" or " in field "name"" to the errors that come back.
 * Number text goes through std::from_chars, and LeadingExponent tells an out-of-range overflow (an
 * error) from an underflow (signed zero). DecodeAny rewrites a copy, without recursion, into a
 * form with double numbers and sorted, deduplicated object keys.
 */
#include "base/json/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/internal.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qor::json {
namespace internal {

namespace {

// The decimal exponent of the first significant digit of a JSON number text
// (saturated to +-2^40), or nullopt when the text has no non-zero digit.
std::optional<int64_t> LeadingExponent(std::string_view text) {
  // Counts and the exponent stop growing near kCap, so a text with huge digit runs or exponents
  // cannot overflow int64 in the sum returned below.
  constexpr int64_t kCap = int64_t{1} << 40;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t int_digits = 0;  // significant digits before the point
  int64_t lead = 0;        // position of the first significant digit after the point (1-based)
  bool seen = false;
  // Leading zeros of the integer part are skipped; from the first non-zero digit on every digit
  // counts, so "0120" gives int_digits 3.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (seen || text[i] != '0') {
      seen = true;
      if (int_digits < kCap) ++int_digits;
    }
  }
  // lead is set only while no integer digit was significant: "0.005" gives lead 3.
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t pos = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (pos < kCap) ++pos;
      if (!seen && text[i] != '0') {
        seen = true;
        lead = pos;
      }
    }
  }
  // No non-zero digit, as in "0.000e999": the value is zero at any exponent, which the caller
  // treats as underflow.
  if (!seen) return std::nullopt;
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // Digits past the cap are consumed but ignored, so the exponent saturates instead of
    // overflowing.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (exp < kCap) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // Examples: "123.4e5" gives 3 - 1 + 5 = 7 (1.234e7); "0.00012" gives -4 (1.2e-4); "-0.5e-400"
  // gives -1 - 400 = -401.
  return (int_digits > 0 ? int_digits - 1 : -lead) + exp;
}

}  // namespace

bool NumberTextToDouble(std::string_view text, double* out) {
  const char* end = text.data() + text.size();
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), end, d);
  // Unconsumed trailing characters reject the text whatever the conversion status.
  if (ptr != end) return false;
  if (ec == std::errc()) {
    *out = d;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: too large is an error, too small rounds to zero.
  std::optional<int64_t> lead = LeadingExponent(text);
  // A leading exponent of 0 or more means a magnitude of at least 1, so "1e400" (lead 400)
  // overflowed; a negative one, as "1e-400" (lead -400), underflowed and becomes a zero of the
  // text's sign.
  if (lead && *lead >= 0) return false;
  *out = !text.empty() && text[0] == '-' ? -0.0 : 0.0;
  return true;
}

}  // namespace internal

namespace {

// Tags an error that DecodeObject passes up unchanged, without field context.
constexpr Condition kBare("");

// Wrapping Error(kBare) makes Is(kBare) hold, so DecodeArray and DecodeObject pass this error up
// without element or field context, even from a nested record.
Error UnknownField(std::string_view key) {
  return Error::Wrap("json: unknown field " + Quote(key), Error(kBare));
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kNumber:
      return "number";
    case Value::Type::kString:
      return "string";
    case Value::Type::kArray:
      return "array";
    case Value::Type::kObject:
      return "object";
  }
  // Reached only for a type value outside the listed enumerators.
  return "value";
}

Error TypeError(const Value& v, std::string_view target) {
  return Error::Message(std::string("json: cannot unmarshal ") + TypeName(v) + " into " +
                        std::string(target));
}

// A number built from a double has no text; FormatPlain supplies one for the message.
std::string NumberText(const Value& v) {
  return v.has_number_text() ? std::string(v.number_text()) : FormatPlain(v.number_double());
}

// Converts v to a double when it is a number.
Status NumberToDouble(Value& v) {
  // Non-numbers, null included, pass untouched; out-of-range number text fails here and stops
  // ToAnyForm.
  if (!v.is_number()) return OkStatus();
  double d = 0;
  QOR_TRY(DecodeDouble(v, &d));
  // Value::Number drops the text, so 1, 1.0 and 1e0 become equal values.
  v = Value::Number(d);
  return OkStatus();
}

// Orders an object's members by key (bytes) and keeps the last of repeated keys,
// as a map of dynamically typed values holds them.
void CanonicalizeMembers(Value& object) {
  std::span<Member> members = object.object();
  // Stable, so among repeated keys the input order survives and the last one is kept.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // kept never exceeds i, so each move overwrites a slot already moved on or skipped. Keys b(1),
  // a, b(3) sort to a, b(1), b(3); b(1) is skipped because its successor has the same key, leaving
  // a, b(3) and kept 2.
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  object.Shrink(kept);
}

// Puts v (in place, without recursion) into dynamically typed form: every
// number a double, every object's members canonical.
Status ToAnyForm(Value& root) {
  // An explicit stack keeps deep nesting off the call stack.
  std::vector<Value*> work{&root};
  while (!work.empty()) {
    Value* v = work.back();
    work.pop_back();
    // An error leaves root half converted; DecodeAny works on a copy, so its caller never sees
    // that.
    QOR_TRY(NumberToDouble(*v));
    // Canonicalizing before taking the children's addresses matters: the sort and Shrink move
    // members, so earlier pointers would reach wrong or dropped values.
    if (v->is_object()) CanonicalizeMembers(*v);
    for (Value& c : v->array()) work.push_back(&c);
    for (Member& m : v->object()) work.push_back(&m.value);
  }
  return OkStatus();
}

}  // namespace

Status DecodeInt64(const Value& v, int64_t* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_number()) return TypeError(v, "int64");
  if (!v.has_number_text()) {
    // Double path: NaN and infinities fail the range test, 1.5 differs from its truncation, 0x1p63
    // is one past the range and -0x1p63 becomes INT64_MIN.
    double d = v.number_double();
    // [-2^63, 2^63) holds exactly the doubles that convert without overflow.
    if (d != std::trunc(d) || !(d >= -0x1p63 && d < 0x1p63)) {
      return Error::Message("json: cannot unmarshal number " + NumberText(v) + " into int64");
    }
    *out = static_cast<int64_t>(d);
    return OkStatus();
  }
  const std::string_view text = v.number_text();
  int64_t n = 0;
  // Integer from_chars takes only an optional '-' and digits, so "1.0" and "1e2" stop early and
  // fail the end check; values past int64 give result_out_of_range; "-0" gives 0.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return Error::Message("json: cannot unmarshal number " + std::string(text) + " into int64");
  }
  *out = n;
  return OkStatus();
}

Status DecodeDouble(const Value& v, double* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_number()) return TypeError(v, "number");
  if (!v.has_number_text()) {
    *out = v.number_double();
    return OkStatus();
  }
  double d = 0;
  // Overflowing text is an error here; underflowing text yields a signed zero.
  if (!internal::NumberTextToDouble(v.number_text(), &d)) {
    return Error::Message("json: cannot unmarshal number " + std::string(v.number_text()) +
                          " into double");
  }
  *out = d;
  return OkStatus();
}

Status DecodeBool(const Value& v, bool* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_bool()) return TypeError(v, "bool");
  *out = v.bool_value();
  return OkStatus();
}

Status DecodeString(const Value& v, std::string* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) return TypeError(v, "string");
  *out = v.string_value();
  return OkStatus();
}

Status DecodeAny(const Value& v, Value* out) {
  // Converting a copy means a failure such as "1e400" deep inside leaves *out as it was; null is
  // stored as null, unlike the other decoders.
  Value copy = v;
  QOR_TRY(ToAnyForm(copy));
  *out = std::move(copy);
  return OkStatus();
}

Status DecodeAnyMap(const Value& v, std::map<std::string, Value>* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return TypeError(v, "object");
  // Built apart and assigned at the end: failure leaves *out untouched, success replaces every
  // earlier entry.
  std::map<std::string, Value> result;
  for (const Member& m : v.object()) {
    Value item;
    QOR_TRY(DecodeAny(m.value, &item));
    // Keys compare exactly, without case folding; of repeated keys the last one assigned wins.
    result[std::string(m.key)] = std::move(item);
  }
  *out = std::move(result);
  return OkStatus();
}

Status DecodeDoubleMap(const Value& v, std::map<std::string, double>* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return TypeError(v, "object");
  std::map<std::string, double> result;
  for (const Member& m : v.object()) {
    double d = 0;
    // Checked here to add the key to the message; null passes and stores 0, because DecodeDouble
    // leaves d untouched.
    if (!m.value.is_null() && !m.value.is_number()) {
      return Error::Wrap("", TypeError(m.value, "number"), " in key " + Quote(m.key));
    }
    // Range errors from DecodeDouble come back without the key.
    QOR_TRY(DecodeDouble(m.value, &d));
    result[std::string(m.key)] = d;
  }
  *out = std::move(result);
  return OkStatus();
}

Status DecodeArray(const Value& v, const std::function<Status(const Value&)>& decode_item) {
  if (v.is_null()) return OkStatus();
  if (!v.is_array()) return TypeError(v, "array");
  // Effects of elements before a failing one stay; nothing is undone.
  for (size_t i = 0; i < v.array().size(); ++i) {
    Status s = decode_item(v.array()[i]);
    if (!s) {
      // Context accumulates innermost first, as in "... in field "id" in element 1 in field
      // "items"".
      if (s.error().Is(kBare)) return s;
      return Error::Wrap("", s.error(), " in element " + std::to_string(i));
    }
  }
  return OkStatus();
}

Status DecodeObject(const Value& v, Mode mode, std::initializer_list<Field> fields) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return TypeError(v, "object");
  for (const Member& m : v.object()) {
    // An exact name wins over a case-folded one.
    const Field* match = nullptr;
    // Exact byte matches are tried over all fields before any folded match; among folded matches
    // the first declared field wins.
    for (const Field& f : fields) {
      if (f.name == m.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (utf8::EqualFold(f.name, m.key)) {
          match = &f;
          break;
        }
      }
    }
    // Strict mode stops at the first unknown key, after earlier members were already applied.
    if (match == nullptr) {
      if (mode == Mode::kStrict) return UnknownField(m.key);
      continue;
    }
    // Members apply in input order, so a later one for the same field overrides an earlier one,
    // unless it is null, which the scalar decoders ignore.
    Status s = match->decode(m.value);
    if (!s) {
      if (s.error().Is(kBare)) return s;
      // The declared name is quoted, not the key as written, so an error under "KIND" says "kind".
      return Error::Wrap("", s.error(), " in field " + Quote(match->name));
    }
  }
  return OkStatus();
}

}  // namespace qor::json
