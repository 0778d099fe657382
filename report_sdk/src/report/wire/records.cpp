/*
 * Encodes and decodes each record by calling TaggedStream writers and readers in ascending tag
 * order, stopping at the first non-zero status. Outbound, BuildRequestPackage encodes one event
 * and stores its bytes as the package's single list element. SerializeRequestPackage turns the
 * package into bytes, BuildSocketRequest wraps protected bytes with a fixed header, and
 * FrameSocketRequest adds the length prefix and CR LF. Inbound, ParseSocketResponse unwraps a
 * frame, and ParseReplyBody descends from the envelope to the attribute map to the "detail"
 * struct.
 */
#include "report_sdk/src/report/wire/records.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Tolvex {

namespace {

// Runs the calls in order and stops at the first non-zero status.
#define TRY(expr)                          \
  do {                                     \
    if (int rc_ = (expr); rc_ != kCodecOk) \
      return rc_;                          \
  } while (0)

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

template <typename T>
std::unique_ptr<T> NewRecord() {
  // nothrow new turns an allocation failure into a null record instead of an exception, so the
  // builders can return null.
  return std::unique_ptr<T>(new (std::nothrow) T());
}

}  // namespace

namespace event {

int EventRecord::WriteTo(TaggedStream& out) const {
  TRY(out.WriteString(field0, 0));
  TRY(out.WriteString(field1, 1));
  TRY(out.WriteString(field2, 2));
  TRY(out.WriteString(event_code, 3));
  TRY(out.WriteInt32(field4, 4));
  // WriteStringMap takes a non-const StringPairList, so the const record's map is cast.
  TRY(out.WriteStringMap(const_cast<StringPairList&>(params), 5));
  TRY(out.WriteByteList(field6, 6));
  TRY(out.WriteInt64(event_time, 7));
  TRY(out.WriteBool(field8, 8));
  TRY(out.WriteInt32(field9, 9));  // a short written through the 32-bit writer
  TRY(out.WriteString(field10, 10));
  return kCodecOk;
}

int EventRecord::ReadFrom(TaggedStream& in) {
  TRY(in.ReadString(&field0, 0, false));
  TRY(in.ReadString(&field1, 1, false));
  TRY(in.ReadString(&field2, 2, false));
  // Only event_code and event_time are read as required; the other fields may be missing from the
  // input.
  TRY(in.ReadString(&event_code, 3, true));
  TRY(in.ReadInt32(&field4, 4, false));
  TRY(in.ReadStringMap(&params, 5, false));
  TRY(in.ReadInt64(&event_time, 7, true));
  TRY(in.ReadBool(&field8, 8, false));
  TRY(in.ReadShort(&field9, 9, false));
  TRY(in.ReadString(&field10, 10, false));
  return kCodecOk;
}

}  // namespace event

