#pragma once

// A release site for update tests: a loopback HTTPS host serving a signed release feed,
// "checksums.txt" and its ".sig" made with a test key that stands in for the built-in ones.
// Test binaries that include this link PkgConfig::HTTPLIB, OpenSSL::SSL and
// qv_trust_testing.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/selfupdate.h"
#include "helpers/helpers.h"
#include "testing/loopback.h"
#include "trust/test_keys.h"
#include "trust/trust.h"

namespace qv::desktop {

inline constexpr std::string_view kAppImageAsset = "QuorValith-x86_64.AppImage";

// A release host over TLS: files by path, a few redirecting paths, and a count of requests.
class ReleaseHost {
 public:
  explicit ReleaseHost(bool tls = true) : srv_(tls) {
    srv_.Server().Get(
        "/hop/(\\d+)/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
          ++requests_;
          const int n = std::stoi(req.matches[1]);
          const std::string rest = req.matches[2];
          res.set_redirect(n == 1 ? "/" + rest : "/hop/" + std::to_string(n - 1) + "/" + rest);
        });
    srv_.Server().Get("/away/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard lock(mu_);
      res.set_redirect(awayTo_ + "/" + std::string(req.matches[1]));
    });
    srv_.Server().Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      std::lock_guard lock(mu_);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      if (it->second.status != 0) {
        res.status = it->second.status;
        return;
      }
      res.set_content(it->second.body, "application/octet-stream");
    });
    srv_.Start();
  }

  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = {0, std::move(body)};
  }
  void SetStatus(const std::string& path, int status) {
    std::lock_guard lock(mu_);
    files_[path] = {status, ""};
  }
  void AwayTo(std::string base) {
    std::lock_guard lock(mu_);
    awayTo_ = std::move(base);
  }
  std::string URL(const std::string& path = "") const { return srv_.URL(path); }
  std::string CertFile() const { return srv_.CertFile(); }
  int Requests() const { return requests_; }

 private:
  struct File {
    int status = 0;
    std::string body;
  };
  qv::testing::LoopbackServer srv_;
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::string awayTo_;
  std::atomic<int> requests_{0};
};

struct AssetRef {
  std::string name, url;
  int64_t size = 0;
};

inline Json release(const std::string& tag, const std::vector<AssetRef>& assets, bool draft = false,
                    bool pre = false) {
  Json r = Json::object();
  r["tag_name"] = tag;
  r["draft"] = draft;
  r["prerelease"] = pre;
  r["assets"] = Json::array();
  for (const auto& a : assets) {
    r["assets"].push_back({{"name", a.name}, {"browser_download_url", a.url}, {"size", a.size}});
  }
  return r;
}

// A release host with its own signing key, trusted as the built-in key while it lives.
class ReleaseSite {
 public:
  // Publishes a complete, signed release of version with the given AppImage bytes below
  // /v<version>/ and returns its feed entry.
  Json Publish(const std::string& version, const std::string& bytes, bool marker = true,
               const trust::testing::KeyPair* signer = nullptr) {
    const std::string dir = "/v" + version + "/";
    std::string sums = helpers::SHA256Hex(bytes) + "  " + std::string(kAppImageAsset) + "\n";
    if (marker) sums += helpers::SHA256Hex("marker") + "  release-v" + version + "\n";
    host.Put(dir + std::string(kAppImageAsset), bytes);
    host.Put(dir + "checksums.txt", sums);
    host.Put(dir + "checksums.txt.sig", (signer ? *signer : key).SignBase64(sums));
    return release("v" + version,
                   {{std::string(kAppImageAsset), host.URL(dir + std::string(kAppImageAsset)),
                     static_cast<int64_t>(bytes.size())},
                    {"checksums.txt", host.URL(dir + "checksums.txt"), 100},
                    {"checksums.txt.sig", host.URL(dir + "checksums.txt.sig"), 88}});
  }

  void ServeFeed(const Json& releases) { host.Put("/latest.json", releases.dump()); }

  Feed feed() const {
    Feed f;
    f.URL = host.URL("/latest.json");
    helpers::HttpOptions o;
    o.caFile = host.CertFile();
    f.Client = o;
    return f;
  }

  // Latest for an amd64 Linux app of version current.
  Result<std::optional<DesktopRelease>> latest(const std::string& current = "0.8.0") const {
    return feed().Latest(Context(), current, "linux", "amd64");
  }

  // The release entry as Latest would give it, for download tests.
  DesktopRelease rel(const std::string& version, int64_t size) const {
    const std::string dir = "/v" + version + "/";
    DesktopRelease r;
    r.Version = version;
    r.AssetName = std::string(kAppImageAsset);
    r.URL = host.URL(dir + std::string(kAppImageAsset));
    r.Size = size;
    r.SumsURL = host.URL(dir + "checksums.txt");
    r.SigURL = host.URL(dir + "checksums.txt.sig");
    r.Current = "0.8.0";
    return r;
  }

  trust::testing::KeyPair key;
  trust::ScopedTestKeys trusted{{key.PublicBase64()}};
  ReleaseHost host;
};

}  // namespace qv::desktop
