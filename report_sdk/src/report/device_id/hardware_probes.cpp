/*
 * Collects the hardware facts behind the device identifier: one MAC address, and a disk's identity
 * texts. The MAC comes from the IP helper adapter list, ranked through the network class registry
 * keys. If that fails it comes from NetBIOS adapter status, and last from a fixed address, so
 * GetMacAddress always reports success. Each of the four disk readers walks drives or SCSI ports 0
 * to 15 and returns at the first device that answers. Three of them send an identify command and
 * decode the 512-byte block with AtaWordsToString, while the storage-property reader decodes
 * descriptor offsets with DescriptorString.
 */
#include "report_sdk/src/report/device_id/hardware_probes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/core/processor.h"
#include "platform/device/device.h"
#include "platform/network/adapters.h"
#include "platform/registry/registry.h"
#include "report_sdk/src/report/utils/crypto/md5.h"

namespace ZvmMacID {

namespace {

// Registry path under the local-machine hive whose "<adapter>\\Connection" subkeys hold
// MediaSubType and PnpInstanceID.
constexpr char kNetworkClassKey[] =
    "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Byte budget handed to GetAdaptersInfo.
constexpr size_t kAdapterBufferBytes = 11264;
// Drive and port numbers 0 to 15 are tried by each disk reader.
constexpr int kMaxDrives = 16;

bool AllZero(const MacAddress& mac) {
  return std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; });
}

// 0 wired on the PCI bus, 1 wireless, 2 other wired, 3 anything else or unreadable.
int AdapterRank(const std::string& adapter_name) {
  // If the class key cannot be opened, every adapter ranks 3.
  if (platform::RegOpenKey(platform::RegHive::kLocalMachine, kNetworkClassKey) != 0) return 3;
  const std::string key = std::string(kNetworkClassKey) + "\\" + adapter_name + "\\Connection";
  auto subtype = platform::RegReadDword(platform::RegHive::kLocalMachine, key, "MediaSubType");
  auto instance = platform::RegReadString(platform::RegHive::kLocalMachine, key, "PnpInstanceID");
  if (!subtype || !instance) return 3;
  // The instance ID is cut to 259 characters before the prefix test. Subtype 1 with "PCI\\..."
  // ranks 0, subtype 1 with "USB\\..." ranks 2, and subtype 2 ranks 1 whatever the ID.
  std::string id = instance->substr(0, 259);
  if (*subtype == 1) return id.rfind("PCI", 0) == 0 ? 0 : 2;
  if (*subtype == 2) return 1;
  return 3;
}

// Little-endian: 512 is written as bytes 00 02 00 00. b must already hold at + 4 bytes.
void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Little-endian. Out-of-range reads give 0, which the callers treat as failure: a count not above
// 46, or a descriptor offset of 0.
uint32_t GetU32(std::string_view b, size_t at) {
  if (at + 4 > b.size()) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}

// Words 10–19, 27–46 and 23–26 of the identify block, in the order of DiskIdentity's first three
// members.
DiskIdentity FromIdentify(std::string_view identify) {
  return {AtaWordsToString(identify, 10, 19), AtaWordsToString(identify, 27, 46),
          AtaWordsToString(identify, 23, 26)};
}

// For example, n = 2 gives \\.\PhysicalDrive2.
std::string DrivePath(int n) { return fmt::format("\\\\.\\PhysicalDrive{}", n); }

// SENDCMDINPARAMS of an identify command (32 bytes, or 33 with its one-byte buffer).
std::string IdentifyCommand(size_t size, uint32_t buffer_size, uint8_t sector_count,
                            uint8_t drive_head, uint8_t command, uint8_t drive_number) {
  // The buffer size goes at bytes 0–3, and the count, head, command and drive go at bytes 5, 9, 10
  // and 12. All other bytes of `size` stay zero.
  std::string in(size, '\0');
  PutU32(in, 0, buffer_size);
  in[5] = static_cast<char>(sector_count);
  in[9] = static_cast<char>(drive_head);
  in[10] = static_cast<char>(command);
  in[12] = static_cast<char>(drive_number);
  return in;
}

