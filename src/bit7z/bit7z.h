// The program's 7-Zip kit: loads the 7-Zip library from a file at run time and unpacks or
// packs 7z archives through it.
//
//   bit7z::Bit7zLibrary lib("C:\\...\\install-resources\\7za.dll");
//   if (!lib.ok()) -> lib.error()                      (code 126, 193, 127, 1 ...)
//   bit7z::BitFileExtractor(lib).Extract("C:\\d\\Engine.7z", "C:\\d\\Component\\Engine")
//       -> nothing on success, else a BitException {code, message}
//   bit7z::BitCompressor(lib).Compress({{"logs\\a.log", "C:\\...\\a.log"}}, "C:\\t\\x.7z")
//
// Failures are values, never thrown: `BitException` is the record that carries the error
// code and message text (the name is the kit's). Codes: Windows error codes for the loading
// of the library (126 not found or unloadable, 193 not a library, 127 an entry point
// missing); the values of `BitError` for the rest.
//
// Unpacking is defensive, because an archive comes from outside: every entry's name is
// checked before anything is written (absolute paths, drive letters, "..", and each part a
// Windows-safe name, platform::IsWindowsSafeName: no device names, characters Windows refuses
// or trailing dots and blanks; links whose target leaves the folder); each file is written to
// an unnamed file in its final folder and linked under its name only when the library's
// verdict for it is OK, so no name of the folder is taken before then;
// any refused entry, CRC or data error, truncation or encryption fails the whole unpack.
// Nothing is written outside the target folder. A link entry is written as a plain file
// holding its target text, as on Windows; no host link is ever made.
//
// Threads: a loaded library may be used by several extractors and compressors at once, on
// any threads; one extractor or compressor runs one operation at a time. The library's own
// threads call back into the operation (reference counts are atomic; nothing throws out of
// a callback). Ownership: a library outlives the extractors and compressors made from it;
// it is unloaded when the Bit7zLibrary is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bit7z {

namespace com {
struct LibraryApi;
}

// Error codes besides the Windows codes of loading.
enum BitError : int32_t {
  kBitErrorInterfaceType = 1,     // the library's object layout is not the one declared here
  kBitErrorCreateObject = 2,      // the 7z handler could not be created
  kBitErrorOpenArchive = 3,       // not a 7z archive, damaged or encrypted headers, truncated
  kBitErrorUnsafeEntry = 4,       // an entry name or link that would leave the folder
  kBitErrorCrc = 5,               // an entry's CRC does not match
  kBitErrorData = 6,              // damaged data, truncated data, data after the end
  kBitErrorUnsupportedMethod = 7,
  kBitErrorEncrypted = 8,         // an entry needs a password
  kBitErrorWrite = 9,             // an output file or folder could not be written
  kBitErrorRead = 10,             // an input file could not be read
  kBitErrorNotEnoughSpace = 11,   // the declared sizes exceed the free space of the volume
  kBitErrorIncomplete = 12,       // the library ended without a verdict for every entry
  kBitErrorLibrary = 13,          // a library call failed (message carries its HRESULT)
  kBitErrorCancelled = 14,        // the progress callback asked to stop
};

struct BitException {
  int32_t code = 0;
  std::string message;
};

class Bit7zLibrary {
 public:
  // Loads the library at the Windows path `dll_path` so that its own symbols bind first,
  // and checks its interface type. ok() tells the outcome.
  explicit Bit7zLibrary(const std::string& dll_path);
  ~Bit7zLibrary();
  Bit7zLibrary(const Bit7zLibrary&) = delete;
  Bit7zLibrary& operator=(const Bit7zLibrary&) = delete;

  bool ok() const { return api_ != nullptr; }
  const BitException& error() const { return error_; }
  const com::LibraryApi& api() const { return *api_; }

 private:
  void* handle_ = nullptr;
  std::unique_ptr<com::LibraryApi> api_;
  BitException error_;
};

// Called from the library's threads with the bytes done and the total; false stops the
// operation (kBitErrorCancelled).
using BitProgressCallback = std::function<bool(uint64_t done, uint64_t total)>;

class BitFileExtractor {
 public:
  explicit BitFileExtractor(const Bit7zLibrary& library) : library_(library) {}

  // Decoding threads ("mt"); 0 leaves the library's default.
  void setThreadsCount(uint32_t threads) { threads_ = threads; }
  void setProgressCallback(BitProgressCallback callback) { progress_ = std::move(callback); }

  // Unpacks the whole 7z archive into `out_dir` (created when missing).
  [[nodiscard]] std::optional<BitException> extract(const std::string& archive_path,
                                                    const std::string& out_dir) const;

 private:
  const Bit7zLibrary& library_;
  uint32_t threads_ = 0;
  BitProgressCallback progress_;
};
using BitExtractor = BitFileExtractor;

// One entry to pack: its name inside the archive ("logs\a.log"; "\" or "/" between
// folders) and either a source file (Windows path) or the bytes themselves.
struct BitInputItem {
  std::string name;
  std::string source_path;
  std::optional<std::string> data;
};

class BitCompressor {
 public:
  explicit BitCompressor(const Bit7zLibrary& library) : library_(library) {}

  // Compression level 0 (store) to 9; "x". Encoding threads; "mt", 0 the library's default.
  void setCompressionLevel(uint32_t level) { level_ = level; }
  void setThreadsCount(uint32_t threads) { threads_ = threads; }

  // Writes a new 7z archive with the items (folders in names are made implicitly). The
  // archive is written beside its final name and moved into place when complete.
  [[nodiscard]] std::optional<BitException> compress(const std::vector<BitInputItem>& items,
                                                     const std::string& archive_path) const;
  // Every file below `dir`, named by its path relative to `dir`.
  [[nodiscard]] std::optional<BitException> compressDirectory(const std::string& dir,
                                                              const std::string& archive_path) const;

 private:
  const Bit7zLibrary& library_;
  uint32_t level_ = 5;
  uint32_t threads_ = 0;
};

// The checks applied to each entry name, exposed for tests: the path relative to the
// target folder with "\" separators, or none when the name is refused.
std::optional<std::string> SafeRelativePath(const std::string& entry_name);
// A link entry's target, resolved against the folder of the link's own relative path; none
// when it is absolute or leaves the target folder.
std::optional<std::string> SafeLinkTarget(const std::string& link_relative_path,
                                          const std::string& target);

}  // namespace bit7z
