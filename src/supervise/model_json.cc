/*
 * Encodes the supervision types to JSON and decodes them back. The writers drive json::Writer
 * directly, nest Option and EvidenceMeta inside Evidence, and skip empty members through the
 * Optional* calls. The decoders build a table of json::Field entries, each a key paired with a
 * lambda that writes into a member of *out, and hand the table to json::DecodeObject, which
 * matches keys under the given mode. The lambdas hold raw pointers into *out, so the target must
 * outlive the decode call.
 */
#include "supervise/model_json.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qor::supervise {
namespace {

json::Field StringField(std::string_view name, std::string* out) {
  return {name, [out](const json::Value& v) { return json::DecodeString(v, out); }};
}

json::Field Int64Field(std::string_view name, int64_t* out) {
  return {name, [out](const json::Value& v) { return json::DecodeInt64(v, out); }};
}

json::Field BoolField(std::string_view name, bool* out) {
  return {name, [out](const json::Value& v) { return json::DecodeBool(v, out); }};
}

// The mode is passed down so that strict decoding also refuses keys that Option does not declare.
Status DecodeOption(const json::Value& v, json::Mode mode, Option* out) {
  return json::DecodeObject(
      v, mode,
      {StringField("id", &out->id),
       {"price", [out](const json::Value& x) { return json::DecodeDouble(x, &out->price); }},
       BoolField("is_direct", &out->is_direct)});
}

Status DecodeMeta(const json::Value& v, json::Mode mode, EvidenceMeta* out) {
  return json::DecodeObject(
      v, mode,
      {StringField("evidence_id", &out->evidence_id), StringField("source", &out->source),
       StringField("version", &out->version),
       Int64Field("observed_at_unix", &out->observed_at_unix),
       Int64Field("expires_at_unix", &out->expires_at_unix), StringField("trust", &out->trust),
       StringField("provider_id", &out->provider_id), StringField("subject", &out->subject),
       StringField("namespace", &out->namespace_),
       StringField("request_fingerprint", &out->request_fingerprint),
       StringField("attestation", &out->attestation), StringField("issuer", &out->issuer),
       StringField("key_id", &out->key_id)});
}

// A list of options: null empties it; each null element is an empty option.
Status DecodeOptions(const json::Value& v, json::Mode mode, std::vector<Option>* out) {
  // The options decode into a local vector that replaces *out only after the whole array succeeds,
  // so a failure leaves the previous options untouched.
  std::vector<Option> options;
  auto decode_item = [&options, mode](const json::Value& item) {
    // Appending before decoding gives each array element its own default-constructed slot, so a
    // null element stays an empty option.
    options.emplace_back();
    return DecodeOption(item, mode, &options.back());
  };
  QOR_TRY(json::DecodeArray(v, decode_item));
  *out = std::move(options);
  return OkStatus();
}

}  // namespace

void WriteJson(json::Writer& w, const ProposedAction& action) {
  w.BeginObject();
  w.OptionalString("kind", action.kind);
  w.OptionalString("option", action.option);
  // An empty fields map writes no key at all, like the other optional members, and map iteration
  // writes its keys in byte order.
  if (!action.fields.empty()) {
    w.Key("fields");
    w.BeginObject();
    for (const auto& [key, value] : action.fields) {
      w.Key(key);
      w.Write(value);
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const Option& option) {
  w.BeginObject();
  w.Key("id");
  w.String(option.id);
  w.Key("price");
  // price is written even when it is zero, so every option carries both id and price.
  w.Double(option.price);
  w.OptionalBool("is_direct", option.is_direct);
  w.EndObject();
}

void WriteJson(json::Writer& w, const EvidenceMeta& meta) {
  w.BeginObject();
  w.OptionalString("evidence_id", meta.evidence_id);
  w.OptionalString("source", meta.source);
  w.OptionalString("version", meta.version);
  w.OptionalInt("observed_at_unix", meta.observed_at_unix);
  w.OptionalInt("expires_at_unix", meta.expires_at_unix);
  w.OptionalString("trust", meta.trust);
  w.OptionalString("provider_id", meta.provider_id);
  w.OptionalString("subject", meta.subject);
  w.OptionalString("namespace", meta.namespace_);
  w.OptionalString("request_fingerprint", meta.request_fingerprint);
  w.OptionalString("attestation", meta.attestation);
  w.OptionalString("issuer", meta.issuer);
  w.OptionalString("key_id", meta.key_id);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Evidence& evidence) {
  w.BeginObject();
  if (!evidence.options.empty()) {
    w.Key("options");
    w.BeginArray();
    // Each element goes through the Option writer, so an Evidence fingerprint depends on that
    // writer's key order as well.
    for (const Option& option : evidence.options) WriteJson(w, option);
    w.EndArray();
  }
  w.OptionalInt("requested_rank", evidence.requested_rank);
  w.OptionalBool("nonstop_only", evidence.nonstop_only);
  w.OptionalBool("evidence_complete", evidence.evidence_complete);
  if (!evidence.facts.empty()) {
    w.Key("facts");
    w.BeginObject();
    for (const auto& [key, value] : evidence.facts) {
      w.Key(key);
      w.Double(value);
    }
    w.EndObject();
  }
  // meta is written unconditionally, so an empty Evidence still writes {"meta":{}}.
  w.Key("meta");
  WriteJson(w, evidence.meta);
  w.EndObject();
}

Status DecodeProposedAction(const json::Value& v, ProposedAction* out) {
  // Actions always decode in lenient mode; no caller can choose another mode.
  return json::DecodeObject(v, json::Mode::kLenient,
                            {StringField("kind", &out->kind),
                             StringField("option", &out->option),
                             {"fields", [out](const json::Value& x) -> Status {
                                // A null fields value clears the map instead of failing, so it
                                // also discards the map from an earlier fields key in the same
                                // object.
                                if (x.is_null()) {
                                  out->fields.clear();
                                  return OkStatus();
                                }
                                return json::DecodeAnyMap(x, &out->fields);
                              }}});
}

Status DecodeEvidence(const json::Value& v, json::Mode mode, Evidence* out) {
  // Capturing mode gives the nested options and meta decoders the same strictness as the top
  // level.
  return json::DecodeObject(
      v, mode,
      {{"options",
        [out, mode](const json::Value& x) { return DecodeOptions(x, mode, &out->options); }},
       Int64Field("requested_rank", &out->requested_rank),
       BoolField("nonstop_only", &out->nonstop_only),
       BoolField("evidence_complete", &out->evidence_complete),
       {"facts",
        [out](const json::Value& x) {
          if (x.is_null()) {
            out->facts.clear();
            return OkStatus();
          }
          return json::DecodeDoubleMap(x, &out->facts);
        }},
       {"meta", [out, mode](const json::Value& x) { return DecodeMeta(x, mode, &out->meta); }}});
}

}  // namespace qor::supervise
