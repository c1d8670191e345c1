/*
 * Asks the user what to do about a finding and brings back one verdict, from the desktop app or
 * from a native dialog. askWith stores the question in pending_, publishes it and waits; Decide,
 * called for the app, leaves the answer in the shared record and wakes the waiter. If the app does
 * not show the question in time or goes away, the native dialog gets the time that is left. An
 * answer other than delete first passes through confirm, which shows one confirmation at a time.
 * decMu_ guards the questions and confirmMu_ the confirmation state; neither is held while a
 * dialog is open.
 */
#include <sys/random.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "guard/guard.h"
#include "localapi/errors.h"

namespace qv::guard {

namespace {

// Runs a function when the scope ends, however it ends.
template <typename F>
struct atExit {
  F f;
  // A destructor is noexcept by default, so an exception from f would end the program.
  ~atExit() { f(); }
};
template <typename F>
atExit(F) -> atExit<F>;

}  // namespace

// Returns 16 random bytes as 32 lower-case hex digits.
std::string newDecisionID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    // A short read continues at b + got; a call that returns an error adds nothing and is
    // repeated.
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  out.reserve(32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : b) {
    // High half first: the byte 0x3f becomes "3" and then "f".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The dialog reports its accepting button as VerdictDelete, whatever its label says. Cancel and a
// timeout both end as ErrDeclined, which starts the quiet time in confirm.
Status osConfirm(const std::string& title, const std::string& message, const std::string& ok) {
  prompt::Verdict v = prompt::Dialog(title, message, ok, "Cancel", kConfirmLimit);
  if (v == prompt::VerdictDelete) return {};
  if (v == prompt::VerdictUnavailable) return Fail(localapi::ErrNoDisplay);
  return Fail(localapi::ErrDeclined);
}

namespace {

// A confirmation on its own task: its answer, or the failure it ended with.
struct confirmation {
  // Guards the fields below. The asker and the task share ownership of this object, so an answer
  // that comes after the asker has left still has a place to go.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status result;
  std::exception_ptr failure;
};

// Has the code of a decline but starts no quiet time, because confirm returns it before looking at
// the result.
Error stoppingError() { return Error(localapi::ErrDeclined, "declined: the guard is stopping"); }

}  // namespace

Status Guard::confirm(const std::string& title, const std::string& message, const std::string& ok) {
  if (!Confirm) return Fail(localapi::ErrNoDisplay);
  if (Stopping()) return Fail(stoppingError());
  {
    std::lock_guard lock(confirmMu_);
    // The end of the quiet time is already free: after a decline at second 0 with a quiet time of
    // 10, second 9 is busy and second 10 is not.
    if (confirmOpen_ || Now() < confirmQuietUntil_) return Fail(localapi::ErrBusy);
    confirmOpen_ = true;
  }
  // The question waits on a task of its own, so that a stopping guard ends the request at
  // once, closes the dialog on screen and drops an answer that comes later; a user away
  // from the screen cannot hold the stop.
  auto c = std::make_shared<confirmation>();
  // Everything is captured by value and the guard itself is not, since this task can outlive the
  // call that started it.
  spawn([c, confirmer = Confirm, title, message, ok, closeFd = stopDescriptor()] {
    prompt::CloseOn closeAtStop(closeFd);
    Status res;
    std::exception_ptr failure;
    try {
      res = confirmer(title, message, ok);
    } catch (...) {
      // Kept so that the asker can rethrow it on its own thread.
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(c->mu);
      c->result = std::move(res);
      c->failure = failure;
      c->done = true;
    }
    c->cv.notify_all();
  });
  bool answered = false;
  {
    // The wait is cut into short polls because a stop does not signal this condition variable.
    std::unique_lock lock(c->mu);
    while (!(answered = c->done) && !Stopping()) c->cv.wait_for(lock, Poll);
  }
  // Reached for an answer, an exception and a stop alike, so that a later question is not refused
  // as busy.
  std::lock_guard lock(confirmMu_);
  confirmOpen_ = false;
  if (!answered || Stopping()) return Fail(stoppingError());
  if (c->failure) std::rethrow_exception(c->failure);
  // Only a decline starts the quiet time.
  if (!c->result && c->result.error().Is(localapi::ErrDeclined)) {
    confirmQuietUntil_ = Now() + kConfirmQuiet;
  }
  return c->result;
}

// Takes the question off the list and hands out an answer that was already stored. Under decMu_
// either Decide came first and its answer is taken here, or the entry is gone and Decide returns
// ErrNotFound. Further calls with the same closed flag do nothing.
void Guard::closeDecision(const std::string& id, const std::shared_ptr<pendingDecision>& pd,
                          bool* closed, std::optional<prompt::Verdict>* out) {
  if (*closed) return;
  *closed = true;
  {
    std::lock_guard lock(decMu_);
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second == pd) pending_.erase(it);
    // An answer sent in the same instant as the deadline or the fallback is kept.
    if (pd->answer) {
      *out = std::move(pd->answer);
      pd->answer.reset();
    }
  }
  // Sent after decMu_ is released, and with the id as the only field set.
  if (Events != nullptr) {
    localapi::Decision d;
    d.ID = id;
    Events->Publish("decision.closed", localapi::ToJson(d));
  }
}

// Returns the chosen option, or "timeout" when nobody answered. Blocks the caller until then.
prompt::Verdict Guard::askWith(const findings::Finding& f, const std::string& question,
                               std::vector<prompt::Verdict> options, const LocalQuestion& local,
                               const confirmText& keep) {
  if (options.empty()) {
    options = {std::string(prompt::VerdictDelete), std::string(prompt::VerdictKeep)};
  }
  const int64_t secs = Cfg.PromptTimeout;
  const std::string timeout(prompt::VerdictTimeout);
  // A stopping guard asks nothing more, and closes the native question it has on screen.
  if (Stopping()) return timeout;
  auto askLocally = [&](std::chrono::seconds limit) {
    prompt::CloseOn closeAtStop(stopDescriptor());
    return local(limit);
  };

  // With no app connected the native question gets the whole timeout; no event is sent and nothing
  // enters pending_.
  if (Events == nullptr || Events->Subscribers() == 0) {
    if (local && secs > 0) return askLocally(std::chrono::seconds(secs));
    return timeout;
  }

  auto pd = std::make_shared<pendingDecision>();
  const std::string id = newDecisionID();
  pd->d.ID = id;
  pd->d.Path = f.Path;
  pd->d.Title = f.Title;
  pd->d.Severity = findings::String(f.Severity);
  pd->d.Question = question;
  pd->d.Options = options;
  pd->options = options;
  const TimePoint opened = Now();
  pd->deadline = opened + std::chrono::seconds(secs);
  pd->seen = std::make_shared<Signal>();
  pd->keep = keep;
  {
    std::lock_guard lock(decMu_);
    // The ids are random, so this number is what keeps the order of asking for OpenDecisions.
    pd->seq = ++decSeq_;
    pending_[id] = pd;
  }

  bool closed = false;
  auto close = [&] {
    std::optional<prompt::Verdict> out;
    closeDecision(id, pd, &closed, &out);
    return out;
  };
  // Set up before the event goes out, so that every way out of the function, an exception
  // included, also closes the question for the app.
  atExit closeOnReturn{[&] { close(); }};

  // The entry is already in pending_, because the app may answer as soon as it gets this event.
  Events->Publish("decision.needed", localapi::ToJson(pd->d));

  auto fallback = [&]() -> prompt::Verdict {
    // Closed first, so that the app cannot answer while the native dialog is open.
    if (auto a = close()) return *a;
    // Rounded up, so a remaining 0.2 seconds still gives the dialog a limit of one second.
    auto left = std::chrono::ceil<std::chrono::seconds>(pd->deadline - Now());
    if (local && left.count() > 0 && !Stopping()) return askLocally(left);
    return timeout;
  };

  bool graceOver = false;
  while (true) {
    {
      // The answer is looked at before the clock, so one that was accepted in time counts even if
      // the deadline has passed since.
      std::unique_lock lock(decMu_);
      if (pd->answer) {
        prompt::Verdict v = std::move(*pd->answer);
        pd->answer.reset();
        return v;
      }
    }
    TimePoint now = Now();
    if (now >= pd->deadline || Stopping()) {
      if (auto a = close()) return *a;
      return timeout;
    }
    // Checked once, at the end of the grace time. A question seen by then waits on until its
    // deadline.
    if (!graceOver && now >= opened + kSeenGrace) {
      graceOver = true;
      if (!pd->seen->IsSet()) return fallback();  // the app never showed the question
    }
    if (Events->Subscribers() == 0) return fallback();  // the last app went away
    std::unique_lock lock(decMu_);
    // All questions share decCv_, so the predicate ignores wake-ups meant for others. The poll
    // limit is needed for the clock, the subscribers and the stop, which do not signal it.
    decCv_.wait_for(lock, Poll, [&] { return pd->answer.has_value(); });
  }
}

// The last argument holds the texts of the confirmation shown when the app answers keep.
prompt::Verdict Guard::askBeforeActing(const findings::Finding& f, const std::string& actionLabel) {
  return askWith(f, prompt::BuildMessage(f, actionLabel), {},
                 [&](std::chrono::seconds limit) { return prompt::Ask(f, actionLabel, limit); },
                 {"QuorValith: keep this file?", f.Path + "\n\n" + f.Title, "Keep"});
}

prompt::Verdict Guard::askQuarantined(const findings::Finding& f) {
  return askWith(
      f, prompt::QuarantinedMessage(f), {},
      [&](std::chrono::seconds limit) { return prompt::AskQuarantined(f, limit); },
      {"QuorValith: restore and allow this file?",
       f.Path + "\n\n" + f.Title + "\n\nIt will be put back and not flagged again for 30 days.",
       "Restore and allow"});
}

// Returns null for an unknown, answered or expired question; the exact deadline already counts as
// expired. The shared pointer keeps the record alive after it leaves pending_.
std::shared_ptr<pendingDecision> Guard::openDecision(const std::string& id) {
  TimePoint now = Now();
  std::lock_guard lock(decMu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second->answered || now >= it->second->deadline) return nullptr;
  return it->second;
}

void Guard::markSeen(const std::shared_ptr<pendingDecision>& pd) {
  std::lock_guard lock(decMu_);
  if (!pd->isSeen && pd->seen) {
    pd->isSeen = true;
    pd->seen->Set();
  }
}

Status Guard::Decide(const std::string& id, const prompt::Verdict& answer) {
  // An answer that comes after the stop began is dropped.
  if (Stopping()) return Fail(ErrNotFound);
  auto pd = openDecision(id);
  if (!pd) return Fail(ErrNotFound);
  if (std::find(pd->options.begin(), pd->options.end(), answer) == pd->options.end()) {
    return Fail(localapi::ErrInvalid);
  }
  // Marked before the confirmation opens, or the grace time could run out meanwhile and bring up a
  // native question as well.
  markSeen(pd);
  // Deleting goes through at once, while any other answer needs the user's consent in a separate
  // dialog. If that fails, the question stays open and can be answered again.
  if (answer != prompt::VerdictDelete) {
    if (auto st = confirm(pd->keep.title, pd->keep.message, pd->keep.ok); !st) return st;
  }
  TimePoint now = Now();
  {
    // Everything is checked again, because the lock was free during the confirmation and the
    // deadline or another answer may have come in between.
    std::lock_guard lock(decMu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second != pd || pd->answered || now >= pd->deadline ||
        Stopping()) {
      return Fail(ErrNotFound);
    }
    pd->answered = true;
    pd->answer = answer;
    // The waiting askWith holds its own pointer to the record, so it still finds the answer there.
    pending_.erase(it);
  }
  decCv_.notify_all();
  return {};
}

Status Guard::SeenDecision(const std::string& id) {
  auto pd = openDecision(id);
  if (!pd) return Fail(ErrNotFound);
  markSeen(pd);
  return {};
}

std::vector<localapi::Decision> Guard::OpenDecisions() {
  TimePoint now = Now();
  std::vector<std::shared_ptr<pendingDecision>> open;
  {
    std::lock_guard lock(decMu_);
    for (const auto& [id, pd] : pending_) {
      if (!pd->answered && pd->deadline > now) open.push_back(pd);
    }
    // Sorted by order of asking, oldest first. The copies are made under the lock, so callers hold
    // no shared state.
    std::sort(open.begin(), open.end(),
              [](const auto& a, const auto& b) { return a->seq < b->seq; });
    std::vector<localapi::Decision> out;
    out.reserve(open.size());
    for (const auto& pd : open) out.push_back(pd->d);
    return out;
  }
}

}  // namespace qv::guard
