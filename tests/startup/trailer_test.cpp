/*
 * Tests ReadInstallTrailer on files stamped the way the distribution service does. The helpers
 * build a body, then an area of JSON with optional zero fill, then a 40-byte trailer. The reader
 * takes the length from the trailer, checks the MD5 of the area and returns the JSON up to its
 * first zero byte. A table of broken files checks that each one fails with its own log line and no
 * text.
 */
#include <gtest/gtest.h>

#include "platform/core/files.h"
#include "src/base/text/md5.h"
#include "src/global_config/global_config.h"
#include "tests/support/machine_fixture.h"

namespace {

// The distribution service's layout: area (JSON + zero fill) then the 40-byte trailer.
std::string Trailer(uint16_t magic, uint32_t n, const std::string& digest, bool zero_after = true) {
  // Layout: magic as 2 bytes little-endian, area length as 4 bytes little-endian, 32 digest
  // characters padded with '0', a zero byte (or 'A' when asked) and a final 1, so 2 + 4 + 32 + 1 +
  // 1 = 40 bytes.
  std::string t;
  t.push_back(static_cast<char>(magic & 0xFF));
  t.push_back(static_cast<char>(magic >> 8));
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  std::string d = digest;
  d.resize(32, '0');
  t += d;
  t.push_back(zero_after ? '\0' : 'A');
  t.push_back('\1');
  return t;
}

std::string Stamp(const std::string& body, const std::string& json, size_t zero_fill) {
  std::string area = json + std::string(zero_fill, '\0');
  // The digest covers the whole area, zero fill included, and the length counts the fill.
  return body + area + Trailer(0x0EF4, static_cast<uint32_t>(area.size()), base::Md5HexOfString(area));
}

class TrailerTest : public testing_support::MachineTest {
 protected:
  std::string Write(const std::string& bytes) {
    const std::string path = "C:\\installer\\MorvaneInstaller.exe";
    platform::CreateDirectories("C:\\installer");
    EXPECT_EQ(platform::WriteFileBytes(path, bytes), 0u);
    return path;
  }
};

TEST_F(TrailerTest, ReadsTheJsonUpToItsZeroFill) {
  const std::string json = R"({"app_id":"com.a","channel_id":3})";
  // Three zero bytes follow the JSON; the text returned ends before them.
  auto r = ReadInstallTrailer(Write(Stamp("\x7f" "ELF-body", json, 3)));
  ASSERT_TRUE(r.text.has_value()) << r.failure;
  EXPECT_EQ(*r.text, json);
}

TEST_F(TrailerTest, AcceptsALowerCaseDigestAndAnAreaWithoutZeroByte) {
  const std::string json = R"({"a":1})";
  std::string digest = base::Md5HexOfString(json);
  for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The area has no zero byte after the JSON, so the text runs to the trailer.
  auto r = ReadInstallTrailer(Write("body" + json + Trailer(0x0EF4, json.size(), digest)));
  ASSERT_TRUE(r.text.has_value()) << r.failure;
  EXPECT_EQ(*r.text, json);
}

struct BadCase {
  const char* name;
  std::string bytes;
  const char* failure;
};

class BadTrailers : public TrailerTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadTrailers, GiveNoTextAndTheirLogLine) {
  auto r = ReadInstallTrailer(Write(GetParam().bytes));
  EXPECT_FALSE(r.text.has_value());
  EXPECT_EQ(r.failure, GetParam().failure);
}

// 14 bytes, the length written into the trailers below.
const std::string kJson = R"({"app_id":"x"})";
// A valid file: "body", the 14-byte area, then the trailer.
const std::string kGood = "body" + kJson + Trailer(0x0EF4, 14, base::Md5HexOfString(kJson));

// Each case names its failure. Under 40 bytes, the trailer cannot be read. A zero length counts as
// a bad magic. An area reaching past the file start fails the area read: 15 with only 14 bytes
// ahead, or kGood cut by 6 at the front. Cutting the end shifts the trailer so the magic no longer
// matches. The digest cases include 31 hex characters plus a zero, and an 'A' in place of the zero
// after the digest.
INSTANTIATE_TEST_SUITE_P(
    Table, BadTrailers,
    ::testing::Values(
        BadCase{"empty_file", "", "ReadFile read magic block failed."},
        BadCase{"shorter_than_trailer", kGood.substr(kGood.size() - 39), "ReadFile read magic block failed."},
        BadCase{"unstamped", std::string(4096, 'x'), "compare magic failed."},
        BadCase{"wrong_magic", "body" + kJson + Trailer(0x0EF5, 14, base::Md5HexOfString(kJson)),
                "compare magic failed."},
        BadCase{"zero_length", "body" + kJson + Trailer(0x0EF4, 0, base::Md5HexOfString("")),
                "compare magic failed."},
        BadCase{"length_beyond_file", "body" + kJson + Trailer(0x0EF4, 0xFFFFFFF0u, base::Md5HexOfString(kJson)),
                "ReadFile failed."},
        BadCase{"length_one_past_start", kJson + Trailer(0x0EF4, 15, base::Md5HexOfString(kJson)),
                "ReadFile failed."},
        BadCase{"cut_at_the_front", kGood.substr(6), "ReadFile failed."},
        BadCase{"cut_at_the_end", kGood.substr(0, kGood.size() - 5), "compare magic failed."},
        BadCase{"area_bytes_changed", "body" + std::string(R"({"app_id":"y"})") +
                                          Trailer(0x0EF4, 14, base::Md5HexOfString(kJson)),
                "install json md5 mismatch"},
        BadCase{"digest_mismatch", "body" + kJson + Trailer(0x0EF4, 14, base::Md5HexOfString("other")),
                "install json md5 mismatch"},
        BadCase{"short_digest", "body" + kJson + Trailer(0x0EF4, 14, base::Md5HexOfString(kJson).substr(0, 31) + std::string(1, '\0')),
                "install json md5 mismatch"},
        BadCase{"digest_without_zero", "body" + kJson + Trailer(0x0EF4, 14, base::Md5HexOfString(kJson), false),
                "install json md5 mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the area starts at offset 0, the edge that the length_one_past_start case steps one byte
// beyond.
TEST_F(TrailerTest, AreaExactlyFillingTheFileIsRead) {
  auto r = ReadInstallTrailer(Write(kJson + Trailer(0x0EF4, 14, base::Md5HexOfString(kJson))));
  ASSERT_TRUE(r.text.has_value()) << r.failure;
  EXPECT_EQ(*r.text, kJson);
}

TEST_F(TrailerTest, MissingFileCannotBeSized) {
  // With no file there is no size, so the first step already fails.
  auto r = ReadInstallTrailer("C:\\nowhere\\MorvaneInstaller.exe");
  EXPECT_FALSE(r.text.has_value());
  EXPECT_EQ(r.failure, "GetFileSizeEx failed.");
}

}  // namespace
