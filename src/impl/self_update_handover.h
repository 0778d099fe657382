// What the self-update hand-over leaves for the newer installer: the images it shows in
// place of its own skin and the app's icon, in the resource folder of the app
// (BuildInstallerResPath with the app id as a plain name), which that installer reads when
// it runs with "use-outer-resource".
//
// Threads: the job's worker thread; the skin is the kit's immutable current one.
#pragma once

#include <chrono>
#include <functional>
#include <future>

#include "platform/process/process.h"

// Only for an app to install that did not come from the caller: the skin images
// (ReleaseDuiResource), then "app.ico" with the installer's icon. Failures are logged only.
void ReleaseResourceForSelfUpdate();
// Extracts "img/app_logo.png" and the three "img/main_app_btn_*.png" images from the kit's
// skin zip (names compared ignoring case); a missing entry is logged and the rest written.
void ReleaseDuiResource();

// How long a started newer installer has to show that it runs: 5 s.
inline constexpr std::chrono::milliseconds kNewerInstallerAnswerWait{5000};
// A newer installer alive but still starting is waited for at most this long in all.
inline constexpr std::chrono::milliseconds kNewerInstallerStartUpMost{60000};

// How long an installer's start-up may take before it takes the single-instance mutex, from
// its own time-outs (the app-detail request and its WinHTTP fallback), at most a minute.
std::chrono::milliseconds NewerInstallerStartUpBound();

// The watch's waits, both counted from the start of the newer installer.
struct NewerInstallerWaits {
  std::chrono::milliseconds answer = kNewerInstallerAnswerWait;
  std::chrono::milliseconds start_up = kNewerInstallerStartUpMost;
};
// The product's waits; the settings "/self_update/child_answer_wait_ms" and
// "/self_update/child_start_up_bound_ms" may shorten them (tests), never lengthen them.
NewerInstallerWaits NewerInstallerWaitsFromSettings();

// What a started newer installer did.
enum class NewerInstallerAnswer {
  kAnswered,      // its message came, or (without a window to send it to) it took the installation
  kRunsSilently,  // it holds the installation but its window's message did not come in time
  kEnded,         // it ended first
  kNoAnswer,      // it still runs without the installation past its start-up bound: it hangs
  kStopped,       // the job was stopped while it had neither answered nor taken the installation
};

// Watches the newer installer until it answers, ends or hangs, or the job is stopped
// (`stopped`, looked at every round, so a stop is heard within one). With a window it answers
// with its message; without one (silent, or no display) by taking the single-instance mutex,
// which it does at start-up once it may install (`holds_installation`). When the answer is
// due (`waits.answer`) and it is alive without the installation, it is taken to be starting
// still and watched until `waits.start_up`. A stop finds one that holds the installation
// answered: it has the job. Job's worker thread.
NewerInstallerAnswer WatchNewerInstaller(const platform::Process& child, std::future<void>& message,
                                         bool await_message, const std::function<bool()>& holds_installation,
                                         const std::function<bool()>& stopped, const NewerInstallerWaits& waits);
