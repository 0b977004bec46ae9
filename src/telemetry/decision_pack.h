#pragma once

#include <string>
#include <string_view>

#include "telemetry/run_result.h"

namespace qor::telemetry {

// The decision's every field packed into one byte string of exactly its size
// (texts behind their lengths, numbers as varints or raw doubles, absent
// optional parts as one flag byte), for decisions kept in memory.
std::string PackDecision(const DecisionRecord& d);

// The decision packed by PackDecision, exactly as it was.
DecisionRecord UnpackDecision(std::string_view packed);

}  // namespace qor::telemetry
