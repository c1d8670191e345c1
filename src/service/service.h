#pragma once

// Makes the background guard a service of the user's session: places the program in the
// install folder, registers the entry that starts "guard" at sign-in (a systemd unit on
// Linux), and removes, queries and restarts it; also puts the command on the PATH.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "helpers/record.h"
#include "platform/platform.h"

namespace qv::service {

// PlaceBinary keeps an installed copy that this installer recorded and that reports a
// newer version; the error's text names that version.
inline constexpr Sentinel ErrNewerInstalled{"a newer version is already installed"};
Error NewerInstalled(std::string_view installed);

inline constexpr std::string_view kUnitName = "quorvalith-guard.service";
using platform::kSystemExe;
inline constexpr std::string_view kSystemLink = "/usr/local/bin/quorvalith";
inline constexpr std::string_view kSystemEnvFile = "/etc/quorvalith/environment";
inline constexpr std::string_view kTaskName = "QuorValith Guard";
inline constexpr std::string_view kAgentLabel = "com.quorvalith.guard";
inline constexpr std::string_view kPathLine =
    "export PATH=\"$HOME/.local/bin:$PATH\"  # added by quorvalith install";
// The hashes of the program copies this installer placed (or a verified self-update
// installed), in the home folder with mode 0600.
using helpers::kRecordFile;

// An outcome for the user: lines separated by a line feed.
struct Outcome {
  bool ok = false;
  std::string message;
};

struct Placed {
  bool copied = false;
  std::string note;  // a line for the user, e.g. an unknown file that was replaced
};

// The user's "Path" value (HKEY_CURRENT_USER\Environment on Windows), read and written raw:
// %VARIABLE% references are never expanded.
enum class PathKind { String, Expand };  // REG_SZ, REG_EXPAND_SZ
struct UserPath {
  std::string data;
  PathKind kind = PathKind::Expand;
  bool present = false;  // a missing value reads as empty
};
class UserEnvironment {
 public:
  virtual ~UserEnvironment() = default;
  // Fails when the key cannot be opened or the value is of a kind that is not a string.
  virtual Result<UserPath> Read() = 0;
  // One write of the whole value.
  virtual ::qv::Status Write(const std::string& data, PathKind kind) = 0;
  // Tells running programs that the environment changed.
  virtual void Broadcast() = 0;
};

// The value split at ";" with empty entries dropped; entries are not trimmed or expanded.
std::vector<std::string> SplitPath(std::string_view data);
// Equal but for trailing backslashes and the case of ASCII letters.
bool SamePath(std::string_view a, std::string_view b);
// folder appended as the last entry unless an equal entry is there; the message for the user.
std::string AddUserPath(UserEnvironment* env, const std::string& folder, bool dryRun);
// Every entry equal to folder removed; nothing is written when there is none. Says what it
// did ("" for nothing).
std::string RemoveUserPath(UserEnvironment* env, const std::string& folder);

struct Manager {
  platform::Info P;
  std::string DataDir;
  std::string Log;      // DataDir/guard.log, where the user unit appends the guard's output
  std::string Src;      // the running program, links resolved; empty when unknown
  std::string Version;  // of the running program; empty turns the newer-copy rule off
  bool System = false;  // the Linux system-wide service
  // The user's PATH on Windows; nothing reaches the registry without one.
  std::shared_ptr<UserEnvironment> Env;

  std::string Exe() const;
  std::vector<std::string> Command() const;
  std::string UnitPath() const;

  std::string Preview() const;
  Result<Placed> PlaceBinary() const;
  Outcome Install() const;
  Outcome Uninstall() const;
  std::string Status() const;
  Outcome Restart() const;
  // The guard's restart after a self-update: through the service manager when the guard
  // runs under it, else program is started detached with "guard".
  ::qv::Status RestartFromGuard(const std::string& program) const;

  // Links the command into ~/.local/bin and puts that folder on the PATH of new shells; on
  // Windows puts the install folder on the user's PATH.
  std::string LinkCLI(bool dryRun) const;
  // Removes the link when it points at Exe (on Windows the install folder from the user's
  // PATH); says what it did, "" when there was nothing to remove.
  std::string UnlinkCLI() const;
  // Takes the PATH lines LinkCLI added out of the shell start-up files; says which files
  // changed ("" when none did).
  std::string RemovePathLines() const;

