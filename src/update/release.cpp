#include "update/release.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "base/strings.h"
#include "trust/trust.h"

namespace qv::update {

namespace {

std::string_view cutAt(std::string_view s, char c) {
  const auto at = s.find(c);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A core component as a number; anything that is not one whole integer counts 0.
int64_t coreNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Two digit strings by value, however long.
int compareDigits(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

Result<std::string> jsonText(const Json& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(JsonKindError(key, "string", v));
  return v.get<std::string>();
}

Result<bool> jsonFlag(const Json& v, std::string_view key) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return Fail(JsonKindError(key, "bool", v));
  return v.get<bool>();
}

Result<Asset> decodeAsset(const Json& j) {
  Asset a;
  if (j.is_null()) return a;
  if (!j.is_object()) return Fail(JsonKindError("assets", "Asset", j));
  for (const auto& [k, v] : j.items()) {
    if (EqualFoldAscii(k, "name")) {
      auto t = jsonText(v, "name");
      if (!t) return Fail(t.error());
      a.Name = *t;
    } else if (EqualFoldAscii(k, "browser_download_url")) {
      auto t = jsonText(v, "browser_download_url");
      if (!t) return Fail(t.error());
      a.URL = *t;
    } else if (EqualFoldAscii(k, "size")) {
      if (v.is_null()) continue;
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
        return Fail(JsonKindError("size", "int64", v));
      }
      a.Size = v.get<int64_t>();
    }
  }
  return a;
}

Result<Release> decodeRelease(const Json& j) {
  Release r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(JsonKindError("", "Release", j));
  for (const auto& [k, v] : j.items()) {
    if (EqualFoldAscii(k, "tag_name")) {
      auto t = jsonText(v, "tag_name");
      if (!t) return Fail(t.error());
      r.Tag = *t;
    } else if (EqualFoldAscii(k, "draft")) {
      auto f = jsonFlag(v, "draft");
      if (!f) return Fail(f.error());
      r.Draft = *f;
    } else if (EqualFoldAscii(k, "prerelease")) {
      auto f = jsonFlag(v, "prerelease");
      if (!f) return Fail(f.error());
      r.Prerelease = *f;
    } else if (EqualFoldAscii(k, "assets")) {
      r.Assets.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return Fail(JsonKindError("assets", "[]Asset", v));
      for (const auto& item : v) {
        auto a = decodeAsset(item);
        if (!a) return Fail(a.error());
        r.Assets.push_back(std::move(*a));
      }
    }
  }
  return r;
}

}  // namespace

std::string_view StripV(std::string_view version) {
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  return version;
}

std::string Release::Version() const { return std::string(StripV(Tag)); }

const Asset* Release::Asset(std::string_view name) const {
  for (const auto& a : Assets) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

bool IsWithdrawn(std::string_view version) {
  const std::string_view core = cutAt(cutAt(StripV(version), '+'), '-');
  return core == "6.0.0";
}

int CompareVersions(std::string_view a, std::string_view b) {
  a = cutAt(StripV(a), '+');
  b = cutAt(StripV(b), '+');
  const auto dashA = a.find('-');
  const auto dashB = b.find('-');
  const std::string_view coreA = a.substr(0, dashA);
  const std::string_view coreB = b.substr(0, dashB);
  const std::string_view preA = dashA == std::string_view::npos ? "" : a.substr(dashA + 1);
  const std::string_view preB = dashB == std::string_view::npos ? "" : b.substr(dashB + 1);

  const auto partsA = split(coreA, '.');
  const auto partsB = split(coreB, '.');
  for (size_t i = 0; i < 3; ++i) {
    const int64_t x = i < partsA.size() ? coreNumber(partsA[i]) : 0;
    const int64_t y = i < partsB.size() ? coreNumber(partsB[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (preA == preB) return 0;
  if (preA.empty()) return 1;
  if (preB.empty()) return -1;

  const auto idsA = split(preA, '.');
  const auto idsB = split(preB, '.');
  for (size_t i = 0; i < std::min(idsA.size(), idsB.size()); ++i) {
    const bool numA = allDigits(idsA[i]);
    const bool numB = allDigits(idsB[i]);
    int c = 0;
    if (numA && numB) {
      c = compareDigits(idsA[i], idsB[i]);
    } else if (numA) {
      c = -1;
    } else if (numB) {
      c = 1;
    } else {
      c = sign(idsA[i].compare(idsB[i]));
    }
    if (c != 0) return c;
  }
  if (idsA.size() != idsB.size()) return idsA.size() < idsB.size() ? -1 : 1;
  return 0;
}

Result<std::vector<Release>> ParseReleases(std::string_view feed) {
  auto doc = ParseJson(feed);
  if (!doc) return Fail(Wrap("releases API", doc.error()));
  if (doc->is_null()) return std::vector<Release>{};
  if (doc->is_array()) {
    std::vector<Release> out;
    bool ok = true;
    for (const auto& item : *doc) {
      auto r = decodeRelease(item);
      if (!r) {
        ok = false;
        break;
      }
      out.push_back(std::move(*r));
    }
    if (ok) return out;
  }
  auto one = decodeRelease(*doc);
  if (!one) return Fail(Wrap("releases API", one.error()));
  return std::vector<Release>{std::move(*one)};
}

std::optional<Release> NewestRelease(const std::vector<Release>& releases, std::string_view current,
                                     bool prerelease, const SkipFn& skip) {
  std::optional<Release> best;
  for (const auto& r : releases) {
    if (r.Draft || r.Tag.empty() || (r.Prerelease && !prerelease)) continue;
    const std::string v = r.Version();
    if (IsWithdrawn(v) || CompareVersions(v, current) <= 0) continue;
    if (skip && skip(r)) continue;
    if (!best || CompareVersions(v, best->Version()) > 0) best = r;
  }
  return best;
}

Result<std::string> ChecksumFor(std::string_view checksums, std::string_view name) {
  for (std::string_view line : split(checksums, '\n')) {
    const auto f = SplitFields(line);
    if (f.size() != 2) continue;
    std::string_view file = f[1];
    if (!file.empty() && file[0] == '*') file.remove_prefix(1);
    if (file == name) return AsciiLower(f[0]);
  }
  return Fail(fmt::format("checksums.txt has no entry for {}", name));
}

Status VerifySignature(std::string_view checksums, std::string_view signature,
                       const std::vector<std::string>& keys) {
  if (keys.empty()) return Fail("no signing key is built into this version; refusing to update");
  return trust::Verify(checksums, signature, keys, "checksums.txt");
}

Status VerifyMarker(std::string_view checksums, std::string_view version) {
  const std::string_view v = StripV(version);
  auto found = ChecksumFor(checksums, fmt::format("release-v{}", v));
  if (!found)
    return Fail(Wrap(fmt::format("checksums.txt is not for version {}", v), found.error()));
  return {};
}

std::string AssetName(std::string_view goos, std::string_view goarch) {
  std::string name = fmt::format("quorvalith-{}-{}", goos, goarch);
  if (goos == "windows") name += ".exe";
  return name;
}

}  // namespace qv::update
