// Drawing the guided screens: microseconds per View() of the repository list with 100 and
// 10,000 repositories, and of the report of 1,000 results, at 80×24 and 200×60; and the cost
// of one key press on the long list (Update and the redraw that follows).
//
//   tui_bench [rounds]

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "termui/key.h"
#include "tui/model.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qv;

github::Repo repoOf(int i) {
  github::Repo r;
  r.Owner = i % 7 == 0 ? "some-organisation" : "octo";
  r.Name = fmt::format("repository-{:05}", i);
  r.FullName = r.Owner + "/" + r.Name;
  r.Private = i % 3 == 0;
  r.Fork = i % 11 == 0;
  r.DefaultBranch = "main";
  return r;
}

// No backend call is made while drawing; a report reads the history once.
tui::backend quiet() {
  tui::backend be;
  be.history = [] { return std::map<std::string, ghclean::History>{}; };
  return be;
}

tui::model listModel(int n) {
  tui::model m = tui::newModel(quiet());
  m.scr = tui::scrRepos;
  m.busy.clear();
  m.login = "octo";
  m.me = ghclean::Account{"octo", "$GITHUB_TOKEN", "t", ""};
  for (int i = 0; i < n; ++i) {
    m.all.push_back(repoOf(i));
    const std::string key = AsciiLower(m.all.back().FullName);
    if (i % 2 == 0) m.history[key] = {3, i % 5 == 0 ? 1 : 0, 0, "2026-05-01T09:05:00Z"};
    if (i % 4 == 0) m.local[key] = "/home/me/src/" + m.all.back().Name;
    if (i % 3 == 0) m.picked[m.all.back().FullName] = true;
  }
  m.cur = n / 2;
  return m;
}

tui::model reportModel(int n) {
  tui::model m = tui::newModel(quiet());
  m.scr = tui::scrReport;
  m.busy.clear();
  m.login = "octo";
  std::vector<remediate::Result> results;
  for (int i = 0; i < n; ++i) {
    remediate::Result r;
    r.Repo = repoOf(i).FullName;
    std::vector<remediate::Branch> branches(3);
    branches[0].Name = "main";
    branches[0].Status = "clean";
    branches[1].Name = "dev";
    branches[1].Status = i % 4 == 0 ? "infected" : "clean";
    branches[1].Fixed = {".vscode/tasks.json", "scripts/install.js"};
    branches[2].Name = "feature/long-branch-name";
    branches[2].Status = i % 9 == 0 ? "manual" : "clean";
    r.Branches = branches;
    results.push_back(std::move(r));
    m.passRepos.push_back(repoOf(i));
  }
  m.report(results);
  return m;
}

double perView(tui::model& m, int w, int h, int rounds) {
  m.Update(termui::WindowSizeMsg{w, h});
  size_t bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) bytes += m.View().size();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
  if (bytes == 0) std::abort();
  return us;
}

double perKey(tui::model& m, int rounds) {
  m.Update(termui::WindowSizeMsg{80, 24});
  const auto down = termui::DecodeKeys("\x1b[B", true).keys.at(0);
  const auto up = termui::DecodeKeys("\x1b[A", true).keys.at(0);
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    m.Update(termui::KeyMsg{i % 2 == 0 ? down : up});
    (void)m.View();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  fmt::print("{:<40} {:>12} {:>12}\n", "View()", "80x24", "200x60");
  for (int n : {100, 10000}) {
    tui::model m = listModel(n);
    const int r = n > 1000 ? std::max(1, rounds / 10) : rounds;
    const double a = perView(m, 80, 24, r), b = perView(m, 200, 60, r);
    fmt::print("{:<40} {:>9.0f} us {:>9.0f} us\n",
               fmt::format("repository list, {} repositories", n), a, b);
  }
  {
    tui::model m = reportModel(1000);
    const int r = std::max(1, rounds / 10);
    const double a = perView(m, 80, 24, r), b = perView(m, 200, 60, r);
    fmt::print("{:<40} {:>9.0f} us {:>9.0f} us\n", "report, 1000 results", a, b);
  }
  {
    tui::model m = listModel(10000);
    fmt::print("{:<40} {:>9.0f} us\n", "key press on 10000 repositories",
               perKey(m, std::max(1, rounds / 10)));
  }
  return 0;
}
