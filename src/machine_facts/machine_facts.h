// Facts about the machine: Windows version, processor, Hyper-V, board maker, memory, and
// the fixed disks with their file systems, kinds and free space.
//
// Processor facts come from the processor itself (cpuid); what only a Windows machine has
// (OS version numbers, native architecture, drives and their kinds, the image-disc type)
// comes from the simulated machine. Facts that cannot change during a run are computed
// once per process with thread-safe one-time initialisation; disk facts are read on every
// call. Nothing here logs or throws; failures give neutral values. Any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One fixed disk of the configuration's disk list.
struct DiskInfo {
  std::string root;  // drive letter, colon and a forward slash: "C:/"
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // free bytes available to the user
  bool system = false;      // the drive of the Windows folder
  bool ssd = false;
  bool usb = false;
  bool enough = false;  // free_bytes >= the required bytes when the list was built
};

struct MachineBasics {
  int32_t logical_processors = 0;
  int32_t memory_gib = 0;
  std::string arch;          // GetNativeArchName(false)
  std::string machine_arch;  // GetNativeArchName(true)
  std::string cpu_vendor;    // "Unknown", "Intel", "AMD", "Other", "Qualcomm"
  std::string cpu_model;
  std::string os_version;
};

struct CpuInfo {
  int vendor = 0;  // 0 unknown, 1 Intel, 2 AMD, 3 other
  std::string brand;
};

struct FreeDrivePick {
  uint64_t free_bytes = 0;
  char letter = 'C';
};

// "10.0.19045"; empty when the machine reports no version.
std::string GetOsVersion();
bool IsWindows7();
// 0 x86, 5 ARM, 6 IA64, 9 x64, 12 ARM64.
uint16_t GetNativeArch(bool query_wow64);
std::string GetNativeArchName(bool query_wow64);
std::string GetCpuBrand();
CpuInfo GetCpuInfo();
// 1, 0, or -1 when the vendor is neither Intel nor AMD. Once per process.
int IsCpuVirtualizationCapable();
// 1 only inside Hyper-V's root partition. Once per process.
int IsHyperVEnabled();
// Processor features 21 (virtualization enabled in firmware) and 20 (second-level address
// translation).
bool IsVirtualizationFirmwareEnabled();
bool IsSecondLevelAddressTranslationSupported();
int GetVtState();
std::string GetBaseBoardManufacturer();
const MachineBasics& GetMachineBasics();
uint32_t GetVdiImageDiscType();

std::optional<std::string> GetVolumeFileSystemName(char letter);
bool IsNtfsOrRefs(char letter);
bool IsUsbVolume(char letter);
bool IsDriveWritable(char letter);
// What the writable-drive probe writes: its UTF-16 text with the terminating zero.
std::string WritableProbeBytes();
FreeDrivePick PickLargestFreeDrive();
// "\\.\PhysicalDrive<n>" of the drive holding `path`, or empty.
std::string GetPhysicalDrivePath(const std::string& path);
bool IsSolidStateDrive(const std::string& path);
bool IsUsbDisk(const std::string& path);
bool IsSystemDrive(const std::string& path);
std::vector<DiskInfo> EnumerateDisks(uint64_t required_bytes);
void SortDiskList(std::vector<DiskInfo>& list, bool prefer_non_system);
// Storage bus type of the disk holding the image component's folder (7 USB, 11 SATA,
// 17 NVMe); 0 when unknown.
uint32_t GetImageDiskBusType();
uint32_t GetImageDiskBusType(const std::string& image_folder);
