#include "src/base/text/md5.h"
#include "src/base/text/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/core/files.h"
#include "platform/core/machine.h"
#include "platform/core/paths.h"
#include "tests/support/machine_fixture.h"

namespace {

std::string Hex(const std::array<uint8_t, 16>& d) {
  return base::BytesToHex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// RFC 1321, appendix A.5, in upper case.
TEST(Md5, Rfc1321TestSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [in, hex] : cases) {
    EXPECT_EQ(base::Md5HexOfString(in), hex) << in;
    EXPECT_EQ(base::Md5HexOfString(in.data(), in.size()), hex) << in;
  }
}

TEST(Md5, ContextAcrossBlockBoundariesMatchesOneShot) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  base::Md5Context ctx;
  for (size_t off = 0; off < data.size(); off += 63) ctx.Update(std::string_view(data).substr(off, 63));
  auto d = ctx.Final();
  EXPECT_EQ(Hex(d), base::Md5HexOfString(data));
  // A finished context starts a new message.
  ctx.Update("abc");
  EXPECT_EQ(Hex(ctx.Final()), "900150983CD24FB0D6963F7D28E17F72");
}

class Md5File : public testing_support::MachineTest {};

TEST_F(Md5File, DigestsContentAcrossChunks) {
  std::string data(65536 * 2 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  ASSERT_EQ(platform::WriteFileBytes("C:\\big.bin", data), 0u);
  EXPECT_EQ(base::Md5HexOfFile("C:\\big.bin"), base::Md5HexOfString(data));
  ASSERT_EQ(platform::WriteFileBytes("C:\\empty.bin", ""), 0u);
  EXPECT_EQ(base::Md5HexOfFile("C:\\empty.bin"), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST_F(Md5File, MissingOrUnreadableGivesNull) {
  EXPECT_EQ(base::Md5HexOfFile("C:\\no\\such.7z"), "null");
  EXPECT_EQ(base::Md5HexOfFile("Q:\\no_drive.7z"), "null");
  // A folder opens but every read fails: the digest ends at once instead of looping.
  ASSERT_EQ(platform::CreateDirectories("C:\\folder.7z"), 0u);
  EXPECT_EQ(base::Md5HexOfFile("C:\\folder.7z"), "null");
}

// A FIFO planted where an archive is expected, with a writer that never writes: the digest
// must refuse it at once rather than block the installer's worker on the read.
TEST_F(Md5File, FifoAtThePathGivesNullWithoutBlocking) {
  ASSERT_EQ(platform::CreateDirectories("C:\\dl"), 0u);
  const std::string host = platform::HostPath("C:\\dl\\Image.7z");
  ASSERT_EQ(::mkfifo(host.c_str(), 0600), 0);
  const int holder = ::open(host.c_str(), O_RDWR | O_CLOEXEC);  // keeps a writer present
  ASSERT_GE(holder, 0);
  auto digest = std::async(std::launch::async, [] { return base::Md5HexOfFile("C:\\dl\\Image.7z"); });
  const bool done = digest.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(holder);  // lets a blocked read see the end, so a failing run still ends
  EXPECT_TRUE(done) << "the digest blocked on the FIFO";
  EXPECT_EQ(digest.get(), "null");
}

}  // namespace
