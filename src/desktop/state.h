#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "localapi/records.h"

namespace qv::desktop {

// The progress of the guard's running full pass.
struct ScanProgress {
  int Done = 0;
  int Total = 0;
  std::string Current;
};

// The app's whole picture of the guard. Copies are handed out; Status is shared between
// copies and never changed in place.
struct State {
  bool Connected = false;
  // The guard's status object with the guard's own keys; the zero record (every known key
  // with its zero value) while not connected. Never null.
  std::shared_ptr<const Json> Status = ZeroStatus();
  // Questions the guard waits on, in the order they became known.
  std::vector<localapi::Decision> Decisions;
  std::optional<ScanProgress> Scan;  // none when no full pass runs
  std::string LastError;             // the last background failure, as a sentence
  int64_t ActivitySeq = 0;           // "activity.updated" events since the app started

  static std::shared_ptr<const Json> ZeroStatus();
};

// The State for the front end under exactly its field names: {"Connected", "Status",
// "Decisions" (a list while connected, else null), "Scan" (null or {"Done", "Total",
// "Current"}), "LastError", "ActivitySeq"}.
Json ToJson(const State& s);

// StateQueue is one subscriber's queue of room one: a newer State replaces an unread
// older one, so the reader always finds the newest and never more than one.
class StateQueue {
 public:
  // Replaces what is waiting; nothing after Close.
  void Offer(State s);
  void Close();
  // The waiting State; nothing once closed and empty, or when ctx ends first.
  std::optional<State> Next(const Context& ctx);
  // The waiting State without waiting.
  std::optional<State> TryNext();

 private:
  std::optional<State> take();  // under mu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<State> slot_;
  bool closed_ = false;
};

}  // namespace qv::desktop
