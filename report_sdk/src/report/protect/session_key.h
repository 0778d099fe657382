// The per-process request key of the report SDK and its RSA wrap.
//
// Every request body of a process is AES-128-CBC encrypted under one 16-character key text
// (its bytes are both key and IV); the request header carries that key text RSA-encrypted
// (PKCS#1 v1.5) with the report service's 1024-bit public key, base64, 172 characters. The
// slot is filled once, on first use, from a stored default pair and then, when a fresh key
// can be drawn and wrapped, replaced by it; it is read-only afterwards (thread-safe).
//
// Key material comes from the deployment settings, with compiled-in defaults:
//   "/report/rsa_public_key_pem"   the service's public key, PEM (SubjectPublicKeyInfo)
//   "/report/default_key_text"     the default key text, 16 hexadecimal digits
//   "/report/default_wrapped_key"  that key text wrapped with the public key (172 chars)
// The random source follows the machine facts "/crypto/acquire_context_fails",
// "/crypto/gen_random_fails" and "/crypto/release_context_fails" (true makes that step fail).
#pragma once

#include <string>
#include <string_view>

namespace Tolvex {

struct ReportKeySlot {
  char wrapped[173] = {};  // 172 base64 characters and a zero byte
  char key[17] = {};       // 16 characters and a zero byte
};

struct ReportKeyMaterial {
  std::string public_key_pem;
  std::string default_key_text;
  std::string default_wrapped_key;
};

ReportKeyMaterial ReportKeyMaterialFromSettings();

const ReportKeySlot& ReportSessionKey();
// Draws a fresh key text and wraps it; replaces both halves only when the wrap has exactly
// 172 characters. Returns whether it did.
bool RefreshReportSessionKey(ReportKeySlot* slot, const ReportKeyMaterial& material);
// Empty when the key cannot be read or the encryption fails.
std::string RsaWrapBase64(std::string_view key_text, std::string_view public_key_pem);
std::string ReportBase64Encode(const void* bytes, size_t length);

namespace testing {
// Forgets the slot so that the next ReportSessionKey fills it again from the settings.
void ResetReportSessionKey();
}  // namespace testing

}  // namespace Tolvex
