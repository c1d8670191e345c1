#pragma once

// The `ui` command: checks for an interactive terminal and git, prepares the progress store
// and a clean session, and hands the terminal to the guided screens.

#include <functional>
#include <string>
#include <vector>

#include "app.h"

namespace qv::cli {

int cmdUI(const std::vector<std::string>& args);
// The git repository folders under the scan roots, walked afresh on every call.
std::vector<std::string> repoDirs(const Ctx& c);
// Waits for one line of standard input before a failure closes the window (replaceable).
extern std::function<void()> waitForEnter;

void registerUI();

}  // namespace qv::cli
