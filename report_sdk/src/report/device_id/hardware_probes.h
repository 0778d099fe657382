// The hardware facts the device identifier is made from: one network adapter's address,
// the identity (serial, model, firmware) of the first disk that answers, and the processor's
// brand text, each probed the way Windows offers it (IP helper and NetBIOS, the disk
// drivers' identify and storage-query requests, CPUID), through the platform layer.
//
// Every probe failure is silent and moves on to the next adapter, drive, port or probe;
// nothing is cached. Called by the generator (seq_id_generator.h) once per group of
// processes; any thread may call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ZvmMacID {

using MacAddress = std::array<uint8_t, 6>;

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

// Always true with an address: the chosen adapter's, else NetBIOS's, else the fixed
// 1A 2B 3C 4D 5E 6F (so every machine without either fingerprints its network alike).
// `mac` must be all zero on entry.
bool GetMacAddress(MacAddress& mac);
// True when an adapter's address was chosen: the first one listed, replaced by an Ethernet
// or PPP adapter of a better rank (0 wired on the PCI bus, 1 wireless, 2 other wired, 3
// unknown, from the adapter's "Connection" key in the registry).
bool GetMacFromAdapters(MacAddress& mac);

// The four disk probes, in the generator's order; each tries drives (or ports) 0 to 15 and
// stops at its first success.
bool ReadDiskIdSmart(DiskIdentity& out);
bool ReadDiskIdScsi(DiskIdentity& out);
bool ReadDiskIdStorageQuery(DiskIdentity& out);
bool ReadDiskIdSmartShared(DiskIdentity& out);

// ATA identify words [first, last], each as its high byte then its low byte (zero bytes
// kept), trailing blanks removed: words "AB", "C " -> "ABC".
std::string AtaWordsToString(std::string_view identify, int first_word, int last_word);
// A text of a storage device descriptor at `offset` (bounded by the descriptor): decoded
// from hexadecimal digits when it reads as printable bytes ("3539" -> "59"), else copied
// while printable; with `swap` each pair of characters exchanged ("1A2B3" -> "A1B2");
// blanks trimmed. Empty for an offset of 0 or less, or past the descriptor.
std::string DescriptorString(std::string_view descriptor, int64_t offset, bool swap);

// The processor brand text (CPUID 0x80000002..4 up to the first zero byte).
std::string ReadProcessorBrand();

// 12 lower-case hexadecimal digits, two per byte.
std::string MacToHex(const MacAddress& mac);
// The MD5 digest of `bytes` (zero bytes included) and its 32 lower-case hexadecimal digits.
struct Md5Result {
  std::array<uint8_t, 16> digest;
  std::string hex;
};
Md5Result Md5HexOfBytes(std::string_view bytes);

}  // namespace ZvmMacID
