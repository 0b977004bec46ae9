/*
 * Derives content fingerprints for the supervision types and decides whether evidence is fresh. A
 * fingerprint hashes the compact JSON that the model_json writers produce, so equal values always
 * hash alike, and any change to those writers changes every fingerprint. RequestFingerprint
 * instead hashes a versioned text of hex-encoded parts. CheckFreshness applies its tests in a
 * fixed order and returns the reason of the first one that fails.
 */
#include "supervise/model.h"

#include "base/json/writer.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "supervise/model_json.h"

namespace qor::supervise {
namespace {

template <typename T>
std::string FingerprintOf(const T& value) {
  json::Writer w;
  WriteJson(w, value);
  Result<std::string> text = w.Finish();
  // A writer failure, such as a non-finite double, gives the empty text rather than a hash of
  // partial output, so callers must treat "" as no fingerprint.
  if (!text.has_value()) return "";
  std::string fp;
  fp.reserve(7 + 64);
  fp = "sha256:";
  AppendSha256Hex(fp, *text);
  return fp;
}

}  // namespace

std::string Fingerprint(const ProposedAction& action) { return FingerprintOf(action); }
std::string Fingerprint(const Evidence& evidence) { return FingerprintOf(evidence); }
std::string Fingerprint(const json::Value& value) { return FingerprintOf(value); }

std::string RequestFingerprint(std::string_view namespace_, std::string_view transaction,
                               std::string_view scope, std::string_view constraint) {
  std::string text = "qor-evreq-v1";
  // Hex encoding keeps ':' out of every part, so ("a:", "") and ("a", ":") produce different
  // texts.
  for (std::string_view part : {namespace_, transaction, scope, constraint}) {
    text += ':';
    text += HexEncode(part);
  }
  return "sha256:" + Sha256Hex(text);
}

Freshness CheckFreshness(int64_t observed_at_unix, int64_t expires_at_unix, int64_t now_unix,
                         int64_t max_age_sec, int64_t clock_skew_sec) {
  if (observed_at_unix <= 0) {
    return {false, "freshness is required but the evidence carries no observed_at timestamp"};
  }
  if (now_unix > 0) {
    // Both times are positive here, so their differences cannot overflow.
    const int64_t skew = clock_skew_sec < 0 ? 0 : clock_skew_sec;
    // A positive ahead means observed_at lies in the future, and up to skew seconds of that is
    // tolerated. A future observation gives a negative age below, so it is never stale.
    const int64_t ahead = observed_at_unix - now_unix;
    if (ahead > skew) {
      return {false, StrFormat("evidence observed_at is %llds in the future (beyond the %llds "
                               "allowed clock skew); cannot establish freshness",
                               static_cast<long long>(ahead), static_cast<long long>(skew))};
    }
    if (max_age_sec > 0) {
      const int64_t age = now_unix - observed_at_unix;
      if (age > max_age_sec) {
        return {false,
                StrFormat("evidence is stale: observed %llds ago, but freshness requires <= %llds",
                          static_cast<long long>(age), static_cast<long long>(max_age_sec))};
      }
    }
    if (expires_at_unix > 0 && now_unix >= expires_at_unix) {
      return {false, "evidence has expired (expires_at has passed)"};
    }
  }
  return {true, ""};
}

}  // namespace qor::supervise
