// Records of the report protocol in the tagged encoding, and the request framing.
//
// Outbound: one event (event::EventRecord) is the single list element of a
// common::RequestPackage; that package, compressed and encrypted elsewhere, is the body of a
// common::SocketRequestPackage whose header map says how the body is protected; the encoded
// outer record is framed as a 2-byte big-endian total length, the payload and CR LF.
// Inbound: the reply frame holds a common::SocketResponsePackage; its body, once decrypted
// and decompressed, is a ReplyEnvelope (4-byte length, then a record) whose tag 7 holds the
// attribute map; the attribute "detail" holds, at tag 0, a struct common::ResponsePackage
// whose result code -1 means the service refused the event.
//
// Pure functions over heap records; callers own what they get back. Failures are int
// statuses (0, -3 malformed, -5 bad argument/no memory) or null results; nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report_sdk/src/report/wire/tagged_stream.h"

namespace Tolvex {

using ParamMap = std::map<std::string, std::string>;

// The largest payload a 16-bit frame length can carry (65535 - 4).
constexpr uint32_t kMaxFramePayload = 65531;
constexpr const char* kRequestSdkVersion = "1.1.2.3";
constexpr const char* kRequestPlatform = "win";

namespace event {

struct EventRecord : WireRecord {
  ByteBuf field0, field1, field2;
  ByteBuf event_code;              // tag 3, required
  int32_t field4 = 0;
  StringPairList params{"string"};  // tag 5; when read, entries hold raw encoded fields
  ByteBuf field6;                  // byte list, always empty, never read
  int64_t event_time = 0;          // tag 7, required
  bool field8 = true;
  int16_t field9 = 1;
  ByteBuf field10;

  const char* TypeName() const override { return "event.EventRecord"; }
  int WriteTo(TaggedStream& out) const override;
  int ReadFrom(TaggedStream& in) override;
};

}  // namespace event

namespace common {

struct RequestPackage : WireRecord {
  int32_t version = 0;                          // tag 0
  ByteBuf app_key;                              // tag 1
  ByteBuf field2;                               // tag 2
  ByteBuf sdk_version;                          // tag 3
  PackedStringList events{"event.EventRecord"};  // tag 4, encoded structs
  ByteBuf field5;
  StringPairList field6{"string"};
  ByteBuf field7, field8, field9;
  ByteBuf platform;                             // tag 10

  const char* TypeName() const override { return "common.RequestPackage"; }
  int WriteTo(TaggedStream& out) const override;
  int ReadFrom(TaggedStream& in) override;
};

struct SocketRequestPackage : WireRecord {
  StringPairList header{"string"};  // tag 0, in insertion order
  ByteBuf body;                     // tag 1, the protected request package

  const char* TypeName() const override { return "common.SocketRequestPackage"; }
  int WriteTo(TaggedStream& out) const override;
  int ReadFrom(TaggedStream& in) override;
};

struct SocketResponsePackage : WireRecord {
  int32_t field0 = 0;
  StringPairList field1{"string"};
  ByteBuf body;    // tag 2, the protected reply body
  ByteBuf field3;  // written only when not empty

  const char* TypeName() const override { return "common.SocketResponsePackage"; }
  int WriteTo(TaggedStream& out) const override;
  int ReadFrom(TaggedStream& in) override;
};

struct ResponsePackage : WireRecord {
  int32_t result = 0;  // -1: the service refused the event; written through the 8-bit writer
  ByteBuf field1;
  int64_t field2 = 0;
  ByteBuf field3;

  const char* TypeName() const override { return "common.ResponsePackage"; }
  int WriteTo(TaggedStream& out) const override;
  int ReadFrom(TaggedStream& in) override;
};

}  // namespace common

struct ReplyEnvelope : WireRecord {
  uint32_t length = 0;  // the 4 bytes before the record; not used
  int16_t field1 = 2;
  int8_t field2 = 0;
  int32_t field3 = 0;
  int32_t field4 = 0;
  ByteBuf field5, field6;
  ByteBuf attributes;  // tag 7: encoded record whose tag 0 is the ReplyAttributes map
  int32_t field8 = 0;
  StringPairList field9{"string"}, field10{"string"};

  const char* TypeName() const override { return "ReplyEnvelope"; }
  int WriteTo(TaggedStream& out) const override;  // the record only
  int ReadFrom(TaggedStream& in) override;
  // The whole envelope: the 4-byte length and the record.
  int Decode(std::string_view plain);
  int Encode(ByteBuf* out) const;
};

struct ReplyAttributes : WireRecord {
  StringPairList map{"list<char>"};  // decoded keys and byte-list values

  const char* TypeName() const override { return "map<string,list<char>>"; }
  int WriteTo(TaggedStream& out) const override;
  int ReadFrom(TaggedStream& in) override;
  // Bytes of the "detail" value; -1 when there is none or the map is empty.
  static int FindDetail(const StringPairList& map, std::string_view* detail);
};

// Escapes a parameter value: CR and LF become a blank, "&" "%26", "+" "%2B", "=" "%3D",
// "|" "%7C". Writes a terminating zero; returns the escaped length, 0 for a null pointer, a
// length below 1 or a destination smaller than 3 x length + 1.
int EscapeParamValue(const char* src, int length, char* dst, int capacity);
// "event_time" parsed as a decimal int64 (strtoll rules), else the current time in ms.
int64_t EventTimeOf(const ParamMap& params);
void FillRequestPackageDefaults(common::RequestPackage* package, std::string_view app_key);
std::unique_ptr<common::RequestPackage> BuildRequestPackage(std::string_view app_key,
                                                            const char* event_code,
                                                            const ParamMap& params);
std::unique_ptr<ByteBuf> SerializeRequestPackage(const common::RequestPackage& package);
// The outer request with the fixed seven-entry header; `wrapped_key` is the tol_key value.
std::unique_ptr<common::SocketRequestPackage> BuildSocketRequest(std::string_view protected_body,
                                                                 std::string_view wrapped_key);
// Length-prefixed, CR LF-terminated frame; null when the payload exceeds kMaxFramePayload
// (its length is then left in *payload_length when given).
std::unique_ptr<ByteBuf> FrameSocketRequest(const common::SocketRequestPackage& request,
                                            uint32_t* payload_length = nullptr);
// The outer reply read from a received frame (offset 2, length - 4). Fields that cannot be
// read stay empty; never null except when memory runs out.
std::unique_ptr<common::SocketResponsePackage> ParseSocketResponse(const void* bytes, size_t length);
// The answer inside a decrypted, decompressed reply body, or null.
std::unique_ptr<common::ResponsePackage> ParseReplyBody(std::string_view plain);
// Decodes the raw entries a map reader kept (head and value of each key and value field).
int DecodeMapEntries(const StringPairList& raw, std::vector<std::pair<std::string, std::string>>* out);

}  // namespace Tolvex
