#pragma once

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

}  // namespace qv::helpers
