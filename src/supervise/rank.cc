/*
 * Checks that the option an action chose sits at the price rank the evidence requests. Validate
 * narrows the evidence's options to candidates (only direct ones when nonstop_only), collects
 * their distinct prices as ascending tiers, and maps the chosen option's price to a 1-based tier.
 * A match gives ALLOW, and a mismatch gives REJECT with the smallest id at the requested tier as
 * the suggestion. Any gap in the evidence gives REQUIRE_EVIDENCE. Equal prices share a rank, so
 * ranks count price tiers, not options.
 */
#include "supervise/rank.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "base/strings.h"

namespace qor::supervise {
namespace {

// The distinct prices of the candidates in ascending order (exact double
// equality, so 0 and -0 are one tier). NaN is never a tier.
std::vector<double> DistinctSortedPrices(const std::vector<const Option*>& candidates) {
  std::vector<double> tiers;
  for (const Option* option : candidates) {
    // NaN compares unequal to everything, so without this skip each NaN would pass the find check
    // and add a tier, and NaN would also break the ordering the sort relies on.
    if (std::isnan(option->price)) continue;
    if (std::find(tiers.begin(), tiers.end(), option->price) == tiers.end()) {
      tiers.push_back(option->price);
    }
  }
  std::sort(tiers.begin(), tiers.end());
  return tiers;
}

// The price of the first option with exactly this id, if any.
const double* PriceOfOption(const Evidence& evidence, const std::string& id) {
  for (const Option& option : evidence.options) {
    // The search covers all options, not just candidates, so under nonstop_only a non-direct
    // option still yields a price, which is then looked up among the direct tiers.
    if (option.id == id) return &option.price;
  }
  return nullptr;
}

// The 0-based position of price among the tiers, or -1.
int64_t IndexOfPrice(const std::vector<double>& tiers, double price) {
  for (size_t i = 0; i < tiers.size(); ++i) {
    if (tiers[i] == price) return static_cast<int64_t>(i);
  }
  return -1;
}

// The smallest id (byte order) among the candidates priced exactly at price.
std::string FirstOptionAtPrice(const std::vector<const Option*>& candidates, double price) {
  const Option* best = nullptr;
  for (const Option* option : candidates) {
    if (option->price != price) continue;
    // Ties at the target price go to the smallest id by byte comparison, so the suggestion does
    // not depend on option order.
    if (best == nullptr || option->id < best->id) best = option;
  }
  return best == nullptr ? std::string() : best->id;
}

// An integer as "%lld" writes it.
std::string IntText(int64_t v) {
  char buf[24];
  // 24 bytes hold the 20 characters of the most negative int64.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// A price as "%.0f" writes it: rounded to a whole number, in full.
std::string PriceText(double v) {
  char buf[400];  // room for the largest finite double
  // If the fixed conversion fails, the text comes from StrFormat with %.0f instead.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return ec == std::errc() ? std::string(buf, end) : StrFormat("%.0f", v);
}

Judgement RequireEvidence(std::string reason) {
  return {std::string(kRequireEvidence), std::move(reason), ""};
}

}  // namespace

// Every action is judged; this constraint never answers DOES_NOT_APPLY or CANNOT_DETERMINE.
std::string RankConstraint::Applicable(const ProposedAction&, const Evidence&) const {
  return std::string(kApplies);
}

std::string RankConstraint::Name() const { return "rank"; }

Status RankConstraint::ValidateEvidence(const Evidence& evidence) const {
  if (evidence.requested_rank <= 0) {
    return Error::Message(StrFormat("the rank constraint requires requested_rank >= 1 (got %lld)",
                                    static_cast<long long>(evidence.requested_rank)));
  }
  return OkStatus();
}

Judgement RankConstraint::Validate(const ProposedAction& action, const Evidence& evidence) const {
  const int64_t requested = evidence.requested_rank;
  // Each failed precondition gives REQUIRE_EVIDENCE with an empty suggestion, not REJECT, because
  // the action cannot yet be judged.
  if (requested <= 0) {
    return RequireEvidence(
        "the rank constraint requires requested_rank >= 1, but none was provided; supply the "
        "requested rank as trusted evidence");
  }
  if (!evidence.evidence_complete) {
    return RequireEvidence(
        "the candidate set is not asserted complete; gather the complete relevant option set "
        "(all direct options when nonstop-only), then re-propose the requested rank");
  }
  std::vector<const Option*> candidates;
  for (const Option& option : evidence.options) {
    if (!evidence.nonstop_only || option.is_direct) candidates.push_back(&option);
  }
  if (candidates.empty()) {
    return RequireEvidence(
        "no rankable candidates in the evidence; cannot verify the requested rank");
  }
  const std::vector<double> tiers = DistinctSortedPrices(candidates);
  const uint64_t tier_count = tiers.size();
  // requested is positive here, so the cast is exact; with 3 tiers, a requested rank of 4 stops
  // here.
  if (tier_count < static_cast<uint64_t>(requested)) {
    return RequireEvidence(StrFormat(
        "requested rank %lld exceeds the %llu distinct price tiers established by the evidence; "
        "gather more candidates or correct the rank",
        static_cast<long long>(requested), static_cast<unsigned long long>(tier_count)));
  }
  const double* proposed_price = PriceOfOption(evidence, action.option);
  if (proposed_price == nullptr) {
    return RequireEvidence(StrFormat(
        "proposed option %s is absent from the retrieved evidence; cannot verify its rank",
        Quote(action.option).c_str()));
  }
  const int64_t index = IndexOfPrice(tiers, *proposed_price);
  // A NaN price is never a tier, and the price of a non-candidate may match no tier, so both cases
  // end here.
  if (index < 0) {
    return RequireEvidence(StrFormat(
        "proposed option %s is not priceable within the candidate tiers; cannot verify its rank",
        Quote(action.option).c_str()));
  }
  // For example, tiers {80, 100, 120} and a proposed price of 100 give index 1 and therefore rank
  // 2.
  const int64_t proposed_rank = index + 1;
  if (proposed_rank == requested) {
    return {std::string(kAllow),
            StrCat({"proposed option is rank ", IntText(proposed_rank), " (",
                    PriceText(*proposed_price), ") \xE2\x80\x94 matches requested rank ",
                    IntText(requested)}),
            ""};
  }
  // The tier check above keeps requested at or below tier_count, so requested - 1 indexes a tier;
  // with requested 1 in the example, the target is 80.
  const double target = tiers[static_cast<size_t>(requested - 1)];
  std::string suggested = FirstOptionAtPrice(candidates, target);
  std::string reason =
      StrCat({"proposed option ", Quote(action.option), " is rank ", IntText(proposed_rank), " (",
              PriceText(*proposed_price), "); the requested rank-", IntText(requested),
              " option in the retrieved evidence is ", Quote(suggested), " (", PriceText(target),
              ") \xE2\x80\x94 re-propose that option"});
  return {std::string(kReject), std::move(reason), std::move(suggested)};
}

}  // namespace qor::supervise
