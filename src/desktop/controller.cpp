/*
 * Turns the guard's event stream into the app's state and notifications. Run repeats session until
 * its context ends; a session opens the stream, loads status and open decisions, and hands over to
 * pump, which gathers alerts into batches and passes state events to handle. State changes go
 * through update, which holds mu_ while it changes the state and offers it to the subscribers, so
 * a change function must not lock mu_ again. Calls to the guard and the notifier are made outside
 * that lock.
 */
#include "desktop/controller.h"

#include <algorithm>
#include <cstdint>

#include "localapi/readers.h"

namespace qv::desktop {

namespace la = localapi;

namespace {

// Event data as a record: an object that reads as one; anything else counts as the event
// not received.
template <typename T>
std::optional<T> decode(const la::Event& ev, Result<T> (*read)(const Json&)) {
  if (!ev.Data || !ev.Data->is_object()) return std::nullopt;
  auto r = read(*ev.Data);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A key that is absent or null keeps its default. One of the wrong kind fails the whole record, so
// progress is not half applied.
Result<ScanProgress> progressFromJson(const Json& j) {
  ScanProgress p;
  for (auto [key, out] : {std::pair{"done", &p.Done}, std::pair{"total", &p.Total}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // Unsigned values are compared as unsigned, since a huge one read as int64_t could turn
    // negative and slip through. 2147483647 fits, 2147483648 does not.
    const bool fits = it->is_number_unsigned()
                          ? it->get<uint64_t>() <= uint64_t{INT32_MAX}
                          : it->is_number_integer() && it->get<int64_t>() >= INT32_MIN &&
                                it->get<int64_t>() <= INT32_MAX;
    if (!fits) return Fail(JsonKindError(key, "int", *it));
    *out = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = j.find("current"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(JsonKindError("current", "string", *it));
    p.Current = it->get<std::string>();
  }
  return p;
}

}  // namespace

std::optional<ScanProgress> ScanFromStatus(const Json& status) {
  auto s = la::StatusFromJson(status);
  if (!s || s->Phase != "full") return std::nullopt;
  return ScanProgress{s->ScanDone, s->ScanTotal, s->ScanCurrent};
}

void Controller::Run(const Context& ctx) {
  std::chrono::nanoseconds backoff = kFirstBackoff;
  while (!ctx.Done()) {
    const auto up = session(ctx);
    if (ctx.Done()) break;
    // Failed attempts return a time of zero, so the waits run 1, 2, 4, 8, 16, then 30 s. After a
    // session of 10 s or more the wait is 1 s and the next one 2 s.
    const std::chrono::nanoseconds wait = up >= kLongConnection ? kFirstBackoff : backoff;
    // Ends with whichever comes first, so closing the app does not sit out the wait.
    ctx.Either(clock_.After(wait)).Wait();
    backoff = std::min<std::chrono::nanoseconds>(wait * 2, kMaxBackoff);
  }
  disconnect();
}

std::chrono::nanoseconds Controller::session(const Context& ctx) {
  CancelScope stream(ctx);
  // The stream is opened before the state is read, so a change in between arrives as an event and
  // is not lost. A decision that comes both ways is caught by its ID in handle.
  auto q = api_.Events(stream.Get());
  if (!q) return {};
  auto status = api_.Status(ctx.WithTimeout(kCallLimit));
  if (!status) return {};
  auto decisions = api_.OpenDecisions(ctx.WithTimeout(kCallLimit));
  if (!decisions) return {};

  const SteadyTime start = clock_.Now();
  // Shared and constant, so the state copies can point to one document.
  auto shared = std::make_shared<const Json>(std::move(*status));
  update([&](desktop::State& s) {
    s.Connected = true;
    s.Status = shared;
    s.Scan = ScanFromStatus(*shared);
    s.Decisions = *decisions;
  });
  for (const auto& d : *decisions) showDecision(ctx, d);
  pump(ctx, **q);
  disconnect();
  stream.Cancel();
  return clock_.Now() - start;
}

void Controller::pump(const Context& ctx, la::EventQueue& q) {
  std::optional<pending> p;
  std::optional<Context> timer;
  std::optional<Context> waitFor;  // ctx or the batch timer
  auto flush = [&] {
    if (p) show(ctx, *p);
    p.reset();
    timer.reset();
    waitFor.reset();
  };
  for (;;) {
    if (ctx.Done()) return;  // a gathered batch is dropped unshown
    // Checked before the next event is read, so a busy stream cannot hold back a batch that is
    // due.
    if (timer && timer->Done()) {
      flush();
      continue;
    }
    la::Event ev;
    const auto got = q.Next(&ev, waitFor ? *waitFor : ctx);
    // The app's end also closes the stream: it must not count as the stream's own end.
    if (ctx.Done()) return;
    // Either the timer or ctx ended the wait; the top of the loop finds out which.
    if (got == la::EventQueue::Wait::Done) continue;
    if (got == la::EventQueue::Wait::Closed) {
      flush();
      return;
    }

    if (ev.Type == "alert") {
      auto a = decode(ev, la::AlertFromJson);
      if (!a) continue;
      // An alert of another batch closes the open one early, so batches are not mixed in one
      // notification.
      if (p && p->batch != a->Batch) flush();
      if (!p) {
        p = pending{a->Batch, {}, std::nullopt};
        // Started by the first alert alone: with alerts at 0 and 200 ms, both are shown at 300 ms.
        timer = clock_.After(kBatchWindow);
        waitFor = ctx.Either(*timer);
      }
      p->alerts.push_back(std::move(*a));
    } else if (ev.Type == "note") {
      auto note = decode(ev, la::NoteFromJson);
      if (!note || note->Batch.empty()) continue;
      flush();
      show(ctx, pending{note->Batch, {}, std::move(*note)});
    } else if (ev.Type == "status" || ev.Type == "iocs.updated" || ev.Type == "decision.needed" ||
               ev.Type == "decision.closed") {
      // Handling these may wait on the guard for up to 10 s or show a question, so the gathered
      // alerts go out first.
      flush();
      handle(ctx, ev);
    } else {
      handle(ctx, ev);
    }
  }
}

void Controller::handle(const Context& ctx, const la::Event& ev) {
  if (ev.Type == "status" || ev.Type == "iocs.updated") {
    refreshStatus(ctx);
  } else if (ev.Type == "scan.progress") {
    if (auto prog = decode(ev, progressFromJson)) {
      update([&](desktop::State& s) { s.Scan = std::move(*prog); });
    }
  } else if (ev.Type == "scan.done") {
    update([](desktop::State& s) { s.Scan.reset(); });
    refreshStatus(ctx);
  } else if (ev.Type == "decision.needed") {
    auto d = decode(ev, la::DecisionFromJson);
    if (!d || d->ID.empty()) return;
    bool added = false;
    update([&](desktop::State& s) {
      auto same = [&](const la::Decision& x) { return x.ID == d->ID; };
      if (std::none_of(s.Decisions.begin(), s.Decisions.end(), same)) {
        s.Decisions.push_back(*d);
        added = true;
      }
    });
    // Done after update has returned, so mu_ is not held while the notifier and the guard are
    // called.
    if (added) showDecision(ctx, *d);
  } else if (ev.Type == "decision.closed") {
    auto d = decode(ev, la::DecisionFromJson);
    if (!d) return;
    update([&](desktop::State& s) {
      std::erase_if(s.Decisions, [&](const la::Decision& x) { return x.ID == d->ID; });
    });
  } else if (ev.Type == "activity.updated") {
    update([](desktop::State& s) { ++s.ActivitySeq; });
  }
}

void Controller::refreshStatus(const Context& ctx) {
  auto status = api_.Status(ctx.WithTimeout(kCallLimit));
  if (!status) return;
  auto shared = std::make_shared<const Json>(std::move(*status));
  update([&](desktop::State& s) {
    s.Status = shared;
    // Progress already present is kept, as scan.progress events supply it; the status just fills a
    // gap. Any phase but "full" clears it.
    if (auto fresh = ScanFromStatus(*shared)) {
      if (!s.Scan) s.Scan = std::move(fresh);
    } else {
      s.Scan.reset();
    }
  });
}

void Controller::show(const Context& ctx, const pending& p) {
  Notification note;
  if (!p.alerts.empty()) {
    note = AlertNotification(p.alerts);
  } else if (p.note) {
    note = NoteNotification(*p.note);
  } else {
    return;
  }
  if (!n_.Show(note)) return;  // unacknowledged: the guard shows its own notice
  // Sent only once the notification was shown. The result is dropped, so a failed call does not
  // end the session.
  if (!p.batch.empty()) (void)api_.AckAlerts(ctx.WithTimeout(kCallLimit), p.batch);
}

void Controller::showDecision(const Context& ctx, const la::Decision& d) {
  if (!n_.Show(DecisionNotification(n_.SupportsActions(), d))) return;
  (void)api_.SeenDecision(ctx.WithTimeout(kCallLimit), d.ID);
}

void Controller::disconnect() {
  {
    std::lock_guard lock(mu_);
    // Returning here spares subscribers a state that changes nothing. The lock's block ends before
    // update, which takes the same mutex itself.
    if (!state_.Connected) return;
  }
  update([](desktop::State& s) {
    s.Connected = false;
    s.Status = desktop::State::ZeroStatus();
    s.Decisions.clear();
    s.Scan.reset();
  });
}

void Controller::update(const std::function<void(desktop::State&)>& change) {
  std::lock_guard lock(mu_);
  change(state_);
  // Offering under the lock gives every queue the states in the order they were made.
  for (auto& [id, q] : subs_) q->Offer(state_);
}

desktop::State Controller::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::pair<std::shared_ptr<StateQueue>, std::function<void()>> Controller::Subscribe() {
  std::lock_guard lock(mu_);
  auto q = std::make_shared<StateQueue>();
  // The first offer and the registration share one lock, so no update can fall between them.
  q->Offer(state_);
  const int id = nextSub_++;
  subs_[id] = q;
  // Copies of the cancel function share this flag, so the queue is closed once whichever copy
  // runs.
  auto once = std::make_shared<std::once_flag>();
  auto cancel = [this, id, once] {
    std::call_once(*once, [this, id] {
      std::lock_guard l(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      it->second->Close();
      subs_.erase(it);
    });
  };
  return {q, cancel};
}

void Controller::SetLastError(const std::string& text) {
  update([&](desktop::State& s) { s.LastError = text; });
}

}  // namespace qv::desktop
