// The continue-install task: the installer parameters of a run that still has to pass the
// environment check, kept in "task.json" of the data folder's "continue_install_task"
// folder, and the per-user Run value that starts the launcher (and through it the installer
// with "auto-continue-install") at the next logon.
//
// A task is saved with count 1 or 2 at most: a save with count 3 or more is refused, so an
// installation is continued at most twice. Every operation reports the
// "auto_continue_install" event and returns its failures; nothing throws. Called from the
// main thread at start-up and from the installer window's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace auto_continue_install {

struct ContinueInstallTask {
  int32_t count = 0;
  std::string installer_param;  // install JSON text
  std::string display_name;
  uint32_t timestamp = 0;
};

constexpr int32_t kMaxSaves = 3;
// A task is a few KB; a file above this is not read and counts as no task.
constexpr size_t kMaxTaskFileBytes = 1 << 20;

// Actions of the event.
constexpr int kActionRemoved = 1;
constexpr int kActionSaved = 2;
constexpr int kActionRead = 3;
constexpr int kActionAbort = 5;

// Results of kActionSaved.
constexpr int kSaveError = 0;
constexpr int kSaveWritten = 1;
constexpr int kSaveNoDataFolder = 2;
constexpr int kSaveRefusedAtLimit = 3;

// Reports "auto_continue_install" (without the common parameters) with app_id and pkgname
// (both the "app_id" of the parameter text), action, proc_name, result, from_source, count
// and extra_code.
void report(int action, int result, const std::string& installer_param, int32_t count,
            int32_t extra_code);

// HKCU "...\CurrentVersion\Run" value "MorvaneInstaller" starting the launcher.
bool RegisterAutoContinueRun();
// The Run value's data: the quoted launcher path and its options.
std::string AutoContinueRunCommand();

bool SaveContinueInstallTaskInfo(const ContinueInstallTask& task);
// Deletes the Run value and what stands at the task's name: a file, a link (not what it
// points to), a pipe, an empty folder.
void RemoveContinueInstallTask(const std::string& installer_param, int32_t count,
                               int32_t extra_code);
// The task, when a regular file of at most kMaxTaskFileBytes holding the four keys with
// their types stands at its name; never blocks on what else may stand there.
std::optional<ContinueInstallTask> TryGetContinueInstallTaskInfo();

// Path of "task.json" under the data folder.
std::string ContinueInstallTaskPath();

}  // namespace auto_continue_install
