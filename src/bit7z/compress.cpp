/*
 * Packs a list of items, each either bytes held in memory or a regular file on disk, into a new 7z
 * archive through the loaded library's writer. compress turns every item into a PackItem with a
 * forward-slash name, a size and a modification time, and refuses unnamed or unreadable items
 * before the library is touched. It then creates the writer, sets the level and thread count, and
 * runs UpdateItems with an UpdateCallback that hands out each item's properties and stream by
 * index. The output is an unnamed file beside the target, linked to archive_path only when no
 * failure was recorded.
 */
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/bit7z/bit7z.h"
#include "src/bit7z/com.h"
#include "src/bit7z/objects.h"

namespace bit7z {

namespace {

using namespace com;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ull;

// Scales seconds to 100-nanosecond ticks, adds the epoch offset, then splits the 64-bit count into
// low and high halves; one second after 1970 gives 116444736000000000 + 10000000 =
// 116444736010000000.
FileTime ToFileTime(int64_t unix_seconds) {
  const uint64_t t = kFileTimeEpochOffset + static_cast<uint64_t>(unix_seconds) * 10000000ull;
  return FileTime{static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)};
}

// When data holds a value the stream reads those bytes and source_path stays empty; otherwise the
// file at source_path is opened only when the library asks for its stream.
struct PackItem {
  std::wstring name;  // the library's text, "/" between folders
  std::string source_path;
  std::optional<std::string> data;
  uint64_t size = 0;
  FileTime mtime{};
};

// Answers the writer's per-index questions about items_ during UpdateItems, and keeps the first
// failure it meets so that compress can report it after the call returns.
class UpdateCallback final : public Object<IArchiveUpdateCallback> {
 public:
  UpdateCallback(const LibraryApi& api, std::vector<PackItem> items) : api_(api), items_(std::move(items)) {}

  HRESULT QueryInterface(const Guid& iid, void** out) noexcept override {
    // No password interface: the archive is not encrypted.
    if (iid == kIidUnknown || iid == kIidProgress || iid == kIidArchiveUpdateCallback)
      return Answer(static_cast<IArchiveUpdateCallback*>(this), out);
    *out = nullptr;
    return kNoInterface;
  }
  HRESULT SetTotal(uint64_t) noexcept override { return kOk; }
  // Once a failure is recorded, answering progress with kAbort lets the writer stop instead of
  // packing the rest.
  HRESULT SetCompleted(const uint64_t*) noexcept override { return failed() ? kAbort : kOk; }

  HRESULT GetUpdateItemInfo(uint32_t index, int32_t* new_data, int32_t* new_props,
                            uint32_t* index_in_archive) noexcept override {
    if (index >= items_.size()) return kInvalidArg;
    // Every item is reported as new data with new properties.
    if (new_data) *new_data = 1;
    if (new_props) *new_props = 1;
    if (index_in_archive) *index_in_archive = 0xFFFFFFFFu;
    return kOk;
  }

  HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) noexcept override {
    if (index >= items_.size()) return kInvalidArg;
    const PackItem& item = items_[index];
    value->vt = kVtEmpty;
    switch (id) {
      case kpidPath: {
        // The path string is allocated through the library's own exported function; a null result
        // is reported as out of memory.
        BSTR text = api_.SysAllocStringLen(item.name.data(), static_cast<uint32_t>(item.name.size()));
        if (!text) return kOutOfMemory;
        value->vt = kVtBstr;
        value->bstrVal = text;
        break;
      }
      // compress admits only in-memory bytes or regular files, so both flags are always false.
      case kpidIsDir:
      case kpidIsAnti:
        value->vt = kVtBool;
        value->boolVal = 0;
        break;
      case kpidSize:
        value->vt = kVtUi8;
        value->uhVal = item.size;
        break;
      case kpidMTime:
        value->vt = kVtFiletime;
        value->filetime = item.mtime;
        break;
      default:
        break;
    }
    return kOk;
  }

  HRESULT GetStream(uint32_t index, ISequentialInStream** in) noexcept override {
    *in = nullptr;
    if (index >= items_.size()) return kInvalidArg;
    const PackItem& item = items_[index];
    try {
      if (item.data) {
        *in = ItemInStream::FromBytes(*item.data);
        return kOk;
      }
      uint32_t error = 0;
      *in = ItemInStream::OpenFile(item.source_path, &error);
      // A file that cannot be opened ends packing: the failure is kept with the system error code,
      // and SetCompleted then answers kAbort.
      if (!*in) {
        Fail(kBitErrorRead, fmt::format("cannot read {} (error {})", item.source_path, error));
        return kFail;
      }
      return kOk;
    } catch (...) {
      Fail(kBitErrorRead, "out of memory");
      return kOutOfMemory;
    }
  }

  HRESULT SetOperationResult(int32_t) noexcept override { return kOk; }

  bool failed() const {
    std::lock_guard lk(mu_);
    return failure_.has_value();
  }
  std::optional<BitException> failure() const {
    std::lock_guard lk(mu_);
    return failure_;
  }

 private:
  void Fail(int32_t code, std::string message) {
    std::lock_guard lk(mu_);
    if (!failure_) failure_ = BitException{code, std::move(message)};
  }

  const LibraryApi& api_;
  const std::vector<PackItem> items_;
  mutable std::mutex mu_;
  std::optional<BitException> failure_;  // guarded by mu_
};

