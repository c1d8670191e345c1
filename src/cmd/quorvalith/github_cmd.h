#pragma once

// The `github` command: connect this program to a GitHub account by the device sign-in and
// show that connection.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "ghauth/ghauth.h"

namespace qv::cli {

int cmdGitHub(const std::vector<std::string>& args);
int githubConnect(const std::string& dataDir, bool openTheBrowser);
int githubStatus(const std::string& dataDir);

// The "Key:" row: how long the key has left, rounded to the minute, with its local time.
std::string keyLife(std::optional<ghauth::Time> expiry, ghauth::Time now);

// Whether the verification address GitHub sent may be handed to the browser: https (or the
// test's loopback base) on the web base's own host, never anything an opener could take for
// an option.
bool openableAddress(const std::string& address, const std::string& webBase);

// Replaceable package values. openBrowser starts the desktop's handler for an address
// without waiting and tells whether it started.
extern std::function<bool(const std::string& address)> openBrowser;
extern std::function<ghauth::DeviceLogin(std::string clientID)> newDeviceLogin;
extern std::function<ghauth::Store(const std::string& dataDir)> openGitHubStore;
// The login of the key's user, asked of the GitHub API.
extern std::function<ghauth::Time()> githubClock;

void registerGitHub();

}  // namespace qv::cli
