#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::helpers {

// One entry of a folder listing, as the listing reports it: links are not followed.
struct DirEntry {
  std::string Name;
  bool IsDir = false;   // a real folder, not a link to one
  bool IsLink = false;  // a symbolic link
};

// The entries of the open folder fd, sorted by name, without "." and "..". The descriptor
// stays open; each listing starts from the folder's beginning. An entry whose
// type the file system does not report is looked at without following it; one that cannot
// be looked at is kept as neither folder nor link. False when the folder cannot be read.
bool ListDirFd(int fd, std::vector<DirEntry>& out);

// The error number that keeps the folder at path (links followed) from being opened to be
// listed, such as EACCES; 0 when it can be.
int ListError(const std::string& path);

// A fixed list of relative names ("src/index.js") looked up below many folders. Stat gives
// each name's status, links followed, as stat would give it, or nullopt where the name does
// not exist or cannot be examined. Each folder on the way is listed once and only the names
// it has are examined, so a long list of mostly absent names costs a listing or two per
// folder instead of a path look-up per name.
class NameLookup {
 public:
  explicit NameLookup(std::vector<std::string> names);
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;
  ~NameLookup();

  // What the listings below one folder showed, so that a later lookup reads again only the
  // folders whose entries may have changed since (their status changed, or they changed
  // too recently to tell). One per folder; meaningful to the lookup that filled it only.
  class Memo {
   public:
    Memo();
    ~Memo();
    Memo(Memo&&) noexcept;
    Memo& operator=(Memo&&) noexcept;

   private:
    friend class NameLookup;
    struct seen;
    std::unique_ptr<seen> s_;
  };

  const std::vector<std::string>& Names() const { return names_; }
  std::vector<std::optional<struct stat>> Stat(const std::string& dir, Memo* memo = nullptr) const;

 private:
  struct node;
  void visit(const std::string& path, const node& n, Memo* memo,
             std::vector<std::optional<struct stat>>& out) const;
  void statBelow(const std::string& path, const node& n,
                 std::vector<std::optional<struct stat>>& out) const;

  std::vector<std::string> names_;
  std::unique_ptr<node> root_;
  std::vector<size_t> odd_;  // names looked up whole: absolute, or with empty, "." or ".." steps
};

}  // namespace qv::helpers
