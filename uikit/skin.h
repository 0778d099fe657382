// The skin: a zip archive held in memory (the installer hands over the bytes of its
// "ZIPRES" 102 resource), with the window layouts (XML) and images ("img/...") in it.
//
// The zip is read once with libarchive when it is set; afterwards a Skin is immutable, so
// every operation is safe from any thread. The process-wide current skin is swapped as a
// whole (callers that hold the old one keep it alive).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class Skin {
 public:
  // Reads every file entry of the zip; none when the bytes are not a readable zip or its
  // entries do not fit in memory.
  static std::shared_ptr<const Skin> FromZip(std::string zip_bytes);

  // Entry names are compared ignoring case and with '\' read as '/'.
  bool HasEntry(std::string_view name) const;
  std::optional<std::string> ReadEntry(std::string_view name) const;
  // Writes one entry to a file (Windows path), creating nothing else; false when the entry
  // is missing or the file cannot be written.
  bool ExtractEntry(std::string_view name, const std::string& path) const;
  std::vector<std::string> EntryNames() const;
  size_t ZipSize() const { return zip_size_; }

 private:
  struct Entry {
    std::string name;
    std::string data;
  };
  std::map<std::string, Entry> entries_;  // by folded name
  size_t zip_size_ = 0;
};

// Installs the skin zip for the process (the kit keeps its own copy); false when it cannot
// be read, in which case the previous skin stays.
bool SetSkinZip(std::string zip_bytes);
// The current skin, or null when none was set.
std::shared_ptr<const Skin> CurrentSkin();
// Drops the current skin and the decoded images (tests).
void ResetSkin();

}  // namespace ui
