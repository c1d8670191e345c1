/*
 * Puts the guard on the command line in two ways. The command parses its flags, opens the context,
 * builds a guard, attaches its hooks and blocks in Run, whose result becomes the exit code. The
 * status rows instead read the heartbeat from the data directory, so another process can show
 * them. registerGuard adds both and wraps the statusRows already in place, so that hook must be
 * set beforehand.
 */
#include "guard_cmd.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <ostream>

#include "base/path.h"
#include "guard_hooks.h"
#include "ui/text.h"

namespace qv::cli {

namespace {

// glibc has no heap ceiling: the guard keeps two arenas however many tasks allocate, and
// free memory above 128 KiB at the top of the heap goes back to the system at once. A
// fixed trim threshold also keeps large blocks in their own mappings, returned on free.
constexpr int kArenas = 2;
constexpr int kTrimThreshold = 128 * 1024;

std::string guardText(const guard::HeartbeatRead& r) {
  if (!r.HB || !r.Fresh) return "not running";
  const guard::Heartbeat& h = *r.HB;
  std::string phase = h.Phase;
  // A full pass whose total is still 0 keeps the plain word "full" instead of showing "0/0".
  if (h.Phase == "full" && h.Total > 0) {
    phase = fmt::format("scanning {}/{} repositories", h.Done, h.Total);
    if (!h.Current.empty()) phase += " (" + ui::Clean(BaseName(h.Current)) + ")";
  }
  return fmt::format("alive, {}, {}s ago, v{}, real-time: {}", ui::Clean(phase),
                     static_cast<long long>(r.Age.count()), ui::Clean(h.Version),
                     ui::Clean(h.Realtime));
}

int runGuard(const std::vector<std::string>& args) {
  bool once = false, dryRun = false, verbose = false;
  FlagSet fs("guard", "[--once] [--dry-run] [--verbose]");
  fs.Bool("once", &once, "one full pass, then exit");
  fs.Bool("dry-run", &dryRun, "detect and alert but never kill or quarantine");
  fs.Bool("verbose", &verbose, "print the log to the terminal");
  if (!ParseInterspersed(fs, args)) return 2;

  auto c = MustCtx();
  if (!c) return 2;
  auto g = guard::New(c->P, c->DataDir, std::string(kVersion), once, dryRun, verbose);
  if (!g) {
    Out() << "quorvalith: " << g.error().Text() << "\n";
    return 2;
  }
  (*g)->Hooks = guardHooks();
  // Only a resident guard gets here. The rollback hook receives the guard with its hooks attached,
  // and a true result ends the command before Run. The allocator is tuned before the guard starts
  // working.
  if (!once) {
    if (rollbackHook && rollbackHook(*c, **g)) return 0;
    for (const auto& [param, value] : memoryBudget(std::getenv)) mallopt(param, value);
  }
  return (*g)->Run();
}

}  // namespace

std::vector<StatusRow> guardRows(const std::string& dataDir, guard::TimePoint now) {
  const guard::HeartbeatRead r = guard::ReadHeartbeat(dataDir, now);
  std::string last = "never";
  if (r.HB && r.HB->LastFull > 0) {
    last =
        fmt::format("{:%Y-%m-%d %H:%M}", fmt::localtime(static_cast<std::time_t>(r.HB->LastFull)));
  }
  return {{"Guard", guardText(r)},
          {"Last full sweep", last},
          {"Repos tracked", r.HB ? std::to_string(r.HB->Repos) : "?"}};
}

// Only a null result counts as unset: MALLOC_TRIM_THRESHOLD_ set to "0" still leaves just the
// arena pair.
std::vector<std::pair<int, int>> memoryBudget(const std::function<const char*(const char*)>& env) {
  std::vector<std::pair<int, int>> out;
  if (env("MALLOC_ARENA_MAX") == nullptr) out.emplace_back(M_ARENA_MAX, kArenas);
  if (env("MALLOC_TRIM_THRESHOLD_") == nullptr) out.emplace_back(M_TRIM_THRESHOLD, kTrimThreshold);
  return out;
}

void registerGuard() {
  Commands().push_back({"guard", "run the background protection loop in this terminal", runGuard});
  statusRows = [prev = statusRows](const Ctx& c) {
    std::vector<StatusRow> rows = guardRows(c.DataDir, guard::Clock::now());
    std::vector<StatusRow> rest = prev(c);
    // The first earlier row gives way to the new Guard row; the empty check keeps begin() + 1
    // valid.
    if (!rest.empty()) rows.insert(rows.end(), rest.begin() + 1, rest.end());
    return rows;
  };
}

}  // namespace qv::cli
