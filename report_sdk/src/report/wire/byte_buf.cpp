/*
 * Implements the heap buffers. ByteBuf owns one malloc'd block whose length stays below its
 * capacity, so a zero byte can always follow the data. PackedStringList appends byte strings to
 * one ByteBuf and records the end offset of each. StringPairList keeps keys and values as two
 * parallel lists.
 */
#include "report_sdk/src/report/wire/byte_buf.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace Tolvex {

const uint8_t ByteBuf::kEmpty[1] = {0};

ByteBuf::~ByteBuf() { std::free(data_); }

ByteBuf::ByteBuf(ByteBuf&& other) noexcept
    : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.length_ = other.capacity_ = 0;
}

ByteBuf& ByteBuf::operator=(ByteBuf&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.length_ = other.capacity_ = 0;
  }
  return *this;
}

int ByteBuf::Reserve(uint32_t n, bool amortise) {
  // Capping n at UINT32_MAX - 1 lets n + 1, the room including the zero byte, fit in 32 bits; the
  // doubled request is capped at the same limit. Example: n 10 asks for 11 bytes, or 22 with
  // amortise.
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max() - 1;
  if (n > kMax) return kCodecBadArgument;
  if (data_ && capacity_ >= n + 1) return kCodecOk;
  uint64_t want = static_cast<uint64_t>(n) + 1;
  if (amortise) want = std::min<uint64_t>(want * 2, static_cast<uint64_t>(kMax) + 1);
  auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(want)));
  if (!p) return kCodecBadArgument;
  // When n is below the current length, the early return above always applies, because capacity
  // already exceeds length. So copying length_ bytes and writing p[length_] stays within want.
  if (data_ && length_) std::memcpy(p, data_, length_);
  p[length_] = 0;
  std::free(data_);
  data_ = p;
  capacity_ = static_cast<uint32_t>(want);
  return kCodecOk;
}

int ByteBuf::Assign(const void* bytes, uint32_t length) {
  if (!bytes && length) return kCodecBadArgument;
  if (int rc = Reserve(length); rc != kCodecOk) return rc;
  if (length) std::memmove(data_, bytes, length);
  length_ = length;
  data_[length_] = 0;
  return kCodecOk;
}

int ByteBuf::Append(const void* bytes, uint32_t length) {
  if (!bytes && length) return kCodecBadArgument;
  // Keeps length_ + length at most UINT32_MAX - 2, so the argument passed to Reserve can neither
  // wrap nor pass its limit.
  if (length > std::numeric_limits<uint32_t>::max() - 2 - length_) return kCodecBadArgument;
  if (int rc = Reserve(length_ + length, true); rc != kCodecOk) return rc;
  if (length) std::memcpy(data_ + length_, bytes, length);
  length_ += length;
  data_[length_] = 0;
  return kCodecOk;
}

void ByteBuf::Clear() {
  length_ = 0;
  if (data_) data_[0] = 0;
}

int PackedStringList::Append(const void* bytes, uint32_t length) {
  if (!bytes && length) return kCodecBadArgument;
  if (data_.length() + static_cast<uint64_t>(length) >
      static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return kCodecBadArgument;
  // Room for the new offset is made before the data grows, so push_back cannot fail after the
  // bytes are in and leave data and offsets out of step. The offsets are int32, hence the total
  // cap above.
  try {
    offsets_.reserve(offsets_.size() + 1);
  } catch (const std::bad_alloc&) {
    return kCodecBadArgument;
  }
  if (int rc = data_.Append(bytes, length); rc != kCodecOk) return rc;
  offsets_.push_back(static_cast<int32_t>(data_.length()));
  ++count_;
  return kCodecOk;
}

std::string_view PackedStringList::Item(uint32_t i) const {
  if (i >= count_) return {};
  // offsets_ starts as {0} and holds each end offset. After "ab" and "c" it is {0,2,3}, and
  // Item(1) is the 1 byte starting at offset 2.
  auto b = static_cast<uint32_t>(offsets_[i]);
  auto e = static_cast<uint32_t>(offsets_[i + 1]);
  return data_.view().substr(b, e - b);
}

void PackedStringList::Clear() {
  count_ = 0;
  offsets_.assign(1, 0);
  data_.Clear();
}

int StringPairList::Append(std::string_view key, std::string_view value) {
  if (int rc = keys_.Append(key.data(), static_cast<uint32_t>(key.size())); rc != kCodecOk) return rc;
  return values_.Append(value.data(), static_cast<uint32_t>(value.size()));
}

void StringPairList::Clear() {
  keys_.Clear();
  values_.Clear();
}

}  // namespace Tolvex
