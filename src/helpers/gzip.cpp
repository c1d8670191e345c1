#include "helpers/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

namespace qv::helpers {

static_assert(kGzipDefaultLevel == Z_DEFAULT_COMPRESSION);

Result<std::string> Gzip(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start compression");
  }
  std::string out;
  std::string chunk(64 * 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = deflate(&zs, Z_FINISH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(fmt::format("gzip: compression failed ({})", rc));
  return out;
}

Result<std::string> Gunzip(std::string_view in, std::int64_t max) {
  if (in.empty()) return Fail("EOF");
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start decompression");
  struct Closer {
    z_stream* z;
    ~Closer() { inflateEnd(z); }
  } closer{&zs};

  std::string out;
  std::string chunk(64 * 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  bool atMemberStart = true;
  for (;;) {
    if (atMemberStart) {
      // Go's reader reads members until the input ends; anything else after a member
      // must be another gzip header.
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        if (zs.avail_in == 1 && zs.next_in[0] == 0x1f) return Fail("unexpected EOF");
        return Fail("gzip: invalid header");
      }
      atMemberStart = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = chunk.size() - zs.avail_out;
    out.append(chunk.data(), produced);
    if (static_cast<std::int64_t>(out.size()) > max) {
      out.resize(static_cast<size_t>(max) + 1);
      return out;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      if (inflateReset(&zs) != Z_OK) return Fail("gzip: cannot restart decompression");
      atMemberStart = true;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress possible: the input ended inside the stream.
      if (zs.avail_in == 0) return Fail("unexpected EOF");
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      std::string msg = zs.msg != nullptr ? zs.msg : "corrupt input";
      if (msg == "incorrect data check" || msg == "incorrect length check") {
        return Fail("gzip: invalid checksum");
      }
      if (msg == "incorrect header check" || msg == "unknown compression method" ||
          msg == "unknown header flags set" || msg == "header crc mismatch") {
        return Fail("gzip: invalid header");
      }
      return Fail("flate: corrupt input: " + msg);
    }
    return Fail(fmt::format("gzip: decompression failed ({})", rc));
  }
}

}  // namespace qv::helpers
