// Every change of screen and the keys that matter, over a fake backend.

#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"

namespace qv::tui::test {
namespace {

using ghclean::Account;

// The fields are Login, Source, Token and SSHHost. The first two have a token but no login, which
// the viewer call has to supply. The third has a login and a host but no token, so its sign-in
// asks nobody.
const Account kEnv{"", "$GITHUB_TOKEN", "tok-env", ""};
const Account kGh{"", "gh login", "tok-gh", ""};
const Account kSSH{"sshuser", "SSH (github-work)", "", "github-work"};

// A model past Init with the accounts found.
model started(Fake& f) {
  // Runs the commands of Init and those that follow. With one working account the model is
  // therefore already on the repository list when this returns, and with none it is at the token
  // field.
  model m = newModel(f.be());
  settle(m, m.Init());
  return m;
}

std::vector<std::string> names(const std::vector<github::Repo>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.FullName);
  return out;
}

using V = std::vector<std::string>;

TEST(Start, NewModelWaitsForTheAccounts) {
  Fake f;
  model m = newModel(f.be());
  EXPECT_EQ(m.scr, scrSignIn);
  EXPECT_EQ(m.busy, "Looking for a GitHub login");
  EXPECT_TRUE(m.picked.empty());
  EXPECT_FALSE(m.input.Focused());
  const Cmd init = m.Init();
  ASSERT_EQ(init.kind(), Cmd::Kind::Batch);
  // The order matters to the next test, which runs the second command by hand: the spinner's tick
  // comes first, the account search second.
  EXPECT_EQ(init.cmds().size(), 2u);
  EXPECT_EQ(init.cmds()[0].kind(), Cmd::Kind::Tick);
  EXPECT_EQ(init.cmds()[0].after(), std::chrono::milliseconds(100));
}

TEST(Start, OneAccountSignsInAtOnceAndListsItsRepositories) {
  Fake f;
  f.accounts = {kEnv};
  f.logins = {{"tok-env", "octo"}};
  f.repos = {repo("octo/a"), repo("octo/b")};
  model m = newModel(f.be());
  // Step by step: the accounts, then a sign-in under way.
  const Cmd init = m.Init();
  // Runs one command and feeds its message back by hand, because settle would run through the
  // states in between that are checked here.
  Cmd c = m.Update(init.cmds()[1].fn()());
  EXPECT_EQ(m.busy, "Signing in to GitHub");
  EXPECT_EQ(m.signing, 0);
  c = m.Update(c.fn()());
  EXPECT_EQ(m.scr, scrRepos);
  EXPECT_EQ(m.busy, "Listing the repositories you can push to");
  EXPECT_EQ(m.login, "octo");
  EXPECT_EQ(m.me.Login, "octo");
  // me is a copy of the listed account with the login filled in, so its source stays.
  EXPECT_EQ(m.me.Source, "$GITHUB_TOKEN");
  settle(m, c);
  EXPECT_EQ(m.busy, "");
  EXPECT_EQ(names(m.all), (V{"octo/a", "octo/b"}));
  EXPECT_EQ(f.viewerCalls, 1);
}

TEST(Start, OneAccountWhoseTokenFailsShowsTheListWithTheError) {
  Fake f;
  // No login is set for this token, so the fake refuses it.
  f.accounts = {kEnv};
  model m = started(f);
  EXPECT_EQ(m.scr, scrSignIn);
  EXPECT_FALSE(m.pasting);
  EXPECT_EQ(m.busy, "");
  EXPECT_EQ(m.err,
            "The token from $GITHUB_TOKEN did not work: GitHub rejected the token (401 "
            "Unauthorized)");
  EXPECT_EQ(m.token, "");
  // The list holds the account and the extra entry: down stops at the extra entry.
  press(m, {"down", "down", "j"});
  EXPECT_EQ(m.acct, 1);
  // Three steps up from 1 stop at 0.
  press(m, {"up", "k", "up"});
  EXPECT_EQ(m.acct, 0);
}

TEST(Start, NoAccountOpensTheTokenFieldAndEscQuits) {
  Fake f;
  model m = started(f);
  EXPECT_TRUE(m.pasting);
  EXPECT_TRUE(m.input.Focused());
  // Without accounts there is no list to go back to, so esc quits here. The same key in the field
  // returns to the list when accounts exist.
  EXPECT_EQ(press(m, {"esc"}).kind(), Cmd::Kind::Quit);
}

TEST(SignIn, APastedTokenIsAddedOnceGitHubAcceptsIt) {
  Fake f;
  f.logins = {{"tok-new", "newbie"}};
  model m = started(f);
  // Keys that would mean something on the list are typed into the field.
  press(m, {"q", "j", "k"});
  EXPECT_EQ(m.input.Value(), "qjk");
  press(m, {"backspace", "backspace", "backspace"});
  press(m, {"enter"});  // empty: nothing
  EXPECT_EQ(m.busy, "");
  // The spaces are typed into the field and trimmed on enter.
  typeText(m, "  tok-bad  ");
  press(m, {"enter"});
  // The text has no "The token from" in front, unlike that of a listed account, because a pasted
  // token has no source to name.
  EXPECT_EQ(m.err, "GitHub rejected the token (401 Unauthorized)");
  EXPECT_TRUE(m.accounts.empty());  // a refused token is not kept
  EXPECT_TRUE(m.pasting);
  EXPECT_EQ(m.input.Value(), "");
  typeText(m, "tok-new");
  press(m, {"enter"});
  ASSERT_EQ(m.accounts.size(), 1u);
  EXPECT_EQ(m.accounts[0], (Account{"newbie", "entered", "tok-new", ""}));
  EXPECT_EQ(m.scr, scrRepos);
  // The new entry is the first in the list, so the cursor is set to its position, 0.
  EXPECT_EQ(m.acct, 0);
}

TEST(SignIn, APastedTokenOfAListedAccountSignsInAsThatAccount) {
  Fake f;
  f.accounts = {kEnv, kGh};
  f.logins = {{"tok-gh", "octo"}};
  model m = started(f);
  EXPECT_FALSE(m.pasting);
  press(m, {"down", "down"});
  // Two accounts take the positions 0 and 1, so 2 is the extra entry for pasting a token.
  EXPECT_EQ(m.acct, 2);
  press(m, {"enter"});
  EXPECT_TRUE(m.pasting);
  EXPECT_TRUE(m.input.Focused());
  press(m, {"esc"});  // back to the accounts
  EXPECT_FALSE(m.pasting);
  press(m, {"enter"});
  typeText(m, "tok-gh");
  press(m, {"enter"});
  EXPECT_EQ(m.scr, scrRepos);
  // The token equals that of the second account, so nothing is added, and the source remains "gh
  // login" instead of "entered".
  EXPECT_EQ(m.accounts.size(), 2u);
  EXPECT_EQ(m.me.Source, "gh login");
  // The cursor leaves the extra entry for the account that was signed in.
  EXPECT_EQ(m.acct, 1);
}

TEST(SignIn, QAndEscQuitTheAccountListAndKeysWaitWhileBusy) {
  Fake f;
  f.accounts = {kEnv, kGh};
  model m = started(f);
  EXPECT_EQ(press(m, {"q"}).kind(), Cmd::Kind::Quit);
  EXPECT_EQ(press(m, {"esc"}).kind(), Cmd::Kind::Quit);
  // Set by hand, since settle leaves no sign-in under way.
  m.busy = "Signing in to GitHub";
  EXPECT_FALSE(press(m, {"q"}));
  EXPECT_FALSE(press(m, {"down"}));
  EXPECT_EQ(m.acct, 0);
  // Ctrl-C quits from any screen without the closing line.
  EXPECT_EQ(press(m, {"ctrl+c"}).kind(), Cmd::Kind::Quit);
  // Only leaving the run screen counts as an interruption.
  EXPECT_FALSE(m.interrupted);
}

TEST(SignIn, AnSSHIdentityNeedsNoNetworkAndAddsRepositoriesByName) {
  Fake f;
  f.accounts = {kSSH};
  f.repos = {repo("sshuser/site"), repo("sshuser/tool")};
  f.from = {{"sshuser/site", "local clone"}, {"sshuser/tool", "public"}};
  model m = started(f);
  // The login is part of the account, so the viewer is never called.
  EXPECT_EQ(f.viewerCalls, 0);
  EXPECT_EQ(m.scr, scrRepos);
  EXPECT_EQ(m.login, "sshuser");
  EXPECT_EQ(m.from.at("sshuser/tool"), "public");

  press(m, {"+"});
  EXPECT_TRUE(m.adding);
  typeText(m, "not a name");
  press(m, {"enter"});
  EXPECT_EQ(m.err, "Type it as owner/name, for example my-org/website.");
  EXPECT_TRUE(m.adding);
  // A refused name stays in the field so that it can be corrected. The error doesn't switch the
  // keys to those of a failed listing, so esc still closes the field.
  EXPECT_EQ(m.add.Value(), "not a name");
  press(m, {"esc"});
  EXPECT_FALSE(m.adding);
  EXPECT_EQ(m.err, "");

  press(m, {"+"});
  // Tests three steps at once: the spaces are trimmed, ".git" is removed and the upper-case
  // letters are kept.
  typeText(m, " Org/Private.git ");
  press(m, {"enter"});
  EXPECT_FALSE(m.adding);
  ASSERT_EQ(m.all.size(), 3u);
  EXPECT_EQ(m.all[2].FullName, "Org/Private");
  // The address uses the host of the account, "github-work", so that git connects with that
  // identity.
  EXPECT_EQ(m.all[2].CloneURL, "git@github-work:Org/Private.git");
  // Origins are keyed in lower case, while the tick below uses the name as it is spelled in the
  // list.
  EXPECT_EQ(m.from.at("org/private"), "added");
  EXPECT_TRUE(m.picked.at("Org/Private"));
  EXPECT_EQ(m.cur, 2);

  // A name already listed is only ticked and the cursor moves to it.
  press(m, {"+"});
  // Differs in case from the listed name. It must tick "sshuser/tool" and create no second entry.
  typeText(m, "SSHUSER/tool");
  press(m, {"enter"});
  EXPECT_EQ(m.all.size(), 3u);
  EXPECT_TRUE(m.picked.at("sshuser/tool"));
  EXPECT_EQ(m.cur, 1);
}

TEST(Repos, PlusDoesNothingForATokenAccount) {
  Fake f;
  f.accounts = {kEnv};
  f.logins = {{"tok-env", "octo"}};
  f.repos = {repo("octo/a")};
  model m = started(f);
  // The account has no SSH host, and adding by name is tied to one.
  press(m, {"+"});
  EXPECT_FALSE(m.adding);
}

class ReposTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.accounts = {kEnv};
    f_.logins = {{"tok-env", "octo"}};
    // Four ordinary repositories, one archived and one fork. The last two are hidden until their
    // toggles are on, so the list starts with four entries.
    f_.repos = {
        repo("octo/website"),           repo("octo/api"),      repo("octo/old", false, false, true),
        repo("octo/fork", false, true), repo("octo/WebTools"), repo("octo/docs")};
    // The empty folder of docs must not count as a local clone when l is pressed.
    f_.local = {{"octo/api", "/home/me/src/api"}, {"octo/docs", ""}};
    // website is the only one with a history, so u passes over it.
    f_.history = {{"octo/website", {2, 0, 0, "2026-05-01T10:00:00Z"}}};
  }
  model start() { return started(f_); }
  Fake f_;
};

