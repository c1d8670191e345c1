/*
 * Lets tests play the screens on one thread, with no network and no real terminal. Fake holds the
 * canned answers and the record of calls, and be() wraps it in a backend for the model. press and
 * typeText send keys to Update, and settle runs the commands that come back until the model is at
 * rest, so a test can check the model or the Fake right afterwards. The backend's functions point
 * back at the Fake, which must outlive the model.
 */
#pragma once

// A model over a fake backend, and keys by name, for the screens' tests.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "termui/key.h"
#include "tui/model.h"

namespace qv::tui::test {

// full should read owner/name. Without a slash, find gives npos, and npos + 1 wraps to 0, so Owner
// and Name both become the whole text.
inline github::Repo repo(std::string full, bool priv = false, bool fork = false,
                         bool archived = false) {
  github::Repo r;
  r.FullName = full;
  r.Owner = full.substr(0, full.find('/'));
  r.Name = full.substr(full.find('/') + 1);
  r.DefaultBranch = "main";
  r.CloneURL = "https://github.example/" + full + ".git";
  r.Private = priv;
  r.Fork = fork;
  r.Archived = archived;
  r.Push = true;
  return r;
}

inline remediate::Branch branch(std::string name, std::string status,
                                std::vector<std::string> fixed = {}) {
  remediate::Branch b;
  b.Name = std::move(name);
  b.Status = std::move(status);
  b.Fixed = std::move(fixed);
  return b;
}

inline remediate::Result result(std::string repo, std::vector<remediate::Branch> branches) {
  remediate::Result r;
  r.Repo = std::move(repo);
  r.Branches = std::move(branches);
  return r;
}

// The operations of the screens, answering from fields and recording calls.
struct Fake {
  std::vector<ghclean::Account> accounts;
  std::map<std::string, std::string> logins;  // token to login; others are refused
  std::vector<github::Repo> repos;
  Names from;
  std::optional<Error> listErr;
  Names local;
  std::map<std::string, ghclean::History> history;
  // What a pass reports for each repository (by full name); clean when absent.
  std::map<std::string, remediate::Result> outcome;

  std::mutex mu;
  int viewerCalls = 0;
  int listCalls = 0;
  std::vector<std::vector<std::string>> forgotten;
  std::vector<std::pair<bool, std::vector<std::string>>> passes;  // apply, repositories
  std::vector<std::string> runTokens;
  // Read when be() is called; set it to false before that to get a backend whose forget is empty.
  bool withForget = true;

