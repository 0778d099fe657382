/*
 * Answers machine questions by first looking up a fact in the simulated machine's fact tree. Only
 * when that fact is missing or of the wrong kind does it fall back to cpuid, processor flags,
 * sysconf, a file or a fixed default. Drive answers share per-letter fact paths under /drives/,
 * and the disk helpers chain their tests: present, fixed, NTFS or ReFS. Virtualization answers and
 * the machine basics are computed once into statics; the rest are read on every call.
 */
#include "src/machine_facts/machine_facts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/core/processor.h"
#include "src/base/registry/registry.h"
#include "src/base/text/text.h"
#include "src/product_env/product_env.h"

namespace {

using Regs = platform::CpuidRegs;
using platform::Cpuid;

// Lays out each 32-bit word low byte first, four characters per word. Leaf 0's ebx, edx and ecx,
// in that order, give the 12-character vendor text that GetCpuInfo compares.
std::string RegsText(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
  return s;
}

std::string DriveFactPointer(char letter, const char* key) {
  return std::string("/drives/") + letter + "/" + key;
}

// A missing fact, or one of another kind, yields the fallback, which gives each drive key its
// default: type fixed, bus SATA, file system NTFS.
std::string DriveFactText(char letter, const char* key, const std::string& fallback) {
  auto v = platform::FactAt(DriveFactPointer(letter, key));
  return v.is_string() ? v.get<std::string>() : fallback;
}

bool DriveFactBool(char letter, const char* key, bool fallback) {
  auto v = platform::FactAt(DriveFactPointer(letter, key));
  return v.is_boolean() ? v.get<bool>() : fallback;
}

bool DrivePresent(char letter) {
  auto letters = platform::DriveLetters();
  return std::find(letters.begin(), letters.end(), letter) != letters.end();
}

bool IsFixedDrive(char letter) {
  return platform::EqualsNoCase(DriveFactText(letter, "type", "fixed"), "fixed");
}

// Storage bus type numbers of the system.
uint32_t BusTypeNumber(const std::string& bus) {
  // Whole-name, case-insensitive match; an unknown or empty name gives 0.
  static const std::pair<const char*, uint32_t> kBus[] = {
      {"SCSI", 1}, {"ATAPI", 2}, {"ATA", 3}, {"1394", 4}, {"SSA", 5}, {"Fibre", 6},
      {"USB", 7},  {"RAID", 8},  {"iSCSI", 9}, {"SAS", 10}, {"SATA", 11}, {"SD", 12},
      {"MMC", 13}, {"Virtual", 14}, {"FileBackedVirtual", 15}, {"Spaces", 16}, {"NVMe", 17}};
  for (const auto& [name, n] : kBus)
    if (platform::EqualsNoCase(bus, name)) return n;
  return 0;
}

std::string DriveBus(char letter) { return DriveFactText(letter, "bus", "SATA"); }

// The letter a path's drive begins with, upper-cased.
std::optional<char> FirstLetter(const std::string& path) {
  // d:\x gives 'D'; an empty path, or one not starting with a letter such as a UNC path, gives
  // nothing.
  if (path.empty()) return std::nullopt;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  if (c < 'A' || c > 'Z') return std::nullopt;
  return c;
}

bool CpuFlag(const std::string& flag) { return platform::ProcessorHasFlag(flag); }

}  // namespace

std::string GetOsVersion() {
  auto major = platform::FactAt("/os/major");
  auto minor = platform::FactAt("/os/minor");
  auto build = platform::FactAt("/os/build");
  // All three numbers must be integers or the text is empty. Only the build's low 16 bits are
  // kept, so 84581 (65536 + 19045) shows as 19045.
  if (!major.is_number_integer() || !minor.is_number_integer() || !build.is_number_integer())
    return "";
  return std::to_string(major.get<uint32_t>()) + "." + std::to_string(minor.get<uint32_t>()) +
         "." + std::to_string(build.get<uint32_t>() & 0xFFFF);
}

