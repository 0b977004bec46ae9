#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/http_client.h"

namespace qor::models {

// A response that ended the retry loop without an error.
struct HttpReply {
  std::string body;
  int status = 0;
};

// Sends request through client up to 4 times with sleeps of 100, 300 and 900 ms
// between attempts (clock.SleepFor; no jitter, no attention to retry-after).
// Retried: no response at all, a failed body read, 429 and every status of 500
// or more. Any other status, 4xx and 3xx included, comes back at once with its
// body and no error. After the last attempt the error, by its kind, is
// "qor/<provider>: network error after 3 retries: <cause>",
// "qor/<provider>: read error (status <s>): <cause>" (both keep the cause's
// conditions) or "qor/<provider>: HTTP <s> after 3 retries: <body cut to 200 bytes>".
// A request the client refuses to send (platform::kHttpInvalidRequest) is
// returned unchanged after the first attempt, since every retry would fail alike.
// provider ("anthropic", "openai", "ollama") serves only the error texts.
Result<HttpReply> DoWithRetry(platform::HttpClient& client, const platform::HttpRequest& request,
                              std::string_view provider, platform::Clock& clock);

// True for 429 and every status of 500 or more.
bool Retryable(int status);

// s itself when it has at most limit bytes, otherwise its first limit bytes
// followed by "..." (the cut may fall inside a multi-byte character).
std::string Truncate(std::string_view s, int64_t limit);

}  // namespace qor::models
