/*
 * Builds state on the start-up tests' simulated machine. AddDrive makes the drive's folder under
 * the machine root and stores each of its facts under /drives/<letter>. InstallProduct records the
 * version in the registry and puts stub program files in the versioned application folder, so code
 * that looks for an installed client finds one.
 */
#include "tests/startup/startup_fixture.h"

#include <filesystem>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "src/base/registry/registry.h"

namespace startup_test {

void AddDrive(const DriveFacts& d) {
  // The folder is made before any fact, so a drive added with only a letter still exists on disk.
  std::filesystem::create_directories(platform::MachineRoot() + "/drives/" + d.letter);
  const std::string base = std::string("/drives/") + d.letter;
  platform::SetFact(base + "/file_system", d.file_system);
  platform::SetFact(base + "/type", d.type);
  platform::SetFact(base + "/bus", d.bus);
  platform::SetFact(base + "/ssd", d.ssd);
  // Zero sizes are not stored, so drives made without sizes have no free_bytes or total_bytes fact
  // at all.
  if (d.free_bytes) platform::SetFact(base + "/free_bytes", d.free_bytes);
  if (d.total_bytes) platform::SetFact(base + "/total_bytes", d.total_bytes);
}

void InstallProduct(const std::string& version, bool store_ui) {
  using platform::RegHive;
  // The version goes under both the nested key and the product key.
  base::WriteRegString(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane\\Morvane", "Version",
                       version);
  base::WriteRegString(RegHive::kLocalMachine, "SOFTWARE\\Veltrix\\Morvane", "Version", version);
  const std::string dir = "C:\\Program Files\\Veltrix\\Morvane\\Application\\" + version;
  platform::CreateDirectories(dir);
  platform::WriteFileBytes(platform::JoinPath(dir, "MorvaneStore.exe"), "store");
  platform::WriteFileBytes(platform::JoinPath(dir, "Morvane.exe"), "main");
  // The files hold short placeholder text; only their names and presence matter to the tests.
  if (store_ui) platform::WriteFileBytes(platform::JoinPath(dir, "store_ui_dll.dll"), "ui");
}

}  // namespace startup_test
