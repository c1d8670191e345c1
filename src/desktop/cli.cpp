/*
 * Keeps the console program built into the app as a file beside it and runs that file to turn
 * protection on. The setup step finds the app's stable path, writes the built-in bytes there if
 * needed, then looks the file up again and checks it before a Setup is handed out. Writing and
 * checking share one rule: a file is accepted when its hash equals the built-in one or when it is
 * a recorded, newer copy. Setup::TurnOn then runs the install under a lock shared by the whole
 * process, with one time limit over waiting and running.
 */
#include "desktop/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "desktop/errors.h"
#include "desktop/location.h"
#include "helpers/helpers.h"
#include "platform/platform.h"
#include "service/service.h"
#include "update/release.h"

// The two ends of the program's bytes, from the assembler file the build generates.
extern "C" const char qv_embedded_cli_begin[];
// Only the addresses matter: this symbol lies just past the last byte, so the distance between the
// two is the program's size.
extern "C" const char qv_embedded_cli_end[];

namespace qv::desktop {

namespace {

// Install runs of this process, one at a time: two runs never stop guards, copy the
// program or truncate the setup log at once.
std::timed_mutex installMu;

std::string_view stripV(std::string_view v) {
  // Only one letter goes: "vv1.2" becomes "v1.2", which validVersion then refuses.
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

// An empty text passes, so callers pair this with validVersion.
bool versionChars(std::string_view w) {
  for (char c : w) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string resolve(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  // canonical fails when the path does not exist; the path is then used as given.
  return ec ? path : p.string();
}

// Writes bytes to a fresh ".quorvalith-cli-*" file in dir with mode 0755; its path.
Result<std::string> writeTemp(const std::string& dir, std::string_view bytes) {
  // The file is created in the target's own folder because rename cannot move a file between file
  // systems.
  std::string tmp = JoinPath(dir, ".quorvalith-cli-XXXXXX");
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("create temporary file in " + dir, errno));
  auto fail = [&tmp](Error e) -> Result<std::string> {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto w = WriteAll(fd.Get(), bytes); !w) return fail(w.error());
  // The descriptor is taken out of its owner so that the result of close can be seen; a write
  // error may show up only there.
  const int raw = fd.Release();
  if (::close(raw) != 0) return fail(SysError("close " + tmp, errno));
  // mkostemp creates the file readable and writable for its owner only, so it could not be run
  // without this.
  if (::chmod(tmp.c_str(), 0755) != 0) return fail(SysError("chmod " + tmp, errno));
  return tmp;
}

bool deadlineExpired(const Error& e, const Context& ctx) {
  // A time limit can show in two ways: as the run's own error, or as some other error from a run
  // that was stopped while ctx had already expired.
  return e.Is(ErrDeadlineExceeded) || (ctx.Done() && ctx.Reason().Is(ErrDeadlineExceeded));
}

// Waits for the install lock while ctx lasts.
bool lockInstall(const Context& ctx) {
  // Waits in steps of 100 ms, so a cancelled or expired ctx is noticed soon even while another
  // install holds the lock. The lock is tried before ctx is looked at. On true the caller owns the
  // lock and must release it.
  while (!installMu.try_lock_for(std::chrono::milliseconds(100))) {
    if (ctx.Done()) return false;
  }
  return true;
}

}  // namespace

std::string_view embeddedCLI() {
  return {qv_embedded_cli_begin, static_cast<size_t>(qv_embedded_cli_end - qv_embedded_cli_begin)};
}

bool validVersion(std::string_view v) {
  v = stripV(v);
  // Only the first character is judged, so "1/x" passes; ParseCLIVersion adds versionChars for the
  // rest.
  return !v.empty() && v.front() >= '0' && v.front() <= '9';
}

std::string ParseCLIVersion(std::string_view output) {
  constexpr std::string_view kMarker = "QuorValith ";
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    const std::string_view line = output.substr(0, nl);
    // The line is taken off before it is examined, so each continue below moves on to the next
    // one. A break at the very end leaves an empty rest and ends the loop.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    const size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    const auto words = SplitFields(line.substr(at + kMarker.size()));
    if (words.empty()) continue;
    // "QuorValith v1.4.2" gives "1.4.2". A word that is no version, as in "QuorValith is ready",
    // does not end the search; later lines are still tried.
    const std::string_view word = stripV(words[0]);
    if (word == "dev") return "dev";
    if (validVersion(word) && versionChars(word)) return std::string(word);
  }
  return "";
}

bool newerCLI(const std::string& path, std::string_view appVersion, const VersionQuery& query,
              const std::string& dataDir) {
  // An app version such as "dev" is not valid, so no copy counts as newer and EnsureCLI replaces a
  // file that differs.
  if (!query || !validVersion(appVersion)) return false;
  // A file answers with any version it likes: only a copy on the installer's record is
  // asked, so an unknown file is never run.
  if (!service::IsRecorded(dataDir, path)) return false;
  auto v = query(path);
  if (!v) return false;
  // The comparison is strict: a copy with the app's own version but other bytes is not newer and
  // gets replaced.
  return validVersion(*v) && !update::IsWithdrawn(*v) &&
         update::CompareVersions(*v, appVersion) > 0;
}

Result<bool> EnsureCLI(const std::string& target, std::string_view bytes,
                       std::string_view appVersion, const VersionQuery& query,
                       const std::string& dataDir) {
  if (bytes.empty()) return false;
  auto have = service::FileHash(target);
  // Without a hash, as when no file is there yet, nothing is compared and the program is written.
  if (have) {
    if (*have == helpers::SHA256Hex(bytes)) return false;
    if (newerCLI(target, appVersion, query, dataDir)) return false;
  }
  auto tmp = writeTemp(DirName(target), bytes);
  if (!tmp) return Fail(tmp.error());
  // rename swaps the file in one step, so target holds either the old program or the complete new
  // one, not a half-written mix.
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    // Kept at once, because unlink may change errno before the message is built.
    const int e = errno;
    ::unlink(tmp->c_str());
    return Fail(Error(ErrCLIInUse, fmt::format("{}: replace {}: {}", ErrCLIInUse.text, target,
                                               std::strerror(e))));
  }
  // The copy is on the record, so a later newer copy of it can be told from a foreign file.
  (void)service::RecordInstalled(dataDir, target);
  return true;
}

