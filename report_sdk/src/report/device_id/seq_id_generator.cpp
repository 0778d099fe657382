/*
 * Generate probes the network adapter, the first answering disk and the processor brand, and turns
 * each probe's text into an MD5 fingerprint. It then opens the profile and, only when the profile
 * already existed, asks ReadIdProfile whether the stored identifier may be reused. Otherwise the
 * identifier is the MD5 of the concatenated probe texts, and WriteIdProfile stores it together
 * with the new fingerprints. The fingerprints must exist before the profile is read, because the
 * comparison uses them. The append_brand flag set by the read changes what the new identifier is
 * made from.
 */
#include "report_sdk/src/report/device_id/seq_id_generator.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/system/profile.h"
#include "report_sdk/src/report/device_id/hardware_probes.h"

namespace ZvmMacID {

namespace {

constexpr char kSection[] = "Profile";

// A folder that exists already, or one the system refuses with "access denied" (as for a
// folder of another user's making), counts as there.
bool MakeFolder(const std::string& path) {
  uint32_t rc = platform::CreateDirectoryOne(path);
  return rc == 0 || rc == platform::kErrorAlreadyExists || rc == platform::kErrorAccessDenied;
}

std::string ProfileText(const std::string& key, const std::string& path) {
  std::string v = platform::GetProfileString(kSection, key, "", path);
  // Longer stored values are cut to 32 characters, so a 40-character config1 still passes
  // ReadIdProfile's length check and is decoded from its first 32 characters.
  return v.size() > 32 ? v.substr(0, 32) : v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case digits are folded so that "A" and "a" both give 10; any other character gives -1.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Each pair is scanned as a hexadecimal number that stops at its first other character.
uint8_t PairValue(char hi, char lo) {
  int a = HexValue(hi);
  if (a < 0) return 0;
  int b = HexValue(lo);
  // With the digit pair "a7" the result is 0xA7; with "a?" it is 0x0A, since scanning stops after
  // one digit; with "?7" it is 0, via the early return above.
  return static_cast<uint8_t>(b < 0 ? a : a << 4 | b);
}

std::string IdHex(const SharedDeviceGuid& section) {
  std::string hex;
  // Two lower-case digits per byte turn the 16 bytes into the 32 characters ReadIdProfile requires
  // of config1.
  for (uint8_t b : section.id) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

std::string GlobalMgrDbPath() {
  return platform::JoinPath(platform::KnownFolderPath(platform::KnownFolder::kLocalAppData),
                            "Veltrix\\tolvex\\GlobalMgr.db");
}

platform::File OpenGlobalMgrDb(std::string* path, uint32_t* code) {
  platform::File file;
  const std::string app_data = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData);
  // The application-data folder itself may be created with all its parents; the two folders below
  // it go through MakeFolder, so that "access denied" on them is tolerated.
  if (app_data.empty() || platform::CreateDirectories(app_data) != 0) {
    *code = kProfileNoFolder;
    return file;
  }
  const std::string veltrix = platform::JoinPath(app_data, "Veltrix");
  const std::string tolvex = platform::JoinPath(veltrix, "tolvex");
  if (!MakeFolder(veltrix) || !MakeFolder(tolvex)) {
    *code = kProfileNoFolder;
    return file;
  }
  const std::string db = platform::JoinPath(tolvex, "GlobalMgr.db");
  platform::File::Options options;
  options.regular_only = true;  // never block on a pipe planted at the name
  uint32_t rc = file.Open(db, platform::File::Mode::kReadWrite, options);
  // Only a missing file leads to creation; any other open failure gives kProfileCreateFailed and
  // an unopened file.
  if (rc == 0) {
    *code = kProfileExisted;
  } else if (rc == platform::kErrorFileNotFound &&
             file.Open(db, platform::File::Mode::kOpenOrCreate, options) == 0) {
    *code = kProfileCreated;
  } else {
    *code = kProfileCreateFailed;
    return platform::File();
  }
  // `path` is left untouched on failure, but Generate only reads the profile when the code is
  // kProfileExisted.
  if (path) *path = db;
  return file;
}

bool ReadIdProfile(const std::string& path, const Fingerprints& f, bool mac_found, bool disk_found,
                   bool cpu_found, bool* append_brand, SharedDeviceGuid* section) {
  const std::string c1 = ProfileText("config1", path);
  const std::string c2 = ProfileText("config2", path);
  const std::string c3 = ProfileText("config3", path);
  const std::string c4 = ProfileText("config4", path);
  const int32_t c5 = platform::GetProfileInt(kSection, "config5", 0, path);

  // Comparisons ignore case, and an empty stored fingerprint equals an empty current one.
  const bool matches = platform::EqualsNoCase(c4, f.cpu) &&
                       (platform::EqualsNoCase(c2, f.mac) || platform::EqualsNoCase(c3, f.disk));
  if (c1.size() != 32) return false;
  const int probes = int{mac_found} + int{disk_found} + int{cpu_found};
  const int stored = int{!c2.empty()} + int{!c3.empty()} + int{!c4.empty()};
  // This branch is checked before `matches`, so it applies even to a matching profile. Example:
  // the MAC and CPU probes answer but the disk probe does not (probes 2), and the profile holds
  // config2 and config4 but no config3 or config5 (stored 2); the result is append_brand and a new
  // identifier.
  if (c5 == 0 && cpu_found && (c2.empty() || c3.empty()) && probes < 3 && probes >= stored) {
    *append_brand = true;
    return false;
  }
  // Example: a disk that now answers while none was stored gives probes 3 against stored 2, so a
  // new identifier is made.
  if (!matches || probes > stored) return false;
  // Non-hexadecimal characters yield partial or zero bytes rather than a failure, following
  // PairValue.
  for (size_t i = 0; i < 16; ++i) section->id[i] = PairValue(c1[2 * i], c1[2 * i + 1]);
  return true;
}

void WriteIdProfile(platform::File& file, const std::string& path, const Fingerprints& f,
                    const SharedDeviceGuid& section) {
  // config5=1 marks the profile as the current kind, so the append_brand branch of ReadIdProfile
  // never fires for it again.
  const std::string text = fmt::format(
      "[Profile]\r\nconfig1={}\r\nconfig2={}\r\nconfig3={}\r\nconfig4={}\r\nconfig5=1\r\n",
      IdHex(section), f.mac, f.disk, f.cpu);
  file.Resize(0);
  auto size = file.Size();
  // When the truncation did not take, the text is written through a fresh create-and-truncate open
  // of the path instead; if that open fails, nothing is written. When the size cannot be read, the
  // existing handle is used.
  if (size && *size != 0) {
    platform::File fresh;
    platform::File::Options options;
    options.regular_only = true;
    if (fresh.Open(path, platform::File::Mode::kCreateTruncate, options) != 0) return;
    fresh.WriteAt(0, text.data(), text.size());
    return;
  }
  file.WriteAt(0, text.data(), text.size());
}

bool CSeqIDGenerator::Generate(SharedDeviceGuid* section) {
  MacAddress mac{};
  GetMacAddress(mac);
  // The disk probes need the NT platform, which every supported Windows is.
  DiskIdentity disk;
  // The probes run in this order and the first success wins, so a later probe is never tried once
  // an earlier one answers.
  const bool disk_found = ReadDiskIdSmart(disk) || ReadDiskIdScsi(disk) ||
                          ReadDiskIdStorageQuery(disk) || ReadDiskIdSmartShared(disk);
  const std::string brand = ReadProcessorBrand();

  const std::string mac_hex = MacToHex(mac);
  Fingerprints f;
  // The MAC fingerprint hashes the 12-character hexadecimal text, not the six raw bytes.
  f.mac = Md5HexOfBytes(mac_hex).hex;
  if (disk_found) f.disk = Md5HexOfBytes(disk.serial + disk.model + disk.firmware).hex;
  if (!brand.empty()) f.cpu = Md5HexOfBytes(brand).hex;

  std::string path;
  uint32_t code = 0;
  platform::File file = OpenGlobalMgrDb(&path, &code);
  bool append_brand = false;
  // mac_found is passed as true because GetMacAddress always leaves an address.
  if (code == kProfileExisted &&
      ReadIdProfile(path, f, true, disk_found, !brand.empty(), &append_brand, section))
    return true;

  std::string source = mac_hex;
  // The disk fields are joined with no separator. The brand enters the identifier only when
  // append_brand was set; otherwise the processor affects only fingerprint C.
  if (disk_found) source += disk.serial + disk.model + disk.firmware;
  if (append_brand) source += brand;
  auto digest = Md5HexOfBytes(source).digest;
  std::memcpy(section->id, digest.data(), 16);
  // The profile is rewritten whenever it is open: freshly created, or existing but not matching.
  if (file.is_open()) WriteIdProfile(file, path, f, *section);
  return true;
}

}  // namespace ZvmMacID
