#pragma once

// The lockfile audit shared by `deps` and `scan`: offline lockfile checks, optional OSV
// look-ups with upgrade advice, and OSV malware hits merged into the findings.

#include <memory>
#include <string>
#include <vector>

#include "advice/advice.h"
#include "app.h"
#include "deps/deps.h"
#include "findings/findings.h"
#include "malpkgs/malpkgs.h"

namespace qv::cli {

// Base address of the OSV service; tests point it at a loopback server.
extern std::string osvAPI;

struct DepsOpts {
  std::vector<std::string> dirs;
  bool offline = false;
  bool online = false;
  bool home = false;
  std::string json;
};

struct MalHit {
  std::string lockfile;
  std::string name;
  std::vector<findings::Finding> findings;  // never empty: the lockfile's first
};

struct DepsResult {
  std::vector<deps::Lockfile> lockfiles;
  std::vector<advice::Advisory> advisories;
  std::vector<MalHit> hits;
  int64_t privateCount = 0;
  int64_t unknownCount = 0;
  std::vector<std::string> unreadable;
  std::vector<deps::Lockfile> skipped;
  std::vector<deps::UnreadFolder> unreadFolders;  // folders given that could not be listed
};

bool onlineAllowed(Ctx& c, const DepsOpts& o, bool ask);
// The audit and the error of the first failed OSV look-up (later lockfiles are then not
// looked up).
std::pair<DepsResult, std::optional<Error>> runDepsCheckCache(const Ctx& c,
                                                              const std::vector<std::string>& dirs,
                                                              bool online, bool cache);
struct Merged {
  std::vector<findings::Finding> all;
  std::vector<findings::Finding> added;
};
Merged mergeMalware(std::vector<findings::Finding> list, const std::vector<MalHit>& hits);
bool compromisedAlready(const std::vector<findings::Finding>& list, const std::string& lockfile,
                        const std::string& name);
void printLockfileProblems(ui::UI& ui, const DepsResult& r);
std::shared_ptr<const malpkgs::List> loadMalpkgs(const Ctx& c, ui::UI& ui, bool offline);

int cmdDeps(const std::vector<std::string>& args);

}  // namespace qv::cli
