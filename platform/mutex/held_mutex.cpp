/*
 * Maps held-mutex calls onto ObjectLifetime files of kind "mutex". Each call turns the name into a
 * path with NamedObjectPath, then creates the object, joins it or only tests its holders.
 */
#include "platform/mutex/held_mutex.h"

#include <string>

#include "platform/core/files.h"

namespace platform {

void RemoveAbandonedHeldMutexes() { RemoveAbandonedObjectFiles("mutex"); }

uint32_t HeldMutex::Create(std::string_view name) {
  // Any handle already open is dropped first, so a failed call leaves this object closed.
  lifetime_.Close();
  std::string path;
  if (uint32_t rc = NamedObjectPath(name, "mutex", &path)) return rc;
  bool created = false;
  if (uint32_t rc = lifetime_.Open(path, ObjectLifetime::Mode::kCreate, &created)) return rc;
  return created ? kErrorSuccess : kErrorAlreadyExists;
}

uint32_t HeldMutex::Open(std::string_view name) {
  lifetime_.Close();
  std::string path;
  if (uint32_t rc = NamedObjectPath(name, "mutex", &path)) return rc;
  bool created = false;
  return lifetime_.Open(path, ObjectLifetime::Mode::kOpenExisting, &created);
}

bool HeldMutex::IsHeld(std::string_view name) {
  std::string path;
  return NamedObjectPath(name, "mutex", &path) == 0 && ObjectHasHolders(path);
}

}  // namespace platform
