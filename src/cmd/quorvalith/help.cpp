#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "app.h"
#include "base/quote.h"
#include "base/strings.h"
#include "help_cmd.h"

extern char** environ;

namespace qv::cli {

namespace {

constexpr int kDefaultWidth = 80;
constexpr int kMaxWidth = 100;
constexpr int kPagerLines = 40;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A width above 40, held to 100; nothing otherwise.
std::optional<int> usableWidth(long n) {
  if (n <= 40) return std::nullopt;
  return static_cast<int>(std::min<long>(n, kMaxWidth));
}

// A decimal integer above 40, held to 100; nothing otherwise.
std::optional<int> widthOf(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') return std::nullopt;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 9) return std::nullopt;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return usableWidth(n);
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsAsciiSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsAsciiSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Starts the pager with the text on its standard input and waits for it. SIGPIPE is held off
// while writing, so quitting the pager early is a failed write, not the end of this program.
bool spawnPager(const std::vector<std::string>& argv, const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int stdoutColumns() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::function<int()> terminalColumns = stdoutColumns;
std::function<std::string(const std::string&)> pagerLookPath = platform::LookPath;
std::function<bool(const std::vector<std::string>&, const std::string&)> runPager = spawnPager;

docs::Style style(const ui::UI& ui) {
  return [ui](std::string_view kind, std::string_view text) {
    if (kind == "code") return ui.C("DIM", text);
    if (kind == "heading") return ui.C("BOLD", text);
    if (kind == "label") return ui.C("BOLD_CYAN", text);
    return std::string(text);
  };
}

int termWidth() {
  if (auto w = widthOf(env("COLUMNS"))) return *w;
  if (auto w = usableWidth(terminalColumns())) return *w;
  return kDefaultWidth;
}

int page(const std::string& text) {
  const long lines = std::count(text.begin(), text.end(), '\n');
  if (OutIsTerminal() && lines > kPagerLines && env("QUORVALITH_NO_PAGER").empty()) {
    std::string pager = env("PAGER");
    if (pager.empty()) pager = "less";
    auto argv = fields(pager);
    if (!argv.empty()) {
      const std::string path = pagerLookPath(argv[0]);
      if (!path.empty()) {
        argv[0] = path;
        if (path.size() >= 4 && path.ends_with("less")) argv.push_back("-FRX");
        Out().flush();
        Err().flush();
        if (runPager(argv, text)) return 0;
      }
    }
  }
  Out() << text;
  Out().flush();
  return 0;
}

void helpTopics(const ui::UI& ui) {
  const auto names = docs::Names();
  std::ostream& o = Out();
  o << ui.C("BOLD", "Commands:  ") << Join(names.Commands, ", ") << "\n";
  o << ui.C("BOLD", "Topics:    ") << Join(names.Guides, ", ") << ", all\n";
  o << "\nExamples: quorvalith help install     quorvalith help github-clean     quorvalith help "
       "config-keys\n";
}

int cmdHelp(const std::vector<std::string>& args) {
  const ui::UI ui = NewUI(false, false);
  if (args.empty()) {
    Usage();
    return 0;
  }
  const std::string& arg = args[0];
  if (arg == "-h" || arg == "--help") {
    Out() << "Usage: quorvalith help <command|topic>\n\n";
    helpTopics(ui);
    return 0;
  }
  if (arg == "all") return page(docs::Render(docs::Reference(), termWidth(), style(ui)));
  if (auto t = docs::Lookup(arg)) {
    return page(docs::Render("# " + t->Title + "\n\n" + t->Body, termWidth(), style(ui)));
  }
  Err() << "no documentation for " << Quote(arg) << "\n\n";
  helpTopics(ui);
  return 2;
}

void registerHelp() {
  Commands().push_back({"help", "full documentation: quorvalith help <command|topic>", cmdHelp});
}

}  // namespace qv::cli