TEST_F(ReposTest, CursorMovesWithinTheVisibleList) {
  model m = start();
  EXPECT_EQ(names(m.visible()), (V{"octo/website", "octo/api", "octo/WebTools", "octo/docs"}));
  // Five steps down in a list of four end at position 3.
  press(m, {"down", "down", "j", "down", "down"});
  EXPECT_EQ(m.cur, 3);
  press(m, {"up"});
  EXPECT_EQ(m.cur, 2);
  press(m, {"pgup"});
  // A page is 11 lines here, so going up from 2 stops at 0 and the next page down stops at the
  // last entry.
  EXPECT_EQ(m.cur, 0);
  press(m, {"pgdown"});
  EXPECT_EQ(m.cur, 3);
  press(m, {"f"});  // forks shown; the cursor goes back to the top
  EXPECT_EQ(m.cur, 0);
  EXPECT_EQ(m.visible().size(), 5u);
  press(m, {"r"});
  EXPECT_EQ(m.visible().size(), 6u);
}

TEST_F(ReposTest, TicksFollowTheVisibleList) {
  model m = start();
  press(m, {"/"});
  EXPECT_TRUE(m.filtering);
  typeText(m, "WEB");
  press(m, {"enter"});
  EXPECT_FALSE(m.filtering);
  EXPECT_EQ(m.filter.Value(), "WEB");
  press(m, {"a"});
  // Upper-case "WEB" finds both spellings, and a ticks just those two.
  EXPECT_EQ(names(m.chosen()), (V{"octo/website", "octo/WebTools"}));
  press(m, {"esc"});  // the filter is emptied
  EXPECT_EQ(m.filter.Value(), "");
  // The filter had to be emptied first, because n clears only visible ticks.
  press(m, {"n"});
  EXPECT_TRUE(m.chosen().empty());
  press(m, {"l"});  // a local clone with a folder
  EXPECT_EQ(names(m.chosen()), (V{"octo/api"}));
  press(m, {"u"});  // and those not checked yet
  // u adds to the tick that l set and leaves out website, which has a history.
  EXPECT_EQ(names(m.chosen()), (V{"octo/api", "octo/WebTools", "octo/docs"}));
  press(m, {"space"});  // the cursor is on website
  EXPECT_EQ(m.chosen().size(), 4u);
  press(m, {"space"});
  EXPECT_EQ(m.chosen().size(), 3u);
}

