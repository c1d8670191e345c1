// Settings changes from the desktop app, the guard's rewrite of "config.json", and the
// app watch that hands self-updates back when the managing app is gone.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/path.h"
#include "guard/guard.h"
#include "localapi/errors.h"

namespace qv::guard {

namespace {

std::string expandHome(const std::string& p) {
  if (p == "~" || p.starts_with("~/")) {
    const char* h = std::getenv("HOME");
    if (h != nullptr && *h != '\0') return std::string(h) + p.substr(1);
  }
  return p;
}

std::string absClean(const std::string& p) {
  if (p.empty()) return "";
  if (p[0] == '/') return CleanPath(p);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return "";
  return CleanPath(JoinPath(cwd.string(), p));
}

std::string joinLines(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += "\n";
    out += s;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::vector<std::string> cleanRoots(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    std::string a = absClean(expandHome(e));
    if (!a.empty()) out.push_back(a);
  }
  return out;
}

bool sameSet(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

bool wholeFolder(const std::string& path, const platform::Info& p) {
  if (DirName(path) == path) return true;
  if (!p.Home.empty() && path == absClean(p.Home)) return true;
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0' && path == absClean(h)) return true;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    if (path == CleanPath(pw->pw_dir)) return true;
  }
  return false;
}

localapi::Settings Guard::Settings() {
  std::shared_lock lock(cfgMu);
  return {Cfg.NotifyMode, Cfg.ScanRoots};
}

Status Guard::saveConfigLocked(const std::function<void(config::Config&)>& change) {
  auto [base, err] = config::Read(DataDir);
  if (!err) {
    Log("config.json not readable (" + err.error().Text() + "); writing the running settings");
    std::string file = JoinPath(DataDir, "config.json");
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
      std::string moved = fmt::format(
          "config.json.broken-{}",
          std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count());
      if (std::rename(file.c_str(), JoinPath(DataDir, moved).c_str()) == 0) {
        Log("config.json could not be read; kept a copy as " + moved);
      }
    }
    base = Cfg;
  }
  change(base);
  return base.Save(DataDir).second;
}

Result<localapi::Settings> Guard::PatchSettings(const localapi::SettingsPatch& patch) {
  std::lock_guard hold(settingsMu);
  auto cur = Settings();
  auto next = cur;
  if (patch.NotifyMode) {
    const auto& m = *patch.NotifyMode;
    if (!m.empty() && m != "all" && m != "problems") return Fail(localapi::ErrInvalid);
    next.NotifyMode = m;
  }
  bool effectiveChanged = false;
  std::vector<std::string> removed;
  if (patch.ScanRoots) {
    std::vector<std::string> cleaned;
    for (const auto& e : *patch.ScanRoots) {
      struct stat st {};
      if (e.empty() || e[0] != '/' || ::stat(e.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(localapi::ErrInvalid);
      }
      cleaned.push_back(CleanPath(e));
    }
    if (!sameSet(cleaned, cleanRoots(cur.ScanRoots))) next.ScanRoots = cleaned;
    auto oldEff = cleanRoots(roots());
    config::Config probe;
    probe.ScanRoots = next.ScanRoots;
    auto newEff = cleanRoots(probe.Roots([this] { return P.CommonProjectDirs(); }));
    std::vector<std::string> whole;
    for (const auto& o : oldEff) {
      if (!contains(newEff, o)) removed.push_back(o);
    }
    for (const auto& n : newEff) {
      if (!contains(oldEff, n) && wholeFolder(n, P)) whole.push_back(n);
    }
    if (!whole.empty()) {
      auto st = confirm("QuorValith: watch this whole folder?",
                        joinLines(whole) +
                            "\n\nEvery file under it will be watched and scanned. This can slow "
                            "the device down.",
                        "Watch");
      if (!st) return Fail(st.error());
    }
    if (!removed.empty()) {
      auto st = confirm("QuorValith: stop watching folders?",
                        "These folders will no longer be scanned:\n\n" + joinLines(removed),
                        "Stop watching");
      if (!st) return Fail(st.error());
    }
    effectiveChanged = !sameSet(oldEff, newEff);
  }
  if (next.NotifyMode == cur.NotifyMode &&
      sameSet(cleanRoots(next.ScanRoots), cleanRoots(cur.ScanRoots)) && !effectiveChanged) {
    return cur;
  }
  {
    std::unique_lock lock(cfgMu);
    auto st = saveConfigLocked([&](config::Config& c) {
      c.NotifyMode = next.NotifyMode;
      c.ScanRoots = next.ScanRoots;
    });
    if (!st) {
      lock.unlock();
      Log("local API: settings not saved: " + st.error().Text());
      return Fail(errFailed);
    }
    Cfg.NotifyMode = next.NotifyMode;
    Cfg.ScanRoots = next.ScanRoots;
  }
  Log("settings changed by the desktop app");
  if (!removed.empty()) {
    notifyAlways("QuorValith: watched folder removed", "A watched folder was removed");
  }
  if (effectiveChanged) {
    safely("discovery", [this] { setTargets(discover()); });
    requestRealtimeRestart();
  }
  if (Events) Events->Publish("status");
  return Settings();
}

void watchAppRemoved(Guard& g) {
  std::string path;
  {
    std::shared_lock lock(g.cfgMu);
    if (g.Cfg.ManagedBy != "app" || g.Cfg.AppPath.empty()) return;
    path = g.Cfg.AppPath;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  {
    std::unique_lock lock(g.cfgMu);
    auto change = [](config::Config& c) {
      c.ManagedBy.clear();
      c.AppPath.clear();
      c.AutoUpdate = true;
    };
    auto saved = g.saveConfigLocked(change);
    if (!saved) {
      lock.unlock();
      g.Log("desktop app removed, but the settings were not saved: " + saved.error().Text());
      return;
    }
    change(g.Cfg);
  }
  g.Log("desktop app removed; guard updates itself again");
  journal::Event ev;
  ev.Ctx = "guard";
  ev.Kind = "guard";
  ev.Title = "desktop app removed; guard updates itself again";
  g.J.Write(ev);
}

}  // namespace qv::guard
