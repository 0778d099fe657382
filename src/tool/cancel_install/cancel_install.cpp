/*
 * Starts the main client's Uninstall.exe with the cancel and force options, using the main client
 * root as its working folder.
 */
#include "src/tool/cancel_install/cancel_install.h"

#include <map>

#include "platform/core/files.h"
#include "platform/core/paths.h"
#include "src/base/process/process.h"
#include "src/base/process/strings.h"
#include "src/logger/file_logger.h"
#include "src/product_env/product_env.h"

std::string UninstallerPath() {
  return platform::JoinPath(ProductEnv::Instance().GetComponentRoot(ComponentType::kMainClient), "Uninstall.exe");
}

void Uninstall() {
  const std::map<std::string, std::string> options = {{"cancel-install", "1"}, {"force-uninstall", "1"}};
  const std::string uninstaller = UninstallerPath();
  // Checked first so that a missing uninstaller ends in a log line rather than a failed launch.
  if (!platform::PathExists(uninstaller)) {
    MORVANE_LOG("uninstaller not exist.");
    return;
  }
  constexpr uint8_t kShowNormal = 1;
  base::ShellExecuteAndWait(uninstaller, base::BuildCommandLine(options), false,
                            ProductEnv::Instance().GetComponentRoot(ComponentType::kMainClient), kShowNormal, 0);
}
