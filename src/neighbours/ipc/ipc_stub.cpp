/*
 * Keeps IPC state in a singleton that is never destroyed. InitIpcOnce records the client type and
 * marks it running once per process, and IpcShutdown logs and clears running only when it was set.
 */
#include "src/neighbours/ipc/ipc_stub.h"

#include <mutex>

#include "src/logger/file_logger.h"

namespace ipc {

IpcContext& IpcContext::Instance() {
  static IpcContext* c = new IpcContext();
  return *c;
}

void InitIpcOnce(IpcContext& context, ClientType own_type) {
  static std::once_flag once;
  std::call_once(once, [&] {
    context.own_type_ = own_type;
    context.running_ = true;
    MORVANE_LOG("ipc started as client type {}", static_cast<int32_t>(own_type));
  });
}

void IpcShutdown(IpcContext& context, bool save_statistics) {
  if (!context.running_) return;
  context.running_ = false;
  MORVANE_LOG("ipc stopped, client type {}, statistics saved: {}", context.own_type_,
              save_statistics);
}

}  // namespace ipc
