// The tagged codec byte by byte: heads, integer widths, strings, maps, byte lists, skipping
// and the failure statuses.
#include <gtest/gtest.h>

#include <functional>

#include "report_sdk/src/report/wire/tagged_stream.h"
#include "tests/report_sdk/hex.h"

namespace {

using Tolvex::ByteBuf;
using Tolvex::StringPairList;
using Tolvex::TaggedStream;
using report_test::Hex;
using report_test::Unhex;

// Runs the writer on a fresh stream, expects status 0 and returns the bytes it produced.
std::string Written(const std::function<int(TaggedStream&)>& write) {
  TaggedStream s;
  EXPECT_EQ(write(s), 0);
  return std::string(s.Output());
}

struct WriteCase {
  const char* name;
  std::function<int(TaggedStream&)> write;
  std::string expected;
};

TEST(TaggedCodec, WritesTheDocumentedBytes) {
  const std::string s300(300, 'x');
  // The head byte holds the tag in its high nibble and the type in its low nibble, and tags from
  // 15 up write F plus a tag byte. Integers use the narrowest big-endian width (types 0 to 3), and
  // zero is type C with no payload. For example, 300 at tag 1 is 11 then 01 2C. Strings use type 6
  // with a one-byte length or type 7 with four bytes, and false is written as zero.
  const WriteCase cases[] = {
      {"int 0 at tag 4", [](TaggedStream& s) { return s.WriteInt32(0, 4); }, Unhex("4C")},
      {"int 2 at tag 0", [](TaggedStream& s) { return s.WriteInt32(2, 0); }, Unhex("00 02")},
      {"int 300 at tag 1", [](TaggedStream& s) { return s.WriteInt32(300, 1); }, Unhex("11 01 2C")},
      {"int -1 at tag 0", [](TaggedStream& s) { return s.WriteInt32(-1, 0); }, Unhex("00 FF")},
      {"int 70000 at tag 2", [](TaggedStream& s) { return s.WriteInt32(70000, 2); }, Unhex("22 00 01 11 70")},
      {"2^40 at tag 7", [](TaggedStream& s) { return s.WriteInt64(int64_t{1} << 40, 7); },
       Unhex("73 00 00 01 00 00 00 00 00")},
      {"win at tag 10", [](TaggedStream& s) { return s.WriteString("win", 10); }, Unhex("A6 03 77 69 6E")},
      {"empty string at tag 2", [](TaggedStream& s) { return s.WriteString("", 2); }, Unhex("26 00")},
      {"300-byte string at tag 1", [&](TaggedStream& s) { return s.WriteString(s300, 1); },
       Unhex("17 00 00 01 2C") + s300},
      {"empty map at tag 6", [](TaggedStream& s) { StringPairList m; return s.WriteStringMap(m, 6); }, Unhex("68 0C")},
      {"empty byte list at tag 6", [](TaggedStream& s) { return s.WriteByteList("", 6); }, Unhex("6D 00 0C")},
      {"byte list of 3 at tag 1", [](TaggedStream& s) { return s.WriteByteList("abc", 1); },
       Unhex("1D 00 00 03") + "abc"},
      {"int8 at tag 20", [](TaggedStream& s) { return s.WriteChar(5, 20); }, Unhex("F0 14 05")},
      {"head tag 14", [](TaggedStream& s) { return s.WriteHead(6, 14); }, Unhex("E6")},
      {"head tag 15", [](TaggedStream& s) { return s.WriteHead(6, 15); }, Unhex("F6 0F")},
      {"head tag 3 type 6", [](TaggedStream& s) { return s.WriteHead(6, 3); }, Unhex("36")},
      {"bool false", [](TaggedStream& s) { return s.WriteBool(false, 8); }, Unhex("8C")},
      {"bool true", [](TaggedStream& s) { return s.WriteBool(true, 8); }, Unhex("80 01")},
      {"short 1 through int32", [](TaggedStream& s) { return s.WriteInt32(1, 9); }, Unhex("90 01")},
      // Widths at their limits.
      {"127", [](TaggedStream& s) { return s.WriteInt64(127, 0); }, Unhex("00 7F")},
      {"-128", [](TaggedStream& s) { return s.WriteInt64(-128, 0); }, Unhex("00 80")},
      {"128", [](TaggedStream& s) { return s.WriteInt64(128, 0); }, Unhex("01 00 80")},
      {"-129", [](TaggedStream& s) { return s.WriteInt64(-129, 0); }, Unhex("01 FF 7F")},
      {"32767", [](TaggedStream& s) { return s.WriteInt64(32767, 0); }, Unhex("01 7F FF")},
      {"32768", [](TaggedStream& s) { return s.WriteInt64(32768, 0); }, Unhex("02 00 00 80 00")},
      {"-32769", [](TaggedStream& s) { return s.WriteInt64(-32769, 0); }, Unhex("02 FF FF 7F FF")},
      {"2147483647", [](TaggedStream& s) { return s.WriteInt64(2147483647, 0); }, Unhex("02 7F FF FF FF")},
      {"2147483648", [](TaggedStream& s) { return s.WriteInt64(2147483648LL, 0); },
       Unhex("03 00 00 00 00 80 00 00 00")},
      {"-2147483649", [](TaggedStream& s) { return s.WriteInt64(-2147483649LL, 0); },
       Unhex("03 FF FF FF FF 7F FF FF FF")},
      {"0 as int64", [](TaggedStream& s) { return s.WriteInt64(0, 0); }, Unhex("0C")},
      {"255-byte string is type 6", [](TaggedStream& s) { return s.WriteString(std::string(255, 'a'), 0); },
       Unhex("06 FF") + std::string(255, 'a')},
      {"256-byte string is type 7", [](TaggedStream& s) { return s.WriteString(std::string(256, 'a'), 0); },
       Unhex("07 00 00 01 00") + std::string(256, 'a')},
      {"map with one entry", [](TaggedStream& s) { StringPairList m; m.Append("k", "v"); return s.WriteStringMap(m, 5); },
       Unhex("58 00 01 06 01") + "k" + Unhex("16 01") + "v"},
      {"map key of 256 bytes", [](TaggedStream& s) { StringPairList m; m.Append(std::string(256, 'k'), "v"); return s.WriteStringMap(m, 5); },
       Unhex("58 00 01 07 00 00 01 00") + std::string(256, 'k') + Unhex("16 01") + "v"},
  };
  // Comparing hex text makes a mismatch readable byte by byte in the failure message.
  for (const auto& c : cases) EXPECT_EQ(Hex(Written(c.write)), Hex(c.expected)) << c.name;
}

struct IntCase {
  const char* bytes;
  int64_t value;
};

TEST(TaggedCodec, ReadsEveryNarrowerIntegerFormSignExtended) {
  // Every narrower form is sign-extended into int64. For example, "01 FF 7F" is 0xFF7F as int16,
  // which is -129, and "00 80" is -128.
  const IntCase cases[] = {{"0C", 0},          {"00 7F", 127},        {"00 80", -128},
                           {"01 00 80", 128},  {"01 FF 7F", -129},    {"01 80 00", -32768},
                           {"02 00 00 80 00", 32768},                 {"02 80 00 00 00", INT32_MIN},
                           {"03 00 00 00 00 80 00 00 00", 2147483648LL},
                           {"03 80 00 00 00 00 00 00 00", INT64_MIN}};
  for (const auto& c : cases) {
    TaggedStream s;
    ASSERT_EQ(s.SetInput(Unhex(c.bytes)), 0);
    int64_t v = 99;
    EXPECT_EQ(s.ReadInt64(&v, 0, true), 0) << c.bytes;
    EXPECT_EQ(v, c.value) << c.bytes;
  }
  // The 32-bit reader refuses the 64-bit form; the short reader refuses the 32-bit one.
  TaggedStream s;
  s.SetInput(Unhex("03 00 00 00 00 80 00 00 00"));
  int32_t i32 = 0;
  // -3 is the status for a value in a wider form than the reader accepts; the error text names the
  // reader and the tag.
  EXPECT_EQ(s.ReadInt32(&i32, 0, true), -3);
  EXPECT_STREQ(s.ErrorText(), "read 'Int32' type mismatch, tag");  // cut to 31 characters
  TaggedStream t;
  t.SetInput(Unhex("02 00 01 00 00"));
  int16_t i16 = 0;
  EXPECT_EQ(t.ReadShort(&i16, 0, true), -3);
  TaggedStream u;
  u.SetInput(Unhex("01 00 01"));
  int8_t i8 = 0;
  // The same rule holds one step down: an int8 reader refuses the int16 form.
  EXPECT_EQ(u.ReadChar(&i8, 0, true), -3);
}

TEST(TaggedCodec, StringsInEitherFormAndTheLengthLimit) {
  ByteBuf b;
  TaggedStream s;
  // The long form is accepted even for a length that would fit the short form.
  s.SetInput(Unhex("07 00 00 00 03") + "abc");  // a short string written long
  ASSERT_EQ(s.ReadString(&b, 0, true), 0);
  EXPECT_EQ(b.str(), "abc");

  TaggedStream over;
  over.SetInput(Unhex("07 06 40 00 01") + "abc");  // 104857601
  EXPECT_EQ(over.ReadString(&b, 0, true), -3);
  EXPECT_EQ(std::string(over.ErrorText()).rfind("invalid string size", 0), 0u);

  // Exactly 100 MiB is accepted when the bytes are there.
  std::string big = Unhex("07 06 40 00 00") + std::string(104857600, 'z');
  // The body is 100 MiB, exactly the largest length allowed, so this case allocates about that
  // much memory.
  TaggedStream limit;
  ASSERT_EQ(limit.SetInput(big), 0);
  EXPECT_EQ(limit.ReadString(&b, 0, true), 0);
  EXPECT_EQ(b.length(), 104857600u);

  TaggedStream shortbuf;
  // Length 5 with only two bytes after it must fail instead of reading past the end.
  shortbuf.SetInput(Unhex("06 05") + "ab");
  EXPECT_EQ(shortbuf.ReadString(&b, 0, true), -3);
  EXPECT_EQ(std::string(shortbuf.ErrorText()).rfind("buffer overflow when peekBuf", 0), 0u);
}

TEST(TaggedCodec, SkipsUnknownFieldsOfEveryKindOnTheWayToATag) {
  // Tags 0..10 with strings, a map, a byte list, a nested struct and a list of structs.
  TaggedStream w;
  StringPairList m;
  m.Append("k", "v");
  m.Append(std::string(300, 'K'), "value");
  w.WriteInt32(11, 0);
  w.WriteString(std::string(400, 'l'), 1);
  w.WriteStringMap(m, 2);
  w.WriteInt32(33, 3);
  w.WriteByteList("bytes", 4);
  // Type 10 opens a struct and type 11 closes it. Skipping must follow nested structs to their
  // matching end, not stop at the first end.
  w.WriteHead(10, 5);  // struct holding a struct
  w.WriteString("x", 0);
  w.WriteHead(10, 1);
  w.WriteInt64(int64_t{1} << 50, 0);
  w.WriteHead(11, 0);
  w.WriteHead(11, 0);
  w.WriteHead(9, 6);  // list of two structs
  w.WriteInt32(2, 0);
  w.WriteHead(10, 0);
  w.WriteHead(11, 0);
  w.WriteHead(10, 0);
  w.WriteString("y", 3);
  w.WriteHead(11, 0);
  w.WriteInt32(77, 7);
  // Float and double heads are written with raw payloads, so skipping must know their fixed sizes
  // of 4 and 8 bytes.
  w.WriteHead(4, 8);  // a float: skipped as 4 bytes
  w.AppendRaw("\x01\x02\x03\x04", 4);
  w.WriteHead(5, 9);  // a double: 8 bytes
  w.AppendRaw("12345678", 8);
  w.WriteString("ten", 10);

  TaggedStream r;
  r.SetInput(w.Output());
  int32_t a = 0, b = 0, c = 0;
  ByteBuf ten;
  EXPECT_EQ(r.ReadInt32(&a, 0, true), 0);
  EXPECT_EQ(r.ReadInt32(&b, 3, true), 0);
  EXPECT_EQ(r.ReadInt32(&c, 7, true), 0);
  EXPECT_EQ(r.ReadString(&ten, 10, true), 0);
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 33);
  EXPECT_EQ(c, 77);
  EXPECT_EQ(ten.str(), "ten");
}

