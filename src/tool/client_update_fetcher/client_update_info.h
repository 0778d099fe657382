// The component list that the back end answers for a first install, and its JSON form,
// shared by the install jobs, the component-list request and the local cache of an answer.
// Records are plain values; the readers are stateless and any thread may call them.
//
// A component's name comes from the back end (or from the cached copy of its answer) and is
// turned into paths: the archive "<download folder>\<name>.7z" and the unpack folder
// "<data folder>\Component\<name>". The reader checks it once, where the list enters, and
// hands it on as a ComponentName, which can only hold a plain file name; the places that
// make paths take that type (ArchivePath, ComponentFolder in src/impl).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace data {

// A component name that names one entry inside its folder: a Windows-safe name
// (platform::IsWindowsSafeName, the check the archive kit applies to each entry name too):
// not empty, not "." or "..", no separator, drive colon, wildcard or control character, no
// trailing dot or space (which Windows drops), and not a device name ("CON", "NUL.7z",
// "COM\xC2\xB9"). "MorvaneStore" -> a name; "..\x", "C:\Windows\evil", "\\?\C:\x", "a/b" -> none.
class ComponentName {
 public:
  static std::optional<ComponentName> Parse(std::string_view text);

  const std::string& text() const { return text_; }
  bool operator==(const ComponentName& other) const = default;
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  explicit ComponentName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Writes the name's text (tests print names).
inline std::ostream& operator<<(std::ostream& os, const ComponentName& name) { return os << name.text(); }

// The most bytes a file can have (a file offset is signed 64 bits): the bound of one
// component's size and of the sizes of a whole list together.
inline constexpr uint64_t kMaxComponentBytes = 0x7FFF'FFFF'FFFF'FFFFull;

struct Component {
  uint64_t size = 0;  // at most kMaxComponentBytes
  int32_t type = 0;  // ComponentType
  ComponentName name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

}  // namespace data

// The record read from `j`; raises the JSON library's type or out-of-range exception when a
// required key is missing or has the wrong type, when "components" is not an array, when a
// component's "size" is not a JSON number of 0 to 2^63-1 (kMaxComponentBytes) or its "type"
// not one of 32 bits (a float counts cut toward zero: 123.0 is 123, 1.5 is 1), when the sizes
// of the list add up to more than 2^63-1, or when a component's name is not a plain file name
// (the whole list is refused: nothing of it may be used). "exp_id" is read only when present.
data::Component ComponentFromJson(const nlohmann::json& j);
void ClientUpdateInfoFromJson(const nlohmann::json& j, data::ClientUpdateInfo& info);
