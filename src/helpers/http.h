#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// The one HTTP client of the program, over libcurl. Certificates are always verified,
// every exchange has a total time limit, every body a size cap, and redirects a count
// limit; the errors tell a TLS failure apart from a connection failure.
namespace qv::helpers {

// The peer's certificate or the TLS handshake failed: not a network outage.
inline constexpr Sentinel ErrTLS{"TLS or certificate failure"};
// Name resolution, connection, or the connection broke during the exchange.
inline constexpr Sentinel ErrConnect{"connection failed"};
// The reply's status arrived but its body broke off (short of its length, reset).
inline constexpr Sentinel ErrBodyRead{"reading the reply failed"};
// The total time limit of the exchange ran out.
inline constexpr Sentinel ErrTimeout{"timed out"};
// A reply body above the cap. The body is refused unless the request asks for a cut.
inline constexpr Sentinel ErrBodyTooLarge{"reply body too large"};
// Too many redirects, or one the policy refuses (another host, another scheme).
inline constexpr Sentinel ErrRedirect{"redirect refused"};
// An address the client cannot use (malformed, or a scheme other than http/https).
inline constexpr Sentinel ErrBadURL{"malformed address"};
// The caller's cancel hook said yes: the exchange was abandoned. The same sentinel as an
// ended context's, so one test finds either.
using qv::ErrCanceled;
// A reply status other than the one the caller wanted (made by StatusError).
inline constexpr Sentinel ErrHTTPStatus{"HTTP status"};

using HttpHeader = std::pair<std::string, std::string>;

struct HttpOptions {
  // The whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  int maxRedirects = 10;
  // Redirects only to the host (and port) of the first address. Either way, credential
  // headers are dropped on a hop to another scheme, host or port.
  bool sameHostRedirects = false;
  // Reply body cap for requests that set none.
  int64_t maxBody = 8 * 1024 * 1024;
  // A CA bundle (PEM) trusted instead of the system's, e.g. a mirror's private CA.
  // Verification itself cannot be turned off.
  std::string caFile;
  // Asked before a redirect is followed, ahead of the client's own rules, with the target
  // address and the number of redirects already followed; an error refuses the redirect
  // and becomes the exchange's error.
  std::function<Status(const std::string& target, int followed)> checkRedirect;
};

// Receives the body of a 2xx reply in pieces instead of Response::body; contentLength is
// -1 when the server did not say. Returning false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk, int64_t contentLength)>;

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;     // sent with POST
  int64_t maxBody = 0;  // 0: the client's cap
  // A body above the cap is cut at the cap and the reply kept (HttpResponse::cut), where
  // otherwise the exchange fails with ErrBodyTooLarge.
  bool cutOverCap = false;
  BodySink sink;
  // Asked before each hop and about once a second while one runs; yes abandons the
  // exchange with ErrCanceled (Ctrl-C ends a request under way).
  std::function<bool()> cancelled;
};

struct HttpResponse {
  long status = 0;
  std::string url;  // the final address after redirects
  std::vector<HttpHeader> headers;
  std::string body;  // empty when a sink took it
  int64_t contentLength = -1;
  bool cut = false;  // the body stops at the cap (HttpRequest::cutOverCap)

  // The first header of that name, compared without regard to case; empty when none.
  std::string Header(std::string_view name) const;
};

// Carries one exchange out. The client's own transport is libcurl; tests may hand in
// another.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& req, const HttpOptions& opt) = 0;
};

std::shared_ptr<Transport> CurlTransport();

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opt = {}, std::shared_ptr<Transport> transport = nullptr);

  // Any reply status is a result; only a failed exchange is an error. Requests carry
  // UserAgent() unless they set "User-Agent" themselves.
  Result<HttpResponse> Do(const HttpRequest& req) const;
  Result<HttpResponse> Get(std::string url, std::vector<HttpHeader> headers = {}) const;
  Result<HttpResponse> Post(std::string url, std::string body,
                            std::vector<HttpHeader> headers = {}) const;

  const HttpOptions& Options() const { return opt_; }

 private:
  HttpOptions opt_;
  std::shared_ptr<Transport> transport_;
};

// The program version sent in every request's user agent; the command line sets it at
// start. "dev" until then.
void SetAgentVersion(std::string version);
std::string AgentVersion();
// "quorvalith/" followed by AgentVersion().
std::string UserAgent();

// An absolute http(s) address with its path replaced by edit(old path) (the path as
// written, still escaped); with dropQuery the query and fragment go too. An address that
// does not parse is ErrBadURL.
Result<std::string> EditURLPath(std::string_view url,
                                const std::function<std::string(const std::string&)>& edit,
                                bool dropQuery = false);

// Name and value pairs as a form body (application/x-www-form-urlencoded), in the order
// given: letters, digits and "-_.~" stay, a space becomes "+", any other byte "%XX".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// The parts of an absolute address as the client reads it: the scheme lower-cased, the
// host as written (an IPv6 address in brackets), the port only when the address names one,
// and whether it carries a user name or password. Any scheme parses; ErrBadURL when the
// address does not, or names no host.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool credentials = false;
};
Result<URLParts> SplitURL(std::string_view url);

// "localhost" or a loopback IP address (127.0.0.0/8, ::1, or an IPv4 loopback address in
// IPv6 form), with or without the brackets of an IPv6 address.
bool IsLoopbackHost(std::string_view host);

// "<url>: HTTP <code>", carrying ErrHTTPStatus and the code.
Error StatusError(std::string_view url, long code);
// The status of a StatusError anywhere in the chain; 0 when there is none.
long StatusOf(const Error& e);

}  // namespace qv::helpers
