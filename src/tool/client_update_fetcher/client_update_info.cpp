#include "src/tool/client_update_fetcher/client_update_info.h"

#include <array>

#include "platform/core/paths.h"

namespace data {

namespace {

// Names Windows gives to devices in every folder, with or without an extension.
bool IsDeviceName(std::string_view name) {
  const std::string base = platform::ToUpperAscii(name.substr(0, name.find('.')));
  static constexpr std::array<const char*, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kFixed)
    if (base == d) return true;
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '0' &&
         base[3] <= '9';
}

}  // namespace

std::optional<ComponentName> ComponentName::Parse(std::string_view text) {
  if (!platform::IsPlainName(text)) return std::nullopt;
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7F || std::string_view("<>\"|?*").find(static_cast<char>(ch)) != std::string_view::npos)
      return std::nullopt;
  if (text.back() == '.' || text.back() == ' ') return std::nullopt;
  if (IsDeviceName(text)) return std::nullopt;
  return ComponentName(std::string(text));
}

}  // namespace data

data::Component ComponentFromJson(const nlohmann::json& j) {
  // The name is not quoted: it is outside text of any length.
  std::optional<data::ComponentName> checked = data::ComponentName::Parse(j.at("name").get<std::string>());
  if (!checked) throw nlohmann::json::type_error::create(302, "component name is not a plain file name", &j);
  data::Component comp{.size = j.at("size").get<uint64_t>(),
                       .type = j.at("type").get<int32_t>(),
                       .name = std::move(*checked),
                       .url = j.at("url").get<std::string>(),
                       .md5 = j.at("md5").get<std::string>(),
                       .version = j.at("version").get<std::string>()};
  return comp;
}

void ClientUpdateInfoFromJson(const nlohmann::json& j, data::ClientUpdateInfo& info) {
  data::ClientUpdateInfo out;
  out.version = j.at("version").get<std::string>();
  if (j.contains("exp_id")) out.exp_id = j.at("exp_id").get<std::string>();
  // Only an array is a list: iterating an object would take its values as components.
  const nlohmann::json& list = j.at("components");
  if (!list.is_array())
    throw nlohmann::json::type_error::create(302, std::string("components is ") + list.type_name() + ", not an array",
                                             &list);
  for (const auto& c : list) out.components.push_back(ComponentFromJson(c));
  info = std::move(out);
}
