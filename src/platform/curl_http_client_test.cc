/*
 * Exercises the libcurl client end to end against servers on the loopback interface. A cpp-httplib
 * server handles normal request and response checks. A raw socket server replies with fixed bytes
 * and captures the exact request head. Every request is built by the fixture's Request helper,
 * which carries a key header whose value must never appear in an error message. Table-driven cases
 * use SCOPED_TRACE, and a fresh RawServer is used per case because each one serves a single
 * connection.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "testing/http_server.h"

namespace qor::platform {
namespace {

using namespace std::chrono_literals;

// Sent as a header value in every fixture request; tests check that no error or read-error message
// contains it.
constexpr char kApiKey[] = "sk-test-4f1c9d0e7b";

// libcurl applies these to 127.0.0.1 as well.
void ClearProxies() {
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    unsetenv(name);
  }
}

// A cpp-httplib server on a loopback port, recording the last request.
class LoopbackServer {
 public:
  // Handlers run on the server's own threads, so /echo records under mu_. Only /echo counts hits,
  // so hits() tells whether any request reached it.
  LoopbackServer() {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_ = req;
        ++hits_;
      }
      res.status = 201;
      res.set_content("got " + std::to_string(req.body.size()) + " bytes", "text/plain");
    });
    server_.Post("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/echo");
      res.set_content("moved", "text/plain");
    });
    server_.Post("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":{"type":"not_found","message":"no such model"}})",
                      "application/json");
    });
    // Binds an ephemeral loopback port before the listen thread starts, so Url() is usable as soon
    // as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testing::WaitUntilServing(server_));
  }
  // stop() makes listen_after_bind return; without it the join would wait forever.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy, so the caller reads it without holding mu_.
  httplib::Request last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  int hits() {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  httplib::Request last_;  // guarded by mu_
  int hits_ = 0;           // guarded by mu_
};

// Accepts one connection, reads the request head, writes `reply` and then
// closes (close_after) or keeps the connection open until destroyed.
class RawServer {
 public:
  RawServer(std::string reply, bool close_after) {
    // sin_port stays 0 from value-initialisation, so bind picks an ephemeral port and getsockname
    // reads it back into port_.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), close_after] {
      int conn = -1;
      // Polls in 20 ms steps instead of blocking in accept, so the destructor's stop_ ends the
      // thread even if no client ever connects.
      while (!stop_ && conn < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      if (conn < 0) return;
      std::string head;
      char buf[4096];
      // Reads only up to the blank line ending the head; any request body is left unread.
      while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{conn, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        // head_ is stored before the reply is written, so once the client has its response, head()
        // returns the full request head.
        head_ = head;
      }
      // An empty reply writes nothing, leaving the client to wait for its time-out.
      if (!reply.empty() && write(conn, reply.data(), reply.size()) < 0) {
        ADD_FAILURE() << "write failed";
      }
      while (!close_after && !stop_) std::this_thread::sleep_for(10ms);
      // With close_after false the connection is held open until the destructor sets stop_, so a
      // short body stalls instead of ending.
      close(conn);
    });
  }
  // stop_ is set first, so both the accept loop and the hold loop exit before the join.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  std::string Url() const { return Base() + "/v1/messages"; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head as received, once the reply has gone out.
  std::string head() {
    std::lock_guard<std::mutex> lock(mu_);
    return head_;
  }

 private:
  std::mutex mu_;
  std::string head_;  // guarded by mu_
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Binds an ephemeral port and closes it at once, so a connection to that port is refused unless
  // another socket takes it meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  // Runs once before the suite, so proxy variables from the environment reach no test; only
  // ScopedProxy sets them later.
  static void SetUpTestSuite() { ClearProxies(); }

  // The default body is 13 bytes, which /echo reports as "got 13 bytes".
  HttpRequest Request(std::string url, std::string body = R"({"model":"m"})") {
    HttpRequest r;
    r.url = std::move(url);
    r.headers = {{"x-api-key", kApiKey}, {"anthropic-version", "2023-06-01"}};
    r.body = std::move(body);
    r.timeout = 10s;
    return r;
  }

  std::unique_ptr<HttpClient> client_ = NewCurlHttpClient();
};

TEST_F(CurlHttpClientTest, PostsBodyAndHeadersAndReturnsStatusAndBody) {
  LoopbackServer server;
  auto r = client_->Post(Request(server.Url("/echo")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "got 13 bytes");
  EXPECT_FALSE(r->read_error.has_value());
  httplib::Request seen = server.last();
  EXPECT_EQ(seen.body, R"({"model":"m"})");
  EXPECT_EQ(seen.get_header_value("x-api-key"), kApiKey);
  EXPECT_EQ(seen.get_header_value("anthropic-version"), "2023-06-01");
  // Counted rather than just read, to show that the default Content-Type was added exactly once.
  EXPECT_EQ(seen.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(seen.has_header("Expect"));
}

TEST_F(CurlHttpClientTest, LargeBodyIsSentWithoutExpectContinue) {
  LoopbackServer server;
  // 2 MiB is 2097152 bytes, the count /echo echoes back.
  std::string body(2 * 1024 * 1024, 'a');
  auto r = client_->Post(Request(server.Url("/echo"), body));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "got 2097152 bytes");
  httplib::Request seen = server.last();
  EXPECT_EQ(seen.body, body);
  EXPECT_FALSE(seen.has_header("Expect"));
}

// Uses RawServer so the exact header lines on the wire are visible, including the "X-Empty:" line
// built from libcurl's "X-Empty;" form.
TEST_F(CurlHttpClientTest, SendsExactlyTheGivenHeaderLines) {
  struct Case {
    const char* name;
    std::vector<HttpHeader> headers;
    std::vector<std::string> lines;
  } cases[] = {
      {"default content type",
       {{"Authorization", "Bearer k"}},
       {"Content-Type: application/json\r\n", "Authorization: Bearer k\r\n"}},
      {"given content type replaces the default, empty value kept",
       {{"content-type", "text/plain"}, {"X-Empty", ""}},
       {"content-type: text/plain\r\n", "X-Empty:\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Content-Length 2 lets the client finish on "ok" without waiting for the close.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    HttpRequest req = Request(server.Url());
    req.headers = c.headers;
    auto r = client_->Post(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    std::string head = server.head();
    EXPECT_EQ(head.rfind("POST /v1/messages HTTP/1.1\r\n", 0), 0u) << head;
    for (const std::string& line : c.lines) EXPECT_NE(head.find(line), std::string::npos) << line;
    size_t content_types = 0;
    // Finding "ontent-" and comparing both casings of the rest counts Content-Type lines, whether
    // the default or the caller's lower-case one was sent, so a duplicate of either shows.
    for (size_t at = 0; (at = head.find("ontent-", at)) != std::string::npos; ++at) {
      if (head.compare(at, 12, "ontent-Type:") == 0 || head.compare(at, 12, "ontent-type:") == 0) {
        ++content_types;
      }
    }
    EXPECT_EQ(content_types, 1u) << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  }
}

// Neither /redirect nor /missing counts a hit, so a followed 302 would show up as a hit on /echo.
TEST_F(CurlHttpClientTest, RedirectsAndErrorStatusesComeBackWithTheirBodies) {
  LoopbackServer server;
  struct Case {
    const char* path;
    int status;
    std::string body;
  } cases[] = {
      {"/redirect", 302, "moved"},
      {"/missing", 404, R"({"error":{"type":"not_found","message":"no such model"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client_->Post(Request(server.Url(c.path)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->read_error.has_value());
  }
  EXPECT_EQ(server.hits(), 0);  // the redirect was not followed
}

// Both replies promise 100 bytes but send only "abc". One then closes, and the other holds the
// connection until the 300 ms time-out. Either way a status line arrived, so Post must return a
// response carrying the partial body and a kHttpBodyRead error.
TEST_F(CurlHttpClientTest, BodyReadFailuresAreResponsesWithAReadError) {
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
  } cases[] = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
      {"stalled mid-body", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nabc",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply, c.close_after);
    HttpRequest req = Request(server.Url());
    req.timeout = 300ms;
    auto r = client_->Post(req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.close_after ? 200 : 503);
    EXPECT_EQ(r->body, "abc");
    ASSERT_TRUE(r->read_error.has_value());
    EXPECT_TRUE(r->read_error->Is(kHttpBodyRead));
    // The URL carries no password, so it appears unchanged in the message prefix.
    EXPECT_EQ(
        r->read_error->message().rfind("Post \"" + server.Url() + "\": body read failed: ", 0), 0u)
        << r->read_error->message();
    EXPECT_EQ(r->read_error->message().find(kApiKey), std::string::npos);
  }
}

TEST_F(CurlHttpClientTest, NoResponseIsAnError) {
  // Reads the request and never answers, so the client times out before any status line.
  RawServer silent("", false);
  std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/chat/completions";
  struct Case {
    const char* name;
    std::string url;
    std::string shown_url;
  } cases[] = {
      {"time-out before the status", silent.Url(), silent.Url()},
      {"connection refused", refused, refused},
      {"password masked", "http://user:pa55word@" + refused.substr(7),
       "http://user:xxxxx@" + refused.substr(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Request(c.url);
    // 300 ms keeps the time-out case short; the refused cases fail without waiting.
    req.timeout = 300ms;
    auto r = client_->Post(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kHttpNoResponse));
    const std::string& m = r.error().message();
    // The masked case expects "xxxxx" in place of the password, as RedactUrl writes it.
    EXPECT_EQ(m.rfind("Post \"" + c.shown_url + "\": no response: ", 0), 0u) << m;
    EXPECT_EQ(m.find(kApiKey), std::string::npos) << m;
    EXPECT_EQ(m.find("pa55word"), std::string::npos) << m;
  }
}

// Every case fails validation inside Post, so the server must see no request at all.
TEST_F(CurlHttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
  LoopbackServer server;
  struct Case {
    const char* name;
    std::string url;
    std::vector<HttpHeader> headers;
    std::string message;
  } cases[] = {
      {"file scheme", "file:///etc/passwd", {}, "Post \"file:///etc/passwd\": invalid request: "},
      {"ftp scheme", "ftp://127.0.0.1/x", {}, "Post \"ftp://127.0.0.1/x\": invalid request: "},
      {"no scheme separator", "http//bad url", {}, "Post \"http//bad url\": invalid request: "},
      {"no scheme",
       server.Url("/echo").substr(7),
       {},
       "Post \"" + server.Url("/echo").substr(7) +
           "\": invalid request: URL must start with http:// or https://"},
      {"scheme-relative",
       "//" + server.Url("/echo").substr(7),
       {},
       "Post \"//" + server.Url("/echo").substr(7) +
           "\": invalid request: URL must start with http:// or https://"},
      {"line break in a value",
       server.Url("/echo"),
       {{"x-api-key", std::string(kApiKey) + "\r\nX-Injected: 1"}},
       "Post \"" + server.Url("/echo") +
           "\": invalid request: invalid header field value for \"x-api-key\""},
      {"colon in a name",
       server.Url("/echo"),
       {{"Bad:Name", "v"}},
       "Post \"" + server.Url("/echo") +
           "\": invalid request: invalid header field name \"Bad:Name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Request(c.url);
    req.headers = c.headers;
    auto r = client_->Post(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kHttpInvalidRequest));
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find(kApiKey), std::string::npos);
  }
  EXPECT_EQ(server.hits(), 0);
}

TEST_F(CurlHttpClientTest, PathIsSentExactlyAsBuilt) {
  // Each path holds "//", "." or ".." segments and must appear byte for byte in the request line.
  const char* paths[] = {"//chat/completions", "//api/generate", "/v1/./x/../chat", "/a//b/"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
    auto r = client_->Post(Request(server.Base() + path));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string head = server.head();
    EXPECT_EQ(head.rfind(std::string("POST ") + path + " HTTP/1.1\r\n", 0), 0u) << head;
  }
}

// Sets a proxy variable for one scope.
class ScopedProxy {
 public:
  // setenv with overwrite 1 replaces any value. The destructor unsets instead of restoring, which
  // matches the cleared state ClearProxies leaves.
  ScopedProxy(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedProxy() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(CurlHttpClientTest, LoopbackIsNeverReachedThroughAProxy) {
  LoopbackServer server;
  // A proxy that answers every request itself, so a proxied request shows.
  RawServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied", true);
  // Both the lower-case http_proxy and ALL_PROXY point at the raw proxy, so a request honouring
  // either would reach it and get "proxied".
  ScopedProxy http_proxy("http_proxy", proxy.Base());
  ScopedProxy all_proxy("ALL_PROXY", proxy.Base());
  // Extracts the port so the same server can be addressed as localhost and LOCALHOST; the latter
  // checks the case folding in UrlHost.
  const std::string port = server.Url("").substr(std::string("http://127.0.0.1:").size());
  for (const std::string& url : {server.Url("/echo"), "http://localhost:" + port + "/echo",
                                 "http://LOCALHOST:" + port + "/echo"}) {
    SCOPED_TRACE(url);
    auto r = client_->Post(Request(url));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "got 13 bytes");
  }
  // Any other host still goes through the proxy.
  auto r = client_->Post(Request("http://qor-test.invalid/echo"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "proxied");
  // Through a proxy the request line carries the absolute URL, which shows that the non-loopback
  // request went to the proxy.
  EXPECT_EQ(proxy.head().rfind("POST http://qor-test.invalid/echo HTTP/1.1\r\n", 0), 0u)
      << proxy.head();
}

TEST_F(CurlHttpClientTest, MissingLibraryIsAnErrorNotACrash) {
  auto client = NewCurlHttpClientForLibrary("libqor-no-such-curl.so.4");
  // Port 1 is never contacted: loading the missing library fails first, and that error comes back
  // with kHttpNoResponse.
  auto r = client->Post(Request("http://127.0.0.1:1/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kHttpNoResponse));
  EXPECT_EQ(
      r.error().message().rfind(
          "Post \"http://127.0.0.1:1/\": no response: cannot load libqor-no-such-curl.so.4: ", 0),
      0u)
      << r.error().message();
}

}  // namespace
}  // namespace qor::platform
