#pragma once

#include <array>
#include <string_view>

#include "base/json/writer.h"

namespace qor::bridge {

// The capabilities announced by "hello" and "start", in this order.
inline constexpr std::array<std::string_view, 11> kCapabilities = {
    "supervision",      "action_binding",        "consume",   "authorization_id",
    "namespace",        "transaction_isolation", "freshness", "durable_authz",
    "trusted_provider", "status_reconcile",      "audit"};

// Writes the members of the hello reply ("bridge", "capabilities", "ok",
// "protocol_version", in that byte order) into an object the caller has opened;
// the session's "start" reply appends "run_id" after them.
void WriteHelloMembers(json::Writer& w);

// Writes the whole hello reply object.
void WriteHelloReply(json::Writer& w);

}  // namespace qor::bridge
