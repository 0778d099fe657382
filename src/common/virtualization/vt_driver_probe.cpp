/*
 * Works out whether CPU virtualization is on by running a product kernel driver as a service,
 * querying its device, and recording the answer as "VtState" in the registry. QueryVtStateByDriver
 * runs the probe at most once per VtDriverProbe (state -2 means not yet run), under the probe's
 * lock, with the debug privilege enabled around ProbeThroughService. ProbeThroughService creates
 * or opens the service, starts it, queries the device and removes the service.
 * StoreHyperVAndVtStates writes the Hyper-V and VT states from other machine facts instead of the
 * driver.
 */
#include "src/common/virtualization/vt_driver_probe.h"

#include <string>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "platform/device/device.h"
#include "platform/system/services.h"
#include "src/base/registry/registry.h"
#include "src/base/shell/shell.h"
#include "src/machine_facts/machine_facts.h"
#include "src/product_env/product_env.h"

namespace {

constexpr char kServiceName[] = "GET_VT";
constexpr char kDriverFile[] = "cpuinfo_signed.sys";
constexpr char kDevicePath[] = "\\\\.\\InfoDriver";
constexpr char kPrivilege[] = "SeDebugPrivilege";
// A create call returning this value is treated like an existing service and opened instead.
constexpr uint32_t kErrorIoPending = 997;

std::string ProductKey() { return ProductEnv::Instance().GetRegKey(ComponentType::kOther); }

// A stored "VtState" of 0 or 1: a state some earlier probe knew.
bool HasKnownVtState() {
  // The presence check comes first; an absent value counts as no known state.
  if (!base::ReadRegQword(ProductKey(), "VtState")) return false;
  const auto v = static_cast<int32_t>(base::ReadRegDword(platform::RegHive::kLocalMachine, ProductKey(), "VtState", 0));
  return v == 0 || v == 1;
}

// Steps 6 to 12 of the probe, between enabling and disabling the privilege.
int32_t ProbeThroughService(const std::string& driver_path) {
  if (platform::OpenServiceManager() != 0) return -1;
  uint32_t rc = platform::CreateKernelDriverService(kServiceName, kServiceName, driver_path);
  // An existing or pending service is opened rather than created.
  if (rc == kErrorIoPending || rc == platform::kErrorServiceExists)
    rc = platform::OpenService(kServiceName);
  if (rc != 0) return -1;
  rc = platform::StartService(kServiceName);
  // A service that is already running counts as started.
  if (rc != 0 && rc != platform::kErrorServiceAlreadyRunning) return -1;

  platform::Device device;
  if (platform::OpenDevice(kDevicePath, platform::kGenericRead | platform::kGenericWrite, 0, &device) != 0)
    return -1;  // the service stays; the next probe removes it first
  // The request word is packed little-endian: byte i holds bits 8i to 8i+7.
  std::string request(4, '\0');
  for (int i = 0; i < 4; ++i)
    request[i] = static_cast<char>((platform::kInfoDriverQueryWord >> (8 * i)) & 0xFF);
  std::string answer;
  platform::DeviceIoControl(device, platform::kIoctlInfoDriverQuery, request, 4, &answer);
  uint32_t word = 0;  // 0 after a failed request
  // A short answer leaves the missing high bytes zero, so it cannot match either known word unless
  // they have zero high bytes.
  for (size_t i = 0; i < 4 && i < answer.size(); ++i)
    word |= static_cast<uint32_t>(static_cast<uint8_t>(answer[i])) << (8 * i);
  int32_t state = -1;
  if (word == platform::kInfoDriverVtOn) state = 1;
  else if (word == platform::kInfoDriverVtOff) state = 0;

  // An unknown state (-1) is written only when no earlier 0 or 1 is stored, so a failed read never
  // overwrites a known answer.
  if (state != -1 || !HasKnownVtState()) SaveVtState(state);
  base::StopAndDeleteService();
  return state;
}

}  // namespace

VtDriverProbe& GetVtDriverProbe() {
  static VtDriverProbe probe;
  return probe;
}

int32_t QueryVtStateByDriver(VtDriverProbe& probe) {
  std::lock_guard lock(probe.lock);
  if (probe.state != -2) return probe.state;
  // Set to -1 before any early return, so a failure is remembered and the probe object never runs
  // again.
  probe.state = -1;
  const std::string folder = ProductEnv::Instance().GetComponentDir(ComponentType::kMainClient, true);
  if (folder.empty()) return probe.state;
  const std::string driver = platform::JoinPath(folder, kDriverFile);
  // The service would load whatever the path leads to with kernel rights: only the
  // product's own file, never a link planted in its place.
  if (!platform::IsRealRegularFile(driver)) return probe.state;
  base::SetPrivilege(true, kPrivilege);
  // Removes any service an earlier probe left behind after failing to open the device.
  base::StopAndDeleteService();
  probe.state = ProbeThroughService(driver);
  base::DisablePrivilege(kPrivilege);
  return probe.state;
}

bool SaveVtState(int32_t state) {
  return base::WriteRegDword(platform::RegHive::kLocalMachine, ProductKey(), "VtState",
                             static_cast<uint64_t>(static_cast<int64_t>(state)));
}

void StoreHyperVAndVtStates() {
  // Nothing is written on Windows 7.
  if (IsWindows7()) return;
  base::WriteRegDword(platform::RegHive::kLocalMachine, ProductKey(), "HyperVState",
                      static_cast<uint64_t>(static_cast<int64_t>(IsHyperVEnabled())));
  bool vt = false;
  // An enabled Hyper-V counts as VT on; otherwise both CPU capability and firmware support are
  // needed. An unknown capability (-1) returns after "HyperVState" was written but before
  // "VtState" is written.
  if (IsHyperVEnabled() == 1) {
    vt = true;
  } else {
    const int capable = IsCpuVirtualizationCapable();
    if (capable == -1) return;
    vt = capable == 1 && IsVirtualizationFirmwareEnabled();
  }
  SaveVtState(vt ? 1 : 0);
}
