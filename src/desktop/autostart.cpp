/*
 * Turns start at login on and off by writing, removing and reading one desktop entry.
 * EnableAutostart finds the app's stable path, has AutostartEntry build the text around the
 * command from DesktopExec, and writes it in one step; AutostartEnabled reads the file back and
 * asks EntryHidden. No state is kept in memory, so a change made by the desktop's own settings is
 * seen at the next read.
 */
#include "desktop/autostart.h"

#include <unistd.h>

#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "desktop/errors.h"
#include "desktop/location.h"
#include "helpers/helpers.h"

namespace qv::desktop {
namespace {

constexpr int64_t kMaxEntry = 1 << 20;

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and count as
// control characters.
bool controlChar(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One argument quoted as the Exec key's own rules want it.
std::string quoteArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::string> AutostartPath(std::string_view appID, const EnvLookup& env) {
  auto dir = UserConfigDir(env);
  if (!dir) return Fail(dir.error());
  return JoinPath(JoinPath(*dir, "autostart"), std::string(appID) + ".desktop");
}

Result<std::string> DesktopExec(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::string quoted;
  for (const auto& w : words) {
    for (unsigned char c : w) {
      if (controlChar(c)) return Fail(Errorf("autostart: cannot start {} at login", Quote(w)));
    }
    if (!quoted.empty()) quoted += ' ';
    quoted += quoteArg(w);
  }
  // The value is also a string value (backslashes doubled) with field codes (% doubled).
  std::string out;
  // This pass must follow the quoting, so that the backslashes added there are doubled too: '$'
  // becomes \$ and then \\$, and a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> AutostartEntry(const std::string& program) {
  auto exec = DesktopExec(program, {"--hidden"});
  if (!exec) return Fail(exec.error());
  return "[Desktop Entry]\nType=Application\nName=QuorValith\nExec=" + *exec + "\nTerminal=false\n";
}

bool EntryHidden(std::string_view text) {
  bool inEntry = false;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the rest, so a last line without a line
    // end is still read.
    std::string_view line = TrimAsciiSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with('[')) {
      // Each group header switches the state, so a Hidden key in another group is ignored.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimAsciiSpace(line.substr(0, eq)) == "Hidden" &&
        TrimAsciiSpace(line.substr(eq + 1)) == "true") {
      return true;
    }
  }
  return false;
}

qv::Status EnableAutostart(const std::string& entryPath, const std::string& exe,
                           const EnvLookup& env) {
  if (exe.empty()) return Fail("autostart: the running program's path is unknown");
  CurrentPlace place = CurrentLocation(exe, env);
  // Checked before anything is written, since an entry for a temporary place would point at a path
  // that may be gone by the next login.
  if (place.Location.Temporary) return Fail(TemporaryLocationError(place.Location.Message));
  auto entry = AutostartEntry(place.Path);
  if (!entry) return Fail(entry.error());
  if (auto ok = atomicfile::WriteMode(entryPath, *entry, 0644); !ok) {
    return Fail(Wrap("autostart", ok.error()));
  }
  return {};
}

qv::Status DisableAutostart(const std::string& entryPath) {
  if (::unlink(entryPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(SysError("autostart: remove " + entryPath, errno));
  }
  return {};
}

Result<bool> AutostartEnabled(const std::string& entryPath) {
  auto text = helpers::ReadWhole(entryPath, kMaxEntry);
  if (!text) {
    // Only a missing file means off; another read error is passed on, so that "off" is not
    // reported for an entry that could not be read.
    if (text.error().Is(ErrNotFound)) return false;
    return Fail(Wrap("autostart", text.error()));
  }
  return !EntryHidden(*text);
}

}  // namespace qv::desktop
