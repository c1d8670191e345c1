#include "remediate/remediate.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "findings/threat_name.h"
#include "protect/nofollow.h"

namespace qv::remediate {

using namespace std::chrono_literals;
using findings::Finding;

std::function<std::pair<std::vector<Finding>, bool>(scan::Repo&, const std::string&)> checkHistory =
    [](scan::Repo& r, const std::string& folder) { return r.CheckHistory(folder); };

namespace {

Json stringList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json findingList(const std::vector<Finding>& v) {
  Json a = Json::array();
  for (const auto& f : v) a.push_back(findings::ToJson(f));
  return a;
}

Branch resumed(const std::string& name, const BranchState& s) {
  Branch b;
  b.Name = name;
  b.Status = s.Status;
  b.Commit = s.Commit;
  b.Fixed = s.Fixed;
  b.Findings = s.Findings;
  b.SHA = s.SHA;
  b.CheckedAt = s.At;
  b.Resumed = true;
  return b;
}

}  // namespace

std::array<int, 5> Result::Counts() const {
  std::array<int, 5> c{};
  if (!Branches) return c;
  for (const auto& b : *Branches) {
    if (b.Status == "clean") ++c[0];
    if (b.Status == "infected") ++c[1];
    if (b.Status == "pushed") ++c[2];
    if (b.Status == "error" || b.Status == "push-failed") ++c[3];
    if (b.Status == "manual") ++c[4];
  }
  return c;
}

Json ToJson(const Branch& b) {
  Json o = Json::object();
  o["name"] = b.Name;
  o["status"] = b.Status;
  if (!b.Findings.empty()) o["findings"] = findingList(b.Findings);
  if (!b.Fixed.empty()) o["fixed"] = stringList(b.Fixed);
  if (!b.Commit.empty()) o["commit"] = b.Commit;
  if (!b.Error.empty()) o["error"] = b.Error;
  if (!b.SHA.empty()) o["sha"] = b.SHA;
  if (b.Resumed) o["resumed"] = true;
  if (!b.CheckedAt.empty()) o["checked_at"] = b.CheckedAt;
  return o;
}

Json ToJson(const Result& r) {
  Json o = Json::object();
  o["repo"] = r.Repo;
  if (!r.Clone.empty()) o["clone"] = r.Clone;
  if (r.Branches) {
    Json a = Json::array();
    for (const auto& b : *r.Branches) a.push_back(ToJson(b));
    o["branches"] = std::move(a);
  } else {
    o["branches"] = nullptr;
  }
  if (!r.History.empty()) o["history"] = findingList(r.History);
  if (!r.Error.empty()) o["error"] = r.Error;
  o["duration_s"] = r.DurationS;
  return o;
}

std::map<std::string, std::string> parseTips(std::string_view text, char sep) {
  std::map<std::string, std::string> out;
  std::string_view t = TrimAsciiSpace(text);
  while (!t.empty()) {
    size_t nl = t.find('\n');
    std::string_view line = TrimAsciiSpace(t.substr(0, nl));
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
    size_t cut = line.find(sep);
    if (cut == std::string_view::npos) continue;
    std::string_view hash = TrimAsciiSpace(line.substr(0, cut));
    std::string_view ref = TrimAsciiSpace(line.substr(cut + 1));
    constexpr std::string_view kHeads = "refs/heads/";
    if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) continue;
    out[std::string(ref.substr(kHeads.size()))] = std::string(hash);
  }
  return out;
}