TEST_F(ReposTest, ATickHiddenByTheFilterIsCheckedOneHiddenByTheForkToggleIsNot) {
  model m = start();
  press(m, {"f"});
  press(m, {"/"});
  typeText(m, "fork");
  // Typing a filter puts the cursor at 0, so space ticks the only match.
  press(m, {"enter", "space"});
  // Opens the field, empties it with esc and opens it again. Without that, "api" would be added to
  // the old text and give "forkapi".
  press(m, {"/", "esc", "/"});
  typeText(m, "api");
  press(m, {"enter", "space"});
  press(m, {"/", "esc", "/"});
  typeText(m, "docs");
  press(m, {"enter"});
  // The filter now shows only docs, yet both hidden ticks count. The result follows the order of
  // the list and not the order of ticking.
  EXPECT_EQ(names(m.chosen()), (V{"octo/api", "octo/fork"}));
  press(m, {"f"});  // forks hidden again
  EXPECT_EQ(names(m.chosen()), (V{"octo/api"}));
  press(m, {"enter"});
  ASSERT_EQ(f_.passes.size(), 1u);
  // The first value is the apply flag: false, since this is a check.
  EXPECT_EQ(f_.passes[0], (std::pair<bool, V>{false, {"octo/api"}}));
}

TEST_F(ReposTest, EscInTheFilterEmptiesItAndOtherKeysTypeIntoIt) {
  model m = start();
  press(m, {"down", "/"});
  // Opening the filter leaves the cursor alone; the first typed key moves it to the top.
  EXPECT_EQ(m.cur, 1);
  press(m, {"q", "a"});
  EXPECT_EQ(m.cur, 0);
  EXPECT_EQ(m.filter.Value(), "qa");
  // The a went into the field and ticked nothing.
  EXPECT_TRUE(m.picked.empty());
  press(m, {"esc"});
  EXPECT_FALSE(m.filtering);
  EXPECT_EQ(m.filter.Value(), "");
}

