#include "src/tool/icon_extract/icon_extract.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/resources/resources.h"
#include "src/logger/file_logger.h"

namespace {

// Resource types of icons and icon groups.
constexpr int kIconType = 3;
constexpr int kIconGroupType = 14;
constexpr size_t kHeaderSize = 6;
constexpr size_t kGroupEntrySize = 14;  // 12 bytes of image fields, then the icon id
constexpr size_t kFileEntrySize = 16;   // 12 bytes of image fields, then the image offset

uint32_t Le(std::string_view bytes, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v * 256 + static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

void PutLe32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void ReleaseIconResource(std::ostream& out) { ReleaseIconGroup(out, kInstallerIconGroupId); }

void ReleaseIconGroup(std::ostream& out, int group_id) {
  const auto group = platform::FindResource(std::to_string(kIconGroupType), group_id);
  if (!group) {
    MORVANE_LOG("warning!. not find icon res");
    return;
  }
  if (group->size() < kHeaderSize) {
    MORVANE_LOG("warning. load icon resource failed");
    return;
  }
  const uint32_t count = Le(*group, 4, 2);
  out.seekp(0);
  out.write(group->data(), kHeaderSize);
  uint64_t data_offset = kHeaderSize + kFileEntrySize * count;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kHeaderSize + kGroupEntrySize * i;
    if (at + kGroupEntrySize > group->size()) {
      // A group shorter than its count says: the entries it lacks stay unwritten.
      MORVANE_LOG("icon group {} has no entry {}", group_id, i);
      continue;
    }
    const uint32_t icon_id = Le(*group, at + 12, 2);
    const auto image = platform::FindResource(std::to_string(kIconType), static_cast<int>(icon_id));
    if (!image) {
      MORVANE_LOG("not find icon {}", icon_id);
      continue;
    }
    char entry[kFileEntrySize];
    std::copy(group->data() + at, group->data() + at + 12, entry);
    PutLe32(entry + 12, static_cast<uint32_t>(data_offset));
    const uint64_t entry_offset = kHeaderSize + kFileEntrySize * i;
    out.seekp(static_cast<std::streamoff>(entry_offset));
    out.write(entry, kFileEntrySize);
    out.seekp(static_cast<std::streamoff>(data_offset));
    out.write(image->data(), static_cast<std::streamsize>(image->size()));
    MORVANE_LOG("write offset {} len {} offset {} len {}", entry_offset, kFileEntrySize, data_offset, image->size());
    data_offset += image->size();
  }
  // A stream that refused a seek or a write holds less than the icon: no success then.
  if (!out) {
    MORVANE_LOG("release icon failed. write failed");
    return;
  }
  MORVANE_LOG("success release icon");
}