namespace common {

int RequestPackage::WriteTo(TaggedStream& out) const {
  TRY(out.WriteInt32(version, 0));
  TRY(out.WriteString(app_key, 1));
  TRY(out.WriteString(field2, 2));
  TRY(out.WriteString(sdk_version, 3));
  // The list is written by hand. It starts with a list head at tag 4 and its element count at tag
  // 0. Each element's bytes follow, appended without re-encoding, because BuildRequestPackage
  // already encoded them as a struct at tag 0.
  TRY(out.WriteHead(kTypeList, 4));
  TRY(out.WriteInt32(static_cast<int32_t>(events.count()), 0));
  for (uint32_t i = 0; i < events.count(); ++i) {
    auto e = events.Item(i);
    TRY(out.AppendRaw(e.data(), static_cast<uint32_t>(e.size())));
  }
  TRY(out.WriteString(field5, 5));
  TRY(out.WriteStringMap(const_cast<StringPairList&>(field6), 6));
  TRY(out.WriteString(field7, 7));
  TRY(out.WriteString(field8, 8));
  TRY(out.WriteString(field9, 9));
  TRY(out.WriteString(platform, 10));
  return kCodecOk;
}

int RequestPackage::ReadFrom(TaggedStream& in) {
  TRY(in.ReadInt32(&version, 0, true));
  TRY(in.ReadString(&app_key, 1, true));
  TRY(in.ReadString(&field2, 2, true));
  TRY(in.ReadString(&sdk_version, 3, true));
  TRY(in.ReadStructList(&events, 4, true));
  TRY(in.ReadString(&field5, 5, false));
  TRY(in.ReadStringMap(&field6, 6, false));
  TRY(in.ReadString(&field7, 7, false));
  TRY(in.ReadString(&field8, 8, false));
  TRY(in.ReadString(&field9, 9, false));
  TRY(in.ReadString(&platform, 10, false));
  return kCodecOk;
}

int SocketRequestPackage::WriteTo(TaggedStream& out) const {
  TRY(out.WriteStringMap(const_cast<StringPairList&>(header), 0));
  TRY(out.WriteByteList(body, 1));
  return kCodecOk;
}

int SocketRequestPackage::ReadFrom(TaggedStream& in) {
  TRY(in.ReadStringMap(&header, 0, true));
  TRY(in.ReadByteList(&body, 1, true));
  return kCodecOk;
}

int SocketResponsePackage::WriteTo(TaggedStream& out) const {
  TRY(out.WriteInt32(field0, 0));
  TRY(out.WriteStringMap(const_cast<StringPairList&>(field1), 1));
  TRY(out.WriteByteList(body, 2));
  // Tag 3 is left out when empty, which ReadFrom accepts because it reads tag 3 as optional.
  if (field3.length()) TRY(out.WriteString(field3, 3));
  return kCodecOk;
}

int SocketResponsePackage::ReadFrom(TaggedStream& in) {
  TRY(in.ReadInt32(&field0, 0, true));
  TRY(in.ReadStringMap(&field1, 1, true));
  TRY(in.ReadByteList(&body, 2, true));
  TRY(in.ReadString(&field3, 3, false));
  return kCodecOk;
}

int ResponsePackage::WriteTo(TaggedStream& out) const {
  TRY(out.WriteChar(static_cast<int8_t>(result), 0));
  TRY(out.WriteString(field1, 1));
  TRY(out.WriteInt64(field2, 2));
  TRY(out.WriteString(field3, 3));
  return kCodecOk;
}

int ResponsePackage::ReadFrom(TaggedStream& in) {
  TRY(in.ReadInt32(&result, 0, true));
  TRY(in.ReadString(&field1, 1, true));
  TRY(in.ReadInt64(&field2, 2, true));
  TRY(in.ReadString(&field3, 3, true));
  return kCodecOk;
}

}  // namespace common

int ReplyEnvelope::WriteTo(TaggedStream& out) const {
  TRY(out.WriteShort(field1, 1));
  TRY(out.WriteChar(field2, 2));
  TRY(out.WriteInt32(field3, 3));
  TRY(out.WriteInt32(field4, 4));
  TRY(out.WriteString(field5, 5));
  TRY(out.WriteString(field6, 6));
  TRY(out.WriteByteList(attributes, 7));
  TRY(out.WriteInt32(field8, 8));
  TRY(out.WriteStringMap(const_cast<StringPairList&>(field9), 9));
  TRY(out.WriteStringMap(const_cast<StringPairList&>(field10), 10));
  return kCodecOk;
}

int ReplyEnvelope::ReadFrom(TaggedStream& in) {
  TRY(in.ReadShort(&field1, 1, true));
  TRY(in.ReadChar(&field2, 2, false));
  TRY(in.ReadInt32(&field3, 3, false));
  TRY(in.ReadInt32(&field4, 4, true));
  TRY(in.ReadString(&field5, 5, true));
  TRY(in.ReadString(&field6, 6, true));
  TRY(in.ReadByteList(&attributes, 7, true));
  TRY(in.ReadInt32(&field8, 8, false));
  TRY(in.ReadStringMap(&field9, 9, false));
  TRY(in.ReadStringMap(&field10, 10, false));
  return kCodecOk;
}