// Printable ASCII, 0x20 to 0x7E.
bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

// mac is both input and output. While it is all zero, each adapter's address is copied whatever
// its type. After that, a later Ethernet or PPP adapter replaces it only with a strictly lower
// rank. For example, a wireless adapter (rank 1) followed by a wired PCI one (rank 0) ends with
// the PCI address, while two adapters of rank 0 keep the first. The result is whether mac ends
// non-zero.
bool GetMacFromAdapters(MacAddress& mac) {
  if (!platform::IpHelperAvailable()) return false;
  std::vector<platform::AdapterInfo> adapters;
  // A failed call is treated as an empty list.
  if (platform::GetAdaptersInfo(kAdapterBufferBytes, &adapters) != 0) adapters.clear();
  int best_rank = 3;
  for (const auto& a : adapters) {
    const int rank = AdapterRank(a.name);
    if (AllZero(mac)) {
      mac.fill(0);
      // Addresses shorter than 6 bytes leave the remaining bytes zero; longer ones are cut to 6.
      for (size_t i = 0; i < 6 && i < a.address.size(); ++i) mac[i] = a.address[i];
      best_rank = rank;
      continue;
    }
    if ((a.type == platform::kIfTypeEthernet || a.type == platform::kIfTypePpp) && rank < best_rank) {
      mac.fill(0);
      for (size_t i = 0; i < 6 && i < a.address.size(); ++i) mac[i] = a.address[i];
      best_rank = rank;
    }
  }
  return !AllZero(mac);
}

bool GetMacAddress(MacAddress& mac) {
  if (GetMacFromAdapters(mac)) return true;
  std::vector<uint8_t> lanas;
  if (platform::NetbiosEnum(&lanas) == platform::kNrcGoodRet) {
    // LANA numbers are walked from last to first. The first one that resets and reports a non-zero
    // address wins.
    for (auto it = lanas.rbegin(); it != lanas.rend(); ++it) {
      if (platform::NetbiosReset(*it) != platform::kNrcGoodRet) continue;
      std::array<uint8_t, 6> address{};
      // The length argument keeps the embedded NULs, so the name is "*" padded to 16 bytes.
      const std::string call_name("*\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
      if (platform::NetbiosAdapterStatus(*it, call_name, &address) != platform::kNrcGoodRet) continue;
      if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) continue;
      std::copy(address.begin(), address.end(), mac.begin());
      return true;
    }
  }
  // Fixed last resort, so the function never returns false and a caller cannot tell this address
  // from a real one by the result.
  mac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
  return true;
}

bool ReadDiskIdSmart(DiskIdentity& out) {
  for (int drive = 0; drive < kMaxDrives; ++drive) {
    platform::Device device;
    if (platform::OpenDevice(DrivePath(drive), platform::kGenericRead | platform::kGenericWrite,
                             platform::kFileShareRead | platform::kFileShareWrite, &device) != 0)
      continue;
    std::string version;
    if (platform::DeviceIoControl(device, platform::kSmartGetVersion, {}, 24, &version) != 0 ||
        version.size() < 4)
      continue;
    // Byte 3 of the version reply is read as a device map; a map of 0 skips the drive.
    const uint8_t device_map = static_cast<uint8_t>(version[3]);
    if (device_map == 0) continue;
    const uint8_t command = ((device_map >> drive) & 0x10) ? 0xA1 : 0xEC;
    // The head byte depends on whether the drive number is odd or even.
    const std::string in = IdentifyCommand(32, 512, 1, (drive & 1) ? 0xB0 : 0xA0, command,
                                           static_cast<uint8_t>(drive));
    std::string answer;
    if (platform::DeviceIoControl(device, platform::kSmartRcvDriveData, in, 528, &answer) != 0)
      continue;
    // The answer is a 16-byte header followed by the 512-byte identify block. Its first
    // little-endian word must be above 46.
    if (answer.size() < 16 + 512 || GetU32(answer, 0) <= 46) continue;
    out = FromIdentify(std::string_view(answer).substr(16, 512));
    return true;
  }
  return false;
}

