/*
 * Reads and writes a tagged binary encoding held in one ByteBuf. Writers append heads and
 * big-endian values to the buffer, and readers walk it forward from pos_. Each typed reader first
 * calls RequireField, which uses SkipToTag to pass lower-tagged fields through SkipField and
 * leaves head_type_ set for the reader to check before it decodes the value. Nested structs are
 * found with SkipToStructEnd, which records where the closing head starts in last_end_head_. They
 * are then decoded from a fresh stream holding only their body, with depth_ one higher. A failing
 * call sets error_ and may leave pos_ part-way through a field.
 */
#include "report_sdk/src/report/wire/tagged_stream.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Tolvex {

namespace {

// Builds a bit set of wire types for ReadIntegral's accepted check. For example, Mask({0, 12})
// sets bits 0 and 12, giving 0x1001. Callers pass only types 0 to 12, which fit in 32 bits.
constexpr uint32_t Mask(std::initializer_list<int> types) {
  uint32_t m = 0;
  for (int t : types) m |= 1u << t;
  return m;
}

// Bytes that follow the head of each fixed-size integer type.
uint32_t IntegralSize(uint8_t type) {
  // The byte counts match what SkipField moves past for the same types. ReadIntegral returns for
  // kTypeZero before asking, and its masks let only types 0 to 3 reach this switch.
  switch (type) {
    case kTypeInt8: return 1;
    case kTypeInt16: return 2;
    case kTypeInt32: return 4;
    case kTypeInt64: return 8;
    default: return 0;
  }
}

}  // namespace

// Returns the caller's code, so each call site can set the text and return in one statement, as in
// `return Fail(...)`.
int TaggedStream::Fail(int code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(error_, sizeof error_, fmt, ap);
  va_end(ap);
  return code;
}

int TaggedStream::Overflow() {
  // Used for every out-of-bounds case, including a failed PeekHead or PeekBytes, so callers report
  // kCodecMalformed with the buffer length instead of those helpers' own code.
  return Fail(kCodecMalformed, "buffer overflow when peekBuf, over %u.", buf_.length());
}

int TaggedStream::SetInput(const void* bytes, int64_t length) {
  // Lengths above UINT32_MAX - 2 are refused, so the cast below never truncates. A null pointer is
  // refused even with length 0, so an empty string_view whose data() is null gets
  // kCodecBadArgument.
  if (!bytes || length < 0 || length > UINT32_MAX - 2) return kCodecBadArgument;
  // Rewinding happens before the copy, so pos_ is 0 even when Assign fails.
  pos_ = 0;
  return buf_.Assign(bytes, static_cast<uint32_t>(length));
}

int TaggedStream::PeekHead(uint8_t* type, uint8_t* tag, uint32_t* head_length) const {
  // Only peeks: pos_ does not move, and callers add head_length themselves once they accept the
  // head.
  if (pos_ >= buf_.length()) return kCodecMalformed;
  // The low nibble is the type and the high nibble is the tag. Byte 0x2A gives type 10 (struct
  // begin) at tag 2. Bytes 0xF2 0x14 give type 2 at tag 20 with head_length 2.
  uint8_t b = buf_.data()[pos_];
  *type = b & 0x0F;
  *tag = b >> 4;
  *head_length = 1;
  if (*tag == 15) {
    // The second head byte must also lie inside the buffer, or the head counts as malformed.
    if (pos_ + 1 >= buf_.length()) return kCodecMalformed;
    *tag = buf_.data()[pos_ + 1];
    *head_length = 2;
  }
  return kCodecOk;
}

int TaggedStream::PeekBytes(void* dst, uint32_t n, uint32_t offset) const {
  // The sum is widened to 64 bits, so a large offset or n cannot wrap around and pass the length
  // check.
  uint64_t end = static_cast<uint64_t>(pos_) + offset + n;
  if (end > buf_.length()) return kCodecMalformed;
  if (n) std::memcpy(dst, buf_.data() + pos_ + offset, n);
  return kCodecOk;
}

int TaggedStream::MovePast(uint32_t n) {
  // Widened for the same reason as PeekBytes. On failure pos_ is left where it was.
  if (static_cast<uint64_t>(pos_) + n > buf_.length()) return Overflow();
  pos_ += n;
  return kCodecOk;
}

