#include "src/tool/client_update_fetcher/client_update_info.h"

#include "platform/core/paths.h"
#include "src/base/text/json.h"

namespace data {

std::optional<ComponentName> ComponentName::Parse(std::string_view text) {
  if (!platform::IsWindowsSafeName(text)) return std::nullopt;
  return ComponentName(std::string(text));
}

}  // namespace data

data::Component ComponentFromJson(const nlohmann::json& j) {
  // The name is not quoted: it is outside text of any length.
  std::optional<data::ComponentName> checked = data::ComponentName::Parse(j.at("name").get<std::string>());
  if (!checked) throw nlohmann::json::type_error::create(302, "component name is not a plain file name", &j);
  // Sizes and types are any JSON number, as the project's other number fields: a float is
  // taken cut toward zero (123.0 is 123, as many JSON writers write every number). A value
  // that does not fit (a negative size, a size above 2^63 - 1, which no file can have, a type
  // beyond 32 bits), a boolean or text refuses the list like a bad name instead of being
  // converted.
  const nlohmann::json& size = j.at("size");
  const uint64_t bytes = base::JsonIntegerOrThrow<uint64_t>(size, true);
  if (bytes > data::kMaxComponentBytes)
    throw nlohmann::json::out_of_range::create(406, "size no file can have: " + size.dump(), &size);
  data::Component comp{.size = bytes,
                       .type = base::JsonIntegerOrThrow<int32_t>(j.at("type"), true),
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
  // The job adds the sizes up for its download progress: a list whose sizes together pass
  // what one file can have is refused as one such size is, so that the sum never wraps.
  uint64_t total = 0;
  for (const auto& c : list) {
    out.components.push_back(ComponentFromJson(c));
    total += out.components.back().size;  // both at most 2^63 - 1: the sum does not wrap
    if (total > data::kMaxComponentBytes)
      throw nlohmann::json::out_of_range::create(406, "sizes no files can have together", &list);
  }
  info = std::move(out);
}
