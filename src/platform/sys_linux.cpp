// The host queries of the running system: /proc, /etc/os-release and uname.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/strings.h"
#include "platform/host.h"
#include "platform/platform.h"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // Services started without HOME still have a passwd entry.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return "";
}

std::string compiledArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "";
#endif
}

}  // namespace

std::function<int()> EffectiveUID = [] { return static_cast<int>(geteuid()); };

// Root holds every right a Windows administrator's elevated token would.
bool IsAdmin() { return EffectiveUID && EffectiveUID() == 0; }

Result<HostFacts> ReadHostFacts() {
  HostFacts f;
  std::string text;
  if (readFile("/etc/os-release", text) || readFile("/usr/lib/os-release", text)) {
    auto kv = ParseOSRelease(text);
    f.Platform = kv["ID"];
    f.PlatformVersion = kv["VERSION_ID"];
  }
  if (readFile("/proc/sys/kernel/osrelease", text))
    f.KernelVersion = std::string(TrimAsciiSpace(text));
  if (f.KernelVersion.empty()) {
    struct utsname u {};
    if (uname(&u) == 0) f.KernelVersion = u.release;
  }
  if (readFile("/proc/stat", text)) f.BootTime = ParseBootTime(text);
  if (f.KernelVersion.empty()) return Fail("kernel version unknown");
  return f;
}

int64_t BootTime() {
  std::string text;
  if (!readFile("/proc/stat", text)) return 0;
  return ParseBootTime(text);
}

std::string Exe() {
  std::error_code ec;
  fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec || link.empty()) return "";
  std::string p = TrimDeleted(link.string());
  fs::path resolved = fs::canonical(p, ec);
  if (ec || resolved.empty()) return p;
  return resolved.string();
}

Info New() {
  Info info;
  info.OS = "linux";
  struct utsname u {};
  if (uname(&u) == 0) info.Arch = GoArch(u.machine);
  if (info.Arch.empty()) info.Arch = compiledArch();
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) info.Hostname = host;
  info.Home = homeDir();
  return info;
}

}  // namespace qv::platform
