#include "cost/pricing.h"

#include <gtest/gtest.h>

namespace qor::cost {
namespace {

TEST(LookupPricingTest, MatchesExactThenLongestPrefixThenSmallestExtension) {
  struct Case {
    std::string provider;
    std::string model;
    std::string want_display;  // empty: not found
  };
  const Case cases[] = {
      {"OpenAI", "GPT-4o-Mini", "GPT-4o Mini"},             // exact after lower-casing
      {"openai", "gpt-4o-latest", "GPT-4o"},                // extends a key at "-"
      {"openai", "gpt-4o-", "GPT-4o"},                      // prefix beats extension
      {"openai", "gpt-4o-mini-high", "GPT-4o Mini"},        // the longer of two prefixes
      {"openai", "gpt-4", ""},                              // "o" follows: no boundary
      {"anthropic", "claude-sonnet-4", "Claude Sonnet 4"},  // a key extends it at "-"
      {"anthropic", "claude", "Claude Haiku 3.5"},          // bytewise smaller extension
      {"openai", "gpt", "GPT-4o"},
      {"openai", "", ""},                              // empty model matches nothing
      {"ollama", "llama3.2", "Llama 3.2 1B (local)"},  // "." is no boundary; smaller of two
      {"ollama", "llama3:8b", "Llama 3 (local)"},
      {"ollama", "llama3/x", "Llama 3 (local)"},
      {"OLLAMA", "LLAMA3.2:3B", "Llama 3.2 3B (local)"},
      {"openai", "gpt-4o\xff", ""},   // an invalid byte becomes U+FFFD
      {"open\xe2\x84\xaa", "x", ""},  // U+212A lowers to k: "openk/x"
      {"", "", ""},
      {"openai/gpt", "4o", ""},  // "openai/gpt/4o" extends nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + "/" + c.model);
    std::optional<TokenPrice> got = LookupPricing(c.provider, c.model);
    if (c.want_display.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->display_name, c.want_display);
    }
  }
}

TEST(LookupPricingTest, UnicodeLowerCasingReachesTheTable) {
  // U+0130 (capital I with dot above) lower-cases to "i" by the simple mapping.
  std::optional<TokenPrice> got = LookupPricing("OPENA\xc4\xb0", "gpt-4o-m\xc4\xb0n\xc4\xb0");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->display_name, "GPT-4o Mini");
}

TEST(LookupPricingTest, ReturnsTheTableRowNotTheAskedTexts) {
  std::optional<TokenPrice> got = LookupPricing("OpenAI", "GPT-4o-Mini");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (TokenPrice{"openai", "gpt-4o-mini", 1.5e-7, 6e-7, "GPT-4o Mini"}));
}

TEST(ModelPricingTest, UnknownPairPricesAtZeroWithGivenTexts) {
  struct Case {
    std::string provider, model, want_display;
  };
  const Case cases[] = {
      {"OpenAI", "GPT-4", "OpenAI/GPT-4 (unknown pricing)"},
      {"openai", "", "openai/ (unknown pricing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_display);
    EXPECT_EQ(ModelPricing(c.provider, c.model),
              (TokenPrice{c.provider, c.model, 0, 0, c.want_display}));
  }
}

TEST(ModelPricingTest, KnownPairGivesTheRow) {
  EXPECT_EQ(ModelPricing("anthropic", "claude-sonnet-4-20250514"),
            (TokenPrice{"anthropic", "claude-sonnet-4-20250514", 3e-6, 1.5e-5, "Claude Sonnet 4"}));
}

}  // namespace
}  // namespace qor::cost