// Relies on ascending tag order. Looking for tag 3 among fields at tags 1, 2 and 5, it skips 1 and
// 2, then stops at 5 without consuming it, so that head stays for the next lookup. On a match pos_
// still points at the matching head, which RequireField peeks again. Running off the buffer ends
// in Overflow, which RequireField turns into absent or required-missing.
int TaggedStream::SkipToTag(uint8_t tag) {
  for (;;) {
    uint8_t type, htag;
    uint32_t hl;
    if (PeekHead(&type, &htag, &hl) != kCodecOk) return Overflow();
    // A struct end is never a field, whatever its tag nibble says.
    if (type == kTypeStructEnd) return Fail(kCodecMalformed, "tag %d not found", htag);
    if (htag == tag) return kCodecOk;
    // A larger tag proves the wanted one is absent, because fields are written in ascending order.
    if (htag > tag) return Fail(kCodecMalformed, "tag %d not found", htag);
    // Moves past the head first, because SkipField expects pos_ at the value.
    pos_ += hl;
    if (int rc = SkipField(type); rc != kCodecOk) return rc;
  }
}

// Moves past one whole field, head included. ReadStringMap and ReadStructList cut the bytes
// between the start and end positions of such a field.
int TaggedStream::SkipOneField() {
  uint8_t type, tag;
  uint32_t hl;
  if (PeekHead(&type, &tag, &hl) != kCodecOk) return Overflow();
  pos_ += hl;
  return SkipField(type);
}

// A count is itself an integer field at tag 0, read as required. Any width up to int32 or the zero
// type is accepted; for example, bytes 0x00 0x05 give an int8 count of 5.
int TaggedStream::ReadCount(int32_t* count) {
  *count = 0;
  return ReadInt32(count, 0, true);
}

// Expects pos_ just past a head and leaves it just past that field's value. Map and list contents
// are skipped by recursion through SkipOneField, bounded by depth_.
int TaggedStream::SkipField(uint8_t type) {
  switch (type) {
    case kTypeInt8: return MovePast(1);
    case kTypeInt16: return MovePast(2);
    case kTypeInt32:
    case kTypeFloat: return MovePast(4);
    case kTypeInt64:
    case kTypeDouble: return MovePast(8);
    case kTypeString1: {
      uint8_t len;
      if (PeekBytes(&len, 1, 0) != kCodecOk) return Overflow();
      // One length byte plus that many bytes; a length of 3 moves pos_ by 4. MovePast checks the
      // total against the buffer.
      return MovePast(1u + len);
    }
    case kTypeString4: {
      uint8_t b[4];
      if (PeekBytes(b, 4, 0) != kCodecOk) return Overflow();
      // Big-endian four-byte length. The check below widens to 64 bits so that 4 + len cannot
      // wrap.
      uint32_t len = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
      if (static_cast<uint64_t>(pos_) + 4 + len > buf_.length()) return Overflow();
      pos_ += 4 + len;
      return kCodecOk;
    }
    case kTypeMap:
    case kTypeList: {
      // Each map or list level recurses once, so depth_ is checked before descending and refused
      // at kMaxNesting.
      if (depth_ >= kMaxNesting) return Fail(kCodecMalformed, "nesting too deep");
      int32_t count;
      if (int rc = ReadCount(&count); rc != kCodecOk) return rc;
      // A map has two fields per entry, so a count of 3 skips 6 fields. The product is taken in
      // int64 so that count * 2 cannot overflow. A negative count makes the loop run zero times.
      int64_t fields = type == kTypeMap ? int64_t{count} * 2 : count;
      ++depth_;
      int rc = kCodecOk;
      for (int64_t i = 0; i < fields && rc == kCodecOk; ++i) rc = SkipOneField();
      --depth_;
      return rc;
    }
    case kTypeStructBegin: {
      // The struct's own inner structs are counted without recursion in SkipToStructEnd, but this
      // level still counts toward depth_ for any containers inside it.
      if (depth_ >= kMaxNesting) return Fail(kCodecMalformed, "nesting too deep");
      ++depth_;
      int rc = SkipToStructEnd();
      --depth_;
      return rc;
    }
    case kTypeStructEnd:
    // Neither type carries value bytes, so only the head is consumed.
    case kTypeZero: return kCodecOk;
    case kTypeByteList: {
      uint8_t et, etag;
      uint32_t hl;
      // A byte list starts with an element head that must be int8, then an integer count, then the
      // raw bytes.
      if (PeekHead(&et, &etag, &hl) != kCodecOk) return Overflow();
      if (et != kTypeInt8)
        return Fail(kCodecMalformed, "skipField with invalid type, type value: %d, %d.", 13, et);
      pos_ += hl;
      int32_t count;
      if (int rc = ReadCount(&count); rc != kCodecOk) return rc;
      if (count < 0) return Fail(kCodecMalformed, "invalid size, tag: %d, type: %d, %d, size: %d", 0, 13, 0, count);
      return MovePast(static_cast<uint32_t>(count));
    }
    default: return Fail(kCodecMalformed, "skipField with invalid type, type value:%d.", type);
  }
}

