#include "telemetry/redact.h"

#include <array>
#include <vector>

#include "base/json/writer.h"

namespace qor::telemetry {
namespace {

constexpr std::array<std::string_view, 11> kSecretWords = {
    "token",         "secret", "password", "passwd",     "api_key", "apikey",
    "authorization", "auth",   "key",      "credential", "bearer",
};

const char kMask[] = "***";

// Masks secret-looking members of every object reachable from the values on
// the stack. Iterative, so deeply nested input cannot exhaust the call stack.
void RedactNested(std::vector<json::Value*> stack) {
  while (!stack.empty()) {
    json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (json::Value& item : v->array()) stack.push_back(&item);
    } else if (v->is_object()) {
      for (json::Member& m : v->object()) {
        if (SecretKey(m.key)) {
          m.value = json::Value::String(kMask);
        } else {
          stack.push_back(&m.value);
        }
      }
    }
  }
}

// Writes v with the value of every secret-looking member of every object
// within it written as the mask. Iterative, as RedactNested.
void WriteRedacted(json::Writer& w, const json::Value& v) {
  // Containers still being written, with the index of the next child.
  struct Frame {
    const json::Value* value;
    size_t next;
  };
  std::vector<Frame> open;
  auto begin = [&](const json::Value& x) {
    if (x.is_array()) {
      w.BeginArray();
      open.push_back({&x, 0});
    } else if (x.is_object()) {
      w.BeginObject();
      open.push_back({&x, 0});
    } else {
      w.Write(x);
    }
  };
  begin(v);
  while (!open.empty()) {
    const json::Value* top = open.back().value;
    const size_t i = open.back().next++;
    if (top->is_array()) {
      if (i < top->array().size()) {
        begin(top->array()[i]);
      } else {
        w.EndArray();
        open.pop_back();
      }
    } else if (i < top->object().size()) {
      const json::Member& m = top->object()[i];
      w.Key(m.key);
      if (SecretKey(m.key)) {
        w.String(kMask);
      } else {
        begin(m.value);
      }
    } else {
      w.EndObject();
      open.pop_back();
    }
  }
}

}  // namespace

bool SecretKey(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

ToolArgs RedactToolArgs(const ToolArgs& args) {
  ToolArgs out;
  std::vector<json::Value*> nested;
  for (const auto& [key, value] : args) {
    if (SecretKey(key)) {
      out.emplace(key, json::Value::String(kMask));
      continue;
    }
    json::Value& copy = out.emplace(key, value).first->second;
    if (copy.is_array() || copy.is_object()) nested.push_back(&copy);
  }
  RedactNested(std::move(nested));
  return out;
}

std::optional<ToolArgs> RedactToolArgs(const std::optional<ToolArgs>& args) {
  if (!args.has_value()) return std::nullopt;
  return RedactToolArgs(*args);
}

std::optional<std::string> RedactedArgsText(const ToolArgs& args) {
  // Written straight from the arguments, masking as RedactToolArgs does,
  // without building the redacted copy.
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : args) {
    w.Key(key);
    if (SecretKey(key)) {
      w.String(kMask);
    } else {
      WriteRedacted(w, value);
    }
  }
  w.EndObject();
  Result<std::string> text = w.Finish();
  if (!text.has_value()) return std::nullopt;
  return std::move(text).value();
}

}  // namespace qor::telemetry
