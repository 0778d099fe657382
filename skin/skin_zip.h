// Shared by the build-time skin tools (skin/make_skin.cpp, skin/test/make_test_skin.cpp):
// pictures as PNG bytes, the layouts of a folder, and the zip that holds them all.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <cairo.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/paths.h"

namespace skin_zip {

// Entry name and bytes, in the order they go into the zip.
using Entries = std::vector<std::pair<std::string, std::string>>;

inline std::string PngBytes(cairo_surface_t* surface) {
  std::string out;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  return out;
}

// Adds every "*.xml" of the folder (a host path), by its file name; false on a read error.
inline bool AddLayouts(const std::string& host_dir, Entries* entries) {
  std::string dir = platform::WindowsPath(host_dir);
  uint32_t err = 0;
  for (const auto& e : platform::ListDirectory(dir, &err)) {
    if (e.is_directory || platform::ToLowerAscii(platform::Extension(e.name)) != ".xml") continue;
    std::string bytes;
    if (platform::ReadFileBytes(platform::JoinPath(dir, e.name), bytes) != 0) return false;
    entries->emplace_back(e.name, bytes);
  }
  return err == 0;
}

// Writes the zip (a host path). Entries carry a fixed time, so the same input gives the
// same bytes and the programs that embed the zip are not rebuilt for nothing.
inline bool WriteZip(const Entries& entries, const std::string& host_path) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, host_path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, 946684800, 0);  // 2000-01-01
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    ok = ok && archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace skin_zip
