/*
 * Runs the guided screens as a state machine: Update takes one message, changes the model and
 * returns the command to run next. Slow work gets copies of the backend functions and the context,
 * runs outside the model and comes back as a message. The usual path is accounts, sign-in,
 * repository list, check pass and report, then a confirmation and a second pass that applies the
 * fixes. Events of a pass come through a bounded queue, and every handled event has to ask for the
 * next one, or the pass stalls once the queue is full.
 */
#include "tui/model.h"

#include <algorithm>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"

namespace qv::tui {

namespace {

constexpr size_t kQueueSize = 64;

std::string trimmed(const termui::TextInput& t) { return std::string(utf8::TrimSpace(t.Value())); }

}  // namespace

// Waits without a time limit while cap_ messages are queued, so a pass can finish only if somebody
// keeps popping. The condition is tested again after each wake-up, which covers spurious ones.
void msgQueue::Push(Msg m) {
  std::unique_lock lock(mu_);
  notFull_.wait(lock, [&] { return q_.size() < cap_; });
  q_.push_back(std::move(m));
  notEmpty_.notify_one();
}

// Takes the oldest message, so events keep their order and passDoneMsg, pushed last, comes out
// last.
Msg msgQueue::Pop() {
  std::unique_lock lock(mu_);
  notEmpty_.wait(lock, [&] { return !q_.empty(); });
  Msg m = std::move(q_.front());
  q_.pop_front();
  notFull_.notify_one();
  return m;
}

// busy is set from the start, which holds back the keys of the sign-in screen until accountsMsg
// arrives. Only ctrl+c works before that.
model::model(backend b)
    : be(std::move(b)),
      spin({"|", "/", "-", "\\"}, std::chrono::milliseconds(100)),
      busy("Looking for a GitHub login") {
  input.Prompt = "  Token: ";
  input.Placeholder = "paste the token here";
  input.Mask = '*';
  filter.Prompt = "  Filter: ";
  add.Prompt = "  Add owner/name: ";
}

model newModel(backend be) { return model(std::move(be)); }

// The task captures copies and not this, because the model goes on changing while the search runs.
Cmd model::Init() {
  auto accounts = be.accounts;
  Context c = ctx;
  return Cmd::Batch(
      {spin.Tick(), Cmd::Run([accounts, c] { return Msg(accountsMsg{accounts(c)}); })});
}

// Gives 11 lines until the first size message, then the height less 13 but at least 3: 40 gives
// 27, and 6 gives 3.
int model::bodyHeight() const {
  if (h <= 0) return 11;
  return std::max(3, h - 13);
}

// The run and report screens serve both passes, so apply decides their place: 2 and 3 for a check,
// 4 and 5 for a fix. The confirmation still belongs to step 3.
int model::step() const {
  switch (scr) {
    case scrSignIn:
      return 0;
    case scrRepos:
      return 1;
    case scrRun:
      return apply ? 4 : 2;
    case scrReport:
      return apply ? 5 : 3;
    case scrConfirm:
      return 3;
  }
  return 0;
}

// Leaves err alone, so the text of a failed sign-in is still there on the account screen. Callers
// that want it gone clear it first.
Cmd model::chooseAccount() {
  scr = scrSignIn;
  busy.clear();
  pasting = accounts.empty();
  input.Reset();
  if (pasting) return input.Focus();
  input.Blur();
  return {};
}

// i is a position in accounts, or -1 for a pasted token that isn't listed. It is kept in signing
// because viewerMsg doesn't say which account it answers for.
Cmd model::signIn(int i, const std::string& tok) {
  signing = i;
  token = tok;
  busy = "Signing in to GitHub";
  err.clear();
  if (i >= 0 && !accounts[static_cast<size_t>(i)].SSHHost.empty()) {
    // The login came with the SSH greeting: nothing to ask GitHub.
    const std::string l = accounts[static_cast<size_t>(i)].Login;
    return Cmd::Run([l] { return Msg(viewerMsg{l, std::nullopt}); });
  }
  auto viewer = be.viewer;
  Context c = ctx;
  return Cmd::Run([viewer, c, tok] {
    auto r = viewer(c, tok);
    if (!r) return Msg(viewerMsg{"", r.error()});
    return Msg(viewerMsg{*r, std::nullopt});
  });
}

Cmd model::reposLoading() {
  busy = me.SSHHost.empty()
             ? "Listing the repositories you can push to"
             : "Looking for this account's repositories on this computer and on GitHub";
  return loadRepos();
}

Cmd model::loadRepos() {
  auto list = be.listRepos;
  auto localClones = be.local;
  Context c = ctx;
  ghclean::Account a = me;
  // The local clones are looked up in the same task, so one reposMsg brings the list and the
  // folders together.
  return Cmd::Run([list, localClones, c, a] {
    listing l = list(c, a);
    return Msg(reposMsg{std::move(l.repos), std::move(l.from), localClones(), std::move(l.err)});
  });
}

// An archived fork needs both toggles on.
bool model::shown(const github::Repo& r) const {
  return (!r.Fork || forks) && (!r.Archived || archived);
}

// cur is a position in this result and not in all, so whatever changes the filter or a toggle also
// has to reset cur. Matching ignores ASCII case: "WEB" finds "octo/website".
std::vector<size_t> model::visibleAt() const {
  const std::string f = AsciiLower(trimmed(filter));
  std::vector<size_t> out;
  out.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    if (!shown(r)) continue;
    if (!f.empty() && AsciiLower(r.FullName).find(f) == std::string::npos) continue;
    out.push_back(i);
  }
  return out;
}

