#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qor::platform {

// No response arrived at all: connection failure, TLS failure, time-out before
// the status line, or the HTTP library could not be loaded. Nothing to read.
inline constexpr Condition kHttpNoResponse("no response");
// The request was refused before anything was sent: a malformed URL, a
// missing scheme or one other than http or https, or a header name or value
// with a line break or NUL.
inline constexpr Condition kHttpInvalidRequest("invalid request");
// A status arrived but reading the rest of the body failed (connection closed
// early, time-out during the body). Carried by HttpResponse::read_error.
inline constexpr Condition kHttpBodyRead("body read failed");

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string url;
  // Sent once each, in order. "Content-Type: application/json" is added unless
  // a Content-Type header is given here.
  std::vector<HttpHeader> headers;
  std::string body;
  // Bounds the whole exchange: connecting, sending, the headers and the complete
  // body. Must be positive.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status = 0;
  // The body as received; on a read error, the bytes read before the failure.
  std::string body;
  // Set when the status arrived but the body could not be read to its end;
  // Is(kHttpBodyRead).
  std::optional<Error> read_error;
};

// Sends one HTTP request and returns the response. Contract of every
// implementation: redirects are not followed (a 3xx comes back with its body),
// TLS peers and host names are verified, nothing is written to the standard
// streams, and a 4xx/5xx is a response like any other. Errors are Is(
// kHttpNoResponse) or Is(kHttpInvalidRequest) and name the method and URL (a
// password in the URL is masked), never a header value. Safe to call from
// several threads at once.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POST of request.body.
  virtual Result<HttpResponse> Post(const HttpRequest& request) = 0;
};

// The real client over libcurl. The library ("libcurl.so.4") is loaded with
// dlopen and initialised on the first Post, never at program start; when it
// cannot be loaded, every Post fails with kHttpNoResponse. Each Post uses a
// fresh connection. A URL must begin with "http://" or "https://" (any other
// is kHttpInvalidRequest); its path is sent exactly as given ("//" and "/./"
// kept). Proxy environment variables apply as libcurl reads them, except to
// "localhost", "*.localhost", 127.0.0.0/8 and [::1], which are always
// reached directly.
std::unique_ptr<HttpClient> NewCurlHttpClient();

// The same client over the library `soname`, loaded for this client alone
// (tests use a missing name to see the load failure).
std::unique_ptr<HttpClient> NewCurlHttpClientForLibrary(std::string soname);

}  // namespace qor::platform
