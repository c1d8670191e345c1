/*
 * Takes a batch of findings through response, journal, log, alerts and questions to the user.
 * Handle fixes the order: the response runs first so that later steps read the list as it left it,
 * suppress then decides under mu what is repeated news, and the seen-memory is saved last. Many
 * choices rest on the wording of a finding's Action, so changing those texts changes behaviour
 * here. Questions about quarantined files wait in a queue served by a separate worker thread.
 */
#include "guard/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/path.h"
#include "base/strings.h"
#include "findings/explain.h"
#include "findings/threat_name.h"
#include "guard/guard.h"

namespace qv::guard {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int64_t unixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

journal::Event decisionEvent(const findings::Finding& f, const std::string& verdict,
                             const std::string& note) {
  journal::Event e;
  e.Ctx = "guard";
  e.Kind = "decision";
  e.Sev = findings::String(f.Severity);
  e.Category = f.Category;
  e.Title = f.Title;
  e.Path = f.Path;
  e.Action = verdict;
  e.Key = f.Key();
  e.Note = note;
  return e;
}

}  // namespace

// The "would" test must come first, because a text like "would have quarantined to /q" also
// contains the phrase searched for below.
bool changedSomething(std::string_view action) {
  if (startsWith(action, "would")) return false;
  return startsWith(action, "killed ") || startsWith(action, "removed ") ||
         startsWith(action, "deleted") || action.find("quarantined to ") != std::string_view::npos;
}

// Retries are keyed by path, so a finding without one cannot count as failed; processes and
// connections are left out too.
bool responseFailed(const findings::Finding& f) {
  if (f.Path.empty() || f.Category == "malicious_process" || f.Category == "c2_connection") {
    return false;
  }
  return !f.Action.starts_with("would") && f.Action.find("failed") != std::string::npos;
}

// The first attempt waits 0 seconds, the second 30, the third 60, and the eighth 1920. From the
// ninth on, 30 * 128 = 3840 is cut to 3600. Limiting the doublings to 7 also keeps the shift in
// range for large counts.
std::chrono::seconds retryWait(int attempts) {
  if (attempts <= 1) return std::chrono::seconds(0);
  const int doublings = std::min(attempts - 2, 7);
  return std::min<std::chrono::seconds>(std::chrono::seconds(30) * (1 << doublings),
                                        std::chrono::hours(1));
}

// Fills quiet with one flag per finding and appends to notified the indexes worth an alert. The
// result tells the caller whether seen changed and needs saving. The caller must hold the lock
// that covers seen.
bool suppress(std::map<std::string, double>& seen, const std::vector<findings::Finding>& list,
              const std::string& context, int64_t now, std::vector<bool>& quiet,
              std::vector<size_t>& notified, const std::vector<bool>& hold) {
  bool dirty = false;
  const bool quick = context == "guard-quick";
  quiet.assign(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    const std::string key = f.Key();
    auto it = seen.find(key);
    // A key never seen counts as last seen at 0, so its age exceeds the limits and it passes as
    // new.
    const double last = it == seen.end() ? 0 : it->second;
    if (startsWith(f.Action, "kept")) {
      // A kept finding is let through at most hourly and never notified.
      if (static_cast<double>(now) - last > kKeptEvery) {
        seen[key] = static_cast<double>(now);
        dirty = true;
      } else if (quick) {
        // Only quick passes silence repeats; in other contexts a repeat is still journaled and
        // logged.
        quiet[i] = true;
      }
      continue;
    }
    // An action that really changed something is reported however recently the same key was seen.
    if (changedSomething(f.Action) || static_cast<double>(now) - last > kRenotifyAfter) {
      notified.push_back(i);
      // A held finding is notified but keeps its old mark, so a later pass can notify again.
      // Findings beyond the end of hold count as not held.
      if (i < hold.size() && hold[i]) continue;
      // A second finding with the same key in this list now has age 0 and is not notified, unless
      // its action changed something.
      seen[key] = static_cast<double>(now);
      dirty = true;
    } else if (quick) {
      quiet[i] = true;
    }
  }
  // Old entries are dropped so the map does not grow forever. Marks set in this call have age 0
  // and stay.
  for (auto it = seen.begin(); it != seen.end();) {
    if (static_cast<double>(now) - it->second > kSeenKeep) {
      it = seen.erase(it);
      dirty = true;
    } else {
      ++it;
    }
  }
  return dirty;
}

