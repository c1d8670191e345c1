#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "base/strings.h"
#include "notify/notify.h"

namespace qv::notify {

namespace {

// An address as the HTTP client will read it, so that the check and the request agree.
struct Parsed {
  std::string scheme;
  std::string host;  // IPv6 addresses in brackets
  std::string port;  // empty when the address names none
};

std::optional<Parsed> parse(std::string_view address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto get = [&](CURLUPart part) {
    char* out = nullptr;
    std::string s;
    if (curl_url_get(u.get(), part, &out, 0) == CURLUE_OK && out != nullptr) s = out;
    curl_free(out);
    return s;
  };
  return Parsed{AsciiLower(get(CURLUPART_SCHEME)), get(CURLUPART_HOST), get(CURLUPART_PORT)};
}

// The host exactly as the address writes it: after the scheme's "//" and any user part, up
// to the port, path, query or fragment. IPv6 addresses keep their brackets.
std::string writtenHost(std::string_view address) {
  size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool loopback(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address in IPv6 form reaches the same machine.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

Status CheckURL(std::string_view address) {
  auto u = parse(address);
  if (!u || u->host.empty()) return Fail("the address is not a valid URL");
  if (u->scheme == "https") return {};
  // The parser reads some spellings of an address as another ("127.1", "LOCALHOST"); only the
  // written form counts, and only when the parser reads the same host from it.
  const std::string written = writtenHost(address);
  if (u->scheme == "http" && written == u->host && loopback(written)) return {};
  return Fail("the address must start with https://");
}

namespace internal {

std::string hostLabel(std::string_view address) {
  auto u = parse(address);
  if (!u) return "";
  return u->port.empty() ? u->host : u->host + ":" + u->port;
}

}  // namespace internal

}  // namespace qv::notify
