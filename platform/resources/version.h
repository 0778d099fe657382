// The version record of a program file (what a VERSIONINFO resource is on Windows).
//
// cmake/Resources.cmake's morvane_set_version(TARGET FILE_VERSION a.b.c.d ...) puts the record
// into the ELF section ".morvane_version" of the target as one JSON text:
//   {"file_version":[a,b,c,d],"product_version":[a,b,c,d],
//    "strings":{"FileVersion":"...","ProductVersion":"...", ...}}
// The numbers are the fixed file information (16 bits each, most significant first); the
// strings are the string table, written as the file's author chose. Reading another file's
// record walks its ELF section headers; a file appended to after linking (the stamped
// trailer) keeps its record. Thread-safe; nothing is cached.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform {

struct VersionRecord {
  std::array<uint16_t, 4> file_version{};
  std::array<uint16_t, 4> product_version{};
  std::map<std::string, std::string> strings;
};

// The record of the file at a Windows path; none when the file has none (or is no ELF file),
// or when a version part is no JSON integer of 0..65535 ([1,2,3,65536] and [1,2,3,3e10] read
// as none, not as another version).
std::optional<VersionRecord> ReadVersionRecord(const std::string& path);
// The raw section bytes of ".morvane_version" of a host file; none when missing.
std::optional<std::string> ReadElfSection(const std::string& host_path, const std::string& name);

}  // namespace platform
