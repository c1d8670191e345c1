/*
 * Runs the `github` command: cmdGitHub checks the arguments and hands over to githubConnect or
 * githubStatus, which print through a ui::UI and return the exit code. Connecting goes from the
 * client ID and base addresses through the device login, the wait for approval and a lookup of the
 * user to saving the connection in a store; status loads that store and prints it as rows. Login,
 * store, clock and browser opener are reached through replaceable globals, so a replacement must
 * be in place before a command runs. The codes are 0 for success, 1 for no connection, 2 for
 * errors or wrong usage, and 130 for a stopped sign-in.
 */
#include "github_cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <thread>

#include "base/localtime.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "github/github.h"
#include "interrupt.h"
#include "platform/run.h"
#include "ui/text.h"

extern char** environ;

namespace qv::cli {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kUsage =
    "Usage: quorvalith github <command>\n"
    "\n"
    "  connect   sign in to GitHub with a short code (no token to create)\n"
    "  status    show the connected account and when its key expires\n"
    "\n"
    "Full documentation: quorvalith help github\n";

// An unset variable and one holding only white space both give an empty string, which
// githubConnect takes as sign-in not being available.
std::string githubClientID() {
  const char* v = std::getenv("QUORVALITH_GITHUB_CLIENT_ID");
  return v == nullptr ? "" : std::string(utf8::TrimSpace(v));
}

// The built-in base, or the test override in the variable: https, or http on a loopback
// host only.
Result<std::string> githubBase(const char* variable, std::string_view builtIn) {
  const char* v = std::getenv(variable);
  // Set but empty counts as unset, so the built-in base applies.
  if (v == nullptr || *v == '\0') return std::string(builtIn);
  std::string base(v);
  // The variable's name is wrapped around the error, so the user sees which setting to change.
  if (auto s = github::CheckBase(base); !s) return Fail(Wrap(variable, s.error()));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by here, so callers such as installPage can append "/apps/..."
  // without a double slash.
  return base;
}

Result<std::string> githubWebBase() {
  return githubBase("QUORVALITH_GITHUB_WEB", github::PublicWeb);
}
Result<std::string> githubAPIBase() {
  return githubBase("QUORVALITH_GITHUB_API", github::PublicAPI);
}

std::string installPage(const std::string& web) {
  return web + "/apps/quorvalith/installations/new";
}

// For these kinds githubNetErr prints one hint about the connection; other errors keep their own
// text.
bool transportError(const Error& e) {
  return e.Is(helpers::ErrConnect) || e.Is(helpers::ErrTimeout) || e.Is(helpers::ErrTLS) ||
         e.Is(helpers::ErrBodyRead);
}

std::string githubNetErr(const Error& e) {
  if (transportError(e)) {
    return "Could not reach GitHub. Please check your internet connection and try again.";
  }
  return e.Text();
}

int connectFailed(ui::UI& u, const Error& e, const Context& ctx) {
  // Cancellation is tested first, and through ctx as well, so a Ctrl-C that surfaces as some other
  // error is still reported as a stop. 130 is the shell convention of 128 plus SIGINT's number, 2.
  if (e.Is(helpers::ErrCanceled) || ctx.Done()) {
    u.Warn("Stopped. Nothing was connected.");
    return 130;
  }
  u.Err(githubNetErr(e));
  return 2;
}

std::string approvalDate(ghauth::Time t) {
  std::string day = FormatLocal(t, "%d");
  // "%d" pads to two digits: "05" loses its zero, "18" stays as it is.
  if (day.size() == 2 && day[0] == '0') day.erase(0, 1);
  return day + " " + FormatLocal(t, "%b %Y");
}

// Parses the rest of a subcommand's arguments; false (after printing why) on anything left.
bool parseRest(FlagSet& fs, const std::string& name, const std::vector<std::string>& rest) {
  auto pos = ParseInterspersed(fs, rest);
  if (!pos) return false;
  if (!pos->empty()) {
    // Names just the first leftover argument. Quote escapes control characters, so a tab in it
    // prints as \t.
    Err() << fmt::format("quorvalith {}: unexpected argument {}\n", name, Quote(pos->front()));
    return false;
  }
  return true;
}

}  // namespace

