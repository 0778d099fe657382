/*
 * Sends the user from the installer to support. OpenFeedbackPage builds the feedback-site address
 * with BuildFeedbackUrl and opens it through the shell; OpenUrlWithDiagnosis opens a given link
 * only when IsWebUrl accepts it. With `diagnosis`, both start the diagnosis upload and hand its
 * key, with FormatErrorCodeText's codes and the channel, to CopyDiagnosisToClipboard.
 * BuildFeedbackUrl fills its query from settings, product versions and machine facts,
 * percent-encoding each value with EncodeQueryValue. Failures are logged or swallowed, never shown
 * to the user.
 */
#include "src/tool/feedback/feedback.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/core/machine.h"
#include "platform/system/memory.h"
#include "report_sdk/src/report/tolvex_client/tolvex_client.h"
#include "src/base/process/process.h"
#include "src/base/shell/clipboard.h"
#include "src/common/feedback/diagnosis/diagnosis_log.h"
#include "src/common/feedback/diagnosis/diagnosis_upload.h"
#include "src/global_config/global_config.h"
#include "src/logger/file_logger.h"
#include "src/logger/log_text.h"
#include "src/machine_facts/machine_facts.h"
#include "src/product_env/product_env.h"

namespace feedback {

namespace {

// A setting that is missing, not a string or an empty string all give `fallback`.
std::string SettingText(const char* pointer, const char* fallback) {
  const auto value = platform::SettingAt(pointer);
  return value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>() : fallback;
}

std::string NullIfEmpty(const std::string& text) { return text.empty() ? "null" : text; }

std::string ClientInfo() {
  std::string adapters;
  // Adapter names joined with ";" and no leading separator, e.g. {"A", "B"} gives "A;B"; no
  // adapters gives "".
  for (const auto& name : diagnosis::DisplayAdapterNames()) adapters += (adapters.empty() ? "" : ";") + name;
  platform::MemoryStatus memory;
  // A return of 0 is taken as success; any other return reports 0 bytes.
  const uint64_t total = platform::GlobalMemoryStatus(&memory) == 0 ? memory.total_physical : 0;
  // The shift turns bytes into whole GiB, rounded down: 17179869184 bytes gives "16", and under 1
  // GiB gives "0".
  return fmt::format("{}|{}|{}", GetCpuInfo().brand, adapters, total >> 30);
}

void OpenPage(const std::string& url) { base::ShellExecuteAndWait(url, "", false, "", 1, 0); }

// "http://" or "https://" (any case) and more: the shell would open anything else as a
// program, a file or a script.
bool IsWebUrl(const std::string& url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
    if (same) return true;
  }
  return false;
}

}  // namespace

