/*
 * Performs HTTP and HTTPS exchanges through libcurl and offers small helpers for addresses, form
 * bodies and status errors. HttpClient builds a request and passes it with its stored options to a
 * Transport, by default the libcurl one, whose RoundTrip runs one fresh easy handle per hop and
 * follows redirects itself. During a hop, onHeader and onBody fill a Transfer, which then becomes
 * either the HttpResponse or, through exchangeError, a classified Error. Shared state is limited
 * to libcurl's one-time setup and the agent version, which a mutex guards.
 */
#include "helpers/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <charconv>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"

namespace qv::helpers {

namespace {

using Clock = std::chrono::steady_clock;

// RoundTrip calls this before it creates a handle. Without it curl_easy_init would do the global
// setup implicitly, which not every libcurl build makes safe when several threads start at once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Ties the handle to a scope, so each early return in RoundTrip frees it. The handle is null if
// libcurl could not allocate it, and it must not be copied, since both copies would clean up the
// same handle.
struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

// Owns a parsed address. A copy would free the handle twice, which is why parseURL hands it out in
// a unique_ptr.
struct Url {
  CURLU* h = curl_url();
  ~Url() {
    if (h != nullptr) curl_url_cleanup(h);
  }
  // Returns a copy and frees libcurl's string. A missing part and a failed lookup both give an
  // empty string, so callers that must tell absent from empty have to call curl_url_get
  // themselves, as SplitURL does.
  std::string get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Where one exchange puts what arrives.
struct Transfer {
  // Lets the callbacks ask for the status and declared length while the exchange is still running.
  CURL* h = nullptr;
  int64_t cap = 0;
  // Counts every body byte received, including those dropped on a redirect or handed to the sink,
  // so the cap holds for them too.
  int64_t got = 0;
  // Asks for a shortened body instead of an error when the cap is passed. RoundTrip turns it off
  // when the request has a sink.
  bool cutOverCap = false;
  // Set when onBody ended the transfer on purpose. RoundTrip needs it to tell that write error
  // from a real one.
  bool cut = false;
  bool tooLarge = false;
  bool stopped = false;
  // Borrowed from the request, which must outlive the exchange. Null means that the body is
  // collected in memory.
  const BodySink* sink = nullptr;
  std::string body;
  std::vector<HttpHeader> headers;
};

// libcurl calls this for each piece of body. Returning anything but len makes it stop with
// CURLE_WRITE_ERROR, so every deliberate stop first sets a flag that tells RoundTrip and
// exchangeError the reason.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const int64_t before = t->got;
  t->got += static_cast<int64_t>(len);
  long code = 0;
  curl_easy_getinfo(t->h, CURLINFO_RESPONSE_CODE, &code);
  if (t->got > t->cap) {
    if (t->cutOverCap && !isRedirect(code) && t->sink == nullptr) {
      // Earlier pieces never passed the cap, so the difference cannot be negative. With a cap of
      // 10, 8 bytes already in and a piece of 5, got becomes 13 and the first 2 bytes are kept.
      t->body.append(data, static_cast<size_t>(t->cap - before));
      t->cut = true;
      return 0;  // ends the transfer; RoundTrip keeps what arrived
    }
    t->tooLarge = true;
    return 0;
  }
  if (isRedirect(code)) return len;  // the body of a hop is dropped
  // Only a 2xx body goes to the sink. An error page falls through to the in-memory body, where the
  // caller can read it without mixing it into the streamed data.
  if (t->sink != nullptr && *t->sink && code >= 200 && code < 300) {
    // Stays -1 when the server declared no length, so the sink must not treat it as a size without
    // checking.
    curl_off_t cl = -1;
    curl_easy_getinfo(t->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    if (!(*t->sink)(std::string_view(data, len), static_cast<int64_t>(cl))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  t->body.append(data, len);
  return len;
}

// libcurl passes one complete header line per call. Splitting at the first colon keeps later
// colons in the value, and the blank line that ends the headers has no colon and is skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();  // a new reply (after 100 Continue or a hop) starts its own list
    return len;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(utf8::TrimSpace(line.substr(0, colon))),
                            std::string(utf8::TrimSpace(line.substr(colon + 1))));
  }
  return len;
}

// Separates TLS trouble from plain connection trouble. A failed handshake leaves no HTTP status,
// so exchangeError would otherwise report it as ErrConnect.
bool isTLSCode(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

// Maps a failed exchange to an error kind, and the order of the tests matters. The flags from
// onBody come first because an oversized body and a stopping sink both reach here as the same
// CURLE_WRITE_ERROR.
Error exchangeError(const HttpRequest& req, std::string_view url, CURLcode c, const char* errbuf,
                    const Transfer& t, int64_t cap) {
  const std::string where = fmt::format("{} {}", req.method, url);
  // libcurl fills the buffer only for some failures, so the generic text for the code stands in
  // when it is empty.
  const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(c);
  if (t.tooLarge || c == CURLE_FILESIZE_EXCEEDED) {
    return Error(ErrBodyTooLarge, fmt::format("{}: reply body larger than {} bytes", where, cap));
  }
  if (t.stopped) return Error(fmt::format("{}: transfer stopped by the receiver", where));
  if (c == CURLE_ABORTED_BY_CALLBACK)
    return Error(ErrCanceled, fmt::format("{}: {}", where, ErrCanceled.text));
  if (c == CURLE_OPERATION_TIMEDOUT) {
    return Error(ErrTimeout, fmt::format("{}: {}: {}", where, ErrTimeout.text, detail));
  }
  if (isTLSCode(c)) return Error(ErrTLS, fmt::format("{}: {}: {}", where, ErrTLS.text, detail));
  if (c == CURLE_URL_MALFORMAT || c == CURLE_UNSUPPORTED_PROTOCOL) {
    return Error(ErrBadURL, fmt::format("{}: {}: {}", where, ErrBadURL.text, detail));
  }
  // A nonzero status means that the reply had begun, so the failure lies in reading it. Zero means
  // no reply arrived. The handle serves a single hop, so an earlier hop's status cannot show up
  // here.
  long status = 0;
  curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) {
    return Error(ErrBodyRead, fmt::format("{}: {}: {}", where, ErrBodyRead.text, detail));
  }
  return Error(ErrConnect, fmt::format("{}: {}: {}", where, ErrConnect.text, detail));
}

// Parses an absolute http or https address.
Result<std::unique_ptr<Url>> parseURL(const std::string& url) {
  auto u = std::make_unique<Url>();
  if (u->h == nullptr) return Fail("out of memory");
  // With no flags set, libcurl does not guess a scheme, so "example.com/x" is refused as a bad
  // address.
  if (curl_url_set(u->h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail(Error(ErrBadURL, fmt::format("{}: {}", url, ErrBadURL.text)));
  }
  // libcurl can parse other schemes it supports, such as ftp, so a successful parse is not enough.
  const std::string scheme = u->get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return Fail(
        Error(ErrBadURL, fmt::format("{}: only http and https addresses are fetched", url)));
  }
  return u;
}

std::string hostPort(const Url& u) {
  char* port = nullptr;
  std::string p;
  if (curl_url_get(u.h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    p = port;
    curl_free(port);
  }
  return u.get(CURLUPART_HOST) + ":" + p;
}

// Scheme, host and port: where credentials given for the first address may go.
std::string origin(const Url& u) { return u.get(CURLUPART_SCHEME) + "://" + hostPort(u); }

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which exchangeError reports
// as ErrCanceled.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled && (*cancelled)()) ? 1 : 0;
}

bool credentialHeader(std::string_view name) {
  return EqualFoldAscii(name, "authorization") || EqualFoldAscii(name, "cookie") ||
         EqualFoldAscii(name, "proxy-authorization");
}

class Curl : public Transport {
 public:
  Result<HttpResponse> RoundTrip(const HttpRequest& req, const HttpOptions& opt) override {
    globalInit();
    // One deadline covers the whole chain of hops. With a timeout of 5000 ms and a first hop that
    // took 3200 ms, the second gets at most 1800 ms.
    const auto deadline = Clock::now() + opt.timeout;
    const int64_t cap = req.maxBody > 0 ? req.maxBody : opt.maxBody;

    auto first = parseURL(req.url);
    if (!first) return Fail(first.error());
    const std::string firstHost = hostPort(**first);
    const std::string firstOrigin = origin(**first);
    const bool startedTLS = (*first)->get(CURLUPART_SCHEME) == "https";

    // Working copies, because a redirect may change the address, method, body and headers while
    // the request itself stays const.
    std::string url = req.url;
    std::string method = req.method;
    std::string body = req.body;
    std::vector<HttpHeader> headers = req.headers;
    const std::string agent = UserAgent();
    for (int hop = 0;; ++hop) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // This must come before CURLOPT_TIMEOUT_MS is set, since libcurl reads a timeout of 0 as no
      // limit at all.
      if (left.count() <= 0) {
        return Fail(Error(ErrTimeout, fmt::format("{} {}: {}", method, url, ErrTimeout.text)));
      }
      if (req.cancelled && req.cancelled()) {
        return Fail(Error(ErrCanceled, fmt::format("{} {}: {}", method, url, ErrCanceled.text)));
      }
      Easy e;
      if (e.h == nullptr) return Fail("out of memory");
      Transfer t;
      t.h = e.h;
      t.cap = cap;
      t.cutOverCap = req.cutOverCap && !req.sink;
      t.sink = req.sink ? &req.sink : nullptr;
      char errbuf[CURL_ERROR_SIZE] = {0};

      curl_slist* list = nullptr;
      for (const auto& [k, v] : headers) {
        list = curl_slist_append(list, fmt::format("{}: {}", k, v).c_str());
      }
      // curl would otherwise add "Expect: 100-continue" and wait on large posts.
      list = curl_slist_append(list, "Expect:");

      curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e.h, CURLOPT_USERAGENT, agent.c_str());
      curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
      // Redirects are followed by the loop below, so that each hop passes the checks on scheme,
      // host, count and credentials before anything is sent to it.
      curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
      // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with
      // several threads.
      curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!opt.caFile.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, opt.caFile.c_str());
      curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      // This option fails the transfer as soon as a larger length is declared, which would leave
      // nothing to cut. onBody still counts the bytes, as a reply may declare no length.
      if (!t.cutOverCap) {
        curl_easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
      }
      curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, onBody);
      curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
      curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, onHeader);
      curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &t);
      curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
      // libcurl leaves the progress function uncalled unless NOPROGRESS is switched off.
      if (req.cancelled) {
        curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &req.cancelled);
      }
      if (method == "POST") {
        curl_easy_setopt(e.h, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes. libcurl does not copy POSTFIELDS, so
        // body must stay unchanged until curl_easy_perform returns.
        curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
      } else if (method != "GET") {
        // The header list has no owning wrapper, so this early return has to free it by hand.
        curl_slist_free_all(list);
        return Fail(Error(fmt::format("{} {}: unsupported method", method, url)));
      }

      const CURLcode c = curl_easy_perform(e.h);
      // libcurl only borrows the list, so it can be freed no earlier than this.
      curl_slist_free_all(list);
      // A deliberate cut ends in a write error but counts as success, and the reply is returned
      // with cut set.
      if (c != CURLE_OK && !(t.cut && c == CURLE_WRITE_ERROR)) {
        return Fail(exchangeError(req, url, c, errbuf, t, cap));
      }

      HttpResponse resp;
      curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &resp.status);
      curl_off_t cl = -1;
      curl_easy_getinfo(e.h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
      resp.contentLength = static_cast<int64_t>(cl);
      resp.url = url;
      resp.headers = std::move(t.headers);
      resp.body = std::move(t.body);
      resp.cut = t.cut;

      // libcurl resolves the Location header to an absolute address. The string belongs to the
      // handle and dies with it at the end of this iteration, so url takes a copy.
      const char* next = nullptr;
      curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &next);
      if (!isRedirect(resp.status) || next == nullptr || *next == '\0') return resp;

      if (opt.checkRedirect) {
        if (auto ok = opt.checkRedirect(next, hop); !ok) {
          return Fail(Error(fmt::format("{} {}", method, url), ok.error()));
        }
      }
      // hop counts the redirects already followed. With maxRedirects of 3, hops 0, 1 and 2 go on
      // and the fourth redirect fails as 4 > 3; with 0, the first one fails.
      if (hop + 1 > opt.maxRedirects) {
        return Fail(Error(ErrRedirect, fmt::format("{} {}: stopped after {} redirects", method,
                                                   req.url, opt.maxRedirects)));
      }
      auto to = parseURL(next);
      if (!to) {
        return Fail(
            Error(ErrRedirect, fmt::format("{} {}: redirect to an unusable address", method, url)));
      }
      if (startedTLS && (*to)->get(CURLUPART_SCHEME) != "https") {
        return Fail(Error(ErrRedirect,
                          fmt::format("{} {}: redirect from https to plain http", method, url)));
      }
      if (opt.sameHostRedirects && hostPort(**to) != firstHost) {
        return Fail(
            Error(ErrRedirect, fmt::format("{} {}: redirect to another host", method, url)));
      }
      // The comparison is with the first address, and scheme and port count too, so moving from
      // http to https on one host also drops these headers. Once erased they stay gone, even if a
      // later hop returns to the first origin.
      if (origin(**to) != firstOrigin) {
        // Credentials meant for one host are not handed to another.
        std::erase_if(headers, [](const HttpHeader& h) { return credentialHeader(h.first); });
      }
      // A 307 or 308 falls past this and repeats the same method and body at the new address.
      if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
      }
      url = next;
    }
  }
};

}  // namespace

