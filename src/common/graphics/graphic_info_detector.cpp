/*
 * Reads graphics facts that other programs store in the registry under the product's environment
 * key, and classifies the OpenGL vendor. The singleton's constructor runs LoadOpenglInfo and then
 * LoadDriverInfo, each under the mutex. They fill the public fields from the
 * "MorvaneAssistant.exe" and "dxdiag.exe" sub-keys through readers that try HKCU first and then
 * HKLM. UpdateOpenglInfo later sets the ready flag and wakes waiters. The vendor class comes from
 * the vendor and renderer texts by substring tests in a fixed order, all case-sensitive except the
 * last.
 */
#include "src/common/graphics/graphic_info_detector.h"

#include <cctype>

#include "platform/core/paths.h"
#include "src/base/registry/registry.h"
#include "src/product_env/product_env.h"

namespace {

std::string GraphicInfoKey(bool dxdiag) {
  return ProductEnv::Instance().GetEnvKey() + "\\GraphicInfo\\" +
         (dxdiag ? "dxdiag.exe" : "MorvaneAssistant.exe");
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// "ATI" standing as a word of its own: not inside "CORPORATION" or "RADIATION".
bool ContainsWordAti(std::string_view text) {
  for (size_t pos = text.find("ATI"); pos != std::string_view::npos; pos = text.find("ATI", pos + 1)) {
    // Example: in "RADIATION" the match at position 4 follows 'D', a letter, so it does not start
    // a word and the search moves on to the next match.
    const bool start = pos == 0 || !IsWordChar(text[pos - 1]);
    // When pos + 3 is at or past the end, "ATI" ends the text and counts as a word end.
    const bool end = pos + 3 >= text.size() || !IsWordChar(text[pos + 3]);
    if (start && end) return true;
  }
  return false;
}

}  // namespace

bool IContainsA(std::string_view text, std::string_view fragment) {
  return platform::ToLowerAscii(text).find(platform::ToLowerAscii(fragment)) != std::string::npos;
}

bool IsMicrosoftVendor(std::string_view text) { return IContainsA(text, "Microsoft"); }

std::string ClassifyGpuVendorName(std::string_view vendor, std::string_view renderer) {
  const std::string text = std::string(vendor) + " " + std::string(renderer);
  // The order decides mixed texts: "Intel" together with "Microsoft Basic Render Driver" gives
  // "Intel", because Microsoft is tested last.
  if (text.find("NVIDIA") != std::string::npos) return "NVIDIA";
  if (text.find("AMD") != std::string::npos || ContainsWordAti(text) ||
      text.find("Radeon") != std::string::npos)
    return "AMD";
  if (text.find("Intel") != std::string::npos) return "Intel";
  if (text.find("Qualcomm") != std::string::npos) return "Qualcomm";
  if (IsMicrosoftVendor(text)) return "Microsoft";
  return "UNKNOWN";
}

std::string ReadGraphicInfoString(std::string_view name, bool dxdiag) {
  const std::string key = GraphicInfoKey(dxdiag);
  std::string value = base::ReadRegString(platform::RegHive::kCurrentUser, key, name, "");
  // An HKCU value that is missing or stored empty falls back to HKLM.
  if (value.empty()) value = base::ReadRegString(platform::RegHive::kLocalMachine, key, name, "");
  return value;
}

uint64_t ReadGraphicInfoQword(std::string_view name, bool dxdiag) {
  const std::string key = GraphicInfoKey(dxdiag);
  uint64_t value = base::ReadRegDword(platform::RegHive::kCurrentUser, key, name, 0);
  // A 0 from HKCU counts as absent, so an explicit 0 stored there still lets HKLM decide.
  if (value == 0) value = base::ReadRegDword(platform::RegHive::kLocalMachine, key, name, 0);
  return value;
}

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  static GraphicInfoDetector detector;
  return detector;
}

GraphicInfoDetector::GraphicInfoDetector() {
  complete_ = LoadOpenglInfo();
  LoadDriverInfo();
}

GraphicInfoDetector::~GraphicInfoDetector() {
  std::lock_guard lock(mu_);
  stop_ = true;
}

bool GraphicInfoDetector::LoadOpenglInfo() {
  std::lock_guard lock(mu_);
  OpenglVendor = ReadGraphicInfoString("OpenglVendor", false);
  OpenglRenderer = ReadGraphicInfoString("OpenglRenderer", false);
  OpenglVersion = ReadGraphicInfoString("OpenglVersion", false);
  opengl_major_version = static_cast<int32_t>(ReadGraphicInfoQword("OpenglMajorVersion", false));
  opengl_minor_version = static_cast<int32_t>(ReadGraphicInfoQword("OpenglMinorVersion", false));
  vendor_class = ClassifyGpuVendorName(OpenglVendor, OpenglRenderer);
  // The facts are complete only when every text is non-empty and both version numbers are
  // non-zero, so a stored version number of 0 counts as missing.
  return !OpenglVendor.empty() && !OpenglRenderer.empty() && !OpenglVersion.empty() &&
         opengl_major_version != 0 && opengl_minor_version != 0 && !vendor_class.empty();
}

void GraphicInfoDetector::LoadDriverInfo() {
  std::lock_guard lock(mu_);
  OpenglDriverVersion = ReadGraphicInfoString("OpenglDriverVersion", true);
  OpenglDriverPublishDate = ReadGraphicInfoString("OpenglDriverPublishDate", true);
  SecondGCVendor = ReadGraphicInfoString("SecondGCVendor", true);
  SecondGCRenderer = ReadGraphicInfoString("SecondGCRenderer", true);
  SecondGCDriverVersion = ReadGraphicInfoString("SecondGCDriverVersion", true);
  SecondGCDriverPublishDate = ReadGraphicInfoString("SecondGCDriverPublishDate", true);
  const int32_t count = static_cast<int32_t>(ReadGraphicInfoQword("GraphicCardCount", true));
  // A missing or zero count is reported as one card.
  GraphicCardCount = count == 0 ? 1 : count;
}

void GraphicInfoDetector::UpdateOpenglInfo() {
  ready_.store(true);
  ready_cv_.notify_all();
}

void GraphicInfoDetector::WaitOpenglInfo() {}
