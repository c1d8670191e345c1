#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// The pure parts of the machine checks for remote-access traces, credentials, editors and
// the hosts file, apart from the reading they sit behind.

namespace qv::scan {

// Whether the text holds something that looks like a stored credential (case-sensitive).
bool hasCredential(std::string_view text);

// The keys of an authorized_keys text: lines with content whose first byte is not "#".
int countAuthorizedKeys(std::string_view text);

// The public package and code hosts a hosts file must not redirect.
extern const std::vector<std::string> publicHosts;

// The trimmed hosts-file lines that redirect a public host. Loopback and null-route lines
// naming a known malicious host are sink holes (our own block among them) and pass.
std::vector<std::string> hostsRedirects(std::string_view text,
                                        const std::vector<std::string>& maliciousHosts);

// npm's global package folder, worked out the way npm does from its settings (the
// environment, the user and global settings files) and the location of node, without
// running npm. Empty when none of these gives a prefix.
std::string npmGlobalRoot(const platform::Info& info);

// Finds a program on the search path; replaceable in tests.
extern std::function<std::string(const std::string&)> lookProgram;

}  // namespace qv::scan
