#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qor::authz {

// One member of an audit event: its key and its value, a text or a time in
// unix seconds (written as the JSON number of its double value, as a
// dynamically typed number is: exact integers up to 2^53).
struct AuditMember {
  std::string_view key;
  std::string_view text;
  int64_t time = 0;
  bool is_time = false;
};

// The compact JSON text of the audit event with these members, in the order
// given (callers give them in ascending key order), without a line feed.
std::string AuditEventText(std::span<const AuditMember> members);

// The size of the event's text when nothing needs escaping and times have at
// most ten digits; anything else only makes the text longer.
size_t AuditEventSizeHint(std::span<const AuditMember> members);

// Appends a member's value as AuditEventText writes it.
void AppendAuditValue(std::string& out, const AuditMember& m);

}  // namespace qor::authz
