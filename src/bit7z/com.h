// The 7-Zip library's object interface as this program declares it: the COM-style types,
// interface identifiers and the archive, stream and callback interfaces that the extractor
// and the compressor use, written from 7-Zip's published interface.
//
// Layout contract: the library reports interface type 0 (GetModuleProp), which means the
// base interface has no virtual destructor: every object starts with a pointer to a table of
// three base slots (QueryInterface, AddRef, Release) followed by each derived interface's
// methods in declaration order. The declarations below produce exactly that table with g++;
// a library reporting another type is refused before any object is made.
//
// Text: wchar_t is 4 bytes here, and the library keeps one UTF-16 code unit in each
// wchar_t (a character outside the basic plane is two units). Strings and property values
// that cross are allocated and freed with the library's own exported functions
// (LibraryApi). Internal to src/bit7z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bit7z::com {

using HRESULT = int32_t;
using ULONG = uint32_t;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
using BSTR = wchar_t*;

constexpr HRESULT kOk = 0;
constexpr HRESULT kFalse = 1;
constexpr HRESULT kNotImpl = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT kAbort = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kInvalidFunction = static_cast<HRESULT>(0x80030001u);  // bad seek

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
bool operator==(const Guid& a, const Guid& b);

// Interface identifiers: {23170F69-40C1-278A-0000-00GG00SS0000} for group GG, id SS.
constexpr Guid InterfaceId(uint8_t group, uint8_t id) {
  return Guid{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, id, 0, 0}};
}
inline constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidProgress = InterfaceId(0x00, 0x05);
inline constexpr Guid kIidSequentialInStream = InterfaceId(0x03, 0x01);
inline constexpr Guid kIidSequentialOutStream = InterfaceId(0x03, 0x02);
inline constexpr Guid kIidInStream = InterfaceId(0x03, 0x03);
inline constexpr Guid kIidOutStream = InterfaceId(0x03, 0x04);
inline constexpr Guid kIidCryptoGetTextPassword = InterfaceId(0x05, 0x10);
inline constexpr Guid kIidSetProperties = InterfaceId(0x06, 0x03);
inline constexpr Guid kIidArchiveOpenCallback = InterfaceId(0x06, 0x10);
inline constexpr Guid kIidArchiveExtractCallback = InterfaceId(0x06, 0x20);
inline constexpr Guid kIidInArchive = InterfaceId(0x06, 0x60);
inline constexpr Guid kIidArchiveUpdateCallback = InterfaceId(0x06, 0x80);
inline constexpr Guid kIidOutArchive = InterfaceId(0x06, 0xA0);
// The 7z format's handler class.
inline constexpr Guid kClsid7z{0x23170F69, 0x40C1, 0x278A, {0x10, 0x00, 0x00, 0x01, 0x10, 0x07, 0x00, 0x00}};

// Property value types.
enum : VARTYPE {
  kVtEmpty = 0,
  kVtBstr = 8,
  kVtBool = 11,
  kVtUi4 = 19,
  kVtUi8 = 21,
  kVtFiletime = 64,
};
constexpr int16_t kVariantTrue = -1;

struct FileTime {
  uint32_t low;
  uint32_t high;
};

struct PropVariant {
  VARTYPE vt;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    uint32_t ulVal;
    uint64_t uhVal;
    int16_t boolVal;
    FileTime filetime;
    BSTR bstrVal;
  };
};
static_assert(sizeof(PropVariant) == 16, "PROPVARIANT is 16 bytes");

// Item property ids.
enum : PROPID {
  kpidPath = 3,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidAttrib = 9,
  kpidMTime = 12,
  kpidEncrypted = 15,
  kpidIsAnti = 21,
};

// Extraction modes and per-item verdicts.
enum : int32_t { kAskExtract = 0, kAskTest = 1, kAskSkip = 2 };
enum : int32_t {
  kResultOk = 0,
  kResultUnsupportedMethod = 1,
  kResultDataError = 2,
  kResultCrcError = 3,
  kResultUnavailable = 4,
  kResultUnexpectedEnd = 5,
  kResultDataAfterEnd = 6,
  kResultIsNotArc = 7,
  kResultHeadersError = 8,
  kResultWrongPassword = 9,
};

// Module property: the object layout (0: no virtual destructor in the base interface).
constexpr PROPID kModulePropInterfaceType = 0;

