#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qv::testing {

// TempHome points HOME, the program's folders and XDG_* at fresh temporary folders
// for the life of the object, and restores the previous environment afterwards.
// It also sets QUORVALITH_NO_BLOCK=1 and GIT_CONFIG_GLOBAL=/dev/null.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& Root() const { return root_; }    // holds everything below
  std::filesystem::path Home() const { return root_ / "home"; }  // $HOME
  std::filesystem::path DataDir() const { return root_ / "qvhome"; }
  std::filesystem::path InstallDir() const { return root_ / "install"; }
  std::filesystem::path SystemDir() const { return root_ / "system"; }

  // Sets (or with nullopt unsets) a variable, restored with the rest.
  void SetEnv(const std::string& name, const std::optional<std::string>& value);

  // Writes settings for a guard that watches only root with its real-time watcher, downloads
  // nothing, changes nothing on the machine (report only: no kill, block, dialog or notice) and
  // runs no quick pass during a test, so a finding can come only from the watcher.
  void WriteQuietGuardConfig(const std::filesystem::path& root) const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // Writes a file below the folder, creating parents; returns its path.
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A fresh folder outside /tmp and $TMPDIR (below the working folder, else /var/tmp), for
// tests of places that must not count as temporary. Path() is empty when none could be
// made. Removed with the object.
class OutsideTempDir {
 public:
  OutsideTempDir();
  ~OutsideTempDir();
  OutsideTempDir(const OutsideTempDir&) = delete;
  OutsideTempDir& operator=(const OutsideTempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path Write(const std::string& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Local times read as UTC for the life of the object (TZ=UTC); the zone is restored after.
class LocalTimeUTC {
 public:
  LocalTimeUTC();
  ~LocalTimeUTC();
  LocalTimeUTC(const LocalTimeUTC&) = delete;
  LocalTimeUTC& operator=(const LocalTimeUTC&) = delete;

 private:
  std::optional<std::string> old_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// The source tree, for tests that read fixtures ($QV_SOURCE_DIR, set by CTest).
std::filesystem::path SourceDir();

}  // namespace qv::testing
