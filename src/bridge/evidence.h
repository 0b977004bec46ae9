#pragma once

#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "supervise/model.h"
#include "supervise/supervisor.h"

namespace qor::bridge {

// Decodes a request's "evidence" member strictly and screens it with the
// supervisor's validation for `constraint`. `raw` is the member's parsed value,
// or nullptr when the member was absent; absent and null give the error
// "no evidence provided; supervision requires trusted runtime evidence".
// Decoding and validation errors are returned unchanged.
Result<supervise::Evidence> DecodeEvidenceStrict(const supervise::Supervisor& sup,
                                                 const json::Value* raw,
                                                 std::string_view constraint);

}  // namespace qor::bridge
