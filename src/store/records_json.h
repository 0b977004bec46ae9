#pragma once

#include "base/json/writer.h"
#include "store/store.h"

namespace qor::store {

// JSON form of the stored records: members in declaration order under their
// snake-case keys, "last_used" as an RFC 3339 text in UTC, map keys in byte order.
void WriteJson(json::Writer& w, const ToolStatsRecord& r);
void WriteJson(json::Writer& w, const QueryPatternRecord& r);

}  // namespace qor::store
