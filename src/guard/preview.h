#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "findings/findings.h"
#include "iocs/iocs.h"
#include "localapi/records.h"

namespace qv::guard {

// Files remembered for previews, the preview cap, and the bounds of the line search.
inline constexpr size_t kAlertedFiles = 1000;
inline constexpr int64_t kPreviewCap = 1024 * 1024;
inline constexpr size_t kBinaryWindow = 8192;
inline constexpr size_t kMaxNeedles = 64;
inline constexpr int kMatchesPerNeedle = 200;

inline constexpr Sentinel errNotRegular{"not a regular file"};
inline constexpr Sentinel errChanged{"file changed between check and open"};
inline constexpr Sentinel errQuarantineNotPlain{"quarantine folder is not a plain folder"};

// What was known of an alerted file when it was alerted.
struct alertedFile {
  std::vector<std::string> evidence;
  std::string reason;
  std::string category;
  std::string real;               // the path with links resolved, when a regular file
  std::optional<struct stat> fi;  // that file's facts
};

// The files alerted in this run, oldest forgotten first.
class alertedFiles {
 public:
  void remember(const findings::Finding& f);
  std::optional<alertedFile> lookup(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, alertedFile> m_;
  std::vector<std::string> order_;
};

struct previewRead {
  std::string content;
  int64_t size = 0;
  bool truncated = false;
};

// Called with the open descriptor and its facts before anything is read.
using previewCheck = std::function<Status(int fd, const struct stat& st)>;

// Reads at most cap bytes of a regular file opened without following a final link and
// without blocking; a FIFO, device or folder is errNotRegular.
Result<previewRead> readPreviewFile(const std::string& path, int64_t cap,
                                    const previewCheck& check);
// The path an open descriptor refers to now.
Result<std::string> openedPath(int fd);
localapi::FilePreview buildPreview(std::string content, int64_t size, bool truncated,
                                   const iocs::IOCs* ind, const std::vector<std::string>& evidence);
std::vector<int> flaggedLines(std::string_view text, const iocs::IOCs* ind,
                              const std::vector<std::string>& evidence);
std::vector<std::string> evidenceNeedles(std::string_view hint);
std::string trimPartialRune(std::string content);
bool underPath(std::string_view path, std::string_view folder);
bool previewOffLimitsFor(const std::string& path, const std::vector<std::string>& homes,
                         const std::vector<std::string>& blocked,
                         const std::vector<std::string>& allowed);
// The quarantine folder, when it lies strictly inside home through plain folders only.
Result<std::string> quarantineRoot(const std::string& home, const std::string& qdir);

}  // namespace qv::guard
