// The libcurl client. libcurl is loaded with dlopen on first use and called
// only through the pointers looked up here: linking it would cost every
// program start the loading of libcurl and its TLS library.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "platform/http_client.h"

namespace qor::platform {

namespace {

// Loaded by NewCurlHttpClient through DefaultLibrary; NewCurlHttpClientForLibrary takes any other
// name.
constexpr char kDefaultLibrary[] = "libcurl.so.4";

// The libcurl entry points this client uses, resolved once per library.
class CurlLibrary {
 public:
  explicit CurlLibrary(std::string soname) : soname_(std::move(soname)) {}

  // Loads and initialises the library the first time; afterwards returns the
  // outcome of that first attempt.
  const Status& Load() {
    // call_once makes concurrent first callers wait for a single DoLoad; a failed load is cached
    // in status_ and never retried.
    std::call_once(once_, [this] { status_ = DoLoad(); });
    return status_;
  }

  // Set by DoLoad. Each pointer keeps the exact type of its libcurl function, so calls through it
  // are type-checked. Post uses them only after Load succeeds.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

 private:
  template <typename F>
  bool Resolve(void* handle, const char* name, F& fn) {
    // dlsym returns void*, so the cast to the typed pointer is needed; a missing symbol leaves fn
    // null and fails the load.
    fn = reinterpret_cast<F>(dlsym(handle, name));
    return fn != nullptr;
  }

  Status DoLoad() {
    // The handle is never closed: libcurl stays loaded for the life of the process.
    void* handle = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror describes the failed dlopen; the soname and that text become the error, which Post
      // wraps with its URL prefix.
      const char* why = dlerror();
      return Error(kHttpNoResponse,
                   StrCat({"cannot load ", soname_, ": ", why != nullptr ? why : "unknown error"}));
    }
    // All nine are required. The || chain stops at the first missing one, and the load then
    // reports an error, so a partly filled set is never called.
    if (!Resolve(handle, "curl_global_init", global_init) ||
        !Resolve(handle, "curl_easy_init", easy_init) ||
        !Resolve(handle, "curl_easy_setopt", easy_setopt) ||
        !Resolve(handle, "curl_easy_perform", easy_perform) ||
        !Resolve(handle, "curl_easy_getinfo", easy_getinfo) ||
        !Resolve(handle, "curl_easy_cleanup", easy_cleanup) ||
        !Resolve(handle, "curl_easy_strerror", easy_strerror) ||
        !Resolve(handle, "curl_slist_append", slist_append) ||
        !Resolve(handle, "curl_slist_free_all", slist_free_all)) {
      return Error(kHttpNoResponse, StrCat({soname_, ": missing libcurl entry points"}));
    }
    // Runs once per CurlLibrary inside call_once, before any easy handle is created from it.
    CURLcode rc = global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
      return Error(kHttpNoResponse, StrCat({"libcurl initialisation: ", easy_strerror(rc)}));
    }
    return OkStatus();
  }

  std::string soname_;
  std::once_flag once_;
  Status status_;
};

CurlLibrary& DefaultLibrary() {
  static CurlLibrary* library = new CurlLibrary(kDefaultLibrary);  // never destroyed
  return *library;
}

// The URL with the password of its user information replaced by "xxxxx".
std::string RedactUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return StrCat({url.substr(0, auth_start + colon + 1), "xxxxx", url.substr(auth_start + at)});
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithFoldAscii(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(s[i]) != prefix[i]) return false;
  }
  return true;
}

// The host of an http or https URL, lower-cased, without brackets, port or
// user information.
std::string UrlHost(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string out;
  for (char c : host) out.push_back(LowerAscii(c));
  return out;
}

