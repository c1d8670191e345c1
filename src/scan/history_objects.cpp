#include <fmt/format.h>
#include <poll.h>
#include <re2/filtered_re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "scan/gitcmd.h"
#include "scan/history.h"
#include "scan/literal_set.h"
#include "scan/repo.h"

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

// Writes every id and a line feed through a 4 KiB buffer, then closes fd. A write that
// fails (git was killed) ends it; SIGPIPE stays blocked on this thread.
void writeIds(int fd, const std::vector<std::string>* ids) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  char buf[4096];
  size_t used = 0;
  auto flush = [&]() {
    size_t off = 0;
    while (off < used) {
      ssize_t put = ::write(fd, buf + off, used - off);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      off += static_cast<size_t>(put);
    }
    used = 0;
    return true;
  };
  bool ok = true;
  for (const std::string& id : *ids) {
    if (used + id.size() + 1 > sizeof buf && !(ok = flush())) break;
    std::memcpy(buf + used, id.data(), id.size());
    used += id.size();
    buf[used++] = '\n';
  }
  if (ok) flush();
  ::close(fd);
}

std::string lastElement(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  size_t slash = folder.rfind('/');
  return slash == std::string::npos ? folder : folder.substr(slash + 1);
}

// The object scan's marker test, equal to HasMarker but quicker on many texts: one literal
// pass finds the signatures, the payload keys and the literal parts that each marker regex
// needs (worked out by RE2's prefilter), and only the regexes whose parts are all there are
// run. Texts with one of the two characters that case folding turns into ASCII letters, or a
// set whose regexes have non-ASCII parts, go to HasMarker itself.
class markerTest {
 public:
  explicit markerTest(const iocs::IOCs& set) : set_(set), filter_(4) {
    for (const auto* list : {&set.LiteralSignatures, &set.XorKeys}) {
      for (const std::string& t : *list) lits_.Add(t, false);
    }
    plain_ = lits_.size();
    for (const auto& p : set.MarkerPatterns()) {
      int id = 0;
      if (filter_.Add(p.re->pattern(), p.re->options(), &id) != RE2::NoError) whole_ = true;
    }
    std::vector<std::string> atoms;
    if (!set.MarkerPatterns().empty()) filter_.Compile(&atoms);
    for (const std::string& a : atoms) {
      if (std::any_of(a.begin(), a.end(), [](char c) { return (c & 0x80) != 0; })) whole_ = true;
      lits_.Add(a, true);
    }
    lits_.Build();
  }

  bool Matches(std::string_view text) {
    if (whole_ || foldsToASCII(text)) return set_.HasMarker(text);
    found_.assign(lits_.size(), 0);
    lits_.Found(text, found_);
    atoms_.clear();
    for (uint32_t id = 0; id < found_.size(); ++id) {
      if (!found_[id]) continue;
      if (id < plain_) return true;
      atoms_.push_back(static_cast<int>(id - plain_));
    }
    return !set_.MarkerPatterns().empty() &&
           filter_.FirstMatch(re2::StringPiece(text.data(), text.size()), atoms_) >= 0;
  }

 private:
  // U+017F and U+212A, which match "s" and "k" under case folding.
  static bool foldsToASCII(std::string_view t) {
    for (size_t i = t.find('\xC5'); i != t.npos; i = t.find('\xC5', i + 1)) {
      if (i + 1 < t.size() && t[i + 1] == '\xBF') return true;
    }
    for (size_t i = t.find('\xE2'); i != t.npos; i = t.find('\xE2', i + 1)) {
      if (t.substr(i, 3) == "\xE2\x84\xAA") return true;
    }
    return false;
  }

  const iocs::IOCs& set_;
  re2::FilteredRE2 filter_;
  LiteralSet lits_;
  uint32_t plain_ = 0;
  bool whole_ = false;
  std::vector<char> found_;
  std::vector<int> atoms_;
};

// Tests file versions on a task of its own while the calling thread reads the next ones
// from git, so that reading and testing overlap. At most kQueued versions wait; their
// buffers are handed back for reuse.
class blobMatcher {
 public:
  explicit blobMatcher(const iocs::IOCs& set) : test_(set), task_([this] { run(); }) {}
  ~blobMatcher() { Finish(); }

  // A buffer to read the next version into.
  std::string Buffer() {
    std::lock_guard<std::mutex> lock(mu_);
    if (spare_.empty()) return {};
    std::string b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void Push(size_t index, std::string content) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.emplace_back(index, std::move(content));
    ready_.notify_one();
  }
  // Waits for every queued version; the listing indexes of the hits, in order.
  std::vector<size_t> Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    ready_.notify_one();
    if (task_.joinable()) task_.join();
    std::sort(hits_.begin(), hits_.end());
    return hits_;
  }

 private:
  static constexpr size_t kQueued = 16;

  void run() {
    for (;;) {
      std::pair<size_t, std::string> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      if (test_.Matches(job.second)) hits_.push_back(job.first);
      std::lock_guard<std::mutex> lock(mu_);
      spare_.push_back(std::move(job.second));
    }
  }

  markerTest test_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::pair<size_t, std::string>> queue_;
  std::vector<std::string> spare_;
  std::vector<size_t> hits_;  // written by the task only, read after it ended
  bool done_ = false;
  std::thread task_;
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

  std::vector<std::string> ids;
  std::vector<std::string> paths;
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
      ids.push_back(std::move(id));
      paths.emplace_back(path);
      if (ids.size() >= kObjectScanMaxIds) {
        full = true;
        break;
      }
    }
    if (full) {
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
  if (ids.empty()) {
    if (reason.empty() && passed()) reason = afterLimit;
    if (reason.empty()) return {};
    return {incomplete()};
  }

  std::vector<size_t> hitIndexes;
  bool readFailed = false;
  std::string readErr;
  GitProcess batch;
  if (auto st = batch.Start(folder, {"cat-file", "--batch", "--buffer"}, deadline, true); !st) {
    if (reason.empty()) reason = "because git could not start (" + st.error().Text() + ")";
    return {incomplete()};
  }
  std::thread writer(writeIds, batch.TakeIn(), &ids);
  {
    blobMatcher matcher(*I);
    pipeReader in(batch.Out());
    std::string content;
    std::string_view header;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!in.Line(header)) {
        readFailed = true;
        readErr = in.err().empty() ? "EOF" : in.err();
        break;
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
        readFailed = true;
        readErr = "bad object header";
        break;
      }
      const bool examine = f[1] == "blob" && size <= kObjectScanMaxBlob;
      if (examine) content = matcher.Buffer();
      if (!in.Bytes(static_cast<size_t>(size) + 1, examine ? &content : nullptr)) {
        readFailed = true;
        readErr = in.err();
        break;
      }
      if (examine) {
        content.pop_back();
        matcher.Push(i, std::move(content));
      }
    }
    hitIndexes = matcher.Finish();
  }
  std::vector<blobHit> hits;
  for (size_t i : hitIndexes) hits.push_back({ids[i], paths[i]});
  batch.Wait(true);
  writer.join();
  if (reason.empty() && passed()) reason = afterLimit;
  if (reason.empty() && readFailed) {
    reason = "because git stopped answering part-way (" + batch.ErrLine(readErr) + ")";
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
