/*
 * Connects the screens to a real clean session and runs them in the terminal. live builds a
 * backend whose functions keep a reference to the session, so the session must outlive every
 * command that calls them. Run drives the event loop over a model with that backend, then turns
 * the model's final state into an Outcome.
 */
#include "tui/model.h"

namespace qv::tui {

backend live(ghclean::Session& s, RepoDirs repoDirs) {
  backend be;
  be.accounts = [&s](const Context& ctx) { return ghclean::AllAccounts(ctx, s.P, s.API); };
  be.viewer = [&s](const Context& ctx, const std::string& token) {
    return github::New(token, s.API).Viewer(ctx);
  };
  be.listRepos = [&s, repoDirs](const Context& ctx, const ghclean::Account& a) {
    listing l;
    if (!a.SSHHost.empty()) {
      github::Client c = github::New("", s.API);
      auto [repos, from] = ghclean::SSHRepos(ctx, c, repoDirs(), a);
      l.repos = std::move(repos);
      l.from = std::move(from);
      return l;
    }
    auto listed = ghclean::ListRepos(ctx, github::New(a.Token, s.API), {}, true, true);
    if (!listed) {
      l.err = listed.error();
    } else {
      l.repos = std::move(listed->Repos);
    }
    return l;
  };
  be.run = [&s](const Context& ctx, const ghclean::Account& a,
                const std::vector<github::Repo>& repos, bool apply,
                const ghclean::EventFunc& onEvent) {
    s.Token = a.Token;
    // Token and SSHCommand are both set on every pass, so switching from an SSH account to a token
    // account leaves no SSH command behind.
    s.SSHCommand = a.SSHHost.empty() ? "" : ghclean::BatchSSH(s.P);
    return s.Run(ctx, repos, apply, onEvent);
  };
  be.local = [&s, repoDirs] { return ghclean::LocalClones(s.P, repoDirs()); };
  be.history = [&s] {
    if (s.State == nullptr) return std::map<std::string, ghclean::History>{};
    return ghclean::RepoHistory(*s.State, s.API);
  };
  be.forget = [&s](const std::vector<github::Repo>& repos) { s.Forget(repos); };
  return be;
}

Outcome Run(ghclean::Session& s, RepoDirs repoDirs, std::ostream& out, termui::Options o) {
  model m = newModel(live(s, std::move(repoDirs)));
  termui::Program p(m, o);
  auto st = p.Run();
  // A pass that is still going learns here that it should stop; nothing below waits for it, which
  // is why unfinished is reported.
  m.ctx.Cancel();
  if (m.interrupted) {
    out << "Stopped. Progress is saved: open QuorValith again to continue where it stopped.\n"
        << std::flush;
  }
  Outcome res;
  res.code = m.code;
  if (!st) res.err = st.error();
  res.unfinished = p.Unfinished() > 0 || m.passRunning->load();
  return res;
}

}  // namespace qv::tui
