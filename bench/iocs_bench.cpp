// Throughput of the indicator matchers over real source text (headers under /usr/include).
#include <fmt/format.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "iocs/iocs.h"

namespace {

constexpr size_t kCorpusBytes = 8 << 20;

std::vector<std::string> corpus() {
  std::vector<std::string> files;
  size_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           "/usr/include", std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator() && total < kCorpusBytes;
       it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str().empty()) continue;
    total += ss.str().size();
    files.push_back(ss.str());
  }
  return files;
}

template <typename F>
void measure(const char* name, const std::vector<std::string>& files, size_t bytes, F f) {
  int hits = 0;
  double best = 1e100;
  for (int round = 0; round < 5; ++round) {
    hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (const auto& text : files) hits += f(text) ? 1 : 0;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
  }
  fmt::print("{:<28} {:9.1f} MB/s  ({} of {} files hit)\n", name, bytes / best / 1e6, hits,
             files.size());
}

}  // namespace

// With a path argument the indicator file is read from there instead of the built-in copy.
int main(int argc, char** argv) {
  qv::Result<qv::iocs::IOCsPtr> loaded = qv::iocs::Load("");
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    loaded = qv::iocs::Parse(ss.str(), argv[1]);
  }
  if (!loaded) {
    fmt::print(stderr, "{}\n", loaded.error().Text());
    return 1;
  }
  const auto& iocs = **loaded;
  auto files = corpus();
  size_t bytes = 0;
  for (const auto& f : files) bytes += f.size();
  fmt::print("indicators {} ({} markers, {} literal signatures); corpus {:.1f} MiB in {} files\n",
             iocs.Version, iocs.MarkerRegexes.size(), iocs.LiteralSignatures.size(),
             bytes / 1048576.0, files.size());

  measure("MatchMarker", files, bytes, [&](const std::string& t) { return iocs.MatchMarker(t); });
  measure("Marker (combined regex)", files, bytes,
          [&](const std::string& t) { return RE2::PartialMatch(t, *iocs.Marker); });
  measure("literal signatures", files, bytes, [&](const std::string& t) {
    for (const auto& s : iocs.LiteralSignatures) {
      if (memmem(t.data(), t.size(), s.data(), s.size()) != nullptr) return true;
    }
    return false;
  });
  measure("HasMarker", files, bytes, [&](const std::string& t) { return iocs.HasMarker(t); });
  return 0;
}