TEST_F(ReposTest, EnterWithNothingSelectedHints) {
  model m = start();
  EXPECT_FALSE(press(m, {"enter"}));
  EXPECT_EQ(m.hint,
            "Nothing is selected yet. Space ticks a repository, a ticks all, u ticks those not "
            "checked yet.");
  press(m, {"down"});
  // Any key handled by the list clears the hint first.
  EXPECT_EQ(m.hint, "");
  // With no repositories there is nothing to tick, so enter gives no hint.
  m.all.clear();
  press(m, {"enter"});
  EXPECT_EQ(m.hint, "");
  EXPECT_EQ(m.scr, scrRepos);
}

TEST_F(ReposTest, RecheckForgetsTheSelectionOnce) {
  model m = start();
  // Two presses of c cancel each other, so this pass must not forget anything.
  press(m, {"space", "c", "c", "enter"});  // runs the whole check
  EXPECT_EQ(m.scr, scrReport);
  EXPECT_TRUE(f_.forgotten.empty());
  m = start();
  press(m, {"space", "c"});
  EXPECT_TRUE(m.recheck);
  settle(m, press(m, {"enter"}));
  EXPECT_EQ(f_.forgotten, (std::vector<V>{{"octo/website"}}));
  // The request holds for one pass and is switched off when it starts.
  EXPECT_FALSE(m.recheck);
}

