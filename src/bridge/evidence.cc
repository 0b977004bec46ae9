/*
 * Turns a request's raw evidence member into validated evidence. An absent or null member is
 * refused first; then strict decoding and the supervisor's validation for the constraint run in
 * turn, and QOR_TRY hands back the first error unchanged.
 */
#include "bridge/evidence.h"

#include "supervise/model_json.h"

namespace qor::bridge {

Result<supervise::Evidence> DecodeEvidenceStrict(const supervise::Supervisor& sup,
                                                 const json::Value* raw,
                                                 std::string_view constraint) {
  if (raw == nullptr || raw->is_null()) {
    return Error::Message("no evidence provided; supervision requires trusted runtime evidence");
  }
  supervise::Evidence evidence;
  QOR_TRY(supervise::DecodeEvidence(*raw, json::Mode::kStrict, &evidence));
  QOR_TRY(sup.ValidateEvidence(constraint, evidence));
  return evidence;
}

}  // namespace qor::bridge