 private:
  void stopWindows() const;
  Outcome installWindows() const;
  Outcome uninstallWindows() const;
  std::string statusWindows() const;
  Outcome restartWindows() const;
  std::string agentText() const;
  Outcome installMac() const;
  Outcome uninstallMac() const;
  std::string statusMac() const;
  Outcome restartMac() const;
};

// A manager for the current user and home folder; Version stays empty.
Manager New(const platform::Info& p, const std::string& dataDir);

// The version a program prints for "version" ("QuorValith 1.2.3" or "QuorValith v1.2.3"),
// or "" when it cannot be run or prints something else.
std::string InstalledVersion(const std::string& path,
                             const platform::Runner& run = platform::RunCommand);
// The version word of such output; "" for any other output.
std::string ParseVersionOutput(std::string_view out);

// SHA-256 of a whole file as lower-case hex, without a size cap (program files are large).
Result<std::string> FileHash(const std::string& path);

// The recorded hashes: path of a placed copy to its SHA-256. Broken text reads as empty.
using helpers::EncodeRecord;
using helpers::ParseRecord;
// Records the current content of exe as placed by this installer; the self-update calls it
// after a verified swap.
::qv::Status RecordInstalled(const std::string& dataDir, const std::string& exe);
// Whether exe's current content is the one recorded for it.
bool IsRecorded(const std::string& dataDir, const std::string& exe);

// The units (and their hashes) this installer wrote, in the home folder with mode 0600: only
// a unit whose content is still the one written is removed by Uninstall.
inline constexpr std::string_view kUnitRecordFile = "installed-units-sha256.json";
::qv::Status RecordUnit(const std::string& dataDir, const std::string& unit);
bool IsRecordedUnit(const std::string& dataDir, const std::string& unit);

// What uninstall --purge did to the home folder.
struct Purged {
  int removed = 0;             // entries of this program removed
  int kept = 0;                // other entries, left in place
  bool folderRemoved = false;  // the folder itself is gone (it was left empty)
  std::string error;           // the first failure; empty when none
};
// Whether a name at the top of the home folder is one this program makes there: its files
// (with the temporary siblings of their writes, rotated logs and journal archives) and its
// folders, whose content is all its own.
bool OwnHomeEntry(const std::string& name, bool isDir);
// Removes what this program made in its home folder, never following a link, and the folder
// itself only when nothing else is left in it. A dry run changes nothing and counts what a
// real run would remove and keep.
Purged PurgeHome(const std::string& dataDir, bool dryRun = false);

// A start-up file's text without kPathLine lines and the empty line put before each.
std::string WithoutPathLine(std::string_view text);

// Unit text; every value passes through SystemdWord.
using ::qv::SystemdWord;
Result<std::string> UserUnit(const std::vector<std::string>& command, const std::string& log,
                             const std::string& qvHome);
Result<std::string> SystemUnit(const std::vector<std::string>& command, const std::string& qvHome);
extern const std::string_view kSystemEnvText;

// A shell start-up file with the PATH line added: a line feed when the text does not end
// with one, an empty line and kPathLine. Unchanged when it already mentions ".local/bin".
std::string WithPathLine(std::string_view text);

// The LaunchAgent property list; "&", "<" and ">" are escaped in every value.
std::string LaunchAgent(const std::vector<std::string>& command, const std::string& log,
                        const std::string& path);
// The agent's PATH: current, then the usual tool folders, empty and repeated entries dropped.
std::string AgentPath(std::string_view current);

// The guard's command line for the scheduled task and the Startup script: the program in
// double quotes, later words quoted only when they hold a blank.
std::string TaskRun(const std::vector<std::string>& command);
// The Startup script: runs TaskRun hidden and without waiting, lines ended by CR LF.
std::string VbsLauncher(const std::vector<std::string>& command);
// The processes of the installed program other than self, whatever their command; exeOf
// gives a process's program file.
std::vector<int> GuardProcesses(const std::vector<platform::Proc>& procs, int self,
                                const std::string& exe,
                                const std::function<std::string(int)>& exeOf);
// The wait after stopping guards; replaceable so tests do not wait.
extern std::function<void(std::chrono::milliseconds)> Pause;

// Starts program with args in a new session, not waited for; standard streams go to
// /dev/null. Replaceable so tests start nothing.
extern std::function<::qv::Status(const std::string& program, const std::vector<std::string>& args)>
    StartDetached;

}  // namespace qv::service
