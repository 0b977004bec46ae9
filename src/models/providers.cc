/*
 * Builds the Anthropic, OpenAI and Ollama clients and runs their exchanges. Each Execute encodes
 * its request, attaches its headers and time-out, and hands it to Exchange, which runs DoWithRetry
 * and rejects an empty body. The decoded reply is then checked in a fixed order. An undecodable
 * body fails as invalid JSON or as an HTTP failure, depending on the status. A service error
 * object fails next, whatever the status. Any remaining status outside 200–299 fails last. The
 * factories default missing values and reject empty keys, while New dispatches on the provider
 * name after checking the base address scheme.
 */
#include "models/providers.h"

#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/strings.h"
#include "models/retry.h"
#include "models/wire.h"

namespace qor::models {
namespace {

using platform::HttpHeader;
using platform::HttpRequest;
using runtime::ModelResponse;

// Used by New when the caller gives 0 or a negative limit.
constexpr int64_t kDefaultMaxTokens = 4096;
// Caps how much of a reply body is quoted through Truncate in error texts.
constexpr int64_t kQuotedBodyLimit = 200;

// The frame every client shares once its body is encoded: send through the
// retry loop and refuse an empty answer. retry_suffix is appended to errors of
// the retry loop itself.
Result<HttpReply> Exchange(std::string_view provider, platform::HttpClient& http,
                           platform::Clock& clock, const HttpRequest& request,
                           std::string_view retry_suffix = {}) {
  Result<HttpReply> reply = DoWithRetry(http, request, provider, clock);
  if (!reply.has_value()) {
    // Errors carrying kHttpInvalidRequest get the prefix "qor/<provider>: request build: ".
    if (reply.error().Is(platform::kHttpInvalidRequest)) {
      return Error::Wrap(StrCat({"qor/", provider, ": request build: "}), reply.error());
    }
    // Other retry-loop errors pass through unchanged when no suffix is given.
    if (retry_suffix.empty()) return std::move(reply).error();
    // An empty prefix leaves the message as it is, and the suffix is added at the end. Only the
    // Ollama client passes one.
    return Error::Wrap("", reply.error(), retry_suffix);
  }
  // This check runs even on a 2xx status, so the decoders never see an empty body; a 204 gives
  // "qor/openai: empty response (status 204)".
  if (reply->body.empty()) {
    return Error::Message(StrCat(
        {"qor/", provider, ": empty response (status ", std::to_string(reply->status), ")"}));
  }
  return reply;
}

Error MarshalError(std::string_view provider, const Error& cause) {
  return Error::Wrap(StrCat({"qor/", provider, ": marshal: "}), cause);
}

Error InvalidJSON(std::string_view provider, const HttpReply& reply) {
  return Error::Message(
      StrCat({"qor/", provider, ": invalid JSON (status ", std::to_string(reply.status),
              "): ", Truncate(reply.body, kQuotedBodyLimit)}));
}

Error ServiceFailure(std::string_view provider, const ServiceError& e) {
  return Error::Message(StrCat({"qor/", provider, ": ", e.type, ": ", e.message}));
}

// Both ends are inclusive: 200 and 299 pass, 199 and 300 do not.
bool SuccessStatus(int status) { return status >= 200 && status <= 299; }

// A status outside 200-299 whose body holds no service error object (a wrong
// address, a proxy's page) is a failure, never an answer.
Error HttpFailure(std::string_view provider, const HttpReply& reply) {
  return Error::Message(StrCat({"qor/", provider, ": HTTP ", std::to_string(reply.status), ": ",
                                Truncate(reply.body, kQuotedBodyLimit)}));
}

// The error for a body that did not decode.
Error UndecodedBody(std::string_view provider, const HttpReply& reply) {
  // For example, an undecodable 200 body becomes "invalid JSON (status 200)", while a 502 proxy
  // page becomes "HTTP 502: <page>".
  return SuccessStatus(reply.status) ? InvalidJSON(provider, reply) : HttpFailure(provider, reply);
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string model, std::string api_key, int64_t max_tokens,
                                     platform::HttpClient& http, platform::Clock& clock,
                                     std::string endpoint)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      max_tokens_(max_tokens),
      http_(http),
      clock_(clock),
      endpoint_(std::move(endpoint)) {}

Result<ModelResponse> AnthropicProvider::Execute(std::string_view system, std::string_view user) {
  constexpr std::string_view kProvider = "anthropic";
  // Taken before encoding, so the latency covers encoding, every attempt, the sleeps between
  // attempts, and decoding. It is read from the injected clock, which lets a fake clock measure
  // it.
  const int64_t start = clock_.MonotonicNanos();
  Result<std::string> body = EncodeAnthropicRequest(model_, max_tokens_, system, user);
  if (!body.has_value()) return MarshalError(kProvider, body.error());
  HttpRequest request{
      endpoint_,
      {HttpHeader{"Content-Type", "application/json"}, HttpHeader{"x-api-key", api_key_},
       HttpHeader{"anthropic-version", "2023-06-01"}},
      std::move(body).value(),
      kAnthropicTimeout};
  QOR_ASSIGN_OR_RETURN(HttpReply reply, Exchange(kProvider, http_, clock_, request));
  // The checks below run in this order: an undecodable body first, then a service error object,
  // which wins even over a 400 status, then any other non-2xx status.
  Result<AnthropicResponse> decoded = DecodeAnthropicResponse(reply.body);
  if (!decoded.has_value()) return UndecodedBody(kProvider, reply);
  if (decoded->error.has_value()) return ServiceFailure(kProvider, *decoded->error);
  if (!SuccessStatus(reply.status)) return HttpFailure(kProvider, reply);
  ModelResponse response;
  // Content blocks are joined in their given order. Blocks of any other type are skipped, so a
  // reply without text blocks gives empty text.
  for (const AnthropicContentBlock& block : decoded->content) {
    if (block.type == "text") response.text += block.text;
  }
  response.input_tokens = decoded->input_tokens;
  response.output_tokens = decoded->output_tokens;
  // The total is the sum of input and output tokens, formed by WrappingAdd rather than the +
  // operator.
  response.tokens_used = WrappingAdd(decoded->input_tokens, decoded->output_tokens);
  response.latency_ns = clock_.MonotonicNanos() - start;
  return response;
}

OpenAIProvider::OpenAIProvider(std::string model, std::string api_key, int64_t max_tokens,
                               std::string base_url, platform::HttpClient& http,
                               platform::Clock& clock)
    : model_(std::move(model)),
      api_key_(std::move(api_key)),
      max_tokens_(max_tokens),
      base_url_(std::move(base_url)),
      http_(http),
      clock_(clock) {}

Result<ModelResponse> OpenAIProvider::Execute(std::string_view system, std::string_view user) {
  constexpr std::string_view kProvider = "openai";
  const int64_t start = clock_.MonotonicNanos();
  Result<std::string> body = EncodeOpenAIRequest(model_, max_tokens_, system, user);
  if (!body.has_value()) return MarshalError(kProvider, body.error());
  // base_url is joined as given, so a trailing slash yields "//chat/completions".
  HttpRequest request{base_url_ + "/chat/completions",
                      {HttpHeader{"Content-Type", "application/json"},
                       HttpHeader{"Authorization", "Bearer " + api_key_}},
                      std::move(body).value(),
                      kOpenAITimeout};
  QOR_ASSIGN_OR_RETURN(HttpReply reply, Exchange(kProvider, http_, clock_, request));
  Result<OpenAIResponse> decoded = DecodeOpenAIResponse(reply.body);
  if (!decoded.has_value()) return UndecodedBody(kProvider, reply);
  if (decoded->error.has_value()) return ServiceFailure(kProvider, *decoded->error);
  if (!SuccessStatus(reply.status)) return HttpFailure(kProvider, reply);
  ModelResponse response;
  // Only the first choice is used; with no choices the text stays empty.
  if (!decoded->choices.empty()) response.text = std::move(decoded->choices.front());
  response.input_tokens = decoded->prompt_tokens;
  response.output_tokens = decoded->completion_tokens;
  // The service's total is copied, not recomputed; the loopback test sends 3 + 2 with a total of 6
  // and expects 6.
  response.tokens_used = decoded->total_tokens;
  response.latency_ns = clock_.MonotonicNanos() - start;
  return response;
}

OllamaProvider::OllamaProvider(std::string model, std::string base_url, platform::HttpClient& http,
                               platform::Clock& clock)
    : model_(std::move(model)), base_url_(std::move(base_url)), http_(http), clock_(clock) {}

Result<ModelResponse> OllamaProvider::Execute(std::string_view system, std::string_view user) {
  constexpr std::string_view kProvider = "ollama";
  const int64_t start = clock_.MonotonicNanos();
  Result<std::string> body = EncodeOllamaRequest(model_, system, user);
  if (!body.has_value()) return MarshalError(kProvider, body.error());
  HttpRequest request{base_url_ + "/api/generate",
                      {HttpHeader{"Content-Type", "application/json"}},
                      std::move(body).value(),
                      kOllamaTimeout};
  // The suffix names base_url and is applied only to errors of the retry loop, never to empty,
  // undecodable or failed replies.
  QOR_ASSIGN_OR_RETURN(HttpReply reply,
                       Exchange(kProvider, http_, clock_, request,
                                StrCat({" (is Ollama running at ", base_url_, "?)"})));
  Result<OllamaResponse> decoded = DecodeOllamaResponse(reply.body);
  if (!decoded.has_value()) return UndecodedBody(kProvider, reply);
  // Ollama reports failure as a plain error string. A non-empty one fails before the status is
  // checked, in the same position as the other clients' service error objects.
  if (!decoded->error.empty()) return Error::Message(StrCat({"qor/ollama: ", decoded->error}));
  if (!SuccessStatus(reply.status)) return HttpFailure(kProvider, reply);
  ModelResponse response;
  response.text = std::move(decoded->response);
  response.input_tokens = decoded->prompt_eval_count;
  response.output_tokens = decoded->eval_count;
  response.tokens_used = WrappingAdd(decoded->prompt_eval_count, decoded->eval_count);
  response.latency_ns = clock_.MonotonicNanos() - start;
  return response;
}

Result<std::unique_ptr<AnthropicProvider>> NewAnthropic(std::string_view model,
                                                        std::string_view api_key,
                                                        int64_t max_tokens,
                                                        platform::HttpClient& http,
                                                        platform::Clock& clock) {
  // The key is checked before the client exists, and the message names only the environment
  // variable, never the key.
  if (api_key.empty()) {
    return Error::Message("qor/models/anthropic: API key required (set ANTHROPIC_API_KEY)");
  }
  return std::make_unique<AnthropicProvider>(std::string(model), std::string(api_key), max_tokens,
                                             http, clock);
}

Result<std::unique_ptr<OpenAIProvider>> NewOpenAI(std::string_view model, std::string_view api_key,
                                                  std::string_view base_url, int64_t max_tokens,
                                                  platform::HttpClient& http,
                                                  platform::Clock& clock) {
  if (api_key.empty()) {
    return Error::Message("qor/models/openai: API key required (set OPENAI_API_KEY)");
  }
  // Only an empty base_url is defaulted; New has already checked the scheme of any non-empty one.
  if (base_url.empty()) base_url = kOpenAIDefaultBaseURL;
  return std::make_unique<OpenAIProvider>(std::string(model), std::string(api_key), max_tokens,
                                          std::string(base_url), http, clock);
}

// Has no key or token limit to check, so it returns a plain pointer rather than a Result.
std::unique_ptr<OllamaProvider> NewOllama(std::string_view model, std::string_view base_url,
                                          platform::HttpClient& http, platform::Clock& clock) {
  if (model.empty()) model = kOllamaDefaultModel;
  if (base_url.empty()) base_url = kOllamaDefaultBaseURL;
  return std::make_unique<OllamaProvider>(std::string(model), std::string(base_url), http, clock);
}

bool HasHttpScheme(std::string_view url) {
  auto starts_folded = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  // A url shorter than the prefix fails at once, so the empty string yields false.
  return starts_folded("http://") || starts_folded("https://");
}

Result<std::unique_ptr<runtime::Executor>> New(std::string_view provider, std::string_view model,
                                               std::string_view api_key, std::string_view base_url,
                                               int64_t max_tokens, platform::HttpClient& http,
                                               platform::Clock& clock) {
  // A limit of 0 or -1 becomes 4096. The Ollama client never receives it.
  if (max_tokens <= 0) max_tokens = kDefaultMaxTokens;
  // Without a scheme the HTTP library would guess plain HTTP and send the key
  // in clear text; such an address is refused before any request.
  if ((provider == "openai" || provider == "ollama") && !base_url.empty() &&
      !HasHttpScheme(base_url)) {
    // Raised before any client is built, so no request leaves with such an address. The Anthropic
    // client takes no base_url, so its base_url argument is never looked at.
    return Error::Message(
        StrCat({"qor/models/", provider, ": base address must start with http:// or https://"}));
  }
  if (provider == "ollama") return NewOllama(model, base_url, http, clock);
  if (provider == "openai") {
    QOR_ASSIGN_OR_RETURN(auto client, NewOpenAI(model, api_key, base_url, max_tokens, http, clock));
    // The concrete client is moved into an Executor pointer for the returned Result.
    return std::unique_ptr<runtime::Executor>(std::move(client));
  }
  if (provider == "anthropic") {
    QOR_ASSIGN_OR_RETURN(auto client, NewAnthropic(model, api_key, max_tokens, http, clock));
    return std::unique_ptr<runtime::Executor>(std::move(client));
  }
  // Names are compared exactly, so "OpenAI" or "openai " ends up here, with the given name quoted.
  return Error::Message(StrCat(
      {"qor/models: unknown provider ", Quote(provider), " (valid: anthropic, openai, ollama)"}));
}

}  // namespace qor::models
