#include "report_sdk/src/report/protect/gzip.h"

#include <zlib.h>

namespace Tolvex {

namespace {

constexpr uInt kChunk = 16384;

// One deflate state per thread, reset for every body: a fresh state costs some 300 KiB
// that the allocator maps and unmaps on every call, and unmapping stalls every thread of
// the process. A reset state compresses exactly as a new one does.
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  z_stream* Fresh() {
    if (ready_) {
      if (deflateReset(&zs_) == Z_OK) return &zs_;
      deflateEnd(&zs_);
      ready_ = false;
    }
    zs_ = z_stream{};
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    ready_ = true;
    return &zs_;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

thread_local Deflater t_deflater;

}  // namespace

bool GzipCompress(const ByteBuf& in, ByteBuf* out) {
  z_stream* stream = t_deflater.Fresh();
  if (!stream) return false;
  z_stream& zs = *stream;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = in.length();
  unsigned char chunk[kChunk];
  bool ok = true;
  do {
    zs.next_out = chunk;
    zs.avail_out = kChunk;
    int rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      ok = false;
      break;
    }
    if (out->Append(chunk, kChunk - zs.avail_out) != kCodecOk) {
      ok = false;
      break;
    }
  } while (zs.avail_out == 0);
  return ok;
}

bool GzipDecompress(const ByteBuf& in, ByteBuf* out, uint32_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = in.length();
  unsigned char chunk[kChunk];
  bool ok = true;
  do {
    zs.next_out = chunk;
    zs.avail_out = kChunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      ok = false;
      break;
    }
    const uInt produced = kChunk - zs.avail_out;
    if (zs.total_out > limit || out->Append(chunk, produced) != kCodecOk) {
      ok = false;
      break;
    }
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;  // done, or the input ended early
  } while (zs.avail_out == 0);
  if (inflateEnd(&zs) != Z_OK) ok = false;
  return ok;
}

}  // namespace Tolvex
