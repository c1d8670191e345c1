#include <ctime>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "malpkgs/malpkgs.h"
#include "trust/trust.h"
#include "update/update.h"

namespace qv::update {

Result<helpers::HttpResponse> get(const helpers::HttpClient& client, const std::string& url,
                                  std::string_view accept, int64_t maxBody,
                                  helpers::BodySink sink) {
  helpers::HttpRequest req;
  req.url = url;
  req.headers.emplace_back("User-Agent", helpers::UserAgent());
  if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
  req.maxBody = maxBody;
  req.sink = std::move(sink);
  auto resp = client.Do(req);
  if (!resp) return resp;
  if (resp->status != 200) return Fail(helpers::StatusError(url, resp->status));
  return resp;
}

Result<std::string> fetch(const std::string& url, int64_t limit) {
  helpers::HttpOptions opt;
  opt.timeout = kFetchTimeout;
  opt.maxBody = limit;
  const helpers::HttpClient client(opt);
  auto resp = get(client, url, "", limit);
  if (resp) return std::move(resp->body);
  const Error& e = resp.error();
  if (e.Is(helpers::ErrBodyTooLarge)) {
    return Fail(fmt::format("download failed: {} is larger than {} bytes", url, limit));
  }
  // A certificate problem is no outage: telling the user to check the connection would
  // hide an interception or a broken mirror.
  if (e.Is(helpers::ErrHTTPStatus) || e.Is(helpers::ErrTLS) || e.Is(helpers::ErrRedirect) ||
      e.Is(helpers::ErrBadURL) || e.Is(helpers::ErrBodyRead)) {
    return Fail(Wrap("download failed", e));
  }
  return Fail(std::string(kCheckConnection));
}

Result<std::string> sigURL(const std::string& url) {
  return helpers::EditURLPath(url, [](const std::string& p) { return p + ".sig"; });
}

Result<FetchedIOCs> FetchIOCs(std::string url) {
  if (url.empty()) url = kDefaultIOCsURL;
  auto sig = sigURL(url);
  if (!sig) return Fail(Wrap("download failed", sig.error()));
  FetchedIOCs out;
  auto data = fetch(url, kMaxIOCs);
  if (!data) return Fail(data.error());
  auto signature = fetch(*sig, kMaxSignature);
  if (!signature) return Fail(signature.error());
  if (auto ok = trust::Verify(*data, *signature, trust::BuiltinKeys(), "iocs.json"); !ok) {
    return Fail(Wrap("rejected remote indicator file", ok.error()));
  }
  auto set = iocs::Parse(*data, url);
  if (!set) return Fail(Wrap("rejected remote indicator file", set.error()));
  out.data = std::move(*data);
  out.signature = std::move(*signature);
  out.set = std::move(*set);
  return out;
}

namespace {

// The signature goes first: until the data lands the pair does not verify, so readers
// keep to the built-in or previous copy instead of mixing old data with a new signature.
Status savePair(const std::string& dir, std::string_view name, std::string_view data,
                std::string_view signature, mode_t mode) {
  const std::string path = JoinPath(dir, name);
  if (auto s = atomicfile::WriteMode(path + ".sig", signature, mode); !s) return s;
  return atomicfile::WriteMode(path, data, mode);
}

void stampLastCheck(const std::string& home) {
  if (!MkdirAll(home, 0700)) return;
  (void)atomicfile::WriteMode(JoinPath(home, kLastCheckFile),
                              std::to_string(static_cast<long long>(std::time(nullptr))), 0600);
}

}  // namespace

Status SaveIOCs(const std::string& dir, std::string_view data, std::string_view signature,
                mode_t mode) {
  return savePair(dir, "iocs.json", data, signature, mode);
}

Outcome UpdateIOCs(const std::string& home, std::string_view inUse,
                   const config::Config* settings) {
  const std::string url = settings != nullptr ? settings->IOCUpdateURL : "";
  auto got = FetchIOCs(url);
  stampLastCheck(home);
  if (!got) return {false, got.error().Text()};
  const std::string& version = got->set->Version;
  if (!iocs::Newer(version, inUse)) {
    return {false, fmt::format("indicators already current ({})", inUse)};
  }
  if (auto s = SaveIOCs(home, got->data, got->signature, 0600); !s) {
    return {false, s.error().Text()};
  }
  return {true, fmt::format("indicators updated {} -> {}", inUse, version)};
}

Status SaveMalpkgs(const std::string& dir, std::string_view data, std::string_view signature,
                   mode_t mode) {
  return savePair(dir, malpkgs::kFileName, data, signature, mode);
}

std::string MalpkgsURL(const config::Config* settings) {
  if (settings != nullptr && !settings->IOCUpdateURL.empty()) {
    auto url = helpers::EditURLPath(
        settings->IOCUpdateURL,
        [](const std::string& p) {
          const auto slash = p.rfind('/');
          const std::string dir = slash == std::string::npos ? "" : p.substr(0, slash);
          return dir + "/" + std::string(malpkgs::kFileName);
        },
        true);
    if (url) return *url;
  }
  return std::string(kDefaultMalpkgsURL);
}

Outcome UpdateMalpkgs(const std::string& home, std::string_view inUse,
                      const config::Config* settings) {
  const std::string url = MalpkgsURL(settings);
  auto sig = sigURL(url);
  if (!sig) return {false, "download failed: " + sig.error().Text()};
  auto signature = fetch(*sig, kMaxSignature);
  if (!signature) return {false, signature.error().Text()};
  auto data = fetch(url, kMaxMalpkgs);
  if (!data) return {false, data.error().Text()};
  if (auto ok = trust::Verify(*data, *signature, trust::BuiltinKeys(), malpkgs::kFileName); !ok) {
    return {false, "rejected remote malicious-package list: " + ok.error().Text()};
  }
  auto list = malpkgs::Parse(*data);
  if (!list) return {false, "rejected remote malicious-package list: " + list.error().Text()};
  const std::string version = list->Version();
  if (!inUse.empty() && !iocs::Newer(version, inUse)) {
    return {false, fmt::format("malicious-package list already current ({})", inUse)};
  }
  if (auto s = MkdirAll(home, 0700); !s) return {false, s.error().Text()};
  if (auto s = SaveMalpkgs(home, *data, *signature, 0600); !s) return {false, s.error().Text()};
  if (inUse.empty()) return {true, "malicious-package list installed " + version};
  return {true, fmt::format("malicious-package list updated {} -> {}", inUse, version)};
}

}  // namespace qv::update
