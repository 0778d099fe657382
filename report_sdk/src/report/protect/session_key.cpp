/*
 * ReportSessionKey builds the key slot once, guarded by double-checked locking on an atomic
 * pointer. It fills the slot from the settings' default pair, then lets RefreshReportSessionKey
 * try to replace that pair with a freshly drawn key and its RSA wrap; on failure the defaults
 * remain. Every slot built is kept in g_slots for the life of the process, so returned references
 * stay valid. Settings and machine facts are read through the platform layer.
 */
#include "report_sdk/src/report/protect/session_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/machine.h"
#include "report_sdk/src/report/utils/crypto/base64.h"

namespace Tolvex {

namespace {

// Compiled-in key material of the report service; deployments override it in the settings.
constexpr const char kDefaultPublicKeyPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDssiTVp6GaKFwlcWXNFzgI5j46bQViXaY5D9I6i2BIt68ZZQMKw7ZTZTef"
    "zhbIulcFvJQE09RFiRHxOwSA//zMw32L4QRRFtCwUvvlXzftUElX5P/Xr+inpRmH9AxXhNswz1SuDxeqC4xrOMMLlUHgdB3w"
    "tewZGpKjMUrOC6tDVQIDAQAB\n"
    "-----END PUBLIC KEY-----";
constexpr const char kDefaultKeyText[] = "FE524BE2A2E07EE5";
constexpr const char kDefaultWrappedKey[] =
    "qTzeWN0S1y2VVlLmREeeeAITqRkcIbv767NstQo/CHb9xL3/4GZAvfXkf9qy3liXNB7Dc48ohGx6iy4df33DUWkTXqB1"
    "abBSnsUZMbK/Q3YDRjaa7PLrHFeyYRvMSPc6cDmIn2pDzG7eYLCbLX043o0/VtfniVvhk/pXH8H2uRY=";

// Any value that is not a string, including a missing one, falls back to the compiled-in default.
std::string SettingText(const char* pointer, const char* fallback) {
  auto v = platform::SettingAt(pointer);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

// Only a boolean true counts; a missing value or a value of another type reads as false.
bool FactSet(const char* pointer) {
  auto v = platform::FactAt(pointer, false);
  return v.is_boolean() && v.get<bool>();
}

std::mutex g_mu;
// Published with release and read with acquire, so a reader that sees the pointer also sees the
// filled slot.
std::atomic<const ReportKeySlot*> g_slot{nullptr};
// Slots replaced by a test reset stay alive: a reader may still hold a reference.
std::vector<std::unique_ptr<ReportKeySlot>> g_slots;

}  // namespace

ReportKeyMaterial ReportKeyMaterialFromSettings() {
  return {SettingText("/report/rsa_public_key_pem", kDefaultPublicKeyPem),
          SettingText("/report/default_key_text", kDefaultKeyText),
          SettingText("/report/default_wrapped_key", kDefaultWrappedKey)};
}

std::string ReportBase64Encode(const void* bytes, size_t length) {
  return crypto::Base64Encode(bytes, length);
}

std::string RsaWrapBase64(std::string_view key_text, std::string_view public_key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return {};
  // EVP_PKEY_encrypt lowers out_len to the ciphertext's actual length, which is what gets encoded.
  size_t out_len = static_cast<size_t>(EVP_PKEY_get_size(key.get())) + 1;
  std::vector<unsigned char> out(out_len, 0);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len,
                       reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size()) <= 0)
    return {};
  return ReportBase64Encode(out.data(), out_len);
}

bool RefreshReportSessionKey(ReportKeySlot* slot, const ReportKeyMaterial& material) {
  // Stand-in for the system's cryptographic provider: acquire, draw, release.
  if (FactSet("/crypto/acquire_context_fails")) return false;
  unsigned char random[8];
  if (FactSet("/crypto/gen_random_fails") ||
      ::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return false;
  char key[17];
  // The eight random bytes become 16 upper-case hexadecimal digits, and snprintf writes them plus
  // a zero byte into the 17-byte buffer.
  std::snprintf(key, sizeof key, "%02X%02X%02X%02X%02X%02X%02X%02X", random[0], random[1], random[2],
                random[3], random[4], random[5], random[6], random[7]);
  if (FactSet("/crypto/release_context_fails")) return false;
  std::string wrapped = RsaWrapBase64(std::string_view(key, 16), material.public_key_pem);
  // A 1024-bit key yields 128 bytes of ciphertext, which base64 turns into 43 groups of four, 172
  // characters; a key of any other size leaves the slot unchanged.
  if (wrapped.size() != 172) return false;
  std::memcpy(slot->key, key, 17);
  // Both copies include the terminating zero, filling the 17-byte and 173-byte arrays exactly.
  std::memcpy(slot->wrapped, wrapped.c_str(), 173);
  return true;
}

const ReportKeySlot& ReportSessionKey() {
  if (const ReportKeySlot* s = g_slot.load(std::memory_order_acquire)) return *s;
  std::lock_guard lk(g_mu);
  // The check is repeated under the lock, so that only one thread builds the slot while the others
  // take the published one.
  if (const ReportKeySlot* s = g_slot.load(std::memory_order_acquire)) return *s;
  auto slot = std::make_unique<ReportKeySlot>();
  ReportKeyMaterial m = ReportKeyMaterialFromSettings();
  // At most 172 and 16 characters are copied into zero-initialized arrays, so the terminators
  // survive; longer settings are cut.
  std::strncpy(slot->wrapped, m.default_wrapped_key.c_str(), 172);
  std::strncpy(slot->key, m.default_key_text.c_str(), 16);
  // The result is ignored: on failure the slot keeps the default pair copied above.
  RefreshReportSessionKey(slot.get(), m);
  g_slots.push_back(std::move(slot));
  g_slot.store(g_slots.back().get(), std::memory_order_release);
  return *g_slots.back();
}

namespace testing {
void ResetReportSessionKey() {
  std::lock_guard lk(g_mu);
  // Only the pointer is cleared; the old slot stays in g_slots, so references already handed out
  // remain valid, and the next call builds a new slot.
  g_slot.store(nullptr, std::memory_order_release);
}
}  // namespace testing

}  // namespace Tolvex
