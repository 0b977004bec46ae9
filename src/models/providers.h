#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "runtime/model_api.h"

// Clients of the Anthropic messages, OpenAI chat-completions and Ollama
// generate services. Each Execute is one non-streaming POST through
// DoWithRetry; the answer's text and token counts come back in a
// ModelResponse whose latency covers encoding, every attempt with the sleeps
// between them, and decoding. The clients never set ModelResponse::tool_call.
// They are immutable after construction and may serve several threads at once;
// the HTTP client and the clock must outlive them. The API key travels only in
// its request header and never appears in an error text.
namespace qor::models {

// The Anthropic messages endpoint.
inline constexpr std::string_view kAnthropicEndpoint = "https://api.anthropic.com/v1/messages";
// The OpenAI service's base address, used when none is configured.
inline constexpr std::string_view kOpenAIDefaultBaseURL = "https://api.openai.com/v1";
// The local Ollama server, used when no base address is configured.
inline constexpr std::string_view kOllamaDefaultBaseURL = "http://localhost:11434";
// The model an Ollama client uses when none is configured.
inline constexpr std::string_view kOllamaDefaultModel = "llama3";

// Whole-exchange HTTP time-outs.
inline constexpr std::chrono::milliseconds kAnthropicTimeout{120'000};
inline constexpr std::chrono::milliseconds kOpenAITimeout{120'000};
inline constexpr std::chrono::milliseconds kOllamaTimeout{300'000};

// POSTs to the messages endpoint with the headers "x-api-key" and
// "anthropic-version: 2023-06-01"; the text is the concatenation of every
// "text" content block, TokensUsed is input plus output tokens.
class AnthropicProvider final : public runtime::Executor {
 public:
  // endpoint is the messages address; only tests use another one.
  AnthropicProvider(std::string model, std::string api_key, int64_t max_tokens,
                    platform::HttpClient& http, platform::Clock& clock,
                    std::string endpoint = std::string(kAnthropicEndpoint));

  Result<runtime::ModelResponse> Execute(std::string_view system, std::string_view user) override;

  const std::string& model() const { return model_; }
  int64_t max_tokens() const { return max_tokens_; }
  std::chrono::milliseconds timeout() const { return kAnthropicTimeout; }

 private:
  const std::string model_;
  const std::string api_key_;
  const int64_t max_tokens_;
  platform::HttpClient& http_;
  platform::Clock& clock_;
  const std::string endpoint_;
};

// POSTs to base_url + "/chat/completions" (no slash added or removed) with
// "Authorization: Bearer <key>"; the text is the first choice's message
// content, TokensUsed the service's own total.
class OpenAIProvider final : public runtime::Executor {
 public:
  OpenAIProvider(std::string model, std::string api_key, int64_t max_tokens, std::string base_url,
                 platform::HttpClient& http, platform::Clock& clock);

  Result<runtime::ModelResponse> Execute(std::string_view system, std::string_view user) override;

  const std::string& model() const { return model_; }
  int64_t max_tokens() const { return max_tokens_; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return kOpenAITimeout; }

 private:
  const std::string model_;
  const std::string api_key_;
  const int64_t max_tokens_;
  const std::string base_url_;
  platform::HttpClient& http_;
  platform::Clock& clock_;
};

// POSTs to base_url + "/api/generate" with "stream": false and no key or
// token limit; TokensUsed is prompt plus answer tokens. Errors of the retry
// loop come back as "<error> (is Ollama running at <base_url>?)".
class OllamaProvider final : public runtime::Executor {
 public:
  OllamaProvider(std::string model, std::string base_url, platform::HttpClient& http,
                 platform::Clock& clock);

  Result<runtime::ModelResponse> Execute(std::string_view system, std::string_view user) override;

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return kOllamaTimeout; }

 private:
  const std::string model_;
  const std::string base_url_;
  platform::HttpClient& http_;
  platform::Clock& clock_;
};

// Fails with "qor/models/anthropic: API key required (set ANTHROPIC_API_KEY)"
// when api_key is empty. The model name is taken as is, even when empty.
Result<std::unique_ptr<AnthropicProvider>> NewAnthropic(std::string_view model,
                                                        std::string_view api_key,
                                                        int64_t max_tokens,
                                                        platform::HttpClient& http,
                                                        platform::Clock& clock);

// Fails with "qor/models/openai: API key required (set OPENAI_API_KEY)" when
// api_key is empty; an empty base_url becomes kOpenAIDefaultBaseURL.
Result<std::unique_ptr<OpenAIProvider>> NewOpenAI(std::string_view model, std::string_view api_key,
                                                  std::string_view base_url, int64_t max_tokens,
                                                  platform::HttpClient& http,
                                                  platform::Clock& clock);

// An empty model becomes kOllamaDefaultModel, an empty base_url
// kOllamaDefaultBaseURL. Cannot fail.
std::unique_ptr<OllamaProvider> NewOllama(std::string_view model, std::string_view base_url,
                                          platform::HttpClient& http, platform::Clock& clock);

// Whether url begins with "http://" or "https://" (the scheme in any case).
bool HasHttpScheme(std::string_view url);

// The client factory: provider "anthropic", "openai" or "ollama", compared
// exactly. max_tokens of 0 or less becomes 4096; the Ollama client ignores
// api_key and max_tokens. Any other provider fails with
// "qor/models: unknown provider <%q of provider> (valid: anthropic, openai, ollama)";
// a non-empty base address of the OpenAI or Ollama client without an HTTP
// scheme fails with "qor/models/<provider>: base address must start with
// http:// or https://"; a constructor's error is returned unchanged. Nothing
// reads the environment.
Result<std::unique_ptr<runtime::Executor>> New(std::string_view provider, std::string_view model,
                                               std::string_view api_key, std::string_view base_url,
                                               int64_t max_tokens, platform::HttpClient& http,
                                               platform::Clock& clock);

}  // namespace qor::models
