/*
 * Decides the distribution channel and provides the Sarvo identifier, the report application key
 * and small JSON helpers. SarvoIdentity wraps one SarvoLibrary. InitSarvo tries two Init
 * configurations under init_mu_ and remembers success. GetSarvoId caches the first non-empty
 * identifier under id_mu_, and GetSarvoIdParam keeps its own copy under param_mu_. The free
 * functions forward to the process-wide instances, and the two *IfNotTesk functions return empty
 * text under the Tesk channel.
 */
#include "src/common/sarvo_tesk/sarvo_tesk.h"

#include <fmt/format.h>

#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "platform/resources/resources.h"
#include "report_sdk/src/report/device_id/device_id.h"
#include "src/base/shell/shell.h"
#include "src/common/sarvo_tesk/sdk_channel.h"
#include "src/logger/file_logger.h"

namespace sarvo_tesk {

namespace {

constexpr char kDefaultAppKey[] = "MVU5G4ZBGTIKZAI9";

}  // namespace

bool SarvoTesk::isTesk() {
  // A static initialised by a lambda runs once, thread-safely, so the channel lookup and its log
  // line happen once per process.
  static const bool tesk = [] {
    const int32_t kind = sdk_channel::GetDefaultChannelInterface()->GetChannelInfo().kind;
    const bool is_tesk = kind != 1;
    MORVANE_LOG("[{}]process \"{}\" isTesk: {}, sdk_channel: {}", "sarvo_tesk::SarvoTesk::isTesk",
                platform::ModuleFilePath(), is_tesk ? "true" : "false", kind);
    return is_tesk;
  }();
  return tesk;
}

std::string ReportAppKey() {
  auto v = platform::SettingAt("/report/app_key");
  // A missing, non-string or empty setting falls back to kDefaultAppKey.
  return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : kDefaultAppKey;
}

SarvoIdentity::SarvoIdentity(SarvoLibrary& library, Sources sources)
    : library_(library), sources_(std::move(sources)) {}

SarvoIdentity& SarvoIdentity::Instance() {
  static SarvoIdentity identity(SarvoLibrary::Instance(),
                                Sources{[] { return base::GetModuleDirectory(); },
                                        [] { return InitDeviceId(); }});
  return identity;
}

bool SarvoIdentity::InitSarvo() {
  std::lock_guard lock(init_mu_);
  if (init_ok_) return true;
  std::map<std::string, std::string> params{{"GUID", sources_.device_id()}};
  bool ok = library_.Init(std::move(params), true, sources_.module_folder()) == 0;
  // The fallback passes an empty folder, which LoadLocked takes as the executable's folder, and an
  // empty map, which gives empty JSON text. If the first attempt already loaded the library,
  // loading is skipped and only "a1" is called again.
  if (!ok) ok = library_.Init({}, false, std::string()) == 0;
  init_ok_ = ok;
  return ok;
}

std::string SarvoIdentity::GetSarvoId() {
  {
    std::lock_guard lock(id_mu_);
    // A cached identifier returns here without touching the library.
    if (!id_.empty()) return id_;
  }
  // InitSarvo is called while id_mu_ is not held, so id_mu_ is never held together with the init
  // mutexes.
  if (!InitSarvo()) return {};
  std::lock_guard lock(id_mu_);
  // An empty answer is stored too; id_ then stays empty and the next call asks again.
  id_ = library_.GetId();
  return id_;
}

std::string SarvoIdentity::GetSarvoIdParam() {
  std::lock_guard lock(param_mu_);
  // param_mu_ stays held across GetSarvoId, which gives the lock order described in the header.
  if (param_.empty()) param_ = GetSarvoId();
  return param_;
}

bool InitSarvo() { return SarvoIdentity::Instance().InitSarvo(); }
std::string GetSarvoId() { return SarvoIdentity::Instance().GetSarvoId(); }
std::string GetSarvoIdParam() { return SarvoIdentity::Instance().GetSarvoIdParam(); }
std::string GetGuidParam() { return InitDeviceId(); }

std::string JsonEscape(const std::string& text) {
  bool plain = true;
  // A first pass checks whether any byte needs escaping, so most inputs are returned unchanged
  // with no rebuilding.
  for (unsigned char c : text)
    if (c < 0x20 || c == '"' || c == '\\') plain = false;
  if (plain) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04X}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string MapToJsonObject(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ",";
    first = false;
    // Only the value is escaped; a key holding a quote would be emitted as it is.
    out += "\"" + key + "\":\"" + JsonEscape(value) + "\"";
  }
  return out + "}";
}

}  // namespace sarvo_tesk

std::string GetSarvoIdIfNotTesk() {
  return sarvo_tesk::SarvoTesk::isTesk() ? std::string() : sarvo_tesk::GetSarvoId();
}

std::string GetGuidIfNotTesk() {
  return sarvo_tesk::SarvoTesk::isTesk() ? std::string() : InitDeviceId();
}
