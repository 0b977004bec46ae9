/*
 * Drives DoWithRetry with a scripted client and a clock that only logs sleeps. The tests check the
 * returned body, status or full error text, the exact backoff sequence, and that every send
 * repeats the same request body. Further tests check that wrapped errors keep their cause's
 * condition, where Retryable's boundaries lie, and that Truncate cuts by bytes.
 */
#include "models/retry.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qor::models {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;

constexpr Condition kRefused("connection refused");

// Sleeps are recorded but time never moves, so only the sequence of durations is checked.
class SleepLog final : public platform::Clock {
 public:
  int64_t NowUnixNanos() override { return 0; }
  int64_t MonotonicNanos() override { return 0; }
  void SleepFor(int64_t nanos) override { sleeps.push_back(nanos); }
  std::vector<int64_t> sleeps;
};

// Plays the outcomes in order, one per Post, and counts the sends.
class Script final : public platform::HttpClient {
 public:
  explicit Script(std::vector<Result<HttpResponse>> outcomes) : outcomes_(std::move(outcomes)) {}
  // A send beyond the script fails the test and then answers kRefused, so DoWithRetry still ends.
  Result<HttpResponse> Post(const HttpRequest& request) override {
    bodies.push_back(request.body);
    EXPECT_LT(next_, outcomes_.size()) << "too many sends";
    if (next_ >= outcomes_.size()) return Error(kRefused);
    return outcomes_[next_++];
  }
  std::vector<std::string> bodies;

 private:
  std::vector<Result<HttpResponse>> outcomes_;
  size_t next_ = 0;
};

Result<HttpResponse> Status(int status, std::string body = "b") {
  return HttpResponse{status, std::move(body), {}};
}
// A response whose body read broke off; its status, even 200, does not stop a retry.
Result<HttpResponse> ReadError(int status) {
  return HttpResponse{status, "half", Error(platform::kHttpBodyRead, "unexpected EOF")};
}

constexpr int64_t kMs = 1'000'000;

TEST(RetryTest, Outcomes) {
  struct Case {
    std::string name;
    std::vector<Result<HttpResponse>> outcomes;
    std::string body_or_error;
    int status;  // 0 when an error is expected
    std::vector<int64_t> sleeps;
  };
  const std::string body200(200, 'y');
  const std::string body201 = body200 + "z";
  // Statuses 199, 302, 401 and 404 come back as replies without a retry. body200 is exactly 200
  // bytes and is quoted whole, while body201 is cut to 200 bytes plus .... In "transport error
  // then 400" a single sleep comes before the 400, which is not retried.
  const std::vector<Case> cases = {
      {"ok at once", {Status(200, "fine")}, "fine", 200, {}},
      {"299 is success", {Status(299, "edge")}, "edge", 299, {}},
      {"503 three times then 200",
       {Status(503), Status(503), Status(503), Status(200, "late")},
       "late",
       200,
       {100 * kMs, 300 * kMs, 900 * kMs}},
      {"404 not retried", {Status(404, "missing")}, "missing", 404, {}},
      {"401 not retried", {Status(401, "denied")}, "denied", 401, {}},
      {"3xx not retried", {Status(302, "moved")}, "moved", 302, {}},
      {"1xx not retried", {Status(199, "odd")}, "odd", 199, {}},
      {"always 429, short body",
       {Status(429, "slow down"), Status(429), Status(429), Status(429, "slow down")},
       "qor/openai: HTTP 429 after 3 retries: slow down",
       0,
       {100 * kMs, 300 * kMs, 900 * kMs}},
      {"body of exactly 200 bytes quoted whole",
       {Status(500), Status(500), Status(500), Status(500, body200)},
       "qor/openai: HTTP 500 after 3 retries: " + body200,
       0,
       {100 * kMs, 300 * kMs, 900 * kMs}},
      {"body of 201 bytes cut",
       {Status(599), Status(599), Status(599), Status(599, body201)},
       "qor/openai: HTTP 599 after 3 retries: " + body200 + "...",
       0,
       {100 * kMs, 300 * kMs, 900 * kMs}},
      {"unreachable",
       {Error(kRefused), Error(kRefused), Error(kRefused), Error(kRefused)},
       "qor/openai: network error after 3 retries: connection refused",
       0,
       {100 * kMs, 300 * kMs, 900 * kMs}},
      {"mixed kinds: the last decides",
       {Status(503), ReadError(200), Error(kRefused), ReadError(502)},
       "qor/openai: read error (status 502): body read failed: unexpected EOF",
       0,
       {100 * kMs, 300 * kMs, 900 * kMs}},
      {"transport error then 400", {Error(kRefused), Status(400, "bad")}, "bad", 400, {100 * kMs}},
      {"refused request not retried",
       {Error(platform::kHttpInvalidRequest, "malformed URL")},
       "invalid request: malformed URL",
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script http(c.outcomes);
    SleepLog clock;
    HttpRequest request{"http://x/", {}, "same body", std::chrono::milliseconds(1)};
    Result<HttpReply> r = DoWithRetry(http, request, "openai", clock);
    EXPECT_EQ(clock.sleeps, c.sleeps);
    // Each scripted outcome is used exactly once, so the number of sends equals the script length,
    // and each send carries the unchanged request body.
    EXPECT_EQ(http.bodies, std::vector<std::string>(c.outcomes.size(), "same body"));
    if (c.status == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.body_or_error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, c.body_or_error);
    EXPECT_EQ(r->status, c.status);
  }
}

TEST(RetryTest, WrappedCausesStayTestable) {
  SleepLog clock;
  HttpRequest request{"http://x/", {}, "", std::chrono::milliseconds(1)};
  Script unreachable({Error(kRefused), Error(kRefused), Error(kRefused), Error(kRefused)});
  Result<HttpReply> r = DoWithRetry(unreachable, request, "anthropic", clock);
  ASSERT_FALSE(r.has_value());
  // The network-error prefix wraps the last cause rather than replacing it.
  EXPECT_TRUE(r.error().Is(kRefused));
  Script cut({ReadError(200), ReadError(200), ReadError(200), ReadError(200)});
  r = DoWithRetry(cut, request, "ollama", clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(platform::kHttpBodyRead));
  // The "body read failed: " part comes from the cause error itself; DoWithRetry adds only the
  // text up to the status.
  EXPECT_EQ(r.error().message(),
            "qor/ollama: read error (status 200): body read failed: unexpected EOF");
}

TEST(RetryTest, RetryableStatuses) {
  // Retrying starts at 500 with no upper bound, and 429 is the only 4xx that is retried.
  for (int s : {429, 500, 503, 529, 599, 600, 999}) EXPECT_TRUE(Retryable(s)) << s;
  for (int s : {0, 100, 200, 301, 400, 401, 404, 428, 430, 499}) EXPECT_FALSE(Retryable(s)) << s;
}

TEST(TruncateTest, CutsBytes) {
  struct Case {
    std::string in;
    int64_t limit;
    std::string out;
  };
  // Limits of 0 and -1 both keep no bytes. The cut counts bytes, so limit 2 keeps h plus only the
  // first byte of the two-byte sequence after it.
  const std::vector<Case> cases = {
      {"", 200, ""},         {"abc", 3, "abc"},
      {"abcd", 3, "abc..."}, {"h\xC3\xA9llo", 2, "h\xC3..."},  // may cut inside a character
      {"abc", 0, "..."},     {"abc", -1, "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Truncate(c.in, c.limit), c.out);
  }
}

}  // namespace
}  // namespace qor::models
