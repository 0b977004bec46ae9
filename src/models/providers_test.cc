/*
 * Tests the provider factory and the three clients end to end against a scripted HTTP client and a
 * hand-driven clock, with no network. Each test builds a fresh Clients pair and creates an
 * executor through New or a direct constructor. It then calls Execute and checks both the requests
 * FakeHttp kept and the result. Every Post advances the shared RecordingClock by 7 ms and every
 * retry sleep by its own length, so expected latencies are exact sums. Error texts are compared
 * whole, which pins the prefixes, the truncation and the retry counts.
 */
#include "models/providers.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "models/retry.h"
#include "platform/http_client.h"

namespace qor::models {
namespace {

using platform::HttpHeader;
using platform::HttpRequest;
using platform::HttpResponse;

// Stands for a transport failure. Its text must appear verbatim after the network-error prefix,
// and Is(kTestTransport) checks that wrapping keeps the condition.
constexpr Condition kTestTransport("dial tcp 127.0.0.1:9: connect: connection refused");

// A monotonic clock that records each sleep and moves only by sleeps and Tick.
class RecordingClock final : public platform::Clock {
 public:
  // Wall time is a fixed base plus the monotonic offset, so the two readings move together.
  int64_t NowUnixNanos() override { return 1'700'000'000'000'000'000 + mono_; }
  int64_t MonotonicNanos() override { return mono_; }
  // Returns at once but advances monotonic time, so a 100 ms backoff adds exactly 100'000'000 to
  // any measured latency.
  void SleepFor(int64_t nanos) override {
    sleeps.push_back(nanos);
    mono_ += nanos;
  }
  void Tick(int64_t nanos) { mono_ += nanos; }

  std::vector<int64_t> sleeps;

 private:
  // The start is nonzero, so a latency that read absolute time instead of taking a difference of
  // readings would be off by 5'000 and fail the exact checks.
  int64_t mono_ = 5'000;
};

// Answers each Post with the next scripted outcome (the last one repeats) and
// keeps every request it was sent.
class FakeHttp final : public platform::HttpClient {
 public:
  explicit FakeHttp(RecordingClock* clock = nullptr) : clock_(clock) {}

  Result<HttpResponse> Post(const HttpRequest& request) override {
    requests.push_back(request);
    // Each send costs 7 ms of monotonic time, which DecodesAnswers expects as latency_ns for a
    // single send.
    if (clock_ != nullptr) clock_->Tick(7'000'000);
    // With nothing scripted, every Post gets 200 with body {}. Otherwise the front outcome is used
    // and popped only while another remains, so the last one answers all later sends; one pushed
    // 529, for example, serves all four retry attempts.
    Result<HttpResponse> out =
        outcomes.empty() ? Result<HttpResponse>(HttpResponse{200, "{}", {}}) : outcomes.front();
    if (outcomes.size() > 1) outcomes.pop_front();
    return out;
  }

  void Reply(int status, std::string body) {
    outcomes.push_back(HttpResponse{status, std::move(body), {}});
  }
  void Fail(Error e) { outcomes.push_back(std::move(e)); }
  // Models a response whose body read broke off; DoWithRetry retries it whatever its status.
  void ReadFail(int status) {
    outcomes.push_back(
        HttpResponse{status, "partial", Error(platform::kHttpBodyRead, "unexpected EOF")});
  }

  std::deque<Result<HttpResponse>> outcomes;
  std::vector<HttpRequest> requests;

