#include <cstdlib>
#include <ostream>

#include "app.h"
#include "base/strings.h"

namespace qv::cli {

namespace {

// The repository repair puts the token here and the host it talks to beside it.
constexpr const char* kTokenVar = "QUORVALITH_GIT_TOKEN";
constexpr const char* kHostVar = "QUORVALITH_GIT_HOST";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool IsAskpassCall(const std::vector<std::string>& args) {
  if (env(kTokenVar).empty() || args.size() != 1) return false;
  const std::string a = AsciiLower(args[0]);
  return a.starts_with("username") || a.starts_with("password");
}

std::string promptHost(std::string_view prompt) {
  const auto open = prompt.find('\'');
  if (open == std::string_view::npos) return "";
  const auto close = prompt.find('\'', open + 1);
  if (close == std::string_view::npos) return "";
  std::string_view url = prompt.substr(open + 1, close - open - 1);
  if (auto s = url.find("://"); s != std::string_view::npos) url.remove_prefix(s + 3);
  // git shows the user name decoded, so "x@github.com/" at evil.example reads
  // "https://x@github.com/@evil.example": a user part holding "@" or "/" names no host
  // for certain.
  if (auto at = url.rfind('@'); at != std::string_view::npos) {
    if (url.substr(0, at).find_first_of("@/") != std::string_view::npos) return "";
    url.remove_prefix(at + 1);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (!url.empty() && url.front() == '[') {
    url = url.substr(0, url.find(']') + 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  return AsciiLower(url);
}

int Askpass(const std::vector<std::string>& args) {
  const std::string text = AsciiLower(Join(args, " "));
  // Only a prompt for the host the caller expects gets an answer, so a redirect or a
  // submodule elsewhere never receives the token.
  const std::string want = AsciiLower(env(kHostVar));
  if (want.empty() || promptHost(text) != want) return 1;
  if (text.find("username") != std::string::npos) {
    Out() << "x-access-token\n" << std::flush;
    return 0;
  }
  const std::string token = env(kTokenVar);
  if (token.empty()) return 1;
  Out() << token << "\n" << std::flush;
  return 0;
}

}  // namespace qv::cli
