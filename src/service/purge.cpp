#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "base/path.h"
#include "helpers/dirlist.h"
#include "service/service.h"

namespace qv::service {

namespace {

namespace fs = std::filesystem;

// The files this program writes at the top of its home folder.
constexpr std::string_view kOwnFiles[] = {
    "config.json",
    "iocs.json",
    "iocs.json.sig",
    "malpkgs.json.gz",
    "malpkgs.json.gz.sig",
    "ioc-last-check",
    "journal.jsonl",
    "guard.log",
    "alerts.log",
    "alerts-dialog.lock",
    "decisions.json",
    "history-cache.json",
    "update-state.json",
    "installed-sha256.json",
    "installed-units-sha256.json",
    "github-clean-state.json",
    "github-connection.json",
    "feedback-last",
};

// Its folders; everything in them is its own.
constexpr std::string_view kOwnFolders[] = {"quarantine", "reports", "deps-cache", "guard",
                                            "github-clean-clones"};

// Names of rotated logs and journal archives, earlier releases' leftovers and kept copies of
// a broken settings file.
constexpr const char* kOwnPatterns[] = {
    "journal-*.jsonl*", "journal-*.pruned",   "guard-*.log*",
    "alerts-*.log*",    "upload-state.json*", "config.json.broken-*",
};

bool fnmatches(const char* pattern, const std::string& name) {
  return ::fnmatch(pattern, name.c_str(), FNM_PERIOD) == 0;
}

}  // namespace

bool OwnHomeEntry(const std::string& name, bool isDir) {
  if (isDir) {
    for (auto f : kOwnFolders) {
      if (name == f) return true;
    }
    return false;
  }
  for (auto f : kOwnFiles) {
    // Also the temporary siblings of a write that did not finish.
    if (name == f || name.starts_with(std::string(f) + ".tmp")) return true;
  }
  for (const char* p : kOwnPatterns) {
    if (fnmatches(p, name)) return true;
  }
  return false;
}

Purged PurgeHome(const std::string& dataDir, bool dryRun) {
  Purged out;
  std::vector<helpers::DirEntry> entries;
  {
    UniqueFd dir(::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) {
      if (errno != ENOENT) out.error = SysError("open " + dataDir, errno).Text();
      out.folderRemoved = out.error.empty();
      return out;
    }
    if (!helpers::ListDirFd(dir.Get(), entries)) {
      out.error = "cannot list " + dataDir;
      return out;
    }
  }
  std::error_code ec;
  for (const auto& e : entries) {
    const std::string path = JoinPath(dataDir, e.Name);
    // A link is never followed: one under a name of ours is removed as a link.
    if (!OwnHomeEntry(e.Name, e.IsDir) && !(e.IsLink && OwnHomeEntry(e.Name, true))) {
      ++out.kept;
      continue;
    }
    if (dryRun) {
      ++out.removed;
      continue;
    }
    fs::remove_all(path, ec);
    if (ec) {
      if (out.error.empty()) out.error = path + ": " + ec.message();
      ++out.kept;
      continue;
    }
    ++out.removed;
  }
  if (out.kept == 0 && out.error.empty()) {
    if (dryRun || ::rmdir(dataDir.c_str()) == 0 || errno == ENOENT) {
      out.folderRemoved = true;
    } else {
      out.error = SysError("remove " + dataDir, errno).Text();
    }
  }
  return out;
}

}  // namespace qv::service