 private:
  RecordingClock* clock_;
};

// Yields an empty string when the header is absent, so expecting an empty value also passes for a
// missing header; a header sent twice fails the test.
std::string Header(const HttpRequest& r, std::string_view name) {
  std::string out;
  int seen = 0;
  for (const HttpHeader& h : r.headers) {
    if (h.name == name) {
      out = h.value;
      ++seen;
    }
  }
  EXPECT_LE(seen, 1) << name;
  return out;
}

// Members are built in declaration order, so clock exists before http takes its address.
struct Clients {
  RecordingClock clock;
  FakeHttp http{&clock};
};

TEST(FactoryTest, RequestLineHeadersAndBodyPerProvider) {
  struct Case {
    std::string provider, model, key, base;
    int64_t max_tokens;
    std::string system, user;
    std::string url, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t timeout_ms;
  };
  const std::vector<Case> cases = {
      {"anthropic",
       "claude-x",
       "sk-ant",
       "ignored",
       0,
       "be <brief> & exact",
       "hi\n\"there\"",
       "https://api.anthropic.com/v1/messages",
       R"({"model":"claude-x","max_tokens":4096,"system":"be \u003cbrief\u003e \u0026 exact",)"
       R"("messages":[{"role":"user","content":"hi\n\"there\""}]})",
       {{"Content-Type", "application/json"},
        {"x-api-key", "sk-ant"},
        {"anthropic-version", "2023-06-01"}},
       120'000},
      {"anthropic",
       "",
       "k",
       "",
       -5,
       "",
       "u",
       "https://api.anthropic.com/v1/messages",
       R"({"model":"","max_tokens":4096,"messages":[{"role":"user","content":"u"}]})",
       {{"x-api-key", "k"}},
       120'000},
      {"openai",
       "gpt-4o",
       "sk-oa",
       "",
       1,
       "",
       "q",
       "https://api.openai.com/v1/chat/completions",
       R"({"model":"gpt-4o","max_tokens":1,"messages":[{"role":"system","content":""},)"
       R"({"role":"user","content":"q"}]})",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-oa"}},
       120'000},
      {"openai",
       "m",
       "k",
       "http://proxy.local/v1/",
       77,
       "s",
       "u",
       "http://proxy.local/v1//chat/completions",
       R"({"model":"m","max_tokens":77,"messages":[{"role":"system","content":"s"},)"
       R"({"role":"user","content":"u"}]})",
       {{"Authorization", "Bearer k"}},
       120'000},
      {"ollama",
       "",
       "secret-ignored",
       "",
       9,
       "",
       "why?",
       "http://localhost:11434/api/generate",
       R"({"model":"llama3","prompt":"why?","stream":false})",
       {{"Content-Type", "application/json"}, {"Authorization", ""}, {"x-api-key", ""}},
       300'000},
      {"ollama",
       "mistral",
       "",
       "http://gpu:1",
       0,
       "sys",
       "p",
       "http://gpu:1/api/generate",
       R"({"model":"mistral","prompt":"p","system":"sys","stream":false})",
       {},
       300'000},
  };
  for (const Case& c : cases) {
    // All cases run inside one test, so the trace names the case that failed.
    SCOPED_TRACE(c.provider + " " + c.url);
    Clients t;
    // Fresh fakes per case keep requests and clock readings from carrying over.
    auto exec = New(c.provider, c.model, c.key, c.base, c.max_tokens, t.http, t.clock);
    ASSERT_TRUE(exec.has_value()) << exec.error().message();
    ASSERT_TRUE((*exec)->Execute(c.system, c.user).has_value());
    ASSERT_EQ(t.http.requests.size(), 1u);
    const HttpRequest& r = t.http.requests[0];
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.body, c.body);
    // The timeout is in milliseconds: 120'000 for the hosted services and 300'000 for Ollama.
    EXPECT_EQ(r.timeout.count(), c.timeout_ms);
    // Only the listed headers are checked; extra headers are allowed.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(Header(r, name), value) << name;
    EXPECT_EQ((*exec)->AsStepAware(), nullptr);
  }
}

TEST(FactoryTest, RefusesUnknownProvidersAndMissingKeys) {
  struct Case {
    std::string provider, key, message;
  };
  // Provider names must match exactly: case differences, a leading space and the empty name are
  // all refused. The error quotes the name with quote, backslash, newline and the byte 0xff
  // escaped. A missing key is refused only for the two hosted services.
  const std::vector<Case> cases = {
      {"OpenAI", "k",
       R"(qor/models: unknown provider "OpenAI" (valid: anthropic, openai, ollama))"},
      {" openai", "k",
       R"(qor/models: unknown provider " openai" (valid: anthropic, openai, ollama))"},
      {"", "k", R"(qor/models: unknown provider "" (valid: anthropic, openai, ollama))"},
      {"a\"b\\\n\xff", "k",
       R"(qor/models: unknown provider "a\"b\\\n\xff" (valid: anthropic, openai, ollama))"},
      {"anthropic", "", "qor/models/anthropic: API key required (set ANTHROPIC_API_KEY)"},
      {"openai", "", "qor/models/openai: API key required (set OPENAI_API_KEY)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    Clients t;
    auto exec = New(c.provider, "m", c.key, "", 0, t.http, t.clock);
    ASSERT_FALSE(exec.has_value());
    EXPECT_EQ(exec.error().message(), c.message);
    EXPECT_TRUE(t.http.requests.empty());
  }
}

TEST(FactoryTest, BaseAddressNeedsAnHttpScheme) {
  struct Case {
    std::string provider, base;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"openai", "api.openai.com/v1", false},
      {"openai", "localhost:8080/v1", false},
      {"openai", "ftp://api.openai.com/v1", false},
      {"openai", " https://api.openai.com/v1", false},
      {"openai", "https:/api.openai.com/v1", false},
      {"ollama", "localhost:11434", false},
      {"ollama", "//localhost:11434", false},
      {"openai", "https://api.openai.com/v1", true},
      {"openai", "HTTPS://api.openai.com/v1", true},
      {"openai", "", true},
      {"ollama", "http://127.0.0.1:11434", true},
      {"ollama", "", true},
      {"anthropic", "not used", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base);
    Clients t;
    auto exec = New(c.provider, "m", "k", c.base, 0, t.http, t.clock);
    if (c.ok) {
      EXPECT_TRUE(exec.has_value());
      continue;
    }
    ASSERT_FALSE(exec.has_value());
    EXPECT_EQ(exec.error().message(),
              "qor/models/" + c.provider + ": base address must start with http:// or https://");
    EXPECT_TRUE(t.http.requests.empty());
  }
}

TEST(FactoryTest, ConstructorsKeepTheirSettings) {
  Clients t;
  auto openai = NewOpenAI("", "k", "", 0, t.http, t.clock);
  ASSERT_TRUE(openai.has_value());
  EXPECT_EQ((*openai)->base_url(), "https://api.openai.com/v1");
  EXPECT_EQ((*openai)->max_tokens(), 0);  // only the factory replaces it
  // Ollama is built here with an empty model and base, so all three values checked are its
  // defaults.
  auto ollama = NewOllama("", "", t.http, t.clock);
  EXPECT_EQ(ollama->model(), "llama3");
  EXPECT_EQ(ollama->base_url(), "http://localhost:11434");
  EXPECT_EQ(ollama->timeout().count(), 300'000);
}

// Answers and what each client makes of them.
TEST(ProviderTest, DecodesAnswers) {
  // Rules the cases show. An empty body fails as an empty response whatever the status. A 2xx body
  // must decode, or it fails as invalid JSON quoting the body. An Anthropic error object then
  // fails as type: message. Outside 2xx, only a decodable body holding a service error gives that
  // error's text; anything else is an HTTP failure with the body cut to 200 bytes.
  struct Case {
    std::string provider;
    int status;
    std::string body;
    std::string text;  // or the error message when error is set
    bool error;
    // Expected input, output and total token counts; these stay zero for error cases.
    int64_t in = 0, out = 0, total = 0;
  };
  // 300 bytes long, so the HTTP-failure text shows the first 200 followed by ...
  const std::string long_text(300, 'x');
  // Anthropic text joins the blocks whose type is exactly text, skipping Text and tool_use; keys
  // match in any case, and the total is input plus output. OpenAI takes only the first choice's
  // content and uses total_tokens as sent (20, not 5 + 7). Ollama's total is prompt_eval_count
  // plus eval_count, 26 + 4 = 30, and an empty error string still counts as an answer.
  const std::vector<Case> cases = {
      {"anthropic", 200,
       R"({"id":"m1","content":[{"type":"text","text":"Hello "},)"
       R"({"type":"tool_use","text":"IGNORED"},{"type":"text","text":"world"}],)"
       R"("usage":{"input_tokens":12,"output_tokens":30}})",
       "Hello world", false, 12, 30, 42},
      {"anthropic", 200,
       R"( {"Content":[{"TYPE":"text","Text":"ok"}],"USAGE":{"Input_Tokens":1}} )"
       "\n",
       "ok", false, 1, 0, 1},
      {"anthropic", 200, R"({"content":[{"type":"Text","text":"no"},null]})", "", false},
      {"anthropic", 200, "{}", "", false},
      {"anthropic", 200, R"({"error":null,"content":[{"type":"text","text":"t"}]})", "t", false},
      {"anthropic", 200, R"({"error":{}})", "qor/anthropic: : ", true},
      {"anthropic", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: bad"}})",
       "qor/anthropic: invalid_request_error: max_tokens: bad", true},
      {"anthropic", 200, "", "qor/anthropic: empty response (status 200)", true},
      {"anthropic", 404, "", "qor/anthropic: empty response (status 404)", true},
      // Outside 200-299 a body without the service's error object is an
      // HTTP failure, not an answer.
      {"anthropic", 400, long_text, "qor/anthropic: HTTP 400: " + std::string(200, 'x') + "...",
       true},
      {"anthropic", 302, "{}", "qor/anthropic: HTTP 302: {}", true},
      {"anthropic", 201, R"({"content":[{"type":"text","text":"made"}]})", "made", false},
      {"anthropic", 200, R"({"usage":{"input_tokens":1.0}})",
       R"(qor/anthropic: invalid JSON (status 200): {"usage":{"input_tokens":1.0}})", true},
      {"anthropic", 200, R"({"error":"boom"})",
       R"(qor/anthropic: invalid JSON (status 200): {"error":"boom"})", true},
      {"anthropic", 200, R"({} {})", R"(qor/anthropic: invalid JSON (status 200): {} {})", true},
      {"anthropic", 200, R"({"usage":{"input_tokens":9223372036854775807,"output_tokens":1}})", "",
       false, INT64_MAX, 1, INT64_MIN},
      {"openai", 200,
       R"({"choices":[{"message":{"role":"assistant","content":"first"}},)"
       R"({"message":{"content":"second"}}],)"
       R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":20}})",
       "first", false, 5, 7, 20},
      {"openai", 200, R"({"choices":[],"usage":{"total_tokens":3}})", "", false, 0, 0, 3},
      {"openai", 401,
       R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
       "qor/openai: invalid_request_error: Incorrect API key provided", true},
      {"openai", 200, "[]", "qor/openai: invalid JSON (status 200): []", true},
      {"openai", 404, R"({"detail":"Not Found"})",
       R"(qor/openai: HTTP 404: {"detail":"Not Found"})", true},
      {"openai", 401, R"({"error":null,"choices":[{"message":{"content":"x"}}]})",
       R"(qor/openai: HTTP 401: {"error":null,"choices":[{"message":{"content":"x"}}]})", true},
      {"openai", 400, R"({"error":{"message":"bad","type":"invalid_request_error"}})",
       "qor/openai: invalid_request_error: bad", true},
      {"openai", 200, "", "qor/openai: empty response (status 200)", true},
      {"ollama", 200,
       R"({"model":"llama3","response":"Paris","done":true,"prompt_eval_count":26,"eval_count":4})",
       "Paris", false, 26, 4, 30},
      {"ollama", 404, R"({"error":"model \"llama9\" not found, try pulling it first"})",
       R"(qor/ollama: model "llama9" not found, try pulling it first)", true},
      {"ollama", 200, R"({"error":"","response":"fine"})", "fine", false},
      {"ollama", 404, "404 page not found", "qor/ollama: HTTP 404: 404 page not found", true},
      {"ollama", 403, R"({"error":""})", R"(qor/ollama: HTTP 403: {"error":""})", true},
      {"ollama", 200, R"({"error":{}})", R"(qor/ollama: invalid JSON (status 200): {"error":{}})",
       true},
      {"ollama", 200, "nope", "qor/ollama: invalid JSON (status 200): nope", true},
      {"ollama", 200, "", "qor/ollama: empty response (status 200)", true},
  };
  // No status here is 429 or 5xx, so no case is retried and exactly one request goes out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.body);
    Clients t;
    t.http.Reply(c.status, c.body);
    auto exec = New(c.provider, "m", "key", "", 0, t.http, t.clock);
    ASSERT_TRUE(exec.has_value());
    Result<runtime::ModelResponse> r = (*exec)->Execute("s", "u");
    EXPECT_EQ(t.http.requests.size(), 1u);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.text);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->text, c.text);
    EXPECT_FALSE(r->tool_call.has_value());
    EXPECT_EQ(r->input_tokens, c.in);
    EXPECT_EQ(r->output_tokens, c.out);
    EXPECT_EQ(r->tokens_used, c.total);
    EXPECT_EQ(r->latency_ns, 7'000'000);  // one Post, no sleeps
  }
}