// Returns "" when curl cannot escape the value, so a failed value leaves its parameter empty
// rather than raw.
std::string EncodeQueryValue(const std::string& value) {
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (!escaped) return "";
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string FormatCustomInfo(const std::string& source, const std::string& info, const std::string& extra) {
  // The last three fields are fixed as "null", "null" and 0 whatever the inputs.
  return fmt::format("{}|{}|{}|{}|{}|{}", NullIfEmpty(source), NullIfEmpty(info), NullIfEmpty(extra), "null", "null",
                     0);
}

std::string BuildFeedbackUrl(const std::string& device_id, const std::string& source, const std::string& info,
                             const std::string& extra, const std::string& version) {
  // The last four characters of the identifier follow the fixed prefix; an identifier shorter than
  // four is used whole.
  const std::string nickname = "隐士" + device_id.substr(device_id.size() >= 4 ? device_id.size() - 4 : 0);
  const std::string avatar = "\"https://" + SettingText("/feedback/static_host", kDefaultFeedbackStaticHost) +
                             "/static/desktop/img/products/def-product-logo.png\"";
  std::string client_version = version;
  // No installer version given: the main version, the main client's component version and the
  // product name, joined by "|".
  if (client_version.empty()) {
    ProductEnv& env = ProductEnv::Instance();
    client_version = fmt::format("{}|{}|{}", env.GetMainVersion(),
                                 env.GetComponentVersion(ComponentType::kMainClient), "Veltrix");
  }
  const std::string os_version = fmt::format("windows|{}", GetOsVersion());
  return fmt::format(
      "https://{}/product/{}?nickname={}&avatar={}&openid={}&clientInfo={}&clientVersion={}&osVersion={}"
      "&customInfo={}",
      SettingText("/feedback/site_host", kDefaultFeedbackSiteHost), kFeedbackProduct, EncodeQueryValue(nickname),
      EncodeQueryValue(avatar), EncodeQueryValue(device_id), EncodeQueryValue(ClientInfo()),
      EncodeQueryValue(client_version), EncodeQueryValue(os_version),
      EncodeQueryValue(FormatCustomInfo(source, info, extra)));
}

std::string FormatErrorCodeText() {
  const FailureDetails f = FailureDetailsCopy();
  // A snapshot of the result code and the four detail codes, e.g. "code-5-d0-0-d1-0-d2-0-d3-0".
  return fmt::format("code-{}-d0-{}-d1-{}-d2-{}-d3-{}", GConfig::Instance().error_code.load(), f.detail_code_0,
                     f.detail_code_1, f.detail_code_2, f.detail_code_3);
}

void CopyDiagnosisToClipboard(const std::string& remote_key, const std::string& error_codes) {
  using base::clipboard::ClipboardException;
  const std::string text = fmt::format("Diagnosis Path: {}\nChannel Id: {}\n{}", remote_key,
                                       ProductEnv::Instance().GetChannelId(), error_codes);
  base::clipboard::ClipboardGuard guard;
  try {
    if (!platform::OpenClipboard()) throw ClipboardException("OpenClipboard fail", platform::ClipboardLastError());
    // Set only after the open succeeded, so the guard closes only a clipboard this call opened.
    guard.opened = 1;
    // The block is made before the clipboard is emptied, so a failure leaves what the
    // clipboard held.
    guard.memory = platform::GlobalAlloc(text.size() + 1);
    if (!guard.memory) throw ClipboardException("GlobalAlloc fail", platform::ClipboardLastError());
    void* bytes = platform::GlobalLock(guard.memory);
    if (!bytes) throw ClipboardException("GlobalLock fail", platform::ClipboardLastError());
    std::memcpy(bytes, text.c_str(), text.size() + 1);
    // A false return with a last error of 0 counts as a plain unlock; only a nonzero error fails.
    if (!platform::GlobalUnlock(guard.memory) && platform::ClipboardLastError() != 0)
      throw ClipboardException("GlobalUnlock fail", platform::ClipboardLastError());
    platform::EmptyClipboard();
    if (!platform::SetClipboardData(platform::kCfText, guard.memory))
      throw ClipboardException("SetClipboardData fail", platform::ClipboardLastError());
    guard.memory = nullptr;  // the clipboard's now
  } catch (const ClipboardException&) {
    // Swallowed: the user is told nothing, the guard closes and frees.
  }
}

void OpenFeedbackPage(bool diagnosis) {
  std::string info;
  if (diagnosis) {
    // With diagnosis the upload key is the page's info and the error codes go only to the
    // clipboard; without it the error codes are the info.
    info = diagnosis::StartDiagnosisUpload();
    CopyDiagnosisToClipboard(info, FormatErrorCodeText());
  } else {
    info = FormatErrorCodeText();
  }
  // An empty version lets BuildFeedbackUrl compose one from the product's versions.
  const std::string version = GConfig::Instance().install_params.version.value_or("");
  OpenPage(BuildFeedbackUrl(TolvexClient::TolvexDeviceId(), kFeedbackSource, info, "", version));
}

void OpenUrlWithDiagnosis(const std::string& url, bool diagnosis) {
  // The link comes from the back end's group configuration; only the link is refused, the
  // diagnosis the user asked for still goes up and its key still reaches the clipboard.
  if (IsWebUrl(url)) OpenPage(url);
  else MORVANE_LOG("refuse to open a link that is not http or https. {}", OutsideTextForLog(url));
  if (!diagnosis) return;
  const std::string key = diagnosis::StartDiagnosisUpload();
  CopyDiagnosisToClipboard(key, FormatErrorCodeText());
}

}  // namespace feedback
