/*
 * Checks the base64 coder against the RFC 4648 vectors and against malformed text. Checks the
 * length-word XXTEA cipher against a separate Python implementation run through popen, and against
 * a published vector. Further tests pin output sizes, how the key is cut to 16 bytes and zero
 * padded, and that each failure tried gives empty text or an empty optional. XxteaEncrypt and
 * XxteaDecrypt take data then key, while the base64 forms take key then data.
 */
#include "src/base/text/cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "src/base/text/base64.h"
#include "src/base/text/text.h"

namespace {

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
  // Each pair must encode to the text and decode back to the plain bytes, covering all three
  // padding cases.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(base::Base64Encode(plain), coded);
    auto back = base::Base64Decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, plain);
  }
  // All byte values 0 to 255, so the round trip covers NUL and bytes that are not printable.
  const std::string all_bytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  EXPECT_EQ(base::Base64Decode(base::Base64Encode(all_bytes)), all_bytes);
  // These bytes map to '+' and '/', the two characters of the standard alphabet beyond letters and
  // digits.
  EXPECT_EQ(base::Base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, RejectsMalformedText) {
  // Refused inputs: wrong padding count, a length not a multiple of four, data after padding,
  // padding first, a space, '-' from outside the standard alphabet, a line break, and two padded
  // groups joined.
  for (const char* bad : {"Zg=", "Zm9vY", "Zg=a", "Z===", "=Zm8", "Zm 8", "Zm-8", "Zm9v\nYg==",
                          "Zg==Zg=="})
    EXPECT_FALSE(base::Base64Decode(bad)) << bad;
}

// An independent XXTEA with the length word, written from the published algorithm in
// Python and encoded with Python's own base64, so that a misreading shared by the cipher
// and its test cannot hide.
constexpr const char* kPythonReference = R"PY(
import base64, struct, sys
DELTA = 0x9E3779B9
M = 0xFFFFFFFF
def key_words(k):
    k = k.split(b"\0")[0][:16].ljust(16, b"\0")
    return struct.unpack("<4I", k)
def mx(s, y, z, p, e, k):
    return ((((z >> 5) ^ (y << 2) & M) + ((y >> 3) ^ (z << 4) & M)) ^ ((s ^ y) + (k[(p & 3) ^ e] ^ z))) & M
