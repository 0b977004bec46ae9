#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Request bodies and answer records of the three model services. Bodies are
// compact JSON with members in the order below; answers decode leniently
// (unknown keys ignored, keys matched without regard to case).
namespace qor::models {

// The "error" object of an Anthropic or OpenAI answer.
struct ServiceError {
  std::string type;
  std::string message;
  bool operator==(const ServiceError&) const = default;
};

// {"model","max_tokens","system" (left out when empty),"messages":[{"role":"user","content"}]}
Result<std::string> EncodeAnthropicRequest(std::string_view model, int64_t max_tokens,
                                           std::string_view system, std::string_view user);

// {"model","max_tokens","messages":[{"role":"system",...},{"role":"user",...}]}; the
// system message is written even when its content is empty.
Result<std::string> EncodeOpenAIRequest(std::string_view model, int64_t max_tokens,
                                        std::string_view system, std::string_view user);

// {"model","prompt","system" (left out when empty),"stream":false}
Result<std::string> EncodeOllamaRequest(std::string_view model, std::string_view system,
                                        std::string_view user);

struct AnthropicContentBlock {
  std::string type;
  std::string text;
  bool operator==(const AnthropicContentBlock&) const = default;
};

struct AnthropicResponse {
  std::vector<AnthropicContentBlock> content;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  // Present when the answer's "error" member is an object (even an empty one).
  std::optional<ServiceError> error;
};

struct OpenAIResponse {
  // The "content" of each choice's "message", in order.
  std::vector<std::string> choices;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  std::optional<ServiceError> error;
};

struct OllamaResponse {
  std::string response;
  bool done = false;
  std::string error;
  int64_t prompt_eval_count = 0;
  int64_t eval_count = 0;
};

// Each fails when the body is not exactly one JSON value (white space around
// it allowed) or a member has the wrong JSON type.
Result<AnthropicResponse> DecodeAnthropicResponse(std::string_view body);
Result<OpenAIResponse> DecodeOpenAIResponse(std::string_view body);
Result<OllamaResponse> DecodeOllamaResponse(std::string_view body);

}  // namespace qor::models
