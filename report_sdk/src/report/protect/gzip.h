// gzip compression of the report request and reply bodies (zlib, window bits 31,
// 16384-byte chunks). Both functions append to `out`; pure and thread-safe.
#pragma once

#include "report_sdk/src/report/wire/byte_buf.h"

namespace Tolvex {

// Default level, deflate, memory level 8, default strategy, the whole input in one pass.
bool GzipCompress(const ByteBuf& in, ByteBuf* out);
// Stops at the end of the gzip stream (bytes after it are ignored); input that ends early
// yields what was produced so far; data, memory and dictionary errors fail.
bool GzipDecompress(const ByteBuf& in, ByteBuf* out);

}  // namespace Tolvex
