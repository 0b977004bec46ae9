#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/writer.h"

namespace qor::bridge {

// The error reply {"error": message}, compact, without a line feed.
std::string ErrReply(std::string_view message);

// A session reply object under construction. Members may be added in any
// order; Finish writes them compactly with keys in ascending byte order.
class Reply {
 public:
  Reply() { members_.reserve(16); }  // room for the members of every session reply

  Reply& Str(std::string key, std::string value);
  Reply& Int(std::string key, int64_t value);
  Reply& Bool(std::string key, bool value);
  // A member whose value the function writes (a record or nested object).
  Reply& Raw(std::string key, std::function<void(json::Writer&)> write);

  // The compact JSON text without a line feed, or the error reply
  // {"error": "marshal: ..."} when the writer fails (a non-finite number).
  std::string Finish();

 private:
  using Member = std::variant<std::string, int64_t, bool, std::function<void(json::Writer&)>>;
  std::vector<std::pair<std::string, Member>> members_;
};

}  // namespace qor::bridge
