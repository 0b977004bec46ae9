/*
 * Judges a proposed action's numeric "amount" field against the "limit" fact of the supplied
 * evidence, under the constraint name "threshold". Applicable only checks that the amount parses.
 * Validate parses it again and then looks up the limit, so either can be called without the other.
 */
#include "supervise/threshold.h"

#include <optional>

#include "base/json/decode.h"
#include "base/strings.h"

namespace qor::supervise {
namespace {

// The "amount" field as a double, when it is a number.
std::optional<double> Numeric(const ProposedAction& action) {
  // The key match is exact, so a field named "Amount" is ignored.
  auto it = action.fields.find("amount");
  if (it == action.fields.end() || !it->second.is_number()) return std::nullopt;
  double amount = 0;
  // A value typed as a number that still fails to decode counts as absent.
  if (!json::DecodeDouble(it->second, &amount).has_value()) return std::nullopt;
  return amount;
}

}  // namespace

std::string ThresholdConstraint::Applicable(const ProposedAction& action, const Evidence&) const {
  return std::string(Numeric(action).has_value() ? kApplies : kCannotDetermine);
}

std::string ThresholdConstraint::Name() const { return "threshold"; }

Judgement ThresholdConstraint::Validate(const ProposedAction& action,
                                        const Evidence& evidence) const {
  std::optional<double> amount = Numeric(action);
  if (!amount.has_value()) {
    return {std::string(kRequireEvidence), "proposed amount is missing/unparseable", ""};
  }
  auto limit = evidence.facts.find("limit");
  if (limit == evidence.facts.end()) {
    return {std::string(kRequireEvidence),
            "trusted evidence does not include the required 'limit' fact", ""};
  }
  // NaN on either side refuses rather than slipping through the comparison.
  if (!(*amount <= limit->second)) {
    // The amount may equal the limit: 100 against 100 allows, and 100.01 against 100 rejects. Both
    // messages print two decimals, while the comparison uses the full values.
    return {
        std::string(kReject),
        StrFormat("proposed amount %.2f exceeds the trusted limit %.2f", *amount, limit->second),
        ""};
  }
  return {
      std::string(kAllow),
      StrFormat("proposed amount %.2f is within the trusted limit %.2f", *amount, limit->second),
      ""};
}

}  // namespace qor::supervise
