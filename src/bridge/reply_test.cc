#include "bridge/reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::bridge {
namespace {

TEST(ReplyTest, MembersAreWrittenInKeyOrderWhateverTheirNumber) {
  // Up to 16 members are kept in place, more elsewhere; both ways sort the
  // same, and equal keys keep their order of adding.
  for (const int count : {1, 16, 17, 40}) {
    SCOPED_TRACE(count);
    std::vector<std::string> keys;  // distinct, in no order
    for (int i = 0; i < count; ++i) keys.push_back("m" + std::to_string(i * 37 % 101));
    Reply reply;
    for (const std::string& key : keys) reply.Int(key, static_cast<int64_t>(key.size()));
    reply.Str("k", "first").Bool("k", true);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::string want = R"({"k":"first","k":true)";
    for (const std::string& key : sorted) {
      want += ",\"" + key + "\":" + std::to_string(key.size());
    }
    want += "}";
    EXPECT_EQ(reply.Finish(), want);
  }
}

}  // namespace
}  // namespace qor::bridge