// Names match without regard to ASCII case, and the first match wins when a header is repeated. An
// absent header looks the same as an empty one.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

namespace {
std::mutex agentMu;
std::string agentVersion = "dev";
}  // namespace

void SetAgentVersion(std::string version) {
  std::lock_guard lock(agentMu);
  agentVersion = std::move(version);
}

// Returns a copy made under the lock, so a concurrent SetAgentVersion cannot change the string a
// caller holds. RoundTrip reads it once, so all hops of a request send the same agent.
std::string AgentVersion() {
  std::lock_guard lock(agentMu);
  return agentVersion;
}

std::string UserAgent() { return "quorvalith/" + AgentVersion(); }

// Passes the path to edit still percent-encoded and stores the result without encoding it, so edit
// must return an encoded path. The other parts are kept, except that dropQuery removes both query
// and fragment.
Result<std::string> EditURLPath(std::string_view url,
                                const std::function<std::string(const std::string&)>& edit,
                                bool dropQuery) {
  auto u = parseURL(std::string(url));
  if (!u) return Fail(u.error());
  const std::string path = (*u)->get(CURLUPART_PATH);
  const std::string next = edit(path);
  if (curl_url_set((*u)->h, CURLUPART_PATH, next.c_str(), 0) != CURLUE_OK) {
    return Fail(Error(ErrBadURL, fmt::format("{}: cannot set path {}", url, next)));
  }
  if (dropQuery) {
    // Setting a part to null removes it from the address.
    curl_url_set((*u)->h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set((*u)->h, CURLUPART_FRAGMENT, nullptr, 0);
  }
  return (*u)->get(CURLUPART_URL);
}

std::shared_ptr<Transport> CurlTransport() { return std::make_shared<Curl>(); }

// A null transport selects the libcurl one. Tests or other callers can pass their own to replace
// the network side.
HttpClient::HttpClient(HttpOptions opt, std::shared_ptr<Transport> transport)
    : opt_(std::move(opt)), transport_(transport ? std::move(transport) : CurlTransport()) {}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  return transport_->RoundTrip(req, opt_);
}

