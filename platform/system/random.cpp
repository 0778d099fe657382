/*
 * Supplies random bytes and random GUIDs from the kernel's getrandom call. Both public functions
 * first consult a machine fact switch so callers' failure paths can be forced, then share one fill
 * loop. CreateGuid draws 16 bytes, stamps the version and variant bits, and packs the bytes most
 * significant first into the Guid fields before handing the result back.
 */
#include "platform/system/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/core/machine.h"

namespace platform {

namespace {

// Loops because getrandom may return fewer bytes than asked for; an interrupted call (EINTR) is
// retried, and any other error returns false at once.
bool Fill(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool GenerateRandomBytes(void* buffer, size_t size) {
  if (FactSwitch("/fail/random")) return false;
  return Fill(buffer, size);
}

uint32_t CreateGuid(Guid* out) {
  if (!out || FactSwitch("/fail/guid")) return kEFail;
  unsigned char b[16];
  if (!Fill(b, sizeof b)) return kEFail;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  Guid g;
  // data1 takes bytes 0 to 3 most significant first, so bytes 12 34 56 78 give 0x12345678; data2
  // and data3 use the same order on their two bytes each.
  g.data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
            static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.data4, b + 8, 8);
  *out = g;
  return 0;
}

}  // namespace platform
