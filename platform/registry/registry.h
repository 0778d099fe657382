// The simulated machine's registry: a store with the Win32 registry's meanings and error
// codes, kept in the SQLite database "registry.db" of the machine root.
//
// Two hives exist, HKLM and HKCU; HKCR is the merged view of their "Software\Classes" keys
// (reads prefer the user's key, writes and deletions go to HKLM\Software\Classes). Key paths
// are written with "\" between names ("Software\Veltrix\Morvane"; an empty path is the hive
// itself); key and value names compare without regard to case and keep the case they were
// created with. The default value is the value with the empty name. Data is raw bytes of a
// type: REG_SZ and REG_EXPAND_SZ are UTF-16LE with their terminating NUL, REG_DWORD and
// REG_QWORD little-endian, REG_MULTI_SZ UTF-16LE strings each ended by a NUL plus a final NUL.
// Only the 64-bit view exists.
//
// There are no handles: every call opens the store, does one job in one transaction and is
// done, so any thread and any number of processes may call at once (the database runs in
// WAL mode and waits for a busy writer). Writes to HKLM (also through HKCR) fail with 5 when
// the simulated process is not elevated (platform::IsElevated()).
//
// Results are Win32 error codes: 0 success, 2 key or value not found, 5 access denied
// (not elevated, a key that still has sub-keys, a hive root), 161 a key path that begins
// with "\", 259 no more items (enumeration past the end), 1016 the store could not be read or
// written. Nothing throws: a stored key row whose path is not its parent's path, a "\" and
// what its own name folds to is no sub-key of that parent, so enumeration and deletion go on
// over the other keys. This layer has no log: a store that cannot be opened is told to the
// sink that the program sets (SetRegStoreFailureSink).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/files.h"  // the shared Win32 error codes

