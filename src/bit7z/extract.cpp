/*
 * Unpacks a 7z archive into a folder through the loaded library's reader, checking all it can
 * before writing. extract opens the archive and reads each entry's name, folder flag, Unix link
 * bits, size and encryption flag. It refuses unsafe names and encrypted entries and compares the
 * summed declared size with free space. The library then drives ExtractCallback entry by entry:
 * GetStream hands out an EntryOutStream, the library writes into it, and SetOperationResult closes
 * it and calls Finish, which links a file's unnamed data into place or stores a checked link
 * target as a plain file. The first failure any step records wins over the library's own result.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "platform/core/error_text.h"
#include "platform/core/file.h"
#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/bit7z/bit7z.h"
#include "src/bit7z/com.h"
#include "src/bit7z/objects.h"

namespace bit7z {

namespace {

using namespace com;

// Attribute bits: the high 16 bits carry a Unix mode when this flag is set.
constexpr uint32_t kUnixExtension = 0x8000;
// Applied to the mode held in the attribute's high 16 bits, these pick out the file-type field and
// the link type within it.
constexpr uint32_t kUnixTypeMask = 0xF000;
constexpr uint32_t kUnixLink = 0xA000;
// A link's target text is small; more than this is no link target.
constexpr size_t kMaxLinkTarget = 32 * 1024;

// Splits on either separator and keeps empty parts: "a//b" gives "a", "", "b"; "a/" gives "a", "";
// and an empty name gives one empty part.
std::vector<std::string_view> SplitName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string JoinComponents(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '\\';
    out += p;
  }
  return out;
}

// Only CRC, unsupported-method and wrong-password results get their own codes; every other non-OK
// result, unknown ones included, counts as a data error.
int32_t CodeOfResult(int32_t result) {
  switch (result) {
    case kResultCrcError: return kBitErrorCrc;
    case kResultUnsupportedMethod: return kBitErrorUnsupportedMethod;
    case kResultWrongPassword: return kBitErrorEncrypted;
    default: return kBitErrorData;
  }
}

const char* TextOfResult(int32_t result) {
  switch (result) {
    case kResultUnsupportedMethod: return "unsupported method";
    case kResultDataError: return "data error";
    case kResultCrcError: return "CRC error";
    case kResultUnavailable: return "data unavailable";
    case kResultUnexpectedEnd: return "unexpected end of data";
    case kResultDataAfterEnd: return "data after the end";
    case kResultIsNotArc: return "not an archive";
    case kResultHeadersError: return "headers error";
    case kResultWrongPassword: return "wrong password";
    default: return "unknown error";
  }
}

// A system error code as the failure message gives it: "error 112: There is not enough space
// on the disk."
std::string SystemError(uint32_t code) {
  const std::string_view text = platform::SystemErrorText(code);
  return text.empty() ? fmt::format("error {}", code) : fmt::format("error {}: {}", code, text);
}

// One entry's output: an unnamed file in its final folder, or a link's target in memory.
class EntryOutStream final : public Object<ISequentialOutStream> {
 public:
  // limit is the most bytes the entry may deliver: its declared size for a file, kMaxLinkTarget
  // for a link.
  EntryOutStream(uint64_t limit) : limit_(limit) {}
  // The data goes to a file without a name in `folder` until the entry is whole; no name of
  // the folder, and so no other entry of the archive, is touched meanwhile.
  uint32_t OpenFile(const std::string& folder) { return file_.OpenUnnamed(folder, platform::File::Options{}); }
  HRESULT QueryInterface(const Guid& iid, void** out) noexcept override {
    if (iid == kIidUnknown || iid == kIidSequentialOutStream)
      return Answer(static_cast<ISequentialOutStream*>(this), out);
    *out = nullptr;
    return kNoInterface;
  }
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept override {
    if (processed) *processed = 0;
    if (size == 0) return kOk;
    // After Close every further write fails, so no late write can touch the data once the entry's
    // verdict is being made.
    if (closed_.load()) return kFail;
    // Bytes beyond limit fail the write whole and set overflow_: with limit 10 and 8 already
    // written, a 3-byte write makes 11 and is refused, so an entry never grows past its declared
    // size.
    if (written_ + size > limit_) {
      overflow_ = true;
      return kFail;
    }
    if (file_.is_open()) {
      if (uint32_t rc = file_.Write(data, size)) {
        if (!error_) error_ = rc;
        return kFail;
      }
    } else {
      try {
        memory_.append(static_cast<const char*>(data), size);
      } catch (...) {
        return kOutOfMemory;
      }
    }
    written_ += size;
    if (processed) *processed = size;
    return kOk;
  }
  // Ends the writes; the unnamed file stays open until it is linked into place or dropped.
  void Close() { closed_ = true; }
  platform::File& file() { return file_; }
  uint32_t error() const { return error_; }
  bool overflow() const { return overflow_; }
  const std::string& memory() const { return memory_; }

 private:
  platform::File file_;
  std::string memory_;
  uint64_t limit_;
  uint64_t written_ = 0;
  uint32_t error_ = 0;
  bool overflow_ = false;
  std::atomic<bool> closed_{false};
};

class OpenCallback final : public Object<IArchiveOpenCallback> {
 public:
  HRESULT QueryInterface(const Guid& iid, void** out) noexcept override {
    // No password interface: an archive with encrypted headers does not open.
    if (iid == kIidUnknown || iid == kIidArchiveOpenCallback)
      return Answer(static_cast<IArchiveOpenCallback*>(this), out);
    *out = nullptr;
    return kNoInterface;
  }
  HRESULT SetTotal(const uint64_t*, const uint64_t*) noexcept override { return kOk; }
  HRESULT SetCompleted(const uint64_t*, const uint64_t*) noexcept override { return kOk; }
};

// relative is the backslash path that SafeRelativePath returned; size is the declared size, zero
// when the archive gives none.
struct ItemInfo {
  std::string name;
  std::string relative;  // checked path below the target folder
  bool is_dir = false;
  bool is_link = false;
  uint64_t size = 0;
};

// Receives the library's per-entry calls during Extract. current_ and stream_ carry one entry from
// GetStream to SetOperationResult, made_ caches folders already checked, and verdicts_ marks each
// entry that ended well. failure_ keeps the first failure, while failed_ lets every callback
// answer kAbort without taking the lock.
class ExtractCallback final : public Object<IArchiveExtractCallback> {
 public:
  ExtractCallback(std::string out_dir, std::vector<ItemInfo> items, const BitProgressCallback& progress)
      : out_dir_(std::move(out_dir)), items_(std::move(items)), progress_(progress),
        verdicts_(items_.size(), false) {}

  HRESULT QueryInterface(const Guid& iid, void** out) noexcept override {
    // No password interface: an encrypted entry fails.
    if (iid == kIidUnknown || iid == kIidProgress || iid == kIidArchiveExtractCallback)
      return Answer(static_cast<IArchiveExtractCallback*>(this), out);
    *out = nullptr;
    return kNoInterface;
  }

  HRESULT SetTotal(uint64_t total) noexcept override {
    total_ = total;
    return kOk;
  }
  HRESULT SetCompleted(const uint64_t* complete) noexcept override {
    if (!progress_ || !complete) return failed() ? kAbort : kOk;
    bool go_on = false;
    try {
      // A progress callback that returns false or throws cancels the extraction, recorded as
      // kBitErrorCancelled.
      go_on = progress_(*complete, total_.load());
    } catch (...) {
      go_on = false;
    }
    if (!go_on) {
      Fail(kBitErrorCancelled, "cancelled");
      return kAbort;
    }
    return failed() ? kAbort : kOk;
  }

  HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t ask_mode) noexcept override {
    *out = nullptr;
    // current_ is set before any early return so SetOperationResult and TakeWriteError refer to
    // this entry; resetting stream_ drops the previous entry's stream.
    current_ = index;
    stream_.Reset();
    if (failed()) return kAbort;
    // Other modes get no stream; SetOperationResult then finds stream_ empty and only records the
    // verdict.
    if (ask_mode != kAskExtract) return kOk;
    if (index >= items_.size()) {
      Fail(kBitErrorLibrary, fmt::format("entry index {} out of range", index));
      return kAbort;
    }
    const ItemInfo& item = items_[index];
    try {
      if (item.is_dir) {
        if (!EnsureFolder(item.relative)) return kAbort;
        return kOk;
      }
      // The parent folders are made and checked first, so the unnamed file is created in a real
      // folder below out_dir_.
      if (!EnsureFolder(platform::ParentPath(item.relative))) return kAbort;
      auto* stream = new EntryOutStream(item.is_link ? kMaxLinkTarget : item.size);
      *stream_.out() = stream;
      if (!item.is_link) {
        if (uint32_t rc = stream->OpenFile(platform::ParentPath(Final(index)))) {
          Fail(kBitErrorWrite, fmt::format("cannot create {} ({})", Final(index), SystemError(rc)));
          stream_.Reset();
          return kAbort;
        }
      }
      // stream_ keeps one reference for SetOperationResult and TakeWriteError; this AddRef is the
      // one handed to the library through out.
      stream->AddRef();
      *out = stream;
      return kOk;
    } catch (...) {
      Fail(kBitErrorWrite, "out of memory");
      return kAbort;
    }
  }

  HRESULT PrepareOperation(int32_t) noexcept override { return failed() ? kAbort : kOk; }

  // Closes the current entry's stream, then turns the library's result into a failure or a
  // finished entry; a CRC error in "x/y" becomes kBitErrorCrc with "CRC error in x/y".
  HRESULT SetOperationResult(int32_t result) noexcept override {
    const uint32_t index = current_;
    if (index >= items_.size()) return kAbort;
    try {
      const ItemInfo& item = items_[index];
      auto* stream = static_cast<EntryOutStream*>(stream_.get());
      if (stream) stream->Close();
      if (result != kResultOk) {
        Fail(CodeOfResult(result), fmt::format("{} in {}", TextOfResult(result), item.name));
        stream_.Reset();
        return kAbort;
      }
      if (stream) {
        if (!Finish(index, *stream)) {
          stream_.Reset();
          return kAbort;
        }
      }
      stream_.Reset();
      // The verdict is set only here, after Finish, so an entry the library never reports stays
      // unmarked and AllDone catches it.
      verdicts_[index] = true;
      return failed() ? kAbort : kOk;
    } catch (...) {
      Fail(kBitErrorWrite, "out of memory");
      return kAbort;
    }
  }

  bool failed() const { return failed_.load(); }
  std::optional<BitException> failure() const {
    std::lock_guard lk(mu_);
    return failure_;
  }
  bool AllDone() const { return std::all_of(verdicts_.begin(), verdicts_.end(), [](bool v) { return v; }); }

  // failed_ is set even when an earlier failure is kept, and the fast checks read it without the
  // lock.
  void Fail(int32_t code, std::string message) {
    std::lock_guard lk(mu_);
    if (!failure_) failure_ = BitException{code, std::move(message)};
    failed_ = true;
  }

  // Called once the library's extraction has returned. A write that fails ends the
  // extraction inside the library, which hands back only its own code and never gives the
  // entry a verdict: the system's error is left in the entry's stream.
  void TakeWriteError() {
    const auto* stream = static_cast<const EntryOutStream*>(stream_.get());
    // Only the stream of the entry being written when the library stopped is still held, so at
    // most one write error is taken.
    if (stream && stream->error() && current_ < items_.size())
      Fail(kBitErrorWrite, fmt::format("cannot write {} ({})", Final(current_), SystemError(stream->error())));
  }

 private:
  std::string Final(uint32_t index) const { return platform::JoinPath(out_dir_, items_[index].relative); }

  // Writes the entry's final file: a file's unnamed data is linked into place, a link's
  // target text becomes a plain file once the target is known to stay inside.
  bool Finish(uint32_t index, EntryOutStream& stream) {
    const ItemInfo& item = items_[index];
    const std::string final_path = Final(index);
    platform::File link_text;
    platform::File* data = &stream.file();
    if (item.is_link) {
      // The target is checked against the link's own folder; an overflowed stream means more than
      // kMaxLinkTarget bytes arrived, and it is refused the same way.
      std::string target = stream.memory();
      if (stream.overflow() || !SafeLinkTarget(item.relative, target)) {
        Fail(kBitErrorUnsafeEntry, fmt::format("link {} leaves the folder", item.name));
        return false;
      }
      // The target text as it arrived, not the resolved path, becomes the contents, written to an
      // unnamed file in the final folder before the common link step.
      uint32_t rc = link_text.OpenUnnamed(platform::ParentPath(final_path), platform::File::Options{});
      if (!rc) rc = link_text.Write(target.data(), target.size());
      if (rc) {
        Fail(kBitErrorWrite, fmt::format("cannot write {} ({})", final_path, SystemError(rc)));
        return false;
      }
      data = &link_text;
    } else if (stream.error() || stream.overflow()) {
      if (stream.overflow())
        Fail(kBitErrorData, fmt::format("more data than declared in {}", item.name));
      else
        Fail(kBitErrorWrite, fmt::format("cannot write {} ({})", final_path, SystemError(stream.error())));
      return false;
    }
    if (platform::IsDirectory(final_path)) {
      Fail(kBitErrorWrite, fmt::format("{} is a folder", final_path));
      return false;
    }
    // Close comes after the link: once linked the data keeps its name, and if linking failed,
    // closing drops the unnamed file.
    uint32_t rc = data->LinkAs(final_path, true);
    data->Close();
    if (rc) {
      Fail(kBitErrorWrite, fmt::format("cannot move {} into place ({})", final_path, SystemError(rc)));
      return false;
    }
    return true;
  }

  // Makes each folder of `relative` below the target folder; an existing one must be a real
  // folder (a link there could lead elsewhere).
  bool EnsureFolder(const std::string& relative) {
    // Keys are lowercase ASCII with a trailing backslash, so "A\b" and "a\B" share the keys "a\"
    // and "a\b\" and each folder is created and checked once.
    if (relative.empty()) return true;
    std::string key;
    std::string path = out_dir_;
    for (auto part : SplitName(relative)) {
      key += platform::ToLowerAscii(part);
      key += '\\';
      path = platform::JoinPath(path, part);
      if (made_.count(key)) continue;
      uint32_t rc = platform::CreateDirectoryOne(path);
      // An existing name is accepted only if it is a real folder; a link or a file there fails.
      if ((rc != 0 && rc != platform::kErrorAlreadyExists) || !platform::IsRealDirectory(path)) {
        Fail(kBitErrorWrite, fmt::format("cannot create folder {} ({})", path, SystemError(rc)));
        return false;
      }
      made_.insert(key);
    }
    return true;
  }

  const std::string out_dir_;
  const std::vector<ItemInfo> items_;
  const BitProgressCallback& progress_;
  std::atomic<uint64_t> total_{0};
  uint32_t current_ = 0;
  ComPtr<ISequentialOutStream> stream_;
  std::set<std::string> made_;
  std::vector<bool> verdicts_;
  std::atomic<bool> failed_{false};
  mutable std::mutex mu_;
  std::optional<BitException> failure_;  // guarded by mu_
};

std::string HresultText(HRESULT hr) { return fmt::format("0x{:08X}", static_cast<uint32_t>(hr)); }

bool SetThreads(IUnknown* object, uint32_t threads) {
  ComPtr<ISetProperties> setter;
  if (object->QueryInterface(kIidSetProperties, reinterpret_cast<void**>(setter.out())) != kOk || !setter)
    return false;
  const wchar_t* names[] = {L"mt"};
  PropVariant values[1]{};
  values[0].vt = kVtUi4;
  values[0].ulVal = threads;
  return setter->SetProperties(names, values, 1) == kOk;
}

}  // namespace

// Refuses an empty name, a leading separator or any part that IsWindowsSafeName rejects, and
// rebuilds the rest with backslashes: "a/b/c" becomes "a\b\c".
std::optional<std::string> SafeRelativePath(const std::string& entry_name) {
  if (entry_name.empty() || entry_name.front() == '/' || entry_name.front() == '\\') return std::nullopt;
  std::vector<std::string> parts;
  for (auto part : SplitName(entry_name)) {
    if (!platform::IsWindowsSafeName(part)) return std::nullopt;
    parts.emplace_back(part);
  }
  return JoinComponents(parts);
}

// Resolves target as seen from the link's folder, refusing it if it is empty, starts with a
// separator, contains a colon or a NUL, or climbs above the target folder.
std::optional<std::string> SafeLinkTarget(const std::string& link_relative_path, const std::string& target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\' ||
      target.find(':') != std::string::npos || target.find('\0') != std::string::npos)
    return std::nullopt;
  std::vector<std::string> stack;
  auto link_parts = SplitName(link_relative_path);
  // The stack starts as the link's folders, every part but its own name; "." and empty parts are
  // skipped and ".." pops. For link "a\b\l", target "../c" gives "a\c"; for link "a\l", "../../x"
  // pops past the top and is refused.
  for (size_t i = 0; i + 1 < link_parts.size(); ++i) stack.emplace_back(link_parts[i]);
  for (auto part : SplitName(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
      continue;
    }
    stack.emplace_back(part);
  }
  return JoinComponents(stack);
}

std::optional<BitException> BitFileExtractor::extract(const std::string& archive_path,
                                                      const std::string& out_dir) const {
  if (!library_.ok()) return library_.error();
  const LibraryApi& api = library_.api();

  uint32_t open_error = 0;
  ComPtr<IInStream> in;
  *in.out() = FileInStream::Open(archive_path, &open_error);
  if (!in) return BitException{kBitErrorRead, fmt::format("cannot open {} ({})", archive_path, SystemError(open_error))};

  ComPtr<IInArchive> archive;
  HRESULT hr = api.CreateObject(&kClsid7z, &kIidInArchive, reinterpret_cast<void**>(archive.out()));
  if (hr != kOk || !archive)
    return BitException{kBitErrorCreateObject, fmt::format("cannot create the 7z handler ({})", HresultText(hr))};
  if (threads_ != 0 && !SetThreads(archive.get(), threads_))
    return BitException{kBitErrorLibrary, "cannot set the decoding threads"};

  ComPtr<IArchiveOpenCallback> open_callback;
  *open_callback.out() = new OpenCallback();
  const uint64_t only_at_start = 0;
  hr = archive->Open(in.get(), &only_at_start, open_callback.get());
  if (hr != kOk) {
    archive->Close();
    return BitException{kBitErrorOpenArchive,
                        fmt::format("cannot open {} as a 7z archive ({})", archive_path, HresultText(hr))};
  }
  // From here on the archive is closed on every return; the failed Open above is closed by hand
  // because this guard does not exist yet.
  struct Closer {
    IInArchive* a;
    ~Closer() { a->Close(); }
  } closer{archive.get()};

  // Every entry is checked before anything is written.
  uint32_t count = 0;
  if (archive->GetNumberOfItems(&count) != kOk)
    return BitException{kBitErrorOpenArchive, "cannot read the entry count"};
  std::vector<ItemInfo> items(count);
  uint64_t declared = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ItemInfo& item = items[i];
    // One variant is reused for each property and cleared between reads, which releases the name
    // string before the next call fills it.
    ScopedVariant v(api);
    if (archive->GetProperty(i, kpidPath, v.get()) != kOk || v.value().vt != kVtBstr)
      return BitException{kBitErrorUnsafeEntry, fmt::format("entry {} has no name", i)};
    item.name = FromLibraryText(v.value().bstrVal);
    v.Clear();
    auto relative = SafeRelativePath(item.name);
    if (!relative) return BitException{kBitErrorUnsafeEntry, fmt::format("refused entry name \"{}\"", item.name)};
    item.relative = *relative;
    // Missing or differently typed folder, attribute and size properties leave the defaults; a
    // size of zero then lets a file entry deliver no bytes at all.
    if (archive->GetProperty(i, kpidIsDir, v.get()) == kOk && v.value().vt == kVtBool)
      item.is_dir = v.value().boolVal != 0;
    v.Clear();
    if (archive->GetProperty(i, kpidAttrib, v.get()) == kOk && v.value().vt == kVtUi4) {
      const uint32_t attrib = v.value().ulVal;
      // An entry is a link only when it is not a folder, the Unix flag is set and the mode's type
      // field equals the link type.
      item.is_link = !item.is_dir && (attrib & kUnixExtension) &&
                     ((attrib >> 16) & kUnixTypeMask) == kUnixLink;
    }
    v.Clear();
    if (archive->GetProperty(i, kpidSize, v.get()) == kOk && v.value().vt == kVtUi8) item.size = v.value().uhVal;
    v.Clear();
    if (archive->GetProperty(i, kpidEncrypted, v.get()) == kOk && v.value().vt == kVtBool &&
        v.value().boolVal != 0)
      return BitException{kBitErrorEncrypted, fmt::format("entry \"{}\" needs a password", item.name)};
    v.Clear();
    // The sum saturates instead of wrapping: with declared at UINT64_MAX - 5 and a size of 10 it
    // becomes UINT64_MAX, which still fails the space check.
    if (item.size > UINT64_MAX - declared) declared = UINT64_MAX;
    else declared += item.size;
  }

  if (uint32_t rc = platform::CreateDirectories(out_dir); rc != 0 || !platform::IsDirectory(out_dir))
    return BitException{kBitErrorWrite, fmt::format("cannot create folder {} ({})", out_dir, SystemError(rc))};
  if (auto space = platform::DiskSpace(out_dir); space && declared > space->free_bytes)
    return BitException{kBitErrorNotEnoughSpace,
                        fmt::format("{} bytes to unpack, {} free", declared, space->free_bytes)};

  auto* callback = new ExtractCallback(out_dir, std::move(items), progress_);
  ComPtr<IArchiveExtractCallback> callback_ref;
  *callback_ref.out() = callback;
  hr = archive->Extract(nullptr, 0xFFFFFFFFu, 0, callback);
  // TakeWriteError must run after Extract returns and before failure() is read, so a write error
  // that stopped the library is reported with its system error.
  callback->TakeWriteError();
  // A recorded failure wins over the HRESULT, which after an abort carries only the library's own
  // code.
  if (auto failure = callback->failure()) return failure;
  if (hr != kOk) return BitException{kBitErrorLibrary, fmt::format("extraction failed ({})", HresultText(hr))};
  // The overall call succeeds even when entries were left without a verdict.
  if (!callback->AllDone()) return BitException{kBitErrorIncomplete, "not every entry was unpacked"};
  return std::nullopt;
}

}  // namespace bit7z
