#include "bridge/session_cmd.h"

#include <utility>

#include "base/json/decode.h"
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

}  // namespace

Status DecodeSessionCmd(const Value& v, SessionCmd* c) {
  auto text = [](std::string* dst) {
    return [dst](const Value& m) { return json::DecodeString(m, dst); };
  };
  auto int64 = [](int64_t* dst) {
    return [dst](const Value& m) { return json::DecodeInt64(m, dst); };
  };
  return json::DecodeObject(
      v, json::Mode::kLenient,
      {
          Field{"cmd", text(&c->cmd)},
          Field{"run_id", text(&c->run_id)},
          Field{"task", text(&c->task)},
          Field{"task_type", text(&c->task_type)},
          Field{"supervision", text(&c->supervision)},
          Field{"provider", text(&c->provider)},
          Field{"budget", int64(&c->budget)},
          Field{"action", text(&c->action)},
          Field{"tool", text(&c->tool)},
          Field{"constraint", text(&c->constraint)},
          Field{"scope", text(&c->scope)},
          Field{"namespace", text(&c->namespace_)},
          Field{"transaction_id", text(&c->transaction_id)},
          Field{"agent_id", text(&c->agent_id)},
          Field{"proposed",
                [c](const Value& m) -> Status {
                  if (m.is_null()) return OkStatus();
                  supervise::ProposedAction p;
                  QOR_TRY(supervise::DecodeProposedAction(m, &p));
                  c->proposed = std::move(p);
                  return OkStatus();
                }},
          Field{"evidence",
                [c](const Value& m) -> Status {
                  c->evidence = &m;
                  return OkStatus();
                }},
          Field{"max_evidence_age_sec", int64(&c->max_evidence_age_sec)},
          Field{"require_trusted_provider",
                [c](const Value& m) -> Status {
                  return json::DecodeBool(m, &c->require_trusted_provider);
                }},
          Field{"model", text(&c->model)},
          Field{"tool_args",
                [c](const Value& m) -> Status {
                  if (m.is_null()) {
                    c->tool_args.reset();
                    return OkStatus();
                  }
                  std::map<std::string, Value> args;
                  QOR_TRY(json::DecodeAnyMap(m, &args));
                  c->tool_args = std::move(args);
                  return OkStatus();
                }},
          Field{"input_tokens", int64(&c->input_tokens)},
          Field{"output_tokens", int64(&c->output_tokens)},
          Field{"cost",
                [c](const Value& m) -> Status {
                  return DecodeOptional(m, &c->cost, json::DecodeDouble);
                }},
          Field{"latency_ms", int64(&c->latency_ms)},
          Field{"routing_reason", text(&c->routing_reason)},
          Field{"verification",
                [c](const Value& m) -> Status {
                  return DecodeOptional(m, &c->verification, DecodeVerification);
                }},
          Field{"outcome", text(&c->outcome)},
          Field{"error", text(&c->error)},
          Field{"executed",
                [c](const Value& m) -> Status {
                  return DecodeOptional(m, &c->executed, json::DecodeBool);
                }},
          Field{"of", text(&c->of)},
          Field{"authorization_id", text(&c->authorization_id)},
          Field{"executed_action",
                [c](const Value& m) -> Status {
                  return DecodeOptional(m, &c->executed_action, supervise::DecodeProposedAction);
                }},
          Field{"success",
                [c](const Value& m) -> Status { return json::DecodeBool(m, &c->success); }},
          Field{"termination_reason", text(&c->termination_reason)},
          Field{"output", text(&c->output)},
      });
}

}  // namespace qor::bridge
