// Request body protection and framing: an event becomes the exact bytes the uploader sends,
// and the bytes received become the service's answer.
//
// Outbound: request package -> gzip -> pad with n bytes of value n (1..16) -> AES-128-CBC
// under the process's request key (key = IV = the 16 key-text bytes) -> body of the outer
// request, whose header carries the RSA-wrapped key -> frame. Inbound: unframe -> outer reply
// -> decrypt the body (padding left in place) -> gunzip (stops at the stream end) -> reply
// envelope -> "detail" -> answer. Callable from any thread at once: every call works on its
// own key schedule and buffers; only the read-only key slot is shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "report_sdk/src/report/wire/records.h"

namespace Tolvex {

// Builds the framed request bytes into `out`. False for an empty event code, a step that
// fails, or a request too large for one frame (refused here, with a debug-log line; its
// frame payload in bytes goes to `too_large` when given, 0 there otherwise).
bool BuildReportRequest(std::string_view app_key, const std::string& event_code,
                        const ParamMap& params, std::string* out, uint32_t* too_large = nullptr);

// Pads and encrypts under `key_text` (16 bytes); the default overloads use the slot's key.
std::unique_ptr<ByteBuf> CompressAndEncrypt(const ByteBuf& encoded);
std::unique_ptr<ByteBuf> CompressAndEncrypt(const ByteBuf& encoded, std::string_view key_text);
// Null when the body is empty or not whole blocks, or when it does not decompress.
std::unique_ptr<ByteBuf> DecryptAndDecompress(std::string_view body);
std::unique_ptr<ByteBuf> DecryptAndDecompress(std::string_view body, std::string_view key_text);
std::unique_ptr<common::ResponsePackage> ParseReportResponse(std::string_view protected_body);

// How the request lifecycle judges a reply.
enum class ReplyVerdict {
  kEmptyAsSuccess,        // "Reponse_Empty_As_Success"
  kParseFailedAsSuccess,  // "Reponse_Parse_Failed_As_Success"
  kAccepted,
  kRefused,               // result code -1
};
ReplyVerdict JudgeReply(std::string_view reply);
inline bool IsSuccess(ReplyVerdict v) { return v != ReplyVerdict::kRefused; }

}  // namespace Tolvex
