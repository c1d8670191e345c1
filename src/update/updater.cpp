#include "update/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "helpers/helpers.h"
#include "update/update.h"

namespace qv::update {

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(SysError(fmt::format("rename {} {}", from, to), errno));
  }
  return {};
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// The version a "version" run reports: the first word after "QuorValith ".
std::string reportedVersion(std::string_view out) {
  const auto at = out.find("QuorValith ");
  if (at == std::string_view::npos) return "";
  std::string_view rest = out.substr(at + 11);
  size_t i = 0;
  while (i < rest.size() && IsAsciiSpace(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !IsAsciiSpace(rest[j])) ++j;
  return std::string(rest.substr(i, j - i));
}

std::string runErrorText(const platform::RunResult& r) {
  if (r.code == 0) return "<nil>";
  if (r.code == 127) return "could not start: " + std::string(utf8::TrimSpace(r.err));
  if (r.code == -1) return "killed, crashed or timed out";
  return fmt::format("exit status {}", r.code);
}

}  // namespace

std::string EncodeState(const State& s) {
  Json j = Json::object();
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Previous.empty()) j["previous"] = s.Previous;
  if (s.Time != 0) j["time"] = s.Time;
  if (s.Starts != 0) j["starts"] = s.Starts;
  if (s.Confirmed) j["confirmed"] = true;
  if (!s.Failed.empty()) j["failed"] = s.Failed;
  return DumpJson(j, {.indent = 2, .escapeHtml = true});
}

State DecodeState(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return {};
  State s;
  try {
    for (const auto& [k, v] : doc->items()) {
      if (v.is_null()) continue;
      if (EqualFoldAscii(k, "version")) {
        s.Version = v.get<std::string>();
      } else if (EqualFoldAscii(k, "previous")) {
        s.Previous = v.get<std::string>();
      } else if (EqualFoldAscii(k, "time")) {
        if (!v.is_number_integer()) return {};
        s.Time = v.get<int64_t>();
      } else if (EqualFoldAscii(k, "starts")) {
        if (!v.is_number_integer()) return {};
        s.Starts = v.get<int64_t>();
      } else if (EqualFoldAscii(k, "confirmed")) {
        s.Confirmed = v.get<bool>();
      } else if (EqualFoldAscii(k, "failed")) {
        s.Failed = v.get<std::vector<std::string>>();
      }
    }
  } catch (const Json::exception&) {
    return {};
  }
  return s;
}

int64_t Updater::now() const {
  if (Now) return Now();
  return static_cast<int64_t>(std::time(nullptr));
}

void Updater::log(const std::string& msg) const {
  if (Log) Log(msg);
}

std::string Updater::FeedURL() const {
  if (!APIURL.empty()) return APIURL;
  return std::string(Channel == "beta" ? kBetaFeedURL : kDefaultFeedURL);
}

State Updater::LoadState() const {
  auto text = helpers::ReadBytes(JoinPath(DataDir, kStateFile), 1024 * 1024);
  if (!text) return {};
  return DecodeState(*text);
}

Status Updater::saveState(const State& s) const {
  if (auto ok = MkdirAll(DataDir, 0700); !ok) return ok;
  return atomicfile::WriteMode(JoinPath(DataDir, kStateFile), EncodeState(s), 0600);
}

Result<std::optional<Release>> Updater::Check() const {
  auto resp = get(Client, FeedURL(), "application/vnd.github+json", kMaxFeed);
  if (!resp) {
    if (helpers::StatusOf(resp.error()) == 404) return std::optional<Release>{};
    return Fail(resp.error());
  }
  auto releases = ParseReleases(resp->body);
  if (!releases) return Fail(releases.error());
  const State st = LoadState();
  return NewestRelease(*releases, Current, Channel == "beta", [&st](const Release& r) {
    const std::string v = r.Version();
    return std::find(st.Failed.begin(), st.Failed.end(), v) != st.Failed.end();
  });
}

Status Updater::download(const ::qv::update::Asset& asset, int64_t cap, const std::string& path,
                         std::string* sha256Hex) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError(fmt::format("open {}", path), errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);

  const bool progress = Progress && cap == kMaxExecutable;
  int64_t done = 0;
  auto last = Clock::now();
  int writeErr = 0;
  auto sink = [&](std::string_view chunk, int64_t contentLength) {
    for (size_t off = 0; off < chunk.size();) {
      const ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErr = errno;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    done += static_cast<int64_t>(chunk.size());
    const int64_t total = contentLength >= 0 ? contentLength : asset.Size;
    if (progress && total > 0) {
      const auto t = Clock::now();
      if (done >= total || t - last >= std::chrono::milliseconds(100)) {
        Progress(std::min(done, total), total);
        last = t;
      }
    }
    return true;
  };
  auto resp = get(Client, asset.URL, "application/octet-stream", cap, sink);
  const int closeErr = ::close(fd) != 0 ? errno : 0;
  if (!resp) {
    if (resp.error().Is(helpers::ErrBodyTooLarge)) {
      return Fail(fmt::format("{} is larger than {} bytes", BaseName(path), cap));
    }
    if (writeErr != 0) return Fail(SysError(fmt::format("write {}", path), writeErr));
    return Fail(resp.error());
  }
  if (closeErr != 0) return Fail(SysError(fmt::format("close {}", path), closeErr));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  if (sha256Hex != nullptr) *sha256Hex = hex(sum, len);
  return {};
}

