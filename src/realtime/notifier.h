#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::realtime {

// Operations of one change event; an event may carry several.
enum Op : uint32_t {
  OpCreate = 1,
  OpWrite = 2,
  OpRemove = 4,
  OpRename = 8,
  OpChmod = 16,
};

// The notifier ran out of watches or descriptors (no space left, too many open files in
// the process or in the system): the caller polls what it could not watch.
inline constexpr Sentinel ErrWatchLimit{"watch limit reached"};

// One thing read from a notifier, in the order it happened.
struct NotifyItem {
  enum Kind { Event, Overflow, Failure, Closed };
  Kind What = Event;
  std::string Path{};  // Event: the folder itself, or the folder joined with the entry name
  uint32_t Ops = 0;    // Event: a mix of Op
  Error Err{};         // Failure: what went wrong
};

// A per-folder change notifier: one non-recursive watch per folder. Fd becomes readable
// when Read has something; Read never blocks. A rename or a move arrives as OpRename under
// the old name and OpCreate under the new one. An overflow means events were lost.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Watches one folder. followLink is set only for a root the user named, which may be a
  // link; every other folder is watched only when it is no link.
  virtual Status Add(const std::string& dir, bool followLink) = 0;
  virtual int Fd() const = 0;
  virtual std::vector<NotifyItem> Read() = 0;
  virtual void Close() = 0;
};

using NotifierFactory = std::function<Result<std::unique_ptr<Notifier>>()>;

// The kernel's notifier (inotify).
Result<std::unique_ptr<Notifier>> NewInotify();

}  // namespace qv::realtime