bool matchBranch(const std::string& name, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  for (const auto& p : patterns) {
    if (p == name || fnmatch(p.c_str(), name.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

std::vector<std::string> selectBranches(const std::map<std::string, std::string>& tips,
                                        const std::vector<std::string>& patterns,
                                        const std::string& defaultBranch) {
  std::vector<std::string> names;
  for (const auto& [name, sha] : tips)
    if (matchBranch(name, patterns)) names.push_back(name);  // the map is in byte order
  auto it = std::find(names.begin(), names.end(), defaultBranch);
  if (it != names.end()) std::rotate(names.begin(), it, it + 1);
  return names;
}

std::optional<std::vector<Branch>> resumeAll(const RepoState& rec,
                                             const std::map<std::string, std::string>& tips,
                                             const std::vector<std::string>& patterns,
                                             const std::string& defaultBranch) {
  auto names = selectBranches(tips, patterns, defaultBranch);
  if (names.empty()) return std::nullopt;
  std::vector<Branch> out;
  for (const auto& n : names) {
    auto it = rec.Branches.find(n);
    const std::string& tip = tips.at(n);
    if (it == rec.Branches.end() || tip.empty() || it->second.SHA != tip) return std::nullopt;
    out.push_back(resumed(n, it->second));
  }
  return out;
}

std::string shortAction(const Finding& f) {
  std::string_view a = f.Action;
  if (a.starts_with("would have: ")) a.remove_prefix(12);
  if (a.find("whole file quarantined") != std::string_view::npos || a.starts_with("quarantined"))
    return "deleted";
  if (a.starts_with("removed") && a.find("line(s)") != std::string_view::npos)
    return "entries removed";
  if (a.starts_with("removed")) return "payload stripped";
  if (a.empty()) return "no action";
  size_t cut = a.find(" (original");
  if (cut != std::string_view::npos && cut > 0) return std::string(a.substr(0, cut));
  return std::string(a);
}

std::string rel(const std::string& path, const std::string& wt) {
  std::filesystem::path r = std::filesystem::path(path).lexically_relative(wt);
  std::string s = r.generic_string();
  if (s.empty() || s.starts_with("..")) return path;
  return s;
}

Finding relFinding(Finding f, const std::string& wt) {
  f.Path = rel(f.Path, wt);
  const std::string prefix = wt + "/";
  for (std::string* s : {&f.Details, &f.Remediation}) {
    for (size_t at = s->find(prefix); at != std::string::npos; at = s->find(prefix, at)) {
      s->erase(at, prefix.size());
    }
  }
  return f;
}

bool fixable(const Finding& f) {
  if (f.Severity != findings::Severity::Critical || f.Path.empty()) return false;
  return f.Meta.Cleanable || f.Meta.Quarantine || f.Category.starts_with("persistence_") ||
         f.Category == "rat_footprint" || f.Category == "stage4_runtime";
}

std::pair<std::string, std::string> parseAuthor(std::string_view author) {
  std::string_view a = TrimAsciiSpace(author);
  size_t lt = a.rfind('<');
  if (lt != std::string_view::npos && lt > 0 && a.ends_with('>')) {
    return {std::string(TrimAsciiSpace(a.substr(0, lt))),
            std::string(TrimAsciiSpace(a.substr(lt + 1, a.size() - lt - 2)))};
  }
  return {std::string(a), fallbackEmail};
}

std::string urlHost(std::string_view url) {
  size_t s = url.find("://");
  if (s == std::string_view::npos) {
    // scp-like "user@host:path"; a local path has no host
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.find('/') < colon) return "";
    url = url.substr(0, colon);
  } else {
    url.remove_prefix(s + 3);
    url = url.substr(0, url.find_first_of("/?#"));
  }
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') {
    url = url.substr(0, url.find(']') + 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  return AsciiLower(url);
}

Remediator New(const platform::Info& p, iocs::IOCsPtr i, const std::string& home, Options o) {
  Remediator r;
  if (!o.Log) o.Log = [](const std::string&) {};
  if (!o.OnBranch) o.OnBranch = [](const std::string&, Branch) {};
  r.Opts = std::move(o);
  r.P = p;
  r.I = std::move(i);
  r.DataDir = home;
  return r;
}

std::vector<std::string> Remediator::identity(const Context& ctx, const std::string& bare) {
  std::string name, email;
  if (!TrimAsciiSpace(Opts.Author).empty()) {
    std::tie(name, email) = parseAuthor(Opts.Author);
  } else {
    name = std::string(TrimAsciiSpace(git(ctx, bare, 10s, {"config", "--get", "user.name"}).out));
    email = std::string(TrimAsciiSpace(git(ctx, bare, 10s, {"config", "--get", "user.email"}).out));
    if (name.empty() || email.empty()) {
      name = "QuorValith";
      email = fallbackEmail;
    }
  }
  return {"GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email, "GIT_COMMITTER_NAME=" + name,
          "GIT_COMMITTER_EMAIL=" + email};
}

bool Remediator::refresh(const Context& ctx, const std::string& repo, const std::string& url,
                         const std::string& folder) {
  const std::string bare = JoinPath(folder, "repo.git");
  struct stat st {};
  if (::lstat(JoinPath(bare, "HEAD").c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  Opts.Log("updating the kept copy of " + repo);
  (void)protect::removeAll(JoinPath(folder, "wt"));
  (void)protect::removeAll(JoinPath(bare, "hooks"));
  if (git(ctx, bare, 60s, {"worktree", "prune"}).err) return false;
  return !git(ctx, bare, 1200s,
              {"fetch", "--quiet", "--prune", "--no-tags", "--force", "--", url,
               "+refs/heads/*:refs/heads/*"})
              .err;
}

std::string Remediator::commitMessage(const std::string& name, const std::vector<Finding>& acted,
                                      const std::string& wt) const {
  std::string m = "security: remove malware\n\n";
  m += fmt::format("QuorValith {} cleaned branch {}:\n", Opts.Version, name);
  for (const auto& f : acted) {
    m += fmt::format("  - {}  {} ({})\n", findings::ThreatName(f), rel(f.Path, wt), shortAction(f));
  }
  m += "\nThis is a normal commit on top of the branch; history was not rewritten.\n";
  m += "Treat every secret this repository or its CI had access to as leaked and rotate it.\n";
  m += commitLink;
  m += "\n";
  return m;
}

Branch Remediator::branch(const Context& ctx, const std::string& repo, const std::string& cloneDir,
                          const std::string& bare, const std::string& name,
                          protect::Protector& prot, const std::vector<std::string>& ident) {
  Branch b;
  b.Name = name;
  b.Status = "clean";
  Opts.Log(repo + " @ " + name);
  const std::string wt = JoinPath(JoinPath(cloneDir, "wt"), sanitize(name));
  if (auto g = git(ctx, bare, 300s,
                   {"worktree", "add", "--detach", "--quiet", wt, "refs/heads/" + name});
      g.err) {
    b.Status = "error";
    b.Error = *g.err;
    return b;
  }
  struct Remove {
    Remediator* r;
    std::string bare, wt;
    ~Remove() {
      // Removal runs even after a cancellation.
      (void)r->git(Context{}, bare, 120s, {"worktree", "remove", "--force", wt});
      (void)protect::removeAll(wt);
    }
  } remove{this, bare, wt};

  scan::Repo sc = scan::NewRepo(wt, &ui_, I);
  std::vector<Finding> found = sc.ScanRepo(wt, false);
  for (auto& f : sc.CheckPayloadCompanions(wt)) found.push_back(std::move(f));
  bool anyFix = false, high = false;
  for (const auto& f : found) {
    if (f.Severity > findings::Severity::Info) b.Findings.push_back(relFinding(f, wt));
    if (fixable(f)) anyFix = true;
    if (f.Severity >= findings::Severity::High) high = true;
  }
  if (!anyFix) {
    if (high) b.Status = "manual";
    return b;
  }
  std::vector<Finding> acted = prot.Respond(found, false, true, nullptr);
  for (const auto& f : acted) b.Fixed.push_back(rel(f.Path, wt) + ": " + shortAction(f));
  if (!Opts.Apply) {
    b.Status = "infected";
    return b;
  }
  auto fail = [&](std::string why) {
    b.Status = "error";
    b.Error = std::move(why);
    return b;
  };
  if (acted.empty()) return fail("response failed for every finding");
  if (auto g = git(ctx, wt, 120s, {"add", "-A", "--", "."}); g.err) return fail(*g.err);
  auto st = git(ctx, wt, 60s, {"status", "--porcelain"});
  if (st.err || TrimAsciiSpace(st.out).empty())
    return fail("files were changed on disk but git sees no difference");
  if (auto e = commit(wt, commitMessage(name, acted, wt), ident)) return fail(*e);
  b.Commit = std::string(TrimAsciiSpace(git(ctx, wt, 30s, {"rev-parse", "--short", "HEAD"}).out));
  std::string full(TrimAsciiSpace(git(ctx, wt, 30s, {"rev-parse", "HEAD"}).out));
  if (auto g = git(ctx, wt, 600s, {"push", "--quiet", "origin", "HEAD:refs/heads/" + name});
      g.err) {
    b.Status = "push-failed";
    b.Error = *g.err;
    return b;
  }
  b.Status = "pushed";
  b.SHA = full;
  return b;
}

Result Remediator::Run(const Context& ctx, const std::string& repo, const std::string& url,
                       const std::string& defaultBranch) {
  const auto start = std::chrono::steady_clock::now();
  Result res;
  res.Repo = repo;
  askHost_ = urlHost(url);
  const std::string iv = I ? I->Version : std::string();
  const std::string key = Opts.Host + "/" + repo;
  State* state = Opts.State;
  RepoState rec;

  std::string folder;
  bool stateClone = false, removeAtEnd = false;
  auto finish = [&]() -> Result {
    if (stateClone && !folder.empty()) {
      bool candidate = false;
      if (res.Error.empty() && res.Branches) {
        for (const auto& b : *res.Branches)
          if (b.Status == "error" || b.Status == "infected" || b.Status == "push-failed")
            candidate = true;
      }
      if (candidate && (Opts.CloneMaxBytes <= 0 || treeSize(folder) <= Opts.CloneMaxBytes)) {
        (void)protect::removeAll(JoinPath(folder, "wt"));
        ::utime(folder.c_str(), nullptr);
      } else {
        (void)protect::removeAll(folder);
      }
    } else if (removeAtEnd && !folder.empty()) {
      (void)protect::removeAll(folder);
    }
    res.DurationS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return res;
  };
  auto failRun = [&](std::string why) {
    res.Error = mask(std::move(why));
    return finish();
  };

  if (state) {
    rec = state->repo(key, iv, Opts.Version);
    if (!rec.Branches.empty()) {
      Opts.Log("checking " + repo + " for changes");
      auto ls = git(ctx, "", 120s, {"ls-remote", "--heads", "--", url});
      if (!ls.err) {
        if (auto all = resumeAll(rec, parseTips(ls.out, '\t'), Opts.Branches, defaultBranch)) {
          res.Branches = *all;
          res.History = rec.History;
          for (const auto& b : *res.Branches) Opts.OnBranch(repo, b);
          return finish();
        }
      }
    }
  }

  bool refreshed = false;
  if (!state || Opts.KeepClones) {
    std::string parent =
        Opts.WorkDir.empty() ? std::filesystem::temp_directory_path().string() : Opts.WorkDir;
    if (auto st = MkdirAll(parent, 0700); !st) return failRun(st.error().Text());
    folder = JoinPath(parent, "quorvalith-" + sanitize(repo) + "-" + protect::randomSuffix());
    if (::mkdir(folder.c_str(), 0700) != 0) {
      folder.clear();
      return failRun(SysError("mkdir", errno).Text());
    }
    if (Opts.KeepClones) {
      res.Clone = folder;
    } else {
      removeAtEnd = true;
    }
  } else {
    folder = state->clonePath(key);
    stateClone = true;
    refreshed = refresh(ctx, repo, url, folder);
    if (!refreshed) {
      (void)protect::removeAll(folder);
      if (auto st = MkdirAll(folder, 0700); !st) {
        std::string why = st.error().Text();
        folder.clear();
        return failRun(why);
      }
    }
  }

  const std::string bare = JoinPath(folder, "repo.git");
  if (!refreshed) {
    Opts.Log("cloning " + repo);
    auto g = git(ctx, "", 1200s, {"clone", "--bare", "--quiet", "--no-tags", "--", url, bare});
    if (g.err) return failRun("clone failed: " + *g.err);
  }
  (void)protect::removeAll(JoinPath(bare, "hooks"));

  auto refs =
      git(ctx, bare, 30s, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/"});
  if (refs.err) return failRun(*refs.err);
  auto tips = parseTips(refs.out, ' ');
  auto names = selectBranches(tips, Opts.Branches, defaultBranch);
  if (names.empty()) return failRun("no branches matched");

  scan::Repo hs = scan::NewRepo(bare, &ui_, I);
  auto [history, incomplete] = checkHistory(hs, bare);
  res.History = history;
  if (state) {
    state->keep(key, iv, Opts.Version, tips, history, incomplete);
    rec = state->repo(key, iv, Opts.Version);
  }

  auto prot = protect::New(P, I, DataDir, nullptr, !Opts.Apply);
  if (Journal) prot->AttachJournal(Journal, "github-clean");
  const auto ident = identity(ctx, bare);

  res.Branches.emplace();
  for (const auto& name : names) {
    if (ctx.Done()) {
      Branch b;
      b.Name = name;
      b.Status = "error";
      b.Error = ctx.Err();
      res.Branches->push_back(std::move(b));
      continue;
    }
    const std::string& tip = tips[name];
    if (state) {
      auto it = rec.Branches.find(name);
      if (it != rec.Branches.end() && !tip.empty() && it->second.SHA == tip) {
        Branch b = resumed(name, it->second);
        res.Branches->push_back(b);
        Opts.OnBranch(repo, b);
        continue;
      }
    }
    Branch b = branch(ctx, repo, folder, bare, name, *prot, ident);
    b.Error = mask(b.Error);
    if (b.SHA.empty() && (b.Status == "clean" || b.Status == "manual")) b.SHA = tip;
    if (state && !incomplete) state->record(key, iv, Opts.Version, b);
    res.Branches->push_back(b);
    Opts.OnBranch(repo, b);
    if (Journal) {
      journal::Event e;
      e.Kind = "sweep";
      e.Ctx = "github-clean";
      e.Title = repo + " @ " + name + ": " + b.Status;
      e.Note = b.Error;
      e.Data = Json::object();
      e.Data["repo"] = repo;
      e.Data["branch"] = name;
      e.Data["status"] = b.Status;
      e.Data["fixed"] = stringList(b.Fixed);
      e.Data["commit"] = b.Commit;
      e.Data["apply"] = Opts.Apply;
      Journal->Write(e);
    }
  }
  return finish();
}

}  // namespace qv::remediate
