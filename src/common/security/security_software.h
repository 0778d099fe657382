// Which of five known security products the machine has, as one number of decimal digits
// (one digit a product: 10010 means "360" and "火绒"), for the report parameter
// "security_software_type".
//
// Only the store process ("MorvaneStore.exe") works the number out, once per process, on a
// detached thread: it reads the antivirus list of the Security Center through WMI and
// stores the sum as "SecuritySoftwareType" (REG_QWORD, HKLM, the product's base key). Every
// process reads the stored number and keeps it once found; 0 while nothing is stored. An
// enumeration that fails stores nothing, so a stored answer is never replaced by a "none
// found" that nobody measured.
//
// Threads: any thread may call the getter; the computation thread has its own COM apartment
// and publishes only through the registry. Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct AntivirusProducts {
  bool ok = false;                 // every step of the enumeration succeeded
  std::vector<std::string> names;  // display names in WMI's order (UTF-8)
};

// The display names of "SELECT * FROM AntiVirusProduct" in "ROOT\SecurityCenter2"; empty
// and not ok on any failing step (names gathered before a failure are dropped).
AntivirusProducts EnumAntivirusProducts();
// The flag sum of the names: per name the first table row (in the order "瑞星", "金山",
// "卫峰", "360", "火绒") whose fragment it holds, each product counted once.
int32_t SumSecurityProductFlags(const std::vector<std::string>& names);
// Enumerates, sums and stores "SecuritySoftwareType"; stores nothing when the enumeration
// failed.
void ComputeSecuritySoftwareType();
void SecuritySoftwareThreadMain();
// The stored flag sum, 0 while none is stored (not kept, so the next call looks again). In
// the store process the first call also starts the computation thread.
int32_t GetSecuritySoftwareType();

// Case-insensitive substring test mapping only A-Z; an empty fragment is always contained.
bool IContains(std::string_view text, std::string_view fragment);