bool ReadDiskIdScsi(DiskIdentity& out) {
  for (int port = 0; port < kMaxDrives; ++port) {
    platform::Device device;
    if (platform::OpenDevice(fmt::format("\\\\.\\Scsi{}:", port),
                             platform::kGenericRead | platform::kGenericWrite,
                             platform::kFileShareRead | platform::kFileShareWrite, &device) != 0)
      continue;
    bool found = false;
    // Both positions are asked; when both answer, the second one's texts win.
    for (uint8_t position = 0; position < 2; ++position) {
      // 557 bytes: a 28-byte header (length, "SCSIDISK" signature, then fields at 12, 16 and 24)
      // followed by the command block. Only the first 60 bytes are sent, and up to 557 may come
      // back.
      std::string buffer(557, '\0');
      PutU32(buffer, 0, 28);  // SRB_IO_CONTROL: header length
      std::copy_n("SCSIDISK", 8, buffer.begin() + 4);
      PutU32(buffer, 12, 10000);
      PutU32(buffer, 16, platform::kScsiMiniportIdentify);
      PutU32(buffer, 24, 529);
      // Command and drive number sit at offsets 10 and 12 of the command block, the same places
      // IdentifyCommand uses.
      buffer[28 + 10] = static_cast<char>(0xEC);
      buffer[28 + 12] = static_cast<char>(position);
      std::string answer;
      if (platform::DeviceIoControl(device, platform::kIoctlScsiMiniport,
                                    std::string_view(buffer).substr(0, 60), buffer.size(), &answer) != 0)
        continue;
      // The identify block starts at offset 44 of the answer. A zero at offset 98 is taken as no
      // drive at that position.
      if (answer.size() < 44 + 512 || answer[44 + 54] == 0) continue;
      out = FromIdentify(std::string_view(answer).substr(44, 512));
      found = true;
    }
    // Returned only after both positions were tried, so the texts are from the last position that
    // answered.
    if (found) return true;
  }
  return false;
}

bool ReadDiskIdStorageQuery(DiskIdentity& out) {
  for (int drive = 0; drive < kMaxDrives; ++drive) {
    platform::Device device;
    // Opened with no read or write access, which this query does not need.
    if (platform::OpenDevice(DrivePath(drive), 0, platform::kFileShareRead | platform::kFileShareWrite,
                             &device) != 0)
      continue;
    const std::string query(12, '\0');  // device property, standard query
    std::string descriptor;
    if (platform::DeviceIoControl(device, platform::kIoctlStorageQueryProperty, query, 2048,
                                  &descriptor) != 0)
      continue;
    // Padded to 2048 bytes so that every offset DescriptorString reads lies within the buffer.
    descriptor.resize(2048, '\0');
    DiskIdentity id;
    // The offsets at 16, 20 and 24 point at the model, firmware and serial texts. Only the serial
    // is byte-swapped.
    id.model = DescriptorString(descriptor, static_cast<int32_t>(GetU32(descriptor, 16)), false);
    id.firmware = DescriptorString(descriptor, static_cast<int32_t>(GetU32(descriptor, 20)), false);
    id.serial = DescriptorString(descriptor, static_cast<int32_t>(GetU32(descriptor, 24)), true);
    auto alnum = [&id](size_t i) {
      return i < id.serial.size() && std::isalnum(static_cast<unsigned char>(id.serial[i]));
    };
    // A drive is accepted when character 0 or 19 of the trimmed serial is a letter or digit. An
    // empty serial moves on to the next drive.
    if (alnum(0) || alnum(19)) {
      out = std::move(id);
      return true;
    }
  }
  return false;
}

