/*
 * Table tests that pin down the first-match order and the in-word substring hits of
 * ClassifyTaskType, including how Unicode lower-casing affects matches. They also cover the
 * case-sensitive message matching of ClassifyToolError.
 */
#include "runtime/classify.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::runtime {
namespace {

TEST(ClassifyTaskTypeTest, FirstMatchingTypeWins) {
  struct Case {
    std::string task;
    std::string want;
  };
  const Case cases[] = {
      {"First collect the data, finally plot it", "multi_step"},
      {"First of all, which framework is best?", "ranking"},
      {"first, first and first again", "general"},
      {"a, b, c, d", "multi_step"},
      {"a, b, c", "general"},
      {"Do it step by step and then stop", "multi_step"},
      {"Explain this function", "coding"},
      {"What is the best database?", "ranking"},
      {"Show me the summary", "summarization"},
      {"WHY?", "reasoning"},
      {"", "general"},
      {"Buy a laptop", "ranking"},
      {"Target the audience", "retrieval"},
      {"Should I refactor?", "coding"},
      {"Give me a TL;DR recap", "summarization"},
      {"Pros and cons of Go", "reasoning"},
      {"Look up the weather", "retrieval"},
      {"Hello there", "general"},
      {"\xC3\x89VALUATE this", "general"},  // É lower-cases to é, not e
      {"EVALUATE this", "reasoning"},
      {"\xE2\x84\xAA" "EY POINTS", "summarization"},  // KELVIN SIGN lower-cases to k
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(ClassifyTaskType(c.task), c.want);
  }
}

TEST(ClassifyToolErrorTest, CaseSensitiveSubstrings) {
  static constexpr Condition kFailed("tool failed");
  struct Case {
    std::string text;
    context::ErrorType want;
  };
  // Matching uses the message exactly as written, so "Params Required" and an empty message both
  // fall to kToolFailed.
  const Case cases[] = {
      {"missing required params: owner", context::ErrorType::kToolMisuse},
      {"params required", context::ErrorType::kToolMisuse},
      {"Params Required", context::ErrorType::kToolFailed},
      {"no handler for tool x", context::ErrorType::kToolNotFound},
      {"HTTP 404", context::ErrorType::kToolFailed},
      {"401 unauthorized", context::ErrorType::kToolFailed},
      {"rate limit", context::ErrorType::kToolFailed},
      {"", context::ErrorType::kToolFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClassifyToolError(Error::Message(c.text)), c.want);
  }
  // An error that carries a condition still matches "no handler" in its message.
  EXPECT_EQ(ClassifyToolError(Error(kFailed, "no handler")), context::ErrorType::kToolNotFound);
}

}  // namespace
}  // namespace qor::runtime
