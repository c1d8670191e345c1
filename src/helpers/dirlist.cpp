#include "helpers/dirlist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace qv::helpers {

bool ListDirFd(int fd, std::vector<DirEntry>& out) {
  out.clear();
  int own = ::dup(fd);
  if (own < 0) return false;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return false;
  }
  // A duplicate shares the reading position; a caller may have listed this folder before.
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    out.push_back({std::string(name), type == DT_DIR, type == DT_LNK});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return true;
}

}  // namespace qv::helpers
