#pragma once

#include <string>

#include "supervise/supervisor.h"

namespace qor::supervise {

// "rank": the proposed option must sit exactly at the requested price rank
// (1 is the cheapest tier) among a candidate set asserted complete; when it
// does not, the constraint names the option that does.
class RankConstraint final : public Constraint, public EvidenceValidator {
 public:
  std::string Applicable(const ProposedAction& action, const Evidence& evidence) const override;
  std::string Name() const override;
  Judgement Validate(const ProposedAction& action, const Evidence& evidence) const override;
  // An error when requested_rank is 0 or negative.
  Status ValidateEvidence(const Evidence& evidence) const override;
};

}  // namespace qor::supervise
