#pragma once

// The response engine: it quarantines, cleans, deletes and kills what the scanners find,
// keeps the quarantine with its history "quarantine/index.jsonl" and the user's keep
// decisions, and restores or purges quarantined copies on request.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "findings/findings.h"
#include "iocs/iocs.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "ui/ui.h"

namespace qv::protect {

// Cleaning reads files of at most 20 MiB; a restore compares at most that much of a
// cleaned file with its copy.
inline constexpr int64_t kCleanLimit = 20LL * 1024 * 1024;
// The title of the keep decision made when the user allows a quarantined item.
inline constexpr std::string_view kAllowedByUser = "allowed by user";
// Keep decisions hold for 30 days.
inline constexpr double kKeepSeconds = 30.0 * 24 * 3600;
// "decisions.json" is read up to this size.
inline constexpr int64_t kDecisionsLimit = 16LL * 1024 * 1024;

// The current Unix time in whole seconds.
double nowSeconds();

// One line of the response history. Keys are written in this order and left out when
// empty, except "ok", which is written whenever it is set.
struct Entry {
  std::string TS{};    // local time to the second, no zone: 2026-03-14T09:26:53
  std::string Type{};  // quarantine, clean, delete, kill, schtask, cron, restore, purge
  std::string Original{};
  std::string Copy{};
  std::string Title{};
  std::string Threat{};
  std::vector<std::string> Evidence{};
  int64_t PID = 0;
  std::string Cmd{};
  std::optional<bool> OK{};
  int64_t Cut = 0;
  int64_t RemovedBytes = 0;
  std::string SHA256{};
  std::string Name{};
  std::string Line{};
  int64_t Copies = 0;
  bool DryRun = false;
  std::string Reason{};
  uint32_t Mode = 0;
  // Optional keys after the others, left out when empty: "real", the path of the original
  // with every link resolved when it was acted on (restore walks it, never a link); "uid"
  // and "gid", its owner then. A path or title that is not valid UTF-8 is kept byte for
  // byte beside its key as "original_raw", "copy_raw", "real_raw" or "title_raw"
  // (EscapeBytes), read first when present.
  std::string Real{};
  std::optional<int64_t> UID{};
  std::optional<int64_t> GID{};

  bool operator==(const Entry&) const = default;
};

Json ToJson(const Entry& e);
// Reads one decoded line; a value of the wrong kind is an error, unknown keys are ignored.
Result<Entry> EntryFromJson(const Json& j);

// The history line as a journal event of kind "action" under the context.
journal::Event eventFor(std::string_view ctx, const Entry& e);

// Local time as the history writes it, and the dated folder name of a quarantine.
std::string LocalStamp(time_t t);
std::string DatedFolder(time_t t);

// A keep decision as "decisions.json" holds it.
struct decision {
  std::string Decision{};  // only "keep" is stored
  std::string SHA256{};    // decisionSum when the decision was made
  double TS = 0;           // Unix seconds, whole
  std::string Title{};

  bool operator==(const decision&) const = default;
};
using Decisions = std::map<std::string, decision>;

// The file format: one object keyed by path, one space of indentation per level. A path
// that is not valid UTF-8 is also kept byte for byte in the decision's "path_raw"
// (EscapeBytes), which a reader takes in place of the key.
std::string DumpDecisions(const Decisions& d);
Result<Decisions> ParseDecisions(std::string_view text);
// Decisions older than 30 days are dropped.
void dropExpired(Decisions& d, double now);

// Asks the user about a finding, offering the action label; answers "delete", "keep" or
// anything else (a timeout, nobody to ask).
using DecideFn = std::function<std::string(const findings::Finding&, const std::string& label)>;

// The content a clean leaves: the text before cut with trailing blanks and tabs removed,
// ending in one line feed.
std::string cutHead(std::string_view text, int64_t cut);

// The content without the lines whose key (the line trimmed, one leading "/" removed) is
// listed; removed receives the keys of the lines taken out, in order.
std::string stripLines(std::string_view text, const std::vector<std::string>& keys,
                       std::vector<std::string>& removed);

// The crontab without every line equal to line (a carriage return before the line feed is
// ignored); removed counts them.
std::string removeCronLine(std::string_view crontab, std::string_view line, int& removed);

// A user unit name safe to hand to systemctl: a plain file name ending in ".service".
bool validUnitName(std::string_view name);

// Facts of a file as checked before acting on it: the same object, unchanged.
bool sameFile(const struct stat& a, const struct stat& b);

struct Place;
struct ReadResult;

class Protector {
 public:
  using SameProcessFn = std::function<bool(int pid, const std::string& cmd, int64_t started)>;

