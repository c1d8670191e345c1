// Runs a fuzz target once over every file of the folders (or files) named on the command
// line, so the sanitizer build replays the seed corpora without libFuzzer.

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kMaxInput = 1u << 20;

void collect(const fs::path& p, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_regular_file(ec) && it->file_size(ec) <= kMaxInput) out.push_back(it->path());
    }
  } else if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) <= kMaxInput) {
    out.push_back(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], files);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fmt::print(stderr, "no inputs found\n");
    return 1;
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exact-size copy, so a read past the end is caught as it would be under libFuzzer.
    auto buf = std::make_unique<uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::copy(bytes.begin(), bytes.end(), buf.get());
    fmt::print(stderr, "{}\n", f.string());
    LLVMFuzzerTestOneInput(buf.get(), bytes.size());
  }
  fmt::print(stderr, "replayed {} inputs\n", files.size());
  return 0;
}
