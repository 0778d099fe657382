/*
 * BuildReportRequest chains package building, serialization, CompressAndEncrypt, the outer socket
 * request carrying the wrapped key, and framing, releasing each buffer once the next stage holds
 * its data. JudgeReply parses the outer response, and ParseReportResponse decrypts and
 * decompresses its body before parsing the reply. The overloads without a key text read the shared
 * slot through SlotKey.
 */
#include "report_sdk/src/report/protect/protection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "report_sdk/src/report/protect/gzip.h"
#include "report_sdk/src/report/protect/session_key.h"
#include "report_sdk/src/report/utils/crypto/aes128.h"
#include "report_sdk/src/report/utils/log/log.h"

namespace Tolvex {

namespace {

void KeyBytes(std::string_view key_text, uint8_t key[16]) {
  std::memset(key, 0, 16);
  // Short key texts are zero-padded and long ones cut: "ABC" gives the bytes 'A', 'B', 'C'
  // followed by 13 zeros.
  std::memcpy(key, key_text.data(), std::min<size_t>(16, key_text.size()));
}

std::string_view SlotKey() {
  const auto& slot = ReportSessionKey();
  // The view covers exactly the 16 key characters and leaves out the slot's terminating zero.
  return std::string_view(slot.key, 16);
}

}  // namespace

std::unique_ptr<ByteBuf> CompressAndEncrypt(const ByteBuf& encoded, std::string_view key_text) {
  auto out = std::unique_ptr<ByteBuf>(new (std::nothrow) ByteBuf());
  if (!out || !GzipCompress(encoded, out.get())) return nullptr;
  // At least one byte is always added: a 37-byte body gets 11 bytes of value 11, and a 32-byte
  // body gets a whole block of 16 bytes of value 16.
  uint8_t n = static_cast<uint8_t>(16 - out->length() % 16);
  uint8_t pad[16];
  std::memset(pad, n, sizeof pad);
  if (out->Append(pad, n) != kCodecOk) return nullptr;
  uint8_t key[16];
  KeyBytes(key_text, key);
  // The same 16 bytes serve as key and IV, and the buffer is encrypted in place.
  crypto::AesCbcEncrypt(key, key, const_cast<uint8_t*>(out->data()), out->length());
  return out;
}

std::unique_ptr<ByteBuf> CompressAndEncrypt(const ByteBuf& encoded) {
  return CompressAndEncrypt(encoded, SlotKey());
}

std::unique_ptr<ByteBuf> DecryptAndDecompress(std::string_view body, std::string_view key_text) {
  // A conforming service sends whole blocks; anything else cannot be a reply.
  if (body.empty() || body.size() % 16) return nullptr;
  ByteBuf plain;
  if (plain.Assign(body.data(), static_cast<uint32_t>(body.size())) != kCodecOk) return nullptr;
  uint8_t key[16];
  KeyBytes(key_text, key);
  // The padding is not stripped; GzipDecompress stops at the end of the gzip stream, so the
  // trailing pad bytes are ignored.
  crypto::AesCbcDecrypt(key, key, const_cast<uint8_t*>(plain.data()), plain.length());
  auto out = std::unique_ptr<ByteBuf>(new (std::nothrow) ByteBuf());
  if (!out || !GzipDecompress(plain, out.get())) return nullptr;
  return out;
}

std::unique_ptr<ByteBuf> DecryptAndDecompress(std::string_view body) {
  return DecryptAndDecompress(body, SlotKey());
}

std::unique_ptr<common::ResponsePackage> ParseReportResponse(std::string_view protected_body) {
  auto plain = DecryptAndDecompress(protected_body);
  if (!plain) return nullptr;
  return ParseReplyBody(plain->view());
}

bool BuildReportRequest(std::string_view app_key, const std::string& event_code,
                        const ParamMap& params, std::string* out, uint32_t* too_large) {
  // Cleared first, so it is 0 on every failure except an oversized frame.
  if (too_large) *too_large = 0;
  if (event_code.empty() || !out) return false;
  std::unique_ptr<ByteBuf> encoded;
  {
    auto package = BuildRequestPackage(app_key, event_code.c_str(), params);
    if (!package) return false;
    // The package is destroyed at the end of this block, before compression starts.
    encoded = SerializeRequestPackage(*package);
  }
  if (!encoded) return false;
  auto body = CompressAndEncrypt(*encoded);
  encoded.reset();
  if (!body) return false;
  auto request = BuildSocketRequest(body->view(), ReportSessionKey().wrapped);
  body.reset();
  if (!request) return false;
  uint32_t payload = 0;
  auto frame = FrameSocketRequest(*request, &payload);
  if (!frame) {
    if (payload > kMaxFramePayload && too_large) *too_large = payload;
    // Only an oversized payload is reported and logged; any other framing failure returns false
    // silently.
    if (payload > kMaxFramePayload)
      TOLVEX_LOG(kLogError, "BuildReportRequest")
          .AppendText("request too large to frame, event_code: ")
          .AppendString(event_code)
          .AppendText(", payload: ")
          .AppendNumber(payload);
    return false;
  }
  out->assign(reinterpret_cast<const char*>(frame->data()), frame->length());
  return true;
}

ReplyVerdict JudgeReply(std::string_view reply) {
  // Only a parsed reply with result -1 counts as a failure; empty and unparsable replies are both
  // judged successes (see IsSuccess).
  if (reply.empty()) return ReplyVerdict::kEmptyAsSuccess;
  auto outer = ParseSocketResponse(reply.data(), reply.size());
  if (!outer) return ReplyVerdict::kParseFailedAsSuccess;
  auto answer = ParseReportResponse(outer->body.view());
  if (!answer) return ReplyVerdict::kParseFailedAsSuccess;
  return answer->result == -1 ? ReplyVerdict::kRefused : ReplyVerdict::kAccepted;
}

}  // namespace Tolvex