void Guard::Handle(std::vector<findings::Finding> list, const std::string& context) {
  if (list.empty()) return;
  const std::string action = AsciiLower(Cfg.Action);
  // The response may wait for the user through decide, so it runs before mu is taken.
  std::vector<findings::Finding> responded = respondTo(list, action);
  for (const auto& f : list) alerted.remember(f);

  std::vector<bool> quiet;
  std::vector<size_t> notified;
  std::string sweep;
  bool dirty = false;
  {
    std::lock_guard lock(mu);
    // A response that failed for the first time leaves its finding unmarked: it is not
    // handled until a retry acts on the file.
    std::vector<bool> hold(list.size(), false);
    for (size_t i = 0; i < list.size(); ++i) {
      // After one recorded failure the path is in retry, so a second failure is marked seen like
      // other findings and stops notifying on each pass.
      hold[i] = responseFailed(list[i]) && retry.count(list[i].Path) == 0;
    }
    dirty = suppress(seen, list, context, unixSeconds(Now()), quiet, notified, hold);
    // Copied under the lock so that journaling can run without it.
    sweep = sweepID;
  }
  journalAndLog(list, quiet, context, sweep);
  std::vector<findings::Finding> alertList = raiseAlerts(list, notified, context);
  noteHandled(list, dirty);

  countStopped(responded, alertList);
  if (!responded.empty()) Log(fmt::format("responded to {} finding(s)", responded.size()));
  queueQuestions(responded, action);
}

// Turns the configured word into a flag and a callback. A word not matched here, including a
// misspelt one, acts automatically without asking; "delete" answers its own question, and "ask"
// acts by itself only with AutoClean. A respond function, when set, takes precedence over Prot;
// with neither, nothing is done.
std::vector<findings::Finding> Guard::respondTo(std::vector<findings::Finding>& list,
                                                const std::string& action) {
  bool autoAct = true;
  protect::DecideFn ask;
  if (action == "ask") {
    autoAct = Cfg.AutoClean;
    ask = [this](const findings::Finding& f, const std::string& label) { return decide(f, label); };
  } else if (action == "delete") {
    ask = [](const findings::Finding&, const std::string&) {
      return std::string(prompt::VerdictDelete);
    };
  } else if (action == "report") {
    autoAct = false;
  }
  if (respond) return respond(list, Cfg.AutoKill, autoAct, ask);
  if (Prot) return Prot->Respond(list, Cfg.AutoKill, autoAct, ask);
  return {};
}

void Guard::journalAndLog(const std::vector<findings::Finding>& list,
                          const std::vector<bool>& quiet, const std::string& context,
                          const std::string& sweep) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (quiet[i]) continue;
    const auto& f = list[i];
    // Only a full pass has a sweep to refer to; other contexts journal an empty id.
    J.Finding(context, context == "guard-full" ? sweep : "", f, findings::ThreatName(f));
    std::string line = fmt::format("[{}] {} {}", findings::String(f.Severity), f.Title, f.Path);
    if (!f.Action.empty()) {
      line += " -> " + f.Action + " | why: " + findings::WhyAction(f);
    } else {
      line += " | why: " + findings::Why(f);
    }
    Log(line);
  }
}

// One notified finding of High or above opens the batch, which then also carries the lesser ones
// above Info. High, Warning and Info together give two alerts; a Warning alone gives none and
// returns an empty list.
std::vector<findings::Finding> Guard::raiseAlerts(const std::vector<findings::Finding>& list,
                                                  const std::vector<size_t>& notified,
                                                  const std::string& context) {
  std::vector<findings::Finding> alertList;
  bool serious = false;
  for (size_t i : notified) {
    if (list[i].Severity >= findings::Severity::High) serious = true;
  }
  if (!serious) return alertList;
  for (size_t i : notified) {
    if (list[i].Severity > findings::Severity::Info) alertList.push_back(list[i]);
  }
  auto [batch, acked] = newBatch();
  bool delivered = true;
  for (const auto& f : alertList) {
    localapi::Alert a;
    a.TS = unixSeconds(Now());
    a.Severity = findings::String(f.Severity);
    a.Title = f.Title;
    a.Path = f.Path;
    a.Reason = notify::reason(f);
    a.Action = f.Action;
    a.Category = f.Category;
    a.Batch = batch;
    // One failed publish marks the whole batch as undelivered, though the remaining alerts are
    // still sent.
    if (!Events || !Events->PublishAll("alert", localapi::ToJson(a))) delivered = false;
  }
  Notifier.AlertSuppressed(alertList, context, delivered);
  if (delivered) {
    // The list is captured by copy, so the callback stays valid even if it runs after this
    // function has returned.
    showUnlessAcked(batch, acked, [this, alertList] { Notifier.DesktopAlert(alertList); });
  } else {
    dropBatch(batch);
  }
  return alertList;
}

