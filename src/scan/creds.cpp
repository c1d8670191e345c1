// Credential files a stealer harvests, SSH keys and authorized keys.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "helpers/helpers.h"
#include "scan/system.h"
#include "scan/traces.h"

namespace qv::scan {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

// Setting names that hold secrets, GitHub personal and OAuth tokens, npm access tokens and
// AWS access key ids.
const RE2& credentialRe() {
  static const RE2 re(
      R"(_authToken|password|token|ghp_|gho_|npm_[A-Za-z0-9]{20,}|AKIA[A-Z0-9]{16})");
  return re;
}

}  // namespace

bool hasCredential(std::string_view text) { return RE2::PartialMatch(text, credentialRe()); }

int countAuthorizedKeys(std::string_view text) {
  int n = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!TrimAsciiSpace(line).empty() && line.front() != '#') ++n;
  }
  return n;
}

MachineFindings System::CheckCredentials(bool infected) {
  progress("Checking credential files");
  MachineFindings out;
  if (P == nullptr) return out;
  for (const std::string& path : P->CredentialFiles()) {
    auto text = helpers::head(path, 5 * kMiB);
    if (!text || !hasCredential(*text)) continue;
    findings::Finding f;
    f.Category = "credential_exposure";
    f.Title = "Stored credential: " + BaseName(path);
    f.Path = path;
    if (infected) {
      f.Severity = findings::Severity::High;
      f.Details = "OmniStealer harvests this file. Treat as leaked.";
      f.Remediation = "Revoke the token at its provider, then delete/rewrite the file.";
    } else {
      f.Severity = findings::Severity::Info;
      f.Details = "OmniStealer harvests this file. Prefer keyring/ssh-agent.";
      f.Remediation = fmt::format("Consider removing plaintext tokens from {}.", path);
    }
    out.push_back(std::move(f));
  }
  if (P->Home.empty()) return out;
  std::string ssh = P->Join({P->Home, ".ssh"});
  std::vector<std::string> keys;
  std::error_code ec;
  for (fs::directory_iterator it(ssh, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with("id_") && !name.ends_with(".pub")) keys.push_back(std::move(name));
  }
  std::sort(keys.begin(), keys.end());
  if (!keys.empty() && infected) {
    findings::Finding f;
    f.Severity = findings::Severity::High;
    f.Category = "credential_exposure";
    f.Title = fmt::format("{} SSH private key(s) present on infected host", keys.size());
    f.Path = ssh;
    f.Details = Join(keys, ", ");
    f.Remediation = "Generate new keys; remove the old public keys from GitHub/servers.";
    out.push_back(std::move(f));
  }
  std::string authorized = P->Join({ssh, "authorized_keys"});
  auto text = helpers::head(authorized, kMiB);
  int n = text ? countAuthorizedKeys(*text) : 0;
  if (n > 0) {
    findings::Finding f;
    f.Severity = infected ? findings::Severity::Warning : findings::Severity::Info;
    f.Category = "credential_exposure";
    f.Title = fmt::format("authorized_keys has {} key(s)", n);
    f.Path = authorized;
    f.Details = "Verify each one is yours.";
    f.Remediation = "cat " + ShellQuote(authorized);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qv::scan
