// Stand-in for the app-detail request that start-up uses, until the back-end subsystem
// replaces it under the same name: there is no back end to ask yet, so it answers nothing
// (the caller then assumes the default space requirement). Stateless; any thread may call.
#pragma once

#include <optional>
#include <string>

// The "data" of the app-detail answer as compact JSON text, or none.
std::optional<std::string> RequestAppInfo(const std::string& pkg_name);
