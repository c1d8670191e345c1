#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace qv::protect {

// Runs this program once more with administrator rights, through the system's consent
// prompt, for the few steps (the system-wide network block) that need them.

// Elevated runs other than a terminal password prompt are stopped after 300 seconds.
inline constexpr std::chrono::seconds kElevateLimit{300};

// One way to run the program elevated.
struct ElevateCandidate {
  std::string name;  // what the user is told: "pkexec", "sudo", "powershell", "osascript"
  std::string program;
  std::vector<std::string> args;
  bool terminal = false;  // asks for a password on the terminal: runs attached, no limit

  bool operator==(const ElevateCandidate&) const = default;
};

struct ElevateResult {
  int code = 0;
  std::string text;
};

// True when QUORVALITH_NO_BLOCK or CI is set to a non-empty value.
bool ElevationDisabled();

// The ways to run exe with args elevated, best first. lookPath answers a program's path
// (empty when missing); getenv answers a variable (empty when unset).
std::vector<ElevateCandidate> ElevateCommand(
    const platform::Info& p, const std::string& exe, const std::vector<std::string>& args,
    bool preferGUI, const std::function<std::string(const std::string&)>& lookPath,
    const std::function<std::string(const std::string&)>& getenv, bool tty);

// Tries each candidate until one exits 0: (0, its name); (125, ...) when elevation is
// disabled, (127, ...) when there is no way to elevate, else (1, the last failure).
ElevateResult Elevate(const platform::Info& p, const std::string& exe,
                      const std::vector<std::string>& args, bool preferGUI);

// Whether the controlling terminal can be opened for reading and writing; false on Windows.
bool haveTTY(const platform::Info& p);

// The last line of the text trimmed at both ends.
std::string lastLine(std::string_view text);

// Seams of Elevate: the program lookup, the terminal test and the attached run of a
// terminal candidate (code, or 127 with the reason when it cannot start).
extern std::function<std::string(const std::string&)> elevateLookPath;
extern std::function<bool()> elevateTTY;
extern std::function<platform::RunResult(const platform::Command&)> runAttached;

}  // namespace qv::protect