  Protector(const platform::Info& p, iocs::IOCsPtr i, const std::string& home, ui::UI* ui,
            bool dryRun);
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  const platform::Info* P;
  iocs::IOCsPtr I;  // read and replaced only under the lock
  ui::UI* UI;       // may be null: nothing is printed
  bool DryRun;
  std::string QDir;
  std::string Index;

  std::function<void(Entry)> OnRecord;  // called once per history line written
  SameProcessFn SameProcess;            // when empty, the platform record's test is used

  void SetIOCs(iocs::IOCsPtr i);
  iocs::IOCsPtr indicators();

  // History and quarantine.
  std::vector<Entry> Entries() const;
  bool InQuarantine(const std::string& path) const;
  // A quarantined copy that restore and purge may handle: InQuarantine, or a link that is
  // the one item of its slot (links are kept as links and never followed).
  bool QuarantinedCopy(const std::string& path) const;
  std::optional<Entry> RestorableEntry(const std::string& path) const;
  // Puts the newest restorable copy back at the place it was taken from, reached without
  // links; run as root, it goes back to its recorded owner. ErrNotFound when there is no
  // copy. Something else at the place now is replaced only when it is what this program left
  // there, or with force.
  Status Restore(const std::string& path, bool force = false);
  int Purge(const std::string& path);
  void AttachJournal(journal::Journal* j, const std::string& ctx);

  // Responses.
  std::vector<findings::Finding> Respond(std::vector<findings::Finding>& list, bool kill,
                                         bool autoAct, const DecideFn& ask);
  static std::string ActionWord(const findings::Finding& f);
  bool Kill(findings::Finding& f);
  bool Quarantine(findings::Finding& f);
  bool Clean(findings::Finding& f);
  bool Delete(findings::Finding& f);
  bool RemovePersistence(findings::Finding& f);

  // Keep decisions.
  void Remember(const std::string& path, const std::string& title, const std::string& verdict);
  bool KeptByUser(const findings::Finding& f);
  static std::string decisionSum(const std::string& path, const std::string& title);
  Decisions decisionsCopy();

  // Each action with its history line runs under one lock of the home, shared with every
  // other protector and process on it (a question to the user never waits under it). The
  // first holder finishes what an action killed midway left in "quarantine/pending".
  class Acting {
   public:
    explicit Acting(Protector& p);
    ~Acting();
    Acting(const Acting&) = delete;
    Acting& operator=(const Acting&) = delete;

   private:
    Protector& p_;
  };

  // Internals, open to the tests.
  Entry entryFor(const findings::Finding& f, std::string_view type) const;
  bool record(Entry e);
  std::string slot(const std::string& base);
  // A fresh slot holding a copy of path (none in a dry run); src receives the facts of the
  // copied item.
  Result<std::string> stash(const std::string& path, struct stat* src);

 private:
  bool append(Entry e, bool dry);
  bool handle(findings::Finding& f, bool kill, bool autoAct, const DecideFn& ask);
  bool reversible(findings::Finding& f);
  bool confirmed(findings::Finding& f);
  bool cleanLines(findings::Finding& f);
  bool persistenceLinux(findings::Finding& f);
  bool persistenceMac(findings::Finding& f);
  bool removeCron(findings::Finding& f);
  bool quarantineUnit(findings::Finding& f, const std::string& pre, bool ok);
  Result<std::string> stashData(const std::string& path, std::string_view data, mode_t mode);
  bool rewrite(findings::Finding& f, const Place& at, const ReadResult& r,
               const std::string& content, const std::function<void(Entry&)>& fill,
               const std::function<std::string(const std::string&)>& done);
  bool historyWritable() const;
  std::string pendingDir() const;
  Result<std::string> markPending(const Entry& e, const std::string& real, const std::string& aside,
                                  const std::string& temp);
  void settlePending();
  void settle(const std::string& mark);
  void dropCopy(const std::string& copy);
  void tryToSettle();
  void info(const std::string& msg);
  bool sameProcess(int pid, const std::string& cmd, int64_t started);

  Decisions decisions_;
  std::string decPath_;
  std::string home_;
  mutable std::mutex mu_;  // I, seq, decisions, index appends, the OnRecord call
  std::mutex decFileMu_;   // one rewrite of "decisions.json" at a time
  int seq_ = 0;
  std::recursive_mutex actMu_;  // the home's response lock within this process
  int actDepth_ = 0;            // under actMu_
  UniqueFd actLock_;            // the lock file, flocked while actDepth_ > 0
};

// A protector on the home folder: the quarantine folder is created and the keep decisions
// of the last 30 days are loaded.
std::unique_ptr<Protector> New(const platform::Info& p, iocs::IOCsPtr i, const std::string& home,
                               ui::UI* ui, bool dryRun);

// Copies the history into the journal once, when the journal does not exist yet.
void ImportHistory(journal::Journal* j, const std::string& home);

}  // namespace qv::protect
