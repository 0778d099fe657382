// Heap containers of the report SDK's tagged codec.
//
// ByteBuf is a growable byte string that always keeps a zero byte after its data;
// PackedStringList keeps many byte strings in one block with an offset table;
// StringPairList pairs two of them as an insertion-ordered map. Every operation returns an
// int status (0 success, -5 null argument or allocation failure); nothing throws. Objects
// are owned by the record or stream that holds them and are not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Tolvex {

constexpr int kCodecOk = 0;
constexpr int kCodecMalformed = -3;
constexpr int kCodecBadArgument = -5;
constexpr int kCodecAbsent = -6;

class ByteBuf {
 public:
  ByteBuf() = default;
  ~ByteBuf();
  ByteBuf(ByteBuf&& other) noexcept;
  ByteBuf& operator=(ByteBuf&& other) noexcept;
  ByteBuf(const ByteBuf&) = delete;
  ByteBuf& operator=(const ByteBuf&) = delete;

  // Makes room for n bytes (plus the trailing zero); asks for about twice what is needed
  // when `amortise` is set so that appends stay cheap.
  int Reserve(uint32_t n, bool amortise = false);
  int Assign(const void* bytes, uint32_t length);
  int Append(const void* bytes, uint32_t length);
  int AppendByte(uint8_t b) { return Append(&b, 1); }
  void Clear();

  // Never null: an empty buffer still has its zero byte.
  const uint8_t* data() const { return data_ ? data_ : kEmpty; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data()), length_};
  }
  std::string str() const { return std::string(view()); }

 private:
  static const uint8_t kEmpty[1];
  uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

class PackedStringList {
 public:
  explicit PackedStringList(std::string type_name = "string") : type_name_(std::move(type_name)) {}
  int Append(const void* bytes, uint32_t length);
  uint32_t count() const { return count_; }
  std::string_view Item(uint32_t i) const;
  const std::string& type_name() const { return type_name_; }
  void Clear();

 private:
  std::string type_name_;
  uint32_t count_ = 0;
  std::vector<int32_t> offsets_{0};
  ByteBuf data_;
};

class StringPairList {
 public:
  explicit StringPairList(std::string value_type_name = "string")
      : keys_("string"), values_(std::move(value_type_name)) {}
  int Append(std::string_view key, std::string_view value);
  uint32_t count() const { return keys_.count(); }
  std::string_view Key(uint32_t i) const { return keys_.Item(i); }
  std::string_view Value(uint32_t i) const { return values_.Item(i); }
  PackedStringList& keys() { return keys_; }
  PackedStringList& values() { return values_; }
  void Clear();

 private:
  PackedStringList keys_;
  PackedStringList values_;
};

}  // namespace Tolvex