// The address is passed as its own argv entry, with no shell command line built here to split or
// expand it. True means that the opener started, not that a page appeared.
std::function<bool(const std::string&)> openBrowser = [](const std::string& address) {
  // posix_spawn does not search PATH, so the opener is looked up first. Without one, connect just
  // shows the link.
  const std::string opener = platform::LookPath("xdg-open");
  if (opener.empty()) return false;
  std::vector<std::string> argv{opener, address};
  std::vector<char*> raw;
  // raw points into the strings of argv, so argv must not change until the spawn is done.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // On the terminal the opener's output would mix with the sign-in lines, and its reads would
  // compete for the user's input.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                     0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask; the empty set keeps signals blocked in this thread from
  // staying blocked in the opener.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // In a session of its own, the opener does not get the Ctrl-C that the terminal sends to this
  // program's process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const bool started = ::posix_spawn(&pid, raw[0], &fa, &attr, raw.data(), environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // Not waited for; reaped in the background so it leaves no zombie.
  if (started) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return started;
};

std::function<ghauth::DeviceLogin(std::string)> newDeviceLogin = ghauth::NewDeviceLogin;
std::function<ghauth::Store(const std::string&)> openGitHubStore = ghauth::Open;
std::function<ghauth::Time()> githubClock = [] { return std::chrono::system_clock::now(); };

bool openableAddress(const std::string& address, const std::string& webBase) {
  std::string base = webBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || address.rfind(base + "/", 0) != 0) return false;
  for (const char c : address) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as control
    // characters.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

std::string keyLife(std::optional<ghauth::Time> expiry, ghauth::Time now) {
  if (!expiry) return "does not expire";
  // A key that ends exactly now already counts as expired.
  if (*expiry <= now) return "expired; connect again with `quorvalith github connect`";
  // Adding 30 seconds before rounding down gives the nearest minute: 7h 59m 40s becomes 8h 00m, 7h
  // 59m 29s stays 7h 59m. The clock time printed beside it is the unrounded expiry, and hours are
  // not folded into days.
  const auto left = std::chrono::floor<minutes>(*expiry - now + seconds(30)).count();
  return fmt::format("expires in {}h {:02}m ({})", left / 60, left % 60,
                     FormatLocal(*expiry, "%H:%M"));
}

// The client ID and both bases are checked before the login starts, so a bad setting ends the
// command without a request. 0 is returned only once the key is saved.
int githubConnect(const std::string& dataDir, bool openTheBrowser) {
  ui::UI u = NewUI(false, false);
  const std::string clientID = githubClientID();
  if (clientID.empty()) {
    u.Err("Connecting to GitHub is not available in this version of QuorValith yet.");
    return 2;
  }
  auto web = githubWebBase();
  auto api = githubAPIBase();
  if (!web || !api) {
    // If both bases are bad, the web one is reported.
    u.Err((web ? api : web).error().Text());
    return 2;
  }

  // Ctrl-C stops the sign-in and the check of the new key, and nothing after them.
  std::optional<InterruptContext> interrupt;
  interrupt.emplace();
  const Context ctx = interrupt->Ctx();
  ghauth::DeviceLogin login = newDeviceLogin(clientID);
  login.Web = *web;
  auto code = login.Start(ctx);
  if (!code) return connectFailed(u, code.error(), ctx);

  u.Section("CONNECT GITHUB");
  u.P("    1. Open   {}", u.C("BOLD_CYAN", ui::Clean(code->VerificationURI)));
  u.P("    2. Enter  {}", u.C("BOLD_GREEN", ui::Clean(code->UserCode)));
  u.P("    3. Approve QuorValith. You choose which repositories it may reach next.");
  // The address is shown above even when it is refused here; the opener runs only after both other
  // conditions hold.
  if (openTheBrowser && openableAddress(code->VerificationURI, *web) &&
      openBrowser(code->VerificationURI)) {
    u.Info("Opened the page in your browser.");
  }
  // Whole minutes, rounded down but at least 1: 899 seconds show as 14, 30 seconds as 1.
  u.Info(fmt::format(
      "Waiting for you to approve on GitHub (the code works for {} minutes; Ctrl-C to stop)...",
      std::max<int64_t>(code->ExpiresIn / 60, 1)));

  auto token = login.Wait(ctx, *code);
  if (!token) return connectFailed(u, token.error(), ctx);
  // This lookup shows that the API accepts the key and yields the login name to save with it.
  // Nothing has been stored yet, so a failure here leaves no connection behind.
  auto user = github::New(token->AccessToken, *api).Viewer(ctx);
  if (!user) {
    // The refusal is recognised by its status in the error text, so this search must stay in step
    // with the wording of Viewer's errors.
    if (user.error().Text().find("(401)") != std::string::npos) {
      u.Err("GitHub did not accept the new connection. Run `quorvalith github connect` again.");
      return 2;
    }
    return connectFailed(u, user.error(), ctx);
  }
  interrupt.reset();

  // The token is moved out and must not be used afterwards; the login is copied because the
  // success line still needs it.
  ghauth::Connection c{
      .Login = *user, .ClientID = clientID, .Created = githubClock(), .Token = std::move(*token)};
  ghauth::Store store = openGitHubStore(dataDir);
  auto place = store.Save(std::move(c));
  if (!place) {
    u.Err("Connected, but the key could not be saved: " + place.error().Text());
    return 2;
  }
  u.OK("Connected as " + *user + ". The key is kept in " + *place +
       " on this device; QuorValith's servers never see it.");
  if (*place == ghauth::kPrivateFile) {
    u.Info("This device has no keychain, so the key is in a file only your user can read.");
  }
  u.Info("Next, choose the repositories QuorValith may check and clean: " + installPage(*web));
  return 0;
}

