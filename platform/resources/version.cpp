/*
 * Reads one named section out of a 64-bit little-endian ELF file by walking its section header
 * table. It also builds a VersionRecord from the JSON text that the ".morvane_version" section
 * holds. ReadVersionRecord turns the Windows path into a host path and keeps the text up to the
 * first NUL. It then fills the numeric parts and strings; a malformed part makes the whole record
 * none.
 */
#include "platform/resources/version.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "platform/core/json.h"
#include "platform/core/paths.h"

namespace platform {

std::optional<std::string> ReadElfSection(const std::string& host_path, const std::string& name) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return std::nullopt;
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return std::nullopt;
  // Entries must be Elf64_Shdr-sized, their count 1 to 4096 and the name-table index inside that
  // count, so the table read below and sh[e_shstrndx] stay in bounds.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shnum == 0 || eh.e_shnum > 4096 || eh.e_shstrndx >= eh.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr))))
    return std::nullopt;
  auto read_bytes = [&](uint64_t off, uint64_t size) -> std::optional<std::string> {
    // Sections over 64 MiB are refused rather than allocated. clear() resets the fail state left
    // by an earlier read, so the seek can work.
    if (size > (64u << 20)) return std::nullopt;
    std::string buf(size, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(off));
    if (size && !in.read(buf.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return buf;
  };
  const auto& strtab_hdr = sh[eh.e_shstrndx];
  auto names = read_bytes(strtab_hdr.sh_offset, strtab_hdr.sh_size);
  if (!names) return std::nullopt;
  for (const auto& s : sh) {
    // sh_name is an offset into the name table; an offset at or past its end is skipped, so the
    // compared text starts inside the buffer.
    if (s.sh_name >= names->size()) continue;
    if (std::strcmp(names->c_str() + s.sh_name, name.c_str()) != 0) continue;
    // An SHT_NOBITS section has no bytes in the file, so it counts as missing.
    if (s.sh_type == SHT_NOBITS) return std::nullopt;
    return read_bytes(s.sh_offset, s.sh_size);
  }
  return std::nullopt;
}

std::optional<VersionRecord> ReadVersionRecord(const std::string& path) {
  auto raw = ReadElfSection(HostPath(path), ".morvane_version");
  if (!raw) return std::nullopt;
  // The section holds one NUL-terminated JSON text (padding may follow).
  std::string text = raw->substr(0, raw->find('\0'));
  auto j = ParseJsonOrDiscarded(text);
  if (!j.is_object()) return std::nullopt;
  VersionRecord r;
  try {
    // Each part is a 16-bit field: a part that is no JSON integer in 0..65535 makes the
    // record unreadable rather than being wrapped or cut into another version.
    auto numbers = [&](const char* key, std::array<uint16_t, 4>& out) {
      // A missing or non-array key leaves the zeros. Only the first four elements are read, so
      // [1,2] gives 1.2.0.0.
      if (!j.contains(key) || !j[key].is_array()) return true;
      for (size_t k = 0; k < 4 && k < j[key].size(); ++k) {
        const nlohmann::json& part = j[key][k];
        if (!part.is_number_integer()) return false;
        // Traces: 65536 is unsigned and over 0xFFFF, so it fails; -1 is signed and out of range;
        // 3e10 is a float, so is_number_integer already failed.
        const bool fits = part.is_number_unsigned() ? part.get<uint64_t>() <= 0xFFFF
                                                    : std::in_range<uint16_t>(part.get<int64_t>());
        if (!fits) return false;
        out[k] = static_cast<uint16_t>(part.is_number_unsigned() ? part.get<uint64_t>() : part.get<int64_t>());
      }
      return true;
    };
    if (!numbers("file_version", r.file_version) || !numbers("product_version", r.product_version))
      return std::nullopt;
    if (j.contains("strings") && j["strings"].is_object())
      for (auto it = j["strings"].begin(); it != j["strings"].end(); ++it)
        if (it.value().is_string()) r.strings[it.key()] = it.value().get<std::string>();
  } catch (const std::exception&) {
    // Any exception thrown while reading the JSON makes the record none.
    return std::nullopt;
  }
  return r;
}

}  // namespace platform