bool IsWindows7() {
  auto major = platform::FactAt("/os/major");
  auto minor = platform::FactAt("/os/minor");
  return major.is_number_integer() && minor.is_number_integer() && major.get<int>() == 6 &&
         minor.get<int>() == 1;
}

namespace {
uint16_t ArchCode(const std::string& name) {
  if (platform::EqualsNoCase(name, "x86")) return 0;
  if (platform::EqualsNoCase(name, "ARM")) return 5;
  if (platform::EqualsNoCase(name, "IA64")) return 6;
  if (platform::EqualsNoCase(name, "x64")) return 9;
  if (platform::EqualsNoCase(name, "ARM64")) return 12;
  return 0xFFFF;
}
}  // namespace

uint16_t GetNativeArch(bool query_wow64) {
  auto native = platform::FactAt("/os/native_architecture", "x64");
  std::string native_name = native.is_string() ? native.get<std::string>() : "x64";
  // Only query_wow64 lets ARM64 through as 12; without it, the reported architecture decides if
  // there is one.
  if (query_wow64 && ArchCode(native_name) == 12) return 12;
  // What the system information reports to this (x64) process: an ARM64 machine runs it
  // under emulation and reports x64.
  auto reported = platform::FactAt("/os/system_info_architecture");
  if (reported.is_string()) return ArchCode(reported.get<std::string>());
  // With no reported architecture the native one stands in, with ARM64 (12) turned into x64 (9) as
  // the emulated process would see it.
  uint16_t code = ArchCode(native_name);
  return code == 12 ? 9 : code;
}

std::string GetNativeArchName(bool query_wow64) {
  switch (GetNativeArch(query_wow64)) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA64";
    case 9: return "x64";
    case 12: return "ARM64";
    default: return "Unknown";
  }
}

std::string GetCpuBrand() { return platform::ProcessorBrand(); }

CpuInfo GetCpuInfo() {
  CpuInfo info;
  std::string vendor;
  // A vendor fact takes precedence over cpuid. Without one, eax < 1 from leaf 0 means there are no
  // further leaves, and the vendor is 0, as it is for an empty fact string.
  auto fact = platform::FactAt("/processor/vendor");
  if (fact.is_string()) {
    vendor = fact.get<std::string>();
  } else {
    Regs r = Cpuid(0);
    if (r.eax < 1) {
      info.vendor = 0;
      info.brand = GetCpuBrand();
      return info;
    }
    vendor = RegsText({r.ebx, r.edx, r.ecx});
  }
  // Any vendor text besides the two named ones gives 3.
  if (vendor == "GenuineIntel")
    info.vendor = 1;
  else if (vendor == "AuthenticAMD")
    info.vendor = 2;
  else if (vendor.empty())
    info.vendor = 0;
  else
    info.vendor = 3;
  info.brand = GetCpuBrand();
  return info;
}

int IsCpuVirtualizationCapable() {
  // Computed on first call under thread-safe static initialisation and kept for the process. The
  // vendor test comes before the fact, so a vendor other than Intel or AMD gives -1 even when a
  // fact is present.
  static const int value = [] {
    auto fact = platform::FactAt("/processor/virtualization_capable");
    int vendor = GetCpuInfo().vendor;
    if (vendor != 1 && vendor != 2) return -1;
    if (fact.is_boolean()) return fact.get<bool>() ? 1 : 0;
    if (vendor == 1) return (Cpuid(1).ecx >> 5) & 1 ? 1 : 0;
    return (Cpuid(0x80000001).ecx >> 2) & 1 ? 1 : 0;
  }();
  return value;
}