Status CheckEmbeddedCLI(const std::string& path, std::string_view bytes,
                        std::string_view appVersion, const VersionQuery& query,
                        const std::string& dataDir) {
  if (bytes.empty()) return {};
  auto have = service::FileHash(path);
  if (!have) {
    return Fail(Error(ErrCLIMissing, fmt::format("{}: {}", ErrCLIMissing.text, have.error())));
  }
  // The hash is compared first, so the file is run for its version only when it differs. Accepting
  // a newer copy mirrors EnsureCLI, which leaves such a file in place.
  if (*have == helpers::SHA256Hex(bytes) || newerCLI(path, appVersion, query, dataDir)) return {};
  return Fail(Error(ErrCLIMissing, fmt::format("{}: {} differs from the CLI built into the app",
                                               ErrCLIMissing.text, path)));
}

Result<std::string> findCLI(std::string_view os, const std::string& appPath) {
  const std::string app = resolve(appPath);
  const std::string cli = JoinPath(DirName(app), os == "windows" ? "quorvalith.exe" : "quorvalith");
  struct stat st {};
  // The app may itself carry the console program's name; without the last test it would be taken
  // for its own helper and run with "install".
  if (::stat(cli.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || cli == app) {
    return Fail(ErrCLIMissing);
  }
  return cli;
}

Result<std::string> FindCLI(const std::string& appPath) {
  return findCLI(platform::New().OS, appPath);
}

Result<std::string> BundledCLIVersion(const Context& ctx, const CmdRunner& runner,
                                      const std::string& program) {
  if (program.empty()) return Fail(ErrCLIMissing);
  // Derived from ctx, so whichever limit is reached first ends the run.
  const Context limited = ctx.WithTimeout(kVersionLimit);
  RunAnswer a =
      runner ? runner(limited, program, {"version"}) : outputRunner(limited, program, {"version"});
  // Err is a status and not a flag: it is true when the run succeeded.
  if (!a.Err) return Fail(Wrap(fmt::format("{} version", program), a.Err.error()));
  std::string v = ParseCLIVersion(a.Output);
  if (!v.empty()) return v;
  // The last lines of the output go into the error, to show what the program said instead of a
  // version.
  return Fail(Errorf("{} version: no version in {}", program, Quote(lastLines(a.Output, 3))));
}

Result<std::string> cliVersionOf(const std::string& path) {
  // Has the form of a VersionQuery, so the write and the check can both pass it on as the way to
  // ask a file.
  return BundledCLIVersion(Context(), nullptr, path);
}

Status ensureCLIBeside(const BundleSite& site, std::string_view appVersion, const LogFn& log) {
  if (site.Bytes.empty()) return {};
  // Links are followed first, so the program lands beside the real app file and not beside a link
  // to it, in the folder findCLI searches.
  const std::string target = JoinPath(DirName(resolve(site.AppPath)), "quorvalith");
  auto wrote = EnsureCLI(target, site.Bytes, appVersion, cliVersionOf, site.DataDir);
  if (!wrote) return Fail(wrote.error());
  if (*wrote && log) log(fmt::format("bundled CLI written to {}", target));
  return {};
}

Result<BundleSite> RunningBundleSite() {
  const std::string exe = platform::Exe();
  if (exe.empty()) return Fail("cannot locate the running executable");
  const CurrentPlace place = CurrentLocation(exe);
  return BundleSite{place.Path, place.Location.Temporary, embeddedCLI(), platform::New().DataDir()};
}

Status ensureBundledCLI(std::string_view appVersion, const LogFn& log) {
  // Asked first, so a build that carries no program does not fail over an executable it cannot
  // locate.
  if (embeddedCLI().empty()) return {};
  auto site = RunningBundleSite();
  if (!site) return Fail(site.error());
  return ensureCLIBeside(*site, appVersion, log);
}

Result<Setup> setupFor(const BundleSite& site, std::string_view appVersion, const LogFn& log) {
  // A failed write does not end the setup here: its error is kept while the file is looked up and
  // checked.
  const Status written = ensureCLIBeside(site, appVersion, log);
  auto cli = FindCLI(site.AppPath);
  Status checked = cli ? CheckEmbeddedCLI(*cli, site.Bytes, appVersion, cliVersionOf, site.DataDir)
                       : Status(Fail(cli.error()));
  // The write's error goes first because it tells why the file is missing or differs; the lookup
  // or the check would name only the effect.
  if (!checked) return Fail(!written ? written.error() : checked.error());
  // Tested last, so a missing or differing program is reported ahead of the temporary place.
  if (site.Temporary) return Fail(TemporaryLocationError(std::string(kTemporaryLocationMessage)));
  Setup s;
  s.AppPath = site.AppPath;
  s.CLI = *cli;
  return s;
}

Result<Setup> BundledSetup(std::string_view appVersion, const LogFn& log) {
  auto site = RunningBundleSite();
  if (!site) return Fail(site.error());
  return setupFor(*site, appVersion, log);
}

Result<std::string> BundledVersion(const Context& ctx, std::string_view appVersion,
                                   const LogFn& log) {
  // Asking for the version goes through the whole setup step, so it may write the program. ctx
  // limits only the version run after it.
  auto setup = BundledSetup(appVersion, log);
  if (!setup) return Fail(setup.error());
  return BundledCLIVersion(ctx, nullptr, setup->CLI);
}

Status Setup::TurnOn(const Context& ctx) const {
  if (CLI.empty()) return Fail(ErrCLIMissing);
  const CmdRunner run = Runner ? Runner : logRunner(LogPath);
  // Set before the lock is taken, so waiting counts too: after two minutes behind another install,
  // three are left for the run.
  const Context limited = ctx.WithTimeout(kInstallLimit);
  RunAnswer a;
  if (lockInstall(limited)) {
    // The lock is already held; the guard adopts it and gives it back when this block ends, before
    // the answer is worked on.
    std::lock_guard lock(installMu, std::adopt_lock);
    a = run(limited, CLI, {"install", "--app-path", AppPath});
  } else {
    // The program was not started, so the reason the wait ended stands in for the run's error and
    // takes the same path below.
    a.Err = Fail(limited.Reason());
  }
  if (a.Err) return {};
  std::string output = lastLines(a.Output, kAnswerLines);
  // The program's own words are preferred; the fixed sentence or the error's text is used only
  // when it printed nothing but blanks.
  if (TrimAsciiSpace(output).empty()) {
    output = deadlineExpired(a.Err.error(), limited) ? "It took too long." : a.Err.error().Text();
  }
  return Fail(InstallFailed(std::move(output), a.Err.error()));
}

}  // namespace qv::desktop
