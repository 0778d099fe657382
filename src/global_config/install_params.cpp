#include "src/global_config/install_params.h"

#include <type_traits>

#include "src/base/text/json.h"

namespace {

using json = nlohmann::json;

[[noreturn]] void Mismatch(const char* key, const json& value) {
  throw json::type_error::create(
      302, std::string("type must be the declared one for \"") + key + "\", but is " +
               value.type_name(),
      nullptr);
}

// How a field takes its JSON value. Flag fields also take true and false as 1 and 0; the
// record writes them as the unsigned number of their 32 bits (-1 as 4294967295), so they
// take that form back as those bits.
enum class Accept { kNumber, kNumberOrBoolean };

// JSON numbers (integer, unsigned, float cut toward zero) into integer type T. A number with
// no value in T (an integer or a cut float out of T's range, a negative one for an unsigned
// T) is a mismatch, never a wrapped value.
template <typename T>
T ReadNumber(const char* key, const json& v, Accept accept) {
  if (accept == Accept::kNumberOrBoolean) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (auto bits = base::JsonInteger<std::make_unsigned_t<T>>(v)) return static_cast<T>(*bits);
  }
  if (auto n = base::JsonIntegerOrCutFloat<T>(v)) return *n;
  Mismatch(key, v);
}

template <typename T>
void Num(const json& j, const char* key, std::optional<T>& field, Accept accept = Accept::kNumber) {
  auto it = j.find(key);
  if (it == j.end()) return;
  field = ReadNumber<T>(key, *it, accept);
}

void Text(const json& j, const char* key, std::optional<std::string>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_string()) Mismatch(key, *it);
  field = it->get<std::string>();
}

void TextList(const json& j, const char* key, std::optional<std::vector<std::string>>& field) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_array()) Mismatch(key, *it);
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (!e.is_string()) Mismatch(key, e);
    out.push_back(e.get<std::string>());
  }
  field = std::move(out);
}

}  // namespace

void from_json(const json& j, InstallParams& p) {
  if (!j.is_object()) return;
  Num(j, "channel_id", p.channel_id);
  Num(j, "build_id", p.build_id);
  Text(j, "source_trace", p.source_trace);
  Text(j, "version", p.version);
  Num(j, "client_type", p.client_type);
  Text(j, "morvane_main_version", p.morvane_main_version);
  Num(j, "app_type", p.app_type);
  Text(j, "app_id", p.app_id);
  Text(j, "display_name", p.display_name);
  Num(j, "auto_start_market", p.auto_start_market, Accept::kNumberOrBoolean);
  Num(j, "create_desktop_link", p.create_desktop_link, Accept::kNumberOrBoolean);
  Num(j, "create_start_menu_link", p.create_start_menu_link, Accept::kNumberOrBoolean);
  Text(j, "client_pseudo_protocol", p.client_pseudo_protocol);
  TextList(j, "carousel_image_url", p.carousel_image_url);
  Num(j, "install_mode", p.install_mode);
  Num(j, "pullup_type", p.pullup_type);
  Num(j, "app_pullup_type", p.app_pullup_type);
  Num(j, "install_priority", p.install_priority);
  if (auto it = j.find("report_info"); it != j.end()) p.report_info = *it;
  Num(j, "ctrl_code", p.ctrl_code, Accept::kNumberOrBoolean);
}

bool InstallParamsFromJson(const json& j, InstallParams& params, std::string* error) {
  try {
    from_json(j, params);
    return true;
  } catch (const json::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

json InstallParamsToJson(const InstallParams& p) {
  json j;  // null until the first key
  auto u32 = [](int32_t v) { return static_cast<uint32_t>(v); };
  if (p.channel_id) j["channel_id"] = *p.channel_id;
  if (p.build_id) j["build_id"] = *p.build_id;
  if (p.source_trace) j["source_trace"] = *p.source_trace;
  if (p.version) j["version"] = *p.version;
  if (p.client_type) j["client_type"] = *p.client_type;
  if (p.morvane_main_version) j["morvane_main_version"] = *p.morvane_main_version;
  if (p.app_type) j["app_type"] = *p.app_type;
  if (p.app_id) j["app_id"] = *p.app_id;
  if (p.display_name) j["display_name"] = *p.display_name;
  if (p.auto_start_market) j["auto_start_market"] = u32(*p.auto_start_market);
  if (p.create_desktop_link) j["create_desktop_link"] = u32(*p.create_desktop_link);
  if (p.create_start_menu_link) j["create_start_menu_link"] = u32(*p.create_start_menu_link);
  if (p.client_pseudo_protocol) j["client_pseudo_protocol"] = *p.client_pseudo_protocol;
  if (p.carousel_image_url) j["carousel_image_url"] = *p.carousel_image_url;
  if (p.install_mode) j["install_mode"] = *p.install_mode;
  if (p.pullup_type) j["pullup_type"] = *p.pullup_type;
  if (p.app_pullup_type) j["app_pullup_type"] = *p.app_pullup_type;
  if (p.install_priority) j["install_priority"] = *p.install_priority;
  if (p.report_info) j["report_info"] = *p.report_info;
  if (p.ctrl_code) j["ctrl_code"] = u32(*p.ctrl_code);
  return j;
}
