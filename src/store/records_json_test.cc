/*
 * Checks the exact compact JSON of each record type: key order, a sub-second timestamp, sorted map
 * keys and a default-constructed record.
 */
#include "store/records_json.h"

#include <gtest/gtest.h>

namespace qor::store {
namespace {

TEST(RecordsJsonTest, WritesKeysInDeclarationOrder) {
  ToolStatsRecord s{"web_search", 10, 7, 3, 1, 8, 1'700'000'000'500'000'000, 3};
  auto got = json::Marshal(s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            R"({"tool_id":"web_search","total_calls":10,"successes":7,"failures":3,)"
            R"("consecutive_fails":1,"avg_latency_ms":8,"last_used":"2023-11-14T22:13:20.5Z",)"
            R"("last_error_type":3})");

  // The tools are given as b then a but are written as a then b, because the map sorts its keys.
  QueryPatternRecord p{"pages web", {{"b", 2}, {"a", 1}}, 4, 1'700'000'000'000'000'000};
  auto got_p = json::Marshal(p);
  ASSERT_TRUE(got_p.has_value());
  EXPECT_EQ(*got_p, R"({"pattern":"pages web","successful_tools":{"a":1,"b":2},"total_queries":4,)"
                    R"("last_used":"2023-11-14T22:13:20Z"})");

  // A default record writes its empty map as {} and its zero timestamp as the zero instant in UTC.
  QueryPatternRecord empty;
  EXPECT_EQ(
      *json::Marshal(empty),
      R"({"pattern":"","successful_tools":{},"total_queries":0,"last_used":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qor::store
