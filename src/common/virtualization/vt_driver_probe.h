// Whether hardware virtualization is on, learnt on Windows 7 from the product's kernel
// driver "cpuinfo_signed.sys" in the main client's folder: it is registered as the temporary
// kernel service "GET_VT", started, asked once through its device "\\.\InfoDriver" and
// removed again. Also the start-up probe thread's Hyper-V and VT states for the product's
// other programs ("HyperVState", "VtState": REG_QWORD under the product key in HKLM).
//
// The driver probe runs at most once per process (whatever it ends with is kept, a failure
// included); its lock serialises callers, so a caller that comes while it runs waits for
// its answer. It uses the driver only when the file is a regular file standing at its path
// (a link is refused), and a failed probe never replaces a stored 0 or 1 with -1. Nothing
// here logs.
#pragma once

#include <cstdint>
#include <mutex>

struct VtDriverProbe {
  std::mutex lock;
  int32_t state = -2;  // -2 not probed, -1 undetermined, 0 off, 1 on; guarded by lock
};

// The process-wide probe record.
VtDriverProbe& GetVtDriverProbe();
// The probe's state (-1, 0 or 1); the first call runs the probe.
int32_t QueryVtStateByDriver(VtDriverProbe& probe);

// Writes "VtState" (sign-extended) under the product key in HKLM; false when the write
// failed.
bool SaveVtState(int32_t state);
// The start-up probe thread's work, except on Windows 7: "HyperVState" from the hypervisor,
// and "VtState" 1 under Hyper-V, else the processor's support together with the firmware's
// switch (nothing when the processor's vendor cannot tell).
void StoreHyperVAndVtStates();