TEST_F(ReposTest, RecheckWithoutForgetStillChecks) {
  // The model has to test for a missing forget, because calling an empty std::function throws.
  f_.withForget = false;
  model m = start();
  press(m, {"space", "c"});
  settle(m, press(m, {"enter"}));
  EXPECT_EQ(m.scr, scrReport);
  EXPECT_FALSE(m.recheck);
}

TEST_F(ReposTest, AListingErrorOffersRetrySwitchAndQuit) {
  f_.listErr = Error("GitHub returned 502 Bad Gateway");
  model m = start();
  EXPECT_EQ(m.scr, scrRepos);
  EXPECT_EQ(m.err, "GitHub returned 502 Bad Gateway");
  // After a failed listing, only retry, switch and quit are open; a is ignored.
  EXPECT_FALSE(press(m, {"a"}));
  f_.listErr.reset();
  // Goes through Update directly, so that the loading text can be seen before the answer arrives.
  const Cmd retry = m.Update(keyMsg("enter"));
  EXPECT_EQ(m.busy, "Listing the repositories you can push to");
  EXPECT_EQ(m.err, "");
  settle(m, retry);
  EXPECT_EQ(m.all.size(), 6u);
  // One call from the start and one from the retry.
  EXPECT_EQ(f_.listCalls, 2);

  f_.listErr = Error("again");
  m = start();
  press(m, {"s"});
  EXPECT_EQ(m.scr, scrSignIn);
  EXPECT_EQ(m.err, "");
  m = start();
  EXPECT_EQ(press(m, {"esc"}).kind(), Cmd::Kind::Quit);
}

