#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

// Paths on this system use "/" only; a "\" is an ordinary character of a name.
namespace qv {

// The shortest lexically equal path: repeated separators, "." elements and ".." elements
// that follow a name are removed, ".." at the root is dropped; "" becomes ".".
std::string CleanPath(std::string_view path);

// dir and name with one "/" between them, nothing cleaned; an empty dir gives name.
std::string JoinPath(std::string_view dir, std::string_view name);

// a and b joined with "/" and cleaned; an empty part is left out, and two empty parts
// give "".
std::string JoinClean(std::string_view a, std::string_view b);

// The last element, trailing separators ignored: "/" for the root, "." for "".
std::string BaseName(std::string_view path);

// Everything before the last element, cleaned: "." when there is no separator, "/" for an
// element at the top.
std::string DirName(std::string_view path);

// path made absolute against the current folder and cleaned; an empty path stays empty, and
// one that cannot be made absolute (no current folder) is only cleaned.
std::string AbsPath(std::string_view path);

// Creates dir and each missing parent with mode. A folder already there is no error; an
// entry in the way that is no folder fails with "mkdir <that entry>: Not a directory".
Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace qv