Status Updater::Apply(const Release& release) {
  const std::string version = release.Version();
  if (CompareVersions(version, Current) <= 0) {
    return Fail(fmt::format("{} is not newer than {}", version, Current));
  }
  // Withdrawn versions are never installed, however the release was chosen.
  if (IsWithdrawn(version)) return Fail(fmt::format("{} is withdrawn", version));
  const std::string name = AssetName(GOOS, GOARCH);
  const auto* exe = release.Asset(name);
  const auto* sums = release.Asset("checksums.txt");
  const auto* sumsSig = release.Asset("checksums.txt.sig");
  if (exe == nullptr || sums == nullptr || sumsSig == nullptr) {
    return Fail(
        fmt::format("release {} lacks {}, checksums.txt or checksums.txt.sig", release.Tag, name));
  }

  const std::string staging = JoinPath(DirName(Exe), "update");
  removeTree(staging);  // a leftover of an interrupted run
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return Fail(SysError(fmt::format("mkdir {}", staging), errno));
  }
  auto fail = [&](Error e) -> Status {
    removeTree(staging);
    return Fail(std::move(e));
  };

  const std::string sumsPath = JoinPath(staging, "checksums.txt");
  const std::string sigPath = JoinPath(staging, "checksums.txt.sig");
  const std::string newExe = JoinPath(staging, name);
  std::string gotHash;
  if (auto s = download(*sums, kMaxChecksums, sumsPath, nullptr); !s) {
    return fail(Wrap("download", s.error()));
  }
  if (auto s = download(*sumsSig, kMaxChecksumsSig, sigPath, nullptr); !s) {
    return fail(Wrap("download", s.error()));
  }
  if (auto s = download(*exe, kMaxExecutable, newExe, &gotHash); !s) {
    return fail(Wrap("download", s.error()));
  }

  auto sumsText = helpers::ReadWhole(sumsPath, kMaxChecksums);
  if (!sumsText) return fail(sumsText.error());
  auto sigText = helpers::ReadWhole(sigPath, kMaxChecksumsSig);
  if (!sigText) return fail(sigText.error());
  if (auto ok = VerifySignature(*sumsText, *sigText, Keys); !ok) return fail(ok.error());
  if (auto ok = VerifyMarker(*sumsText, version); !ok) return fail(ok.error());
  auto want = ChecksumFor(*sumsText, name);
  if (!want) return fail(want.error());
  if (gotHash != *want) {
    return fail(Errorf("{} SHA-256 mismatch (got {}, want {})", name, gotHash, *want));
  }
  if (::chmod(newExe.c_str(), 0755) != 0) return fail(SysError("chmod " + newExe, errno));

  platform::Command cmd;
  cmd.program = newExe;
  cmd.args = {"version"};
  cmd.limit = SelfTestLimit;
  const platform::RunResult run = Run(cmd);
  const std::string output = run.out + run.err;
  if (run.code != 0 || reportedVersion(output) != version) {
    return fail(Errorf("new binary failed its self-test ({}): {}", runErrorText(run),
                       utf8::TrimSpace(output)));
  }

  const std::string old = Exe + ".old";
  ::unlink(old.c_str());
  if (auto s = renamePath(Exe, old); !s) {
    return fail(Wrap("move current binary aside", s.error()));
  }
  if (auto s = renamePath(newExe, Exe); !s) {
    (void)renamePath(old, Exe);
    return fail(Wrap("install new binary", s.error()));
  }
  removeTree(staging);

  State st = LoadState();
  st.Version = version;
  st.Previous = Current;
  st.Time = now();
  st.Starts = 0;
  st.Confirmed = false;
  if (auto s = saveState(st); !s) log("update: could not record state: " + s.error().Text());
  log(fmt::format("update: installed {} (was {})", version, Current));
  return {};
}

std::pair<bool, Status> Updater::OnGuardStart(std::string_view heartbeatVersion,
                                              int64_t heartbeatTime) {
  State st = LoadState();
  if (!st.Pending() || st.Version != Current) return {false, {}};
  const bool healthy = heartbeatVersion == st.Version && heartbeatTime >= st.Time;
  if (st.Starts <= 0 || healthy || now() - st.Time >= kRollbackWindow) {
    ++st.Starts;
    return {false, saveState(st)};
  }
  const std::string old = Exe + ".old";
  const std::string failed = Exe + ".failed";
  if (!exists(old)) return {false, {}};
  ::unlink(failed.c_str());
  if (auto s = renamePath(Exe, failed); !s) return {false, s};
  if (auto s = renamePath(old, Exe); !s) {
    (void)renamePath(failed, Exe);
    return {false, s};
  }
  ::unlink(failed.c_str());

  if (std::find(st.Failed.begin(), st.Failed.end(), st.Version) == st.Failed.end()) {
    st.Failed.push_back(st.Version);
  }
  log(fmt::format("update: {} did not start cleanly; rolled back to {}", st.Version, st.Previous));
  st.Version.clear();
  st.Starts = 0;
  st.Confirmed = false;
  return {true, saveState(st)};
}

std::string Updater::Confirm(std::string_view heartbeatVersion) {
  State st = LoadState();
  if (!st.Pending() || st.Version != Current || heartbeatVersion != Current) return "";
  st.Confirmed = true;
  if (!saveState(st)) return "";
  ::unlink((Exe + ".old").c_str());
  ::unlink((Exe + ".failed").c_str());
  return st.Version;
}

}  // namespace qv::update
