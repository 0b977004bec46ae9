/*
 * Packs a decision record into a compact byte string and reads it back. Texts, integers, flag
 * bytes, optional doubles and a mask-compressed cost are written in a fixed order, and
 * UnpackDecision reads that same order. The supervision fields go through one shared visitor, so
 * packing, unpacking and sizing stay aligned. PackDecision reserves an upper bound first, then
 * trims.
 */
#include "telemetry/decision_pack.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "base/pack.h"

namespace qor::telemetry {
namespace {

using pack::GetDouble;
using pack::GetInt;
using pack::GetText;
using pack::GetVarint;
using pack::PutDouble;
using pack::PutInt;
using pack::PutText;
using pack::PutVarint;

// Optional scalars: a flag byte, then the value when present.
void PutOptBool(std::string& out, const std::optional<bool>& b) {
  // Three states in one byte: 0 absent, 1 false, 2 true.
  out.push_back(static_cast<char>(!b.has_value() ? 0 : (*b ? 2 : 1)));
}

std::optional<bool> GetOptBool(std::string_view& in) {
  // The flag is written as a raw byte but read with GetVarint, so the byte values used must read
  // back unchanged through it.
  const uint64_t v = GetVarint(in);
  if (v == 0) return std::nullopt;
  // Any other non-zero value reads as false.
  return v == 2;
}

void PutOptDouble(std::string& out, const std::optional<double>& d) {
  out.push_back(static_cast<char>(d.has_value() ? 1 : 0));
  if (d.has_value()) PutDouble(out, *d);
}

std::optional<double> GetOptDouble(std::string_view& in) {
  if (GetVarint(in) == 0) return std::nullopt;
  return GetDouble(in);
}

// The cost's doubles behind a mask of those whose bits are not all zero.
void PutCost(std::string& out, const Cost& c) {
  PutInt(out, c.input_tokens);
  PutInt(out, c.output_tokens);
  // The order here fixes bit i of the mask and must match the pointer list in GetCost.
  const double ds[] = {c.input_cost, c.output_cost, c.model_cost, c.tool_cost, c.total_cost};
  unsigned mask = 0;
  for (size_t i = 0; i < std::size(ds); ++i) {
    uint64_t bits = 0;
    // Compares bit patterns rather than values. So -0.0, whose sign bit is set, is kept and comes
    // back negative, while +0.0 is dropped.
    std::memcpy(&bits, &ds[i], sizeof bits);
    if (bits != 0) mask |= 1u << i;
  }
  // A cost whose doubles are all +0.0 writes mask 0 and no doubles; all five present gives mask
  // 31.
  PutVarint(out, mask);
  for (size_t i = 0; i < std::size(ds); ++i) {
    if ((mask & (1u << i)) != 0) PutDouble(out, ds[i]);
  }
}

Cost GetCost(std::string_view& in) {
  Cost c;
  c.input_tokens = GetInt(in);
  c.output_tokens = GetInt(in);
  double* ds[] = {&c.input_cost, &c.output_cost, &c.model_cost, &c.tool_cost, &c.total_cost};
  const uint64_t mask = GetVarint(in);
  for (size_t i = 0; i < std::size(ds); ++i) {
    // A cleared bit leaves the field as a default-built Cost has it.
    if ((mask & (uint64_t{1} << i)) != 0) *ds[i] = GetDouble(in);
  }
  return c;
}

// Visits a supervision's text fields, then its time fields, in their packed
// order; packing and unpacking both walk this one list.
template <typename S, typename TextFn, typename IntFn>
void ForEachSupervisionField(S& s, TextFn text, IntFn integer) {
  // Adding, removing or reordering an entry changes the packed layout for packing, unpacking and
  // the size bound at once.
  for (auto* t : {&s.applicable_constraint,
                  &s.scope,
                  &s.transaction_id,
                  &s.verdict,
                  &s.proposed_option,
                  &s.proposed_kind,
                  &s.proposed_fingerprint,
                  &s.proposed_fields_redacted,
                  &s.trusted_evidence_ref,
                  &s.evidence_fingerprint,
                  &s.evidence_source,
                  &s.evidence_version,
                  &s.evidence_trust,
                  &s.evidence_provider_id,
                  &s.evidence_subject,
                  &s.evidence_request_fp,
                  &s.rejection_reason,
                  &s.suggested_from_evidence,
                  &s.auth_state,
                  &s.idempotency_key}) {
    text(*t);
  }
  for (auto* v : {&s.evidence_observed_at_unix, &s.evidence_expires_at_unix, &s.issued_at_unix,
                  &s.consumed_at_unix, &s.executed_at_unix}) {
    integer(*v);
  }
}

void PutSupervision(std::string& out, const Supervision& s) {
  ForEachSupervisionField(
      s, [&](const std::string& t) { PutText(out, t); }, [&](int64_t v) { PutInt(out, v); });
  // retry_number is a flag byte, followed by the integer only when present.
  out.push_back(static_cast<char>(s.retry_number.has_value() ? 1 : 0));
  if (s.retry_number.has_value()) PutInt(out, *s.retry_number);
  PutOptBool(out, s.executed);
}

Supervision GetSupervision(std::string_view& in) {
  Supervision s;
  ForEachSupervisionField(
      s, [&](std::string& t) { t = GetText(in); }, [&](int64_t& v) { v = GetInt(in); });
  // Reads must follow exactly the order in which PutSupervision wrote.
  if (GetVarint(in) != 0) s.retry_number = GetInt(in);
  s.executed = GetOptBool(in);
  return s;
}

// At least the packed size of the decision, so that it is packed in one
// buffer: ten bytes for each length and number, the texts, and the doubles.
size_t PackedSizeBound(const DecisionRecord& d) {
  // The base covers the fixed-width parts not counted below: the integers, flag bytes, the cost
  // and the optional doubles.
  size_t size = 256;
  for (const std::string* t :
       {&d.id, &d.decision_type, &d.action, &d.agent_id, &d.model, &d.routing_reason, &d.tool,
        &d.tool_args_ref, &d.outcome, &d.error}) {
    size += 10 + t->size();
  }
  if (d.verification.has_value()) {
    size += 10 + d.verification->method.size();
    for (const std::string& issue : d.verification->issues) size += 10 + issue.size();
  }
  if (d.supervision.has_value()) {
    ForEachSupervisionField(
        *d.supervision, [&](const std::string& t) { size += 10 + t.size(); },
        [&](int64_t) { size += 10; });
  }
  return size;
}

}  // namespace

std::string PackDecision(const DecisionRecord& d) {
  std::string out;
  out.reserve(PackedSizeBound(d));
  for (const std::string* t :
       {&d.id, &d.decision_type, &d.action, &d.agent_id, &d.model, &d.routing_reason, &d.tool,
        &d.tool_args_ref, &d.outcome, &d.error}) {
    PutText(out, *t);
  }
  PutInt(out, d.sequence);
  PutInt(out, d.timestamp);
  PutInt(out, d.latency_ms);
  out.push_back(static_cast<char>(d.executed ? 1 : 0));
  PutCost(out, d.cost);
  out.push_back(static_cast<char>(d.verification.has_value() ? 1 : 0));
  if (d.verification.has_value()) {
    const Verification& v = *d.verification;
    PutText(out, v.method);
    PutOptBool(out, v.passed);
    PutOptDouble(out, v.score);
    PutOptDouble(out, v.confidence);
    // The issue count comes before the issues so that unpacking knows how many texts to read.
    PutVarint(out, v.issues.size());
    for (const std::string& issue : v.issues) PutText(out, issue);
  }
  out.push_back(static_cast<char>(d.supervision.has_value() ? 1 : 0));
  if (d.supervision.has_value()) PutSupervision(out, *d.supervision);
  // Requests that the string drop its spare capacity after the reserve; the tests expect capacity
  // to equal size.
  out.shrink_to_fit();
  return out;
}

// The field order here must mirror PackDecision step for step, and any change to one needs the
// same change to the other.
DecisionRecord UnpackDecision(std::string_view in) {
  DecisionRecord d;
  for (std::string* t : {&d.id, &d.decision_type, &d.action, &d.agent_id, &d.model,
                         &d.routing_reason, &d.tool, &d.tool_args_ref, &d.outcome, &d.error}) {
    *t = GetText(in);
  }
  d.sequence = GetInt(in);
  d.timestamp = GetInt(in);
  d.latency_ms = GetInt(in);
  d.executed = GetVarint(in) != 0;
  d.cost = GetCost(in);
  if (GetVarint(in) != 0) {
    Verification v;
    v.method = GetText(in);
    v.passed = GetOptBool(in);
    v.score = GetOptDouble(in);
    v.confidence = GetOptDouble(in);
    const uint64_t n = GetVarint(in);
    // The loop also stops when the input runs out, so a count larger than what remains does not
    // keep reading.
    for (uint64_t i = 0; i < n && !in.empty(); ++i) v.issues.push_back(GetText(in));
    d.verification = std::move(v);
  }
  if (GetVarint(in) != 0) d.supervision = GetSupervision(in);
  return d;
}

}  // namespace qor::telemetry