int IsHyperVEnabled() {
  // A fact decides alone. Otherwise every test must pass: the hypervisor-present bit (ecx bit 31
  // of leaf 1), a hypervisor leaf range reaching 0x40000005 with the expected vendor text, the
  // interface signature of leaf 0x40000001, and bit 11 of ebx in leaf 0x40000003.
  static const int value = [] {
    auto fact = platform::FactAt("/hyperv_enabled");
    if (fact.is_boolean()) return fact.get<bool>() ? 1 : 0;
    if (!((Cpuid(1).ecx >> 31) & 1)) return 0;
    Regs h = Cpuid(0x40000000);
    if (h.eax < 0x40000005 || RegsText({h.ebx, h.ecx, h.edx}) != "Microsoft Hv") return 0;
    if (RegsText({Cpuid(0x40000001).eax}) != "Hv#1") return 0;
    return (Cpuid(0x40000003).ebx >> 11) & 1 ? 1 : 0;
  }();
  return value;
}

bool IsVirtualizationFirmwareEnabled() {
  auto fact = platform::FactAt("/processor/virtualization_firmware_enabled");
  if (fact.is_boolean()) return fact.get<bool>();
  return CpuFlag("vmx") || CpuFlag("svm");
}

bool IsSecondLevelAddressTranslationSupported() {
  auto fact = platform::FactAt("/processor/slat");
  if (fact.is_boolean()) return fact.get<bool>();
  return CpuFlag("ept") || CpuFlag("npt");
}

int GetVtState() {
  // A running Hyper-V counts as on before any processor check. Otherwise -1 passes through for an
  // unknown vendor, and both the capability and the firmware switch are needed; second-level
  // address translation plays no part.
  if (IsHyperVEnabled() == 1) return 1;
  int capable = IsCpuVirtualizationCapable();
  if (capable == -1) return -1;
  return capable == 1 && IsVirtualizationFirmwareEnabled() ? 1 : 0;
}

std::string GetBaseBoardManufacturer() {
  std::string text;
  auto fact = platform::FactAt("/board_vendor");
  if (fact.is_string())
    text = fact.get<std::string>();
  else
    platform::ReadFileBytes(platform::WindowsPath("/sys/class/dmi/id/board_vendor"), text);
  // The same clean-up as of the system tool's column output: no line ends, no blanks and no
  // column heading.
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != ' ') out.push_back(c);
  const std::string heading = "Manufacturer";
  // Searches again from the start after each removal, so every occurrence goes: "Manufacturer" CR
  // LF "Acme Boards" CR LF becomes "AcmeBoards".
  for (size_t p; (p = out.find(heading)) != std::string::npos;) out.erase(p, heading.size());
  return out;
}

const MachineBasics& GetMachineBasics() {
  static const MachineBasics basics = [] {
    MachineBasics b;
    b.logical_processors = static_cast<int32_t>(std::thread::hardware_concurrency());
    auto kib = platform::FactAt("/memory/installed_kib");
    // KiB shifted right by 20 is whole GiB rounded down, so 16,777,216 KiB gives 16. A missing or
    // zero fact falls back to the system's physical page count.
    if (kib.is_number_unsigned() && kib.get<uint64_t>() != 0) {
      b.memory_gib = static_cast<int32_t>(kib.get<uint64_t>() >> 20);
    } else {
      long pages = ::sysconf(_SC_PHYS_PAGES);
      long page = ::sysconf(_SC_PAGE_SIZE);
      uint64_t bytes = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * page : 0;
      // Rounded up to whole GiB, so 7.8 GiB reads as 8. A non-positive sysconf value makes bytes 0
      // and the result 0.
      b.memory_gib = static_cast<int32_t>((bytes + (1ull << 30) - 1) >> 30);
    }
    b.arch = GetNativeArchName(false);
    b.machine_arch = GetNativeArchName(true);
    static const char* const kVendors[] = {"Unknown", "Intel", "AMD", "Other", "Qualcomm"};
    CpuInfo cpu = GetCpuInfo();
    b.cpu_vendor = kVendors[cpu.vendor >= 0 && cpu.vendor <= 4 ? cpu.vendor : 0];
    b.cpu_model = cpu.brand;
    b.os_version = GetOsVersion();
    return b;
  }();
  return basics;
}

