// Processor identification (CPUID) of the machine.
//
// The registers come from the processor itself; machine.json can replace the brand text
// ("/processor/brand") so that what is derived from it is reproducible in tests. Pure reads;
// any thread.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
// CPUID of `leaf` (sub-leaf 0); all zero on a processor without the instruction.
CpuidRegs Cpuid(uint32_t leaf);

// The 48 bytes of the extended brand leaves 0x80000002..0x80000004 (EAX, EBX, ECX, EDX of
// each) up to the first zero byte; leading blanks stay. Empty when the first byte is zero.
std::string ProcessorBrand();

// Whether the host's processor lists `flag` ("vmx", "svm", "ept") among its features
// (/proc/cpuinfo, read once per process).
bool ProcessorHasFlag(const std::string& flag);

}  // namespace platform
