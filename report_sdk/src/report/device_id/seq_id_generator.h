// The device identifier's generator and its identity profile.
//
// CSeqIDGenerator::Generate derives the 16-byte identifier from the hardware fingerprints
// (hardware_probes.h) and keeps it stable across runs with the identity profile
// "GlobalMgr.db" (folder "Veltrix\tolvex" of the per-user local application-data folder):
// six CR LF lines "[Profile]", "config1=" the identifier as 32 lower-case hexadecimal
// digits, "config2=" the MAC fingerprint M, "config3=" the disk fingerprint D, "config4="
// the CPU fingerprint C (each the MD5 hex of the probe's text, empty when the probe gave
// nothing) and "config5=1". A stored identifier is reused while the CPU fingerprint and one
// of M and D still match and no more probes answer than fingerprints were stored;
// otherwise a new one is made and the profile rewritten.
//
// The generator runs in the one process that won the shared section's election
// (device_id.h); it writes the identifier into that section. Nothing here logs or throws.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/file.h"

namespace ZvmMacID {

// The executable's shared data section ".ZvmGuid": 32 bytes, the same in every process of
// the executable.
struct SharedDeviceGuid {
  int32_t state;          // 0 no identifier yet, 255 a process is computing it, 1 ready
  uint32_t owner_pid;     // the computing process, so waiters can tell when it is gone
  uint8_t reserved[8];
  uint8_t id[16];
};
static_assert(sizeof(SharedDeviceGuid) == 32);

constexpr int32_t kDeviceGuidEmpty = 0;
constexpr int32_t kDeviceGuidComputing = 255;
constexpr int32_t kDeviceGuidReady = 1;

// OpenGlobalMgrDb's codes.
constexpr uint32_t kProfileExisted = 80;
constexpr uint32_t kProfileCreated = 0;
constexpr uint32_t kProfileNoFolder = 3;
constexpr uint32_t kProfileCreateFailed = 1631;

// The profile's path: <local application data>\Veltrix\tolvex\GlobalMgr.db.
std::string GlobalMgrDbPath();

// Opens the profile for reading and writing, creating it (and its folders) when missing.
// `code`: 80 it existed, 0 created, 3 no folder, 1631 neither opened nor created. `path`
// gets the file's path when a file is returned.
platform::File OpenGlobalMgrDb(std::string* path, uint32_t* code);

struct Fingerprints {
  std::string mac;   // M, never empty
  std::string disk;  // D, empty when no disk probe succeeded
  std::string cpu;   // C, empty without a brand text
};

// True when the stored identifier is to be reused; it is then in `section`. Sets
// `append_brand` when a profile of an older kind without config5 must be replaced by one
// whose identifier includes the processor brand.
bool ReadIdProfile(const std::string& path, const Fingerprints& f, bool mac_found, bool disk_found,
                   bool cpu_found, bool* append_brand, SharedDeviceGuid* section);
// Rewrites the profile with the identifier now in `section`.
void WriteIdProfile(platform::File& file, const std::string& path, const Fingerprints& f,
                    const SharedDeviceGuid& section);

class CSeqIDGenerator {
 public:
  CSeqIDGenerator() = default;
  virtual ~CSeqIDGenerator() = default;
  // Computes the identifier into `section` (reusing the stored one when the profile
  // matches) and rewrites the profile when it did not reuse it; returns true.
  bool Generate(SharedDeviceGuid* section);
};

}  // namespace ZvmMacID
