#include <re2/re2.h>

#include <array>
#include <string>
#include <string_view>

#include "feedback/feedback.h"

namespace qv::feedback {

namespace {

constexpr std::string_view kMask = "<redacted>";

// Token shapes as their issuers publish them, applied in this order.
const std::array<const RE2*, 9>& tokenPatterns() {
  static const std::array<const RE2*, 9> res = {
      // GitHub classic: personal, OAuth, user-to-server, server-to-server, refresh.
      new RE2(R"(gh[pousr]_[A-Za-z0-9]{20,})"),
      // GitHub fine-grained personal access token.
      new RE2(R"(github_pat_[A-Za-z0-9_]{20,})"),
      // AWS access key identifier.
      new RE2(R"(AKIA[0-9A-Z]{16})"),
      // Slack bot, app, user, refresh and legacy tokens.
      new RE2(R"(xox[abeoprs]-[A-Za-z0-9-]{10,})"),
      // Secret API keys of AI and payment services.
      new RE2(R"(sk-[A-Za-z0-9_-]{20,})"),
      // Supabase publishable and secret keys.
      new RE2(R"(sb_(?:publishable|secret)_[A-Za-z0-9_-]{16,})"),
      // JSON Web Token: two base64url parts that open with `{"`, then the signature.
      new RE2(R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})"),
      // PEM private key block of any kind, across lines.
      new RE2(R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)"),
      // npm access token: findings quote npm command lines and .npmrc lines, and webhook
      // messages carry them off the machine.
      new RE2(R"(npm_[A-Za-z0-9]{36})"),
  };
  return res;
}

// The value may open with an authentication scheme ("Authorization: Bearer <token>"); the
// credential after it is what gets masked.
const RE2& keyValueRe() {
  static const RE2 re(
      R"((?i)((?:token|secret|password|passwd|api[_-]?key|authorization|bearer|apikey|webhook_url)['"]?\s*[:=]\s*['"]?(?:(?:bearer|basic|token)\s+)?)[^\s'",&}]{6,})");
  return re;
}

const RE2& urlCredentialRe() {
  static const RE2 re(R"(://[^/\s:@]+:[^/\s@]+@)");
  return re;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

// A character that may continue a user name, so a neighbour of this kind means the name
// is part of a longer word (bobby, bob.smith).
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Replaces the user name where it stands as a whole word; the match is literal and
// case-sensitive, and the neighbours stay.
void maskUser(std::string& s, std::string_view user) {
  std::string out;
  size_t pos = 0;
  size_t from = 0;
  for (size_t at = s.find(user, from); at != std::string::npos; at = s.find(user, from)) {
    const size_t end = at + user.size();
    const bool before = at == 0 || !nameChar(s[at - 1]);
    const bool after = end == s.size() || !nameChar(s[end]);
    if (before && after) {
      out.append(s, pos, at - pos);
      out.append("<user>");
      pos = end;
      from = end;
    } else {
      from = at + 1;
    }
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

std::string Redactor::Text(std::string_view in) const {
  std::string s(in);
  for (const RE2* re : tokenPatterns()) RE2::GlobalReplace(&s, *re, kMask);
  RE2::GlobalReplace(&s, keyValueRe(), R"(\1<redacted>)");
  RE2::GlobalReplace(&s, urlCredentialRe(), "://<redacted>@");
  if (!Home.empty() && Home != "/") {
    replaceAll(s, Home, "~");
    std::string doubled;
    for (char c : Home) {
      doubled.push_back(c);
      if (c == '\\') doubled.push_back('\\');
    }
    if (doubled != Home) replaceAll(s, doubled, "~");
  }
  if (Host.size() > 2) replaceAll(s, Host, "<host>");
  if (User.size() >= 3) maskUser(s, User);
  return s;
}

}  // namespace qv::feedback
