#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "base/fd.h"
#include "base/path.h"
#include "findings/explain.h"
#include "journal/journal.h"
#include "notify/notify.h"

namespace qv::notify {

Notifier New(platform::Info p, const config::Config* cfg, const std::string& folder) {
  (void)MkdirAll(folder, 0700);
  Notifier n;
  n.P = std::move(p);
  n.Cfg = cfg;
  n.LogPath = JoinPath(folder, kLogName);
  return n;
}

void Notifier::log(const std::vector<findings::Finding>& batch, std::string_view context) const {
  if (batch.empty() || LogPath.empty()) return;
  journal::RotateFile(LogPath, kLogLimit);
  int fd = journal::OpenLocked(LogPath, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string ts = internal::alertTime(std::chrono::system_clock::now());
  // A writer killed in the middle of a line left it without its line feed; ending it keeps
  // the next line whole.
  struct stat st {};
  char last = '\n';
  bool torn = ::fstat(fd, &st) == 0 && st.st_size > 0 &&
              ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
  for (const findings::Finding& f : batch) {
    notify::Alert a;
    a.TS = ts;
    a.Context = std::string(context);
    a.Why = findings::Why(f);
    if (!f.Action.empty()) a.Response = findings::WhyAction(f);
    a.Finding = f;
    std::string line = torn ? "\n" : "";
    torn = false;
    line += DumpJson(ToJson(a));
    line.push_back('\n');
    // One write per line: with O_APPEND, lines of other writers never interleave.
    (void)WriteAll(fd, line);
  }
  ::close(fd);
}

void Notifier::Alert(const std::vector<findings::Finding>& batch, std::string_view context) const {
  AlertSuppressed(batch, context, false);
}

void Notifier::AlertSuppressed(const std::vector<findings::Finding>& batch,
                               std::string_view context, bool suppressDesktop) const {
  if (batch.empty()) return;
  log(batch, context);
  const findings::Severity top = internal::highest(batch);
  if (!suppressDesktop) DesktopAlert(batch);
  if (Cfg == nullptr || Cfg->WebhookURL.empty()) return;
  if (static_cast<int>(top) < static_cast<int>(findings::ParseSeverity(Cfg->WebhookMinSeverity))) {
    return;
  }
  auto [title, body] = BuildAlert(batch);
  if (auto st = Webhook(title, body, batch, context); !st) {
    if (Logf) {
      Logf(st.error().Text());
    } else {
      std::cerr << "QuorValith: " << st.error().Text() << '\n';
    }
  }
}

}  // namespace qv::notify
