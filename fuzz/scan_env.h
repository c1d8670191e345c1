#pragma once

// The scanner the scan targets use: the built-in indicator set, no printer, rooted in a
// folder of the temporary folder.

#include <cstdlib>
#include <string>

#include "iocs/iocs.h"
#include "scan/repo.h"

namespace qv::fuzz {

inline iocs::IOCsPtr BuiltinSet() {
  static const iocs::IOCsPtr set = [] {
    auto r = iocs::Parse(iocs::BuiltinJSON(), "bundled");
    if (!r) std::abort();
    return *r;
  }();
  return set;
}

inline scan::Repo Scanner(const std::string& root) {
  scan::Repo r;
  r.Root = root;
  r.I = BuiltinSet();
  r.JSAll = true;
  return r;
}

}  // namespace qv::fuzz
