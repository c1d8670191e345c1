/*
 * Gathers file paths in a Trail reached through a thread-local pointer. TrailScope sets the
 * pointer and later puts the former one back, NoteRead passes paths to the trail it finds there,
 * and Take hands them over.
 */
#include "base/trail.h"

#include <algorithm>

namespace qv {

namespace {

// The trail of the computation running on this thread.
thread_local Trail* current = nullptr;

}  // namespace

void Trail::Note(std::string_view path) {
  std::lock_guard lock(mu_);
  // Once set this stays set; Take empties only the paths.
  if (path.empty() || path.front() != '/') unsure_ = true;
  paths_.emplace_back(path);
}

std::vector<std::string> Trail::Take() {
  std::vector<std::string> out;
  {
    // Only the swap holds the lock; sorting happens outside it.
    std::lock_guard lock(mu_);
    out.swap(paths_);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Trail::Unsure() const {
  std::lock_guard lock(mu_);
  return unsure_;
}

void NoteRead(std::string_view path) {
  if (current != nullptr) current->Note(path);
}

void NoteRead(std::string_view dir, std::string_view name) {
  if (current == nullptr) return;
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  current->Note(p);
}

bool Noting() { return current != nullptr; }

TrailScope::TrailScope(Trail* t) : prev_(current) { current = t; }

TrailScope::~TrailScope() { current = prev_; }

}  // namespace qv
