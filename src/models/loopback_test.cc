// The clients against real loopback services through the libcurl client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "models/providers.h"
#include "platform/http_client.h"
#include "testing/fake_clock.h"
#include "testing/http_server.h"

namespace qor::models {
namespace {

// A recognizable key, so the tests can check that it reaches the right header and never an error
// text.
constexpr char kKey[] = "sk-loopback-5e2a";

class Loopback : public ::testing::Test {
 protected:
  // Proxy variables are cleared so that libcurl connects straight to the loopback server instead
  // of through a proxy from the environment.
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      unsetenv(name);
    }
  }
  void TearDown() override {
    // Tests that never call Start have no server thread to stop.
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  // Starts serving; register the handlers first.
  void Start() {
    // Binds an ephemeral port first, so Url knows the port before the listening thread runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the server accepts connections, so the first request cannot race the listener.
    ASSERT_TRUE(testing::WaitUntilServing(server_));
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::unique_ptr<platform::HttpClient> http_ = platform::NewCurlHttpClient();
  testing::FakeClock clock_;
  std::mutex mu_;
  // Handlers run on the server's threads, so every push and every read of seen_ takes mu_.
  std::vector<httplib::Request> seen_;  // guarded by mu_

 private:
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Loopback, OpenAIExchange) {
  server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(req);
    res.set_content(R"({"choices":[{"message":{"content":"pong \u00e9"}}],)"
                    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":6}})",
                    "application/json");
  });
  Start();
  auto exec = New("openai", "gpt-4o", kKey, Url("/v1"), 0, *http_, clock_);
  ASSERT_TRUE(exec.has_value());
  auto r = (*exec)->Execute("sys", "ping <&>");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text, "pong \xC3\xA9");
  // The usage block says 3 + 2 but a total of 6. The client reports 6, the service's own total,
  // not a sum.
  EXPECT_EQ(r->tokens_used, 6);
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].body,
            R"({"model":"gpt-4o","max_tokens":4096,"messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"ping \u003c\u0026\u003e"}]})");
  EXPECT_EQ(seen_[0].get_header_value("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen_[0].get_header_value("Content-Type"), "application/json");
  // Content-Type must be sent exactly once.
  EXPECT_EQ(seen_[0].get_header_value_count("Content-Type"), 1u);
}

TEST_F(Loopback, AnthropicRetriesOverloadThenReadsServiceError) {
  int hits = 0;
  server_.Post("/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(req);
    // The first two calls answer 529 and the third answers 400. The 529 answers are retried; the
    // 400 carries a service error object and ends the call.
    if (++hits <= 2) {
      res.status = 529;
      res.set_content("overloaded", "text/plain");
      return;
    }
    res.status = 400;
    res.set_content(R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})",
                    "application/json");
  });
  Start();
  AnthropicProvider client("claude", kKey, 10, *http_, clock_, Url("/v1/messages"));
  auto r = client.Execute("", "u");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "qor/anthropic: invalid_request_error: bad");
  // The retry sleeps go through the fake clock, so the test takes no real time and the sum is
  // exact.
  EXPECT_EQ(clock_.MonotonicNanos(), 400'000'000);  // slept 100 ms and 300 ms, on the fake clock
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(seen_.size(), 3u);
  for (const httplib::Request& req : seen_) {
    EXPECT_EQ(req.get_header_value("x-api-key"), kKey);
    EXPECT_EQ(req.get_header_value("anthropic-version"), "2023-06-01");
    // With an empty system text no system field is sent. max_tokens is the constructor's 10,
    // because the default of 4096 applies only in New.
    EXPECT_EQ(req.body,
              R"({"model":"claude","max_tokens":10,"messages":[{"role":"user","content":"u"}]})");
  }
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Port 0 in the zeroed address lets the kernel pick a free loopback port. getsockname reads it
  // back, and closing the socket leaves nothing listening there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(Loopback, UnreachableOllama) {
  const std::string base = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // An empty model is allowed for Ollama. The key is passed but ignored by this client.
  auto exec = New("ollama", "", kKey, base, 0, *http_, clock_);
  ASSERT_TRUE(exec.has_value());
  auto r = (*exec)->Execute("", "p");
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message();
  EXPECT_TRUE(r.error().Is(platform::kHttpNoResponse));
  // The retry loop's message comes first. Exchange's retry suffix with the base address is
  // appended at the end.
  EXPECT_EQ(msg.rfind("qor/ollama: network error after 3 retries: ", 0), 0u) << msg;
  const std::string tail = " (is Ollama running at " + base + "?)";
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);
  // Even in a failure message the key must not leak.
  EXPECT_EQ(msg.find(kKey), std::string::npos);
  EXPECT_EQ(clock_.MonotonicNanos(), 1'300'000'000);
}

}  // namespace
}  // namespace qor::models
