/*
 * Implements the shared retry loop and its two helpers. DoWithRetry counts attempts from 0 and
 * treats attempt 3 as the last, so it sends at most four times and sleeps between sends through
 * the caller's clock. Every failure kind is retried on the same path, and only the kind seen on
 * the last attempt decides the error text.
 */
#include "models/retry.h"

#include <string>
#include <utility>

#include "base/strings.h"

namespace qor::models {
namespace {

constexpr int kMaxAttempts = 4;
constexpr int kRetries = kMaxAttempts - 1;
constexpr int64_t kFirstBackoffNanos = 100'000'000;

}  // namespace

bool Retryable(int status) { return status == 429 || status >= 500; }

std::string Truncate(std::string_view s, int64_t limit) {
  if (limit < 0) limit = 0;
  if (s.size() <= static_cast<uint64_t>(limit)) return std::string(s);
  std::string out(s.substr(0, static_cast<size_t>(limit)));
  out += "...";
  return out;
}

Result<HttpReply> DoWithRetry(platform::HttpClient& client, const platform::HttpRequest& request,
                              std::string_view provider, platform::Clock& clock) {
  const std::string prefix = StrCat({"qor/", provider, ": "});
  int64_t backoff = kFirstBackoffNanos;
  // Sleeps the current backoff and then triples it, giving 100, 300 and 900 ms; the 2700 ms left
  // after the third sleep is never used.
  auto sleep = [&] {
    clock.SleepFor(backoff);
    backoff = static_cast<int64_t>(static_cast<double>(backoff) * 3.0);
  };
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kRetries;
    Result<platform::HttpResponse> sent = client.Post(request);
    if (!sent.has_value()) {
      if (sent.error().Is(platform::kHttpInvalidRequest)) return std::move(sent).error();
      if (last) {
        return Error::Wrap(
            StrCat({prefix, "network error after ", std::to_string(kRetries), " retries: "}),
            sent.error());
      }
      sleep();
      continue;
    }
    platform::HttpResponse& response = sent.value();
    // A failed body read is retried before the status is looked at, even for a 2xx response.
    if (response.read_error.has_value()) {
      if (last) {
        return Error::Wrap(
            StrCat({prefix, "read error (status ", std::to_string(response.status), "): "}),
            *response.read_error);
      }
      sleep();
      continue;
    }
    if (response.status >= 200 && response.status <= 299) {
      return HttpReply{std::move(response.body), response.status};
    }
    if (Retryable(response.status)) {
      if (last) {
        return Error::Message(
            StrCat({prefix, "HTTP ", std::to_string(response.status), " after ",
                    std::to_string(kRetries), " retries: ", Truncate(response.body, 200)}));
      }
      sleep();
      continue;
    }
    // A non-retryable status outside 2xx comes back with its status and body, so each provider can
    // decode the service's error.
    return HttpReply{std::move(response.body), response.status};
  }
}

}  // namespace qor::models