TEST(TaggedCodec, OptionalAbsentFieldsLeaveTheDestinationAndRequiredOnesFail) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A field can be absent in three ways: a higher tag comes first (36 is a string at tag 3), the
  // buffer ends, or the struct ends.
  const Case cases[] = {{"higher tag first", Unhex("36 00")}, {"buffer ends", ""}, {"struct ends", Unhex("0B")}};
  for (const auto& c : cases) {
    TaggedStream s;
    s.SetInput(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    int32_t v = 42;
    // An optional read of an absent field returns 0 and leaves the destination as it was, as the
    // values 42 and "keep" show.
    EXPECT_EQ(s.ReadInt32(&v, 1, false), 0) << c.name;
    EXPECT_EQ(v, 42) << c.name;
    ByteBuf str;
    str.Assign("keep", 4);
    EXPECT_EQ(s.ReadString(&str, 1, false), 0) << c.name;
    EXPECT_EQ(str.str(), "keep") << c.name;
    // A required read fails with -3 and an error text that names the tag.
    EXPECT_EQ(s.ReadInt32(&v, 1, true), -3) << c.name;
    EXPECT_EQ(std::string(s.ErrorText()), "require field not exist, tag: 1") << c.name;
  }
}

TEST(TaggedCodec, MalformedCountsHeadsAndTypesFailWithMinus3) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<int(TaggedStream&)> read;
  };
  StringPairList m;
  Tolvex::PackedStringList l;
  ByteBuf b;
  // Each case fails with -3. The causes are a negative count, a byte-list element head other than
  // 00, an unknown type 14 or 15 met while skipping, a cut-off head or body, a type other than the
  // one asked for, and a struct without an end.
  const Case cases[] = {
      {"map count -1", Unhex("08 00 FF"), [&](TaggedStream& s) { return s.ReadStringMap(&m, 0, true); }},
      {"list count -1", Unhex("09 00 FF"), [&](TaggedStream& s) { return s.ReadStructList(&l, 0, true); }},
      {"byte list count -1", Unhex("0D 00 00 FF"), [&](TaggedStream& s) { return s.ReadByteList(&b, 0, true); }},
      {"byte list element not 0x00", Unhex("0D 01 00 01 41"), [&](TaggedStream& s) { return s.ReadByteList(&b, 0, true); }},
      {"byte list element not 0x00 while skipping", Unhex("0D 06 00 01 41 16 00"),
       [&](TaggedStream& s) { return s.ReadString(&b, 1, true); }},
      {"type 14 while skipping", Unhex("0E 16 00"), [&](TaggedStream& s) { return s.ReadString(&b, 1, true); }},
      {"type 15 while skipping", Unhex("0F 16 00"), [&](TaggedStream& s) { return s.ReadString(&b, 1, true); }},
      {"two-byte head cut off", Unhex("F6"), [&](TaggedStream& s) { return s.ReadString(&b, 20, true); }},
      {"byte list shorter than its count", Unhex("0D 00 00 05 41"), [&](TaggedStream& s) { return s.ReadByteList(&b, 0, true); }},
      {"map entry cut off", Unhex("08 00 02 06 01 41 16 01 42"), [&](TaggedStream& s) { return s.ReadStringMap(&m, 0, true); }},
      {"string read from an int", Unhex("00 01"), [&](TaggedStream& s) { return s.ReadString(&b, 0, true); }},
      {"struct read from a string", Unhex("06 00"),
       [&](TaggedStream& s) {
         // An empty record type is enough to call ReadStruct; the head is a string, so the read
         // fails before any record method runs.
         struct Empty : Tolvex::WireRecord {
           const char* TypeName() const override { return "e"; }
           int WriteTo(TaggedStream&) const override { return 0; }
           int ReadFrom(TaggedStream&) override { return 0; }
         } e;
         return s.ReadStruct(&e, 0, true);
       }},
      {"unterminated struct", Unhex("0A 06 00"),
       [&](TaggedStream& s) { return s.ReadString(&b, 1, true); }},
  };
  for (const auto& c : cases) {
    TaggedStream s;
    s.SetInput(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(c.read(s), -3) << c.name << ": " << s.ErrorText();
  }
}

