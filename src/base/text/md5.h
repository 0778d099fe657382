// MD5 digests (RFC 1321) of byte strings and of files, as 32 upper-case hex digits.
//
// Digests from elsewhere (install parameters, component lists) may be lower case, so
// callers compare them without regard to case. Stateless and safe on any thread; each
// call and each Md5Context owns its own state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {
class File;
}

namespace base {

// Incremental MD5: Update any number of times, then Final once. The state is cleared by
// Final; a finished context gives the digest of further updates as a new message.
class Md5Context {
 public:
  Md5Context();
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  void Update(std::string_view bytes);
  std::array<uint8_t, 16> Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Md5HexOfString(std::string_view bytes);
inline std::string Md5HexOfString(const void* bytes, size_t length) {
  return Md5HexOfString(std::string_view(static_cast<const char*>(bytes), length));
}

// Digest of the file's content read in 64 KiB chunks, or "null" when the file cannot be
// opened, is not a plain file (a folder, a FIFO, a device), or a read fails part way (a
// partial digest would match nothing anyway, and a failing read must not be retried for
// ever).
std::string Md5HexOfFile(const std::string& path);
// The same of a file held open, read from its start (the position is left alone): the digest
// is of the very file the caller goes on to use, whatever its name points at meanwhile.
std::string Md5HexOfOpenFile(platform::File& file);

}  // namespace base
