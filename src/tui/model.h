#pragma once

// The state of the guided screens, the operations they call, the messages between the
// loop and the tasks, and every helper the views use.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "ghclean/ghclean.h"
#include "ghclean/identities.h"
#include "remediate/remediate.h"
#include "termui/spinner.h"
#include "termui/style.h"
#include "termui/termui.h"
#include "termui/textinput.h"
#include "tui/tui.h"

namespace qv::tui {

using termui::Cmd;
using termui::Msg;
// Lower-case "owner/name" to a text (an origin label or a folder).
using Names = std::map<std::string, std::string>;

struct listing {
  std::vector<github::Repo> repos{};
  std::optional<Names> from{};  // origins; absent for token accounts
  std::optional<Error> err{};
};

// The seven operations the screens use.
struct backend {
  std::function<std::vector<ghclean::Account>(const Context&)> accounts;
  std::function<Result<std::string>(const Context&, const std::string& token)> viewer;
  std::function<listing(const Context&, const ghclean::Account&)> listRepos;
  std::function<std::vector<remediate::Result>(const Context&, const ghclean::Account&,
                                               const std::vector<github::Repo>&, bool apply,
                                               const ghclean::EventFunc&)>
      run;
  std::function<Names()> local;
  std::function<std::map<std::string, ghclean::History>()> history;
  std::function<void(const std::vector<github::Repo>&)> forget;  // may be empty
};

backend live(ghclean::Session& s, RepoDirs repoDirs);

struct accountsMsg {
  std::vector<ghclean::Account> accounts;
};
struct viewerMsg {
  std::string login;
  std::optional<Error> err;
};
struct reposMsg {
  std::vector<github::Repo> repos;
  std::optional<Names> from;
  Names local;
  std::optional<Error> err;
};
struct eventMsg {
  ghclean::Event e;
};
struct passDoneMsg {
  std::vector<remediate::Result> results;
};

// Messages from a pass to the loop. The pass blocks while it is full, so a slow screen
// slows the pass instead of losing events.
class msgQueue {
 public:
  explicit msgQueue(size_t capacity) : cap_(capacity) {}
  void Push(Msg m);
  Msg Pop();

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Msg> q_;
};

enum screen { scrSignIn = 0, scrRepos = 1, scrRun = 2, scrReport = 3, scrConfirm = 4 };

struct row {
  github::Repo repo{};
  bool started = false;
  std::vector<remediate::Branch> branches{};
  std::optional<remediate::Result> res{};
};

struct tile {
  std::string label;
  int count = 0;
  termui::Style style;
};

class model : public termui::Model {
 public:
  using Clock = std::chrono::steady_clock;

  backend be;
  Context ctx;
  int w = 0, h = 0;
  screen scr = scrSignIn;
  termui::Spinner spin;
  std::string busy;
  std::string err;
  std::vector<ghclean::Account> accounts;
  int acct = 0;
  int signing = -1;
  bool pasting = false;
  termui::TextInput input;
  std::string token;
  std::string login;
  ghclean::Account me;
  std::vector<github::Repo> all;
  bool forks = false, archived = false;
  termui::TextInput filter;
  bool filtering = false;
  std::map<std::string, bool> picked;
  Names from;
  termui::TextInput add;
  bool adding = false;
  std::map<std::string, ghclean::History> history;
  bool recheck = false;
  std::string hint;
  Names local;
  int cur = 0;
  bool apply = false;
  std::vector<github::Repo> passRepos;
  std::vector<row> rows;
  int at = 0;
  std::string logLine;
  std::shared_ptr<msgQueue> events;
  bool stopping = false;
  Clock::time_point started{};
  ghclean::Summary sum;
  std::vector<remediate::Result> results;
  std::vector<github::Repo> todo;
  int todoBranches = 0;
  bool final = false;
  int scroll = 0;
  bool interrupted = false;
  int code = 0;

  // Whether a pass task still runs (read when the loop has ended).
  std::shared_ptr<std::atomic<bool>> passRunning = std::make_shared<std::atomic<bool>>(false);
  // The clock of the run screen (replaced by tests).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  explicit model(backend b);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  Cmd signIn(int i, const std::string& tok);
  Cmd chooseAccount();
  Cmd loadRepos();
  Cmd startPass(bool applyFix, const std::vector<github::Repo>& repos);
  static Cmd waitFor(std::shared_ptr<msgQueue> q);
  void event(const ghclean::Event& e);
  std::vector<github::Repo> visible() const;
  // The positions in all of the visible repositories (what visible copies).
  std::vector<size_t> visibleAt() const;
  bool shown(const github::Repo& r) const;
  std::vector<github::Repo> chosen() const;
  bool ticked(const github::Repo& r) const;
  void addRepo(const std::string& name);
  void report(const std::vector<remediate::Result>& res);
  Cmd key(const termui::KeyMsg& k);
  Cmd keyRepos(const termui::KeyMsg& k);
  Cmd leave();
  int bodyHeight() const;
  int step() const;

  // The views.
  std::vector<std::string> header(int width) const;
  std::string waiting() const;
  std::pair<std::vector<std::string>, std::string> viewToken(int width) const;
  std::pair<std::vector<std::string>, std::string> viewRepos(int width) const;
  std::pair<std::vector<std::string>, std::string> viewRun() const;
  std::pair<std::vector<std::string>, std::string> viewReport();
  std::vector<std::string> reportLines(int width) const;
  std::pair<std::vector<std::string>, std::string> viewConfirm() const;
  std::pair<std::string, std::string> rowText(const row& r, int index) const;
  std::string earlier(const github::Repo& r) const;

 private:
  Cmd keySignIn(const termui::KeyMsg& k, const std::string& name);
  Cmd keyReport(const std::string& name);
  Cmd reposLoading();
};

model newModel(backend be);

// Helpers of the views.
std::pair<std::string, std::string> resultText(const remediate::Result& r);
std::vector<std::string> tiles(int width, const std::vector<tile>& list);
std::string styleKeys(const std::string& hint);
std::vector<std::string> wrapKeys(const std::string& hint, int width);
std::string plural(int n, std::string_view singular, std::string_view pluralWord);
termui::Style countStyle(const termui::Style& s, int n);
std::pair<int, int> window(int pos, int length, int page);
std::string accountName(const ghclean::Account& a);
std::string rule(int width);
std::string clock(std::chrono::nanoseconds d);
std::string when(std::string_view text);
std::string tilde(std::string_view path);
// Text from GitHub, git or a repository without its control characters.
std::string clean(std::string_view s);

// The styles of the screens.
struct styles {
  termui::Style badge, bold, dim, good, bad, warn, accent, pointer;
};
const styles& St();

}  // namespace qv::tui
