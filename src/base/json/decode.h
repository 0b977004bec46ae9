#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

// Typed decoding of parsed values into the program's records. A member of the
// wrong JSON type is an error that rejects the whole input. null leaves the
// target unchanged (except inside maps of doubles, where it stores 0).
namespace qor::json {

enum class Mode {
  kLenient,  // undeclared keys ignored
  kStrict,   // undeclared keys are an error
};

// Integer literal within int64 only: "1.0", "1e2" and 9223372036854775808 are errors; -0 is 0.
Status DecodeInt64(const Value& v, int64_t* out);
// Any JSON number within double range (1e400 is an error, 1e-400 is 0).
Status DecodeDouble(const Value& v, double* out);
Status DecodeBool(const Value& v, bool* out);
Status DecodeString(const Value& v, std::string* out);
// An arbitrary value with every number converted to a double (1, 1.0 and 1e0
// alike); null stores null. A number beyond the double range is an error.
Status DecodeAny(const Value& v, Value* out);
// An object of arbitrary values, keys exact; null members are stored as null.
Status DecodeAnyMap(const Value& v, std::map<std::string, Value>* out);
// An object of numbers, keys exact; a null member stores 0.
Status DecodeDoubleMap(const Value& v, std::map<std::string, double>* out);

// Applies decode_item to each element of array v in order (null elements
// included). null: nothing happens. Not an array: a type error.
Status DecodeArray(const Value& v, const std::function<Status(const Value&)>& decode_item);

struct Field {
  std::string_view name;  // the declared JSON key
  std::function<Status(const Value&)> decode;
};

// Applies the members of object v in input order to the declared field whose
// name matches by Unicode simple case folding; a later member overrides an
// earlier one. null: nothing happens. Not an object: a type error. An
// undeclared key is ignored (kLenient) or the error `json: unknown field "k"` (kStrict).
// A null element of a list of records decodes as an empty record: the caller
// starts from a default record and calls DecodeObject, which leaves it as is.
Status DecodeObject(const Value& v, Mode mode, std::initializer_list<Field> fields);

}  // namespace qor::json
