#include "src/base/process/named_mutex.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/files.h"
#include "platform/mutex/held_mutex.h"

namespace base {

namespace {

struct MutexTable {
  std::mutex guard;
  // Full name -> handle; an empty pointer records a name whose creation failed.
  std::map<std::string, std::unique_ptr<platform::HeldMutex>> handles;
};

MutexTable& Table() {
  static MutexTable* t = new MutexTable;  // handles stay open until the process ends
  return *t;
}

std::string FullName(std::string_view name, bool global) {
  return std::string(global ? "Global\\" : "") + std::string(name);
}

}  // namespace

NamedMutexResult TryCreateNamedMutex(std::string_view name, bool global) {
  const std::string full = FullName(name, global);
  {
    platform::HeldMutex probe;
    const uint32_t rc = probe.Open(full);
    // Opened: some holder has it (our probe closes again). Access refused: another user's
    // object by that name, which is what keeps installers of two users apart.
    if (rc == 0 || rc == platform::kErrorAccessDenied) return {NamedMutexOutcome::kTaken, 0};
    if (rc != platform::kErrorFileNotFound) return {NamedMutexOutcome::kProbeFailed, rc};
  }
  auto handle = std::make_unique<platform::HeldMutex>();
  uint32_t rc = handle->Create(full);
  const bool already_exists = rc == platform::kErrorAlreadyExists;
  if (rc != 0 && !already_exists) handle.reset();
  std::lock_guard lk(Table().guard);
  Table().handles[full] = std::move(handle);
  return {already_exists ? NamedMutexOutcome::kTaken : NamedMutexOutcome::kCreated, 0};
}

bool CreateNamedMutex(std::string_view name, bool global) {
  return TryCreateNamedMutex(name, global).outcome != NamedMutexOutcome::kCreated;
}

bool NamedMutexIsHeld(std::string_view name, bool global) {
  return platform::HeldMutex::IsHeld(FullName(name, global));
}

bool ReleaseNamedMutex(std::string_view name, bool global) {
  std::unique_ptr<platform::HeldMutex> handle;
  {
    std::lock_guard lk(Table().guard);
    auto it = Table().handles.find(FullName(name, global));
    if (it == Table().handles.end()) return false;
    handle = std::move(it->second);
    Table().handles.erase(it);
  }
  if (handle) handle->Close();
  return true;
}

const SecurityAttributes* NullDaclSecurityAttributes() {
  static const SecurityAttributes attributes;
  return &attributes;
}

}  // namespace base