// 127.0.0.0/8 written as a dotted quad.
bool IsLoopbackIPv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool IsLoopbackHost(std::string_view host) {
  // host comes from UrlHost, already lower-cased and unbracketed, so "LOCALHOST" and "[::1]" match
  // here.
  return host == "localhost" || host.ends_with(".localhost") || host == "::1" ||
         IsLoopbackIPv4(host);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // Rejects control bytes, space, DEL, bytes above 0x7f and the colon that would end the name
    // early.
    if (u <= ' ' || u >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. CR or LF
  // in a value would start a new header line.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// libcurl's write callback: returning the full size*nmemb accepts the chunk, and the bytes are
// appended to the std::string given as CURLOPT_WRITEDATA.
size_t AppendBody(char* data, size_t size, size_t nmemb, void* userdata) {
  size_t n = size * nmemb;
  static_cast<std::string*>(userdata)->append(data, n);
  return n;
}

// Each Post validates the request, builds the header list, runs one blocking transfer on a fresh
// easy handle and maps the libcurl outcome to an error condition or a response.
class CurlHttpClient final : public HttpClient {
 public:
  // owned_ is empty for the shared default library; for a named library it holds the CurlLibrary
  // that curl_ refers to, so that library lives as long as the client.
  explicit CurlHttpClient(CurlLibrary& library, std::unique_ptr<CurlLibrary> owned = nullptr)
      : owned_(std::move(owned)), curl_(library) {}

  Result<HttpResponse> Post(const HttpRequest& request) override {
    const std::string prefix = StrCat({"Post ", Quote(RedactUrl(request.url)), ": "});
    auto fail = [&prefix](const Condition& c, std::string_view detail) {
      return Error::Wrap(prefix, Error(c, detail));
    };

    // Every check before Load runs without libcurl, so an invalid request is refused even when the
    // library cannot be loaded.
    if (request.timeout.count() <= 0) return fail(kHttpInvalidRequest, "time-out must be positive");
    bool has_content_type = false;
    for (const HttpHeader& h : request.headers) {
      if (!ValidHeaderName(h.name)) {
        return fail(kHttpInvalidRequest, StrCat({"invalid header field name ", Quote(h.name)}));
      }
      if (!ValidHeaderValue(h.value)) {
        // The value is never shown: it may be a key.
        return fail(kHttpInvalidRequest,
                    StrCat({"invalid header field value for ", Quote(h.name)}));
      }
      // Matched case-insensitively, so a caller's "content-type" also suppresses the default JSON
      // content type below.
      if (EqualFoldAscii(h.name, "Content-Type")) has_content_type = true;
    }
    // c_str() would cut the URL at the NUL before libcurl saw the rest.
    if (request.url.find('\0') != std::string::npos) {
      return fail(kHttpInvalidRequest, "URL holds a NUL byte");
    }
    // libcurl would guess a scheme for an address without one, and guess plain HTTP.
    if (!StartsWithFoldAscii(request.url, "http://") &&
        !StartsWithFoldAscii(request.url, "https://")) {
      return fail(kHttpInvalidRequest, "URL must start with http:// or https://");
    }

    const Status& loaded = curl_.Load();
    if (!loaded.has_value()) return Error::Wrap(prefix, loaded.error());

    std::string body;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    auto free_list = [this](curl_slist* l) { curl_.slist_free_all(l); };
    // The deleter frees the whole list from its head; unique_ptr never calls it on null, so an
    // empty list needs no care.
    std::unique_ptr<curl_slist, decltype(free_list)> list(nullptr, free_list);
    auto add_header = [&](const std::string& line) {
      // slist_append returns the head of the grown list, or null on failure, in which case the old
      // list stays owned by list and is freed on return.
      curl_slist* next = curl_.slist_append(list.get(), line.c_str());
      if (next == nullptr) return false;
      // When list was non-empty, next is the same head pointer, and reset alone would run the
      // deleter on the list just extended; releasing first avoids that.
      list.release();
      list.reset(next);
      return true;
    };
    // Once an append fails, the && short-circuits and no further lines are added.
    bool headers_ok = true;
    if (!has_content_type) headers_ok = add_header("Content-Type: application/json");
    for (const HttpHeader& h : request.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      headers_ok = headers_ok && add_header(h.value.empty() ? StrCat({h.name, ";"})
                                                            : StrCat({h.name, ": ", h.value}));
    }
    // libcurl would otherwise send "Expect: 100-continue" with large bodies and
    // wait for the server's go-ahead.
    headers_ok = headers_ok && add_header("Expect:");
    if (!headers_ok) return fail(kHttpNoResponse, "cannot build the header list");

    // Declared after the header list, buffer and body it points to, so the
    // handle is cleaned up first.
    std::unique_ptr<CURL, decltype(curl_.easy_cleanup)> easy(curl_.easy_init(), curl_.easy_cleanup);
    if (easy == nullptr) return fail(kHttpNoResponse, "cannot create a libcurl handle");
    CURL* h = easy.get();
    auto set = curl_.easy_setopt;
    CURLcode rc = CURLE_OK;
    // Keeps only the first failing setopt code, so the error names the first option that failed.
    auto opt = [&rc](CURLcode r) {
      if (rc == CURLE_OK) rc = r;
    };
    opt(set(h, CURLOPT_ERRORBUFFER, errbuf));
    opt(set(h, CURLOPT_URL, request.url.c_str()));
    // Restricts the handle to HTTP and HTTPS, on top of the scheme check above.
    opt(set(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    // The path goes out exactly as built: "//" and "/./" are not collapsed.
    opt(set(h, CURLOPT_PATH_AS_IS, 1L));
    // A service on this machine is reached directly, whatever the proxy
    // variables say ("" disables the proxy for this handle).
    if (IsLoopbackHost(UrlHost(request.url))) opt(set(h, CURLOPT_PROXY, ""));
    // Keeps libcurl from using signals for its time-outs, which matters when Post runs on several
    // threads.
    opt(set(h, CURLOPT_NOSIGNAL, 1L));
    opt(set(h, CURLOPT_VERBOSE, 0L));
    opt(set(h, CURLOPT_NOPROGRESS, 1L));
    // A 3xx comes back to the caller as the response itself, with its body.
    opt(set(h, CURLOPT_FOLLOWLOCATION, 0L));
    opt(set(h, CURLOPT_SSL_VERIFYPEER, 1L));
    opt(set(h, CURLOPT_SSL_VERIFYHOST, 2L));
    opt(set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())));
    opt(set(h, CURLOPT_POST, 1L));
    // libcurl does not copy POSTFIELDS: request.body is read during easy_perform, while the
    // caller's request is still alive. The explicit size lets NUL bytes in the body go out too.
    opt(set(h, CURLOPT_POSTFIELDS, request.body.data()));
    opt(set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    opt(set(h, CURLOPT_HTTPHEADER, list.get()));
    opt(set(h, CURLOPT_WRITEFUNCTION, &AppendBody));
    opt(set(h, CURLOPT_WRITEDATA, &body));
    if (rc != CURLE_OK) {
      return fail(kHttpNoResponse, StrCat({"libcurl option: ", curl_.easy_strerror(rc)}));
    }

    rc = curl_.easy_perform(h);
    long status = 0;
    // A failed getinfo leaves status 0, which is treated the same as no status line received.
    if (curl_.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    if (rc == CURLE_OK) {
      HttpResponse response;
      response.status = static_cast<int>(status);
      response.body = std::move(body);
      return response;
    }

    // errbuf, filled by libcurl during the transfer, is usually more specific than the generic
    // text for rc.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_.easy_strerror(rc);
    // These codes mean the URL itself was rejected, so they are reported as invalid requests, not
    // as network failures.
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return fail(kHttpInvalidRequest, detail);
    }
    // Status 0 means no status line arrived, as on a refused connection or a time-out before the
    // headers, so this is an error, not a response.
    if (status == 0) return fail(kHttpNoResponse, detail);
    HttpResponse response;
    response.status = static_cast<int>(status);
    response.body = std::move(body);
    // A status line arrived but the body failed. The status and partial body are returned with a
    // kHttpBodyRead error in read_error. Example: a 200 with Content-Length 100 that sends only
    // "abc" and closes gives status 200, body "abc" and a read error.
    response.read_error = fail(kHttpBodyRead, detail);
    return response;
  }

 private:
  std::unique_ptr<CurlLibrary> owned_;
  CurlLibrary& curl_;
};

}  // namespace

std::unique_ptr<HttpClient> NewCurlHttpClient() {
  return std::make_unique<CurlHttpClient>(DefaultLibrary());
}

// Each call makes its own CurlLibrary, loaded and initialised on the client's first Post and owned
// by the returned client.
std::unique_ptr<HttpClient> NewCurlHttpClientForLibrary(std::string soname) {
  auto library = std::make_unique<CurlLibrary>(std::move(soname));
  CurlLibrary& ref = *library;
  return std::make_unique<CurlHttpClient>(ref, std::move(library));
}

}  // namespace qor::platform
