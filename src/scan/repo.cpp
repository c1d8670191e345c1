#include "scan/repo.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/fd.h"
#include "base/nanos.h"
#include "base/path.h"
#include "base/trail.h"
#include "findings/findings.h"
#include "helpers/dirlist.h"
#include "helpers/helpers.h"
#include "scan/agents.h"
#include "scan/filecheck.h"
#include "scan/repo_frame.h"
#include "scan/workers.h"
#include "ui/text.h"

namespace qv::scan {

namespace {

using findings::Severity;

int level(Severity s) { return static_cast<int>(s); }

struct walker {
  const Repo& r;
  const FolderVisitor& visit;

  // Walks the folder `path`, opened relative to parentFd by name (links refused), or
  // by its path when parentFd is -1 (the root, which may be given as a link).
  void walk(int parentFd, const std::string& name, const std::string& path, int depth) {
    if (leftOut(r, path, depth)) return;
    NoteRead(path);
    int fd = parentFd < 0 ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : ::openat(parentFd, name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    UniqueFd hold(fd);
    std::vector<Entry> entries;
    if (!helpers::ListDirFd(fd, entries)) return;
    if (!visit(path, fd, entries)) return;
    for (const Entry& e : entries) {
      if (entersFolder(r, e)) walk(fd, e.Name, JoinPath(path, e.Name), depth + 1);
    }
  }
};

// Files per job of a folder scan's worker threads.
constexpr size_t kFileBatch = 16;

// Status following links; false when the path cannot be examined.
bool statPath(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

// Whether a walk leaves out the folder at path, depth levels below its start.
bool leftOut(const Repo& r, const std::string& path, int depth) {
  return depth > kMaxWalkDepth || (!r.Exclude.empty() && helpers::IsUnder(path, r.Exclude));
}

// Whether a walk enters an entry of a listed folder: a folder, not a link, not a skipped one.
bool entersFolder(const Repo& r, const Entry& e) {
  if (!e.IsDir || e.IsLink) return false;
  return !helpers::SkipDirs.contains(e.Name) ||
         (r.Deep && (e.Name == "node_modules" || e.Name == "vendor"));
}

// Opens the folder rel below the open folder top, one name at a time and refusing links on
// the way, as the walk on one thread does; -1 when it cannot.
int openBelow(int top, const std::string& rel) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (rel.empty()) return ::openat(top, ".", kFlags);
  // One call where the system has it: no link anywhere on the way, nothing outside top.
  struct open_how how {};
  how.flags = kFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const long got = ::syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
  if (got >= 0) return static_cast<int>(got);
  if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return -1;
  int fd = top;
  for (size_t from = 0; from < rel.size();) {
    size_t slash = std::min(rel.find('/', from), rel.size());
    int next = ::openat(fd, rel.substr(from, slash - from).c_str(), kFlags);
    if (fd != top) ::close(fd);
    if (next < 0) return -1;
    fd = next;
    from = slash + 1;
  }
  return fd;
}

std::vector<Entry> listFolder(const std::string& dir) {
  std::vector<Entry> out;
  NoteRead(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  UniqueFd hold(fd);
  if (!helpers::ListDirFd(fd, out)) out.clear();
  return out;
}

Repo NewRepo(const std::string& root, ui::UI* ui, iocs::IOCsPtr I) {
  Repo r;
  r.Root = root;
  if (!root.empty() && root.front() == '/') {
    r.Root = CleanPath(root);
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) {
      r.Root = CleanPath(std::string(buf) + "/" + root);
    }
  }
  r.UI = ui;
  r.I = std::move(I);
  r.JSAll = true;
  return r;
}

Repo Repo::walkerFor(const std::string& root) const {
  Repo w;
  w.Root = root;
  w.Deep = Deep;
  w.Exclude = Exclude;
  return w;
}

void Repo::walkDirs(const Visitor& visit) const {
  walkFolders(*this, [&visit](const std::string& dir, int, const std::vector<Entry>& entries) {
    return visit(dir, entries);
  });
}

void walkFolders(const Repo& r, const FolderVisitor& visit) {
  walker w{r, visit};
  w.walk(-1, r.Root, r.Root, 0);
}

namespace {

// What discovery found below one folder, in walk order.
struct discovered {
  std::vector<std::string> repos, projects;
  std::unordered_set<std::string> repoSet;  // repositories that folders below may lie in