bool ReadDiskIdSmartShared(DiskIdentity& out) {
  for (int drive = 0; drive < kMaxDrives; ++drive) {
    platform::Device device;
    if (platform::OpenDevice(DrivePath(drive), platform::kGenericRead | platform::kGenericWrite,
                             platform::kFileShareRead | platform::kFileShareWrite |
                                 platform::kFileShareDelete,
                             &device) != 0)
      continue;
    std::string version;
    if (platform::DeviceIoControl(device, platform::kSmartGetVersion, {}, 24, &version) != 0) continue;
    // 545 bytes with a buffer size of 0 and drive number 0 for every drive. Only the first 33
    // bytes are sent, and the version reply's contents are not used.
    std::string buffer = IdentifyCommand(545, 0, 0, 0, 0xEC, 0);
    std::string answer;
    if (platform::DeviceIoControl(device, platform::kSmartRcvDriveData,
                                  std::string_view(buffer).substr(0, 33), buffer.size(), &answer) != 0)
      continue;
    if (answer.size() < 16 + 512 || GetU32(answer, 0) <= 46) continue;
    out = FromIdentify(std::string_view(answer).substr(16, 512));
    return true;
  }
  return false;
}

// Each 16-bit word holds two characters, the first in its high byte, so stored bytes "TS" read as
// "ST". Reading stops at the end of the block. Trailing blanks are cut and leading ones kept.
std::string AtaWordsToString(std::string_view identify, int first_word, int last_word) {
  std::string s;
  for (int w = first_word; w <= last_word; ++w) {
    size_t at = static_cast<size_t>(w) * 2;
    if (at + 1 >= identify.size()) break;
    s.push_back(identify[at + 1]);  // high byte first
    s.push_back(identify[at]);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string DescriptorString(std::string_view descriptor, int64_t offset, bool swap) {
  // An offset of zero or less, or one at or past the end, gives an empty text. The text ends at
  // the first NUL.
  if (offset <= 0 || static_cast<uint64_t>(offset) >= descriptor.size()) return {};
  std::string_view text = descriptor.substr(static_cast<size_t>(offset));
  text = text.substr(0, text.find('\0'));
  constexpr size_t kMaxChars = 255;  // the 256-byte output with its terminator

  std::string out;
  // First reading: hexadecimal digits, a blank counting as 0, two to a byte.
  bool hex_ok = true;
  // pending holds the first digit of a pair. An odd digit count drops the last digit, so "545"
  // gives "T".
  int pending = -1;
  for (char raw : text) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    int digit;
    if (c == ' ') digit = 0;
    else if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else {
      hex_ok = false;
      break;
    }
    if (pending < 0) {
      pending = digit;
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(pending << 4 | digit);
    pending = -1;
    // Any character that is not a hex digit, or a decoded byte that is not printable, switches to
    // the literal reading. So "4142" reads as "AB", while "ABCD" decodes to 0xAB and is then taken
    // literally.
    if (byte != 0 && !Printable(byte)) {
      hex_ok = false;
      break;
    }
    out.push_back(static_cast<char>(byte));
  }
  if (hex_ok) {
    out = out.substr(0, out.find('\0'));  // a zero byte ends the text
  } else {
    out.clear();
    for (char c : text) {
      // In the literal reading, a single unprintable character empties the whole text.
      if (!Printable(static_cast<unsigned char>(c))) {
        out.clear();
        break;
      }
      out.push_back(c);
    }
  }
  if (out.size() > kMaxChars) out.resize(kMaxChars);
  // Neighbouring characters change places, so "TSRE" becomes "STER" and "ABC" becomes "BA".
  if (swap) {
    for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
    // An odd last character changes place with the terminator and drops off.
    if (out.size() % 2 == 1) out.pop_back();
  }
  size_t b = 0, e = out.size();
  while (b < e && std::isspace(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(out[e - 1]))) --e;
  // Leading and trailing whitespace are trimmed after the swap.
  return out.substr(b, e - b);
}

std::string ReadProcessorBrand() { return platform::ProcessorBrand(); }

std::string MacToHex(const MacAddress& mac) {
  // For example, {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F} gives "1a2b3c4d5e6f".
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// The raw digest and its hexadecimal text are computed separately over the same bytes.
Md5Result Md5HexOfBytes(std::string_view bytes) {
  Md5Result r;
  r.digest = Tolvex::crypto::Md5Digest(bytes.data(), bytes.size());
  r.hex = Tolvex::crypto::Md5Hex(bytes.data(), bytes.size());
  return r;
}

}  // namespace ZvmMacID
