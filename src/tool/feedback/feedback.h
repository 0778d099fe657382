// The ways from the installer's dialogs to the product's support: the chat-group link and
// the product's page on the feedback site, each optionally with a diagnosis upload whose key,
// with the channel and the installer's error codes, is put on the clipboard for the user to
// paste.
//
//   feedback::OpenFeedbackPage(true);
//   feedback::OpenUrlWithDiagnosis("https://chat.example/join?g=1", true);
//
// The feedback site's host and its static-image host are deployment settings
// ("/feedback/site_host", "/feedback/static_host" of settings.json). Every query value of the
// feedback address is percent-encoded (UTF-8), so texts such as graphics adapter names
// holding "&" or "#" cannot break the address.
//
// Threads: the UI thread that handles the dialog's click. Nothing is reported to the user:
// a clipboard or shell failure is swallowed, and the page opens regardless.
#pragma once

#include <string>

namespace feedback {

inline constexpr char kDefaultFeedbackSiteHost[] = "support.veltrix.example";
inline constexpr char kDefaultFeedbackStaticHost[] = "static.support.veltrix.example";
inline constexpr char kFeedbackProduct[] = "440012";
inline constexpr char kFeedbackSource[] = "morvane-install";

void OpenFeedbackPage(bool diagnosis);
// Opens the chat group's join link, only when it is an http or https URL (any case; any
// other link is logged and not opened); then, with `diagnosis`, uploads the diagnosis and
// copies its key, whether or not the link was opened.
void OpenUrlWithDiagnosis(const std::string& url, bool diagnosis);

// The feedback-site address for the device identifier (32 characters) and the texts.
std::string BuildFeedbackUrl(const std::string& device_id, const std::string& source, const std::string& info,
                             const std::string& extra, const std::string& version);
// "{source}|{info}|{extra}|null|null|0", empty texts given as "null".
std::string FormatCustomInfo(const std::string& source, const std::string& info, const std::string& extra);
// "code-{}-d0-{}-d1-{}-d2-{}-d3-{}" from the configuration's result and detail codes.
std::string FormatErrorCodeText();
// "Diagnosis Path: {key}\nChannel Id: {channel}\n{codes}" as the clipboard's text. Never
// raises; on failure the clipboard keeps what it held.
void CopyDiagnosisToClipboard(const std::string& remote_key, const std::string& error_codes);
// Percent-encoding of everything but letters, digits and "-._~".
std::string EncodeQueryValue(const std::string& value);

}  // namespace feedback
