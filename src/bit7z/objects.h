// The objects this program hands to the 7-Zip library: reference counting shared by all of
// them, and the file streams (reading an archive, writing an entry, writing a new archive).
// Reference counts are atomic, since the library releases objects on its own threads; an
// object deletes itself when its last reference goes. Internal to src/bit7z.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/core/file.h"
#include "src/bit7z/com.h"

namespace bit7z::com {

// Implements the base slots for an interface `Iface`; `Answers` tells which identifiers the
// object answers to (IUnknown always).
template <typename Iface>
class Object : public Iface {
 public:
  ULONG AddRef() noexcept override { return ++refs_; }
  ULONG Release() noexcept override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Object() = default;
  virtual ~Object() = default;
  // Hands out `self` with a new reference.
  HRESULT Answer(void* self, void** out) {
    *out = self;
    AddRef();
    return kOk;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// An archive file opened for reading.
class FileInStream final : public Object<IInStream> {
 public:
  static FileInStream* Open(const std::string& path, uint32_t* error);
  HRESULT QueryInterface(const Guid& iid, void** out) noexcept override;
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) noexcept override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) noexcept override;

 private:
  platform::File file_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// A new archive being written: seekable, as the 7z writer needs.
class FileOutStream final : public Object<IOutStream> {
 public:
  // The archive is written to a file without a name in `folder`; LinkAs names it when whole.
  static FileOutStream* CreateUnnamed(const std::string& folder, uint32_t* error);
  HRESULT QueryInterface(const Guid& iid, void** out) noexcept override;
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) noexcept override;
  HRESULT SetSize(uint64_t size) noexcept override;
  // 0, or the first write error.
  uint32_t error() const { return error_; }
  uint32_t LinkAs(const std::string& path) { return file_.LinkAs(path, true); }
  void Close() { file_.Close(); }

 private:
  platform::File file_;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
  uint32_t error_ = 0;
};

// Reading a file or bytes in memory for the compressor.
class ItemInStream final : public Object<ISequentialInStream> {
 public:
  static ItemInStream* OpenFile(const std::string& path, uint32_t* error);
  static ItemInStream* FromBytes(std::string bytes);
  HRESULT QueryInterface(const Guid& iid, void** out) noexcept override;
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) noexcept override;

 private:
  platform::File file_;
  bool in_memory_ = false;
  std::string bytes_;
  uint64_t position_ = 0;
};

}  // namespace bit7z::com
