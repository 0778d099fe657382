// gzip compression of the report request and reply bodies (zlib, window bits 31,
// 16384-byte chunks). Both functions append to `out`; pure and thread-safe.
#pragma once

#include <cstdint>

#include "report_sdk/src/report/wire/byte_buf.h"

namespace Tolvex {

// The most a reply body decompresses to. The service's reply envelope is under 100 bytes,
// and a reply frame holds at most 1 MiB (the uploader's bound): a body that decompresses to
// more than a whole frame could hold is no reply of the service.
inline constexpr uint32_t kMaxDecompressedBytes = 1024 * 1024;

// Default level, deflate, memory level 8, default strategy, the whole input in one pass.
bool GzipCompress(const ByteBuf& in, ByteBuf* out);
// Stops at the end of the gzip stream (bytes after it are ignored); input that ends early
// yields what was produced so far; data, memory and dictionary errors fail, and so does
// output that would pass `limit` bytes (it stops there: no more is inflated).
bool GzipDecompress(const ByteBuf& in, ByteBuf* out, uint32_t limit = kMaxDecompressedBytes);

}  // namespace Tolvex
