#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "scan/gitcmd.h"
#include "scan/history.h"
#include "scan/literal_set.h"
#include "scan/marker_filter.h"
#include "scan/repo.h"
#include "scan/workers.h"

namespace qv::scan {

namespace {

using findings::Severity;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 1 << 20;
constexpr size_t kMaxListLine = 1 << 20;
constexpr size_t kMaxHitsListed = 8;
constexpr size_t kMaxRemovePaths = 6;

// Buffered reads from a pipe; the buffer is 1 MiB, as is the longest line accepted.
class pipeReader {
 public:
  explicit pipeReader(int fd) : fd_(fd), buf_(kReadBuffer) {}

  // The next line without its "\n", valid until the next call; false at the end or on an
  // error (err() tells which).
  bool Line(std::string_view& line) {
    for (;;) {
      const char* start = buf_.data() + pos_;
      if (const void* nl = std::memchr(start, '\n', end_ - pos_)) {
        size_t len = static_cast<const char*>(nl) - start;
        line = std::string_view(start, len);
        pos_ += len + 1;
        return true;
      }
      if (end_ - pos_ >= kMaxListLine) {
        err_ = "line too long";
        return false;
      }
      if (!fill()) {
        if (!err_.empty() || end_ == pos_) return false;
        line = std::string_view(buf_.data() + pos_, end_ - pos_);  // a last line without "\n"
        pos_ = end_;
        return true;
      }
    }
  }

