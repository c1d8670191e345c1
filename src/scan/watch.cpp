#include "scan/watch.h"

#include <unistd.h>

namespace qv::scan {

namespace {

// A process counts as young, and its command line is read again, for this long after it
// was first seen: a program that replaces itself changes its command line then.
constexpr auto kYoung = std::chrono::seconds(2);

}  // namespace

std::unique_ptr<ProcWatch> NewProcWatch(const platform::Info* P,
                                        std::function<std::shared_ptr<System>()> sys) {
  auto w = std::make_unique<ProcWatch>();
  w->sys = std::move(sys);
  w->pids = [P]() -> Result<std::vector<int>> { return P->PIDs(); };
  w->info = [P](int pid) -> Result<platform::Proc> { return P->ProcInfo(pid); };
  w->list = [P]() -> Result<std::vector<platform::Proc>> { return P->ProcessList(); };
  w->now = [] { return std::chrono::system_clock::now(); };
  return w;
}

void ProcWatch::prime() {
  auto all = list();
  if (!all) return;
  std::shared_ptr<System> s = sys();
  std::set<int> own =
      ownProcessTree(*all, static_cast<int>(getpid()), s ? s->isOwnProgram() : System::OwnTest{});
  own_ = std::unordered_set<int>(own.begin(), own.end());
  known_.clear();
  for (const platform::Proc& p : *all) known_.insert(p.PID);
  // Processes without a readable command line are known too, so they never count as new.
  if (auto ids = pids()) known_.insert(ids->begin(), ids->end());
  primed_ = true;
}

MachineFindings ProcWatch::Step() {
  if (!primed_) {
    prime();
    return {};
  }
  auto ids = pids();
  if (!ids || ids->empty()) return {};
  const Time t = now();
  std::vector<platform::Proc> fresh, changed;
  next_.clear();
  for (int pid : *ids) {
    next_.insert(pid);
    if (known_.count(pid) != 0) continue;
    own_.erase(pid);  // a reused id is another process
    auto p = info(pid);
    if (!p) continue;  // never looked at again
    young_[pid] = youngProc{t, p->Cmd};
    fresh.push_back(std::move(*p));
  }
  std::swap(known_, next_);
  for (auto it = young_.begin(); it != young_.end();) {
    if (known_.count(it->first) == 0 || t - it->second.since >= kYoung) {
      it = young_.erase(it);
      continue;
    }
    if (it->second.since != t) {
      if (auto p = info(it->first); p && p->Cmd != it->second.cmd) {
        it->second.cmd = p->Cmd;
        changed.push_back(std::move(*p));
      }
    }
    ++it;
  }
  if (fresh.empty() && changed.empty()) return {};
  std::erase_if(own_, [this](int pid) { return known_.count(pid) == 0; });
  std::shared_ptr<System> s = sys();
  if (!s) return {};
  System::OwnTest isOwn = s->isOwnProgram();
  for (const platform::Proc& p : fresh) {
    if (isOwn(p.PID, p.PPID, p.Name, p.Cmd)) own_.insert(p.PID);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const platform::Proc& p : fresh) {
      if (own_.count(p.PID) == 0 && own_.count(p.PPID) != 0) {
        own_.insert(p.PID);
        grew = true;
      }
    }
  }
  const bool windows = s->P != nullptr && s->P->IsWindows();
  MachineFindings out;
  for (const auto* group : {&fresh, &changed}) {
    for (const platform::Proc& p : *group) {
      if (own_.count(p.PID) != 0) continue;
      auto [ind, kill] = s->matchProc(p.PID, p.PPID, p.Name, p.Cmd);
      if (ind != nullptr)
        out.push_back(processFinding(p.PID, p.PPID, p.Name, p.Cmd, ind, kill, windows));
    }
  }
  return out;
}

}  // namespace qv::scan