// The interfaces. No virtual destructor (interface type 0); every method returns HRESULT
// unless the base slots say otherwise, and none may throw.
struct IUnknown {
  virtual HRESULT QueryInterface(const Guid& iid, void** out) noexcept = 0;
  virtual ULONG AddRef() noexcept = 0;
  virtual ULONG Release() noexcept = 0;
};

struct ISequentialInStream : IUnknown {
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) noexcept = 0;
};
struct IInStream : ISequentialInStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) noexcept = 0;
};
struct ISequentialOutStream : IUnknown {
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept = 0;
};
struct IOutStream : ISequentialOutStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* new_position) noexcept = 0;
  virtual HRESULT SetSize(uint64_t size) noexcept = 0;
};

struct IProgress : IUnknown {
  virtual HRESULT SetTotal(uint64_t total) noexcept = 0;
  virtual HRESULT SetCompleted(const uint64_t* complete) noexcept = 0;
};

struct IArchiveOpenCallback : IUnknown {
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) noexcept = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) noexcept = 0;
};

struct IArchiveExtractCallback : IProgress {
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t ask_mode) noexcept = 0;
  virtual HRESULT PrepareOperation(int32_t ask_mode) noexcept = 0;
  virtual HRESULT SetOperationResult(int32_t result) noexcept = 0;
};

struct IInArchive : IUnknown {
  virtual HRESULT Open(IInStream* stream, const uint64_t* max_check_start,
                       IArchiveOpenCallback* callback) noexcept = 0;
  virtual HRESULT Close() noexcept = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) noexcept = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) noexcept = 0;
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t test_mode,
                          IArchiveExtractCallback* callback) noexcept = 0;
  virtual HRESULT GetArchiveProperty(PROPID id, PropVariant* value) noexcept = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) noexcept = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) noexcept = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) noexcept = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* id,
                                         VARTYPE* type) noexcept = 0;
};

struct IArchiveUpdateCallback : IProgress {
  virtual HRESULT GetUpdateItemInfo(uint32_t index, int32_t* new_data, int32_t* new_props,
                                    uint32_t* index_in_archive) noexcept = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID id, PropVariant* value) noexcept = 0;
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** in) noexcept = 0;
  virtual HRESULT SetOperationResult(int32_t result) noexcept = 0;
};

struct IOutArchive : IUnknown {
  virtual HRESULT UpdateItems(ISequentialOutStream* out, uint32_t count,
                              IArchiveUpdateCallback* callback) noexcept = 0;
  virtual HRESULT GetFileTimeType(uint32_t* type) noexcept = 0;
};

struct ISetProperties : IUnknown {
  virtual HRESULT SetProperties(const wchar_t* const* names, const PropVariant* values,
                                uint32_t count) noexcept = 0;
};

// The library's exported entry points, resolved by name.
struct LibraryApi {
  HRESULT (*CreateObject)(const Guid* clsid, const Guid* iid, void** out) = nullptr;
  HRESULT (*GetModuleProp)(PROPID id, PropVariant* value) = nullptr;
  BSTR (*SysAllocStringLen)(const wchar_t* text, uint32_t length) = nullptr;
  void (*SysFreeString)(BSTR text) = nullptr;
  HRESULT (*VariantClear)(PropVariant* value) = nullptr;
};

// UTF-8 <-> the library's wide text (one UTF-16 unit per wchar_t).
std::wstring ToLibraryText(std::string_view utf8);
std::string FromLibraryText(const wchar_t* text, size_t length);
std::string FromLibraryText(const wchar_t* text);

// A property value owned here and cleared with the library's VariantClear.
class ScopedVariant {
 public:
  explicit ScopedVariant(const LibraryApi& api) : api_(api) { value_.vt = kVtEmpty; value_.uhVal = 0; }
  ~ScopedVariant() { Clear(); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  PropVariant* get() { return &value_; }
  const PropVariant& value() const { return value_; }
  void Clear() {
    if (value_.vt != kVtEmpty) api_.VariantClear(&value_);
    value_.vt = kVtEmpty;
    value_.uhVal = 0;
  }

 private:
  const LibraryApi& api_;
  PropVariant value_;
};

// A reference to a library object, released on destruction.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  T** out() {
    Reset();
    return &ptr_;
  }
  void Reset() {
    if (ptr_) ptr_->Release();
    ptr_ = nullptr;
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace bit7z::com
