/*
 * Computes an MD5, SHA-1, SHA-256 or CRC-32 digest of a file's whole contents as lower-case hex
 * text. Path routines open the file as regular-only through ByPath and pass it to the stream
 * routines. Stream routines check that the file is open, then use ReadAll to read 64 KiB batches
 * from offset 0. ReadAll hands each batch to an OpenSSL digest context or to zlib's crc32 in
 * 1024-byte blocks, checking the stop events before each block. A stop returns CANCELED and leaves
 * the digest string untouched.
 */
#include "src/davor/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/core/files.h"

namespace davor {

namespace {

constexpr size_t kBlock = 1024;
// Reads are batched; the stop events are still looked at once per 1024-byte block.
constexpr size_t kReadSize = 64 * kBlock;

// A null options pointer means the hash cannot be stopped; otherwise either the run's stop event
// or the caller's optional one stops it.
bool StopSeen(const Options* o) {
  if (!o) return false;
  return o->stop_event.isSet() || (o->user_stop_event && o->user_stop_event->isSet());
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // Each byte becomes two digits, high nibble first, so 0xa7 gives "a7" and the result is always
    // 2n characters long.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// Feeds every byte of `file` from offset 0 to `update`; a read error ends the input like its
// end.
template <typename Update>
Result ReadAll(platform::File& file, const Options* o, Update update) {
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kReadSize]);
  if (!buf) return CALCULATE_HASH_FAILED;
  uint64_t offset = 0;
  for (;;) {
    size_t n = 0;
    uint32_t error = file.ReadAt(offset, buf.get(), kReadSize, &n);
    offset += n;
    for (size_t i = 0; i < n; i += kBlock) {
      if (StopSeen(o)) return CANCELED;
      // Only the tail of a batch can be short: with n = 34464, the last block starts at i = 33792
      // and takes 672 bytes.
      update(buf.get() + i, std::min(kBlock, n - i));
    }
    // A short read counts as the end of the file, so a 100000-byte file is read as 65536 bytes and
    // then 34464 bytes, with no third read.
    if (error != 0 || n < kReadSize) break;
  }
  return SUCCESSED;
}

Result EvpHash(const EVP_MD* md, platform::File& file, const Options* o, std::string& digest) {
  if (!file.is_open()) return CALCULATE_HASH_FAILED;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return CALCULATE_HASH_FAILED;
  bool ok = true;
  Result r = ReadAll(file, o, [&](const unsigned char* p, size_t n) {
    // A failed update does not stop the reading; it is only reported once all bytes have been fed.
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) ok = false;
  });
  if (r != SUCCESSED) return r;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len is the size of the chosen digest, for example 16 bytes for MD5 and 32 for SHA-256, which
  // gives 32 or 64 hex characters.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return CALCULATE_HASH_FAILED;
  digest = Hex(out, len);
  return SUCCESSED;
}

Result Crc32(platform::File& file, const Options* o, std::string& digest) {
  if (!file.is_open()) return CALCULATE_HASH_FAILED;
  // crc32 called with a null buffer returns the starting value, so an empty file keeps it.
  uLong crc = crc32(0L, Z_NULL, 0);
  Result r = ReadAll(file, o, [&](const unsigned char* p, size_t n) { crc = crc32(crc, p, static_cast<uInt>(n)); });
  if (r != SUCCESSED) return r;
  char text[16];
  // Masked to 32 bits because uLong may be wider, and zero-padded to eight digits, so 0x1a2b
  // prints as "00001a2b".
  std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc & 0xffffffffUL));
  digest = text;
  return SUCCESSED;
}

// Only a regular file is read: a folder would read as empty and a pipe could block forever.
template <typename Fn>
Result ByPath(const std::string& path, Fn fn) {
  platform::File file;
  platform::File::Options options;
  options.regular_only = true;
  if (file.Open(path, platform::File::Mode::kRead, options) != platform::kErrorSuccess) return CALCULATE_HASH_FAILED;
  return fn(file);
}

}  // namespace

Result streamMd5Hex(platform::File& f, const Options* o, std::string& d) { return EvpHash(EVP_md5(), f, o, d); }
Result streamCrc32Hex(platform::File& f, const Options* o, std::string& d) { return Crc32(f, o, d); }
Result streamSha1Hex(platform::File& f, const Options* o, std::string& d) { return EvpHash(EVP_sha1(), f, o, d); }
Result streamSha256Hex(platform::File& f, const Options* o, std::string& d) { return EvpHash(EVP_sha256(), f, o, d); }

Result fileMd5Hex(const std::string& p, const Options* o, std::string& d) {
  return ByPath(p, [&](platform::File& f) { return streamMd5Hex(f, o, d); });
}
Result fileCrc32Hex(const std::string& p, const Options* o, std::string& d) {
  return ByPath(p, [&](platform::File& f) { return streamCrc32Hex(f, o, d); });
}
Result fileSha1Hex(const std::string& p, const Options* o, std::string& d) {
  return ByPath(p, [&](platform::File& f) { return streamSha1Hex(f, o, d); });
}
Result fileSha256Hex(const std::string& p, const Options* o, std::string& d) {
  return ByPath(p, [&](platform::File& f) { return streamSha256Hex(f, o, d); });
}

Result streamHashHex(int hash_type, platform::File& f, const Options* o, std::string& d) {
  switch (hash_type) {
    case MD5: return streamMd5Hex(f, o, d);
    case CRC32: return streamCrc32Hex(f, o, d);
    case SHA1: return streamSha1Hex(f, o, d);
    case SHA256: return streamSha256Hex(f, o, d);
    default: return CALCULATE_HASH_FAILED;
  }
}

Result fileHashHex(int hash_type, const std::string& p, const Options* o, std::string& d) {
  // An unknown type is refused before the path is opened, so the file is never touched.
  if (hash_type < MD5 || hash_type > SHA256) return CALCULATE_HASH_FAILED;
  return ByPath(p, [&](platform::File& f) { return streamHashHex(hash_type, f, o, d); });
}

}  // namespace davor
