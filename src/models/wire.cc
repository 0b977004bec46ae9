/*
 * Builds the JSON request bodies for the three services with a streaming json::Writer and decodes
 * their answers into plain records. Each encoder writes its members in a fixed order and returns
 * whatever Finish reports. Each decoder parses the whole body first, then walks it with lenient
 * DecodeObject tables whose callbacks each fill one field. Absent members keep their defaults, and
 * any failing callback fails the decode. Shared helpers handle role/content messages, the service
 * error object and list members.
 */
#include "models/wire.h"

#include <utility>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace qor::models {
namespace {

using json::DecodeInt64;
using json::DecodeObject;
using json::DecodeString;
using json::Mode;
using json::Value;

// Writes one chat message object; OpenAI uses it for both system and user, Anthropic for user
// only.
void WriteMessage(json::Writer& w, std::string_view role, std::string_view content) {
  w.BeginObject();
  w.Key("role");
  w.String(role);
  w.Key("content");
  w.String(content);
  w.EndObject();
}

// A null "error" clears it; an object fills it in, merging with an earlier
// repeat of the key.
Status DecodeServiceError(const Value& v, std::optional<ServiceError>* out) {
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  // Starts from the earlier error, if any, so a second "error" object overwrites only the fields
  // it names.
  ServiceError e = out->value_or(ServiceError{});
  QOR_TRY(DecodeObject(v, Mode::kLenient,
                       {{"type", [&](const Value& x) { return DecodeString(x, &e.type); }},
                        {"message", [&](const Value& x) { return DecodeString(x, &e.message); }}}));
  *out = std::move(e);
  return OkStatus();
}

// Decodes a list member: null empties the list, otherwise it is replaced.
template <typename T, typename F>
Status DecodeList(const Value& v, std::vector<T>* out, F decode_item) {
  // Clearing first makes a repeated key replace the earlier list instead of appending to it.
  out->clear();
  return json::DecodeArray(v, [&](const Value& item) -> Status {
    // Each item starts from a value-initialised T, so fields an item lacks stay empty; an item
    // whose decode fails is not added.
    T t{};
    QOR_TRY(decode_item(item, &t));
    out->push_back(std::move(t));
    return OkStatus();
  });
}

}  // namespace

Result<std::string> EncodeAnthropicRequest(std::string_view model, int64_t max_tokens,
                                           std::string_view system, std::string_view user) {
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("max_tokens");
  // max_tokens is written exactly as given, negative or zero included.
  w.Int(max_tokens);
  if (!system.empty()) {
    w.Key("system");
    w.String(system);
  }
  w.Key("messages");
  w.BeginArray();
  WriteMessage(w, "user", user);
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

Result<std::string> EncodeOpenAIRequest(std::string_view model, int64_t max_tokens,
                                        std::string_view system, std::string_view user) {
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("max_tokens");
  w.Int(max_tokens);
  w.Key("messages");
  w.BeginArray();
  WriteMessage(w, "system", system);
  WriteMessage(w, "user", user);
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

Result<std::string> EncodeOllamaRequest(std::string_view model, std::string_view system,
                                        std::string_view user) {
  json::Writer w;
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("prompt");
  // Ollama takes the user text as a single prompt string rather than a message list.
  w.String(user);
  if (!system.empty()) {
    w.Key("system");
    w.String(system);
  }
  w.Key("stream");
  // Asks for one complete reply instead of a stream of chunks.
  w.Bool(false);
  w.EndObject();
  return w.Finish();
}

Result<AnthropicResponse> DecodeAnthropicResponse(std::string_view body) {
  QOR_ASSIGN_OR_RETURN(Value v, json::Parse(body));
  AnthropicResponse r;
  // Decodes one content entry; blocks of every type are kept, and choosing which to use is left to
  // the caller.
  auto block = [](const Value& item, AnthropicContentBlock* b) {
    return DecodeObject(item, Mode::kLenient,
                        {{"type", [&](const Value& x) { return DecodeString(x, &b->type); }},
                         {"text", [&](const Value& x) { return DecodeString(x, &b->text); }}});
  };
  QOR_TRY(DecodeObject(
      v, Mode::kLenient,
      {{"content", [&](const Value& x) { return DecodeList(x, &r.content, block); }},
       {"usage",
        [&](const Value& x) {
          // Counts must be JSON integers; a value such as 1.0 fails the whole decode.
          return DecodeObject(
              x, Mode::kLenient,
              {{"input_tokens", [&](const Value& y) { return DecodeInt64(y, &r.input_tokens); }},
               {"output_tokens",
                [&](const Value& y) { return DecodeInt64(y, &r.output_tokens); }}});
        }},
       {"error", [&](const Value& x) { return DecodeServiceError(x, &r.error); }}}));
  return r;
}

Result<OpenAIResponse> DecodeOpenAIResponse(std::string_view body) {
  QOR_ASSIGN_OR_RETURN(Value v, json::Parse(body));
  OpenAIResponse r;
  // Only message.content of each choice is read; role and any other fields are ignored.
  auto choice = [](const Value& item, std::string* content) {
    return DecodeObject(
        item, Mode::kLenient,
        {{"message", [&](const Value& m) {
            return DecodeObject(
                m, Mode::kLenient,
                {{"content", [&](const Value& c) { return DecodeString(c, content); }}});
          }}});
  };
  QOR_TRY(DecodeObject(
      v, Mode::kLenient,
      {{"choices", [&](const Value& x) { return DecodeList(x, &r.choices, choice); }},
       {"usage",
        [&](const Value& x) {
          return DecodeObject(
              x, Mode::kLenient,
              {{"prompt_tokens", [&](const Value& y) { return DecodeInt64(y, &r.prompt_tokens); }},
               {"completion_tokens",
                [&](const Value& y) { return DecodeInt64(y, &r.completion_tokens); }},
               {"total_tokens", [&](const Value& y) { return DecodeInt64(y, &r.total_tokens); }}});
        }},
       {"error", [&](const Value& x) { return DecodeServiceError(x, &r.error); }}}));
  return r;
}

Result<OllamaResponse> DecodeOllamaResponse(std::string_view body) {
  QOR_ASSIGN_OR_RETURN(Value v, json::Parse(body));
  OllamaResponse r;
  // Here error is a plain string, so an error object fails the decode and an empty string cannot
  // be told apart from an absent one.
  QOR_TRY(DecodeObject(
      v, Mode::kLenient,
      {{"response", [&](const Value& x) { return DecodeString(x, &r.response); }},
       {"done", [&](const Value& x) { return json::DecodeBool(x, &r.done); }},
       {"error", [&](const Value& x) { return DecodeString(x, &r.error); }},
       {"prompt_eval_count", [&](const Value& x) { return DecodeInt64(x, &r.prompt_eval_count); }},
       {"eval_count", [&](const Value& x) { return DecodeInt64(x, &r.eval_count); }}}));
  return r;
}

}  // namespace qor::models