std::vector<github::Repo> model::visible() const {
  std::vector<github::Repo> out;
  for (size_t i : visibleAt()) out.push_back(all[i]);
  return out;
}

bool model::ticked(const github::Repo& r) const {
  auto it = picked.find(r.FullName);
  return it != picked.end() && it->second;
}

// Applies the fork and archive toggles but not the text filter. A tick hidden by the filter is
// therefore still checked, while one hidden by a toggle is left out yet stays in picked.
std::vector<github::Repo> model::chosen() const {
  std::vector<github::Repo> out;
  for (const auto& r : all)
    if (ticked(r) && shown(r)) out.push_back(r);
  return out;
}

// from is keyed by the lower-case name and picked by the exact FullName. A name without an origin
// text is appended to the list; for a known one, the spelling of the list is ticked:
// "SSHUSER/tool" ticks "sshuser/tool".
void model::addRepo(const std::string& name) {
  const std::string k = AsciiLower(name);
  if (auto it = from.find(k); it == from.end() || it->second.empty()) {
    from[k] = "added";
    all.push_back(ghclean::SSHRepo(me, name));
  }
  for (const auto& r : all) {
    if (!EqualFoldAscii(r.FullName, name)) continue;
    picked[r.FullName] = true;
    // Has to come before visible(), or the filter could hide the repository and the cursor would
    // not find it.
    filter.Reset();
    const auto vis = visible();
    for (size_t i = 0; i < vis.size(); ++i) {
      if (vis[i].FullName == r.FullName) {
        cur = static_cast<int>(i);
        break;
      }
    }
  }
}

// Delivers a single message per command. The command shares ownership of the queue, so it keeps
// reading the queue it was made for even if events is replaced.
Cmd model::waitFor(std::shared_ptr<msgQueue> q) {
  return Cmd::Run([q] { return q->Pop(); });
}

