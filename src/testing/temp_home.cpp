/*
 * Gives tests throwaway folders and a controlled environment, and takes both back in destructors.
 * Folders get unique names from mkdtemp; TempHome also records each variable's old value in saved_
 * before changing it, and LocalTimeUTC does the same for TZ in old_. The environment belongs to
 * the whole process, so objects that change the same variable must end in reverse order of
 * creation, and other threads should not be reading it meanwhile.
 */
#include "testing/temp_home.h"

#include <stdlib.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace qv::testing {

namespace fs = std::filesystem;

namespace {

fs::path makeTemp() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
  // holds the real path. The folder is created with mode 0700.
  std::string tmpl = (fs::temp_directory_path() / "qvtest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

}  // namespace

TempHome::TempHome() : root_(makeTemp()) {
  for (const char* d : {"home", "qvhome", "install", "system", "xdg/config", "xdg/data",
                        "xdg/cache", "xdg/state", "xdg/runtime"}) {
    fs::create_directories(root_ / d);
  }
  // An XDG runtime folder has to be open to its owner alone, but create_directories leaves the
  // mode to the umask.
  fs::permissions(root_ / "xdg/runtime", fs::perms::owner_all);
  SetEnv("HOME", Home().string());
  SetEnv("QUORVALITH_HOME", DataDir().string());
  SetEnv("QUORVALITH_INSTALL_DIR", InstallDir().string());
  SetEnv("QUORVALITH_SYSTEM_DIR", SystemDir().string());
  SetEnv("QUORVALITH_NO_BLOCK", "1");
  SetEnv("GIT_CONFIG_GLOBAL", "/dev/null");
  SetEnv("XDG_CONFIG_HOME", (root_ / "xdg/config").string());
  SetEnv("XDG_DATA_HOME", (root_ / "xdg/data").string());
  SetEnv("XDG_CACHE_HOME", (root_ / "xdg/cache").string());
  SetEnv("XDG_STATE_HOME", (root_ / "xdg/state").string());
  SetEnv("XDG_RUNTIME_DIR", (root_ / "xdg/runtime").string());
  // Neither config-dirs nor data-dirs is created above, so lookups through them find nothing
  // unless a test makes them, and the machine's own settings stay out.
  SetEnv("XDG_CONFIG_DIRS", (root_ / "xdg/config-dirs").string());
  SetEnv("XDG_DATA_DIRS", (root_ / "xdg/data-dirs").string());
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    // No value means the variable was unset before, which is not the same as set to an empty
    // string.
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // The error_code form reports a failed removal without throwing, since an exception leaving a
  // destructor would end the process.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::SetEnv(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change saves the old value: if HOME goes from A to B and then to C, saved_
  // still holds A for the destructor.
  if (!saved_.count(name)) {
    const char* old = getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

TempDir::TempDir() : path_(makeTemp()) {}

OutsideTempDir::OutsideTempDir() {
  const char* env = getenv("TMPDIR");
  const std::string tmp = env != nullptr && env[0] != '\0' ? env : "/tmp";
  std::error_code ec;
  // The working folder is tried first, then /var/tmp; a base that is itself temporary, or where
  // mkdtemp fails, is passed over.
  for (const fs::path& base : {fs::current_path(ec), fs::path("/var/tmp")}) {
    const std::string b = fs::weakly_canonical(base, ec).string();
    // The prefix tests end in a slash so that only real subfolders match: "/tmp/x" is refused, but
    // "/tmpfiles" is not.
    if (ec || b.empty() || b == "/tmp" || b.starts_with("/tmp/") || b == tmp ||
        b.starts_with(tmp + "/")) {
      continue;
    }
    std::string tmpl = b + "/qvplace-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
      return;
    }
  }
}

OutsideTempDir::~OutsideTempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

fs::path OutsideTempDir::Write(const std::string& rel, const std::string& content) const {
  fs::create_directories((path_ / rel).parent_path());
  std::ofstream(path_ / rel) << content;
  return path_ / rel;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Links are left out because changing permissions follows them and would alter a folder
    // outside this tree. The change comes before the iterator steps into the folder, so one
    // without read permission can still be entered.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

LocalTimeUTC::LocalTimeUTC() {
  if (const char* tz = std::getenv("TZ")) old_ = tz;
  setenv("TZ", "UTC", 1);
  // The C library keeps the zone it last read, so a change of TZ is only sure to reach every local
  // time function after tzset.
  tzset();
}

LocalTimeUTC::~LocalTimeUTC() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path SourceDir() {
  const char* s = getenv("QV_SOURCE_DIR");
  // Without the variable, fixtures are looked up from the working folder.
  return s ? fs::path(s) : fs::current_path();
}

// Replaces config.json in DataDir(), the folder QUORVALITH_HOME names, so call it before the guard
// loads its settings. root becomes the single entry of scan_roots.
void TempHome::WriteQuietGuardConfig(const std::filesystem::path& root) const {
  nlohmann::json cfg = nlohmann::json::object();
  cfg["scan_roots"] = nlohmann::json::array({root.string()});
  cfg["quick_interval"] = 3600;
  cfg["process_watch_ms"] = 0;
  cfg["realtime"] = true;
  cfg["action"] = "report";
  cfg["auto_kill"] = false;
  cfg["prompt"] = false;
  cfg["notify_desktop"] = false;
  cfg["notify_sweeps"] = false;
  cfg["block_c2"] = false;
  cfg["ioc_update"] = false;
  cfg["auto_update"] = false;
  cfg["deps_online"] = false;
  std::filesystem::create_directories(DataDir());
  std::ofstream(DataDir() / "config.json") << cfg.dump(2);
}

}  // namespace qv::testing
