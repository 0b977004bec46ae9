#pragma once

#include <istream>
#include <ostream>

#include "platform/clock.h"

namespace qor::bridge {

// Reads one JSON request from `in` to its end, answers it on `out`, and returns
// the process exit status: 0 after a successful reply, 1 after an error reply.
// Nothing is written before the input ends.
int RunOneShot(std::istream& in, std::ostream& out, platform::Clock& clock);

}  // namespace qor::bridge
