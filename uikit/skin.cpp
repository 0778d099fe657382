/*
 * Turns an in-memory zip into an immutable Skin that holds each regular-file entry as a whole
 * string, keyed by a folded name so lookups ignore case, backslashes and leading "./" or "/".
 * FromZip reads the whole archive at once and returns null on any read failure, so a Skin never
 * holds part of an archive. The process-wide current skin is a shared_ptr guarded by a mutex.
 * SetSkinZip swaps it only after a successful parse, and CurrentSkin hands out a reference that
 * keeps an older skin alive. Swapping and resetting both clear the decoded image cache afterwards.
 */
#include "uikit/skin.h"

#include <archive.h>
#include <archive_entry.h>

#include <mutex>
#include <new>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "uikit/detail.h"

namespace ui {

namespace {

// Example: ".\IMG\Logo.PNG" is lowercased, has its backslashes turned into slashes, giving
// "./img/logo.png", and then loses the "./" prefix, giving "img/logo.png".
std::string Fold(std::string_view name) {
  std::string s = platform::ToLowerAscii(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  while (s.starts_with("./")) s.erase(0, 2);
  while (s.starts_with("/")) s.erase(0, 1);
  return s;
}

std::mutex g_skin_mu;
std::shared_ptr<const Skin> g_skin;

}  // namespace

std::shared_ptr<const Skin> Skin::FromZip(std::string zip_bytes) {
  if (zip_bytes.empty()) return nullptr;
  auto skin = std::make_shared<Skin>();
  skin->zip_size_ = zip_bytes.size();
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  bool ok = archive_read_open_memory(a, zip_bytes.data(), zip_bytes.size()) == ARCHIVE_OK;
  archive_entry* entry = nullptr;
  while (ok) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      ok = false;
      break;
    }
    // Directories, links and other entries that are not regular files are skipped.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    if (!name) continue;
    std::string data;
    char buf[65536];
    la_ssize_t n;
    try {
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      // Two names that fold to the same key keep the later entry, and the stored name is the
      // original, unfolded one that EntryNames returns.
      if (n >= 0) skin->entries_[Fold(name)] = Entry{name, std::move(data)};
    } catch (const std::bad_alloc&) {
      n = -1;  // an entry that does not fit in memory fails the skin like a damaged one
    }
    if (n < 0) {
      ok = false;
      break;
    }
  }
  archive_read_free(a);
  if (!ok) return nullptr;
  return skin;
}

bool Skin::HasEntry(std::string_view name) const { return entries_.count(Fold(name)) > 0; }

std::optional<std::string> Skin::ReadEntry(std::string_view name) const {
  auto it = entries_.find(Fold(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second.data;
}

bool Skin::ExtractEntry(std::string_view name, const std::string& path) const {
  auto it = entries_.find(Fold(name));
  if (it == entries_.end()) return false;
  return platform::WriteFileBytes(path, it->second.data) == 0;
}

std::vector<std::string> Skin::EntryNames() const {
  std::vector<std::string> names;
  for (const auto& [key, e] : entries_) names.push_back(e.name);
  return names;
}

bool SetSkinZip(std::string zip_bytes) {
  auto skin = Skin::FromZip(std::move(zip_bytes));
  if (!skin) return false;
  {
    std::lock_guard lock(g_skin_mu);
    g_skin = std::move(skin);
  }
  // The cache is cleared after the lock is released, so images decoded from the old skin are not
  // served for the new one.
  detail::ClearImageCache();
  return true;
}

std::shared_ptr<const Skin> CurrentSkin() {
  std::lock_guard lock(g_skin_mu);
  return g_skin;
}

void ResetSkin() {
  {
    std::lock_guard lock(g_skin_mu);
    g_skin.reset();
  }
  detail::ClearImageCache();
}

}  // namespace ui
