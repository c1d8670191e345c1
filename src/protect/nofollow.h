#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

// File primitives of the responses. None of them follows a symbolic link at the path
// acted on, and none opens anything but a regular file, so a link or FIFO swapped in can
// neither redirect nor hold up an action.
namespace qv::protect {

using Fd = ::qv::UniqueFd;

// "op path: text", the form of every error here.
Error pathError(std::string_view op, std::string_view path, std::string_view text);

// The facts of path itself (a link is not followed).
Result<struct stat> lstatPath(const std::string& path);

// The lower nine permission bits when path (not followed) is a regular file, else 0.
uint32_t fileMode(const std::string& path);

// Opens a regular file for reading without following a link and without blocking; the
// facts of the open file are in st. A link is "is a symlink", anything else that is not a
// regular file "not a regular file".
Result<Fd> openNoFollow(const std::string& path, struct stat* st = nullptr);

// At most limit bytes of a regular file (not followed) with its facts. A file larger than
// limit is an error.
struct ReadResult {
  std::string data;
  struct stat st {};
};
Result<ReadResult> readNoFollow(const std::string& path, int64_t limit);

struct Place;

// Writes data over the file at p only when it is still the file described by st (same
// object, same size and modification time): through the temporary file temp beside it that
// is given the old permission bits (and, written by root, the old owner) and then exchanged
// with it, the exchanged-out file checked once more. Otherwise "replace path: the file
// changed while it was being cleaned".
Status replaceFile(const Place& p, std::string_view data, const struct stat& st,
                   const std::string& temp);
// The same at path, its folder resolved once, with a fresh temporary name.
Status replaceFile(const std::string& path, std::string_view data, const struct stat& st);

// Copies a regular file (not followed) to dst, which must not exist, with permission
// 0600 | (mode & 0300); parents are created 0700. src receives the facts of the copied file.
Status copyFile(const std::string& from, const std::string& dst, mode_t mode,
                struct stat* src = nullptr);

// Copies a file, link or whole folder tree without following any link: links are
// re-created with the same text, folders made 0700. top receives the facts of from.
Status copyTree(const std::string& from, const std::string& dst, struct stat* top = nullptr);

// Writes data to a new file dst (which must not exist) with mode, flushed to disk.
Status writeNew(const std::string& dst, std::string_view data, mode_t mode);

// Removes the item at p (a folder with everything in it, links never followed) only when it
// is still the object described by expect: it is first renamed aside to the name aside in
// the same folder, checked, and then removed; a mismatch or a failed removal puts it back.
Status removeChecked(const Place& p, const struct stat& expect, const std::string& aside);
// The same at path, its folder resolved once, with a fresh name aside.
Status removeChecked(const std::string& path, const struct stat& expect);

// Removes whatever is at path, a folder with everything below it; links are not followed.
Status removeAll(const std::string& path);

// Renames from to to only when nothing is at to; the At form names both in open folders.
Status renameNoReplace(const std::string& from, const std::string& to);
Status renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);

// Whether two regular files (not followed) hold the same bytes.
bool sameContent(const std::string& a, const std::string& b);
// Whether two items hold the same: files the same bytes, links the same text, folders the
// same names with the same below them. Permissions and times are not compared.
bool sameTree(const std::string& a, const std::string& b);

// 16 random hex digits for temporary names.
std::string randomSuffix();
// The name of a temporary entry of ours beside a file the responses act on:
// ".quorvalith-" and 16 hex digits, short whatever the length of the file's own name.
std::string TempName();

}  // namespace qv::protect
