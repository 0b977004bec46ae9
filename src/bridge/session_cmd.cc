#include "bridge/session_cmd.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/json/decode.h"
#include "base/json/reader.h"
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

struct CmdField {
  std::string_view name;
  // Decodes the member's value into the command; may move out of it.
  Status (*decode)(Value& v, SessionCmd* c);
  // For a text field, the member a string value is stored in as it is.
  std::string SessionCmd::*text = nullptr;
};

template <std::string SessionCmd::*M>
constexpr CmdField Text(std::string_view name) {
  return {name, [](Value& v, SessionCmd* c) { return json::DecodeString(v, &(c->*M)); }, M};
}

template <int64_t SessionCmd::*M>
constexpr CmdField Int64(std::string_view name) {
  return {name, [](Value& v, SessionCmd* c) { return json::DecodeInt64(v, &(c->*M)); }};
}

template <bool SessionCmd::*M>
constexpr CmdField Bool(std::string_view name) {
  return {name, [](Value& v, SessionCmd* c) { return json::DecodeBool(v, &(c->*M)); }};
}

// The command's keys, in the order a case-folded key is matched against them.
constexpr CmdField kCmdFields[] = {
    Text<&SessionCmd::cmd>("cmd"),
    Text<&SessionCmd::run_id>("run_id"),
    Text<&SessionCmd::task>("task"),
    Text<&SessionCmd::task_type>("task_type"),
    Text<&SessionCmd::supervision>("supervision"),
    Text<&SessionCmd::provider>("provider"),
    Int64<&SessionCmd::budget>("budget"),
    Text<&SessionCmd::action>("action"),
    Text<&SessionCmd::tool>("tool"),
    Text<&SessionCmd::constraint>("constraint"),
    Text<&SessionCmd::scope>("scope"),
    Text<&SessionCmd::namespace_>("namespace"),
    Text<&SessionCmd::transaction_id>("transaction_id"),
    Text<&SessionCmd::agent_id>("agent_id"),
    {"proposed",
     [](Value& m, SessionCmd* c) -> Status {
       if (m.is_null()) return OkStatus();
       supervise::ProposedAction p;
       QOR_TRY(supervise::DecodeProposedAction(m, &p));
       c->proposed = std::move(p);
       return OkStatus();
     }},
    {"evidence",
     [](Value& m, SessionCmd* c) -> Status {
       c->evidence = std::move(m);
       return OkStatus();
     }},
    Int64<&SessionCmd::max_evidence_age_sec>("max_evidence_age_sec"),
    Bool<&SessionCmd::require_trusted_provider>("require_trusted_provider"),
    Text<&SessionCmd::model>("model"),
    {"tool_args",
     [](Value& m, SessionCmd* c) -> Status {
       if (m.is_null()) {
         c->tool_args.reset();
         return OkStatus();
       }
       std::map<std::string, Value> args;
       QOR_TRY(json::DecodeAnyMap(m, &args));
       c->tool_args = std::move(args);
       return OkStatus();
     }},
    Int64<&SessionCmd::input_tokens>("input_tokens"),
    Int64<&SessionCmd::output_tokens>("output_tokens"),
    {"cost",
     [](Value& m, SessionCmd* c) -> Status {
       return DecodeOptional(m, &c->cost, json::DecodeDouble);
     }},
    Int64<&SessionCmd::latency_ms>("latency_ms"),
    Text<&SessionCmd::routing_reason>("routing_reason"),
    {"verification",
     [](Value& m, SessionCmd* c) -> Status {
       return DecodeOptional(m, &c->verification, DecodeVerification);
     }},
    Text<&SessionCmd::outcome>("outcome"),
    Text<&SessionCmd::error>("error"),
    {"executed",
     [](Value& m, SessionCmd* c) -> Status {
       return DecodeOptional(m, &c->executed, json::DecodeBool);
     }},
    Text<&SessionCmd::of>("of"),
    Text<&SessionCmd::authorization_id>("authorization_id"),
    {"executed_action",
     [](Value& m, SessionCmd* c) -> Status {
       return DecodeOptional(m, &c->executed_action, supervise::DecodeProposedAction);
     }},
    Bool<&SessionCmd::success>("success"),
    Text<&SessionCmd::termination_reason>("termination_reason"),
    Text<&SessionCmd::output>("output"),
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

Status ApplyField(const CmdField* field, Value& v, SessionCmd* c) {
  if (field == nullptr) return OkStatus();  // an unknown key
  Status s = field->decode(v, c);
  if (!s.has_value()) return Error::Wrap("", s.error(), " in field " + Quote(field->name));
  return OkStatus();
}

// Lines up to this size are decoded as they are read; longer ones through
// the reader's tree, which it builds at a cost in proportion to the line.
constexpr size_t kDecodeAsReadUpTo = 16 << 10;

// Decodes a command from the reader's events: each member of the command
// object goes to its field as it is read (a string straight into a text
// field), and only a member whose value is an array or object is built as a
// tree, for its field's decoder. After the first error nothing more is
// applied, as the tree decoder stops at it.
class CmdEvents final : public json::Events {
 public:
  explicit CmdEvents(SessionCmd* c) : c_(c) {}

  Status TakeStatus() { return std::move(status_); }

  void Null() override {
    if (Nested([](json::TreeBuilder& t) { t.Null(); })) return;
    Value v;
    Scalar(v);
  }
  void Bool(bool b) override {
    if (Nested([b](json::TreeBuilder& t) { t.Bool(b); })) return;
    Value v = Value::Bool(b);
    Scalar(v);
  }
  void Number(std::string_view text) override {
    if (Nested([text](json::TreeBuilder& t) { t.Number(text); })) return;
    Value v = Value::NumberText(text);
    Scalar(v);
  }
  void String(std::string_view s) override {
    if (Nested([s](json::TreeBuilder& t) { t.String(s); })) return;
    if (depth_ == 1 && in_object_ && field_ != nullptr && field_->text != nullptr) {
      if (status_.has_value()) c_->*(field_->text) = s;
      return;
    }
    Value v = Value::String(s);
    Scalar(v);
  }
  void Key(std::string_view key) override {
    if (Nested([key](json::TreeBuilder& t) { t.Key(key); })) return;
    if (in_object_) field_ = FindCmdField(key);
  }
  void StartObject() override {
    if (Open(true)) tree_->StartObject();
  }
  void StartArray() override {
    if (Open(false)) tree_->StartArray();
  }
  void EndObject() override {
    if (capturing_) tree_->EndObject();
    Close();
  }
  void EndArray() override {
    if (capturing_) tree_->EndArray();
    Close();
  }

 private:
  // True for an event within a member's array or object value: handed to the
  // tree built for the member, or dropped when none is.
  template <typename ToTree>
  bool Nested(ToTree to_tree) {
    if (depth_ < 2) return false;
    if (capturing_) to_tree(*tree_);
    return true;
  }
  // A scalar as the whole line, or as a member of the command.
  void Scalar(Value& v) {
    if (!status_.has_value()) return;
    if (depth_ == 0) {
      if (!v.is_null()) status_ = json::DecodeObject(v, json::Mode::kLenient, {});
      return;
    }
    if (in_object_) status_ = ApplyField(field_, v, c_);
  }
  // Opens a container; true when it is to be built as (part of) a member's tree.
  bool Open(bool object) {
    const size_t depth = depth_++;
    if (depth == 0) {
      in_object_ = object;
      if (!object && status_.has_value()) {  // the decoder's own type error
        status_ = json::DecodeObject(Value::Array(), json::Mode::kLenient, {});
      }
      return false;
    }
    if (depth == 1) {
      capturing_ = in_object_ && field_ != nullptr && status_.has_value();
      if (capturing_ && !tree_.has_value()) tree_.emplace();
    }
    return capturing_;
  }
  void Close() {
    if (--depth_ != 1 || !capturing_) return;
    capturing_ = false;
    Value v = tree_->Take();
    if (status_.has_value()) status_ = ApplyField(field_, v, c_);
  }

  SessionCmd* c_;
  Status status_;
  size_t depth_ = 0;                       // containers open, the command object included
  bool in_object_ = false;                 // the line is an object
  const CmdField* field_ = nullptr;        // the field of the member being read; nullptr: unknown
  bool capturing_ = false;                 // the member being read is a container built in tree_
  std::optional<json::TreeBuilder> tree_;  // made for the first member built as a tree
};

}  // namespace

Status DecodeSessionCmd(Value& v, SessionCmd* c) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) {
    return json::DecodeObject(v, json::Mode::kLenient, {});  // the decoder's own type error
  }
  for (json::Member& m : v.object()) {
    QOR_TRY(ApplyField(FindCmdField(m.key), m.value, c));
  }
  return OkStatus();
}

Status DecodeSessionLine(std::string_view line, SessionCmd* c) {
  if (line.size() > kDecodeAsReadUpTo) {
    Result<Value> parsed = json::Parse(line);
    if (!parsed.has_value()) return parsed.error();
    return DecodeSessionCmd(parsed.value(), c);
  }
  CmdEvents events(c);
  QOR_TRY(json::ParseEvents(line, events));
  return events.TakeStatus();
}

}  // namespace qor::bridge