int ReplyEnvelope::Decode(std::string_view plain) {
  if (plain.size() < 4) return kCodecMalformed;
  auto* b = reinterpret_cast<const uint8_t*>(plain.data());
  // The prefix is big-endian: bytes 00 00 01 2C give 300. The record is parsed from the bytes
  // after these four.
  length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  TaggedStream in;
  TRY(in.SetInput(plain.substr(4)));
  return ReadFrom(in);
}

int ReplyEnvelope::Encode(ByteBuf* out) const {
  TaggedStream s;
  TRY(WriteTo(s));
  uint32_t n = s.OutputLength();
  // Uses the same big-endian layout Decode reads, counting only the record bytes. Assign replaces
  // whatever out held before.
  uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  TRY(out->Assign(len, 4));
  return out->Append(s.OutputData(), n);
}

int ReplyAttributes::WriteTo(TaggedStream& out) const {
  // A map head at tag 0 comes first, then the count at tag 0. Each entry follows as its key at tag
  // 0 and its byte-list value at tag 1; ReadFrom reads the same layout.
  TRY(out.WriteHead(kTypeMap, 0));
  TRY(out.WriteInt32(static_cast<int32_t>(map.count()), 0));
  for (uint32_t i = 0; i < map.count(); ++i) {
    TRY(out.WriteString(map.Key(i), 0));
    TRY(out.WriteByteList(map.Value(i), 1));
  }
  return kCodecOk;
}

int ReplyAttributes::ReadFrom(TaggedStream& in) {
  int rc = in.RequireField(0, false);
  // A missing tag 0 is not an error: the call succeeds and adds nothing.
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (in.head_type() != kTypeMap)
    return in.Fail(kCodecMalformed, "read 'map' type mismatch, tag: %d, get type: %d.", 0, in.head_type());
  int32_t count = 0;
  TRY(in.ReadInt32(&count, 0, true));
  // A negative count is rejected before the loop; a zero count reads no entries.
  if (count < 0) return in.Fail(kCodecMalformed, "invalid map, tag: %d, size: %d", 0, count);
  ByteBuf key, value;
  for (int32_t i = 0; i < count; ++i) {
    TRY(in.ReadString(&key, 0, true));
    TRY(in.ReadByteList(&value, 1, true));
    // key and value are reused for every entry; Append copies their bytes into the map.
    TRY(map.Append(key.view(), value.view()));
  }
  return kCodecOk;
}

int ReplyAttributes::FindDetail(const StringPairList& m, std::string_view* detail) {
  for (uint32_t i = 0; i < m.count(); ++i) {
    // The first entry keyed "detail" wins. The view points into m's storage and stays valid only
    // while m is unchanged.
    if (m.Key(i) == "detail") {
      *detail = m.Value(i);
      return 0;
    }
  }
  return -1;
}

int EscapeParamValue(const char* src, int length, char* dst, int capacity) {
  if (!src || !dst || length < 1) return 0;
  // Each input byte becomes at most 3 output bytes, plus the zero. The product is taken in 64
  // bits, so a large length cannot overflow int. Example: "a=b\n" (4 bytes, needs 13) gives "a%3Db
  // " and returns 6.
  if (static_cast<int64_t>(capacity) < static_cast<int64_t>(length) * 3 + 1) return 0;
  int n = 0;
  auto put3 = [&](const char* s) {
    std::memcpy(dst + n, s, 3);
    n += 3;
  };
  for (int i = 0; i < length; ++i) {
    char c = src[i];
    switch (c) {
      case '\r':
      case '\n': dst[n++] = ' '; break;
      case '&': put3("%26"); break;
      case '+': put3("%2B"); break;
      case '=': put3("%3D"); break;
      case '|': put3("%7C"); break;
      default: dst[n++] = c;
    }
  }
  dst[n] = 0;
  return n;
}

