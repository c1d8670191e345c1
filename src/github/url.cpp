/*
 * Reads addresses with libcurl's URL parser and answers questions about the result: the host,
 * whether two addresses share an origin, whether a base address is acceptable. HostOf, SameOrigin
 * and CheckBase all go through ParseURL, so an address it rejects gives an empty string, false or
 * a failure. PathSegment stands apart: it escapes bytes and parses nothing.
 */
#include "github/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

#include "base/strings.h"
#include "github/github.h"

namespace qv::github {

namespace {

struct Handle {
  CURLU* h = curl_url();
  ~Handle() {
    if (h != nullptr) curl_url_cleanup(h);
  }
  // The text is allocated by libcurl, so it is copied and then released with curl_free. A missing
  // part and an error both give "".
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool isLoopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form: four decimal parts, the first 127.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::string_view rest = host; !rest.empty();) {
    const size_t dot = rest.find('.');
    std::string_view p = rest.substr(0, dot);
    // The length and digit tests run before std::stoi, which would throw on an empty or
    // non-numeric part.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(p)) > 255)
      return false;
    ++parts;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    // Refuses a trailing dot: "127.0.0.1." would otherwise leave the loop with four parts and
    // pass.
    if (dot != std::string_view::npos && rest.empty()) return false;
  }
  return parts == 4;
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
  Handle u;
  if (u.h == nullptr) return std::nullopt;
  const std::string s(url);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  URLParts p;
  p.Scheme = AsciiLower(u.get(CURLUPART_SCHEME));
  p.Host = AsciiLower(u.get(CURLUPART_HOST));
  p.Port = u.get(CURLUPART_PORT);
  p.DefaultPort = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (p.Host.empty()) return std::nullopt;
  return p;
}

std::string HostOf(std::string_view url) {
  auto p = ParseURL(url);
  if (!p) return "";
  return p->Port.empty() ? p->Host : p->Host + ":" + p->Port;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto x = ParseURL(a), y = ParseURL(b);
  return x && y && x->Scheme == y->Scheme && x->Host == y->Host && x->DefaultPort == y->DefaultPort;
}

Status CheckBase(std::string_view base) {
  auto p = ParseURL(base);
  if (p && p->Scheme == "https") return {};
  if (p && p->Scheme == "http" && isLoopback(p->Host)) return {};
  return Fail("must be https, or http on a loopback host");
}

std::string PathSegment(std::string_view s) {
  std::string out;
  // Unsigned, so that a byte above 0x7F prints as two hex digits: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace qv::github
