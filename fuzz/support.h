#pragma once

// Shared pieces of the fuzz targets: one temporary folder per process (HOME and the
// program's folders point inside it, so no reader sees the user's files), and a way to cut
// one input into several files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

// Separates the files of one input: the first part is the main document, the others are
// the settings or neighbour files the target names.
inline constexpr std::string_view kPartSeparator = "\n--8<--\n";

// The input cut at each separator, at most n parts (the last keeps any further separators).
std::vector<std::string_view> Parts(std::string_view data, size_t n);

// The per-process temporary folder, made on first use and removed at exit.
const std::filesystem::path& Root();

// Writes content to Root()/rel, creating parent folders; returns the path.
std::string Put(const std::string& rel, std::string_view content);

// Writes part i of parts to rel when the input has that part, and removes rel otherwise,
// so a file is present exactly when the input gives it.
std::string PutPart(const std::string& rel, const std::vector<std::string_view>& parts, size_t i);

// Removes Root()/rel with everything below it and makes it again as an empty folder.
std::string Fresh(const std::string& rel);

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qv::fuzz
