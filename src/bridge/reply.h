#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/writer.h"

namespace qor::bridge {

// The error reply {"error": message}, compact, without a line feed.
std::string ErrReply(std::string_view message);

// A session reply object under construction. Members may be added in any
// order; Finish writes them compactly with keys in ascending byte order. Keys
// and texts are referenced, not copied: build and finish a reply in one
// expression, so that temporaries passed in live until Finish.
class Reply {
 public:
  Reply() = default;

  Reply& Str(std::string_view key, std::string_view value);
  Reply& Int(std::string_view key, int64_t value);
  Reply& Bool(std::string_view key, bool value);
  // A member whose value the function writes (a record or nested object).
  Reply& Raw(std::string_view key, std::function<void(json::Writer&)> write);

  // The compact JSON text without a line feed, or the error reply
  // {"error": "marshal: ..."} when the writer fails (a non-finite number).
  std::string Finish();

 private:
  enum class Kind { kStr, kInt, kBool, kRaw };
  struct Member {
    std::string_view key;
    Kind kind;
    std::string_view text;  // kStr
    int64_t number;         // kInt; kBool: 0 or 1; kRaw: the index into raws_
  };
  void Add(const Member& m);

  // The members in order of adding: the first kInline in place (enough for
  // every session reply), all of them in spill_ once there are more.
  static constexpr size_t kInline = 16;
  std::array<Member, kInline> inline_;
  std::vector<Member> spill_;
  size_t count_ = 0;
  std::vector<std::function<void(json::Writer&)>> raws_;
};

}  // namespace qor::bridge
