// "reg": query, add and delete registry keys and values of the machine, in the manner of
// the Windows console command of that name (switches /v /ve /va /t /d /s /f; output with
// the full hive names and four-blank indents).
#include <fmt/core.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/core/paths.h"
#include "platform/registry/registry.h"
#include "platform/tool/commands.h"

namespace machine_tool {

namespace {

using platform::RegHive;

// Parsed command line: op is lower-cased, hive and key come from the KEY argument, and an absent
// optional means that switch was not given.
struct RegArgs {
  std::string op;
  RegHive hive = RegHive::kLocalMachine;
  std::string key;
  std::optional<std::string> value;  // /v NAME or /ve ("")
  bool all_values = false;           // /va
  std::optional<std::string> type;   // /t
  std::optional<std::string> data;   // /d
  bool recursive = false;            // /s
};

// Full hive name for output; the empty fallback only covers values outside the enumeration.
std::string LongHiveName(RegHive hive) {
  switch (hive) {
    case RegHive::kLocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegHive::kCurrentUser: return "HKEY_CURRENT_USER";
    case RegHive::kClassesRoot: return "HKEY_CLASSES_ROOT";
  }
  return "";
}

// An empty key names the hive itself, giving for example HKEY_CURRENT_USER without a trailing
// backslash.
std::string FullKeyName(RegHive hive, const std::string& key) {
  return key.empty() ? LongHiveName(hive) : LongHiveName(hive) + "\\" + key;
}

int Fail(const std::string& message) {
  fmt::print(stderr, "ERROR: {}\n", message);
  return 1;
}

// Maps the registry layer's codes to the console command's messages; every failure exits 1.
int FailCode(uint32_t code) {
  switch (code) {
    case platform::kErrorFileNotFound:
      return Fail("The system was unable to find the specified registry key or value.");
    case platform::kErrorAccessDenied: return Fail("Access is denied.");
    default: return Fail(fmt::format("The operation failed with error {}.", code));
  }
}

bool IsSwitch(const std::string& a, const char* name) {
  // Accepts / or - as the prefix and ignores case, so /V, -v and /v all match v; the whole rest
  // must equal the name, so /vx matches nothing.
  return (a.size() >= 2 && (a[0] == '/' || a[0] == '-')) && platform::EqualsNoCase(a.substr(1), name);
}

// Needs an operation and a KEY; the operation itself is not checked here, so an unknown one is
// rejected later in RegCommand.
std::optional<RegArgs> Parse(const Args& args, std::string* error) {
  RegArgs r;
  if (args.size() < 2) {
    *error = "usage: morvane-machine reg query|add|delete KEY [switches]";
    return std::nullopt;
  }
  r.op = platform::ToLowerAscii(args[0]);
  auto path = platform::ParseRegPath(args[1]);
  if (!path) {
    *error = fmt::format("Invalid key name \"{}\".", args[1]);
    return std::nullopt;
  }
  r.hive = path->first;
  r.key = path->second;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next word as the switch's value; when none is left the switch fails to match
    // and the loop ends in the syntax error.
    auto next = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    // A later switch overwrites an earlier one, so /v A /ve leaves the default value selected.
    if (IsSwitch(a, "v") && next(&v)) {
      r.value = v;
    } else if (IsSwitch(a, "ve")) {
      r.value = "";
    } else if (IsSwitch(a, "va")) {
      r.all_values = true;
    } else if (IsSwitch(a, "t") && next(&v)) {
      r.type = v;
    } else if (IsSwitch(a, "d") && next(&v)) {
      r.data = v;
    } else if (IsSwitch(a, "s")) {
      r.recursive = true;
    } else if (IsSwitch(a, "f")) {
      // Never prompts anyway.
    } else {
      *error = fmt::format("Invalid syntax near \"{}\".", a);
      return std::nullopt;
    }
  }
  return r;
}

std::string Hex(const std::string& data) {
  std::string out;
  for (unsigned char c : data) out += fmt::format("{:02X}", c);
  return out;
}

// Reads up to eight bytes, least significant first: bytes 10 27 give 0x2710.
uint64_t LittleEndian(const std::string& data) {
  uint64_t v = 0;
  for (size_t i = 0; i < data.size() && i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  return v;
}

std::string FormatData(uint32_t type, const std::string& data) {
  switch (type) {
    case platform::kRegSz:
    case platform::kRegExpandSz: return platform::RegSzText(data);
    case platform::kRegDword:
    // Numbers print in lower-case hex, so a DWORD of 10000 shows as 0x2710.
    case platform::kRegQword: return fmt::format("0x{:x}", LittleEndian(data));
    case platform::kRegMultiSz: {
      std::string out;
      for (const auto& t : platform::RegMultiSzTexts(data)) {
        // Strings are joined by the two characters backslash and zero, the same form Add splits
        // on.
        if (!out.empty()) out += "\\0";
        out += t;
      }
      return out;
    }
    default: return Hex(data);
  }
}

void PrintValue(const platform::RegValue& v) {
  fmt::print("    {}    {}    {}\n", v.name.empty() ? "(Default)" : v.name,
             platform::RegTypeName(v.type), FormatData(v.type, v.data));
}

// Prints the values and then the subkeys; without recursion each subkey appears only as its name
// line.
void PrintKey(RegHive hive, const std::string& key, bool recursive) {
  fmt::print("\n{}\n", FullKeyName(hive, key));
  for (const auto& v : platform::RegValues(hive, key)) PrintValue(v);
  for (const auto& sub : platform::RegSubKeys(hive, key)) {
    std::string child = key.empty() ? sub : key + "\\" + sub;
    if (recursive)
      PrintKey(hive, child, true);
    else
      fmt::print("\n{}\n", FullKeyName(hive, child));
  }
}

int Query(const RegArgs& r) {
  if (!platform::RegKeyExists(r.hive, r.key)) return FailCode(platform::kErrorFileNotFound);
  if (r.value) {
    uint32_t type = 0;
    std::string data;
    // A missing value returns the layer's code here, after the key itself was found to exist.
    if (uint32_t e = platform::RegQueryValue(r.hive, r.key, *r.value, &type, &data)) return FailCode(e);
    // Shown under its stored spelling.
    std::string name = *r.value;
    // Rescans the key so the printed name matches a stored one that differs only in case; the last
    // such match wins, and the typed name stays if none matches.
    for (const auto& v : platform::RegValues(r.hive, r.key))
      if (platform::EqualsNoCase(v.name, name)) name = v.name;
    fmt::print("\n{}\n", FullKeyName(r.hive, r.key));
    PrintValue({name, type, data});
    return 0;
  }
  PrintKey(r.hive, r.key, r.recursive);
  return 0;
}

// Number data: decimal, or hexadecimal after "0x".
std::optional<uint64_t> ParseNumber(const std::string& s, uint64_t max) {
  // A leading minus is refused outright; base 0 lets strtoull read hexadecimal after 0x.
  if (s.empty() || s[0] == '-') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // Overflow sets errno, trailing characters leave end short of the terminator, and max keeps
  // DWORDs to 32 bits, so 4294967296 fails for REG_DWORD.
  if (errno != 0 || *end != '\0' || v > max) return std::nullopt;
  return v;
}

std::optional<std::string> ParseHex(const std::string& s) {
  // Two hex digits make one byte, so an odd length fails; the isxdigit test on the first digit
  // rejects pairs that strtol would accept, such as +F.
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string byte = s.substr(i, 2);
    long v = std::strtol(byte.c_str(), &end, 16);
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(byte[0]))) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// Writes the low n bytes least significant first, so 10000 with n of 4 gives 10 27 00 00.
std::string LittleEndianBytes(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

int Add(const RegArgs& r) {
  // Without /v or /ve only the key is created, and /t or /d given alone is refused.
  if (!r.value) {
    if (r.type || r.data) return Fail("/t and /d need /v NAME or /ve.");
    if (uint32_t e = platform::RegCreateKey(r.hive, r.key)) return FailCode(e);
    fmt::print("The operation completed successfully.\n");
    return 0;
  }
  // The type defaults to REG_SZ and the data to empty text.
  auto type = platform::ParseRegType(r.type.value_or("REG_SZ"));
  if (!type) return Fail(fmt::format("Invalid type \"{}\".", *r.type));
  const std::string text = r.data.value_or("");
  std::string data;
  switch (*type) {
    case platform::kRegSz:
    case platform::kRegExpandSz: data = platform::RegSzData(text); break;
    case platform::kRegDword:
    case platform::kRegQword: {
      bool dword = *type == platform::kRegDword;
      // Empty data stores zero; the bound keeps DWORDs to 32 bits.
      auto n = ParseNumber(text.empty() ? "0" : text, dword ? 0xFFFFFFFFull : ~0ull);
      if (!n) return Fail(fmt::format("Invalid number \"{}\".", text));
      data = LittleEndianBytes(*n, dword ? 4 : 8);
      break;
    }
    case platform::kRegMultiSz: {
      std::vector<std::string> parts;
      size_t start = 0;
      // Splits on backslash zero: a\0b gives a and b, empty data gives no strings, and a trailing
      // separator adds a final empty string.
      while (!text.empty()) {
        size_t sep = text.find("\\0", start);
        parts.push_back(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 2;
      }
      data = platform::RegMultiSzData(parts);
      break;
    }
    default: {
      // Every other type takes the data as hex bytes, so 0A0B stores two bytes.
      auto bytes = ParseHex(text);
      if (!bytes) return Fail(fmt::format("Invalid hexadecimal data \"{}\".", text));
      data = *bytes;
    }
  }
  if (uint32_t e = platform::RegSetValue(r.hive, r.key, *r.value, *type, data)) return FailCode(e);
  fmt::print("The operation completed successfully.\n");
  return 0;
}

// Deletes a key with everything below it, deepest first.
uint32_t DeleteTree(RegHive hive, const std::string& key) {
  // The first failing delete stops the walk and its code is returned; keys already removed stay
  // removed.
  for (const auto& sub : platform::RegSubKeys(hive, key)) {
    if (uint32_t e = DeleteTree(hive, key.empty() ? sub : key + "\\" + sub)) return e;
  }
  return platform::RegDeleteKey(hive, key);
}

int Delete(const RegArgs& r) {
  if (r.value) {
    // /v takes precedence over /va, and both over deleting the key, when several are given.
    if (uint32_t e = platform::RegDeleteValue(r.hive, r.key, *r.value)) return FailCode(e);
  } else if (r.all_values) {
    if (!platform::RegKeyExists(r.hive, r.key)) return FailCode(platform::kErrorFileNotFound);
    // Values are deleted one by one, stopping at the first failure.
    for (const auto& v : platform::RegValues(r.hive, r.key)) {
      if (uint32_t e = platform::RegDeleteValue(r.hive, r.key, v.name)) return FailCode(e);
    }
  } else {
    // Refuses to delete a hive root, reporting access denied.
    if (r.key.empty()) return FailCode(platform::kErrorAccessDenied);
    if (!platform::RegKeyExists(r.hive, r.key)) return FailCode(platform::kErrorFileNotFound);
    if (uint32_t e = DeleteTree(r.hive, r.key)) return FailCode(e);
  }
  fmt::print("The operation completed successfully.\n");
  return 0;
}

}  // namespace

// Parse errors and unknown operations exit 2; failed operations exit 1 through Fail.
int RegCommand(const Args& args) {
  std::string error;
  auto r = Parse(args, &error);
  if (!r) {
    fmt::print(stderr, "{}\n", error);
    return 2;
  }
  if (r->op == "query") return Query(*r);
  if (r->op == "add") return Add(*r);
  if (r->op == "delete") return Delete(*r);
  fmt::print(stderr, "usage: morvane-machine reg query|add|delete KEY [switches]\n");
  return 2;
}

}  // namespace machine_tool