Cmd model::startPass(bool applyFix, const std::vector<github::Repo>& repos) {
  scr = scrRun;
  apply = applyFix;
  passRepos = repos;
  at = 0;
  logLine.clear();
  started = now();
  rows.clear();
  for (const auto& r : repos) rows.push_back(row{r});
  events = std::make_shared<msgQueue>(kQueueSize);

  auto run = be.run;
  Context c = ctx;
  ghclean::Account a = me;
  auto q = events;
  auto running = passRunning;
  // Set before the thread exists, so a loop that ends right away still sees a running pass.
  running->store(true);
  std::thread([run, c, a, repos, applyFix, q, running] {
    std::vector<remediate::Result> res;
    try {
      res = run(c, a, repos, applyFix, [q](const ghclean::Event& e) { q->Push(eventMsg{e}); });
    } catch (...) {
      // Failures of a pass belong in its results; nothing may escape the task.
    }
    // Cleared before the last Push, which can block on a full queue. The flag tells that run has
    // returned, not that its results were read.
    running->store(false);
    q->Push(passDoneMsg{std::move(res)});
  }).detach();
  return waitFor(events);
}

// Branch and result events are stored in row at, which the last RepoStarted set, so they must
// arrive in the order the pass sent them. A start with an index outside rows is ignored and leaves
// at as it was.
void model::event(const ghclean::Event& e) {
  if (const auto* s = std::get_if<ghclean::RepoStarted>(&e)) {
    if (s->Index >= 0 && static_cast<size_t>(s->Index) < rows.size()) {
      at = s->Index;
      rows[static_cast<size_t>(at)].started = true;
    }
  } else if (const auto* b = std::get_if<ghclean::BranchDone>(&e)) {
    if (static_cast<size_t>(at) < rows.size())
      rows[static_cast<size_t>(at)].branches.push_back(b->Branch);
  } else if (const auto* l = std::get_if<ghclean::Log>(&e)) {
    logLine = l->Msg;
  } else if (const auto* d = std::get_if<ghclean::RepoDone>(&e)) {
    if (static_cast<size_t>(at) < rows.size()) rows[static_cast<size_t>(at)].res = d->Result;
  }
}

void model::report(const std::vector<remediate::Result>& res) {
  scr = scrReport;
  results = res;
  scroll = 0;
  // Read again because the pass may have added to it.
  history = be.history();
  sum = ghclean::Summarize(results, apply);
  code = sum.ExitCode();
  todo.clear();
  todoBranches = 0;
  if (!apply) std::tie(todo, todoBranches) = ghclean::Infected(passRepos, results);
  // True after a fix, or after a check that found no infected branch. It decides whether enter on
  // the report quits or asks for confirmation.
  final = apply || todoBranches == 0;
}

// The first call during a pass only cancels the context and returns no command: the pending
// waitFor goes on reading until passDoneMsg ends the program. A second call quits without waiting.
// interrupted becomes true only when leaving from the run screen.
Cmd model::leave() {
  if (scr == scrRun && !stopping) {
    stopping = true;
    ctx.Cancel();
    return {};
  }
  interrupted = scr == scrRun;
  return Cmd::Quit();
}

Cmd model::Update(const Msg& msg) {
  if (const auto* m = std::any_cast<accountsMsg>(&msg)) {
    accounts = m->accounts;
    if (accounts.size() == 1) return signIn(0, accounts[0].Token);
    return chooseAccount();
  }
  if (const auto* m = std::any_cast<viewerMsg>(&msg)) {
    if (m->err) {
      err = m->err->Text();
      // A pasted token has signing == -1 and no listed source to name, so its error stays as it
      // came.
      if (signing >= 0) {
        err = "The token from " + accounts[static_cast<size_t>(signing)].Source +
              " did not work: " + m->err->Text();
      }
      token.clear();
      return chooseAccount();
    }
    // A pasted token joins the list only here, after it was accepted, so a refused one is never
    // kept.
    if (signing == -1) {
      accounts.push_back(ghclean::Account{"", "entered", token, ""});
      signing = static_cast<int>(accounts.size()) - 1;
    }
    // Taken after the push_back above, which may move the elements. me is a copy, so Login has to
    // be set before it is made.
    auto& a = accounts[static_cast<size_t>(signing)];
    a.Login = m->login;
    me = a;
    login = m->login;
    acct = signing;
    scr = scrRepos;
    picked.clear();
    all.clear();
    cur = 0;
    from.clear();
    adding = false;
    add.Blur();
    filter.Reset();
    err.clear();
    return reposLoading();
  }
  if (const auto* m = std::any_cast<reposMsg>(&msg)) {
    busy.clear();
    if (m->err) {
      err = m->err->Text();
      return {};
    }
    all = m->repos;
    from = m->from.value_or(Names{});
    local = m->local;
    history = be.history();
    return {};
  }
  if (const auto* m = std::any_cast<eventMsg>(&msg)) {
    event(m->e);
    // Asks for the next message; without this the queue would no longer be read.
    return waitFor(events);
  }
  if (const auto* m = std::any_cast<passDoneMsg>(&msg)) {
    // A stopped pass gets no report and its results are dropped.
    if (stopping) {
      interrupted = true;
      return Cmd::Quit();
    }
    report(m->results);
    return {};
  }
  if (const auto* m = std::any_cast<termui::KeyMsg>(&msg)) return key(*m);
  if (const auto* m = std::any_cast<termui::WindowSizeMsg>(&msg)) {
    w = m->width;
    h = m->height;
    return {};
  }
  if (std::any_cast<termui::SpinnerTick>(&msg)) return spin.Update(msg);
  if (scr == scrSignIn && pasting) return input.Update(msg);
  if (filtering) return filter.Update(msg);
  if (adding) return add.Update(msg);
  return {};
}