TEST_F(ReposTest, SwitchingAccountEmptiesTicksButKeepsToggles) {
  f_.accounts = {kEnv, kGh};
  f_.logins = {{"tok-env", "octo"}, {"tok-gh", "other"}};
  model m = start();
  // With two accounts nobody is signed in automatically; enter takes the first.
  press(m, {"enter"});
  press(m, {"space", "f", "c"});
  EXPECT_FALSE(m.picked.empty());
  press(m, {"s"});
  EXPECT_EQ(m.scr, scrSignIn);
  EXPECT_EQ(m.login, "octo");  // kept until another sign-in succeeds
  press(m, {"down", "enter"});
  EXPECT_EQ(m.login, "other");
  // A sign-in drops the ticks, which belong to the old account's list. The fork toggle and the
  // recheck request are not touched.
  EXPECT_TRUE(m.picked.empty());
  EXPECT_TRUE(m.forks);
  EXPECT_TRUE(m.recheck);
  EXPECT_EQ(m.cur, 0);
}

TEST_F(ReposTest, BusyListOnlyQuits) {
  model m = start();
  m.busy = "Listing the repositories you can push to";
  EXPECT_FALSE(press(m, {"space"}));
  EXPECT_TRUE(m.picked.empty());
  EXPECT_EQ(press(m, {"q"}).kind(), Cmd::Kind::Quit);
}

class PassTest : public ReposTest {
 protected:
  // Ticks the repositories and presses enter; returns the pass's first command.
  Cmd check(model& m, std::initializer_list<std::string> ticks) {
    for (const auto& t : ticks) {
      // cur counts in the visible list, so the name is looked up there. A name that isn't visible
      // would leave cur at 0 and tick the first entry, so tests must pass visible names.
      m.cur = 0;
      for (size_t i = 0; i < m.visible().size(); ++i)
        if (m.visible()[i].FullName == t) m.cur = static_cast<int>(i);
      press(m, {"space"});
    }
    // Uses Update and leaves the command to the caller, who can look at the run screen before
    // settling the pass.
    return m.Update(keyMsg("enter"));
  }
};

TEST_F(PassTest, ACleanCheckEndsInAFinalReport) {
  model m = start();
  const Cmd c = check(m, {"octo/api", "octo/docs"});
  EXPECT_EQ(m.scr, scrRun);
  EXPECT_FALSE(m.apply);
  EXPECT_EQ(m.rows.size(), 2u);
  EXPECT_EQ(m.step(), 2);
  settle(m, c);
  EXPECT_EQ(m.scr, scrReport);
  EXPECT_EQ(m.step(), 3);
  EXPECT_TRUE(m.final);
  EXPECT_EQ(m.code, 0);
  // No outcome was set for these two, and the fake then reports them as clean.
  EXPECT_EQ(m.sum.Clean, 2);
  EXPECT_EQ(f_.runTokens, V{"tok-env"});
  EXPECT_TRUE(m.rows[1].res.has_value());
  // Holds only the latest log text, here that of the last repository.
  EXPECT_EQ(m.logLine, "checking octo/docs");
  EXPECT_EQ(press(m, {"enter"}).kind(), Cmd::Kind::Quit);
}

