#include "src/impl/install_interface.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "src/base/text/json.h"
#include "src/global_config/global_config.h"
#include "src/ipc/ipc.h"
#include "src/impl/job_log.h"

std::atomic<int64_t> EnvCheckHeartbeatTime{0};

namespace {

// The front end the handlers deliver to. Handler calls hold the lock shared for as long as
// they are inside the front end; withdrawing a front end takes it exclusively.
std::shared_mutex g_target_mu;
IInstallNotify* g_target = nullptr;  // guarded by g_target_mu

// A member read as T, strictly: the JSON library would turn a boolean or a fraction into a
// number and wrap an integer out of range, so numbers are taken only as JSON integers within
// T's range, and anything else is the type (302) or range (406) error of the library.
template <typename T>
T Read(const nlohmann::json& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return base::JsonIntegerOrThrow<T>(v);
  } else {
    return v.get<T>();
  }
}

template <typename T>
void Required(const nlohmann::json& j, const char* key, T& out) {
  out = Read<T>(j.at(key));
}

template <typename T>
void Optional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  if (j.contains(key)) out = Read<T>(j.at(key));
}

template <typename T>
void OptionalOr(const nlohmann::json& j, const char* key, T& out) {
  if (j.contains(key)) out = Read<T>(j.at(key));
}

// Text values must be JSON strings: the library converts nothing else to a string, so a
// number or null is the type error the readers report.
void RequireObject(const nlohmann::json& j) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
}

// Runs `call` on the current front end under the shared lock; false without one.
template <typename F>
bool WithTarget(F&& call) {
  std::shared_lock lk(g_target_mu);
  if (!g_target) return false;
  call(*g_target);
  return true;
}

// Reads the body as a T and hands it to the current front end; a body that does not read,
// or an error inside the front end, is logged with the record's name and gives false.
template <typename T, typename Call>
bool ReadAndDeliver(const nlohmann::json& data, const char* record, Call call) {
  try {
    const T value = data.get<T>();
    WithTarget([&](IInstallNotify& t) { call(t, value); });
    return true;
  } catch (const std::exception& e) {
    MORVANE_LOG_FN("operator ()", "Json parse error, please check {}, {}", record, e.what());
    return false;
  }
}

}  // namespace

void from_json(const nlohmann::json& j, InstallerAppInstallState& v) {
  RequireObject(j);
  Required(j, "app_id", v.app_id);
  Required(j, "state", v.state);
  Required(j, "progress", v.progress);
  Required(j, "completed_size", v.completed_size);
  Required(j, "total_size", v.total_size);
  Required(j, "download_speed", v.download_speed);
  Required(j, "is_installing_engine", v.is_installing_engine);
  OptionalOr(j, "app_type", v.app_type);
  OptionalOr(j, "engine_name", v.engine_name);
  v.error_code.reset();
}

void from_json(const nlohmann::json& j, InstallCtrl& v) {
  RequireObject(j);
  Required(j, "code", v.code);
  Optional(j, "app_id", v.app_id);
  Optional(j, "source", v.source);
}

void from_json(const nlohmann::json& j, InstallerParams& v) {
  RequireObject(j);
  Required(j, "app_id", v.app_id);
  Required(j, "pseudo_protocol", v.pseudo_protocol);
  Optional(j, "show", v.show);
}

void from_json(const nlohmann::json& j, CheckEnvironmentResultMessage& v) {
  RequireObject(j);
  Required(j, "result", v.result);
  Optional(j, "msg", v.msg);
}

std::optional<uint64_t> ReadQueryStopDownload(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("channel_id")) return std::nullopt;
  return Read<uint64_t>(j.at("channel_id"));
}

bool HandleAppInstallStateMessage(const nlohmann::json& data) {
  return ReadAndDeliver<InstallerAppInstallState>(
      data, "InstallerAppInstallState", [](IInstallNotify& t, const InstallerAppInstallState& v) { t.OnAppInstallState(v); });
}

