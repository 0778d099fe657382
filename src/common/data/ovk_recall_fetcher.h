// The back end's generic recall service: a command with a business id and its "listS"
// conditions, answered with a queue of items whose first "fieldS" value is what the caller
// wants. One libcurl POST without retry or fallback, on the caller's thread; failures are
// logged and give none. Any thread may call.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// {"condition":{"bid":..,"listS":..},"reqHead":{"cmd":..,"expSceneIds":"92403",
//  "requestId":"<new GUID>","userInfo":{"guid":"<device id>"}}} as compact text.
std::string BuildRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& list_s);

// answer["queue"][0]["items"][0]["fieldS"] (JSON null when a key or element on that path is
// missing) once an answer arrived and parsed; none on a transport failure, a body that is
// not JSON, or a value on the path that cannot be indexed that way.
std::optional<nlohmann::json> FetchOvkRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& list_s);