// Precondition: pos_ is just past a struct-begin head. For heads A-begin, B-begin, B-end, A-end,
// the counter goes 1, 2, 1, 0, and last_end_head_ records where A-end starts. pos_ ends just past
// that head. Other containers inside the struct go through SkipField, which recurses.
int TaggedStream::SkipToStructEnd() {
  // Iterative over nested structs so that depth costs no stack.
  uint64_t depth = 1;
  for (;;) {
    uint8_t type, tag;
    uint32_t hl;
    if (PeekHead(&type, &tag, &hl) != kCodecOk) return Overflow();
    // The head's start is saved before moving on, because ReadStruct needs to know where the
    // closing head begins.
    uint32_t head_at = pos_;
    pos_ += hl;
    if (type == kTypeStructBegin) {
      ++depth;
    } else if (type == kTypeStructEnd) {
      if (--depth == 0) {
        last_end_head_ = head_at;
        return kCodecOk;
      }
    } else if (int rc = SkipField(type); rc != kCodecOk) {
      return rc;
    }
  }
}

// On success, pos_ is just past the field's head, and head_type_ and head_tag_ describe it. An
// absent optional field gives kCodecAbsent, which each reader turns into success with its
// destination untouched.
int TaggedStream::RequireField(uint8_t tag, bool required) {
  if (SkipToTag(tag) != kCodecOk) {
    if (!required) return kCodecAbsent;
    return Fail(kCodecMalformed, "require field not exist, tag: %d", tag);
  }
  uint32_t hl;
  // The return code is not needed, because SkipToTag has just peeked this same head.
  PeekHead(&head_type_, &head_tag_, &hl);
  pos_ += hl;
  return kCodecOk;
}

// Checks head_type_ against the accepted mask, then decodes a big-endian value and sign-extends
// it. For int16 bytes 0xFF 0x38, v is 0xFF38; its top bit is set, so OR-ing in ~0 << 16 gives
// -200.
int TaggedStream::ReadIntegral(int64_t* out, const char* name, uint32_t accepted, uint8_t tag) {
  uint8_t type = head_type_;
  if (!(accepted & (1u << type)))
    return Fail(kCodecMalformed, "read '%s' type mismatch, tag: %d, get type: %d.", name, tag, type);
  if (type == kTypeZero) {
    *out = 0;
    return kCodecOk;
  }
  uint32_t n = IntegralSize(type);
  uint8_t b[8];
  if (PeekBytes(b, n, 0) != kCodecOk) return Overflow();
  pos_ += n;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | b[i];
  // The n < 8 test keeps the shift below 64 bits, where it would be undefined. An eight-byte value
  // is already full width.
  if (n < 8 && (b[0] & 0x80)) v |= ~uint64_t{0} << (8 * n);  // sign-extend
  *out = static_cast<int64_t>(v);
  return kCodecOk;
}

int TaggedStream::ReadChar(int8_t* dst, uint8_t tag, bool) {
  int rc = RequireField(tag, false);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  int64_t v;
  // Only int8 or the zero type is accepted here.
  if ((rc = ReadIntegral(&v, "Char", Mask({0, 12}), tag)) != kCodecOk) return rc;
  *dst = static_cast<int8_t>(v);
  return kCodecOk;
}