Cmd model::key(const termui::KeyMsg& k) {
  const std::string name = k.key.String();
  if (name == "ctrl+c") return leave();
  switch (scr) {
    case scrSignIn:
      return keySignIn(k, name);
    case scrRepos:
      return keyRepos(k);
    case scrRun:
      return name == "q" ? leave() : Cmd();
    case scrReport:
      return keyReport(name);
    case scrConfirm:
      if (name == "y" || name == "Y") return startPass(true, todo);
      if (name == "n" || name == "N" || name == "q" || name == "esc") scr = scrReport;
      return {};
  }
  return {};
}

Cmd model::keySignIn(const termui::KeyMsg& k, const std::string& name) {
  if (!busy.empty()) return {};
  const int n = static_cast<int>(accounts.size());
  if (!pasting) {
    if (name == "enter") {
      // acct == n is the extra entry that opens the token field. With two accounts acct runs from
      // 0 to 2.
      if (acct < n) return signIn(acct, accounts[static_cast<size_t>(acct)].Token);
      pasting = true;
      err.clear();
      return input.Focus();
    }
    if (name == "esc" || name == "q") return Cmd::Quit();
    if (name == "up" || name == "k") acct = std::max(0, acct - 1);
    if (name == "down" || name == "j") acct = std::min(n, acct + 1);
    return {};
  }
  if (name == "enter") {
    const std::string v = trimmed(input);
    if (v.empty()) return {};
    input.Blur();
    // A token that is already listed signs in as that account, so it isn't added twice.
    for (int i = 0; i < n; ++i) {
      if (accounts[static_cast<size_t>(i)].Token == v) return signIn(i, v);
    }
    return signIn(-1, v);
  }
  if (name == "esc") {
    if (n > 0) return chooseAccount();
    return Cmd::Quit();
  }
  return input.Update(k);
}

