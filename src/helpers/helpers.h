#pragma once

#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::helpers {

// A fixed list of names that keeps the order it was written in and answers membership
// by exact comparison.
class NameSet {
 public:
  NameSet(std::initializer_list<std::string_view> names);
  bool contains(std::string_view name) const { return index_.find(name) != index_.end(); }
  size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  size_t size() const { return names_.size(); }
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }

 private:
  std::vector<std::string> names_;
  std::set<std::string, std::less<>> index_;
};

// One magic-number test: the bytes `sig` at offset `off` of a file.
struct Magic {
  size_t off = 0;
  std::string sig;
  // True when head (the first bytes of a file) holds sig at off.
  bool Matches(std::string_view head) const;
};

// Extensions are lower case with the leading dot.
inline const NameSet FontExts{".woff", ".woff2", ".ttf", ".otf", ".eot"};

// A file passes its extension's list when any one test matches.
inline const std::map<std::string, std::vector<Magic>, std::less<>> AssetMagic{
    {".woff2", {{0, "wOF2"}}},
    {".woff", {{0, "wOFF"}}},
    {".ttf", {{0, std::string("\x00\x01\x00\x00", 4)}, {0, "true"}, {0, "OTTO"}, {0, "ttcf"}}},
    {".otf", {{0, "OTTO"}, {0, std::string("\x00\x01\x00\x00", 4)}}},
    {".eot", {{34, "LP"}}},
    {".png", {{0, "\x89PNG"}}},
    {".jpg", {{0, "\xFF\xD8\xFF"}}},
    {".jpeg", {{0, "\xFF\xD8\xFF"}}},
    {".gif", {{0, "GIF87a"}, {0, "GIF89a"}}},
    {".ico", {{0, std::string("\x00\x00\x01\x00", 4)}, {0, std::string("\x00\x00\x02\x00", 4)}}},
    {".webp", {{0, "RIFF"}}},
};

inline const NameSet DictExts{".dict"};

inline const NameSet TextExts{".js",  ".mjs",  ".cjs",   ".ts",   ".tsx", ".jsx",  ".mts",
                              ".cts", ".json", ".jsonc", ".php",  ".py",  ".sh",   ".bash",
                              ".zsh", ".bat",  ".cmd",   ".ps1",  ".vbs", ".html", ".htm",
                              ".env", ".yml",  ".yaml",  ".toml", ".txt", ".md"};

inline const NameSet WebCodeExts{".js",  ".mjs", ".cjs", ".ts",   ".tsx",
                                 ".jsx", ".mts", ".cts", ".html", ".htm"};

// Folder names never descended into, compared exactly.
inline const NameSet SkipDirs{
    "node_modules",  ".git",           ".hg",         ".svn",          "vendor",
    "__pycache__",   ".venv",          "venv",        "dist",          "build",
    ".next",         ".nuxt",          ".cache",      "target",        ".gradle",
    ".idea",         ".quorvalith",    ".draskovine", "google-chrome", "chromium",
    "BraveSoftware", "microsoft-edge", "Google",      "Mozilla",       "firefox",
    "Extensions",    "Service Worker", "Cache",       "Code Cache",    "GPUCache",
    "IndexedDB",     "Local Storage"};

// The regular expressions of the content heuristics, compiled on first use.
const re2::RE2& paddedCodeRe();
const re2::RE2& blankRunRe();
const re2::RE2& hexNameRe();
const re2::RE2& rotationLoopRe();
const re2::RE2& parseIntHexNameRe();
const re2::RE2& hexEscapeRe();
const re2::RE2& unicodeEscapeRe();
const re2::RE2& fromCharCodeRe();
const re2::RE2& packedLiteralRe();
const re2::RE2& disguisedNumberRe();
const re2::RE2& longHexStringRe();

// The extension of a path: from its last "." after the last "/" or "\", empty when none.
std::string Ext(std::string_view path);
// Ext lower-cased, for comparing with the tables.
std::string LowerExt(std::string_view path);

// The path with a leading "~" replaced by the user's home folder.
std::string expand(const std::string& path);

// An absolute, cleaned path with symbolic links resolved as far as the path exists.
std::string clean(const std::string& path);

// The resolved form of a root (clean of expand), cached; empty for an empty root.
std::string resolvedRoot(const std::string& root);

// Whether path lies inside (or is) one of the roots. Paths compare exactly; only when os
// is "windows" are they compared without regard to letter case.
bool IsUnder(const std::string& path, const std::vector<std::string>& roots, std::string_view os);
// The same for the system the program runs on.
bool IsUnder(const std::string& path, const std::vector<std::string>& roots);

// An open regular file with its facts; closed when the object goes.
class File {
 public:
  File() = default;
  File(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  File(File&& o) noexcept : fd_(o.fd_), st_(o.st_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  const struct stat& Stat() const { return st_; }
  int64_t Size() const { return static_cast<int64_t>(st_.st_size); }

 private:
  int fd_ = -1;
  struct stat st_ {};
};

// A file too large for the read asked of it, or one that grew while it was read.
inline constexpr Sentinel ErrTooLarge{"file too large"};

// Reads never go further than this past the size a file reported when it was opened.
// Pseudo files report size 0 whatever they hold, so they are read up to this margin only.
inline constexpr int64_t kReadMargin = 64 * 1024;

// Opens a path for reading, following symbolic links, and accepts only a regular file
// ("not a regular file" otherwise). The file stays non-blocking: neither a FIFO or device
// at the open nor a pseudo file with nothing to give (a link to /proc/kmsg) at a read can
// hold up the caller; a read that would wait ends the content there. A missing file's
// error carries ErrNotFound.
Result<File> openRegular(const std::string& path);
// openRegular of the entry name of the open folder dirFd (AT_FDCWD: the current folder),
// which spares the look-up of every folder above it; path names the file for the trail and
// the errors.
Result<File> openRegularAt(int dirFd, const std::string& name, const std::string& path);

// The whole content of a regular file of at most limit bytes, never reading past its
// reported size plus kReadMargin. The error is openRegular's, or ErrTooLarge when the file
// is larger than limit or grew while it was read, or the read error.
Result<std::string> ReadWhole(const std::string& path, int64_t limit);
// ReadWhole of a file opened and not yet read; path names it in the errors.
Result<std::string> ReadWholeFrom(const File& f, const std::string& path, int64_t limit);

// ReadWhole without the reason: nothing on any failure. An empty file gives empty content.
std::optional<std::string> ReadBytes(const std::string& path, int64_t limit);
// ReadBytes as text; nothing gives the empty text.
std::string ReadText(const std::string& path, int64_t limit);
// The last n bytes of the reported size (the whole file when shorter); the empty text on
// any failure.
std::string ReadTail(const std::string& path, int64_t n);
// The first n bytes (fewer for a short file, at most the reported size plus kReadMargin);
// nothing when the file cannot be opened.
std::optional<std::string> head(const std::string& path, int64_t n);

// Files above this size are not hashed.
inline constexpr int64_t kMaxHashSize = 50LL * 1024 * 1024;
// SHA-256 of a regular file as 64 lower-case hex digits, over at most its reported size
// plus kReadMargin; empty on failure or above 50 MiB.
std::string SHA256(const std::string& path);
// The SHA-256 of bytes in memory, as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

}  // namespace qv::helpers
