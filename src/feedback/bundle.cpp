#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/path.h"
#include "feedback/feedback.h"
#include "helpers/helpers.h"

namespace qv::feedback {

namespace {

// Larger files contribute only their last bytes to a tail.
constexpr int64_t kTailReadLimit = 64LL * 1024 * 1024;

std::string localMinute(journal::TimePoint t) {
  const time_t secs = static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

Error zipError(std::string_view what, zip_error_t* err) {
  return Errorf("{}: {}", what, zip_error_strerror(err));
}

struct Entry {
  std::string name;
  std::string content;
};

// The zip as bytes: each entry compressed with Deflate, in the given order.
Result<std::string> zipBytes(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buf == nullptr) {
    Error e = zipError("zip", &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> hold(buf, zip_source_free);
  zip_source_keep(buf);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    Error e = zipError("zip", &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  for (const Entry& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    if (src == nullptr) {
      Error out = Errorf("add {}: {}", e.name, zip_strerror(za));
      zip_discard(za);
      return Fail(out);
    }
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      Error out = Errorf("add {}: {}", e.name, zip_strerror(za));
      zip_discard(za);
      return Fail(out);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0) {
      Error out = Errorf("compress {}: {}", e.name, zip_strerror(za));
      zip_discard(za);
      return Fail(out);
    }
  }
  if (zip_close(za) != 0) {
    Error out = Errorf("write zip: {}", zip_strerror(za));
    zip_discard(za);
    return Fail(out);
  }
  if (zip_source_open(buf) != 0)
    return Fail(Errorf("read zip: {}", zip_error_strerror(zip_source_error(buf))));
  std::string out;
  char chunk[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_source_read(buf, chunk, sizeof chunk);
    if (n < 0) {
      Error e = Errorf("read zip: {}", zip_error_strerror(zip_source_error(buf)));
      zip_source_close(buf);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  zip_source_close(buf);
  return out;
}

}  // namespace

std::string tailLines(const std::string& path, size_t n) {
  std::string text;
  auto whole = helpers::ReadWhole(path, kTailReadLimit);
  if (whole) {
    text = std::move(*whole);
  } else if (whole.error().Is(helpers::ErrTooLarge)) {
    // Only the end counts; the first line of the tail may be cut, so it goes.
    text = helpers::ReadTail(path, kTailReadLimit);
    if (size_t nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  } else {
    return "";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  lines.push_back(rest);
  std::string out;
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  out.push_back('\n');
  return out;
}

std::string readme(journal::TimePoint created, journal::TimePoint since, int events,
                   bool redacted) {
  return fmt::format(
      "QuorValith feedback bundle, created {}\n"
      "\n"
      "Period: since {}\n"
      "Events: {}\n"
      "Redacted: {} (home folder -> ~, user and host names removed, token-shaped strings "
      "masked)\n"
      "\n"
      "journal.jsonl      every finding, action, decision, sweep, update and error in the "
      "period\n"
      "guard.log          the last 2000 lines of the guard's log\n"
      "latest-report.json the most recent full scan report\n"
      "config.json        settings (the webhook URL and any secrets masked)\n"
      "summary.txt        version, system and protection status\n",
      journal::FormatTime(created), localMinute(since), events, redacted ? "true" : "false");
}

Result<Bundle> WriteBundle(const std::string& zipPath, const std::string& home,
                           std::string_view summary, std::string_view settings,
                           const Redactor* redactor, journal::TimePoint since) {
  int fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SysError(fmt::format("create {}", zipPath), errno));
  // The bundle holds private data whatever mode an older file had.
  (void)::fchmod(fd, 0600);

  journal::Filter filter;
  filter.Archives = true;
  filter.Since = since;
  std::string events;
  int count = 0;
  for (const journal::Event& e : journal::Read(home, filter)) {
    events += DumpJson(journal::ToJson(e));
    events.push_back('\n');
    ++count;
  }

  std::vector<Entry> all = {
      {"README.txt", readme(journal::Clock::now(), since, count, redactor != nullptr)},
      {"summary.txt", std::string(summary)},
      {"journal.jsonl", std::move(events)},
      {"guard.log", tailLines(JoinPath(home, "guard.log"), kGuardLogLines)},
      {"latest-report.json",
       tailLines(JoinPath(JoinPath(home, "reports"), "latest.json"), kReportLines)},
      {"config.json", std::string(settings)},
  };
  Bundle b;
  b.Path = zipPath;
  b.Events = count;
  std::vector<Entry> kept;
  for (Entry& e : all) {
    if (e.content.empty()) continue;
    if (redactor != nullptr) e.content = redactor->Text(e.content);
    b.Files.push_back(e.name);
    kept.push_back(std::move(e));
  }
  auto bytes = zipBytes(kept);
  if (!bytes) {
    ::close(fd);
    return Fail(bytes.error());
  }
  Status st = WriteAll(fd, *bytes, "write bundle");
  if (::close(fd) != 0 && st) st = Fail(SysError(fmt::format("close {}", zipPath), errno));
  if (!st) return Fail(st.error());
  return b;
}

}  // namespace qv::feedback
