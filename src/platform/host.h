#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

// Facts about the running system, as the scan reports and the network block show them.
struct HostFacts {
  std::string Platform;         // distribution or product, e.g. "debian"
  std::string PlatformVersion;  // e.g. "12"
  std::string KernelVersion;    // e.g. "6.1.0-18-amd64"
  int64_t BootTime = 0;         // Unix seconds; 0 when unknown
};

// Reads the host facts of the running system; fails only when the kernel version is unknown.
Result<HostFacts> ReadHostFacts();

// The OS name for people from the host facts of an OS: "Linux <kernel>", "macOS <version>",
// "<platform> <version>" on Windows, and os itself when the facts could not be read.
std::string DisplayNameFor(std::string_view os, const Result<HostFacts>& facts);

// Parses /etc/os-release: KEY=value lines, values optionally quoted.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);

// The "btime" line of /proc/stat; 0 when missing or malformed.
int64_t ParseBootTime(std::string_view procStat);

// Go's architecture name for a machine name of uname ("x86_64" is "amd64").
std::string GoArch(std::string_view machine);

// The target of /proc/self/exe without the " (deleted)" mark of a replaced executable.
std::string TrimDeleted(std::string_view link);

}  // namespace qv::platform