Cmd model::keyRepos(const termui::KeyMsg& k) {
  const std::string name = k.key.String();
  if (!busy.empty()) return name == "q" ? Cmd::Quit() : Cmd();
  // While a name is being added, err holds the complaint about that name and must not turn the
  // keys into those of a failed listing.
  if (!err.empty() && !adding) {
    if (name == "enter") {
      err.clear();
      return reposLoading();
    }
    if (name == "s") {
      err.clear();
      return chooseAccount();
    }
    if (name == "q" || name == "esc") return Cmd::Quit();
    return {};
  }
  if (filtering) {
    if (name == "enter" || name == "esc") {
      if (name == "esc") filter.Reset();
      filtering = false;
      filter.Blur();
      cur = 0;
      return {};
    }
    Cmd c = filter.Update(k);
    cur = 0;
    return c;
  }
  if (adding) {
    auto close = [&] {
      adding = false;
      err.clear();
      add.Reset();
      add.Blur();
    };
    if (name == "enter") {
      const auto valid = ghclean::ValidRepoName(trimmed(add));
      if (!valid) {
        err = "Type it as owner/name, for example my-org/website.";
        return {};
      }
      addRepo(*valid);
      close();
      return {};
    }
    if (name == "esc") {
      close();
      return {};
    }
    return add.Update(k);
  }

  hint.clear();
  const auto vis = visibleAt();
  // 0 for an empty list too, so cur never becomes negative; the space key checks the range itself.
  const int last = vis.empty() ? 0 : static_cast<int>(vis.size()) - 1;
  // Works on the visible repositories only and leaves other ticks alone. So l and u add to what is
  // ticked, and n under a filter clears just the matches.
  auto tickAll = [&](const std::function<bool(const github::Repo&)>& which, bool on) {
    for (size_t i : vis)
      if (which(all[i])) picked[all[i].FullName] = on;
  };
  if (name == "up" || name == "k") {
    cur = std::max(0, cur - 1);
  } else if (name == "down" || name == "j") {
    cur = std::min(last, cur + 1);
  } else if (name == "pgup") {
    cur = std::max(0, cur - bodyHeight());
  } else if (name == "pgdown") {
    cur = std::min(last, cur + bodyHeight());
  } else if (name == " ") {
    if (cur >= 0 && static_cast<size_t>(cur) < vis.size()) {
      bool& t = picked[all[vis[static_cast<size_t>(cur)]].FullName];
      t = !t;
    }
  } else if (name == "a") {
    tickAll([](const github::Repo&) { return true; }, true);
  } else if (name == "n") {
    tickAll([](const github::Repo&) { return true; }, false);
  } else if (name == "l") {
    tickAll(
        [&](const github::Repo& r) {
          auto it = local.find(AsciiLower(r.FullName));
          return it != local.end() && !it->second.empty();
        },
        true);
  } else if (name == "u") {
    tickAll([&](const github::Repo& r) { return !history.count(AsciiLower(r.FullName)); }, true);
  } else if (name == "c") {
    recheck = !recheck;
  } else if (name == "/") {
    filtering = true;
    return filter.Focus();
  } else if (name == "f") {
    forks = !forks;
    cur = 0;
  } else if (name == "r") {
    archived = !archived;
    cur = 0;
  } else if (name == "+") {
    if (!me.SSHHost.empty()) {
      adding = true;
      return add.Focus();
    }
  } else if (name == "s") {
    err.clear();
    return chooseAccount();
  } else if (name == "esc") {
    filter.Reset();
    cur = 0;
  } else if (name == "enter") {
    const auto sel = chosen();
    if (!sel.empty()) {
      // forget may be empty, and calling an empty std::function throws. recheck holds for one pass
      // and is reset in either case.
      if (recheck && be.forget) be.forget(sel);
      recheck = false;
      return startPass(false, sel);
    }
    if (!all.empty()) {
      hint =
          "Nothing is selected yet. Space ticks a repository, a ticks all, u ticks those not "
          "checked yet.";
    }
  } else if (name == "q") {
    return Cmd::Quit();
  }
  return {};
}

// Sets no upper limit for scroll; it is cut back when the report is drawn.
Cmd model::keyReport(const std::string& name) {
  if (name == "up" || name == "k") {
    scroll = std::max(0, scroll - 1);
  } else if (name == "down" || name == "j") {
    ++scroll;
  } else if (name == "pgup") {
    scroll = std::max(0, scroll - bodyHeight());
  } else if (name == "pgdown" || name == " ") {
    scroll += bodyHeight();
  } else if (name == "b") {
    scr = scrRepos;
    hint.clear();
  } else if (name == "s") {
    if (final) {
      err.clear();
      return chooseAccount();
    }
  } else if (name == "enter") {
    if (final) return Cmd::Quit();
    scr = scrConfirm;
  } else if (name == "q" || name == "esc") {
    return Cmd::Quit();
  }
  return {};
}

}  // namespace qv::tui