  // Reads n bytes into into (cleared first) or, when into is null, drops them.
  bool Bytes(size_t n, std::string* into) {
    if (into != nullptr) {
      into->clear();
      into->reserve(n);
    }
    while (n > 0) {
      if (pos_ == end_ && !fill()) {
        if (err_.empty()) err_ = "unexpected EOF";
        return false;
      }
      size_t take = std::min(n, end_ - pos_);
      if (into != nullptr) into->append(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }

  const std::string& err() const { return err_; }

 private:
  bool fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) return false;
    for (;;) {
      ssize_t got = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (got > 0) {
        end_ += static_cast<size_t>(got);
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) err_ = std::strerror(errno);
      return false;
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  std::string err_;
};

std::string lastElement(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  size_t slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// The object scan's marker test, equal to HasMarker but quicker on many texts: one literal
// pass finds the signatures, the payload keys and the literal parts that the marker regexes
// need, and only the regexes whose parts are all there run. Read-only once made: each
// reader brings its own scratch.
class markerTest {
 public:
  struct scratch {
    std::vector<char> found;
    std::vector<int> atoms;
  };

  explicit markerTest(const iocs::IOCs& set) {
    for (const auto* list : {&set.LiteralSignatures, &set.XorKeys}) {
      for (const std::string& t : *list) lits_.Add(t, false);
    }
    plain_ = static_cast<uint32_t>(lits_.size());
    markers_.emplace(set, lits_);
    lits_.Build();
  }

  bool Matches(std::string_view text, scratch& s) const {
    lits_.Found(text, s.found);
    for (uint32_t id = 0; id < plain_; ++id) {
      if (s.found[id]) return true;
    }
    return markers_->Matches(text, s.found, s.atoms);
  }

 private:
  LiteralSet lits_;
  std::optional<markerFilter> markers_;
  uint32_t plain_ = 0;
};

// Ids per run handed to one reader: neighbours in the listing tend to share their stored
// deltas, which a reader then unpacks once.
constexpr size_t kShareRun = 1024;
// Another reader starts for each this many ids listed, up to the threads allowed.
constexpr size_t kMinShare = 1024;
constexpr int kMaxReaders = 16;

// One `git cat-file --batch` over its share of the listing, read while the listing goes on:
// runs of ids come in through a queue that a task of its own writes to git, and the reader
// follows the same indexes in the same order.
class objectReader {
 public:
  objectReader() = default;
  objectReader(const objectReader&) = delete;
  objectReader& operator=(const objectReader&) = delete;
  ~objectReader() { Finish(); }

  Status Start(const std::string& folder, Clock::time_point deadline, const markerTest& test) {
    if (auto st = git_.Start(folder, {"cat-file", "--batch", "--buffer"}, deadline, true); !st) {
      return st;
    }
    writer_ = std::thread([this, fd = git_.TakeIn()] { feed(fd); });
    reader_ = std::thread([this, &test] { read(test); });
    return {};
  }
  // Queues a run: its listing indexes, ascending, and its ids each ended by a line feed.
  void Add(std::vector<size_t> indexes, std::string text) {
    std::lock_guard lock(mu_);
    runs_.push_back(std::move(text));
    pending_.insert(pending_.end(), indexes.begin(), indexes.end());
    more_.notify_all();
  }
  // No more runs: git's input ends once the queue is written; waits for the reader and git.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      if (closed_ && !reader_.joinable()) return;
      closed_ = true;
      more_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
    git_.Wait(true);
    if (writer_.joinable()) writer_.join();
  }

  const std::vector<size_t>& Hits() const { return hits_; }
  size_t FailedAt() const { return failedAt_; }  // SIZE_MAX when every answer was read
  std::string ErrLine() const { return git_.ErrLine(readErr_); }

 private:
  // Writes the queued runs to git and closes its input at the end. A write that fails (git
  // was killed) ends it; SIGPIPE stays blocked on this thread.
  void feed(int fd) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mu_);
        more_.wait(lock, [this] { return closed_ || written_ < runs_.size(); });
        if (written_ == runs_.size()) break;
        text = std::move(runs_[written_++]);
      }
      size_t off = 0;
      while (off < text.size()) {
        ssize_t put = ::write(fd, text.data() + off, text.size() - off);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
          ::close(fd);
          return;
        }
        off += static_cast<size_t>(put);
      }
    }
    ::close(fd);
  }

  // The next listing index to read the answer of; false once the queue is closed and done.
  bool next(size_t& i) {
    std::unique_lock lock(mu_);
    more_.wait(lock, [this] { return closed_ || taken_ < pending_.size(); });
    if (taken_ == pending_.size()) return false;
    i = pending_[taken_++];
    return true;
  }

  // Reads every answer in turn and tests each file version of at most the size limit.
  void read(const markerTest& test) {
    markerTest::scratch scratch;
    pipeReader in(git_.Out());
    std::string content;
    std::string_view header;
    for (size_t i = 0; next(i);) {
      if (!in.Line(header)) {
        failedAt_ = i;
        readErr_ = in.err().empty() ? "EOF" : in.err();
        return;
      }
      // "<id> <type> <size>", or "<id> missing" with no body.
      std::string_view f[3];
      int nf = 0;
      for (size_t p = 0; p < header.size() && nf < 3;) {
        size_t b = header.find_first_not_of(" \t", p);
        if (b == header.npos) break;
        size_t e = header.find_first_of(" \t", b);
        f[nf++] = header.substr(b, e == header.npos ? header.npos : e - b);
        p = e == header.npos ? header.size() : e;
      }
      if (nf < 3) continue;
      int64_t size = 0;
      auto [ptr, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), size);
      if (ec != std::errc() || size < 0) {
        failedAt_ = i;
        readErr_ = "bad object header";
        return;
      }
      const bool examine = f[1] == "blob" && size <= kObjectScanMaxBlob;
      if (!in.Bytes(static_cast<size_t>(size) + 1, examine ? &content : nullptr)) {
        failedAt_ = i;
        readErr_ = in.err();
        return;
      }
      if (examine) {
        content.pop_back();
        if (test.Matches(content, scratch)) hits_.push_back(i);
      }
    }
  }

  GitProcess git_;
  std::mutex mu_;
  std::condition_variable more_;
  std::vector<std::string> runs_;  // written up to written_
  std::vector<size_t> pending_;    // read up to taken_
  size_t written_ = 0, taken_ = 0;
  bool closed_ = false;
  std::thread writer_, reader_;
  // Written by the reader only, read after it ended.
  std::vector<size_t> hits_;
  size_t failedAt_ = SIZE_MAX;
  std::string readErr_;
};

struct blobHit {
  std::string blob;
  std::string path;
};

}  // namespace

