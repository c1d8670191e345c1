#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "protect/nofollow.h"

// Reaching the folder an action writes into without following links: the folder is opened
// once, from "/" down, and every later step names entries relative to that open folder, so
// a folder swapped for a link meanwhile can neither redirect nor widen the action.
namespace qv::protect {

// Opens the folder at the absolute path dir by walking from "/" one name at a time, each
// opened with O_NOFOLLOW|O_DIRECTORY. A link or anything that is not a folder on the way
// refuses ("open <that path>: is a symbolic link" / "not a folder"). With create, missing
// folders are made on the way with mode; made by root, each is given the owner of the folder
// it was made in.
Result<Fd> OpenDirNoFollow(const std::string& dir, bool create = false, mode_t mode = 0755);

// An entry of an open folder as a path that reaches it through the descriptor, with no
// folder looked up again by name: "/proc/self/fd/<fd>/<name>".
std::string FdPath(int dirFd, std::string_view name);

// The path with the links of its folders resolved now: the real path of its folder joined
// with its last name, which is not followed.
Result<std::string> RealPath(const std::string& path);

// Where an action takes place: the folder of a path, open, and the name in it.
struct Place {
  Fd dir;
  std::string name;  // the last element
  std::string path;  // the path as the caller named it, for messages
  std::string real;  // the same place without links

  // The entry itself, or another entry of the same folder, reached through the descriptor.
  std::string at() const { return FdPath(dir.Get(), name); }
  std::string at(std::string_view other) const { return FdPath(dir.Get(), other); }
};

// The place of path: its folder resolved through its links once, then walked to.
Result<Place> PlaceOf(const std::string& path);
// The place of a recorded link-free path, walked as it stands (a link on the way refuses);
// with create, missing folders are made.
Result<Place> PlaceAt(const std::string& real, const std::string& shown, bool create);

}  // namespace qv::protect
