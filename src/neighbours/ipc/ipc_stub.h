// Stand-in for the start and stop of inter-process messaging, until the messaging
// subsystem replaces it under the same names. It records in the log which client type the
// process started as and that it stopped; nothing is received or sent. Main thread only.
#pragma once

#include <cstdint>

namespace ipc {

enum ClientType : int32_t {
  Installer = 10008,
  InstallerDownloader = 10011,
};

class IpcContext {
 public:
  static IpcContext& Instance();
  int32_t own_type() const { return own_type_; }

 private:
  friend void InitIpcOnce(IpcContext& context, ClientType own_type);
  friend void IpcShutdown(IpcContext& context, bool save_statistics);
  int32_t own_type_ = 0;
  bool running_ = false;
};

// Once per process; later calls do nothing.
void InitIpcOnce(IpcContext& context, ClientType own_type);
void IpcShutdown(IpcContext& context, bool save_statistics);

}  // namespace ipc