TEST(TaggedCodec, DeepNestingIsRefusedNotRecursedInto) {
  // 100000 maps, each the single value of the one before: a stack-exhaustion attempt.
  std::string bytes;
  // Each chunk is a map at tag 0 with one entry: an empty string key, then a map head at tag 1 as
  // its value. This nests 100000 maps, closed by a final zero.
  for (int i = 0; i < 100000; ++i) bytes += Unhex("08 00 01 06 00 18");
  bytes += Unhex("0C");
  TaggedStream s;
  s.SetInput(bytes);
  ByteBuf b;
  // Skipping toward tag 1 meets this nesting, and the read must end with -3 instead of descending
  // through every level.
  EXPECT_EQ(s.ReadString(&b, 1, true), -3);
}

TEST(TaggedCodec, SetInputRefusesNullAndNegative) {
  TaggedStream s;
  // -5 marks bad input to SetInput, unlike -3, which marks malformed data.
  EXPECT_EQ(s.SetInput(nullptr, 3), -5);
  EXPECT_EQ(s.SetInput("x", -1), -5);
}

TEST(TaggedCodec, StringMapReaderKeepsRawEncodedFields) {
  TaggedStream s;
  s.SetInput(Unhex("08 00 01 06 01 6B 16 01 76"));
  StringPairList m;
  // A read map keeps each key and value as raw encoded fields, head bytes included, instead of
  // decoding them to plain text.
  ASSERT_EQ(s.ReadStringMap(&m, 0, true), 0);
  ASSERT_EQ(m.count(), 1u);
  // "06 01 6B" is a string head at tag 0 with length 1 and one byte, stored exactly as it was
  // read.
  EXPECT_EQ(Hex(m.Key(0)), "06 01 6B");
  EXPECT_EQ(Hex(m.Value(0)), "16 01 76");
}

}  // namespace
