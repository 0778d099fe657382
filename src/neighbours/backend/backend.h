// Stand-ins for the back-end requests that start-up and the first install use, until the
// back-end subsystem replaces them under the same names: there is no back end to ask yet,
// so they answer nothing. The app detail's caller then assumes the default space
// requirement; the component list fails as an unreachable back end does (error code 1).
// Stateless; any thread may call.
#pragma once

#include <optional>
#include <string>

#include "src/tool/client_update_fetcher/client_update_info.h"

// The "data" of the app-detail answer as compact JSON text, or none.
std::optional<std::string> RequestAppInfo(const std::string& pkg_name);

// The component list; none, with the configuration's error_code set to 1.
std::optional<data::ClientUpdateInfo> RequestClientUpdateInfo();
