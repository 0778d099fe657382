// The report service's tagged binary encoding: one reader or writer over a ByteBuf.
//
// Wire format. A field is a head and a value. The head is one byte (tag << 4 | type) for
// tags 0 to 14 and two bytes (0xF0 | type, tag) for tags 15 to 255. Types: 0 int8, 1 int16,
// 2 int32, 3 int64 (big-endian, always written in the narrowest form, 0 as type 12 alone),
// 4/5 floats (only skipped), 6 string with a 1-byte length, 7 string with a 4-byte length
// (at most 100 MiB), 8 map (count as an int field at tag 0, then key at tag 0 and value at
// tag 1 per entry), 9 list (count, then elements at tag 0), 10/11 struct begin/end, 12 zero,
// 13 byte list (element head 0x00, count as an int field at tag 0, the bytes). A record is
// its fields in ascending tag order; a reader moves forward only, skipping unknown fields.
//
// Every operation returns 0, -3 (malformed data, ErrorText() says why), -5 (bad argument or
// no memory) or, inside the codec only, -6 (optional field absent). Readers check every
// access against the buffer length and bound nesting, so hostile input cannot make them
// read outside the buffer or exhaust the stack. One stream is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report_sdk/src/report/wire/byte_buf.h"

namespace Tolvex {

enum WireType : uint8_t {
  kTypeInt8 = 0,
  kTypeInt16 = 1,
  kTypeInt32 = 2,
  kTypeInt64 = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
  kTypeString1 = 6,
  kTypeString4 = 7,
  kTypeMap = 8,
  kTypeList = 9,
  kTypeStructBegin = 10,
  kTypeStructEnd = 11,
  kTypeZero = 12,
  kTypeByteList = 13,
};

constexpr uint32_t kMaxStringLength = 104857600;  // 100 MiB
// Deeper nesting than this is refused as malformed: real records nest four levels at most.
constexpr int kMaxNesting = 64;

class TaggedStream;

// A record of the report protocol: knows its label and how to write and read its fields.
class WireRecord {
 public:
  virtual ~WireRecord() = default;
  virtual const char* TypeName() const = 0;
  virtual int WriteTo(TaggedStream& out) const = 0;
  virtual int ReadFrom(TaggedStream& in) = 0;
};

class TaggedStream {
 public:
  TaggedStream() = default;
  TaggedStream(const TaggedStream&) = delete;
  TaggedStream& operator=(const TaggedStream&) = delete;

  // Copies the bytes in and rewinds; -5 for a null pointer or a negative length.
  int SetInput(const void* bytes, int64_t length);
  int SetInput(std::string_view bytes) { return SetInput(bytes.data(), static_cast<int64_t>(bytes.size())); }
  int AppendRaw(const void* bytes, uint32_t length) { return buf_.Append(bytes, length); }
  const uint8_t* OutputData() const { return buf_.data(); }
  uint32_t OutputLength() const { return buf_.length(); }
  std::string_view Output() const { return buf_.view(); }
  uint32_t position() const { return pos_; }
  const char* ErrorText() const { return error_; }
  // Type of the head the last successful RequireField moved past.
  uint8_t head_type() const { return head_type_; }
  // Formats the error text (cut to 31 characters) and returns `code`.
  int Fail(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // Field lookup.
  int PeekHead(uint8_t* type, uint8_t* tag, uint32_t* head_length) const;
  int PeekBytes(void* dst, uint32_t n, uint32_t offset) const;
  int SkipToTag(uint8_t tag);
  int SkipField(uint8_t type);
  int SkipToStructEnd();
  int RequireField(uint8_t tag, bool required);

  // Readers. An absent optional field returns 0 and leaves the destination as it was.
  int ReadChar(int8_t* dst, uint8_t tag, bool required);
  int ReadBool(bool* dst, uint8_t tag, bool required);
  int ReadShort(int16_t* dst, uint8_t tag, bool required);
  int ReadInt32(int32_t* dst, uint8_t tag, bool required);
  int ReadInt64(int64_t* dst, uint8_t tag, bool required);
  int ReadString(ByteBuf* dst, uint8_t tag, bool required);
  int ReadStringMap(StringPairList* dst, uint8_t tag, bool required);
  int ReadByteList(ByteBuf* dst, uint8_t tag, bool required);
  int ReadStructList(PackedStringList* dst, uint8_t tag, bool required);
  int ReadStruct(WireRecord* dst, uint8_t tag, bool required);

  // Writers.
  int WriteHead(uint8_t type, uint8_t tag);
  int WriteChar(int8_t value, uint8_t tag);
  int WriteBool(bool value, uint8_t tag) { return WriteChar(value ? 1 : 0, tag); }
  int WriteShort(int16_t value, uint8_t tag);
  int WriteInt32(int32_t value, uint8_t tag);
  int WriteInt64(int64_t value, uint8_t tag);
  int WriteString(std::string_view value, uint8_t tag);
  int WriteString(const ByteBuf& value, uint8_t tag) { return WriteString(value.view(), tag); }
  int WriteLength(uint32_t length);
  int WriteStringMap(StringPairList& map, uint8_t tag);
  int WriteByteList(std::string_view bytes, uint8_t tag);
  int WriteByteList(const ByteBuf& bytes, uint8_t tag) { return WriteByteList(bytes.view(), tag); }
  int WriteStruct(const WireRecord& record, uint8_t tag);

 private:
  int Overflow();
  int ReadIntegral(int64_t* out, const char* name, uint32_t accepted_types, uint8_t tag);
  int ReadCount(int32_t* count);
  int SkipOneField();
  int MovePast(uint32_t n);

  ByteBuf buf_;
  uint32_t pos_ = 0;
  char error_[32] = {};
  uint8_t head_type_ = 0;
  uint8_t head_tag_ = 0;
  int depth_ = 0;
  uint32_t last_end_head_ = 0;  // where the struct end met by SkipToStructEnd starts
};

}  // namespace Tolvex
