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
  if (u->scheme == "http" && loopback(AsciiLower(u->host))) return {};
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
