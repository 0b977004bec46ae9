/*
 * Maps a provider and model to per-token dollar prices from a fixed table. LookupPricing
 * lower-cases both texts into a "provider/model" key and tries three passes in turn. First comes
 * an exact key match. Next comes the longest table key that the key extends at a boundary
 * character. Last comes the bytewise smallest table key that extends the key at such a character.
 * ModelPricing wraps the lookup with a zero-price fallback.
 */
#include "cost/pricing.h"

#include <array>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"

namespace qor::cost {
namespace {

struct PriceRow {
  std::string_view key;
  std::string_view provider;
  std::string_view model;
  double input_per_token;
  double output_per_token;
  std::string_view display_name;
};

// The built-in price table; keys are "provider/model" in lower case.
constexpr std::array<PriceRow, 7> kPriceTable = {{
    {"anthropic/claude-sonnet-4-20250514", "anthropic", "claude-sonnet-4-20250514", 3e-6, 1.5e-5,
     "Claude Sonnet 4"},
    {"anthropic/claude-haiku-3-5", "anthropic", "claude-haiku-3-5", 8e-7, 4e-6, "Claude Haiku 3.5"},
    {"openai/gpt-4o", "openai", "gpt-4o", 2.5e-6, 1e-5, "GPT-4o"},
    {"openai/gpt-4o-mini", "openai", "gpt-4o-mini", 1.5e-7, 6e-7, "GPT-4o Mini"},
    {"ollama/llama3", "ollama", "llama3", 0, 0, "Llama 3 (local)"},
    {"ollama/llama3.2:1b", "ollama", "llama3.2:1b", 0, 0, "Llama 3.2 1B (local)"},
    {"ollama/llama3.2:3b", "ollama", "llama3.2:3b", 0, 0, "Llama 3.2 3B (local)"},
}};

bool IsBoundary(char c) { return c == '-' || c == '/' || c == ':'; }

// True when `longer` starts with `shorter` and continues with a boundary character.
bool ExtendsAtBoundary(std::string_view longer, std::string_view shorter) {
  // A boundary must follow the shared prefix: "openai/gpt-4o-latest" extends "openai/gpt-4o"
  // because '-' follows, but "openai/gpt-4o" does not extend "openai/gpt-4" because 'o' follows.
  return longer.size() > shorter.size() && longer.substr(0, shorter.size()) == shorter &&
         IsBoundary(longer[shorter.size()]);
}

TokenPrice ToPrice(const PriceRow& row) {
  return TokenPrice{std::string(row.provider), std::string(row.model), row.input_per_token,
                    row.output_per_token, std::string(row.display_name)};
}

}  // namespace

std::optional<TokenPrice> LookupPricing(std::string_view provider, std::string_view model) {
  std::string key = utf8::ToLower(provider);
  key += '/';
  key += utf8::ToLower(model);

  for (const PriceRow& row : kPriceTable) {
    if (row.key == key) return ToPrice(row);
  }
  // This pass is reached only when no exact key matched, and it prefers a more specific table key.
  // With "openai/gpt-4o-mini-high", both "openai/gpt-4o" and "openai/gpt-4o-mini" qualify, and the
  // longer one wins.
  const PriceRow* best = nullptr;
  for (const PriceRow& row : kPriceTable) {
    if (ExtendsAtBoundary(key, row.key) && (best == nullptr || row.key.size() > best->key.size())) {
      best = &row;
    }
  }
  if (best != nullptr) return ToPrice(*best);
  // Here best is still null, so this pass starts fresh. With "openai/gpt", both "openai/gpt-4o"
  // and "openai/gpt-4o-mini" extend the key at '-', and the bytewise smaller "openai/gpt-4o" is
  // kept. An empty model gives "openai/", which no row extends, because the next character is a
  // letter.
  for (const PriceRow& row : kPriceTable) {
    if (ExtendsAtBoundary(row.key, key) && (best == nullptr || row.key < best->key)) best = &row;
  }
  if (best != nullptr) return ToPrice(*best);
  return std::nullopt;
}

TokenPrice ModelPricing(std::string_view provider, std::string_view model) {
  // A found row carries the table's own lower-case provider and model, not the texts the caller
  // passed.
  if (std::optional<TokenPrice> found = LookupPricing(provider, model)) return *std::move(found);
  TokenPrice price;
  price.provider = std::string(provider);
  price.model = std::string(model);
  // The fallback keeps the caller's texts unchanged, including their casing, and leaves both
  // prices at zero.
  price.display_name = StrCat({provider, "/", model, " (unknown pricing)"});
  return price;
}

}  // namespace qor::cost
