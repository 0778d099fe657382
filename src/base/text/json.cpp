#include "src/base/text/json.h"

#include "platform/core/json.h"

namespace base {

nlohmann::json ParseJson(std::string_view text, std::size_t max_depth) {
  return platform::ParseJson(text, max_depth);
}

nlohmann::json ParseJsonOrDiscarded(std::string_view text, std::size_t max_depth) {
  return platform::ParseJsonOrDiscarded(text, max_depth);
}

}  // namespace base