bool HandleInstallCtrlMessage(const nlohmann::json& data) {
  return ReadAndDeliver<InstallCtrl>(data, "InstallCtrl",
                                     [](IInstallNotify& t, const InstallCtrl& v) { t.OnUserInstallCtrl(v); });
}

bool HandleInstallParamsMessage(const nlohmann::json& data) {
  MORVANE_LOG_FN("operator ()", "InstallParamsChange: {}",
                 base::DumpJson(data));
  return ReadAndDeliver<InstallerParams>(data, "InstallerParams",
                                         [](IInstallNotify& t, const InstallerParams& v) { t.OnInstallParamsChange(v); });
}

bool HandleCheckEnvironmentMessage(const nlohmann::json& data) {
  MORVANE_LOG_FN("operator ()", "check envrionment: {}",
                 base::DumpJson(data));
  try {
    auto message = data.get<CheckEnvironmentResultMessage>();
    InstallStateInfo info;
    switch (message.result) {
      case 1:
        EnvCheckHeartbeatTime.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count(),
                                    std::memory_order_relaxed);
        return true;
      case 2: info.state = kStateEnvCheckCancelled; break;
      case 3: info.state = kStateEnvCheckPassed; break;
      case 4:
        info.state = kStateEnvNotSupported;
        info.message = message.msg;
        break;
      default: return true;
    }
    WithTarget([&](IInstallNotify& t) { t.OnInstallState(info); });
    return true;
  } catch (const std::exception& e) {
    MORVANE_LOG_FN("operator ()", "Json parse error, please check CheckEnvironmentResultMessage, {}", e.what());
    return false;
  }
}

nlohmann::json AnswerChannelQuery(const nlohmann::json& data) {
  // A channel id that is not an unsigned number must not end the process: it stops nothing
  // and is answered null like any other.
  try {
    const std::optional<uint64_t> asked = ReadQueryStopDownload(data);
    GConfig& config = GConfig::Instance();
    if (asked == config.install_params.channel_id) {
      InstallCtrl ctrl;
      ctrl.code = 2;
      ctrl.app_id = config.install_params.app_id.value_or("");
      ctrl.source = config.sdk_product;
      WithTarget([&](IInstallNotify& t) { t.OnUserInstallCtrl(ctrl); });
    }
  } catch (const std::exception& e) {
    MORVANE_LOG_FN("operator ()", "Json parse error, please check QueryStopDownload, {}", e.what());
  }
  return nullptr;
}

IInstallNotify::IInstallNotify() { InitIpc(); }

void IInstallNotify::AttachToMessaging() {
  std::unique_lock lk(g_target_mu);
  detached_ = false;
  g_target = this;
}

IInstallNotify::~IInstallNotify() { DetachFromMessaging(); }

void IInstallNotify::DetachFromMessaging() {
  if (detached_) return;
  detached_ = true;
  std::unique_lock lk(g_target_mu);  // waits for handler calls inside this front end
  if (g_target == this) g_target = nullptr;
}

void IInstallNotify::InitIpc() {
  // The messaging layer keeps an id's first entry: a later call changes nothing.
  {
    ipc::IpcContext& context = ipc::IpcContext::Instance();
    context.handlers().Register({50001, [](ipc::IpcPacketPtr p) { return HandleAppInstallStateMessage(p->data); }, nullptr});
    context.handlers().Register({50002, [](ipc::IpcPacketPtr p) { return HandleInstallCtrlMessage(p->data); }, nullptr});
    if (GConfig::Instance().install_action == 1)
      context.responders().Register({50001, nullptr, [](const nlohmann::json& data) { return AnswerChannelQuery(data); }});
    context.handlers().Register({50004, [](ipc::IpcPacketPtr p) { return HandleInstallParamsMessage(p->data); }, nullptr});
    context.handlers().Register({50005, [](ipc::IpcPacketPtr p) { return HandleCheckEnvironmentMessage(p->data); }, nullptr});
  }
}