namespace platform {

enum class RegHive {
  kLocalMachine,  // HKEY_LOCAL_MACHINE
  kCurrentUser,   // HKEY_CURRENT_USER (the user that runs the program)
  kClassesRoot,   // HKEY_CLASSES_ROOT, the merged view of Software\Classes
};

// Value types, numbered as Windows numbers them.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

// Error codes beyond those of platform/core/files.h.
constexpr uint32_t kErrorBadPathname = 161;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorRegistryIo = 1016;

// "HKLM", "HKEY_LOCAL_MACHINE", "HKCU", "HKEY_CURRENT_USER", "HKCR", "HKEY_CLASSES_ROOT"
// (any case) -> hive.
std::optional<RegHive> ParseRegHive(std::string_view name);
// Short name: "HKLM", "HKCU", "HKCR".
std::string RegHiveName(RegHive hive);
// Splits "HKLM\Software\Veltrix" into hive and key path; none when the hive is unknown.
std::optional<std::pair<RegHive, std::string>> ParseRegPath(std::string_view full_path);
// "REG_SZ" <-> 1 and so on.
std::string RegTypeName(uint32_t type);
std::optional<uint32_t> ParseRegType(std::string_view name);

// --- The store ------------------------------------------------------------------------

// Told when the store cannot be opened or set up: the database's host path and SQLite's
// error, "unable to open database file (SQLite 14)". A store that keeps failing is told
// once; it is told again only after it has opened since, or when the failing path is
// another (the machine root changed). Called on the thread whose registry call failed, with
// no lock of the store held, so the sink may call the registry. While no sink is set,
// nothing is told and nothing counts as told.
using RegStoreFailureSink = std::function<void(const std::string& path, const std::string& error)>;
void SetRegStoreFailureSink(RegStoreFailureSink sink);

// --- The Win32 calls --------------------------------------------------------------------

// RegCreateKeyEx: opens the key, creating it and its missing parents. `created` (optional)
// tells whether the key was new.
uint32_t RegCreateKey(RegHive hive, std::string_view key, bool* created = nullptr);
// RegOpenKeyEx: 0 when the key exists, 2 when not. With `for_writing`, the key must also be
// writable (5 for HKLM when not elevated); HKCR then looks only at HKLM's classes.
uint32_t RegOpenKey(RegHive hive, std::string_view key, bool for_writing = false);
bool RegKeyExists(RegHive hive, std::string_view key);

// RegSetKeyValue: sets the value `name` ("" = default value) of the key to `type` and raw
// `data`, creating the key (and its parents) when it is missing.
uint32_t RegSetValue(RegHive hive, std::string_view key, std::string_view name, uint32_t type,
                     std::string_view data);
// RegQueryValueEx: type and raw data of a value; 2 when the key or the value is missing.
// Either output may be null.
uint32_t RegQueryValue(RegHive hive, std::string_view key, std::string_view name,
                       uint32_t* type, std::string* data);
// RegDeleteValue: 2 when the key or the value is missing.
uint32_t RegDeleteValue(RegHive hive, std::string_view key, std::string_view name);
// RegDeleteKey: deletes the key with its values; 2 when it is missing, 5 when it has sub-keys
// (those that enumeration shows) or is a hive root.
uint32_t RegDeleteKey(RegHive hive, std::string_view key);

// RegEnumKeyEx: name of the sub-key at `index`, sub-keys in the order of their upper-case
// names; 2 when the key is missing, 259 past the end.
uint32_t RegEnumKey(RegHive hive, std::string_view key, uint32_t index, std::string* name);
// RegEnumValue: name (and, when asked, type and data) of the value at `index`, values in the
// order they were first set; 2 when the key is missing, 259 past the end.
uint32_t RegEnumValue(RegHive hive, std::string_view key, uint32_t index, std::string* name,
                      uint32_t* type = nullptr, std::string* data = nullptr);

// Whole lists in enumeration order (empty when the key is missing).
std::vector<std::string> RegSubKeys(RegHive hive, std::string_view key);
struct RegValue {
  std::string name;
  uint32_t type = kRegNone;
  std::string data;
};
std::vector<RegValue> RegValues(RegHive hive, std::string_view key);

// --- Typed helpers ------------------------------------------------------------------------

// UTF-8 text -> UTF-16LE bytes with a terminating NUL (REG_SZ data). Invalid UTF-8 becomes
// U+FFFD.
std::string RegSzData(std::string_view utf8);
// UTF-8 texts -> REG_MULTI_SZ data.
std::string RegMultiSzData(const std::vector<std::string>& texts);
// UTF-8 <-> UTF-16LE bytes without any terminator handling (an odd last byte is dropped,
// unpaired surrogates become U+FFFD).
std::string Utf8ToUtf16Le(std::string_view utf8);
std::string Utf16LeToUtf8(std::string_view utf16le);
// UTF-16LE REG_SZ / REG_MULTI_SZ data -> UTF-8 text(s), cut at the first NUL / split at NULs.
std::string RegSzText(std::string_view data);
std::vector<std::string> RegMultiSzTexts(std::string_view data);

// Writes text as REG_SZ (or REG_EXPAND_SZ), creating the key.
uint32_t RegWriteString(RegHive hive, std::string_view key, std::string_view name,
                        std::string_view utf8, uint32_t type = kRegSz);
// Text of a REG_SZ or REG_EXPAND_SZ value (unexpanded); none when missing or another type.
std::optional<std::string> RegReadString(RegHive hive, std::string_view key,
                                         std::string_view name);
uint32_t RegWriteDword(RegHive hive, std::string_view key, std::string_view name,
                       uint32_t value);
// A REG_DWORD of 4 bytes; none otherwise.
std::optional<uint32_t> RegReadDword(RegHive hive, std::string_view key,
                                     std::string_view name);
uint32_t RegWriteQword(RegHive hive, std::string_view key, std::string_view name,
                       uint64_t value);
// A REG_QWORD of 8 bytes; none otherwise.
std::optional<uint64_t> RegReadQword(RegHive hive, std::string_view key,
                                     std::string_view name);

}  // namespace platform
