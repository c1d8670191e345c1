#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace qv {

inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

using SteadyTime = std::chrono::steady_clock::time_point;

// A cancellation shared between the caller and the work it starts: it ends when it is
// cancelled or when its deadline (if any) passes, whichever comes first. Copies share the
// cancellation. A context that nobody cancels and that has no deadline never ends.
class Context {
 public:
  Context() = default;

  // Ends this context, its copies and every context derived from it.
  void Cancel() const { src_.request_stop(); }
  bool Done() const;
  // Why it ended: "context deadline exceeded" past the deadline, else "context canceled".
  std::string Err() const;
  // The same as an error carrying ErrCanceled or ErrDeadlineExceeded.
  Error Reason() const;
  // Blocks for d or until the context ends; true when it has ended.
  bool Wait(std::chrono::nanoseconds d) const;
  // Blocks until the context ends (forever for one that cannot end).
  void Wait() const;

  // The same cancellation with the earlier of its own deadline and now + limit; a limit of
  // zero or below changes nothing.
  Context WithTimeout(std::chrono::nanoseconds limit) const;
  // The same cancellation with the earlier of its own deadline and d.
  Context WithDeadline(SteadyTime d) const;
  // A context of its own that also ends when this one does; cancelling it leaves this one
  // running.
  Context Child() const;
  // A context that ends when either this one or other ends.
  Context Either(const Context& other) const;

  // Stopped when the context is cancelled (the deadline is apart), for waits that can be
  // woken by a stop request.
  std::stop_token Token() const { return src_.get_token(); }
  std::optional<SteadyTime> Deadline() const { return deadline_; }

 private:
  struct links;
  mutable std::stop_source src_;
  std::optional<SteadyTime> deadline_;
  // The parent links of a derived context, alive as long as any copy of it.
  std::shared_ptr<links> links_;
};

// CancelScope holds a child of a context and cancels it when it goes, as a deferred cancel
// would.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent = Context()) : ctx_(parent.Child()) {}
  ~CancelScope() { ctx_.Cancel(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  const Context& Get() const { return ctx_; }
  void Cancel() const { ctx_.Cancel(); }

 private:
  Context ctx_;
};

}  // namespace qv