std::optional<std::string> GetVolumeFileSystemName(char letter) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // Either case is accepted. The drive must be listed and its root must be a directory; a drive
  // with no file-system fact reads as NTFS.
  if (up < 'A' || up > 'Z' || !DrivePresent(up)) return std::nullopt;
  if (!platform::IsDirectory(std::string(1, up) + ":\\")) return std::nullopt;
  return DriveFactText(up, "file_system", "NTFS");
}

bool IsNtfsOrRefs(char letter) {
  if (letter < 'A' || letter > 'Z') return false;
  auto fs = GetVolumeFileSystemName(letter);
  return fs && (platform::EqualsNoCase(*fs, "NTFS") || platform::EqualsNoCase(*fs, "ReFS"));
}

bool IsUsbVolume(char letter) {
  char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (up < 'A' || up > 'Z' || !DrivePresent(up)) return false;
  return BusTypeNumber(DriveBus(up)) == 7;
}

std::string WritableProbeBytes() {
  // The UTF-16 text with its terminating zero: 114 bytes.
  const std::u16string wide = base::Utf8ToWide(
      "\xE7\xBB\xB4\xE5\x88\x9B\xE7\xA7\xBB\xE5\x8A\xA8\xE5\xBA\x94\xE7\x94\xA8\xE5\xBC\x95\xE6\x93\x8E"
      "\xEF\xBD\x9CPowered by Arvion\xC2\xAE Layer Technology and Pellora");
  // Each UTF-16 unit goes out low byte first; the two zero bytes appended after form the
  // terminating zero.
  std::string bytes;
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  bytes.append(2, '\0');
  return bytes;
}

bool IsDriveWritable(char letter) {
  std::string root = std::string(1, letter) + ":\\";
  if (!platform::IsDirectory(root)) return false;
  if (DriveFactBool(static_cast<char>(std::toupper(static_cast<unsigned char>(letter))),
                    "read_only", false))
    return false;
  // The root already ends with a backslash; the doubled one is accepted, as on Windows.
  std::string probe = root + "\\morvane_temp.txt";
  // Whatever stands at the probe's name goes first, as the probe would replace it anyway:
  // the write below opens the name plainly and would follow a link planted there (writing
  // its target with the installer's rights) or wait forever on a named pipe. A folder of
  // that name stays and makes the write fail.
  platform::DeleteFileAt(probe);
  const std::string bytes = WritableProbeBytes();
  // The probe is deleted on both paths; only kErrorSuccess counts as writable.
  if (platform::WriteFileBytes(probe, bytes) != platform::kErrorSuccess) {
    platform::DeleteFileAt(probe);
    return false;
  }
  platform::DeleteFileAt(probe);
  return true;
}

FreeDrivePick PickLargestFreeDrive() {
  FreeDrivePick pick;
  for (char letter : platform::DriveLetters()) {
    // Only letters C to Z are taken. The tests run in order and stop at the first failure, so the
    // write probe reaches only drives that passed the rest.
    if (letter < 'C' || letter > 'Z') continue;
    if (!IsFixedDrive(letter) || !IsNtfsOrRefs(letter) || IsUsbVolume(letter) ||
        !IsDriveWritable(letter))
      continue;
    auto space = platform::DiskSpace(std::string(1, letter) + ":\\");
    if (!space) continue;
    // >= lets a later drive with equal free space win over an earlier one. If no drive passes, the
    // pick stays C with 0 bytes.
    if (space->free_bytes >= pick.free_bytes) {
      pick.free_bytes = space->free_bytes;
      pick.letter = letter;
    }
  }
  return pick;
}

std::string GetPhysicalDrivePath(const std::string& path) {
  auto letter = FirstLetter(path);
  if (!letter || !DrivePresent(*letter)) return "";
  if (DriveFactBool(*letter, "spans_disks", false)) return "";
  auto n = platform::FactAt(DriveFactPointer(*letter, "disk_number"));
  // Without a disk-number fact, the number comes from the letter: C gives 0, E gives 2, and A and
  // B give 0; so E:\data gives \\.\PhysicalDrive2.
  uint32_t number = n.is_number_unsigned() ? n.get<uint32_t>()
                                           : static_cast<uint32_t>(*letter >= 'C' ? *letter - 'C' : 0);
  return "\\\\.\\PhysicalDrive" + std::to_string(number);
}

