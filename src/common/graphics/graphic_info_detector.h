// GraphicInfoDetector: the process-wide record of the machine's graphics facts (OpenGL
// vendor, renderer and version of the primary card, its vendor class, driver version and
// date, the same for a second card, the number of cards).
//
// The installer measures nothing itself: the product's assistant program and its dxdiag
// collector store the facts under the "Env" key's "GraphicInfo\MorvaneAssistant.exe" and
// "GraphicInfo\dxdiag.exe" sub-keys (HKCU, then HKLM value by value), and the detector reads
// them once, at its first use, and keeps them. The start-up probe thread marks it ready.
//
// Threads: Instance constructs it once (concurrent first callers wait); every member is
// written during construction, so readers copy members without a lock. The ready flag is
// set later by one thread and read by anyone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class GraphicInfoDetector {
 public:
  static GraphicInfoDetector& Instance();

  // Loads the facts (LoadOpenglInfo, then LoadDriverInfo). Tests build their own.
  GraphicInfoDetector();
  ~GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // Reads the assistant's OpenGL facts and classifies the vendor; the complete flag: every
  // text, both version numbers and the class are present.
  bool LoadOpenglInfo();
  // Reads the dxdiag collector's driver and second-card facts; the card count is at least 1.
  void LoadDriverInfo();
  // Sets the ready flag and wakes the waiters.
  void UpdateOpenglInfo();
  // Returns at once: the facts are loaded when the detector exists.
  void WaitOpenglInfo();
  bool ready() const { return ready_.load(); }
  bool complete() const { return complete_; }

  int32_t opengl_major_version = 0;
  int32_t opengl_minor_version = 0;
  std::string OpenglVendor;
  std::string OpenglRenderer;
  std::string OpenglVersion = "0.0.0";
  std::string vendor_class;  // "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft", "UNKNOWN"
  std::string OpenglDriverVersion;
  std::string OpenglDriverPublishDate;
  std::string SecondGCVendor;
  std::string SecondGCRenderer;
  std::string SecondGCDriverVersion;
  std::string SecondGCDriverPublishDate;
  int32_t GraphicCardCount = 0;

 private:
  std::atomic<bool> ready_{false};
  std::mutex mu_;  // guards the two loading steps
  std::condition_variable ready_cv_;
  bool complete_ = true;
  bool stop_ = false;
};

// A text or number value of the "GraphicInfo" keys: from "dxdiag.exe" when `dxdiag` is set,
// else from "MorvaneAssistant.exe"; HKCU first, HKLM when HKCU gives empty text or 0.
std::string ReadGraphicInfoString(std::string_view name, bool dxdiag);
uint64_t ReadGraphicInfoQword(std::string_view name, bool dxdiag);

// The vendor class of "vendor renderer": "NVIDIA", then "AMD", "ATI" (as a word of its own)
// or "Radeon" -> "AMD", "Intel", "Qualcomm" (case-sensitive), else "Microsoft" in any case,
// else "UNKNOWN".
std::string ClassifyGpuVendorName(std::string_view vendor, std::string_view renderer);
bool IsMicrosoftVendor(std::string_view text);
// Case-insensitive substring test mapping only A-Z.
bool IContainsA(std::string_view text, std::string_view fragment);
