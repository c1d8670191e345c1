/*
 * Draws the model as one frame of text. View puts the step header on top, the body of the current
 * screen below it and the key hints at the bottom, then fits each line to the terminal width. Each
 * screen function returns its body lines together with a hint string, whose parts are divided by
 * kSep; wrapKeys breaks that string into lines and styleKeys colors them. Drawing leaves the model
 * as it is, except that viewReport pulls the scroll position back into range.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/rfc3339.h"
#include "base/strings.h"
#include "termui/text.h"
#include "tui/model.h"
#include "ui/text.h"

namespace qv::tui {

namespace {

using termui::Color;
using termui::PadRight;
using termui::Style;
using termui::Width;

// The position in this array is the step number that header compares with step(), so the order
// must match it.
constexpr std::string_view kStepNames[] = {"Sign in", "Choose", "Check", "Review", "Fix"};
// Takes 3 columns on screen but 4 bytes in UTF-8, so code that cuts text uses its size and code
// that measures lines uses 3.
constexpr std::string_view kSep = " · ";

std::vector<std::string> splitHint(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = s.find(kSep);
    // At the last part at is npos, and substr then takes all that is left, so it is added before
    // returning. A text without a separator gives one part, and an empty text gives one empty
    // part.
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + kSep.size());
  }
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Plain printable ASCII as it is, anything else cleaned: the text clean gives, without its
// cost on the long lists measured at every redraw.
std::string_view shownText(std::string_view s, std::string& buf) {
  // Bytes of multi-byte characters are negative where char is signed and above 0x7e where it is
  // not, so they fail this test either way and get cleaned. The returned view points into s or buf
  // and holds only until buf is used again.
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) {
      buf = clean(s);
      return buf;
    }
  }
  return s;
}

// The origin label and the repository's own tags.
std::string tagOf(const github::Repo& r, const Names& from, const Names& local) {
  if (from.empty() && local.empty()) return ghclean::RepoTag(r);
  // Both maps are looked up by the lower-case full name, so differences in letter case between
  // GitHub and a local clone do not matter.
  const std::string k = AsciiLower(r.FullName);
  std::string origin;
  // A label in from wins over a local clone; an empty label counts as missing and falls through to
  // local. With a clone on disk and the tag text "fork", the result is "local clone, fork".
  if (auto it = from.find(k); it != from.end() && !it->second.empty()) {
    origin = clean(it->second);
  } else if (auto l = local.find(k); l != local.end() && !l->second.empty()) {
    origin = "local clone";
  }
  const std::string tags = ghclean::RepoTag(r);
  if (origin.empty()) return tags;
  if (tags.empty()) return origin;
  return origin + ", " + tags;
}

}  // namespace

const styles& St() {
  // Built on the first call and kept for the life of the process, so callers may hold the
  // reference and redraws do not rebuild the styles.
  static const styles s = [] {
    styles v;
    v.badge = Style().Bold().Foreground(Color::Black).Background(Color::Cyan).Padding(0, 1, 0, 1);
    v.bold = Style().Bold();
    v.dim = Style().Faint();
    v.good = Style().Bold().Foreground(Color::Green);
    v.bad = Style().Bold().Foreground(Color::Red);
    v.warn = Style().Bold().Foreground(Color::Yellow);
    v.accent = Style().Bold().Foreground(Color::Cyan);
    v.pointer = Style().Bold().Foreground(Color::Cyan);
    return v;
  }();
  return s;
}

std::string clean(std::string_view s) { return ui::Clean(s); }

std::string plural(int n, std::string_view singular, std::string_view pluralWord) {
  if (n == 1) return fmt::format("1 {}", singular);
  return fmt::format("{} {}", n, pluralWord);
}

// A zero is drawn dim, so "0 failed" does not stand out in red.
Style countStyle(const Style& s, int n) { return n > 0 ? s : St().dim; }

// Gives the rows to draw as a start and an exclusive end, keeping pos visible. With 50 rows and a
// page of 10, pos 3 gives 0 to 10, and pos 14 gives 5 to 15, with pos on the last row. An empty
// list gives 0 to 0, even for pos -1.
std::pair<int, int> window(int pos, int length, int page) {
  const int first = pos < page ? 0 : pos - page + 1;
  return {first, std::min(length, first + page)};
}

std::string accountName(const ghclean::Account& a) {
  return a.Login.empty() ? "token from " + a.Source : a.Login;
}

std::string rule(int width) {
  std::string r;
  // The line character takes several bytes, so it is appended piece by piece; a string cannot be
  // filled with it as a single char. At least one is drawn even for a width of zero or less.
  for (int i = 0; i < std::max(1, width); ++i) r += "─";
  return St().dim.Render(r);
}

std::string clock(std::chrono::nanoseconds d) {
  // A negative duration shows as 0:00. Minutes are not carried into hours: 3725 seconds show as
  // 62:05.
  const auto secs =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

// A time that parses is shown in the computer's own time zone as day, month name, hour and minute,
// without the year. Text that does not parse, or that localtime_r cannot convert, falls through to
// the plain cut below.
std::string when(std::string_view text) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (auto t = ParseRFC3339(text)) {
    const auto tt = static_cast<std::time_t>(t->unix);
    std::tm tm{};
    if (::localtime_r(&tt, &tm) != nullptr) {
      return fmt::format("{} {} {:02}:{:02}", tm.tm_mday, months[tm.tm_mon], tm.tm_hour, tm.tm_min);
    }
  }
  // Sixteen characters reach from the year to the minute in the usual timestamp layout. Shorter
  // text is returned whole, since there is nothing to cut.
  if (text.size() < 16) return std::string(text);
  std::string s(text.substr(0, 16));
  if (const size_t t = s.find('T'); t != std::string::npos) s[t] = ' ';
  return s;
}

std::string tilde(std::string_view path) {
  // A folder that is the home folder itself stays as it is.
  const char* home = std::getenv("HOME");
  if (home != nullptr && path == home) return std::string(path);
  return ui::ShortPath(path);
}

std::vector<std::string> wrapKeys(const std::string& hint, int width) {
  std::vector<std::string> lines;
  std::string line;
  for (const auto& part : splitHint(hint)) {
    // The 3 below is the width of kSep. "enter choose" and "q quit" need 12 + 6 + 3 = 21 columns,
    // so they share a line at width 21 and are split at 20. A part wider than the limit is not
    // broken here; it gets a line of its own and View fits it later.
    if (line.empty()) {
      line = part;
    } else if (Width(line) + Width(part) + 3 <= width) {
      line += std::string(kSep) + part;
    } else {
      lines.push_back(line);
      line = part;
    }
  }
  lines.push_back(line);
  return lines;
}

std::string styleKeys(const std::string& hint) {
  std::vector<std::string> parts;
  for (const auto& part : splitHint(hint)) {
    // The first space ends the key name: "enter sign in" becomes an accented "enter" and a dim
    // "sign in". A part without a space is taken as a key alone.
    const size_t sp = part.find(' ');
    if (sp == std::string::npos) {
      parts.push_back(St().accent.Render(part));
      continue;
    }
    std::string rest = part.substr(sp + 1);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    parts.push_back(St().accent.Render(part.substr(0, sp)) + " " + St().dim.Render(rest));
  }
  return joined(parts, St().dim.Render(std::string(kSep)));
}

std::pair<std::string, std::string> resultText(const remediate::Result& r) {
  const auto& s = St();
  // An error for the whole repository replaces the branch counts, which are then not shown at all.
  if (!r.Error.empty()) return {s.bad.Render("x"), s.bad.Render(clean(r.Error))};
  const auto c = r.Counts();
  // The names depend on the order of the values in Counts; a change there must be repeated here.
  const int cleanN = c[0], infected = c[1], pushed = c[2], failed = c[3], manual = c[4];
  std::vector<std::string> parts;
  if (cleanN > 0) parts.push_back(fmt::format("{} clean", cleanN));
  if (pushed > 0) parts.push_back(s.good.Render(fmt::format("{} fixed", pushed)));
  if (manual > 0) parts.push_back(s.warn.Render(fmt::format("{} need review", manual)));
  if (infected > 0) parts.push_back(s.bad.Render(fmt::format("{} INFECTED", infected)));
  if (failed > 0) parts.push_back(s.bad.Render(fmt::format("{} failed", failed)));
  // Each later test overrides the one before, so the icon shows the worst outcome: failed, then
  // infected, then need review, then good. Two clean branches, one to review and one failed give a
  // red x beside all three counts.
  std::string icon = s.good.Render("+");
  if (manual > 0) icon = s.warn.Render("!");
  if (infected > 0) icon = s.bad.Render("!");
  if (failed > 0) icon = s.bad.Render("x");
  return {icon, joined(parts, ", ")};
}

std::vector<std::string> tiles(int width, const std::vector<tile>& list) {
  // A width that is not known yet arrives as zero and is treated as 80 columns.
  if (width <= 0) width = 80;
  std::vector<std::string> boxes;
  for (const auto& t : list) {
    const Style cs = countStyle(t.style, t.count);
    boxes.push_back(Style()
                        .Border(cs.Fg())
                        .Padding(0, 2, 0, 2)
                        .Center()
                        .Render(cs.Render(std::to_string(t.count)) + "\n" + t.label));
  }
  const auto lines = termui::SplitLines(termui::JoinHorizontal(boxes));
  // The tiles appear in full or not at all; the extra 2 is the indent added below. An empty result
  // tells reportLines to write the totals as a plain list.
  if (lines.empty() || width < Width(lines[0]) + 2) return {};
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back("  " + l);
  return out;
}

std::vector<std::string> model::header(int width) const {
  const auto& s = St();
  const std::string left =
      "  " + s.badge.Render("QuorValith") + "  " + s.bold.Render("GitHub clean");
  std::string right;
  if (!login.empty()) {
    right = s.dim.Render("account ") + s.bold.Render(clean(login));
    if (!me.Source.empty()) right += s.dim.Render(" · " + clean(me.Source));
    right += "  ";
  }
  const int gap = width - Width(left) - Width(right);
  std::string title = left;
  // The account is left out when fewer than two columns would separate it from the title. The left
  // side takes 28 columns, so at width 80 an account text of 17 leaves a gap of 35.
  if (gap > 1) title = left + std::string(static_cast<size_t>(gap), ' ') + right;

  std::vector<std::string> steps;
  // Steps before this index are drawn as done, the one at it is underlined and the later ones are
  // dim.
  const int at = step();
  for (int i = 0; i < static_cast<int>(std::size(kStepNames)); ++i) {
    const std::string text = fmt::format("{} {}", i + 1, kStepNames[i]);
    if (i < at) {
      steps.push_back(s.good.Render(text));
    } else if (i == at) {
      steps.push_back(Style(s.accent).Underline().Render(text));
    } else {
      steps.push_back(s.dim.Render(text));
    }
  }
  return {title, "  " + joined(steps, s.dim.Render("  »  ")), rule(width), ""};
}

std::string model::waiting() const { return "  " + spin.View() + " " + busy + "..."; }

std::pair<std::vector<std::string>, std::string> model::viewToken(int width) const {
  const auto& s = St();
  std::vector<std::string> lines = {"  " + s.bold.Render("Sign in to GitHub"), ""};
  // While a command runs, the spinner replaces the whole form, including an earlier error, and the
  // only key offered is ctrl+c.
  if (!busy.empty()) {
    lines.push_back(waiting());
    return {lines, "ctrl+c quit"};
  }
  if (!err.empty()) {
    lines.push_back("  " + s.bad.Render("x " + clean(err)));
    lines.push_back("");
  }
  if (pasting) {
    for (const std::string& l :
         {std::string("  QuorValith needs a GitHub token to read and fix your repositories."),
          std::string("  It is used for this run only and is never written to disk."),
          std::string(), std::string("  How to create one:"),
          "    1. Open " + std::string(github::PublicWeb) + "/settings/personal-access-tokens/new",
          std::string("    2. Repository access: the repositories to clean, or all of them"),
          std::string("    3. Repository permissions > Contents: Read and write"),
          std::string("    4. Generate the token, copy it, paste it here and press Enter"),
          std::string()}) {
      lines.push_back(l);
    }
    lines.push_back(input.View(width));
    // Without accounts there is no list to return to, so esc is offered as quit.
    return {lines, std::string("enter sign in · ") +
                       (accounts.empty() ? "esc quit" : "esc back to the accounts")};
  }
  lines.push_back("  Which account's repositories do you want to check?");
  lines.push_back("");
  // The fixed last entry is measured along with the accounts, so that the notes line up under each
  // other in all rows.
  int col = Width("Use another token");
  for (const auto& a : accounts) col = std::max(col, Width(clean(accountName(a))));
  auto entry = [&](int i, const std::string& name, const std::string& note) {
    if (i == acct) {
      lines.push_back("  " + s.pointer.Render("> ") + s.bold.Render(PadRight(name, col)) + "  " +
                      s.dim.Render(note));
    } else {
      lines.push_back("    " + PadRight(name, col) + "  " + s.dim.Render(note));
    }
  };
  for (size_t i = 0; i < accounts.size(); ++i) {
    const auto& a = accounts[i];
    std::string note = clean(a.Source);
    // The check for an empty login keeps accounts without a known login from matching before
    // anyone is signed in.
    if (!login.empty() && login == a.Login) note += ", current";
    entry(static_cast<int>(i), clean(accountName(a)), note);
  }
  // This entry takes the index just past the accounts, so acct may run from 0 to accounts.size()
  // inclusive.
  entry(static_cast<int>(accounts.size()), "Use another token", "paste it on the next screen");
  lines.push_back("");
  lines.push_back(
      "  " + s.dim.Render(
                 "Another account? Log it in with `gh auth login`, or choose Use another token."));
  return {lines, "up/down move · enter choose · q quit"};
}

std::string model::earlier(const github::Repo& r) const {
  const auto& s = St();
  auto it = history.find(AsciiLower(r.FullName));
  if (it == history.end()) return s.dim.Render("not checked yet");
  const auto& h = it->second;
  // One branch that needs review outweighs any fixed ones, and a fixed one outweighs the clean
  // ones. With 3 clean, 1 pushed and none manual, the text is "fixed" followed by "4 branches".
  std::string word = h.Manual > 0   ? s.warn.Render("needs review")
                     : h.Pushed > 0 ? s.good.Render("fixed")
                                    : s.good.Render("clean");
  return word + s.dim.Render(" · " + plural(h.Clean + h.Pushed + h.Manual, "branch", "branches") +
                             " · " + clean(when(h.Last)));
}

std::pair<std::vector<std::string>, std::string> model::viewRepos(int width) const {
  const auto& s = St();
  if (!busy.empty()) return {{waiting()}, "q quit"};
  // While a repository is being added, err belongs to the input field and is shown next to it
  // further down, so the list stays on screen.
  if (!err.empty() && !adding) {
    return {{"  " + s.bad.Render("x " + clean(err))},
            "enter try again · s switch account · q quit"};
  }
  const bool ssh = !me.SSHHost.empty();
  std::vector<std::string> lines;
  int nChosen = 0;
  if (!picked.empty()) {
    // A ticked repository counts only while it is also shown, but the total covers all of them: 5
    // ticked out of 40, with 2 of the 5 hidden, reads "3 of 40 selected".
    for (const auto& r : all) nChosen += ticked(r) && shown(r) ? 1 : 0;
  }
  const std::string count = fmt::format("{} of {} selected", nChosen, all.size());
  lines.push_back("  " + s.bold.Render("Choose the repositories to check") + "   " +
                  (nChosen > 0 ? s.accent : s.dim).Render(count));
  int checked = 0;
  if (!history.empty()) {
    // Counted over the list and not over history, so entries for repositories outside this list do
    // not inflate the number or make the remainder negative.
    for (const auto& r : all) checked += history.count(AsciiLower(r.FullName)) ? 1 : 0;
  }
  if (checked > 0) {
    lines.push_back("  " +
                    s.dim.Render(fmt::format("{} verified by earlier runs, {} not checked yet.",
                                             checked, static_cast<int>(all.size()) - checked)));
  }
  if (ssh) {
    lines.push_back(
        "  " +
        s.warn.Render("SSH cannot list private repositories that are not on this computer."));
    lines.push_back(
        "  " +
        s.dim.Render(
            "Press + to add one by name, or switch to a token account for the complete list."));
  }
  if (recheck) {
    lines.push_back("  " + s.warn.Render("Recheck is on: the selected repositories are checked "
                                         "from scratch, every branch, ignoring earlier results."));
  }
  if (!hint.empty()) lines.push_back("  " + s.warn.Render(hint));
  // The filter stays visible after typing has ended as long as it holds text, which explains why
  // the list is shorter.
  if (filtering || !filter.Value().empty()) lines.push_back(filter.View(width));
  if (adding) {
    if (!err.empty()) lines.push_back("  " + s.bad.Render("x " + err));
    lines.push_back(add.View(width));
  }
  lines.push_back("");

  // vis holds indexes into all, while cur is a position in vis. Reaching a repository from the
  // cursor therefore takes both steps, all[vis[cur]].
  const auto vis = visibleAt();
  const int n = static_cast<int>(vis.size());
  const auto [first, end] = window(cur, n, bodyHeight());
  int nameW = 0, tagW = 0;
  std::string buf;
  // The columns are measured over every matching repository and not just the rows in the window,
  // so they do not jump while scrolling. shownText yields the same text that is drawn below, which
  // keeps the measured width right.
  for (size_t i : vis) {
    nameW = std::max(nameW, Width(shownText(all[i].FullName, buf)));
    tagW = std::max(tagW, Width(tagOf(all[i], from, local)));
  }
  for (int i = first; i < end; ++i) {
    const auto& r = all[vis[static_cast<size_t>(i)]];
    const bool here = i == cur;
    const std::string name = PadRight(clean(r.FullName), nameW);
    lines.push_back("  " + (here ? s.accent.Render("> ") : std::string("  ")) +
                    (ticked(r) ? s.good.Render("[x]") : s.dim.Render("[ ]")) + " " +
                    (here ? s.bold.Render(name) : name) + "  " +
                    s.dim.Render(PadRight(tagOf(r, from, local), tagW)) + "  " + earlier(r));
  }
  if (all.empty()) {
    lines.push_back(
        ssh ? "  No repository of this account was found on this computer or among its public ones."
            : "  This token cannot push to any repository.");
  } else if (vis.empty()) {
    lines.push_back("  " + s.dim.Render("Nothing matches."));
  } else if (end - first < n) {
    // first counts from zero and end is exclusive, so rows 5 to 15 of 40 are announced as "showing
    // 6-15 of 40".
    lines.push_back("  " + s.dim.Render(fmt::format("  showing {}-{} of {}", first + 1, end, n)));
  }
  // With no matching row there is nothing under the cursor, and indexing vis would read past its
  // end.
  if (cur >= 0 && cur < n) {
    auto it = local.find(AsciiLower(all[vis[static_cast<size_t>(cur)]].FullName));
    if (it != local.end() && !it->second.empty()) {
      lines.push_back("");
      lines.push_back("  " + s.dim.Render("On this computer: " + clean(tilde(it->second))));
    }
  }
  std::string hints;
  if (filtering) {
    hints = "type to filter · enter keep · esc clear";
  } else if (adding) {
    hints = "enter add · esc cancel";
  } else {
    // The words for forks and archived name what the key will do next, not the present state. The
    // last placeholder stands directly before the s of "switch account", so its text must be empty
    // or end with a separator.
    hints = fmt::format(
        "up/down move · space select · a all · n none · l local clones · u not checked yet · c "
        "recheck from scratch · / filter · f {} forks · r {} archived · {}s switch account · enter "
        "check · q quit",
        forks ? "hide" : "show", archived ? "hide" : "show", ssh ? "+ add a repository · " : "");
  }
  return {lines, hints};
}

std::pair<std::string, std::string> model::rowText(const row& r, int index) const {
  const auto& s = St();
  // A finished row shows its result even if it is still the current one. Only the current row that
  // has started gets the spinner; the others wait.
  if (r.res) return resultText(*r.res);
  if (index == at && r.started) {
    std::string text = plural(static_cast<int>(r.branches.size()), "branch", "branches") + " done";
    if (!logLine.empty()) text += s.dim.Render("   > " + clean(logLine));
    return {spin.View(), text};
  }
  return {s.dim.Render("."), s.dim.Render("waiting")};
}

std::pair<std::vector<std::string>, std::string> model::viewRun() const {
  const auto& s = St();
  const int n = static_cast<int>(rows.size());
  const std::string title =
      apply ? "Fixing and pushing " + plural(todoBranches, "branch", "branches") + " in " +
                  plural(n, "repository", "repositories") + "."
            : "Checking " + plural(n, "repository", "repositories") + ". Nothing is changed.";
  std::vector<std::string> lines = {"  " + s.bold.Render(title), ""};

  int done = 0, cleanN = 0, fixed = 0, infected = 0, review = 0, failed = 0;
  // Branches are counted as they arrive, before their repository has a result, so the figures move
  // during a long repository. A repository error adds one to failed on top of its branches, and so
  // does each status not named here, such as push-failed.
  for (const auto& r : rows) {
    if (r.res) {
      ++done;
      if (!r.res->Error.empty()) ++failed;
    }
    for (const auto& b : r.branches) {
      if (b.Status == "clean") {
        ++cleanN;
      } else if (b.Status == "pushed") {
        ++fixed;
      } else if (b.Status == "infected") {
        ++infected;
      } else if (b.Status == "manual") {
        ++review;
      } else {
        ++failed;
      }
    }
  }
  // Guards the division when there are no rows. With 3 of 8 done the fraction is 0.375, and the
  // line shows 3/8 and 38%.
  const double frac = n > 0 ? static_cast<double>(done) / n : 0.0;
  const auto [filled, empty] = ui::BarCells(24, frac);
  lines.push_back("  " + s.accent.Render(filled) + s.dim.Render(empty) + "  " +
                  s.bold.Render(fmt::format("{}/{}", done, n)) + "  " +
                  s.dim.Render(fmt::format("{:>3}%", static_cast<int>(std::lround(frac * 100)))) +
                  "  " + s.dim.Render(clock(now() - started)));
  const std::string dot = s.dim.Render(" · ");
  lines.push_back("  " + s.dim.Render("Branches so far: ") +
                  s.good.Render(fmt::format("{} clean", cleanN)) + dot +
                  (apply
                       ? s.good.Render(fmt::format("{} fixed", fixed))
                       : countStyle(s.bad, infected).Render(fmt::format("{} infected", infected))) +
                  dot + countStyle(s.warn, review).Render(fmt::format("{} need review", review)) +
                  dot + countStyle(s.bad, failed).Render(fmt::format("{} failed", failed)));
  lines.push_back("");

  // Aiming two rows past the running one keeps the next repositories in sight. With the smallest
  // page of 3, the window starts exactly at the running row, so it does not scroll away; near the
  // end, pos stops at the last row.
  const int pos = std::min(n - 1, at + 2);
  const auto [first, end] = window(pos, n, std::max(3, bodyHeight() - 3));
  int nameW = 0;
  for (const auto& r : rows) nameW = std::max(nameW, Width(clean(r.repo.FullName)));
  for (int i = first; i < end; ++i) {
    const auto [icon, text] = rowText(rows[static_cast<size_t>(i)], i);
    lines.push_back("  " + icon + " " +
                    PadRight(clean(rows[static_cast<size_t>(i)].repo.FullName), nameW) + "  " +
                    text);
  }
  if (stopping) {
    lines.push_back("");
    lines.push_back(
        "  " +
        s.warn.Render("Stopping. What is finished stays saved; the next run continues from here."));
    // Once a stop is under way, q is no longer offered, only the immediate exit.
    return {lines, "ctrl+c quit now"};
  }
  return {lines, "q stop (progress is saved)"};
}

std::vector<std::string> model::reportLines(int width) const {
  const auto& s = St();
  std::vector<std::string> lines = {"  " + s.bold.Render(apply ? "Fix finished" : "Check finished"),
                                    ""};
  // Adds two different units: repositories that failed as a whole and single branches that failed.
  const int failedN = sum.Errors + sum.Failed;
  const auto t = tiles(
      width, {{"repositories", sum.Repos, s.bold},
              {"clean", sum.Clean, s.good},
              apply ? tile{"fixed", sum.Pushed, s.good} : tile{"infected", sum.Infected, s.bad},
              {"need review", sum.Manual, s.warn},
              {"failed", failedN, s.bad}});
  // Used only in the plain list; below the tiles, the earlier fixes get a sentence of their own.
  // Five pushed with two from before read "5 (2 in earlier runs)".
  std::string pushedText = std::to_string(sum.Pushed);
  if (sum.PushedEarlier >= 1) pushedText += fmt::format(" ({} in earlier runs)", sum.PushedEarlier);
  if (!t.empty()) {
    lines.insert(lines.end(), t.begin(), t.end());
    if (sum.PushedEarlier > 0) {
      lines.push_back(
          "  " + s.dim.Render(fmt::format("{} of the fixed branches were fixed in earlier runs.",
                                          sum.PushedEarlier)));
    }
  } else {
    auto item = [&](std::string_view label, const std::string& value) {
      lines.push_back("  " + PadRight(label, 27) + " " + value);
    };
    item("Repositories:", std::to_string(sum.Repos));
    item("Branches clean:", std::to_string(sum.Clean));
    if (apply) {
      item("Branches fixed and pushed:", s.good.Render(pushedText));
    } else {
      item("Branches infected:", s.bad.Render(std::to_string(sum.Infected)));
      if (sum.Pushed > 0) item("Branches fixed and pushed:", pushedText);
    }
    if (failedN > 0) item("Failed:", s.bad.Render(std::to_string(failedN)));
    if (sum.Manual > 0) item("Need manual review:", s.warn.Render(std::to_string(sum.Manual)));
  }

  for (const auto& r : results) {
    const std::string repo = clean(r.Repo);
    if (!r.Error.empty()) {
      lines.push_back("");
      lines.push_back("  " + s.bad.Render("x " + repo + ": " + clean(r.Error)));
      // A repository that failed as a whole gets this one line; its branches and history findings
      // are skipped.
      continue;
    }
    for (const auto& b : r.Branches.value_or(std::vector<remediate::Branch>{})) {
      const std::string name = repo + " @ " + clean(b.Name);
      const std::string files = plural(static_cast<int>(b.Fixed.size()), "file", "files");
      auto entry = [&](const Style& st, std::string_view mark, const std::string& text) {
        lines.push_back("");
        lines.push_back("  " + st.Render(std::string(mark) + name) + "  " + text);
      };
      auto fixedFiles = [&] {
        for (const auto& f : b.Fixed) lines.push_back("      - " + clean(f));
      };
      // Clean branches and those already pushed by an earlier run appear only in the totals, which
      // keeps the list to what is new or needs action.
      if (b.Status == "clean" || (b.Status == "pushed" && b.Resumed)) continue;
      if (b.Status == "infected") {
        entry(s.bad, "! ", fmt::format("INFECTED, {} would be fixed", files));
        fixedFiles();
      } else if (b.Status == "pushed") {
        entry(s.good, "+ ", fmt::format("fixed {}, pushed {}", files, clean(b.Commit)));
        fixedFiles();
      } else if (b.Status == "push-failed") {
        entry(s.bad, "x ", "fixed here, but GitHub refused the push: " + clean(b.Error));
        fixedFiles();
      } else if (b.Status == "manual") {
        entry(s.warn, "! ", "needs review: findings QuorValith does not fix automatically");
        for (const auto& f : b.Findings) {
          // Only findings of High severity and above are listed under a branch that needs review.
          if (f.Severity < findings::Severity::High) continue;
          lines.push_back("      ! " + clean(f.Title) + "  " + s.dim.Render(clean(f.Path)));
        }
      } else {
        entry(s.bad, "x ", clean(b.Error));
      }
    }
    // These belong to the repository and not to a branch, so they are listed even when every
    // branch above was skipped as clean.
    if (!r.History.empty()) {
      lines.push_back("");
      for (const auto& f : r.History) {
        lines.push_back("  " + s.warn.Render("history") + " " + repo + ": " + clean(f.Title));
      }
    }
  }

  lines.push_back("");
  // At most one of these closings is written. A check that offers no fix but left branches to
  // review, errors or failures gets none of them, so the message that no malware was found does
  // not appear beside open problems.
  if (!apply && todoBranches > 0) {
    lines.push_back("  " + s.bold.Render(fmt::format("Press Enter to fix and push {} in {}.",
                                                     plural(todoBranches, "branch", "branches"),
                                                     plural(static_cast<int>(todo.size()),
                                                            "repository", "repositories"))));
    lines.push_back("  Nothing has been changed so far.");
  } else if (!apply && sum.Manual + sum.Errors + sum.Failed == 0) {
    lines.push_back("  " + s.good.Render("No malware was found in these repositories."));
  } else if (apply && sum.PushedNow() > 0) {
    lines.push_back("  " + s.good.Render("The fixes are pushed. Now:"));
    lines.push_back(
        "    1. Rotate this token and every secret those repositories or their CI could read.");
    lines.push_back("    2. Review GitHub > Settings > Applications and Deploy keys.");
    lines.push_back("    3. Ask collaborators to git pull.");
    lines.push_back("  The original files are in quarantine: quorvalith history");
  }
  // Separate from the closings above, so this advice also follows a run in which some fixes were
  // pushed and others failed.
  if (failedN > 0) {
    lines.push_back(
        "  Protected branches: allow the push temporarily or open a PR from a clean branch.");
    lines.push_back("  Archived repositories must be unarchived first.");
  }
  return lines;
}

std::pair<std::vector<std::string>, std::string> model::viewReport() {
  // The 8 lines cover the four of the header, a blank line, the rule and two lines of hints. A
  // terminal of 30 lines leaves 22 for the report; an unknown height gives 16.
  const int page = h > 0 ? std::max(3, h - 8) : 16;
  auto lines = reportLines(w);
  const int total = static_cast<int>(lines.size());
  // The number of lines is known only here, since it depends on the width, so the position is
  // corrected at drawing time. With 40 lines and a page of 22, scroll stops at 18, and after the
  // window has grown it moves back by itself.
  scroll = std::clamp(scroll, 0, std::max(0, total - page));
  const int end = std::min(total, scroll + page);
  std::vector<std::string> shownLines(lines.begin() + scroll, lines.begin() + end);
  std::string hints =
      final ? "b back to the list · s switch account · enter quit"
            : "enter fix and push · b back to the list · q quit without changing anything";
  if (total > page) hints = "up/down scroll · " + hints;
  return {shownLines, hints};
}

std::pair<std::vector<std::string>, std::string> model::viewConfirm() const {
  const auto& s = St();
  const std::string text =
      s.bold.Render(
          fmt::format("Fix and push {} in {}?", plural(todoBranches, "branch", "branches"),
                      plural(static_cast<int>(todo.size()), "repository", "repositories"))) +
      "\n\nEach infected branch gets one normal commit, \"security: remove malware\", and that "
      "commit is pushed to GitHub as " +
      s.bold.Render(clean(login)) +
      ".\nHistory is not rewritten and nothing is force-pushed.\nThe original files are kept in "
      "quarantine on this computer.";
  // Leaves 8 columns beside the box within fixed limits: a terminal of 60 gives 52, one of 100
  // gives 84, and an unknown width gives 72.
  const int boxWidth = w > 0 ? std::clamp(w - 8, 20, 84) : 72;
  const std::string box =
      Style().Border(Color::Yellow).Padding(1, 2, 1, 2).Width(boxWidth).Render(text);
  std::vector<std::string> lines;
  for (const auto& l : termui::SplitLines(box)) lines.push_back("  " + l);
  return {lines, "y fix and push · n go back"};
}

std::string model::View() {
  const int width = w > 0 ? w : 80;
  std::vector<std::string> lines = header(width);
  std::pair<std::vector<std::string>, std::string> body;
  switch (scr) {
    case scrSignIn:
      body = viewToken(width);
      break;
    case scrRepos:
      body = viewRepos(width);
      break;
    case scrRun:
      body = viewRun();
      break;
    case scrReport:
      body = viewReport();
      break;
    case scrConfirm:
      body = viewConfirm();
      break;
  }
  lines.insert(lines.end(), body.first.begin(), body.first.end());
  lines.push_back("");
  lines.push_back(rule(width));
  // Of the 4 columns held back, 2 are the indent added to each hint line and 2 stay free at the
  // right.
  for (const auto& l : wrapKeys(body.second, width - 4)) lines.push_back("  " + styleKeys(l));

  // Only these two screens may turn a long line into several. The others cut it to one row,
  // because they page by counting lines and an extra row would push the frame past its planned
  // height.
  const bool wrap = scr == scrSignIn || scr == scrConfirm;
  std::string frame;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> out = {lines[i]};
    if (Width(lines[i]) > width) {
      if (wrap) {
        out = termui::Wrap(lines[i], std::max(1, width - 2), true);
        // Wrapping at two columns less leaves room for the indent, so continuation lines still fit
        // the width.
        for (size_t j = 1; j < out.size(); ++j) out[j] = "  " + out[j];
      } else {
        out = {termui::Truncate(lines[i], width)};
      }
    }
    for (const auto& l : out) {
      // Puts line breaks between lines and none at the end. The test on i keeps the break when the
      // first line is empty and frame has no text yet.
      if (!frame.empty() || i > 0) frame += "\n";
      frame += l;
    }
  }
  return frame;
}

}  // namespace qv::tui