bool IsSolidStateDrive(const std::string& path) {
  if (GetPhysicalDrivePath(path).empty()) return false;
  // FirstLetter surely holds a value here, since a non-empty physical path required one; no ssd
  // fact means false.
  return DriveFactBool(*FirstLetter(path), "ssd", false);
}

bool IsUsbDisk(const std::string& path) {
  if (GetPhysicalDrivePath(path).empty()) return false;
  return BusTypeNumber(DriveBus(*FirstLetter(path))) == 7;
}

bool IsSystemDrive(const std::string& path) {
  std::string windows = platform::KnownFolderPath(platform::KnownFolder::kWindows);
  if (windows.empty() || path.empty()) return false;
  return std::toupper(static_cast<unsigned char>(windows[0])) ==
         std::toupper(static_cast<unsigned char>(path[0]));
}

std::vector<DiskInfo> EnumerateDisks(uint64_t required_bytes) {
  std::vector<DiskInfo> out;
  for (char letter : platform::DriveLetters()) {
    // Unlike PickLargestFreeDrive, no letter range, USB or writability filter applies. Roots use a
    // forward slash, as in "D:/", which the path-based tests read by their first letter alone.
    if (!IsFixedDrive(letter) || !IsNtfsOrRefs(letter)) continue;
    std::string root = std::string(1, letter) + ":/";
    auto space = platform::DiskSpace(root);
    if (!space) continue;
    DiskInfo d;
    d.root = root;
    d.total_bytes = space->total_bytes;
    d.free_bytes = space->free_bytes;
    d.system = IsSystemDrive(root);
    d.ssd = IsSolidStateDrive(root);
    d.usb = IsUsbDisk(root);
    d.enough = d.free_bytes >= required_bytes;
    out.push_back(d);
  }
  return out;
}

void SortDiskList(std::vector<DiskInfo>& list, bool prefer_non_system) {
  // Keys in order: enough space, SSD, non-system when prefer_non_system is set, non-USB, then more
  // free bytes. So a system SSD with enough space still sorts before a non-system hard disk.
  // std::sort is not stable, so entries equal on every key may end in any order.
  std::sort(list.begin(), list.end(), [prefer_non_system](const DiskInfo& x, const DiskInfo& y) {
    if (x.enough != y.enough) return x.enough;
    if (x.ssd != y.ssd) return x.ssd;
    if (prefer_non_system && x.system != y.system) return !x.system;
    if (x.usb != y.usb) return !x.usb;
    return x.free_bytes > y.free_bytes;
  });
}

uint32_t GetImageDiskBusType(const std::string& image_folder) {
  auto letter = FirstLetter(image_folder);
  if (!letter || !DrivePresent(*letter)) return 0;
  return BusTypeNumber(DriveBus(*letter));
}

uint32_t GetVdiImageDiscType() {
  // Cached only once found; a race merely repeats the registry read.
  static std::atomic<int64_t> cached{-1};
  int64_t c = cached.load();
  if (c != -1) return static_cast<uint32_t>(c);
  const std::string key = ProductEnv::Instance().GetRegKey(ComponentType::kOther);
  // A failed qword read returns 0 without caching, so a later call reads the registry again.
  if (!base::ReadRegQword(key, "VDIImageDiscType")) return 0;
  uint32_t value = static_cast<uint32_t>(
      base::ReadRegDword(platform::RegHive::kLocalMachine, key, "VDIImageDiscType", 0));
  cached.store(value);
  return value;
}

uint32_t GetImageDiskBusType() {
  return GetImageDiskBusType(ProductEnv::Instance().GetComponentRoot(ComponentType::kImage, false));
}
