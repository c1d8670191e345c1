// The malicious-package list. An input that starts like gzip is read as the compressed
// file; anything else is taken as the document and compressed first, so the fuzzer reaches
// the JSON reader.

#include "malpkgs/malpkgs.h"

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support.h"

using namespace qv;

namespace {

std::optional<std::string> gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto t = malpkgs::ParseRFC3339(text)) malpkgs::FormatRFC3339(*t);
  malpkgs::Normalize("PyPI", text);

  std::optional<std::string> packed;
  if (!text.starts_with("\x1f\x8b")) packed = gzip(text);
  auto list = malpkgs::Parse(packed ? std::string_view(*packed) : text);
  if (!list) return 0;
  list->Match("npm", text, "1.0.0");
  list->Match("PyPI", text, "*");
  for (const auto& [eco, pkgs] : list->Ecosystems()) {
    for (const auto& [name, versions] : pkgs) {
      list->Match(eco, name, versions.empty() ? "" : versions.front());
    }
  }
  list->Encode();
  return 0;
}