// Walks root depth first and appends one input per file, named by its path below root with
// backslashes between folders; empty folders produce no item.
void CollectFiles(const std::string& root, const std::string& relative, std::vector<BitInputItem>& out) {
  const std::string dir = relative.empty() ? root : platform::JoinPath(root, relative);
  for (const auto& entry : platform::ListDirectory(dir)) {
    const std::string rel = relative.empty() ? entry.name : relative + "\\" + entry.name;
    if (entry.is_directory) CollectFiles(root, rel, out);
    else out.push_back(BitInputItem{rel, platform::JoinPath(root, rel), std::nullopt});
  }
}

}  // namespace

std::optional<BitException> BitCompressor::compress(const std::vector<BitInputItem>& items,
                                                    const std::string& archive_path) const {
  if (!library_.ok()) return library_.error();
  const LibraryApi& api = library_.api();

  std::vector<PackItem> pack;
  pack.reserve(items.size());
  // One clock reading stamps every in-memory item and stands in for any file whose write time
  // cannot be read.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& item : items) {
    PackItem p;
    std::string name = item.name;
    // Backslashes become forward slashes, so "dir\a.txt" from CollectFiles is stored as
    // "dir/a.txt".
    for (char& c : name)
      if (c == '\\') c = '/';
    if (name.empty()) return BitException{kBitErrorRead, "an item without a name"};
    p.name = ToLibraryText(name);
    if (item.data) {
      p.data = item.data;
      p.size = item.data->size();
      p.mtime = ToFileTime(now);
    } else {
      // Every file is checked up front, so a missing or non-regular path fails before the writer
      // or the output file exists.
      auto size = platform::FileSize(item.source_path);
      if (!size || !platform::IsRegularFile(item.source_path))
        return BitException{kBitErrorRead, fmt::format("cannot read {}", item.source_path)};
      p.source_path = item.source_path;
      p.size = *size;
      p.mtime = ToFileTime(platform::LastWriteTime(item.source_path).value_or(now));
    }
    pack.push_back(std::move(p));
  }

  ComPtr<IOutArchive> archive;
  HRESULT hr = api.CreateObject(&kClsid7z, &kIidOutArchive, reinterpret_cast<void**>(archive.out()));
  if (hr != kOk || !archive)
    return BitException{kBitErrorCreateObject, fmt::format("cannot create the 7z writer (0x{:08X})",
                                                           static_cast<uint32_t>(hr))};
  {
    // All settings in one call: each call starts again from the defaults.
    ComPtr<ISetProperties> setter;
    if (archive->QueryInterface(kIidSetProperties, reinterpret_cast<void**>(setter.out())) != kOk || !setter)
      return BitException{kBitErrorLibrary, "the 7z writer takes no settings"};
    // The level goes under "x"; "mt" is added only when threads_ is nonzero, so zero leaves the
    // writer's own thread choice.
    std::vector<const wchar_t*> names = {L"x"};
    std::vector<PropVariant> values(1);
    values[0].vt = kVtUi4;
    values[0].ulVal = level_;
    if (threads_ != 0) {
      names.push_back(L"mt");
      PropVariant v{};
      v.vt = kVtUi4;
      v.ulVal = threads_;
      values.push_back(v);
    }
    if (setter->SetProperties(names.data(), values.data(), static_cast<uint32_t>(names.size())) != kOk)
      return BitException{kBitErrorLibrary, "the 7z writer refused its settings"};
  }

  // The archive is built in a file without a name beside its final place, so no file there
  // (one being packed, say) is ever overwritten or removed as a temporary.
  const std::string parent = platform::ParentPath(archive_path);
  // The result of making the parent folder is not checked; a folder that could not be made shows
  // up as CreateUnnamed failing.
  if (!parent.empty()) platform::CreateDirectories(parent);
  uint32_t create_error = 0;
  ComPtr<IOutStream> out;
  auto* out_stream = FileOutStream::CreateUnnamed(parent, &create_error);
  *out.out() = out_stream;
  if (!out)
    return BitException{kBitErrorWrite, fmt::format("cannot create {} (error {})", archive_path, create_error)};

  // callback_ref owns the reference for the whole call, while the raw pointer is kept to read
  // failure() after UpdateItems returns.
  auto* callback = new UpdateCallback(api, std::move(pack));
  ComPtr<IArchiveUpdateCallback> callback_ref;
  *callback_ref.out() = callback;
  hr = archive->UpdateItems(out.get(), static_cast<uint32_t>(items.size()), callback);
  // Failures are ranked: the callback's own first failure, then a write error held by the output
  // stream, then the writer's HRESULT, and last the final link; only the first that applies is
  // returned.
  std::optional<BitException> failure = callback->failure();
  if (!failure && out_stream->error())
    failure = BitException{kBitErrorWrite,
                           fmt::format("cannot write {} (error {})", archive_path, out_stream->error())};
  if (!failure && hr != kOk)
    failure = BitException{kBitErrorLibrary, fmt::format("packing failed (0x{:08X})", static_cast<uint32_t>(hr))};
  if (!failure) {
    if (uint32_t rc = out_stream->LinkAs(archive_path))
      failure = BitException{kBitErrorWrite, fmt::format("cannot move {} into place (error {})", archive_path, rc)};
  }
  // An archive that never got its name goes with its file.
  out_stream->Close();
  return failure;
}

std::optional<BitException> BitCompressor::compressDirectory(const std::string& dir,
                                                             const std::string& archive_path) const {
  if (!platform::IsDirectory(dir)) return BitException{kBitErrorRead, fmt::format("no folder {}", dir)};
  std::vector<BitInputItem> items;
  CollectFiles(dir, "", items);
  return compress(items, archive_path);
}

}  // namespace bit7z