int TaggedStream::ReadBool(bool* dst, uint8_t tag, bool required) {
  // Seeds the byte from *dst, so an absent field writes the old value back unchanged. Any nonzero
  // byte reads as true.
  int8_t v = *dst ? 1 : 0;
  int rc = ReadChar(&v, tag, required);
  if (rc == kCodecOk) *dst = v != 0;
  return rc;
}

int TaggedStream::ReadShort(int16_t* dst, uint8_t tag, bool required) {
  int rc = RequireField(tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  int64_t v;
  // The mask admits only widths up to int16, so the narrowing cast keeps the value.
  if ((rc = ReadIntegral(&v, "Short", Mask({0, 1, 12}), tag)) != kCodecOk) return rc;
  *dst = static_cast<int16_t>(v);
  return kCodecOk;
}

int TaggedStream::ReadInt32(int32_t* dst, uint8_t tag, bool required) {
  int rc = RequireField(tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  int64_t v;
  if ((rc = ReadIntegral(&v, "Int32", Mask({0, 1, 2, 12}), tag)) != kCodecOk) return rc;
  *dst = static_cast<int32_t>(v);
  return kCodecOk;
}

int TaggedStream::ReadInt64(int64_t* dst, uint8_t tag, bool) {
  int rc = RequireField(tag, true);
  if (rc != kCodecOk) return rc;
  // Decodes straight into dst and accepts every integer width as well as the zero type.
  return ReadIntegral(dst, "Int64", Mask({0, 1, 2, 3, 12}), tag);
}

// A string has either a one-byte or a four-byte length. Only the four-byte form is checked against
// kMaxStringLength, since one byte cannot exceed 255. The bytes are copied into dst only after the
// bounds check.
int TaggedStream::ReadString(ByteBuf* dst, uint8_t tag, bool required) {
  int rc = RequireField(tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  uint32_t len;
  if (head_type_ == kTypeString1) {
    uint8_t l;
    if (PeekBytes(&l, 1, 0) != kCodecOk) return Overflow();
    len = l;
    pos_ += 1;
  } else if (head_type_ == kTypeString4) {
    uint8_t b[4];
    if (PeekBytes(b, 4, 0) != kCodecOk) return Overflow();
    len = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (len > kMaxStringLength)
      return Fail(kCodecMalformed, "invalid string size, tag: %d, size: %d", tag, static_cast<int32_t>(len));
    pos_ += 4;
  } else {
    return Fail(kCodecMalformed, "read 'string' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  }
  // The widened sum keeps pos_ + len from wrapping before it is compared with the buffer length.
  if (static_cast<uint64_t>(pos_) + len > buf_.length()) return Overflow();
  if ((rc = dst->Assign(buf_.data() + pos_, len)) != kCodecOk) return rc;
  pos_ += len;
  return kCodecOk;
}

// Keys and values are appended as raw encoded fields, heads included, not as decoded text. A key
// "ab" at tag 0 appends the bytes 0x06 0x02 'a' 'b'. dst is appended to, not cleared, and entries
// added before a failure stay in it.
int TaggedStream::ReadStringMap(StringPairList* dst, uint8_t tag, bool required) {
  int rc = RequireField(tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (head_type_ != kTypeMap)
    return Fail(kCodecMalformed, "read 'map' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  int32_t count;
  if ((rc = ReadCount(&count)) != kCodecOk) return rc;
  if (count < 0) return Fail(kCodecMalformed, "invalid map, tag: %d, size: %d", tag, count);
  for (int32_t i = 0; i < count; ++i) {
    // The start is taken before skipping, so pos_ - start spans the field's head and value.
    uint32_t start = pos_;
    if ((rc = SkipOneField()) != kCodecOk) return rc;
    if ((rc = dst->keys().Append(buf_.data() + start, pos_ - start)) != kCodecOk) return rc;
    start = pos_;
    if ((rc = SkipOneField()) != kCodecOk) return rc;
    if ((rc = dst->values().Append(buf_.data() + start, pos_ - start)) != kCodecOk) return rc;
  }
  return kCodecOk;
}

int TaggedStream::ReadByteList(ByteBuf* dst, uint8_t tag, bool) {
  int rc = RequireField(tag, true);
  if (rc != kCodecOk) return rc;
  if (head_type_ != kTypeByteList)
    return Fail(kCodecMalformed, "type mismatch, tag: %d, type: %d", tag, head_type_);
  uint8_t et, etag;
  uint32_t hl;
  // The element head must be int8 (written as 0x00), as in SkipField.
  if (PeekHead(&et, &etag, &hl) != kCodecOk) return Overflow();
  if (et != kTypeInt8)
    return Fail(kCodecMalformed, "type mismatch, tag: %d, type: %d, %d", tag, head_type_, et);
  pos_ += hl;
  int32_t count;
  if ((rc = ReadCount(&count)) != kCodecOk) return rc;
  if (count < 0)
    return Fail(kCodecMalformed, "invalid size, tag: %d, type: %d, %d, size: %d", tag, head_type_, et, count);
  // The cast comes after the negative check, so it only widens a non-negative count.
  if (static_cast<uint64_t>(pos_) + static_cast<uint32_t>(count) > buf_.length()) return Overflow();
  if ((rc = dst->Assign(buf_.data() + pos_, static_cast<uint32_t>(count))) != kCodecOk) return rc;
  pos_ += static_cast<uint32_t>(count);
  return kCodecOk;
}

// Each element is stored with its head. For a struct element this is the begin head, the body and
// the end head.
int TaggedStream::ReadStructList(PackedStringList* dst, uint8_t tag, bool required) {
  int rc = RequireField(tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (head_type_ != kTypeList)
    return Fail(kCodecMalformed, "read 'vector' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  int32_t count;
  if ((rc = ReadCount(&count)) != kCodecOk) return rc;
  if (count < 0) return Fail(kCodecMalformed, "invalid size, tag: %d, type: %d, size: %d", tag, kTypeList, count);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t start = pos_;
    if ((rc = SkipOneField()) != kCodecOk) return rc;
    if ((rc = dst->Append(buf_.data() + start, pos_ - start)) != kCodecOk) return rc;
  }
  return kCodecOk;
}

// Scans to the matching end head, copies the body without its begin and end heads into a new
// stream, and lets dst read from that. For a begin head at byte 10, a body at bytes 11 to 29 and
// the end head at 30, start is 11 and end is 30, so the inner stream gets 19 bytes. The outer pos_
// is already past the end head whatever the inner result.
int TaggedStream::ReadStruct(WireRecord* dst, uint8_t tag, bool required) {
  if (!dst) return kCodecBadArgument;
  int rc = RequireField(tag, required);
  if (rc == kCodecAbsent) return kCodecOk;
  if (rc != kCodecOk) return rc;
  if (head_type_ != kTypeStructBegin)
    return Fail(kCodecMalformed, "read 'struct' type mismatch, tag: %d, get type: %d.", tag, head_type_);
  if (depth_ >= kMaxNesting) return Fail(kCodecMalformed, "nesting too deep");
  uint32_t start = pos_;
  if ((rc = SkipToStructEnd()) != kCodecOk) return rc;
  uint32_t end = last_end_head_;
  TaggedStream inner;
  // The inner stream starts one level deeper, so the nesting limit still applies across ReadFrom
  // calls.
  inner.depth_ = depth_ + 1;
  if ((rc = inner.SetInput(buf_.data() + start, end - start)) != kCodecOk) return rc;
  rc = dst->ReadFrom(inner);
  // Brings the inner error text out, since callers only see this stream's ErrorText().
  if (rc != kCodecOk) std::memcpy(error_, inner.error_, sizeof error_);
  return rc;
}

int TaggedStream::WriteHead(uint8_t type, uint8_t tag) {
  // Tags below 15 fit in the high nibble, and 15 is reserved as the escape. Type 6 at tag 20
  // becomes 0xF6 0x14. The type is masked to four bits in both forms.
  if (tag < 15) return buf_.AppendByte(static_cast<uint8_t>((tag << 4) | (type & 0x0F)));
  uint8_t b[2] = {static_cast<uint8_t>(0xF0 | (type & 0x0F)), tag};
  return buf_.Append(b, 2);
}

int TaggedStream::WriteChar(int8_t value, uint8_t tag) {
  // Zero is sent as a head alone, with no value byte.
  if (value == 0) return WriteHead(kTypeZero, tag);
  if (int rc = WriteHead(kTypeInt8, tag); rc != kCodecOk) return rc;
  return buf_.AppendByte(static_cast<uint8_t>(value));
}

int TaggedStream::WriteShort(int16_t value, uint8_t tag) {
  // Each writer hands a value that fits on to the next narrower one. WriteInt64(100) ends in
  // WriteChar as an int8 head plus 0x64, and 300 becomes int16 bytes 0x01 0x2C.
  if (value >= -128 && value <= 127) return WriteChar(static_cast<int8_t>(value), tag);
  if (int rc = WriteHead(kTypeInt16, tag); rc != kCodecOk) return rc;
  auto u = static_cast<uint16_t>(value);
  uint8_t b[2] = {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return buf_.Append(b, 2);
}

int TaggedStream::WriteInt32(int32_t value, uint8_t tag) {
  if (value >= -32768 && value <= 32767) return WriteShort(static_cast<int16_t>(value), tag);
  if (int rc = WriteHead(kTypeInt32, tag); rc != kCodecOk) return rc;
  auto u = static_cast<uint32_t>(value);
  uint8_t b[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                  static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
  return buf_.Append(b, 4);
}

int TaggedStream::WriteInt64(int64_t value, uint8_t tag) {
  if (value >= INT32_MIN && value <= INT32_MAX) return WriteInt32(static_cast<int32_t>(value), tag);
  if (int rc = WriteHead(kTypeInt64, tag); rc != kCodecOk) return rc;
  auto u = static_cast<uint64_t>(value);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  return buf_.Append(b, 8);
}

int TaggedStream::WriteLength(uint32_t length) {
  // The 256 threshold must match WriteString's choice of kTypeString1 or kTypeString4, or a reader
  // would take the wrong number of length bytes.
  if (length < 256) return buf_.AppendByte(static_cast<uint8_t>(length));
  uint8_t b[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return buf_.Append(b, 4);
}

int TaggedStream::WriteString(std::string_view value, uint8_t tag) {
  if (value.size() > kMaxStringLength) return kCodecBadArgument;
  auto len = static_cast<uint32_t>(value.size());
  if (int rc = WriteHead(len < 256 ? kTypeString1 : kTypeString4, tag); rc != kCodecOk) return rc;
  if (int rc = WriteLength(len); rc != kCodecOk) return rc;
  return buf_.Append(value.data(), len);
}

int TaggedStream::WriteStringMap(StringPairList& map, uint8_t tag) {
  // The count goes at tag 0, then each key at tag 0 and each value at tag 1.
  if (int rc = WriteHead(kTypeMap, tag); rc != kCodecOk) return rc;
  if (int rc = WriteInt32(static_cast<int32_t>(map.count()), 0); rc != kCodecOk) return rc;
  for (uint32_t i = 0; i < map.count(); ++i) {
    if (int rc = WriteString(map.Key(i), 0); rc != kCodecOk) return rc;
    if (int rc = WriteString(map.Value(i), 1); rc != kCodecOk) return rc;
  }
  return kCodecOk;
}

int TaggedStream::WriteByteList(std::string_view bytes, uint8_t tag) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return kCodecBadArgument;
  if (int rc = WriteHead(kTypeByteList, tag); rc != kCodecOk) return rc;
  // 0x00 is the element head (int8 at tag 0) that ReadByteList and SkipField require.
  if (int rc = buf_.AppendByte(0x00); rc != kCodecOk) return rc;
  if (int rc = WriteInt32(static_cast<int32_t>(bytes.size()), 0); rc != kCodecOk) return rc;
  return buf_.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

int TaggedStream::WriteStruct(const WireRecord& record, uint8_t tag) {
  TaggedStream inner;
  // The record is encoded into a separate stream first, so a failing WriteTo leaves this buffer
  // without a dangling begin head.
  if (int rc = record.WriteTo(inner); rc != kCodecOk) return rc;
  if (int rc = WriteHead(kTypeStructBegin, tag); rc != kCodecOk) return rc;
  if (int rc = buf_.Append(inner.OutputData(), inner.OutputLength()); rc != kCodecOk) return rc;
  // The end head is always written at tag 0, which as a single byte is 0x0B.
  return WriteHead(kTypeStructEnd, 0);
}

}  // namespace Tolvex