Result<HttpResponse> HttpClient::Get(std::string url, std::vector<HttpHeader> headers) const {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(req);
}

Result<HttpResponse> HttpClient::Post(std::string url, std::string body,
                                      std::vector<HttpHeader> headers) const {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return Do(req);
}

// Builds a form body in the given order and keeps repeated names. The fields {"q", "a b"} and
// {"x", "1/2"} give "q=a+b&x=1%2F2".
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    for (const char ch : s) {
      // Without the unsigned type, a byte above 127 could be negative and the shift below would
      // index outside the hex table.
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        out += ch;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // The high half of the byte comes first: '/' is 47, or 2 * 16 + 15, which gives "%2F".
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each field writes at least '=', so out is empty only before the first one, even if a name
    // and value are both empty.
    if (!out.empty()) out += '&';
    escape(out, k);
    out += '=';
    escape(out, v);
  }
  return out;
}

// Unlike parseURL, this accepts schemes libcurl does not support, but it still requires a host.
// The port stays empty unless the address spells one out.
Result<URLParts> SplitURL(std::string_view url) {
  Url u;
  const std::string text(url);
  if (u.h == nullptr ||
      curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Fail(Error(ErrBadURL, fmt::format("{}: {}", url, ErrBadURL.text)));
  }
  URLParts p;
  p.scheme = AsciiLower(u.get(CURLUPART_SCHEME));
  p.host = u.get(CURLUPART_HOST);
  p.port = u.get(CURLUPART_PORT);
  if (p.host.empty()) return Fail(Error(ErrBadURL, fmt::format("{}: {}", url, ErrBadURL.text)));
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* out = nullptr;
    // The result code is tested directly because get() would turn an empty user name and a missing
    // one into the same string.
    if (curl_url_get(u.h, part, &out, 0) == CURLUE_OK) p.credentials = true;
    curl_free(out);
  }
  return p;
}

// Judges the text alone and resolves no names, so apart from "localhost" only literal addresses
// can match.
bool IsLoopbackHost(std::string_view host) {
  std::string h = AsciiLower(host);
  if (h == "localhost") return true;
  // Address literals carry brackets in URLs, as in "[::1]", but inet_pton accepts only the bare
  // form.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// StatusOf reads the number back out of this text, so the "HTTP " marker and the code after it
// must change in both places together.
Error StatusError(std::string_view url, long code) {
  return Error(ErrHTTPStatus, fmt::format("{}: HTTP {}", url, code));
}

// Walks the chain of causes to the first status error, so wrapping an error does not hide its
// status. Returns 0 if there is none or no number can be read.
long StatusOf(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->Cause()) {
    if (p->Code() != &ErrHTTPStatus) continue;
    const std::string& m = p->Message();
    const auto at = m.rfind("HTTP ");
    if (at == std::string::npos) return 0;
    long code = 0;
    std::from_chars(m.data() + at + 5, m.data() + m.size(), code);
    return code;
  }
  return 0;
}

}  // namespace qv::helpers
