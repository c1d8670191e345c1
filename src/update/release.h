#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// The release feed and the pure rules of the self-update channel: version order, the
// withdrawn versions, the choice of release, and the lines of the signed checksums file.
namespace qv::update {

struct Asset {
  std::string Name;
  std::string URL;
  int64_t Size = 0;
};

struct Release {
  std::string Tag;
  bool Draft = false;
  bool Prerelease = false;
  std::vector<::qv::update::Asset> Assets;

  // The tag without one leading "v".
  std::string Version() const;
  // The first asset with exactly that name; null when there is none.
  const ::qv::update::Asset* Asset(std::string_view name) const;
};

// Versions that must never be installed or kept, whatever their pre-release or build.
bool IsWithdrawn(std::string_view version);

// -1, 0 or 1 as a is older than, equal to or newer than b (semantic versions, leading "v"
// and build metadata ignored, missing or non-numeric core parts counting 0).
int CompareVersions(std::string_view a, std::string_view b);

// A feed is a JSON array of releases or one release object.
Result<std::vector<Release>> ParseReleases(std::string_view feed);

using SkipFn = std::function<bool(const Release&)>;

// The newest release that is no draft, has a tag, is allowed (pre-releases only when
// prerelease is set), is not withdrawn, is newer than current and is not skipped. Among
// equal versions the first in the feed wins.
std::optional<Release> NewestRelease(const std::vector<Release>& releases, std::string_view current,
                                     bool prerelease, const SkipFn& skip = {});

// The lower-case hash of name in a checksums text ("<hash> <name>" or "<hash> *<name>").
Result<std::string> ChecksumFor(std::string_view checksums, std::string_view name);

// The signature over a checksums text by one of keys; with no key at all, "no signing key
// is built into this version; refusing to update".
Status VerifySignature(std::string_view checksums, std::string_view signature,
                       const std::vector<std::string>& keys);

// The checksums text must carry a "release-v<version>" line, so a signed file of one
// release cannot be replayed for another.
Status VerifyMarker(std::string_view checksums, std::string_view version);

// "quorvalith-<goos>-<goarch>", with ".exe" on Windows.
std::string AssetName(std::string_view goos, std::string_view goarch);

// The version without one leading "v".
std::string_view StripV(std::string_view version);

}  // namespace qv::update
