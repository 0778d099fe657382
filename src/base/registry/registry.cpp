#include "src/base/registry/registry.h"

namespace base {

namespace {

using platform::kErrorFileNotFound;
using platform::kErrorSuccess;

// Names, paths and texts count up to their first NUL, as wide strings passed by pointer do.
std::string_view UpToNul(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// Opens the key for writing, creating it when it is missing; one more open when creating
// failed (another process may have made it meanwhile).
bool OpenOrCreateForWriting(RegRoot root, std::string_view key) {
  if (platform::RegOpenKey(root, key, true) == kErrorSuccess) return true;
  if (platform::RegCreateKey(root, key) == kErrorSuccess) return true;
  return platform::RegOpenKey(root, key, true) == kErrorSuccess;
}

bool ReadQwordValue(RegRoot root, std::string_view key, std::string_view name, uint64_t* out) {
  if (platform::RegOpenKey(root, key) != kErrorSuccess) return false;
  uint32_t type = platform::kRegNone;
  std::string data;
  if (platform::RegQueryValue(root, key, name, &type, &data) != kErrorSuccess) return false;
  // The value is read into an 8-byte buffer: more data does not fit, less fills its start.
  if (type != platform::kRegQword || data.size() > 8) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < data.size(); ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  *out = v;
  return true;
}

}  // namespace

std::string ReadRegString(RegRoot root, std::string_view sub_key, std::string_view name,
                          std::string_view default_value) {
  sub_key = UpToNul(sub_key);
  name = UpToNul(name);
  const std::string fallback(UpToNul(default_value));
  if (platform::RegOpenKey(root, sub_key) != kErrorSuccess) return fallback;
  uint32_t type = platform::kRegNone;
  std::string data;
  if (platform::RegQueryValue(root, sub_key, name, &type, &data) != kErrorSuccess)
    return fallback;
  if (type != platform::kRegSz && type != platform::kRegExpandSz) return fallback;
  if (data.size() < 2) return fallback;
  // An odd size does not fit the buffer of whole wide characters; a text must end in its NUL.
  if (data.size() % 2 != 0) return fallback;
  if (data[data.size() - 1] != '\0' || data[data.size() - 2] != '\0') return fallback;
  return platform::RegSzText(data);
}

uint64_t ReadRegDword(RegRoot root, std::string_view sub_key, std::string_view name,
                      uint64_t default_value) {
  uint64_t v = 0;
  return ReadQwordValue(root, UpToNul(sub_key), UpToNul(name), &v) ? v : default_value;
}

bool WriteRegString(RegRoot root, std::string_view sub_key, std::string_view name,
                    std::string_view text) {
  sub_key = UpToNul(sub_key);
  name = UpToNul(name);
  text = UpToNul(text);
  if (!OpenOrCreateForWriting(root, sub_key)) return false;
  if (name.empty() && text.empty()) return true;
  return platform::RegSetValue(root, sub_key, name, platform::kRegSz,
                               platform::RegSzData(text)) == kErrorSuccess;
}

bool WriteRegDword(RegRoot root, std::string_view sub_key, std::string_view name,
                   uint64_t number) {
  sub_key = UpToNul(sub_key);
  name = UpToNul(name);
  if (!OpenOrCreateForWriting(root, sub_key)) return false;
  std::string data(8, '\0');
  for (size_t i = 0; i < 8; ++i) data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return platform::RegSetValue(root, sub_key, name, platform::kRegQword, data) == kErrorSuccess;
}

bool ReadRegQword(std::string_view sub_key, std::string_view name) {
  uint64_t v = 0;
  return ReadQwordValue(RegRoot::kLocalMachine, UpToNul(sub_key), UpToNul(name), &v);
}

bool DeleteRegValue(std::string_view sub_key, const std::vector<std::string>& names) {
  sub_key = UpToNul(sub_key);
  uint32_t open = platform::RegOpenKey(RegRoot::kCurrentUser, sub_key, true);
  if (open != kErrorSuccess) return open == kErrorFileNotFound;
  bool ok = true;
  for (const auto& name : names) {
    uint32_t e = platform::RegDeleteValue(RegRoot::kCurrentUser, sub_key, UpToNul(name));
    if (e != kErrorSuccess && e != kErrorFileNotFound) ok = false;
  }
  return ok;
}

bool DeleteRegKeyTree(RegRoot root, std::string_view sub_key) {
  sub_key = UpToNul(sub_key);
  // An empty path names the hive itself: its sub-keys would be enumerated and deleted one by
  // one although the hive can never go, so a caller's empty key must not strip the machine.
  if (sub_key.empty()) return false;
  if (platform::RegDeleteKey(root, sub_key) == kErrorSuccess) return true;
  uint32_t open = platform::RegOpenKey(root, sub_key);
  if (open != kErrorSuccess) return open == kErrorFileNotFound;
  std::string prefix(sub_key);
  if (prefix.empty() || prefix.back() != '\\') prefix.push_back('\\');
  // Always the first sub-key: each one deleted moves the next to index 0. The loop ends
  // when none is left or one cannot be deleted.
  std::string name;
  while (platform::RegEnumKey(root, sub_key, 0, &name) == kErrorSuccess) {
    if (!DeleteRegKeyTree(root, prefix + name)) break;
  }
  return platform::RegDeleteKey(root, sub_key) == kErrorSuccess;
}

}  // namespace base
