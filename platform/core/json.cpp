#include "platform/core/json.h"

#include <string>

namespace platform {

nlohmann::json ParseJson(std::string_view text, std::size_t max_depth) {
  using json = nlohmann::json;
  // The callback sees the depth of every opening bracket before its contents are read; the
  // parser itself does not recurse, so refusing there bounds everything built afterwards.
  std::size_t position = 0;
  json::parser_callback_t guard = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth) {
      throw json::parse_error::create(
          101, position, "nesting deeper than " + std::to_string(max_depth) + " levels",
          static_cast<const json*>(nullptr));
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), guard);
}

nlohmann::json ParseJsonOrDiscarded(std::string_view text, std::size_t max_depth) {
  try {
    return ParseJson(text, max_depth);
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace platform
