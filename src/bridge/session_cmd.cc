#include "bridge/session_cmd.h"

#include <string_view>
#include <utility>

#include "base/json/decode.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "supervise/model_json.h"

namespace qor::bridge {
namespace {

using json::Field;
using json::Value;

// A list of texts; null empties it, a null element is the empty text.
Status DecodeStringList(const Value& v, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return OkStatus();
  }
  if (!v.is_array()) {
    std::string unused;
    Status s = json::DecodeString(v, &unused);  // the decoder's own type error
    if (!s.has_value()) return s;
    return Error::Message("json: cannot decode a text into a list of texts");
  }
  std::vector<std::string> items;
  items.reserve(v.array().size());
  for (const Value& item : v.array()) {
    std::string s;
    QOR_TRY(json::DecodeString(item, &s));
    items.push_back(std::move(s));
  }
  *out = std::move(items);
  return OkStatus();
}

template <typename T, typename Decode>
Status DecodeOptional(const Value& v, std::optional<T>* out, Decode decode) {
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  T value{};
  QOR_TRY(decode(v, &value));
  *out = std::move(value);
  return OkStatus();
}

Status DecodeVerification(const Value& v, VerificationIn* out) {
  return json::DecodeObject(
      v, json::Mode::kLenient,
      {
          Field{"method",
                [out](const Value& m) -> Status { return json::DecodeString(m, &out->method); }},
          Field{"passed",
                [out](const Value& m) -> Status {
                  return DecodeOptional(m, &out->passed, json::DecodeBool);
                }},
          Field{"score",
                [out](const Value& m) -> Status {
                  return DecodeOptional(m, &out->score, json::DecodeDouble);
                }},
          Field{"confidence",
                [out](const Value& m) -> Status {
                  return DecodeOptional(m, &out->confidence, json::DecodeDouble);
                }},
          Field{"issues",
                [out](const Value& m) -> Status { return DecodeStringList(m, &out->issues); }},
      });
}

template <std::string SessionCmd::*M>
Status Text(const Value& v, SessionCmd* c) {
  return json::DecodeString(v, &(c->*M));
}

template <int64_t SessionCmd::*M>
Status Int64(const Value& v, SessionCmd* c) {
  return json::DecodeInt64(v, &(c->*M));
}

template <bool SessionCmd::*M>
Status Bool(const Value& v, SessionCmd* c) {
  return json::DecodeBool(v, &(c->*M));
}

struct CmdField {
  std::string_view name;
  Status (*decode)(const Value& v, SessionCmd* c);
};

// The command's keys, in the order a case-folded key is matched against them.
constexpr CmdField kCmdFields[] = {
    {"cmd", Text<&SessionCmd::cmd>},
    {"run_id", Text<&SessionCmd::run_id>},
    {"task", Text<&SessionCmd::task>},
    {"task_type", Text<&SessionCmd::task_type>},
    {"supervision", Text<&SessionCmd::supervision>},
    {"provider", Text<&SessionCmd::provider>},
    {"budget", Int64<&SessionCmd::budget>},
    {"action", Text<&SessionCmd::action>},
    {"tool", Text<&SessionCmd::tool>},
    {"constraint", Text<&SessionCmd::constraint>},
    {"scope", Text<&SessionCmd::scope>},
    {"namespace", Text<&SessionCmd::namespace_>},
    {"transaction_id", Text<&SessionCmd::transaction_id>},
    {"agent_id", Text<&SessionCmd::agent_id>},
    {"proposed",
     [](const Value& m, SessionCmd* c) -> Status {
       if (m.is_null()) return OkStatus();
       supervise::ProposedAction p;
       QOR_TRY(supervise::DecodeProposedAction(m, &p));
       c->proposed = std::move(p);
       return OkStatus();
     }},
    {"evidence",
     [](const Value& m, SessionCmd* c) -> Status {
       c->evidence = &m;
       return OkStatus();
     }},
    {"max_evidence_age_sec", Int64<&SessionCmd::max_evidence_age_sec>},
    {"require_trusted_provider", Bool<&SessionCmd::require_trusted_provider>},
    {"model", Text<&SessionCmd::model>},
    {"tool_args",
     [](const Value& m, SessionCmd* c) -> Status {
       if (m.is_null()) {
         c->tool_args.reset();
         return OkStatus();
       }
       std::map<std::string, Value> args;
       QOR_TRY(json::DecodeAnyMap(m, &args));
       c->tool_args = std::move(args);
       return OkStatus();
     }},
    {"input_tokens", Int64<&SessionCmd::input_tokens>},
    {"output_tokens", Int64<&SessionCmd::output_tokens>},
    {"cost",
     [](const Value& m, SessionCmd* c) -> Status {
       return DecodeOptional(m, &c->cost, json::DecodeDouble);
     }},
    {"latency_ms", Int64<&SessionCmd::latency_ms>},
    {"routing_reason", Text<&SessionCmd::routing_reason>},
    {"verification",
     [](const Value& m, SessionCmd* c) -> Status {
       return DecodeOptional(m, &c->verification, DecodeVerification);
     }},
    {"outcome", Text<&SessionCmd::outcome>},
    {"error", Text<&SessionCmd::error>},
    {"executed",
     [](const Value& m, SessionCmd* c) -> Status {
       return DecodeOptional(m, &c->executed, json::DecodeBool);
     }},
    {"of", Text<&SessionCmd::of>},
    {"authorization_id", Text<&SessionCmd::authorization_id>},
    {"executed_action",
     [](const Value& m, SessionCmd* c) -> Status {
       return DecodeOptional(m, &c->executed_action, supervise::DecodeProposedAction);
     }},
    {"success", Bool<&SessionCmd::success>},
    {"termination_reason", Text<&SessionCmd::termination_reason>},
    {"output", Text<&SessionCmd::output>},
};

// The field a key names: the one with exactly that name, else the first whose
// name matches by Unicode simple case folding; nullptr for an unknown key.
const CmdField* FindCmdField(std::string_view key) {
  for (const CmdField& f : kCmdFields) {
    if (f.name == key) return &f;
  }
  for (const CmdField& f : kCmdFields) {
    if (utf8::EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

}  // namespace

// Decodes as json::DecodeObject does in lenient mode (same matching, same
// error texts) from a fixed table, without building decoders per line. No
// member decoder here decodes strictly, so every error is wrapped with its field.
Status DecodeSessionCmd(const Value& v, SessionCmd* c) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) {
    return json::DecodeObject(v, json::Mode::kLenient, {});  // the decoder's own type error
  }
  for (const json::Member& m : v.object()) {
    const CmdField* field = FindCmdField(m.key);
    if (field == nullptr) continue;
    Status s = field->decode(m.value, c);
    if (!s.has_value()) return Error::Wrap("", s.error(), " in field " + Quote(field->name));
  }
  return OkStatus();
}

}  // namespace qor::bridge
