// The home's response lock and the marks of actions in flight.
//
// An action writes its history line only once it has taken effect. Before it changes
// anything in a user's tree it leaves a mark in "quarantine/pending" naming the line to
// write, the place, and the temporary names it will use there; the mark goes once the line
// is written or the action failed. A mark found by the next holder of the lock belongs to a
// process that died midway (the lock is released with the process): the holder removes the
// temporary entries, looks at what the place holds, and writes the line only when the
// action took effect, dropping the copy when it did not.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomicfile/atomicfile.h"
#include "base/path.h"
#include "base/quote.h"
#include "protect/nofollow.h"
#include "protect/protect.h"
#include "protect/walk.h"

namespace qv::protect {

namespace {

constexpr int64_t kMarkLimit = 4LL * 1024 * 1024;
constexpr std::string_view kMarkSuffix = ".json";

struct mark {
  Entry entry;
  std::string dir, name;  // the place, link-free
  std::string aside;      // where the original is renamed before it is removed
  std::string temp;       // the new content or restored item before it takes the place
};

std::string dumpMark(const mark& m) {
  Json j = Json::object();
  j["entry"] = ToJson(m.entry);
  j["dir"] = EscapeBytes(m.dir);
  j["name"] = EscapeBytes(m.name);
  j["aside"] = m.aside;
  j["temp"] = m.temp;
  return DumpJson(j) + "\n";
}

std::optional<mark> parseMark(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = j->find(k);
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  mark m;
  auto e = j->contains("entry") ? EntryFromJson((*j)["entry"]) : Result<Entry>(Fail("no entry"));
  auto dir = str("dir"), name = str("name"), aside = str("aside"), temp = str("temp");
  if (!e || !dir || !name || !aside || !temp) return std::nullopt;
  auto d = UnescapeBytes(*dir);
  auto n = UnescapeBytes(*name);
  if (!d || !n || n->empty() || n->find('/') != std::string::npos) return std::nullopt;
  // Only names this program makes are ever removed at the place.
  for (const std::string* t : {&*aside, &*temp}) {
    if (!t->empty() && (!t->starts_with(".quorvalith-") || t->find('/') != std::string::npos)) {
      return std::nullopt;
    }
  }
  m.entry = std::move(*e);
  m.dir = std::move(*d);
  m.name = std::move(*n);
  m.aside = std::move(*aside);
  m.temp = std::move(*temp);
  return m;
}

bool present(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Protector::Acting::Acting(Protector& p) : p_(p) {
  p_.actMu_.lock();
  if (p_.actDepth_++ > 0) return;
  p_.actLock_.Reset(::open(JoinPath(p_.QDir, "response.lock").c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Without a lock file there is no history either; the action goes on unguarded.
  if (!p_.actLock_.Valid()) return;
  while (::flock(p_.actLock_.Get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  p_.settlePending();
}

Protector::Acting::~Acting() {
  if (--p_.actDepth_ == 0) p_.actLock_.Close();
  p_.actMu_.unlock();
}

void Protector::tryToSettle() {
  std::lock_guard<std::recursive_mutex> lock(actMu_);
  if (actDepth_ > 0) return;
  UniqueFd fd(::open(JoinPath(QDir, "response.lock").c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;
  actLock_ = std::move(fd);
  ++actDepth_;
  settlePending();
  --actDepth_;
  actLock_.Close();
}

std::string Protector::pendingDir() const { return JoinPath(QDir, "pending"); }

bool Protector::historyWritable() const {
  Fd fd(::open(Index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  return fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> Protector::markPending(const Entry& e, const std::string& real,
                                           const std::string& aside, const std::string& temp) {
  if (auto st = MkdirAll(pendingDir(), 0700); !st) return Fail(st.error());
  mark m{e, DirName(real), BaseName(real), aside, temp};
  const std::string file = JoinPath(pendingDir(), randomSuffix() + std::string(kMarkSuffix));
  if (auto st = atomicfile::WriteMode(file, dumpMark(m), 0600); !st) return Fail(st.error());
  return file;
}

void Protector::dropCopy(const std::string& copy) {
  const std::string slotDir = DirName(copy);
  if (!copy.empty() && InQuarantine(slotDir)) (void)removeAll(slotDir);
}

void Protector::settlePending() {
  DIR* d = ::opendir(pendingDir().c_str());
  if (d == nullptr) return;
  std::vector<std::string> marks;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n.size() > kMarkSuffix.size() && n.ends_with(kMarkSuffix)) {
      marks.push_back(JoinPath(pendingDir(), std::string(n)));
    }
  }
  ::closedir(d);
  for (const auto& m : marks) settle(m);
}

void Protector::settle(const std::string& file) {
  auto text = readNoFollow(file, kMarkLimit);
  auto m = text ? parseMark(text->data) : std::nullopt;
  if (!m) {
    // Torn or foreign: the action it was written for had not started.
    ::unlink(file.c_str());
    return;
  }
  auto dir = OpenDirNoFollow(m->dir);
  bool movedAside = false;
  if (dir) {
    const int fd = dir->Get();
    if (!m->temp.empty() && present(fd, m->temp)) (void)removeAll(FdPath(fd, m->temp));
    if (!m->aside.empty() && present(fd, m->aside)) {
      // The original was on its way out: finish, or when that fails put it back.
      movedAside = static_cast<bool>(removeAll(FdPath(fd, m->aside)));
      if (!movedAside) (void)renameNoReplaceAt(fd, m->aside, fd, m->name);
    }
  }
  const bool there = dir && present(dir->Get(), m->name);
  const bool asCopy = there && sameTree(FdPath(dir->Get(), m->name), m->entry.Copy);
  const std::string& type = m->entry.Type;
  bool tookEffect = false;
  if (type == "quarantine" || type == "delete") {
    tookEffect = movedAside || !there || (type == "quarantine" && !asCopy);
  } else if (type == "clean") {
    tookEffect = !asCopy;
  } else if (type == "restore") {
    tookEffect = asCopy;
  }
  if (tookEffect) {
    // The process may have died after its line and before taking the mark away.
    bool written = false;
    for (const Entry& e : Entries()) {
      written = written || (e.Type == type && e.Original == m->entry.Original &&
                            e.Copy == m->entry.Copy && !e.DryRun);
    }
    if (!written && !append(m->entry, false)) return;  // kept for the next holder of the lock
  } else if (type == "quarantine" || type == "clean") {
    dropCopy(m->entry.Copy);
  }
  ::unlink(file.c_str());
}

}  // namespace qv::protect
