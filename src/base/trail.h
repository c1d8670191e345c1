#pragma once

// The paths a computation read from the file system, noted as it reads them, so that its
// result can be kept until one of them changes. A trail is installed on a thread for a
// while; reads on threads without one note nothing.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Noted paths are those whose status, listing (for a folder) or content the result may
// depend on, including paths looked for and not found. Notes may come from several threads.
class Trail {
 public:
  void Note(std::string_view path);
  // The paths noted so far, sorted and each once; the trail is empty afterwards.
  std::vector<std::string> Take();
  // A relative path was noted: what it named depends on the working folder.
  bool Unsure() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
  bool unsure_ = false;
};

// Notes path into the trail installed on this thread, if any.
void NoteRead(std::string_view path);
// Notes dir/name; the two are only joined when a trail is installed.
void NoteRead(std::string_view dir, std::string_view name);
// Whether a trail is installed on this thread.
bool Noting();

// Installs a trail on this thread until the scope ends (nullptr installs none); the trail
// installed before comes back then.
class TrailScope {
 public:
  explicit TrailScope(Trail* t);
  ~TrailScope();
  TrailScope(const TrailScope&) = delete;
  TrailScope& operator=(const TrailScope&) = delete;

 private:
  Trail* prev_;
};

}  // namespace qv
