/*
 * Converts authorization records to and from JSON, derives an id from a record's identity, checks
 * an id's form and compares identities. ID and SameIdentity use the same six fields, so records
 * with one identity get one id. ValidID accepts the form that ID builds. WriteJson and
 * DecodeRecord share key names.
 */
#include "authz/record.h"

#include <iterator>

#include "base/json/decode.h"
#include "base/sha256.h"

namespace qor::authz {

// Fields go out in a fixed order. Optional texts are dropped when empty and optional numbers when
// 0, so a consumed_at of 0 writes no key.
void WriteJson(json::Writer& w, const Record& r) {
  auto text = [&w](std::string_view key, const std::string& v, bool optional) {
    if (optional && v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto num = [&w](std::string_view key, int64_t v, bool optional) {
    if (optional && v == 0) return;
    w.Key(key);
    w.Int(v);
  };
  w.BeginObject();
  num("schema_version", r.schema_version, false);
  text("id", r.id, false);
  text("namespace", r.namespace_, true);
  text("run_id", r.run_id, true);
  text("decision_id", r.decision_id, true);
  text("transaction", r.transaction, false);
  text("scope", r.scope, true);
  text("agent_id", r.agent_id, true);
  text("constraint", r.constraint, false);
  text("action_fp", r.action_fp, false);
  text("evidence_fp", r.evidence_fp, false);
  num("observed_at", r.observed_at, true);
  num("expires_at", r.expires_at, true);
  num("max_age_sec", r.max_age_sec, true);
  text("state", r.state, false);
  num("issued_at", r.issued_at, false);
  num("consumed_at", r.consumed_at, true);
  num("completed_at", r.completed_at, true);
  w.EndObject();
}

// An error from DecodeObject is returned unchanged.
Result<Record> DecodeRecord(const json::Value& v) {
  Record r;
  auto str = [](std::string* out) {
    return [out](const json::Value& x) { return json::DecodeString(x, out); };
  };
  auto i64 = [](int64_t* out) {
    return [out](const json::Value& x) { return json::DecodeInt64(x, out); };
  };
  Status st = json::DecodeObject(v, json::Mode::kLenient,
                                 {
                                     {"schema_version", i64(&r.schema_version)},
                                     {"id", str(&r.id)},
                                     {"namespace", str(&r.namespace_)},
                                     {"run_id", str(&r.run_id)},
                                     {"decision_id", str(&r.decision_id)},
                                     {"transaction", str(&r.transaction)},
                                     {"scope", str(&r.scope)},
                                     {"agent_id", str(&r.agent_id)},
                                     {"constraint", str(&r.constraint)},
                                     {"action_fp", str(&r.action_fp)},
                                     {"evidence_fp", str(&r.evidence_fp)},
                                     {"observed_at", i64(&r.observed_at)},
                                     {"expires_at", i64(&r.expires_at)},
                                     {"max_age_sec", i64(&r.max_age_sec)},
                                     {"state", str(&r.state)},
                                     {"issued_at", i64(&r.issued_at)},
                                     {"consumed_at", i64(&r.consumed_at)},
                                     {"completed_at", i64(&r.completed_at)},
                                 });
  if (!st.has_value()) return std::move(st).error();
  return r;
}

std::string ID(std::string_view ns, std::string_view transaction, std::string_view scope,
               std::string_view constraint, std::string_view action_fp,
               std::string_view evidence_fp) {
  // A version tag leads the identity fields. Written as a JSON array of strings, ("ab","c") and
  // ("a","bc") give different texts and so different ids.
  const std::string_view parts[] = {"qor-authz-id-v1", ns,        transaction, scope,
                                    constraint,        action_fp, evidence_fp};
  // A length hint for the writer: two quotes and a comma per part, plus the brackets. Escaped
  // characters can make the text longer.
  size_t size = 2 + std::size(parts) * 3;  // brackets, quotes and commas
  for (std::string_view s : parts) size += s.size();
  json::Writer w(false, size);
  w.BeginArray();
  for (std::string_view s : parts) w.String(s);
  w.EndArray();
  Result<std::string> text = w.Finish();  // strings alone cannot fail
  std::string id;
  id.reserve(10 + 32);
  id = "qor-authz-";
  // The prefix takes 10 bytes and the digest 32 hex characters, the 42 bytes that ValidID expects.
  AppendSha256Hex(id, text.has_value() ? std::string_view(text.value()) : std::string_view(), 32);
  return id;
}

bool ValidID(std::string_view id) {
  constexpr std::string_view kPrefix = "qor-authz-";
  // Uppercase hex fails, as does any other length or prefix.
  if (id.size() != kPrefix.size() + 32 || !id.starts_with(kPrefix)) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// run_id, decision_id, agent_id, state and times are ignored, so Create accepts a repeat of a
// record that has since been consumed.
bool SameIdentity(const Record& a, const Record& b) {
  return a.namespace_ == b.namespace_ && a.transaction == b.transaction && a.scope == b.scope &&
         a.constraint == b.constraint && a.action_fp == b.action_fp &&
         a.evidence_fp == b.evidence_fp;
}

}  // namespace qor::authz
