#pragma once

// A fake GitHub REST API on 127.0.0.1 for the GitHub features' tests and benchmarks, and
// the bare git repositories of testing/git.h as its clone addresses. Binaries
// that include this link PkgConfig::HTTPLIB, OpenSSL::SSL and qv_platform.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "testing/git.h"
#include "testing/loopback.h"

namespace qv::testing {

// Answers /user, /user/repos and /users/<login>/repos in pages with absolute Link headers,
// and /repos/<owner>/<name>; every request must carry the bearer token (when one is set),
// else 401. Handlers set with Override answer a path before the built-in routes.
class FakeGitHub {
 public:
  struct Repo {
    std::string FullName;
    std::string CloneURL;
    std::string DefaultBranch = "main";
    bool Push = true;
    bool Admin = false;
    bool Fork = false;
    bool Archived = false;
    bool Private = false;
  };
  struct Seen {
    std::string Target;  // path and query as sent
    std::string Auth;    // the Authorization header
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeGitHub(std::string token, std::string login, size_t perPage = 100)
      : token_(std::move(token)), login_(std::move(login)), perPage_(perPage) {
    srv_.Server().Get(".*",
                      [this](const httplib::Request& q, httplib::Response& r) { serve(q, r); });
  }

  void Add(Repo r) {
    std::lock_guard lock(mu_);
    repos_.push_back(std::move(r));
  }
  void Override(const std::string& path, Handler h) {
    std::lock_guard lock(mu_);
    overrides_[path] = std::move(h);
  }
  void Start() { srv_.Start(); }
  void Stop() { srv_.Stop(); }
  std::string URL() const { return srv_.URL(); }
  int Port() const { return srv_.Port(); }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static Json RepoJSON(const Repo& r) {
    const auto slash = r.FullName.find('/');
    Json j = Json::object();
    j["id"] = 1;
    j["full_name"] = r.FullName;
    j["name"] = r.FullName.substr(slash + 1);
    j["owner"] = Json{{"login", r.FullName.substr(0, slash)}, {"type", "User"}};
    j["default_branch"] = r.DefaultBranch;
    j["clone_url"] = r.CloneURL;
    j["html_url"] = "https://github.example/" + r.FullName;
    j["private"] = r.Private;
    j["fork"] = r.Fork;
    j["archived"] = r.Archived;
    j["permissions"] = Json{{"admin", r.Admin}, {"push", r.Push}, {"pull", true}};
    return j;
  }

 private:
  void serve(const httplib::Request& q, httplib::Response& res) {
    Handler h;
    std::vector<Repo> repos;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({q.target, q.get_header_value("Authorization")});
      if (auto it = overrides_.find(q.path); it != overrides_.end()) h = it->second;
      repos = repos_;
    }
    if (h) return h(q, res);
    if (!token_.empty() && q.get_header_value("Authorization") != "Bearer " + token_) {
      res.status = 401;
      res.set_content(R"({"message":"Bad credentials"})", "application/json");
      return;
    }
    if (q.path == "/user") {
      res.set_content(Json{{"login", login_}, {"id", 1}}.dump(), "application/json");
      return;
    }
    if (q.path == "/user/repos") return page(q, res, repos);
    const std::string users = "/users/";
    if (q.path.starts_with(users) && q.path.ends_with("/repos")) {
      const std::string user = q.path.substr(users.size(), q.path.size() - users.size() - 6);
      std::vector<Repo> own;
      for (const auto& r : repos)
        if (!r.Private && r.FullName.substr(0, r.FullName.find('/')) == user) own.push_back(r);
      return page(q, res, own);
    }
    if (q.path.starts_with("/repos/")) {
      const std::string full = q.path.substr(7);
      for (const auto& r : repos) {
        if (r.FullName == full) {
          res.set_content(RepoJSON(r).dump(), "application/json");
          return;
        }
      }
    }
    res.status = 404;
    res.set_content(R"({"message":"Not Found"})", "application/json");
  }

  void page(const httplib::Request& q, httplib::Response& res, const std::vector<Repo>& all) {
    size_t n = 1;
    if (q.has_param("page")) n = std::stoul(q.get_param_value("page"));
    Json list = Json::array();
    for (size_t i = (n - 1) * perPage_; i < all.size() && i < n * perPage_; ++i) {
      list.push_back(RepoJSON(all[i]));
    }
    std::vector<std::string> links;
    auto at = [&](size_t p) { return srv_.URL(fmt::format("{}?page={}", q.path, p)); };
    if (n > 1) links.push_back(fmt::format("<{}>; rel=\"prev\"", at(n - 1)));
    if (n * perPage_ < all.size()) links.push_back(fmt::format("<{}>; rel=\"next\"", at(n + 1)));
    if (!links.empty()) {
      std::string header = links[0];
      for (size_t i = 1; i < links.size(); ++i) header += ", " + links[i];
      res.set_header("Link", header);
    }
    res.set_content(list.dump(), "application/json");
  }

  std::string token_, login_;
  size_t perPage_;
  LoopbackServer srv_;
  mutable std::mutex mu_;
  std::vector<Repo> repos_;
  std::map<std::string, Handler> overrides_;
  std::vector<Seen> seen_;
};

}  // namespace qv::testing
