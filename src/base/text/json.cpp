/*
 * Forwards parsing to the platform's depth-bounded parser. Dumps compactly with indent -1, writes
 * non-ASCII as UTF-8, and replaces invalid UTF-8 instead of throwing.
 */
#include "src/base/text/json.h"

#include "platform/core/json.h"

namespace base {

nlohmann::json ParseJson(std::string_view text, std::size_t max_depth) {
  return platform::ParseJson(text, max_depth);
}

nlohmann::json ParseJsonOrDiscarded(std::string_view text, std::size_t max_depth) {
  return platform::ParseJsonOrDiscarded(text, max_depth);
}

std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base
