#pragma once

// The console program the app carries: written beside the app (the AppImage's folder when
// it runs from one), asked for its version, and run with "install --app-path" to turn
// protection on, which installs the guard and records that the app manages it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/env.h"
#include "desktop/log.h"
#include "desktop/runcmd.h"

namespace qv::desktop {

// The console program of the same build, as data; empty in builds that carry none (then
// nothing is written and every check of the written file passes).
std::string_view embeddedCLI();

inline constexpr std::chrono::seconds kVersionLimit{10};
inline constexpr std::chrono::minutes kInstallLimit{5};

// The version a program file reports; an error when it cannot tell.
using VersionQuery = std::function<Result<std::string>(const std::string& path)>;

// One leading "v" removed, then not empty and beginning with a digit.
bool validVersion(std::string_view v);

// The version in the output of "version": the first word after "QuorValith " on the first
// line that has one that is "dev", or a valid version of digits, letters, ".", "-" and
// "+" only (one leading "v" removed); empty when no line has one.
std::string ParseCLIVersion(std::string_view output);

// Whether the file at path is a newer console program than the app: only a copy the
// installer's record in dataDir holds (path and SHA-256) is asked at all; then its version
// must be valid, not withdrawn and greater than a valid appVersion.
bool newerCLI(const std::string& path, std::string_view appVersion, const VersionQuery& query,
              const std::string& dataDir);

// Writes bytes to target unless the file there is equal or a newer console program
// (newerCLI), through a temporary file ".quorvalith-cli-*" beside it (mode 0755) renamed
// over it; the written copy is recorded in dataDir's installer record. True when it wrote.
// A failed rename wraps ErrCLIInUse: "%w: replace <target>: <reason>".
Result<bool> EnsureCLI(const std::string& target, std::string_view bytes,
                       std::string_view appVersion, const VersionQuery& query,
                       const std::string& dataDir);

// The file at path is the built-in program (or a newer recorded one); otherwise an error
// wrapping ErrCLIMissing.
Status CheckEmbeddedCLI(const std::string& path, std::string_view bytes,
                        std::string_view appVersion, const VersionQuery& query,
                        const std::string& dataDir);

// The console program ("quorvalith", "quorvalith.exe" on Windows) in the folder of the
// app's stable path, links resolved; ErrCLIMissing when there is no such file, it is a
// folder, or it is the app itself.
Result<std::string> findCLI(std::string_view os, const std::string& appPath);
Result<std::string> FindCLI(const std::string& appPath);

// "version" of program within kVersionLimit (and ctx); runner none: outputRunner.
Result<std::string> BundledCLIVersion(const Context& ctx, const CmdRunner& runner,
                                      const std::string& program);
// BundledCLIVersion with no limit of the caller's own and the default runner.
Result<std::string> cliVersionOf(const std::string& path);

// Where the app keeps its console program: the app's stable path (the AppImage when it
// runs from one), whether that place is temporary, the built-in bytes, and the home folder
// whose installer record tells the copies written by this program.
struct BundleSite {
  std::string AppPath;
  bool Temporary = false;
  std::string_view Bytes;
  std::string DataDir;
};
Result<BundleSite> RunningBundleSite();

// Writes the built-in program beside the app (EnsureCLI) and logs "bundled CLI written to
// <path>" when it did.
Status ensureCLIBeside(const BundleSite& site, std::string_view appVersion, const LogFn& log);
// The same for the running app; nothing to do when it carries no program.
Status ensureBundledCLI(std::string_view appVersion, const LogFn& log);

// Turning protection on: AppPath is the app's stable path, CLI the console program (empty:
// missing), Runner none means logRunner(LogPath).
struct Setup {
  std::string AppPath;
  std::string CLI;
  CmdRunner Runner;
  std::string LogPath;

  // Runs CLI "install --app-path AppPath" within kInstallLimit, one install of this
  // process at a time. A failure is ErrInstallFailed with the last 20 lines of output, or
  // "It took too long." after a time limit, or the error's text.
  Status TurnOn(const Context& ctx) const;
  // The same run, for taking over or refreshing a running guard.
  Status Adopt(const Context& ctx) const { return TurnOn(ctx); }
};

// The app's setup step before every install run: the program written beside the app, then
// found and checked. Both passing, a Setup for the stable path and that program (default
// runner and log), or ErrTemporaryLocation from a temporary place; otherwise the write's
// error when there was one, else the lookup's or the check's.
Result<Setup> setupFor(const BundleSite& site, std::string_view appVersion, const LogFn& log);
Result<Setup> BundledSetup(std::string_view appVersion, const LogFn& log);
// The version of the program the setup step finds (BundledCLIVersion).
Result<std::string> BundledVersion(const Context& ctx, std::string_view appVersion,
                                   const LogFn& log);

}  // namespace qv::desktop