TEST_F(PassTest, InfectedBranchesAreConfirmedThenFixed) {
  f_.outcome["octo/api"] =
      result("octo/api", {branch("main", "clean"), branch("dev", "infected", {"a.js"}),
                          branch("feat", "infected", {"b.js"})});
  f_.outcome["octo/docs"] = result("octo/docs", {branch("main", "infected", {"c.js"})});
  model m = start();
  settle(m, check(m, {"octo/website", "octo/api", "octo/docs"}));
  EXPECT_EQ(m.scr, scrReport);
  EXPECT_FALSE(m.final);
  // The code is taken from the summary of the check: 1 while infected branches remain.
  EXPECT_EQ(m.code, 1);
  EXPECT_EQ(names(m.todo), (V{"octo/api", "octo/docs"}));
  // Two branches of api and one of docs; the clean main branch isn't counted.
  EXPECT_EQ(m.todoBranches, 3);
  EXPECT_FALSE(press(m, {"s"}));  // not offered before a final report
  EXPECT_EQ(m.scr, scrReport);
  press(m, {"enter"});
  EXPECT_EQ(m.scr, scrConfirm);
  EXPECT_EQ(m.step(), 3);
  press(m, {"n"});
  EXPECT_EQ(m.scr, scrReport);
  for (const char* back : {"N", "q", "esc"}) {
    press(m, {"enter", back});
    EXPECT_EQ(m.scr, scrReport) << back;
  }
  // An unknown key neither starts the fix nor leaves the question.
  press(m, {"enter", "x"});
  EXPECT_EQ(m.scr, scrConfirm);
  const Cmd fix = m.Update(keyMsg("y"));
  EXPECT_EQ(m.scr, scrRun);
  EXPECT_TRUE(m.apply);
  EXPECT_EQ(m.step(), 4);
  settle(m, fix);
  ASSERT_EQ(f_.passes.size(), 2u);
  // The fix gets only the infected repositories. website was ticked too but was clean.
  EXPECT_EQ(f_.passes[1], (std::pair<bool, V>{true, {"octo/api", "octo/docs"}}));
  EXPECT_EQ(m.scr, scrReport);
  EXPECT_EQ(m.step(), 5);
  EXPECT_TRUE(m.final);
  EXPECT_EQ(m.code, 0);
  EXPECT_TRUE(m.todo.empty());
  EXPECT_EQ(m.todoBranches, 0);
  // A final report offers another account, and the way back to the list with its ticks.
  model other = m;
  press(other, {"s"});
  EXPECT_EQ(other.scr, scrSignIn);
  press(m, {"b"});
  EXPECT_EQ(m.scr, scrRepos);
  // The ticks outlast both passes, so all three repositories are still chosen, the clean one
  // included.
  EXPECT_EQ(m.chosen().size(), 3u);
  EXPECT_EQ(m.code, 0);
}

TEST_F(PassTest, QuittingFromTheListAfterAnInfectedCheckKeepsCodeOne) {
  f_.outcome["octo/api"] = result("octo/api", {branch("dev", "infected", {"a.js"})});
  model m = start();
  settle(m, check(m, {"octo/api"}));
  press(m, {"b"});
  EXPECT_EQ(press(m, {"q"}).kind(), Cmd::Kind::Quit);
  // Going back to the list doesn't touch the code of the last report.
  EXPECT_EQ(m.code, 1);
}

TEST_F(PassTest, QStopsAfterTheCurrentRepositoryAndASecondQQuitsAtOnce) {
  model m = start();
  Cmd c = check(m, {"octo/website", "octo/api"});
  EXPECT_FALSE(press(m, {"a"}));  // other keys are ignored
  // Returns no command, because the pending read of the queue ends the program once the pass is
  // done.
  EXPECT_FALSE(press(m, {"q"}));
  EXPECT_TRUE(m.stopping);
  EXPECT_TRUE(m.ctx.Done());
  const Cmd end = settle(m, c);
  EXPECT_EQ(end.kind(), Cmd::Kind::Quit);
  EXPECT_TRUE(m.interrupted);
  EXPECT_EQ(m.scr, scrRun);  // no report
  // No report was made, so code keeps its initial value.
  EXPECT_EQ(m.code, 0);

  model n = start();
  c = check(n, {"octo/website"});
  press(n, {"ctrl+c"});
  EXPECT_EQ(press(n, {"ctrl+c"}).kind(), Cmd::Kind::Quit);
  EXPECT_TRUE(n.interrupted);
  // The pass runs in a detached thread that still uses the fake, so it is read to its end before
  // the fixture is destroyed.
  settle(n, c);  // the pass ends on its own
}

