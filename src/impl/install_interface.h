// IInstallNotify: the one interface through which a front end learns what happens to the
// installation: job notices (OnInstallState, from the job's worker or the downloader's
// progress task), the store's app-install reports, parameter changes, environment-check
// results and pause/resume/stop requests arriving over messaging.
//
// Messaging: the handlers for messages 50001, 50002, 50004, 50005 (and query 50001 in the
// downloader role) are registered with the process's messaging context once per process;
// they deliver to the front end that is alive at the time. A front end becomes that one
// when it calls AttachToMessaging, last thing in the constructor of the most derived class,
// so no handler reaches a front end still being built; destroying it withdraws it and waits
// for handler calls still running in it, so no handler thread ever uses a front end that is
// gone. A handler whose
// body or front-end call throws logs the parse-error line and returns; nothing ends the
// process. Handlers run on detached messaging threads, concurrently with each other, the
// job's worker and the UI thread; the interface takes no lock of its own around the calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/impl/install_types.h"

// Message 50001: the store's report on the requested app.
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = false;
  int32_t app_type = 0;
  std::string engine_name;
  std::optional<int32_t> error_code;  // no key fills it
};

// Message 50002: 0 resume, 1 pause, 2 stop.
struct InstallCtrl {
  int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

// Message 50004.
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

// Message 50005.
struct CheckEnvironmentResultMessage {
  int32_t result = 0;
  std::optional<std::string> msg;
};

// Readers of the message bodies: required keys present with their type, optional keys (when
// present) of their type. They throw the JSON library's error on a mismatch.
void from_json(const nlohmann::json& j, InstallerAppInstallState& v);
void from_json(const nlohmann::json& j, InstallCtrl& v);
void from_json(const nlohmann::json& j, InstallerParams& v);
void from_json(const nlohmann::json& j, CheckEnvironmentResultMessage& v);
// The stop-download query's channel id; a body that is not an object reads as absent.
std::optional<uint64_t> ReadQueryStopDownload(const nlohmann::json& j);

// Steady-clock nanoseconds of the last environment-check heartbeat, 0 before the first.
extern std::atomic<int64_t> EnvCheckHeartbeatTime;

class IInstallNotify {
 public:
  IInstallNotify();
  virtual ~IInstallNotify();
  IInstallNotify(const IInstallNotify&) = delete;
  IInstallNotify& operator=(const IInstallNotify&) = delete;

  virtual void OnInstallState(const InstallStateInfo& info) = 0;
  virtual void OnAppInstallState(const InstallerAppInstallState& state) = 0;
  virtual void OnInstallParamsChange(const InstallerParams& params) {}
  virtual void* GetWindowHandle() { return nullptr; }
  virtual void OnInstallCtrl(const InstallStateInfo& info) = 0;
  virtual void OnAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  virtual void OnUserInstallCtrl(const InstallCtrl& ctrl) = 0;
  virtual void OnReserved() {}

 protected:
  // Makes this front end the one the messaging handlers deliver to. Called by the most
  // derived class once it is whole (its constructor's last step); until then messages
  // reach no front end.
  void AttachToMessaging();
  // Withdraws this front end from the messaging handlers and waits for handler calls still
  // inside it. A derived front end calls it first thing in its destructor, before its own
  // members go; the base destructor calls it again harmlessly.
  void DetachFromMessaging();

 private:
  void InitIpc();
  bool detached_ = false;
};

// The handlers' bodies, for tests: each reads the body and calls the current front end; the
// result is what the messaging layer receives.
bool HandleAppInstallStateMessage(const nlohmann::json& data);
bool HandleInstallCtrlMessage(const nlohmann::json& data);
bool HandleInstallParamsMessage(const nlohmann::json& data);
bool HandleCheckEnvironmentMessage(const nlohmann::json& data);
nlohmann::json AnswerChannelQuery(const nlohmann::json& data);
