#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::cost {

// The price of one model, in dollars per token.
struct TokenPrice {
  std::string provider;
  std::string model;
  double input_per_token = 0;
  double output_per_token = 0;
  std::string display_name;

  bool operator==(const TokenPrice&) const = default;
};

// Looks a provider and model up in the built-in price table. The key is the
// provider and model lower-cased by Unicode simple mapping, joined by "/";
// the exact key wins, then the longest table key the key extends at "-", "/"
// or ":", then the bytewise smallest table key extending the key at such a
// character. Returns the table's own row, or nullopt. Thread-safe.
std::optional<TokenPrice> LookupPricing(std::string_view provider, std::string_view model);

// The price of a provider and model: the table row LookupPricing finds, or
// zero prices with the display name "<provider>/<model> (unknown pricing)"
// made from the texts as given. Never fails; thread-safe.
TokenPrice ModelPricing(std::string_view provider, std::string_view model);

}  // namespace qor::cost
