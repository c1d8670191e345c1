// Throughput of a whole repository scan: discovery, then every folder with the full-tree pass,
// with the built-in indicator set and no clean-file cache.
//
//   scan_bench DIR [--deep] [--as-project] [--findings] [--iocs FILE] [--threads N]
//                  [--list FILE]
//
// --deep also walks node_modules and vendor; --as-project scans DIR itself as one project
// instead of discovering repositories and projects below it; --findings prints every finding
// as one JSON line; --iocs reads the indicator file FILE instead of the built-in copy;
// --threads runs the folder scans on N threads (default: the processors online); --list
// writes the paths of the content files, each ended by a zero byte, to FILE (for comparing
// with other search tools over the very same files).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "findings/findings.h"
#include "iocs/iocs.h"
#include "scan/repo.h"
#include "scan/repo_frame.h"
#include "scan/workers.h"
#include "ui/ui.h"

int main(int argc, char** argv) {
  std::string dir;
  std::string iocsFile, listFile;
  int threads = 0;
  bool deep = false, asProject = false, printFindings = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--deep") {
      deep = true;
    } else if (a == "--as-project") {
      asProject = true;
    } else if (a == "--findings") {
      printFindings = true;
    } else if (a == "--iocs" && i + 1 < argc) {
      iocsFile = argv[++i];
    } else if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--list" && i + 1 < argc) {
      listFile = argv[++i];
    } else if (dir.empty() && !a.starts_with("--")) {
      dir = a;
    } else {
      fmt::print(stderr,
                 "usage: scan_bench DIR [--deep] [--as-project] [--findings] [--iocs FILE] "
                 "[--threads N] [--list FILE]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    fmt::print(stderr,
               "usage: scan_bench DIR [--deep] [--as-project] [--findings] [--iocs FILE] "
               "[--threads N] [--list FILE]\n");
    return 2;
  }
  auto loaded = qv::iocs::Load("");
  if (!iocsFile.empty()) {
    std::ifstream in(iocsFile, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    loaded = qv::iocs::Parse(ss.str(), iocsFile);
  }
  if (!loaded) {
    fmt::print(stderr, "{}\n", loaded.error().Text());
    return 1;
  }
  qv::ui::UI quiet = qv::ui::UI::New(true, true);
  qv::scan::Repo r = qv::scan::NewRepo(dir, &quiet, *loaded);
  r.Deep = deep;
  r.RootAsProject = true;
  r.Threads = threads > 0 ? threads : qv::scan::onlineCores();

  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> repos, projects;
  if (asProject) {
    projects.push_back(r.Root);
  } else {
    std::tie(repos, projects) = r.Discover();
  }
  qv::scan::ScanAllResult res = r.ScanAll(repos, projects);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The bytes behind the scan: the files the folder scans check by content, counted
  // through the same selection, after the clock stopped.
  int64_t bytes = 0, files = 0;
  std::ofstream list;
  if (!listFile.empty()) list.open(listFile, std::ios::binary);
  auto count = [&](const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs) {
      qv::scan::eachContentFile(r, d, [&](const std::string& path, int, int64_t size) {
        bytes += size;
        ++files;
        if (list.is_open()) list << path << '\0';
      });
    }
  };
  count(repos);
  count(projects);

  qv::findings::Stats st;
  st.Count(res.Found);
  fmt::print("root {}{}\n", r.Root, deep ? " (deep)" : "");
  fmt::print("indicators {} ({} literal signatures, {} markers)\n", (*loaded)->Version,
             (*loaded)->LiteralSignatures.size(), (*loaded)->MarkerRegexes.size());
  fmt::print("folders {} ({} git, {} projects), infected {}\n", res.Total, repos.size(),
             projects.size(), res.Infected);
  fmt::print("threads {}\n", r.Threads);
  fmt::print("files checked {} (content files selected {})\n", r.FilesChecked, files);
  fmt::print("bytes read {} ({:.1f} MiB)\n", bytes, bytes / 1048576.0);
  fmt::print("seconds {:.3f}\n", secs);
  fmt::print("MB/s {:.1f}\n", secs > 0 ? bytes / secs / 1e6 : 0.0);
  fmt::print("findings {}: CRITICAL {}, HIGH {}, WARNING {}, INFO {}\n", st.TotalFindings,
             st.Critical, st.High, st.Warning, st.Info);
  if (printFindings) {
    for (const auto& f : res.Found) fmt::print("{}\n", qv::DumpJson(qv::findings::ToJson(f)));
  }
  return 0;
}
