// The process-table readers: /proc/<pid>/stat, cmdline, /proc/net/tcp and tcp6, the
// standard-input link, and the macOS ps and lsof output. Parts: the text, the lsof output.

#include "platform/proc.h"

#include <cstdint>

#include "support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::Parts(fuzz::AsText(data, size), 2);
  const std::string_view text = parts[0];
  platform::ParseProcStat(text);
  platform::JoinCmdline(text);
  platform::ParseNetTCP(text, false);
  platform::ParseNetTCP(text, true);
  platform::ClassifyStdin(text);
  platform::ParseMacProcIO(text, parts.size() > 1 ? parts[1] : text);
  return 0;
}
