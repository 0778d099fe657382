// The program's registry access: free functions that read and write its text and number
// values, delete values and delete whole key trees.
//
// Every call opens the key it needs, does one job and is done; nothing is cached, so any
// thread may call. All access is to the 64-bit view. Numbers are kept as REG_QWORD (also by
// the functions whose names say Dword): the product's other programs read the same values,
// so that form is part of the stored data. Text is UTF-8 here and UTF-16LE in the store.
// No function throws or logs: failures become the default value or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace base {

// The predefined roots the program uses: HKLM and HKCU (the user that runs the installer).
using RegRoot = platform::RegHive;

// A REG_SZ or REG_EXPAND_SZ value (returned unexpanded), or `default_value` when the key or
// value is missing, of another type, or not a NUL-terminated UTF-16 text.
std::string ReadRegString(RegRoot root, std::string_view sub_key, std::string_view name,
                          std::string_view default_value = {});
// A REG_QWORD value, or `default_value` for anything else (a REG_DWORD included).
uint64_t ReadRegDword(RegRoot root, std::string_view sub_key, std::string_view name,
                      uint64_t default_value = 0);
// Writes a REG_SZ value, creating the key when missing. With an empty name and an empty
// text only the key is created.
bool WriteRegString(RegRoot root, std::string_view sub_key, std::string_view name,
                    std::string_view text);
// Writes a REG_QWORD of 8 bytes, creating the key when missing. Signed numbers are passed
// sign-extended (-1 is stored as all ones).
bool WriteRegDword(RegRoot root, std::string_view sub_key, std::string_view name,
                   uint64_t number);
// True when the value exists under HKLM with type REG_QWORD (its number is read with
// ReadRegDword).
bool ReadRegQword(std::string_view sub_key, std::string_view name);
// Deletes the named values of an HKCU key; true when the key is missing or every name was
// deleted or already absent. Every name is tried even after a failure.
bool DeleteRegValue(std::string_view sub_key, const std::vector<std::string>& names);
// Deletes the key with all its sub-keys, deepest first; true when the key is gone or never
// existed. An empty path (the hive itself) is refused with false and nothing is deleted.
bool DeleteRegKeyTree(RegRoot root, std::string_view sub_key);

}  // namespace base
