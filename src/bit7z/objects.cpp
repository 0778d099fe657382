/*
 * Implements the three stream objects: FileInStream reads an archive file, FileOutStream writes a
 * new archive into an unnamed file, and ItemInStream feeds one item from a file or a string in
 * memory. Each factory creates an object holding one reference and opens its file; on failure it
 * releases that reference, so the object deletes itself, and returns null with the error code.
 * Reads and writes go to the file by absolute offset from each object's own position_, which Seek
 * moves through SeekTarget. FileOutStream keeps only its first failure in error_.
 */
#include "src/bit7z/objects.h"

#include <algorithm>
#include <cstring>

#include "platform/core/files.h"

namespace bit7z::com {

namespace {

// New position for a seek, or none when it would lie before the start.
bool SeekTarget(uint64_t position, uint64_t size, int64_t offset, uint32_t origin, uint64_t* target) {
  // Origin 0 counts from the start, 1 from position and 2 from size; any other origin fails.
  int64_t base = 0;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(position); break;
    case 2: base = static_cast<int64_t>(size); break;
    default: return false;
  }
  // Checked before adding so the sum never goes negative: position 10 with offset -4 from origin 1
  // gives 6, while offset -11 fails because 10 < 11.
  if (offset < 0 && base < -offset) return false;
  *target = static_cast<uint64_t>(base + offset);
  return true;
}

}  // namespace

FileInStream* FileInStream::Open(const std::string& path, uint32_t* error) {
  auto* s = new FileInStream();
  platform::File::Options options;
  options.regular_only = true;
  *error = s->file_.Open(path, platform::File::Mode::kRead, options);
  if (*error == 0) {
    auto size = s->file_.Size();
    // A file whose size cannot be read counts as an open failure.
    if (size) s->size_ = *size;
    else *error = platform::kErrorInvalidHandle;
  }
  if (*error != 0) {
    s->Release();
    return nullptr;
  }
  return s;
}

HRESULT FileInStream::QueryInterface(const Guid& iid, void** out) noexcept {
  if (iid == kIidUnknown || iid == kIidSequentialInStream || iid == kIidInStream)
    return Answer(static_cast<IInStream*>(this), out);
  *out = nullptr;
  return kNoInterface;
}

HRESULT FileInStream::Read(void* data, uint32_t size, uint32_t* processed) noexcept {
  if (processed) *processed = 0;
  // Reading at or past the end returns kOk with nothing processed, which marks the end of the
  // stream.
  if (size == 0 || position_ >= size_) return kOk;
  // The request is clamped to what remains: size_ 100, position 90 and size 64 give want 10.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, size_ - position_));
  size_t got = 0;
  if (file_.ReadAt(position_, data, want, &got) != 0) return kFail;
  position_ += got;
  if (processed) *processed = static_cast<uint32_t>(got);
  return kOk;
}

HRESULT FileInStream::Seek(int64_t offset, uint32_t origin, uint64_t* new_position) noexcept {
  uint64_t target = 0;
  if (!SeekTarget(position_, size_, offset, origin, &target)) return kInvalidFunction;
  position_ = target;
  if (new_position) *new_position = position_;
  return kOk;
}

FileOutStream* FileOutStream::CreateUnnamed(const std::string& folder, uint32_t* error) {
  auto* s = new FileOutStream();
  *error = s->file_.OpenUnnamed(folder, platform::File::Options{});
  if (*error != 0) {
    s->Release();
    return nullptr;
  }
  return s;
}

HRESULT FileOutStream::QueryInterface(const Guid& iid, void** out) noexcept {
  if (iid == kIidUnknown || iid == kIidSequentialOutStream || iid == kIidOutStream)
    return Answer(static_cast<IOutStream*>(this), out);
  *out = nullptr;
  return kNoInterface;
}

HRESULT FileOutStream::Write(const void* data, uint32_t size, uint32_t* processed) noexcept {
  if (processed) *processed = 0;
  if (size == 0) return kOk;
  // A failed write leaves the position unchanged, and a later error does not replace the first
  // one.
  if (uint32_t rc = file_.WriteAt(position_, data, size)) {
    if (!error_) error_ = rc;
    return kFail;
  }
  position_ += size;
  // Rewriting earlier bytes after a Seek back never lowers the recorded size.
  size_ = std::max(size_, position_);
  if (processed) *processed = size;
  return kOk;
}

HRESULT FileOutStream::Seek(int64_t offset, uint32_t origin, uint64_t* new_position) noexcept {
  uint64_t target = 0;
  if (!SeekTarget(position_, size_, offset, origin, &target)) return kInvalidFunction;
  position_ = target;
  if (new_position) *new_position = position_;
  return kOk;
}

HRESULT FileOutStream::SetSize(uint64_t size) noexcept {
  if (uint32_t rc = file_.Resize(size)) {
    if (!error_) error_ = rc;
    return kFail;
  }
  // The recorded size changes only after the file has really been resized.
  size_ = size;
  return kOk;
}

ItemInStream* ItemInStream::OpenFile(const std::string& path, uint32_t* error) {
  auto* s = new ItemInStream();
  platform::File::Options options;
  options.regular_only = true;
  *error = s->file_.Open(path, platform::File::Mode::kRead, options);
  if (*error != 0) {
    s->Release();
    return nullptr;
  }
  return s;
}

ItemInStream* ItemInStream::FromBytes(std::string bytes) {
  auto* s = new ItemInStream();
  s->in_memory_ = true;
  s->bytes_ = std::move(bytes);
  return s;
}

HRESULT ItemInStream::QueryInterface(const Guid& iid, void** out) noexcept {
  // This stream answers only the sequential interface, so callers cannot seek it.
  if (iid == kIidUnknown || iid == kIidSequentialInStream)
    return Answer(static_cast<ISequentialInStream*>(this), out);
  *out = nullptr;
  return kNoInterface;
}

HRESULT ItemInStream::Read(void* data, uint32_t size, uint32_t* processed) noexcept {
  if (processed) *processed = 0;
  if (size == 0) return kOk;
  size_t got = 0;
  if (in_memory_) {
    // At or past the end of the bytes, got stays 0 and the read reports nothing processed.
    if (position_ < bytes_.size()) {
      got = std::min<size_t>(size, bytes_.size() - position_);
      std::memcpy(data, bytes_.data() + position_, got);
    }
  } else if (file_.ReadAt(position_, data, size, &got) != 0) {
    return kFail;
  }
  position_ += got;
  if (processed) *processed = static_cast<uint32_t>(got);
  return kOk;
}

}  // namespace bit7z::com