void Guard::noteHandled(const std::vector<findings::Finding>& list, bool seenChanged) {
  std::lock_guard lock(mu);
  // The seen-memory reaches its file only once the findings were journaled and alerted.
  if (seenChanged) {
    Json doc = Json::object();
    // Times are saved as whole seconds, so 1700000000.5 is written as 1700000000.
    for (const auto& [k, v] : seen) doc[k] = static_cast<int64_t>(v);  // sorted keys
    saveJSON(JoinPath(stateDir(), "seen.json"), doc);
  }
  const TimePoint now = Now();
  for (const auto& f : list) {
    if (!responseFailed(f)) continue;
    auto it = retry.find(f.Path);
    if (it == retry.end()) {
      // With the table full a new path gets no entry, so Handle keeps treating its failure as a
      // first one and leaves it unmarked.
      if (retry.size() >= kRetryLimit) continue;
      it = retry.emplace(f.Path, retryEntry{}).first;
    }
    // Raised before retryWait reads it: a count of 1 is due at once, 2 after 30 seconds. Two
    // failed findings for one path in the same list count twice.
    it->second.attempts++;
    it->second.round = retryRound;
    it->second.due = now + retryWait(it->second.attempts);
  }
}

void Guard::queueQuestions(const std::vector<findings::Finding>& responded,
                           const std::string& action) {
  // Whatever is not one of the three other words counts as quarantine, in line with the default in
  // respondTo.
  const bool quarantineAction = action != "ask" && action != "delete" && action != "report";
  if (!quarantineAction || !Cfg.Prompt || DryRun) return;
  for (const auto& f : responded) {
    if (f.Path.empty() || f.Category == "malicious_process" || f.Category == "c2_connection") {
      continue;
    }
    // A full queue refuses the question, and the file then simply stays in quarantine.
    if (f.Meta.Quarantine || f.Meta.Cleanable || f.Meta.MidFileInjection) queueDialog(f);
  }
}

prompt::Verdict Guard::decide(const findings::Finding& f, const std::string& label) {
  // With prompts switched off nobody is asked, so nothing is logged or journaled as a decision.
  if (!Cfg.Prompt) return std::string(prompt::VerdictUnavailable);
  Log("asking user about " + f.Path + " (" + label + ")");
  prompt::Verdict v = askBeforeActing(f, label);
  Log(fmt::format("user decision for {}: {}", f.Path, v));
  J.Write(decisionEvent(f, v, "asked before acting: " + label));
  return v;
}

// The verdict is logged and journaled before it is carried out, even when there is no Prot to act
// on it. A verdict other than keep or delete changes nothing here.
void Guard::afterQuarantine(const findings::Finding& f) {
  prompt::Verdict v = askQuarantined(f);
  Log(fmt::format("post-quarantine decision for {}: {}", f.Path, v));
  J.Write(decisionEvent(f, v, "asked after quarantine: remove / restore and allow"));
  if (!Prot) return;
  if (v == prompt::VerdictKeep) {
    // The path is remembered as allowed only if the restore succeeded.
    if (Prot->Restore(f.Path)) {
      Prot->Remember(f.Path, f.Title, "keep");
      Log("restored and allowed " + f.Path);
    }
  } else if (v == prompt::VerdictDelete) {
    int n = Prot->Purge(f.Path);
    Log(fmt::format("removed {} quarantined cop(ies) of {}", n, f.Path));
  }
}

// Blocks until there is a question or the queue is closed. Closing does not discard waiting
// questions: they are still handed out, and nullopt comes only once the queue is both closed and
// empty.
std::optional<findings::Finding> Guard::waitDialog() {
  std::unique_lock lock(dialogMu_);
  dialogCv_.wait(lock, [this] { return !dialogs_.empty() || dialogsClosed_; });
  if (dialogs_.empty()) return std::nullopt;
  auto f = std::move(dialogs_.front());
  dialogs_.pop_front();
  return f;
}

void Guard::closeDialogs() {
  std::lock_guard lock(dialogMu_);
  // Set under the mutex so that a waiter cannot check the flag, miss the change and then sleep
  // through the wake-up.
  dialogsClosed_ = true;
  dialogCv_.notify_all();
}

void Guard::startDialogWorker() {
  // Makes a second call harmless: assigning to a std::thread that is still joinable would
  // terminate the program.
  if (dialogWorker.joinable()) return;
  dialogWorker = std::thread([this] {
    while (auto f = waitDialog()) {
      // While stopping, the remaining questions are logged instead of asked, so the loop can reach
      // the end of the queue without waiting for a user.
      if (Stopping()) {
        Log("guard stopping; " + f->Path + " stays in quarantine (quorvalith history to review)");
        continue;
      }
      // An exception leaving the thread function would end the whole process; caught here, it
      // costs only this one question.
      try {
        afterQuarantine(*f);
      } catch (const std::exception& e) {
        Log(fmt::format("dialog error: {}", e.what()));
      } catch (...) {
        Log("dialog error: unknown failure");
      }
    }
  });
}

}  // namespace qv::guard