TEST(ProviderTest, LatencyCoversRetriesAndSleeps) {
  Clients t;
  // The 503 forces one retry after the 100 ms backoff before the 200 is accepted.
  t.http.Reply(503, "busy");
  t.http.Reply(200, R"({"response":"ok"})");
  auto exec = New("ollama", "", "", "", 0, t.http, t.clock);
  ASSERT_TRUE(exec.has_value());
  auto r = (*exec)->Execute("", "p");
  ASSERT_TRUE(r.has_value());
  // Two sends at 7 ms each plus the single 100 ms sleep come to 114'000'000.
  EXPECT_EQ(r->latency_ns, 2 * 7'000'000 + 100'000'000);
}

TEST(ProviderTest, RetryErrorsReachTheCaller) {
  struct Case {
    std::string provider, base;
    Result<HttpResponse> outcome;
    std::string message;
    size_t sends;
  };
  // Transport and 529 failures are retried up to four sends. A request the HTTP client refuses to
  // build is returned after one send, prefixed with the provider and "request build". Only the
  // Ollama error adds a hint naming the base address.
  const std::vector<Case> cases = {
      {"ollama", "http://127.0.0.1:9", Error(kTestTransport),
       "qor/ollama: network error after 3 retries: dial tcp 127.0.0.1:9: connect: connection "
       "refused (is Ollama running at http://127.0.0.1:9?)",
       4},
      {"openai", "", Error(kTestTransport),
       "qor/openai: network error after 3 retries: dial tcp 127.0.0.1:9: connect: connection "
       "refused",
       4},
      {"anthropic", "", HttpResponse{529, "overloaded", {}},
       "qor/anthropic: HTTP 529 after 3 retries: overloaded", 4},
      {"openai", "https://[bad", Error(platform::kHttpInvalidRequest, "bad IPv6 address"),
       "qor/openai: request build: invalid request: bad IPv6 address", 1},
      {"ollama", "http://bad url", Error(platform::kHttpInvalidRequest, "malformed URL"),
       "qor/ollama: request build: invalid request: malformed URL", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Clients t;
    // This one outcome serves every attempt, because FakeHttp repeats the last outcome.
    t.http.outcomes.push_back(c.outcome);
    auto exec = New(c.provider, "m", "sk-SECRET", c.base, 0, t.http, t.clock);
    ASSERT_TRUE(exec.has_value());
    auto r = (*exec)->Execute("s", "u");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // The key given to New must never appear in an error text.
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos);
    EXPECT_EQ(t.http.requests.size(), c.sends);
    if (c.outcome.has_value()) continue;
    // For failures without a response, wrapping must keep the original condition reachable through
    // Is.
    EXPECT_TRUE(r.error().Is(kTestTransport) || r.error().Is(platform::kHttpInvalidRequest));
  }
}

}  // namespace
}  // namespace qor::models