int64_t EventTimeOf(const ParamMap& params) {
  auto it = params.find("event_time");
  if (it != params.end()) {
    const char* s = it->second.c_str();
    char* end = nullptr;
    // strtoll sets errno only on error, so it is cleared first to tell an out-of-range value apart
    // from a leftover error.
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // A leading number is enough: "123abc" gives 123. "abc", where nothing is parsed, and
    // out-of-range values fall back to the current time.
    if (end != s && errno != ERANGE) return v;
  }
  return NowMs();
}

void FillRequestPackageDefaults(common::RequestPackage* package, std::string_view app_key) {
  package->version = 2;
  package->app_key.Assign(app_key.data(), static_cast<uint32_t>(app_key.size()));
  package->sdk_version.Assign(kRequestSdkVersion, static_cast<uint32_t>(std::strlen(kRequestSdkVersion)));
  package->platform.Assign(kRequestPlatform, static_cast<uint32_t>(std::strlen(kRequestPlatform)));
}

std::unique_ptr<common::RequestPackage> BuildRequestPackage(std::string_view app_key,
                                                            const char* event_code,
                                                            const ParamMap& params) {
  if (!event_code) return nullptr;
  auto ev = NewRecord<event::EventRecord>();
  if (!ev) return nullptr;
  if (ev->event_code.Assign(event_code, static_cast<uint32_t>(std::strlen(event_code))) != kCodecOk)
    return nullptr;
  // Read from the unescaped parameters, so a numeric "event_time" entry sets the event's time and
  // is also kept as an ordinary parameter below.
  ev->event_time = EventTimeOf(params);
  std::vector<char> escaped;
  // std::map iterates in key order, so parameters are appended sorted by key. An empty value is
  // stored as an empty string, not skipped.
  for (const auto& [key, value] : params) {
    std::string_view v;
    if (!value.empty()) {
      try {
        // Sized to the 3 x length + 1 that EscapeParamValue demands, so its capacity check always
        // passes; "a+b" becomes "a%2Bb".
        escaped.assign(value.size() * 3 + 1, 0);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      EscapeParamValue(value.data(), static_cast<int>(value.size()), escaped.data(),
                       static_cast<int>(escaped.size()));
      v = std::string_view(escaped.data());  // a zero byte in the value ends it
    }
    if (ev->params.Append(key, v) != kCodecOk) return nullptr;
  }
  TaggedStream s;
  // The event is encoded on its own as a struct at tag 0. Those bytes become the package's only
  // events element, which WriteTo later appends raw.
  if (s.WriteStruct(*ev, 0) != kCodecOk) return nullptr;
  auto pkg = NewRecord<common::RequestPackage>();
  if (!pkg) return nullptr;
  FillRequestPackageDefaults(pkg.get(), app_key);
  if (pkg->events.Append(s.OutputData(), s.OutputLength()) != kCodecOk) return nullptr;
  return pkg;
}

std::unique_ptr<ByteBuf> SerializeRequestPackage(const common::RequestPackage& package) {
  TaggedStream s;
  if (package.WriteTo(s) != kCodecOk) return nullptr;
  auto out = std::unique_ptr<ByteBuf>(new (std::nothrow) ByteBuf());
  if (!out || out->Assign(s.OutputData(), s.OutputLength()) != kCodecOk) return nullptr;
  return out;
}

std::unique_ptr<common::SocketRequestPackage> BuildSocketRequest(std::string_view protected_body,
                                                                 std::string_view wrapped_key) {
  auto req = NewRecord<common::SocketRequestPackage>();
  if (!req) return nullptr;
  const std::pair<std::string_view, std::string_view> header[] = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"}, {"cmd", "request_v2"},
      {"tol_key", wrapped_key.substr(0, 172)}, {"vrp_version", "3.0"}, {"TYPE_COMPRESS", "2"}};
  for (const auto& [k, v] : header)
    if (req->header.Append(k, v) != kCodecOk) return nullptr;
  if (req->body.Assign(protected_body.data(), static_cast<uint32_t>(protected_body.size())) != kCodecOk)
    return nullptr;
  return req;
}

