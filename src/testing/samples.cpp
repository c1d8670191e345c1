/*
 * Copies one sample file or a whole folder tree to a test's destination, dropping the inert suffix
 * from file names on the way and overwriting what is already there.
 */
#include "testing/samples.h"

#include <string>

namespace qv::testing {

namespace fs = std::filesystem;

namespace {

fs::path liveName(const fs::path& p) {
  const std::string name = p.filename().string();
  // The strict comparison keeps a name that is nothing but the suffix: ".inert" has 6 characters,
  // not more than 6, so it stays, while "a.js.inert" becomes "a.js".
  if (name.size() > kInertSuffix.size() && name.ends_with(kInertSuffix)) {
    return p.parent_path() / name.substr(0, name.size() - kInertSuffix.size());
  }
  return p;
}

}  // namespace

void CopySamples(const fs::path& from, const fs::path& to) {
  if (!fs::is_directory(from)) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, liveName(to), fs::copy_options::overwrite_existing);
    return;
  }
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path rel = fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directories(to / rel);
    } else {
      fs::create_directories((to / rel).parent_path());
      fs::copy_file(e.path(), liveName(to / rel), fs::copy_options::overwrite_existing);
    }
  }
}

}  // namespace qv::testing
