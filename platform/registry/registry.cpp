#include "platform/registry/registry.h"

namespace platform {

std::optional<RegHive> ParseRegHive(std::string_view) { return std::nullopt; }
std::string RegHiveName(RegHive) { return {}; }
std::optional<std::pair<RegHive, std::string>> ParseRegPath(std::string_view) { return std::nullopt; }
std::string RegTypeName(uint32_t) { return {}; }
std::optional<uint32_t> ParseRegType(std::string_view) { return std::nullopt; }
uint32_t RegCreateKey(RegHive, std::string_view, bool*) { return kErrorRegistryIo; }
uint32_t RegOpenKey(RegHive, std::string_view) { return kErrorRegistryIo; }
bool RegKeyExists(RegHive, std::string_view) { return false; }
uint32_t RegSetValue(RegHive, std::string_view, std::string_view, uint32_t, std::string_view) { return kErrorRegistryIo; }
uint32_t RegQueryValue(RegHive, std::string_view, std::string_view, uint32_t*, std::string*) { return kErrorRegistryIo; }
uint32_t RegDeleteValue(RegHive, std::string_view, std::string_view) { return kErrorRegistryIo; }
uint32_t RegDeleteKey(RegHive, std::string_view) { return kErrorRegistryIo; }
uint32_t RegEnumKey(RegHive, std::string_view, uint32_t, std::string*) { return kErrorRegistryIo; }
uint32_t RegEnumValue(RegHive, std::string_view, uint32_t, std::string*, uint32_t*, std::string*) { return kErrorRegistryIo; }
std::vector<std::string> RegSubKeys(RegHive, std::string_view) { return {}; }
std::vector<RegValue> RegValues(RegHive, std::string_view) { return {}; }
std::string RegSzData(std::string_view) { return {}; }
std::string RegMultiSzData(const std::vector<std::string>&) { return {}; }
std::string Utf8ToUtf16Le(std::string_view) { return {}; }
std::string Utf16LeToUtf8(std::string_view) { return {}; }
std::string RegSzText(std::string_view) { return {}; }
std::vector<std::string> RegMultiSzTexts(std::string_view) { return {}; }
uint32_t RegWriteString(RegHive, std::string_view, std::string_view, std::string_view, uint32_t) { return kErrorRegistryIo; }
std::optional<std::string> RegReadString(RegHive, std::string_view, std::string_view) { return std::nullopt; }
uint32_t RegWriteDword(RegHive, std::string_view, std::string_view, uint32_t) { return kErrorRegistryIo; }
std::optional<uint32_t> RegReadDword(RegHive, std::string_view, std::string_view) { return std::nullopt; }
uint32_t RegWriteQword(RegHive, std::string_view, std::string_view, uint64_t) { return kErrorRegistryIo; }
std::optional<uint64_t> RegReadQword(RegHive, std::string_view, std::string_view) { return std::nullopt; }

}  // namespace platform