  // True when a repository already found holds dir below it.
  bool insideRepo(const std::string& dir) const {
    for (size_t i = dir.find('/'); i != std::string::npos; i = dir.find('/', i + 1)) {
      if (i + 1 >= dir.size()) break;
      // A repository path may end in its separator ("/" itself does).
      if ((i > 0 && repoSet.contains(dir.substr(0, i))) || repoSet.contains(dir.substr(0, i + 1))) {
        return true;
      }
    }
    return false;
  }

  bool visit(const std::string& dir, const std::vector<Entry>& entries) {
    bool marker = false;
    for (const Entry& e : entries) {
      if (e.Name == ".git") {
        repos.push_back(dir);
        repoSet.insert(dir);
        return true;
      }
      if (projectMarkers.contains(e.Name)) marker = true;
    }
    if (!marker) return true;
    if (insideRepo(dir)) return true;
    projects.push_back(dir);
    return false;
  }
};

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> Repo::Discover() const {
  // The top folder is looked at here; the folders in it are walked on several threads, each
  // on its own, and what they found is put together in the order of a walk on one thread.
  discovered top;
  std::vector<Entry> below;
  UniqueFd rootFd;
  const FolderVisitor atTop = [&](const std::string& dir, int fd,
                                  const std::vector<Entry>& entries) {
    if (!top.visit(dir, entries)) return false;
    rootFd.Reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    below = entries;
    return false;
  };
  walker{*this, atTop}.walk(-1, Root, Root, 0);
  std::vector<discovered> parts;
  if (rootFd.Get() >= 0) {
    std::vector<const Entry*> enter;
    for (const Entry& e : below) {
      if (entersFolder(*this, e)) enter.push_back(&e);
    }
    parts.resize(enter.size());
    workPool pool(std::min<int>(Threads > 0 ? Threads : onlineCores(),
                                static_cast<int>(std::max<size_t>(enter.size(), 1))));
    for (size_t i = 0; i < enter.size(); ++i) {
      pool.Push([&, i](int) {
        discovered& d = parts[i];
        d.repoSet = top.repoSet;
        const FolderVisitor visit = [&d](const std::string& dir, int,
                                         const std::vector<Entry>& entries) {
          return d.visit(dir, entries);
        };
        walker{*this, visit}.walk(rootFd.Get(), enter[i]->Name, JoinPath(Root, enter[i]->Name), 1);
      });
    }
    pool.Wait();
  }
  std::vector<std::string> repos = std::move(top.repos), projects = std::move(top.projects);
  for (discovered& d : parts) {
    repos.insert(repos.end(), d.repos.begin(), d.repos.end());
    projects.insert(projects.end(), d.projects.begin(), d.projects.end());
  }
  if (RootAsProject && repos.empty() && projects.empty()) {
    struct stat st {};
    if (statPath(Root, st) && S_ISDIR(st.st_mode)) projects.push_back(Root);
  }
  return {std::move(repos), std::move(projects)};
}

namespace {

// Called for each content file with its status: links followed for the config and entry
// files, the entry's own for the files of the tree.
using contentStatFunc =
    std::function<void(const std::string& path, int role, const struct stat& facts)>;

// The config and entry files of dir, in that order, each remembered in seen.
void configAndEntryFiles(const Repo& r, const std::string& dir,
                         std::unordered_set<std::string>& seen, const contentStatFunc& fn) {
  if (!r.I) return;
  const helpers::NameLookup& look = r.contentNames();
  const std::vector<std::string>& names = look.Names();
  auto facts = look.Stat(dir);
  for (size_t i = 0; i < names.size(); i++) {
    if (!facts[i] || S_ISDIR(facts[i]->st_mode)) continue;
    std::string p = JoinPath(dir, names[i]);
    seen.insert(p);
    fn(p, i < r.I->ConfigFiles.size() ? roleConfig : roleEntry, *facts[i]);
  }
}

// Whether the full-tree pass may check a listed entry: a text or code file by its name.
bool treeCandidate(const Entry& e) {
  return !e.IsDir && helpers::TextExts.contains(helpers::LowerExt(e.Name));
}

// The size of a candidate of the open folder fd, or -1 when it cannot be examined or is
// over the limit. The entry's own status counts: a link with the size of the link itself.
// Asked of the open folder, which spares the look-up of every folder on the path.
int64_t treeFileSize(const std::string& folder, int fd, const Entry& e,
                     struct stat* facts = nullptr) {
  struct stat st {};
  NoteRead(folder, e.Name);
  if (::fstatat(fd, e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (st.st_size > kMaxTreeFileSize) return -1;
  if (facts != nullptr) *facts = st;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

const helpers::NameLookup& Repo::contentNames() const {
  if (!contentNames_ || contentNamesOf_ != I) {
    std::vector<std::string> names;
    if (I) {
      names = I->ConfigFiles;
      names.insert(names.end(), I->EntryFiles.begin(), I->EntryFiles.end());
    }
    contentNames_ = std::make_shared<const helpers::NameLookup>(std::move(names));
    contentNamesOf_ = I;
  }
  return *contentNames_;
}

namespace {

void eachContentFileStat(const Repo& r, const std::string& dir, const contentStatFunc& fn) {
  std::unordered_set<std::string> seen;
  configAndEntryFiles(r, dir, seen, fn);
  if (!r.JSAll) return;
  walkFolders(r.walkerFor(dir),
              [&](const std::string& folder, int fd, const std::vector<Entry>& entries) {
                const int role = folder == dir ? roleRootScript : roleScript;
                for (const Entry& e : entries) {
                  if (!treeCandidate(e)) continue;
                  std::string p = JoinPath(folder, e.Name);
                  if (seen.contains(p)) continue;
                  struct stat st {};
                  if (treeFileSize(folder, fd, e, &st) >= 0) fn(p, role, st);
                }
                return true;
              });
}

}  // namespace

void eachContentFile(const Repo& r, const std::string& dir, const ContentFileFunc& fn) {
  eachContentFileStat(r, dir, [&fn](const std::string& path, int role, const struct stat& st) {
    fn(path, role, static_cast<int64_t>(st.st_size));
  });
}

Findings suppressWeak(Findings list) {
  // The keys are copies: the findings are moved out below, and a short path moved out of its
  // string leaves any view of it pointing at an emptied buffer.
  std::map<std::string, int, std::less<>> strongest;
  for (const Finding& f : list) {
    if (weakCategories.contains(f.Category) || f.Path.empty()) continue;
    auto [it, added] = strongest.emplace(f.Path, level(f.Severity));
    if (!added) it->second = std::max(it->second, level(f.Severity));
  }
  Findings out;
  out.reserve(list.size());
  for (Finding& f : list) {
    if (weakCategories.contains(f.Category)) {
      auto it = strongest.find(f.Path);
      if (it != strongest.end() && it->second >= level(f.Severity)) continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool infectedNow(const Findings& list) {
  return std::any_of(list.begin(), list.end(), [](const Finding& f) {
    return level(f.Severity) >= level(Severity::High) && !findings::IsHistoryCategory(f.Category);
  });
}

verdict verdictOf(const Findings& list, bool verbose) {
  if (infectedNow(list)) return verdict::infected;
  auto atLeastWarning = [](const Finding& f) {
    return level(f.Severity) >= level(Severity::Warning);
  };
  if (std::any_of(list.begin(), list.end(), [&](const Finding& f) {
        return atLeastWarning(f) && findings::IsHistoryCategory(f.Category) &&
               f.Category != "history_incomplete";
      })) {
    return verdict::pastInfected;
  }
  if (std::any_of(list.begin(), list.end(), atLeastWarning) || (!list.empty() && verbose)) {
    return verdict::review;
  }
  if (list.empty() && verbose) return verdict::clean;
  return verdict::none;
}

void printVerdict(ui::UI& ui, verdict v, const std::string& dir, const Findings& list) {
  const std::string path = ui::Clean(dir);
  switch (v) {
    case verdict::infected:
      ui.Err("[INFECTED] " + path);
      break;
    case verdict::pastInfected:
      ui.Warn("[CLEAN NOW, OLD COMMITS AFFECTED] " + path);
      break;
    case verdict::review:
      ui.Warn("[REVIEW] " + path);
      break;
    case verdict::clean:
      ui.OK("Clean: " + path);
      return;
    case verdict::none:
      return;
  }
  for (const Finding& f : list) ui.Finding(f);
}

int singleFileRule(const std::string& path, const iocs::IOCs& I) {
  const std::string base = BaseName(path);
  const std::string parent = BaseName(DirName(path));
  if (base == "tasks.json" && parent == ".vscode") return 1;
  if (base == "settings.json" && parent == ".vscode") return 2;
  if (I.IsPropagation(base)) return 3;
  if (isAgentConfig(path)) return 4;
  if (I.IsWormFile(base)) return 5;
  if (isWorkflow(path)) return 6;
  if (parent == ".husky") return 7;
  if (base == "setup.py") return 8;
  if ((base == "devcontainer.json" && parent == ".devcontainer") || base == ".devcontainer.json") {
    return 9;
  }
  const std::string ext = helpers::LowerExt(base);
  if (helpers::AssetMagic.contains(ext) || helpers::DictExts.contains(ext) || I.IsFontName(base)) {
    return 10;
  }
  return 11;
}

namespace {

// A file that a folder scan checks by content, and what the checks found.
struct contentFile {
  std::string path;
  int role;
  Findings found;
  // The listing's status of a regular file, which spares the check a look-up by path.
  std::optional<struct stat> facts{};
  // Set for a tree file that is opened through its open folder when checked, which gives
  // its status too.
  std::string name{};
};

// One folder of the full-tree pass: its files and subfolders, each in walk order, so that
// the tree read depth-first lists the files in the order of the walk on one thread.
struct treeFolder {
  std::string path;
  std::string rel;  // below the scanned folder; empty for the folder itself
  int depth = 0;
  std::vector<contentFile> files;
  std::vector<std::unique_ptr<treeFolder>> sub;
};

// The full-tree pass spread over a pool: each folder is listed by a job of its own, which
// queues its subfolders and the checks of its files. The folders and files taken are those
// of eachContentFile.
struct treePass {
  const Repo& walk;  // the walk settings, rooted at the scanned folder
  const std::unordered_set<std::string>& seen;
  int top;  // the scanned folder, open
  workPool* pool;
  std::vector<Repo>& shards;
  Trail* trail;  // where the jobs note what they read; may be absent

  void start(treeFolder& root) {
    root.path = walk.Root;
    pool->Push([this, n = &root](int) {
      TrailScope noting(trail);
      folder(n);
    });
  }

  void folder(treeFolder* n) {
    NoteRead(n->path);
    int fd = openBelow(top, n->rel);
    if (fd < 0) return;
    UniqueFd hold(fd);
    std::vector<Entry> entries;
    if (!helpers::ListDirFd(fd, entries)) return;
    const int role = n->depth == 0 ? roleRootScript : roleScript;
    for (const Entry& e : entries) {
      if (!treeCandidate(e)) continue;
      std::string p = JoinPath(n->path, e.Name);
      if (seen.contains(p)) continue;
      if (!e.IsLink) {
        n->files.push_back(contentFile{std::move(p), role, {}, {}, e.Name});
        continue;
      }
      struct stat st {};
      if (treeFileSize(n->path, fd, e, &st) < 0) continue;
      auto& f = n->files.emplace_back(contentFile{std::move(p), role, {}});
      if (S_ISREG(st.st_mode)) f.facts = st;
    }
    for (const Entry& e : entries) {
      if (!entersFolder(walk, e)) continue;
      std::string p = JoinPath(n->path, e.Name);
      if (leftOut(walk, p, n->depth + 1)) continue;
      auto& c = n->sub.emplace_back(std::make_unique<treeFolder>());
      c->path = std::move(p);
      c->rel = n->rel.empty() ? e.Name : n->rel + "/" + e.Name;
      c->depth = n->depth + 1;
    }
    // The folder's lists are complete: only now do jobs get to see them.
    for (auto& c : n->sub) {
      pool->Push([this, c = c.get()](int) {
        TrailScope noting(trail);
        folder(c);
      });
    }
    for (size_t from = 0; from < n->files.size(); from += kFileBatch) {
      const size_t to = std::min(from + kFileBatch, n->files.size());
      pool->Push([this, n, from, to](int t) {
        TrailScope noting(trail);
        Repo& shard = shards[static_cast<size_t>(t)];
        UniqueFd dir;  // the folder, opened for the first file that needs it
        bool opened = false;
        for (size_t i = from; i < to; ++i) {
          contentFile& f = n->files[i];
          if (f.name.empty()) {
            f.found = shard.checkFile(f.path, f.role, f.facts ? &*f.facts : nullptr);
            continue;
          }
          if (!opened) {
            opened = true;
            dir.Reset(openBelow(top, n->rel));
          }
          if (!dir.Valid()) continue;
          // What the listing's status would have passed over is passed over here: a file
          // that is not regular or is over the size limit.
          Result<helpers::File> file = helpers::openRegularAt(dir.Get(), f.name, f.path);
          if (!file || file->Size() > kMaxTreeFileSize) continue;
          f.found = shard.checkFile(f.path, f.role, &file->Stat(), &*file);
        }
      });
    }
  }
};

void collectTree(treeFolder& n, Findings& all) {
  for (contentFile& f : n.files) {
    all.insert(all.end(), std::make_move_iterator(f.found.begin()),
               std::make_move_iterator(f.found.end()));
  }
  for (auto& c : n.sub) collectTree(*c, all);
}

}  // namespace

namespace {

// Folders per job of PrepareFolders.
constexpr size_t kFolderBatch = 4;

}  // namespace

std::string Repo::settingsKey() const {
  std::string key = fmt::format("js={} deep={}", JSAll, Deep);
  for (const std::string& e : Exclude) key += "\n" + e;
  return key;
}

Repo::prepared Repo::prepare(const std::string& dir, int threads) {
  if (prepared_) {
    if (auto it = prepared_->find(dir); it != prepared_->end()) {
      prepared p = std::move(it->second);
      prepared_->erase(it);
      return p;
    }
  }
  if (Folders == nullptr) return {};
  Folders->Use(I, Mal, settingsKey());
  return look(dir, threads);
}

Repo::prepared Repo::look(const std::string& dir, int threads) const {
  prepared p;
  p.shape = ShapeOf(walkerFor(dir), threads > 0 ? threads : onlineCores());
  const std::optional<KeptFolder> k = Folders->Find(dir);
  if (k && p.shape->Usable && p.shape->Digest == k->Digest &&
      StatusDigest(k->Extra).first == std::optional<Digest32>(k->ExtraDigest)) {
    p.files = k->Files;
    p.shape.reset();
  }
  return p;
}

void Repo::PrepareFolders(const std::vector<std::string>& dirs) {
  prepared_.reset();
  if (Folders == nullptr || dirs.empty()) return;
  Folders->Use(I, Mal, settingsKey());
  std::vector<prepared> answers(dirs.size());
  {
    const int threads = Threads > 0 ? Threads : onlineCores();
    // Few folders walk on several threads each, many on one each.
    const int each = std::max(1, threads / static_cast<int>(std::min<size_t>(dirs.size(), 64)));
    workPool pool(threads);
    for (size_t from = 0; from < dirs.size(); from += kFolderBatch) {
      pool.Push([&, from](int) {
        for (size_t i = from; i < std::min(from + kFolderBatch, dirs.size()); ++i) {
          answers[i] = look(dirs[i], each);
        }
      });
    }
    pool.Wait();
  }
  auto m = std::make_shared<std::unordered_map<std::string, prepared>>();
  for (size_t i = 0; i < dirs.size(); ++i) (*m)[dirs[i]] = std::move(answers[i]);
  prepared_ = std::move(m);
}

namespace {

// The checks of a repository's git folder and history, each a step of its own.
void gitSteps(Repo& r, const std::string& dir, std::vector<Findings>& steps) {
  steps.push_back(r.CheckGitHooks(dir));
  steps.push_back(r.CheckGitHistory(dir));
  const HistoryReport history = r.historyReport(dir);
  steps.push_back(historyPayloadFindings(dir, history));
  steps.push_back(r.CheckHistoryBlobs(dir));
  steps.push_back(r.payloadCompanionFindings(dir, history));
  if (!history.Incomplete.empty()) {
    steps.push_back({r.historyIncompleteWith(
        dir, history.Incomplete + ": old commits in this repository were not checked.")});
  }
}

// The findings of a folder scan in their final form.
Findings finish(Repo& r, const std::string& dir, Findings all) {
  all = suppressWeak(std::move(all));
  if (infectedNow(all)) {
    Findings env = r.CheckEnvFiles(dir);
    all.insert(all.end(), std::make_move_iterator(env.begin()), std::make_move_iterator(env.end()));
  }
  return findings::Dedup(std::move(all));
}

}  // namespace

Findings Repo::ScanRepo(const std::string& dir, bool isGit) {
  if (UI != nullptr && !UI->Live()) UI->Progress("Scanning " + ui::Clean(dir));
  const int64_t started = NowNanos();
  prepared ready = prepare(dir, Threads);
  if (ready.files) {
    FilesChecked += *ready.files;
    ++FoldersPassed;
    std::vector<Findings> steps;
    if (isGit) gitSteps(*this, dir, steps);
    Findings all;
    for (Findings& found : steps) {
      all.insert(all.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
    }
    return finish(*this, dir, std::move(all));
  }
  const int threads = Threads > 0 ? Threads : onlineCores();
  // What the checks below read, when their result may be kept; the git checks run anyway.
  Trail trail;
  Trail* const noting = ready.shape ? &trail : nullptr;

  // Each thread checks with its own copy of the scanner, so its counter needs no lock; the
  // copies never print or report progress.
  Repo shard = *this;
  shard.UI = nullptr;
  shard.OnProgress = nullptr;
  shard.FilesChecked = 0;
  shard.prepared_.reset();
  std::vector<Repo> shards(static_cast<size_t>(threads), shard);

  std::deque<contentFile> files;  // in walk order; elements never move as the list grows
  treeFolder tree;                // the full-tree pass on several threads
  std::unordered_set<std::string> seen;
  const Repo walk = walkerFor(dir);
  Findings assets, packages;
  // The tree is walked by the pool as well, from the folder held open.
  const bool treeOnPool = JSAll && !leftOut(walk, dir, 0);
  if (treeOnPool) NoteRead(dir);
  UniqueFd top(treeOnPool ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  treePass pass{walk, seen, top.Get(), nullptr, shards, noting};
  // Declared last, so that it ends (and its threads with it) before what its jobs use.
  workPool pool(threads);
  pass.pool = &pool;

  // Files go out in small batches: one hand-over per file would cost about as much as
  // checking a typical small file. The jobs hold the files' addresses: the list itself is
  // growing meanwhile.
  std::vector<contentFile*> batch;
  auto pushBatch = [&] {
    if (batch.empty()) return;
    pool.Push([&shards, noting, batch = std::move(batch)](int t) {
      TrailScope scope(noting);
      for (contentFile* f : batch) {
        f->found = shards[static_cast<size_t>(t)].checkFile(f->path, f->role,
                                                            f->facts ? &*f->facts : nullptr);
      }
    });
    batch.clear();
  };
  auto queueFile = [&](const std::string& path, int role, const struct stat& st) {
    contentFile& f = files.emplace_back(contentFile{path, role, {}});
    if (S_ISREG(st.st_mode)) f.facts = st;
    batch.push_back(&f);
    if (batch.size() >= kFileBatch) pushBatch();
  };

  std::vector<Findings> steps;
  auto step = [&steps](Findings found) { steps.push_back(std::move(found)); };
  const int64_t filesBefore = FilesChecked;
  size_t assetsAt = 0, packagesAt = 0;
  {
    TrailScope scope(noting);
    configAndEntryFiles(*this, dir, seen, queueFile);
    pushBatch();
    if (top.Get() >= 0) pass.start(tree);
    // The two detectors that walk the whole tree run beside the file checks; they queue
    // behind the tree's first folder, whose listing is what spreads the work over the pool.
    pool.Push([&](int t) {
      TrailScope scope(noting);
      assets = shards[static_cast<size_t>(t)].CheckDisguisedAssets(dir);
    });
    pool.Push([&](int t) {
      TrailScope scope(noting);
      packages = shards[static_cast<size_t>(t)].CheckPackages(dir);
    });

    step(CheckPropagation(dir));
    step(CheckWormFiles(dir));
    step(CheckAgentConfigs(dir));
    step(CheckWorkflows(dir));
    step(CheckVSCodeTasks(dir));
    step(CheckVSCodeSettings(dir));
    assetsAt = steps.size();
    step({});
    step(CheckPackageJSON(dir));
    packagesAt = steps.size();
    step({});
    step(CheckHusky(dir));
    step(CheckSetupPy(dir));
    step(CheckDevcontainer(dir));
  }
  const size_t treeSteps = steps.size();
  int64_t treeFiles = FilesChecked - filesBefore;

  if (isGit) gitSteps(*this, dir, steps);

  pool.Wait();
  for (const Repo& s : shards) {
    FilesChecked += s.FilesChecked;
    treeFiles += s.FilesChecked;
  }
  steps[assetsAt] = std::move(assets);
  steps[packagesAt] = std::move(packages);

  // Findings keep the order of a scan on one thread: the files in walk order, then each
  // detector in turn.
  Findings all;
  auto add = [&all](Findings& more) {
    all.insert(all.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  };
  for (contentFile& f : files) add(f.found);
  collectTree(tree, all);
  for (size_t i = 0; i < treeSteps; ++i) add(steps[i]);
  if (noting != nullptr) keep(dir, all.empty(), started, *ready.shape, trail, treeFiles);
  for (size_t i = treeSteps; i < steps.size(); ++i) add(steps[i]);
  return finish(*this, dir, std::move(all));
}

void Repo::keep(const std::string& dir, bool clean, int64_t started, const FolderShape& shape,
                Trail& trail, int64_t files) {
  const int64_t settled = started - FolderSettleNanos;
  const std::vector<std::string> read = trail.Take();
  if (!clean || trail.Unsure() || !shape.Usable ||
      shape.Newest >= shape.Taken - FolderSettleNanos) {
    Folders->Forget(dir);
    return;
  }
  KeptFolder k;
  k.Digest = shape.Digest;
  k.Files = files;
  for (const std::string& p : read) {
    if (!Covers(shape, dir, p)) k.Extra.push_back(p);
  }
  auto [digest, newest] = StatusDigest(k.Extra);
  if (!digest || newest >= settled) {
    Folders->Forget(dir);
    return;
  }
  k.ExtraDigest = *digest;
  Folders->Remember(dir, std::move(k));
}

Findings Repo::ScanFile(const std::string& path) {
  struct stat st {};
  if (!statPath(path, st) || S_ISDIR(st.st_mode) || !I) return {};
  const std::string dir = DirName(path);
  const std::string base = BaseName(path);
  switch (singleFileRule(path, *I)) {
    case 1:
      return CheckVSCodeTasks(DirName(dir));
    case 2:
      return CheckVSCodeSettings(DirName(dir));
    case 3:
      return CheckPropagation(dir);
    case 4:
      return CheckAgentConfig(path);
    case 5: {
      Findings out = CheckWormFiles(BaseName(dir) == "workflows" ? DirName(DirName(dir)) : dir);
      if (isWorkflow(path)) {
        Findings more = CheckWorkflow(path);
        out.insert(out.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
      }
      return out;
    }
    case 6:
      return CheckWorkflow(path);
    case 7: {
      std::optional<Finding> f = hookFinding(path, ".husky/" + base);
      return f ? Findings{std::move(*f)} : Findings{};
    }
    case 8:
      return CheckSetupPy(dir);
    case 9:
      return CheckDevcontainer(base == ".devcontainer.json" ? dir : DirName(dir));
    case 10: {
      std::optional<Finding> f = assetFinding(path);
      if (f && f->Severity == Severity::Critical) return {std::move(*f)};
      return {};
    }
    default:
      break;
  }
  Findings out = checkFile(path, roleFor(path, repoRootOf(path, Root), *I));
  auto more = [&out](Findings found) {
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  };
  if (base == "package.json") more(CheckPackageJSON(dir));
  if (std::optional<deps::Lockfile> lf = deps::ParseFile(path)) {
    more(checkLockfile(*lf));
    if (base == "composer.lock") more(checkComposerVersions(dir));
  }
  return findings::Dedup(suppressWeak(std::move(out)));
}

namespace {

// The finding for a folder that cannot be listed: a check that did not finish, so that the
// folder never passes for a clean one.
Finding unreadFolder(const std::string& dir, int err) {
  Finding f;
  f.Severity = Severity::Warning;
  f.Category = "scan_incomplete";
  f.Title = "Folder could not be read";
  f.Path = dir;
  f.Details = fmt::format("The folder could not be listed ({}), so nothing in it was checked.",
                          SysError("", err).Text());
  f.Remediation =
      "Scan it as a user who may read it (its owner, or with sudo), or leave it out with the "
      "exclude setting.";
  return f;
}

}  // namespace

ScanAllResult Repo::ScanAll(const std::vector<std::string>& repos,
                            const std::vector<std::string>& projects) {
  std::vector<std::string> gitDirs = repos, plainDirs = projects;
  ScanAllResult res;
  if (gitDirs.empty() && plainDirs.empty()) {
    // A root that cannot be listed is reported, not taken for one that holds nothing; a
    // missing one holds nothing.
    const int err = leftOut(*this, Root, 0) ? 0 : helpers::ListError(Root);
    if (err != 0 && err != ENOENT) {
      res.Found.push_back(unreadFolder(Root, err));
      if (UI != nullptr) printVerdict(*UI, verdictOf(res.Found, Verbose), Root, res.Found);
      return res;
    }
    std::tie(gitDirs, plainDirs) = Discover();
  }
  const int total = static_cast<int>(gitDirs.size() + plainDirs.size());
  if (total == 0) {
    if (UI != nullptr) UI->Info("No repositories or projects under " + ui::Clean(Root));
    return res;
  }
  if (UI != nullptr) {
    UI->Progress(
        fmt::format("Found {} git repos + {} non-git projects", gitDirs.size(), plainDirs.size()));
  }
  int done = 0, unread = 0;
  auto scanOne = [&](const std::string& dir, bool isGit) {
    if (OnProgress) OnProgress(done, total, dir);
    if (UI != nullptr) UI->Step(done, total, ui::Clean(BaseName(dir)));
    // A folder that cannot be read is reported and not counted as scanned.
    const int err = helpers::ListError(dir);
    Findings found = err == 0 ? ScanRepo(dir, isGit) : Findings{unreadFolder(dir, err)};
    unread += err != 0;
    ++done;
    verdict v = verdictOf(found, Verbose);
    if (v == verdict::infected) ++res.Infected;
    if (v == verdict::pastInfected) ++PastInfected;
    if (UI != nullptr) printVerdict(*UI, v, dir, found);
    res.Found.insert(res.Found.end(), std::make_move_iterator(found.begin()),
                     std::make_move_iterator(found.end()));
  };
  for (const std::string& dir : gitDirs) scanOne(dir, true);
  for (const std::string& dir : plainDirs) scanOne(dir, false);
  if (UI != nullptr) UI->Step(total, total, "done");
  if (OnProgress) OnProgress(total, total, "");
  res.Total = total - unread;
  return res;
}

}  // namespace qv::scan