def encrypt(data, k):
    n = len(data)
    v = list(struct.unpack("<%dI" % ((n + 3) // 4), data.ljust((n + 3) // 4 * 4, b"\0"))) + [n]
    n = len(v)
    rounds = 6 + 52 // n
    s = 0
    z = v[n - 1]
    for _ in range(rounds):
        s = (s + DELTA) & M
        e = (s >> 2) & 3
        for p in range(n):
            y = v[(p + 1) % n]
            v[p] = (v[p] + mx(s, y, z, p, e, k)) & M
            z = v[p]
    return struct.pack("<%dI" % n, *v)
key = bytes.fromhex(sys.argv[1])
data = bytes.fromhex(sys.argv[2])
print(base64.b64encode(encrypt(data, key_words(key))).decode())
)PY";

std::string ToHex(std::string_view s) { return base::BytesToHex(s); }

// Runs the script with the hex key and hex data as its two arguments and returns the base64 line
// it prints.
std::string PythonCipher(const std::string& key, const std::string& data) {
  // The script sits in a single-quoted shell word, so it must contain no single quote. An empty
  // key is passed as '' so that the data stays the second argument.
  std::string cmd = "/usr/bin/python3 -c '" + std::string(kPythonReference) + "' " +
                    (key.empty() ? std::string("''") : ToHex(key)) + " " + ToHex(data);
  FILE* p = ::popen(cmd.c_str(), "r");
  // The marker is not base64, so a missing interpreter makes the comparison fail instead of pass.
  if (!p) return "<no python>";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Rows cover keys shorter and longer than 16 bytes, an empty key, a key with a NUL, and binary
// data; each result must match Python and decrypt back.
TEST(StoredValueCipher, AgreesWithIndependentImplementation) {
  struct Case {
    std::string key;
    std::string data;
  };
  const Case cases[] = {
      {"0123456789abcdef", "x"},
      {"0123456789abcdef", "12345"},
      {"short", R"({"app_id":"com.example.game","install_mode":2})"},
      {"device-id-longer-than-sixteen-characters", std::string(1000, 'z')},
      {"", "no key at all"},
      {std::string("ab\0cd", 5), "key cut at its NUL"},
      {"k", std::string("\x00\xff\x80 binary", 10)},
  };
  for (const auto& c : cases) {
    const std::string mine = base::XxteaEncryptToBase64(c.key, c.data);
    EXPECT_EQ(mine, PythonCipher(c.key, c.data)) << c.key;
    EXPECT_EQ(base::XxteaDecryptFromBase64(c.key, mine), c.data) << c.key;
  }
}

// The vector published with the common XXTEA libraries that carry the length word.
TEST(StoredValueCipher, PublishedVector) {
  const std::string plain = "Hello World! \xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\xAD\xE5\x9B\xBD\xEF\xBC\x81";
  EXPECT_EQ(base::XxteaEncryptToBase64("1234567890", plain),
            "QncB1C0rHQoZ1eRiPM4dsZtRi9pNrp7sqvX76cFXvrrIHXL6");
}

TEST(StoredValueCipher, LengthsAndPadding) {
  // One byte pads to one 4-byte word, and the length word adds another, giving 8 bytes.
  auto one = base::XxteaEncrypt("a", "key");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 8u);
  // 8 bytes encode to 12 characters; 8 = 3*2 + 2 leaves one '=', so position 10 is still data.
  const std::string b1 = base::XxteaEncryptToBase64("key", "a");
  EXPECT_EQ(b1.size(), 12u);
  EXPECT_EQ(b1.back(), '=');
  EXPECT_NE(b1[10], '=');
  // Five bytes fill two words, and the length word makes 12 bytes, a multiple of 3, so the result
  // is 16 characters with no padding.
  const std::string b5 = base::XxteaEncryptToBase64("key", "abcde");
  EXPECT_EQ(b5.size(), 16u);
  EXPECT_EQ(b5.find('='), std::string::npos);
  EXPECT_EQ(base::XxteaDecryptFromBase64("key", b1), "a");
  EXPECT_EQ(base::XxteaDecryptFromBase64("key", b5), "abcde");
}

TEST(StoredValueCipher, KeyIsFirstSixteenBytesZeroPadded) {
  // Only the first 16 key bytes count, so keys sharing them give the same text.
  const std::string v = base::XxteaEncryptToBase64("0123456789abcdefXYZ", "value");
  EXPECT_EQ(v, base::XxteaEncryptToBase64("0123456789abcdef-other", "value"));
  // A short key is padded with zero bytes, so explicit trailing NULs change nothing.
  EXPECT_EQ(base::XxteaEncryptToBase64("abc", "value"),
            base::XxteaEncryptToBase64(std::string("abc\0\0", 5), "value"));
}

TEST(StoredValueCipher, FailuresGiveEmptyText) {
  EXPECT_EQ(base::XxteaEncryptToBase64("key", ""), "");
  // Empty data cannot be encrypted.
  EXPECT_FALSE(base::XxteaEncrypt("", "key"));
  EXPECT_EQ(base::XxteaDecryptFromBase64("key", ""), "");
  EXPECT_EQ(base::XxteaDecryptFromBase64("key", "abc"), "");       // not a multiple of 4
  EXPECT_EQ(base::XxteaDecryptFromBase64("key", "QUJD"), "");      // one word only
  EXPECT_EQ(base::XxteaDecryptFromBase64("key", "!!!!!!!!!!!!"), "");
  const std::string sealed = base::XxteaEncryptToBase64("right key", R"({"a":1})");
  // Decrypting with a different key is refused here and gives empty text.
  EXPECT_EQ(base::XxteaDecryptFromBase64("wrong key", sealed), "");
  // The length word must fit the ciphertext: a valid value with a word cut off fails.
  auto raw = base::XxteaEncrypt("0123456789", "key");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(base::XxteaDecrypt(raw->substr(0, raw->size() - 4), "key"));
}

}  // namespace