  backend be() {
    backend b;
    b.accounts = [this](const Context&) { return accounts; };
    b.viewer = [this](const Context&, const std::string& token) -> Result<std::string> {
      std::lock_guard lock(mu);
      ++viewerCalls;
      auto it = logins.find(token);
      if (it == logins.end()) return Fail("GitHub rejected the token (401 Unauthorized)");
      return it->second;
    };
    b.listRepos = [this](const Context&, const ghclean::Account& a) {
      std::lock_guard lock(mu);
      ++listCalls;
      listing l;
      if (listErr) {
        l.err = listErr;
        return l;
      }
      l.repos = repos;
      if (!a.SSHHost.empty()) l.from = from;
      return l;
    };
    b.run = [this](const Context& ctx, const ghclean::Account& a,
                   const std::vector<github::Repo>& list, bool apply,
                   const ghclean::EventFunc& send) {
      {
        // The lock covers the recording only. It is released before events are sent, so a receiver
        // that calls back into the fake does not deadlock on mu.
        std::lock_guard lock(mu);
        std::vector<std::string> names;
        for (const auto& r : list) names.push_back(r.FullName);
        passes.emplace_back(apply, names);
        runTokens.push_back(a.Token);
      }
      std::vector<remediate::Result> out;
      for (size_t i = 0; i < list.size(); ++i) {
        send(ghclean::RepoStarted{static_cast<int>(i), static_cast<int>(list.size()), list[i]});
        send(ghclean::Log{"checking " + list[i].FullName});
        // r is a copy, so the change from infected to pushed below leaves outcome as the test set
        // it: the same entry reports infected in a check and pushed with abc1234 in a fix.
        remediate::Result r = result(list[i].FullName, {branch("main", "clean")});
        if (auto it = outcome.find(list[i].FullName); it != outcome.end()) r = it->second;
        if (apply && r.Branches) {
          for (auto& br : *r.Branches)
            if (br.Status == "infected") br.Status = "pushed", br.Commit = "abc1234";
        }
        for (const auto& br : r.Branches.value_or(std::vector<remediate::Branch>{}))
          send(ghclean::BranchDone{list[i].FullName, br});
        send(ghclean::RepoDone{r});
        out.push_back(r);
        // Cancellation is looked at after a repository is reported, so a pass cancelled early
        // still returns the result of its first one.
        if (ctx.Done()) break;
      }
      return out;
    };
    b.local = [this] { return local; };
    b.history = [this] { return history; };
    if (withForget) {
      b.forget = [this](const std::vector<github::Repo>& list) {
        std::vector<std::string> names;
        for (const auto& r : list) names.push_back(r.FullName);
        forgotten.push_back(names);
      };
    }
    return b;
  }
};

inline std::string bytesOf(const std::string& name) {
  static const std::map<std::string, std::string> named = {
      {"enter", "\r"},       {"esc", "\x1b"},       {"ctrl+c", "\x03"},
      {"up", "\x1b[A"},      {"down", "\x1b[B"},    {"pgup", "\x1b[5~"},
      {"pgdown", "\x1b[6~"}, {"backspace", "\x7f"}, {"space", " "}};
  auto it = named.find(name);
  // A name that is not in the table stands for itself, so "q" is sent as the letter q.
  return it != named.end() ? it->second : name;
}

inline termui::KeyMsg keyMsg(const std::string& name) {
  auto d = termui::DecodeKeys(bytesOf(name), true);
  // EXPECT_EQ records the failure and goes on; at(0) then throws if no key was decoded.
  EXPECT_EQ(d.keys.size(), 1u) << name;
  return termui::KeyMsg{d.keys.at(0)};
}

// Runs a command as the loop would, on this thread: a Run command's message goes back to
// Update, whose command runs in turn, until nothing is left. Ticks (spinner, blinking)
// and quit are not run; the last command is returned.
inline Cmd settle(model& m, Cmd c) {
  // The limit turns a chain of commands that keeps producing new ones into a test failure instead
  // of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    if (c.kind() == Cmd::Kind::Batch) {
      Cmd next;
      for (const auto& sub : c.cmds()) {
        // Each Run command of a batch is settled completely before the next one starts. The batch
        // yields what its last Run or Quit command left, so a tick beside them is dropped.
        if (sub.kind() == Cmd::Kind::Run) next = settle(m, m.Update(sub.fn()()));
        if (sub.kind() == Cmd::Kind::Quit) next = sub;
      }
      return next;
    }
    if (c.kind() != Cmd::Kind::Run) return c;
    c = m.Update(c.fn()());
  }
  ADD_FAILURE() << "the commands never settled";
  return {};
}

// Presses keys one after another; the command of the last one.
inline Cmd press(model& m, std::initializer_list<std::string> keys) {
  Cmd last;
  // Each key is settled before the next is sent, so a later key acts on the finished result of an
  // earlier one.
  for (const auto& k : keys) last = settle(m, m.Update(keyMsg(k)));
  return last;
}

inline Cmd typeText(model& m, const std::string& text) {
  termui::Key k;
  k.type = termui::KeyType::Runes;
  k.text = text;
  // The text arrives as one pasted key, so Update sees it in a single call and not letter by
  // letter.
  k.paste = true;
  return settle(m, m.Update(termui::KeyMsg{k}));
}

}  // namespace qv::tui::test
