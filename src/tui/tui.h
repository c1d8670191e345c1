#pragma once

// The guided screens of the GitHub clean-up: full-screen steps that sign in, choose
// repositories, check them, show what was found and, after a confirmation, fix and push.
// Checking and fixing are the clean session's; the screens only lead and show.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "ghclean/ghclean.h"
#include "termui/termui.h"

namespace qv::tui {

// The git repository folders found on this computer; walked afresh on every call.
using RepoDirs = std::function<std::vector<std::string>()>;

struct Outcome {
  int code = 0;                // the exit code of the last pass that reached its report
  std::optional<Error> err{};  // the event loop's own failure (an unusable terminal)
  // A pass or another command was still running when the loop ended; it is not waited
  // for, so the caller must end the process at once instead of returning.
  bool unfinished = false;
};

// Runs the screens on the terminal until the user leaves. The session is filled by the
// caller except Token and SSHCommand, which each pass sets from the account signed in with.
// A stopped pass prints its closing line to out once the normal screen is back.
Outcome Run(ghclean::Session& s, RepoDirs repoDirs, std::ostream& out, termui::Options o = {});

}  // namespace qv::tui