Findings Repo::CheckHistoryBlobs(const std::string& folder) {
  if (!History || !I) return {};
  const Clock::time_point deadline = Clock::now() + kObjectScanLimit;
  auto passed = [&] { return Clock::now() >= deadline; };
  const std::string afterLimit = "after " + limitText(kObjectScanLimit);
  std::string reason;
  auto incomplete = [&]() {
    return historyIncompleteWith(folder, "the full history read stopped " + reason +
                                             ": older file versions in this repository were "
                                             "not checked.");
  };

  // The versions are read while the listing goes on, by several gits at once, each over its
  // share of the listing. The hits come out in listing order, and a read that failed drops
  // what lies beyond it, as one git reading them all in turn would have stopped there.
  const markerTest test(*I);
  const size_t most =
      static_cast<size_t>(std::clamp(Threads > 0 ? Threads : onlineCores(), 1, kMaxReaders));
  std::vector<std::unique_ptr<objectReader>> readers;
  std::vector<size_t> runIndexes;
  std::string runText;
  size_t runs = 0;
  std::vector<std::string> ids;
  std::vector<std::string> paths;
  // Hands the listed ids not yet handed out to a reader, starting one where the listing has
  // grown enough; false when not even the first reader could start.
  auto handOut = [&]() {
    if (runIndexes.empty()) return true;
    if (readers.size() < most && readers.size() * kMinShare <= ids.size() - 1) {
      auto r = std::make_unique<objectReader>();
      if (auto st = r->Start(folder, deadline, test); st) {
        readers.push_back(std::move(r));
      } else if (readers.empty()) {
        if (reason.empty()) reason = "because git could not start (" + st.error().Text() + ")";
        return false;
      }
    }
    readers[runs++ % readers.size()]->Add(std::move(runIndexes), std::move(runText));
    runIndexes.clear();
    runText.clear();
    return true;
  };
  bool started = true;
  {
    GitProcess list;
    if (auto st = list.Start(folder, {"rev-list", "--objects", "--all"}, deadline, false); !st) {
      reason = passed() ? afterLimit : "because git could not start (" + st.error().Text() + ")";
      return {incomplete()};
    }
    std::unordered_set<std::string> seen;
    pipeReader in(list.Out());
    std::string_view line;
    bool full = false;
    while (in.Line(line)) {
      size_t sp = line.find(' ');
      if (sp == line.npos || sp + 1 == line.size() || sp < 40) continue;
      std::string_view path = line.substr(sp + 1);
      if (historySkip(path)) continue;
      std::string id(line.substr(0, sp));
      if (!seen.insert(id).second) continue;
      runIndexes.push_back(ids.size());
      runText.append(id).push_back('\n');
      ids.push_back(std::move(id));
      paths.emplace_back(path);
      if (runIndexes.size() >= kShareRun && !(started = handOut())) break;
      if (ids.size() >= kObjectScanMaxIds) {
        full = true;
        break;
      }
    }
    if (started && !(started = handOut())) full = true;
    if (!started) {
      list.Wait(true);
    } else if (full) {
      reason = "after " + commas(kObjectScanMaxIds) + " file versions";
      list.Wait(true);
    } else {
      int code = list.Wait(false);
      if (code != 0 && !list.DeadlinePassed()) {
        reason = "because git could not list it (" +
                 list.ErrLine(code < 0 ? "signal: killed" : fmt::format("exit status {}", code)) +
                 ")";
      } else if (!in.err().empty()) {
        reason = "because the list of file versions could not be read (" + in.err() + ")";
      }
    }
  }
  const objectReader* failed = nullptr;
  std::vector<size_t> hitIndexes;
  for (auto& r : readers) {
    r->Finish();
    if (r->FailedAt() != SIZE_MAX && (failed == nullptr || r->FailedAt() < failed->FailedAt())) {
      failed = r.get();
    }
    hitIndexes.insert(hitIndexes.end(), r->Hits().begin(), r->Hits().end());
  }
  if (!started) return {incomplete()};
  if (ids.empty()) {
    if (reason.empty() && passed()) reason = afterLimit;
    if (reason.empty()) return {};
    return {incomplete()};
  }
  std::sort(hitIndexes.begin(), hitIndexes.end());
  if (failed != nullptr) {
    std::erase_if(hitIndexes, [&](size_t i) { return i >= failed->FailedAt(); });
  }
  std::vector<blobHit> hits;
  for (size_t i : hitIndexes) hits.push_back({ids[i], paths[i]});
  if (reason.empty() && passed()) reason = afterLimit;
  if (reason.empty() && failed != nullptr) {
    reason = "because git stopped answering part-way (" + failed->ErrLine() + ")";
  }

  Findings out;
  if (!hits.empty()) {
    std::vector<std::string> ls;
    for (size_t i = 0; i < hits.size() && i < kMaxHitsListed; ++i) {
      ls.push_back(hits[i].blob.substr(0, 10) + " " + hits[i].path);
    }
    if (hits.size() > kMaxHitsListed) {
      ls.push_back(fmt::format("... and {} more", hits.size() - kMaxHitsListed));
    }
    std::vector<std::string> remove;
    for (const blobHit& h : hits) {
      if (remove.size() >= kMaxRemovePaths) break;
      const std::string word = "--path " + ShellQuote(h.path);
      if (std::find(remove.begin(), remove.end(), word) == remove.end()) remove.push_back(word);
    }
    Finding f;
    f.Severity = Severity::Warning;
    f.Category = "history_payload";
    f.Title = fmt::format("{} old file version(s) in {}'s git history contain malware", hits.size(),
                          lastElement(folder));
    f.Path = folder + "/.git";
    f.Details = fmt::format("{}\n", fmt::join(ls, "\n"));
    f.Details +=
        "These old versions cannot run by themselves. They come back only if someone checks out "
        "an old commit (git checkout, git bisect, git revert, or a build from an old tag or "
        "branch), and a fresh clone still downloads them. Do not build or run old commits of "
        "this repository. Nothing was changed.";
    f.Remediation = fmt::format(
        "Optional: remove them from history (this rewrites every commit, so everyone must "
        "re-clone, and GitHub keeps the old copies until it collects them):\n  git filter-repo "
        "--invert-paths {}   # review first; this is not run for you",
        fmt::join(remove, " "));
    out.push_back(std::move(f));
  }
  if (!reason.empty()) out.push_back(incomplete());
  return out;
}

