#pragma once

#include <string>

#include "supervise/supervisor.h"

namespace qor::supervise {

// "threshold": the proposed numeric "amount" field must not exceed the
// "limit" fact of trusted-provider evidence.
class ThresholdConstraint final : public Constraint, public TrustedProviderRequirer {
 public:
  std::string Applicable(const ProposedAction& action, const Evidence& evidence) const override;
  std::string Name() const override;
  Judgement Validate(const ProposedAction& action, const Evidence& evidence) const override;
  bool RequiresTrustedProvider() const override { return true; }
};

}  // namespace qor::supervise
