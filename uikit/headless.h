// Driving the kit without a display: injected events, scripted answers for modal windows
// and the folder dialog, and rendering a window to PNG (the last works with GTK windows too).
//
// Injection functions called on the UI thread act at once and report whether the event
// reached a control; called from another thread they are posted to the UI thread (true when
// posted). A click reaches a control only when it exists, is a button or option, is visible
// (with all its ancestors) and enabled, and its window takes input (no modal window of its
// own is open) -- as a pointer would.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uikit/window.h"

namespace ui::headless {

// "click control X": pointer down and up on the control.
bool Click(WindowHandle window, const std::string& control);
// "fire timer Y": delivers the timer's notification now when that timer is set.
bool FireTimer(WindowHandle window, const std::string& control, uint32_t id);
// Close request as the system's close box would make it (passes the close hook).
bool CloseBySystem(WindowHandle window);

// What a modal window showed, kept for every ShowModal of the process.
struct ModalRecord {
  std::string class_name;
  std::string title;
  WindowHandle handle = 0;
  WindowHandle owner = 0;
  // Text of every named control, and the named controls that were visible, when the loop
  // started.
  std::map<std::string, std::string> texts;
  std::vector<std::string> visible;
  std::optional<uint32_t> result;
};
// When the next modal loop of a window of `class_name` starts, `action` runs inside it (on
// the UI thread, after the record was taken). Scripts are used once, in the order given.
void ScriptModal(const std::string& class_name, std::function<void(WindowImplBase&)> action);
// Shortcut: the modal window of that class gets a click on `control`.
void ScriptModalClick(const std::string& class_name, const std::string& control);
std::vector<ModalRecord> ModalHistory();
// Answer of the next folder dialog (a Windows path, or none for cancel). Without an answer
// the dialog is cancelled.
void ScriptFolder(std::optional<std::string> answer);
// Titles of the folder dialogs shown.
std::vector<std::string> FolderDialogs();
// Drops scripts and records.
void ResetScripts();

// Runs queued work and due timers on the UI thread until nothing is ready.
void RunPending();

// Paints the whole window as it is now into a PNG (Windows path): its client area, with
// cut corners and a transparent background see-through; with `with_shadow` the picture is
// larger by the shadow on every side and shows the window as a screen with a compositor
// does. False when the window is unknown or the file cannot be written.
bool RenderToPng(const WindowImplBase& window, const std::string& path, bool with_shadow = false);
// Premultiplied ARGB of the pixel at (x, y) of the client area painted now; none out of
// range.
std::optional<uint32_t> PixelAt(const WindowImplBase& window, int x, int y);

}  // namespace ui::headless