std::unique_ptr<ByteBuf> FrameSocketRequest(const common::SocketRequestPackage& request,
                                            uint32_t* payload_length) {
  TaggedStream s;
  if (request.WriteTo(s) != kCodecOk) return nullptr;
  uint32_t n = s.OutputLength();
  if (payload_length) *payload_length = n;
  // total below counts the 2 length bytes and the 2 CR LF bytes: n 100 gives 104, written as 00
  // 68. Above 65531 the total would no longer fit in 16 bits.
  if (n > kMaxFramePayload) return nullptr;  // the 16-bit length would wrap
  auto out = std::unique_ptr<ByteBuf>(new (std::nothrow) ByteBuf());
  // Reserving n + 4 up front lets the three appends below fit without reallocating.
  if (!out || out->Reserve(n + 4) != kCodecOk) return nullptr;
  uint32_t total = n + 4;
  uint8_t len[2] = {static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
  if (out->Append(len, 2) != kCodecOk || out->Append(s.OutputData(), n) != kCodecOk ||
      out->Append("\r\n", 2) != kCodecOk)
    return nullptr;
  return out;
}

std::unique_ptr<common::SocketResponsePackage> ParseSocketResponse(const void* bytes, size_t length) {
  auto rec = NewRecord<common::SocketResponsePackage>();
  if (!rec) return nullptr;
  if (!bytes || length < 4) return rec;  // no payload: every field stays empty
  TaggedStream in;
  // Skips the 2-byte length prefix and leaves out the last 2 bytes, the CR LF ending the frame. A
  // 10-byte frame gives a 6-byte payload starting at offset 2.
  if (in.SetInput(static_cast<const uint8_t*>(bytes) + 2, static_cast<int64_t>(length - 4)) != kCodecOk)
    return rec;
  rec->ReadFrom(in);  // whatever could not be read stays empty
  return rec;
}

std::unique_ptr<common::ResponsePackage> ParseReplyBody(std::string_view plain) {
  ReplyEnvelope env;
  // Each step must succeed, or the result is null. The steps are the envelope, the attribute map
  // in its tag 7 bytes, the "detail" value, and a ResponsePackage read as a required struct at tag
  // 0 of that value.
  if (env.Decode(plain) != kCodecOk) return nullptr;
  TaggedStream attr_in;
  if (attr_in.SetInput(env.attributes.view()) != kCodecOk) return nullptr;
  ReplyAttributes attrs;
  if (attrs.ReadFrom(attr_in) != kCodecOk) return nullptr;
  std::string_view detail;
  // detail views bytes owned by attrs, which lives until the function returns.
  if (ReplyAttributes::FindDetail(attrs.map, &detail) != 0) return nullptr;
  TaggedStream detail_in;
  if (detail_in.SetInput(detail) != kCodecOk) return nullptr;
  auto resp = NewRecord<common::ResponsePackage>();
  if (!resp || detail_in.ReadStruct(resp.get(), 0, true) != kCodecOk) return nullptr;
  return resp;
}

int DecodeMapEntries(const StringPairList& raw, std::vector<std::pair<std::string, std::string>>* out) {
  // Each raw key or value is a whole encoded field, head included. PeekHead reads the head to
  // learn the tag, so the string can then be read at that tag.
  auto decode = [](std::string_view field, std::string* text) {
    TaggedStream s;
    TRY(s.SetInput(field));
    uint8_t type, tag;
    uint32_t hl;
    if (s.PeekHead(&type, &tag, &hl) != kCodecOk) return kCodecMalformed;
    ByteBuf b;
    TRY(s.ReadString(&b, tag, true));
    *text = b.str();
    return kCodecOk;
  };
  for (uint32_t i = 0; i < raw.count(); ++i) {
    std::string k, v;
    // On failure, the pairs decoded so far stay in out.
    TRY(decode(raw.Key(i), &k));
    TRY(decode(raw.Value(i), &v));
    out->emplace_back(std::move(k), std::move(v));
  }
  return kCodecOk;
}

}  // namespace Tolvex