TEST_F(PassTest, EventsFillTheRowsInOrder) {
  model m = start();
  // Creates two rows; the returned command is kept and only run at the end.
  const Cmd pass = m.startPass(false, {repo("a/one"), repo("a/two")});
  // The pass task runs on; its events are handled here directly.
  m.event(ghclean::RepoStarted{5, 2, repo("x/y")});
  // Index 5 lies outside the two rows, so the event changes nothing.
  EXPECT_EQ(m.at, 0);
  EXPECT_FALSE(m.rows[0].started);
  m.event(ghclean::RepoStarted{1, 2, repo("a/two")});
  EXPECT_EQ(m.at, 1);
  EXPECT_TRUE(m.rows[1].started);
  m.event(ghclean::BranchDone{"a/two", branch("main", "clean")});
  m.event(ghclean::Log{"cloning a/two"});
  // The event names its repository, but the row is chosen by the last start, here row 1.
  EXPECT_EQ(m.rows[1].branches.size(), 1u);
  EXPECT_EQ(m.logLine, "cloning a/two");
  m.event(ghclean::RepoDone{result("a/two", {})});
  EXPECT_EQ(m.rows[1].res->Repo, "a/two");
  EXPECT_FALSE(m.rows[0].res);
  settle(m, pass);  // the pass task is done before the fake goes
}

TEST_F(PassTest, AFullQueueBlocksThePass) {
  std::atomic<int> sent{0};
  backend b = f_.be();
  b.run = [&sent](const Context&, const Account&, const std::vector<github::Repo>&, bool,
                  const ghclean::EventFunc& send) {
    // 100 events are more than the 64 the queue holds. sent is raised after send returns, so it
    // counts the events that were accepted.
    for (int i = 0; i < 100; ++i) {
      send(ghclean::Log{std::to_string(i)});
      ++sent;
    }
    return std::vector<remediate::Result>{};
  };
  model m = newModel(b);
  Cmd c = m.startPass(false, {repo("a/one")});
  // Waits up to 10 seconds (2000 times 5 ms) for the thread to fill the queue, which nobody reads
  // yet.
  for (int i = 0; i < 2000 && sent < 64; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sent.load(), 64);
  // Gives the thread time to go past 64, should the queue let it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 64);  // the 65th waits for room
  settle(m, c);
  EXPECT_EQ(sent.load(), 100);
  EXPECT_EQ(m.logLine, "99");
  EXPECT_EQ(m.scr, scrReport);
  // The flag is cleared before the last message is pushed, so it is already false once the report
  // is there.
  for (int i = 0; i < 2000 && m.passRunning->load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(m.passRunning->load());
}

TEST_F(PassTest, ReportKeysScrollAndTheViewClamps) {
  model m = start();
  settle(m, check(m, {"octo/api"}));
  press(m, {"up"});
  EXPECT_EQ(m.scroll, 0);
  press(m, {"down", "j", "pgdown", "space"});
  // Two single steps and two pages: 2 + 2 * 11 = 24, well past the end of this short report.
  EXPECT_EQ(m.scroll, 2 + 2 * m.bodyHeight());
  m.View();
  EXPECT_EQ(m.scroll, 0);  // the report fits its page
  press(m, {"pgdown", "pgup"});
  EXPECT_EQ(m.scroll, 0);
}

TEST(Update, WindowSizeBodyHeightAndFieldMessages) {
  Fake f;
  model m = started(f);
  EXPECT_EQ(m.bodyHeight(), 11);
  m.Update(termui::WindowSizeMsg{100, 40});
  EXPECT_EQ(m.w, 100);
  EXPECT_EQ(m.bodyHeight(), 27);
  m.Update(termui::WindowSizeMsg{20, 6});
  // 6 - 13 is negative, so the minimum of 3 applies.
  EXPECT_EQ(m.bodyHeight(), 3);
  // The token field has the focus: its blink messages reach it.
  const Cmd blink = m.input.Focus();
  // A returned command shows that the field took the message. Without accounts the model is at the
  // token field, and only there are such messages passed to input.
  EXPECT_TRUE(m.Update(blink.fn()()));
  // The spinner's ticks keep coming.
  const Cmd tick = m.spin.Tick();
  EXPECT_EQ(m.Update(tick.fn()()).kind(), Cmd::Kind::Tick);
}

}  // namespace
}  // namespace qv::tui::test