Findings Repo::CheckGitHistory(const std::string& folder) {
  auto git = [&](std::vector<std::string> args) {
    return runGit(kTamperLimit, folder, args).out;  // failures read as no output
  };
  Findings out;
  ReflogCounts rc = countReflog(git({"reflog", "--all", "-40"}));
  if (rc.amends > 2 || rc.forceRefs > 0) {
    Finding f;
    f.Severity = Severity::Warning;
    f.Category = "git_tampering";
    f.Title = fmt::format("Suspicious reflog in {} ({} amends, {} force refs)", BaseName(folder),
                          rc.amends, rc.forceRefs);
    f.Path = JoinPath(folder, ".git");
    f.Details = "PolinRider amends commits in place and force-pushes.";
    f.Remediation =
        "git -C " + ShellQuote(folder) + " reflog --all -40   # look for commits you didn't make";
    out.push_back(std::move(f));
  }
  std::vector<std::string> notes = backdatedNotes(git({"log", "-30", "--format=%H|%at|%ct|%s"}));
  if (!notes.empty()) {
    std::vector<std::string> shown(
        notes.begin(), notes.begin() + static_cast<long>(std::min<size_t>(5, notes.size())));
    Finding f;
    f.Severity = Severity::High;
    f.Category = "forged_timestamp";
    f.Title = "Backdated commits in " + BaseName(folder);
    f.Path = JoinPath(folder, ".git");
    f.Details = fmt::format("{}", fmt::join(shown, "\n"));
    if (notes.size() >= 6) f.Details += "\n...";
    f.Details +=
        "\nMalware such as PolinRider sets GIT_COMMITTER_DATE to hide when it really pushed. If "
        "you did not do this yourself, someone pushed with your token: change your GitHub, npm "
        "and cloud tokens.";
    f.Remediation =
        "git -C " + ShellQuote(folder) +
        " log --format='%h %ad %cd %s' --date=iso   # compare author vs committer dates";
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace qv::scan