// The rows come from the loaded connection and githubClock; this function does not ask GitHub
// whether it still accepts the key.
int githubStatus(const std::string& dataDir) {
  ui::UI u = NewUI(false, false);
  auto web = githubWebBase();
  if (!web) {
    u.Err(web.error().Text());
    return 2;
  }
  auto got = openGitHubStore(dataDir).Load();
  if (!got) {
    // Having no connection is an ordinary state with its own code, so a script can tell it from a
    // store that failed to load.
    if (got.error().Is(ghauth::ErrNotConnected)) {
      u.Info("No GitHub account is connected. Run `quorvalith github connect`.");
      return 1;
    }
    u.Err(got.error().Text());
    return 2;
  }
  const ghauth::Connection& c = got->Conn;
  // The label is padded before it is coloured, so colour codes do not count towards the 12
  // columns. "Repositories:" has 13 characters, which puts its value one column further right.
  auto row = [&u](std::string_view label, const std::string& value) {
    u.P("    {} {}", u.C("BOLD_CYAN", fmt::format("{:<12}", label)), value);
  };
  u.Section("GITHUB CONNECTION");
  row("Account:", ui::Clean(c.Login));
  row("Kept in:", got->Place + " on this device");
  row("Key:", keyLife(c.Token.ExpiresAt, githubClock()));
  if (c.Token.RefreshExpiresAt) {
    row("Approval:", "until " + approvalDate(*c.Token.RefreshExpiresAt) + ", then connect again");
  }
  row("Repositories:", "choose them at " + installPage(*web));
  return 0;
}

int cmdGitHub(const std::vector<std::string>& args) {
  if (args.empty()) {
    Err() << kUsage;
    return 2;
  }
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "-h" || sub == "help" || sub == "--help") {
    Out() << kUsage;
    return 0;
  }
  if (sub == "status") {
    FlagSet fs(
        "github status",
        "\n\nShows the connected GitHub account, where its key is kept and when it expires.");
    // Arguments are checked before MustCtx, so a usage mistake is reported without needing a
    // context.
    if (!parseRest(fs, "github status", rest)) return 2;
    auto c = MustCtx();
    if (!c) return 2;
    return githubStatus(c->DataDir);
  }
  if (sub == "connect") {
    bool noBrowser = false;
    FlagSet fs("github connect",
               fmt::format("\n\nSigns in to GitHub through the QuorValith GitHub App: you enter a "
                           "short code on\n{} and approve. No token to create or paste; the key "
                           "stays on this device.",
                           ghauth::Account()));
    fs.Bool("no-browser", &noBrowser, "do not open the browser; just show the link and the code");
    if (!parseRest(fs, "github connect", rest)) return 2;
    auto c = MustCtx();
    if (!c) return 2;
    return githubConnect(c->DataDir, !noBrowser);
  }
  Err() << kUsage;
  return 2;
}

// Each call appends an entry, so it should run once, before the command is looked up.
void registerGitHub() {
  Commands().push_back(
      {"github",
       "connect QuorValith to your GitHub account (no token to create), or show the connection",
       cmdGitHub});
}

}  // namespace qv::cli
