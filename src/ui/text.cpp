#include "ui/text.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "base/quote.h"
#include "base/utf8.h"

namespace qv::ui {

namespace {

const std::map<std::string, std::string, std::less<>>& emojiTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"ok", "\u2705"},           {"info", "\u2139\uFE0F"},
      {"warn", "\u26A0\uFE0F"},   {"err", "\u274C"},
      {"critical", "\U0001F534"}, {"high", "\U0001F7E0"},
      {"warning", "\U0001F7E1"},  {"note", "\U0001F535"},
      {"scan", "\U0001F50D"},     {"shield", "\U0001F6E1\uFE0F"},
      {"step", "\u25B6\uFE0F"},   {"alerts", "\U0001F514"},
  };
  return table;
}

bool envSet(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0';
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out.append(unit);
  return out;
}

}  // namespace

std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    if (r.r == utf8::kRuneError && r.size == 1) {
      utf8::Append(out, utf8::kRuneError);
    } else if (!IsControlRune(r.r)) {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string CleanEachLine(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (start > 0) out.push_back('\n');
    out += Clean(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::vector<std::string> cleanLines(std::string_view s) {
  std::vector<std::string> out;
  // Only line breaks are trimmed at the ends: the first and last lines keep their
  // indentation like every other line.
  std::string_view rest = s;
  while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  while (true) {
    size_t nl = rest.find('\n');
    std::string line = Clean(rest.substr(0, nl));
    if (!utf8::TrimSpace(line).empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

std::string ShortPath(std::string_view path) {
  const char* h = getenv("HOME");
  if (h == nullptr || *h == '\0') return std::string(path);
  std::string_view home(h);
  if (path == home) return "~";
  if (path.size() > home.size() && path.substr(0, home.size()) == home &&
      path[home.size()] == '/') {
    return fmt::format("~{}", path.substr(home.size()));
  }
  return std::string(path);
}

std::pair<std::string, std::string> BarCells(int width, double fraction) {
  if (width < 0) width = 0;
  // Clamped before the conversion, so NaN and huge fractions stay defined.
  double cells = fraction * width + 0.5;
  int filled = 0;
  if (cells >= width) {
    filled = width;
  } else if (cells > 0) {
    filled = static_cast<int>(cells);
  }
  return {repeat("\u2588", filled), repeat("\u2591", width - filled)};
}

std::string PlainBar(int width, double fraction) {
  auto [filled, empty] = BarCells(width, fraction);
  // Each cell is a three-byte character.
  int f = static_cast<int>(filled.size() / 3);
  int e = static_cast<int>(empty.size() / 3);
  return fmt::format("[{}{}]", repeat("#", f), repeat("-", e));
}

bool IsCharDevice(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

bool Terminal(bool stdoutIsCharDevice) {
  if (envSet("CI") || envSet("NO_COLOR")) return false;
  return stdoutIsCharDevice;
}

bool Terminal() { return Terminal(IsCharDevice(1)); }

std::string_view emojiOf(std::string_view key) {
  const auto& table = emojiTable();
  auto it = table.find(key);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

std::string Prefix(std::string_view key) { return Prefix(key, Terminal()); }

std::string Prefix(std::string_view key, bool terminal) {
  std::string_view e = emojiOf(key);
  if (!terminal || e.empty()) return "";
  return std::string(e) + " ";
}

}  // namespace qv::ui
